/*
 * Carries feature tracks from one frame set to the next and tops them up with new detections. The
 * first usable frame set only picks the worker and is remembered; from the second on, each step
 * moves the held tracks, marks bad ones, rejects outliers, culls, outputs the survivors and then
 * admits detections into the remaining budget. Rejection works through statuses until cull erases,
 * so the filters have to run before it. Admitted detections join current after the output is
 * written, so they can reach it at the next step at the earliest.
 */
#include "tracker/tracking/tracker.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "core/util/logging.hpp"
#include "tracker/tracking/frame_visualization.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_info.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/image.hpp"
#include "tracker/ransac/ransac_pipeline.hpp"
#include "tracker/tracking/track_culling.hpp"
#include "tracker/tracking/track_observer.hpp"
#include "tracker/tracking/track_statistics.hpp"
#include "tracker/tracking/tracker_worker.hpp"

namespace tracker {
namespace {

void setBothStatuses(Feature &feature, std::uint32_t status) { feature.status = {status, status}; }

class TrackerImpl : public Tracker {
public:
    explicit TrackerImpl(const odometry::Parameters &parameters) : parameters(parameters) {
        current.reserve(static_cast<std::size_t>(std::max(0, parameters.tracker.maxTracks)));
    }

    void track(const TrackerInput &input, odometry::TrackerControlOutput &output) final {
        VELMORA_ASSERT(input.frameSet != nullptr);
        const FrameSet &frameSet = *input.frameSet;
        frameSet.getTrackingFrames(currentFrames);
        // The kind of worker is settled once, by the first frame set that has camera or image
        // frames. Until then, a set with neither is skipped and does not become the previous one.
        if (!worker) {
            if (frameSet.hasCameraFrames()) {
                worker = createTrackerMulti(frameSet, input.overlaps, parameters);
            } else if (frameSet.hasImageFrames()) {
                worker = createTrackerLegacy(static_cast<int>(currentFrames.size()), parameters);
            } else {
                return;
            }
        }
        if (previousFrameSet) {
            if (!pipeline) pipeline = RansacPipeline::create(parameters);
            if (!statistics && parameters.tracker.trackStatistics) {
                const Frame &first = *currentFrames.at(0);
                statistics = TrackStatistics::create(first.getWidth(), first.getHeight());
            }
            frameSetStep(input, output);
        }
        // Shared ownership keeps this frame set alive for the next step, which tracks from it.
        previousFrameSet = input.frameSet;
    }

    // Only queued here; the next step drops the track before tracking, without reporting it to the
    // statistics. An id not held by then is forgotten.
    void removeTrack(int id) final { pendingRemovals.insert(id); }

