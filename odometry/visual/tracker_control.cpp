/*
 * Sends a frame set to one of two trackers, chosen by whether the set carries descriptors, then
 * turns the tracked features into viewing rays and compares them with a kept reference. The
 * reference is replaced only when the view counts as moved, and its time stamp gives the
 * stationary flag. Both trackers are created on first use and receive the same prediction hook,
 * which reads the estimator through the adapter. The list of tracking frames is refreshed at the
 * start of a call and shared by the later steps, so their order matters. The still-view test and
 * the hook factory are free functions that keep no state of their own.
 */
#include "odometry/visual/tracker_control.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/visual/vio_adapter.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/tracking/descriptor_tracker.hpp"
#include "tracker/tracking/frame_visualization.hpp"
#include "tracker/tracking/tracker.hpp"

#include <Eigen/LU>

#include <cmath>
#include <limits>
#include <utility>

namespace odometry {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Empties just the tracker's part of the output. The moved, stationary and interval fields keep
// their old values until apply writes them at its end.
void clearTrackerResults(TrackerControlOutput &out) {
    out.features.clear();
    out.descriptors.clear();
}

Eigen::Vector2d toPixel(const tracker::Feature::Point &point) {
    return Eigen::Vector2d(static_cast<double>(point.x), static_cast<double>(point.y));
}

tracker::Feature::Point toPoint(const Eigen::Vector2d &pixel) {
    return {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
}

// Projects a point given in the target camera's frame; false leaves the
// caller's pixel.
bool project(const tracker::Frame &target, const Eigen::Vector3d &pointInCamera, tracker::Feature::Point &out) {
    Eigen::Vector2d pixel;
    if (!target.camera->rayToPixel(pointInCamera, pixel)) return false;
    out = toPoint(pixel);
    return true;
}

// Keeps state from one frame set to the next: the trackers, the overlap rectangles, the reference
// rays and the last frame time. The private helpers read trackingFrames, so they may run only
// after apply has refilled it.
class TrackerControlImpl : public TrackerControl {
public:
    TrackerControlImpl(const Parameters &parameters, TrackerFactory factory)
        : parameters(parameters), flowTrackerFactory(std::move(factory)) {}

    using TrackerControl::apply;
    void apply(const VioAdapter &adapter, const std::shared_ptr<tracker::FrameSet> &frameSet,
        FrameVisualization *visualization, Output &out) override;

    void removeTrack(int trackId) override {
        if (flowTracker) flowTracker->removeTrack(trackId);
    }

    // The pointer is stored as well as forwarded, because a tracker that does not exist yet is
    // given it when it is created.
    void setDebugAPI(DebugObserver *observer) override {
        debug = observer;
        if (flowTracker) flowTracker->setObserver(debug);
        if (descriptorTracker) descriptorTracker->setObserver(debug);
    }

private:
    void buildOverlaps(const tracker::FrameSet &frameSet);
    void trackImages(const VioAdapter &adapter, const std::shared_ptr<tracker::FrameSet> &frameSet,
        const tracker::FeaturePredictionHook &hook, FrameVisualization *visualization, Output &out);
    void trackDescriptors(tracker::FrameSet &frameSet, const tracker::FeaturePredictionHook &hook,
        FrameVisualization *visualization, Output &out);
    void collectRays(const Output &out);

    const Parameters &parameters;
    TrackerFactory flowTrackerFactory;
    DebugObserver *debug = nullptr;
    std::unique_ptr<tracker::Tracker> flowTracker;
    std::unique_ptr<tracker::DescriptorTracker> descriptorTracker;
    // What the descriptor tracker fills before it is copied out.
    TrackerControlOutput descriptorOutput;
    // Built from the first frame set and reused afterwards. Shared ownership lets a visualisation
    // record hold the same list without a copy.
    std::shared_ptr<const std::vector<tracker::OverlapRect>> overlaps;
    // The rays when the view last moved, and when that was.
    TrackRays referenceRays;
    // Replaced by the first apply, since an empty reference does not count as unchanged.
    double referenceTime = std::numeric_limits<double>::infinity();
    bool first = true;
    double previousTime = 0;

    // Raw pointers, refilled by each apply. This and the two members below are working storage
    // whose capacity is reused between calls.
    std::vector<tracker::Frame *> trackingFrames;
    TrackRays currentRays;
    std::vector<tracker::FrameOverlap> framePairs;
};

void TrackerControlImpl::apply(const VioAdapter &adapter, const std::shared_ptr<tracker::FrameSet> &frameSet,
    FrameVisualization *visualization, Output &out) {
    VELMORA_ASSERT(frameSet != nullptr);
    clearTrackerResults(out);
    frameSet->getTrackingFrames(trackingFrames);
    VELMORA_ASSERT(!trackingFrames.empty());
    // Must come before tracking: the descriptor tracker is created from the dereferenced list, and
    // the flow tracker gets a plain pointer to it.
    if (!overlaps) buildOverlaps(*frameSet);
    if (visualization) visualization->overlapAreas = overlaps;

    // The hook lives on this call's stack and refers to the adapter, so it is usable only until
    // apply returns.
    const tracker::FeaturePredictionHook hook = makeFeaturePredictionHook(adapter, parameters);
    if (frameSet->getDescriptorKind() != tracker::FRAME_DESCRIPTORS_NONE) {
        trackDescriptors(*frameSet, hook, visualization, out);
    } else {
        trackImages(adapter, frameSet, hook, visualization, out);
    }

    collectRays(out);
    const bool still = isViewUnchanged(referenceRays, currentRays, parameters);
    out.moved = !still;
    // A still frame leaves the reference alone, so slow motion adds up instead of being compared
    // frame by frame. With a limit of 0.25 degrees, a steady turn of 0.1 degrees per frame is
    // still after two frames (0.2) and moved on the third (0.3). The swap hands the old maps to
    // currentRays, which collectRays clears on the next call.
    if (!still) {
        std::swap(referenceRays, currentRays);
        referenceTime = frameSet->time;
    }
    // Measures the time since the view last moved. With the reference taken at 10.0 s and a
    // duration of 0.5 s, the flag is set from 10.5 s on; a frame that has just moved gives a
    // difference of 0.
    out.stationary =
        frameSet->time - referenceTime >= static_cast<double>(parameters.odometry.visualStationaryDuration);
    // The first frame has no predecessor, and previousTime is then only its initial 0, so the
    // interval is reported as 0.
    out.frameInterval = first ? 0.0 : frameSet->time - previousTime;
    previousTime = frameSet->time;
    first = false;
}

void TrackerControlImpl::buildOverlaps(const tracker::FrameSet &frameSet) {
    // Cameras are named by their position in the tracking-frame list, as the
    // trackers number them.
    frameSet.getOverlappingFramePairs(trackingFrames, framePairs);
    auto list = std::make_shared<std::vector<tracker::OverlapRect>>();
    for (const tracker::FrameOverlap &pair : framePairs) {
        list->push_back({pair.frameListIndex, pair.otherListIndex, pair.xMin, pair.yMin, pair.xMax, pair.yMax});
    }
    // Set even when no cameras overlap: an empty list is still a non-null pointer, so apply does
    // not build it again and may dereference it.
    overlaps = std::move(list);
}

void TrackerControlImpl::trackImages(const VioAdapter &adapter, const std::shared_ptr<tracker::FrameSet> &frameSet,
    const tracker::FeaturePredictionHook &hook, FrameVisualization *visualization, Output &out) {
    // Camera-to-world of the previous and the current frame, for the upright
    // stereo RANSAC.
    Eigen::Matrix4d poses[2];
    const bool withPoses = parameters.tracker.uprightRansacEnabled;
    if (withPoses) {
        // Both poses are those of tracking frame 0's camera, whatever the number of cameras.
        const Eigen::Matrix4d imuToCamera = trackingFrames[0]->getImuToCamera();
        poses[0] = adapter.getTrailCameraMatrix(imuToCamera);
        poses[1] = adapter.getCurrentCameraMatrix(imuToCamera);
    }
    clearTrackerResults(out);
    if (!flowTracker) {
        flowTracker = flowTrackerFactory(parameters);
        if (debug) flowTracker->setObserver(debug);
    }
    tracker::TrackerInput input;
    input.frameSet = frameSet;
    input.overlaps = overlaps.get();
    input.predictionHook = &hook;
    // The matrices stay uninitialised without upright RANSAC, so the tracker is given null rather
    // than their address.
    input.predictedPoses = withPoses ? poses : nullptr;
    input.visualization = visualization;
    flowTracker->track(input, out);
    if (visualization) {
        // Appended, not assigned, so features already in the record are kept.
        std::vector<tracker::Feature> &shown = visualization->features;
        shown.insert(shown.end(), out.features.begin(), out.features.end());
    }
}

void TrackerControlImpl::trackDescriptors(tracker::FrameSet &frameSet, const tracker::FeaturePredictionHook &hook,
    FrameVisualization *visualization, Output &out) {
    if (!descriptorTracker) {
        // The descriptor kind and the overlaps are handed over once, at creation, from the first
        // described frame set.
        descriptorTracker =
            tracker::DescriptorTracker::create(frameSet.getDescriptorKind(), true, *overlaps, parameters);
        if (debug) descriptorTracker->setObserver(debug);
    }
    clearTrackerResults(descriptorOutput);
    descriptorTracker->track(
        trackingFrames, hook, frameSet.time, frameSet.frameNumber, descriptorOutput, visualization);
    // Copies the two result lists one by one and leaves the other output fields alone;
    // descriptorOutput keeps its storage for the next frame.
    out.features = descriptorOutput.features;
    out.descriptors = descriptorOutput.descriptors;
    if (visualization) {
        std::vector<tracker::Feature> &shown = visualization->features;
        shown.insert(shown.end(), out.features.begin(), out.features.end());
    }
}

void TrackerControlImpl::collectRays(const Output &out) {
    // Makes one map per tracking frame even where nothing was tracked, because isViewUnchanged
    // takes the vector's size as the number of cameras.
    currentRays.resize(trackingFrames.size());
    for (auto &rays : currentRays) rays.clear();
    for (const tracker::Feature &feature : out.features) {
        // Only entry 0 of the feature's status, camera and point arrays is used, so a feature adds
        // at most one ray.
        if (!tracker::isValidTrackStatus(feature.status[0])) continue;
        const int camera = feature.cameraIndex[0];
        // A camera the frame set does not have: the feature cannot be placed,
        // so it takes no part in the still-view test.
        if (camera < 0 || static_cast<std::size_t>(camera) >= trackingFrames.size()) continue;
        Eigen::Vector3d ray;
        if (!trackingFrames[camera]->camera->pixelToRay(toPixel(feature.point[0]), ray)) continue;
        currentRays[camera][feature.id] = ray.cast<float>();
    }
}

} // namespace

std::unique_ptr<TrackerControl> TrackerControl::create(const Parameters &parameters) {
    return create(parameters, [](const Parameters &p) { return tracker::Tracker::create(p); });
}

std::unique_ptr<TrackerControl> TrackerControl::create(const Parameters &parameters, TrackerFactory flowTrackerFactory) {
    return std::make_unique<TrackerControlImpl>(parameters, std::move(flowTrackerFactory));
}

// Counts the tracks found in both views, then those among them whose ray stayed within the angle.
// The size check below also keeps reference[k] within bounds in the loop.
bool isViewUnchanged(const TrackRays &reference, const TrackRays &current, const Parameters &parameters) {
    if (reference.empty()) return false;
    // Cameras the reference lacks: the rig's view changed, take a new one.
    if (current.size() > reference.size()) return false;
    const TrackerParameters &p = parameters.tracker;
    // Comparing the dot product of unit rays with a cosine avoids an arc cosine per track. For a
    // limit of 1 degree the bound is about 0.99985, so a dot product of 0.9999 (about 0.8 degrees)
    // counts as unchanged.
    const float cosine = std::cos(static_cast<float>(p.visualStationarityMaxAngle * kPi / 180.0));
    int matched = 0;
    int unchanged = 0;
    for (std::size_t k = 0; k < current.size(); ++k) {
        for (const auto &[trackId, ray] : current[k]) {
            const auto it = reference[k].find(trackId);
            if (it == reference[k].end()) continue;
            ++matched;
            if (ray.dot(it->second) >= cosine) ++unchanged;
        }
    }
    const float minMatched = static_cast<float>(p.maxTracks) * p.visualStationarityMinTrackRatio;
    // The zero test guards the division below when the configured ratio makes minMatched 0.
    if (matched == 0 || static_cast<float>(matched) < minMatched) return false;
    // With 40 matched and 34 unchanged tracks the share is 0.85, which passes a minimum of 0.8 but
    // not one of 0.9.
    return static_cast<float>(unchanged) / static_cast<float>(matched) >= p.visualStationarityMinStillRatio;
}

tracker::FeaturePredictionHook makeFeaturePredictionHook(const VioAdapter &adapter, const Parameters &parameters) {
    return [&adapter, &parameters](const std::vector<tracker::Feature::Point> &points,
               const std::vector<int> &trackIds, const tracker::Frame &from, const tracker::Frame &to, int fromIndex,
               int toIndex, std::vector<tracker::Feature::Point> &out) {
        // Starting from the input pixels gives out its size and lets the loops skip a point simply
        // by not writing its entry.
        out = points;
        const double depth = parameters.tracker.predictionDepth;
        const Eigen::Matrix4d A = from.getImuToCamera();
        const Eigen::Matrix4d B = to.getImuToCamera();
        Eigen::Vector3d ray;
        if (!adapter.isTracking()) {
            // Only stereo partners within the current frame set are placed.
            if (fromIndex != 0 || toIndex != 0) return;
            // Goes from one camera through the IMU to the other, so no world pose is needed. With
            // a translation of (-0.1, 0, 0) and equal orientations, the ray (0, 0, 1) at depth 5
            // becomes (-0.1, 0, 5).
            const Eigen::Matrix4d fromToTo = B * A.inverse();
            for (std::size_t i = 0; i < points.size(); ++i) {
                if (!from.camera->pixelToRay(toPixel(points[i]), ray)) continue;
                const Eigen::Vector3d X = fromToTo.topLeftCorner<3, 3>() * (ray * depth) + fromToTo.block<3, 1>(0, 3);
                project(to, X, out[i]);
            }
            return;
        }
        // The source needs camera-to-world to lift the ray, the target the opposite direction to
        // project. Each picks the current pose for index 0 and trail pose 0 otherwise.
        const Eigen::Matrix4d cameraToWorld =
            fromIndex == 0 ? adapter.getCurrentCameraMatrix(A) : adapter.getTrailCameraMatrix(A);
        const Eigen::Matrix4d worldToCamera =
            toIndex == 0 ? adapter.getCurrentCameraPose(B) : adapter.getTrailCameraPose(B);
        const bool triangulate = !parameters.tracker.useStereo;
        for (std::size_t i = 0; i < points.size(); ++i) {
            Eigen::Vector3d X;
            // The prediction depth serves as the minimum distance for a triangulated point, and
            // the two negative values switch the distance limits off. The track ids must be at
            // least as many as the points, or at() throws.
            if (!adapter.getFeaturePoint(trackIds.at(i), triangulate, depth, -1.0, -1.0, X)) {
                if (!from.camera->pixelToRay(toPixel(points[i]), ray)) continue;
                X = cameraToWorld.topLeftCorner<3, 3>() * (ray * depth) + cameraToWorld.block<3, 1>(0, 3);
            }
            const Eigen::Vector3d inCamera = worldToCamera.topLeftCorner<3, 3>() * X + worldToCamera.block<3, 1>(0, 3);
            project(to, inCamera, out[i]);
        }
    };
}

} // namespace odometry