    void setObserver(TrackObserver *newObserver) final { observer = newObserver; }

private:
    void frameSetStep(const TrackerInput &input, odometry::TrackerControlOutput &output) {
        const odometry::TrackerParameters &p = parameters.tracker;
        FrameSet &frameSet = *input.frameSet;
        odometry::FrameVisualization *visualization = input.visualization;

        // Uses the count the last step left, before queued removals; the spacing derived from it
        // serves both culling and detection in this step.
        densityExponent = nextDensityExponent(densityExponent, current.size(), p.maxTracks);
        const Frame &frame0 = *currentFrames.at(0);
        const int minDistance =
            minFeatureDistance(densityExponent, frame0.getWidth(), frame0.getHeight(), p.minFeatureDistance);

        if (!pendingRemovals.empty()) {
            current.erase(std::remove_if(current.begin(), current.end(),
                              [&](const Feature &f) { return pendingRemovals.count(f.id) > 0; }),
                current.end());
            pendingRemovals.clear();
        }

        // Copied after the removals, so both lists start with the same tracks at the same indices;
        // previous keeps the old frame numbers.
        previous = current;
        for (Feature &feature : current) feature.frameNumber = frameSet.frameNumber;

        if (visualization) {
            visualization->predictions.resize(currentFrames.size());
            for (auto &map : visualization->predictions) map.clear();
        }

        worker->track(input, *previousFrameSet, previous, current, visualization);
        checkImageArea(current);
        applyMaskedRegions(current);

        previousFrameSet->getTrackingFrames(previousFrames);
        pipeline->rejectOutliers(previous, current, previousFrames, currentFrames,
            input.overlaps ? *input.overlaps : noOverlaps, input.predictedPoses);

        // Taken before cull, so the copies still hold the tracks that are about to be erased.
        if (visualization && p.opticalFlowVisualization != 0) {
            visualization->previousTracks = previous;
            visualization->currentTracks = current;
        }
        const bool preTracked = frameSet.images[0] && frameSet.images[0]->isPreTracked();
        if (observer && p.trackerDebugObserver) observer->onFeatureTracks(current);

        cull(frameSet.time, preTracked, minDistance, currentFrames.size());

        output.features.clear();
        const auto trail = static_cast<std::uint64_t>(std::max(0, parameters.odometry.cameraTrailLength));
        for (Feature &feature : current) {
            // Ages grow only after culling, which thus compares the ages from the step before.
            // With a trail length of 20, an age of 20 stays 20.
            feature.age = std::min(feature.age + 1, trail);
            output.features.push_back(feature);
        }

        // Survivors count against the budget: 180 left of 200 allows 20 new tracks, and at zero or
        // below admit takes none.
        const std::int64_t quota = static_cast<std::int64_t>(p.maxTracks) - static_cast<std::int64_t>(current.size());
        // Exclusion at the tracks' positions in the previous frame set.
        worker->detect(input, previous, detections, minDistance, visualization);
        checkImageArea(detections);
        applyMaskedRegions(detections);
        admit(quota, frameSet);

        // Runs after admit, so admitted detections already carry their ids; those passed over are
        // shown too.
        if (observer && p.trackerDebugObserver) {
            for (Feature &feature : detections) feature.frameNumber = frameSet.frameNumber;
            observer->onFeatureTracks(detections);
        }
        if (visualization && statistics) visualization->trackStatistics = statistics->getHistograms(frameSet.time);
    }

    // Marks both views as soon as one fails. The fisheye check needs a pixel the camera can turn
    // into a ray, the area check a point inside a centred rectangle; either can be switched off.
    void checkImageArea(std::vector<Feature> &list) const {
        const odometry::TrackerParameters &p = parameters.tracker;
        const bool checkPixels = p.useFisheyeModel;
        const double fraction = p.trackingAreaRatio;
        if (!checkPixels && fraction >= 1.0) return;
        // The ratio applies to each side, not to the area: 0.9 on a width of 640 takes 32 pixels
        // off each edge, so x must lie in [32, 608).
        const double margin = (1.0 - fraction) * 0.5;
        for (Feature &feature : list) {
            for (int s = 0; s < 2; ++s) {
                if (feature.cameraIndex[s] == -1 || !isValidTrackStatus(feature.status[s])) continue;
                const Frame &frame = *currentFrames.at(static_cast<std::size_t>(feature.cameraIndex[s]));
                const Feature::Point &point = feature.point[s];
                if (checkPixels) {
                    VELMORA_ASSERT(frame.camera != nullptr);
                    Eigen::Vector3d ray;
                    if (!frame.camera->pixelToRay(Eigen::Vector2d(point.x, point.y), ray)) {
                        setBothStatuses(feature, TRACK_OUTSIDE_AREA);
                        break;
                    }
                }
                if (fraction < 1.0) {
                    const double w = frame.getWidth();
                    const double h = frame.getHeight();
                    const bool inside = w * margin <= point.x && point.x < w - w * margin && h * margin <= point.y &&
                        point.y < h - h * margin;
                    if (!inside) {
                        setBothStatuses(feature, TRACK_OUTSIDE_AREA);
                        break;
                    }
                }
            }
        }
    }

    // Looks at no status, so a camera 0 point in a region becomes TRACK_MASKED even if something
    // else had already ended its track.
    void applyMaskedRegions(std::vector<Feature> &list) {
        if (!maskedRegionsBuilt) {
            // Fractions of tracking frame 0's size, fixed by the first frame
            // set that needs them; a trailing partial group is ignored.
            const std::vector<double> &values = parameters.tracker.trackExclusionAreas;
            const Frame &frame0 = *currentFrames.at(0);
            const double w = frame0.getWidth();
            const double h = frame0.getHeight();
            for (std::size_t k = 0; k + 4 <= values.size(); k += 4) {
                // Left, top, right, bottom: 0.25, 0.5, 0.5, 1 on 640x480 becomes 160, 240, 320,
                // 480, and the test below includes both ends.
                maskedRegions.push_back({static_cast<int>(values[k] * w), static_cast<int>(values[k + 1] * h),
                    static_cast<int>(values[k + 2] * w), static_cast<int>(values[k + 3] * h)});
            }
            maskedRegionsBuilt = true;
        }
        if (maskedRegions.empty()) return;
        for (Feature &feature : list) {
            for (int s = 0; s < 2; ++s) {
                // The regions are measured on camera 0, so views from other cameras are not
                // tested, though a hit still marks both views.
                if (feature.cameraIndex[s] != 0) continue;
                const int x = static_cast<int>(feature.point[s].x);
                const int y = static_cast<int>(feature.point[s].y);
                const bool masked = std::any_of(maskedRegions.begin(), maskedRegions.end(),
                    [&](const std::array<int, 4> &r) { return r[0] <= x && x <= r[2] && r[1] <= y && y <= r[3]; });
                if (masked) {
                    setBothStatuses(feature, TRACK_MASKED);
                    break;
                }
            }
        }
    }

    // Close-pair and mono culling work with indices into current, so erasing has to wait until
    // both are done.
    void cull(double time, bool preTracked, int minDistance, std::size_t frameCount) {
        const odometry::TrackerParameters &p = parameters.tracker;
        // Pre-tracked positions come from elsewhere: they are not thinned.
        if (!preTracked) cullClosePairs(current, minDistance, closePairs);
        if (p.preferStereoTracks && frameCount >= 2) {
            cullMonoTracks(current, p.maxTracks, p.maxMonoTrackRatio, monoTracks);
        }
        eraseDeadTracks(current, time, statistics.get());
    }

    // The count is shared by both passes, so stereo detections take the budget first: with a quota
    // of 20, 15 stereo and 30 mono detections give 15 and 5 new tracks.
    void admit(std::int64_t quota, const FrameSet &frameSet) {
        std::int64_t admitted = 0;
        const auto pass = [&](auto accepts) {
            for (Feature &detection : detections) {
                if (admitted >= quota) return;
                if (!accepts(detection)) continue;
                detection.id = nextId++;
                detection.frameNumber = frameSet.frameNumber;
                if (statistics) statistics->addNewTrack(frameSet.time, detection);
                current.push_back(detection);
                ++admitted;
            }
        };
        if (parameters.tracker.preferStereoTracks) {
            pass([](const Feature &f) { return f.isStereo(); });
            pass([](const Feature &f) { return f.isMono(); });
        } else {
            pass([](const Feature &f) { return f.isAlive(); });
        }
    }

    // Held by reference, so the parameters must outlive the tracker.
    const odometry::Parameters &parameters;
    TrackObserver *observer = nullptr;
    std::unique_ptr<TrackerWorker> worker;
    std::vector<Feature> current;
    std::vector<Feature> previous;
    // Grows with each admission and is never reset, so a removed track's id is not handed out
    // again.
    std::int32_t nextId = 1;
    std::unique_ptr<TrackStatistics> statistics;
    std::unique_ptr<RansacPipeline> pipeline;
    std::shared_ptr<FrameSet> previousFrameSet;
    std::set<int> pendingRemovals;
    double densityExponent = 0;
    bool maskedRegionsBuilt = false;
    std::vector<std::array<int, 4>> maskedRegions;

    std::vector<Frame *> currentFrames;
    std::vector<Frame *> previousFrames;
    std::vector<Feature> detections;
    std::vector<ClosePair> closePairs;
    std::vector<std::size_t> monoTracks;
    // Used when the input has no overlaps, so that the pipeline still gets a reference to a real,
    // empty list.
    const std::vector<OverlapRect> noOverlaps;
};

} // namespace

std::unique_ptr<Tracker> Tracker::create(const odometry::Parameters &parameters) {
    return std::make_unique<TrackerImpl>(parameters);
}

} // namespace tracker
