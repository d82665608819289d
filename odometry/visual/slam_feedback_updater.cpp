#include "odometry/visual/slam_feedback_updater.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "core/util/rotation.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/visual/checked_index.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/visual/known_point_measurement.hpp"
#include "odometry/visual/track_store.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/tracking/shuffle.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace odometry {
namespace {

using MapPoint = slam::Slam::Result::MapPoint;

[[noreturn]] void throwBadFeedbackIterations(int iterations) {
    throw std::invalid_argument(
        "slamFeedbackIterations must be at least 1 (it is " + std::to_string(iterations) + ")");
}

// What one feedback call works with, reused between calls.
struct FeedbackWork {
    KnownPointMeasurement measurement;
    // Match position by key-frame index (map points at their key points).
    std::map<std::uint64_t, std::size_t> matchOfKeyFrame;
    // The map points' processing order.
    std::vector<std::size_t> pointOrder;
    // A map point's key points in the matched key frames, in pair order.
    std::vector<Eigen::Vector2d> keyPoints;
    // Trail poses: the matches used, newest first, and their measurements.
    std::vector<const SlamFrameMatch *> collectedMatches;
    std::vector<TrailPoseMeasurement> trailPoseMeasurements;
};

// Each map point of an odometry track takes the lowest free slot (stopping
// when none is free); the filter estimates its position from then on.
void addStateTracks(EKF &filter, TrackStore &store, const slam::Slam::Result &result) {
    for (const MapPoint &point : result.mapPoints) {
        if (point.trackId < 0) continue;
        const int slot = store.slotTable().assign(point.trackId);
        if (slot < 0) break;
        filter.setExtraVector(slot, point.position);
    }
}

// The map point where SLAM saw it: at its key points in the key frames of
// its observations that are still in the window. False for a point of an
// odometry track, which reaches the filter through its track.
bool measureAtKeyPoints(const slam::Slam::Result &result, const std::vector<SlamFrameMatch> &matches,
    const MapPoint &mapPoint, FeedbackWork &work) {
    if (mapPoint.trackId >= 0) return false;
    KnownPointMeasurement &m = work.measurement;
    m.pairs.clear();
    work.keyPoints.clear();
    for (const auto &[keyFrameIndex, keyPointIndex] : mapPoint.observations) {
        const auto it = work.matchOfKeyFrame.find(keyFrameIndex);
        if (it == work.matchOfKeyFrame.end()) continue;
        const slam::Slam::Result::KeyFrame &keyFrame =
            checkedAt(result.keyFrames, static_cast<std::int64_t>(keyFrameIndex));
        const slam::Slam::Result::KeyFrame::Observation &keyPoint =
            checkedAt(keyFrame.observations, static_cast<std::int64_t>(keyPointIndex));
        m.pairs.push_back({matches[it->second].trackStoreIndex, 0});
        work.keyPoints.emplace_back(keyPoint.x, keyPoint.y);
    }
    m.observed.resize(2 * static_cast<Eigen::Index>(m.pairs.size()));
    for (std::size_t k = 0; k < m.pairs.size(); ++k) {
        m.observed.segment<2>(2 * static_cast<Eigen::Index>(k)) = work.keyPoints[k];
    }
    return true;
}

// The map point where SLAM's key-frame poses put it, in every matched key
// frame (the pairs are the matches'). False when it is behind one of them.
bool measureInKeyFrames(const slam::Slam::Result &result, const std::vector<SlamFrameMatch> &matches,
    const MapPoint &mapPoint, KnownPointMeasurement &m) {
    for (std::size_t j = 0; j < matches.size(); ++j) {
        const Eigen::Matrix4d &mapToCamera =
            checkedAt(result.keyFrames, static_cast<std::int64_t>(matches[j].resultIndex)).pose;
        const Eigen::Vector3d inCamera =
            mapToCamera.topLeftCorner<3, 3>() * mapPoint.position + mapToCamera.topRightCorner<3, 1>();
        if (!(inCamera.z() > 0)) {
            // SLAM keeps its points in front of the first key frame that
            // sees them; elsewhere a point may well be behind a camera and
            // is simply no measurement.
            if (j == 0) util::logWarn("should not happen");
            return false;
        }
        m.observed.segment<2>(2 * static_cast<Eigen::Index>(j)) = inCamera.head<2>() / inCamera.z();
    }
    return true;
}

// Nothing of the map fits where the filter is (a loaded map in a frame of
// its own, or a filter that drifted too far): the filter moves to SLAM's
// pose of the newest matched key frame, its trail following rigidly.
// Without a match there is nothing to move to.
void reanchorOnFirstMatch(EKF &filter, const std::vector<tracker::Frame *> &trackingFrames,
    const slam::Slam::Result &result, const std::vector<SlamFrameMatch> &matches) {
    if (matches.empty()) return;
    const SlamFrameMatch &first = matches.front();
    const Eigen::Matrix4d &mapToCamera =
        checkedAt(result.keyFrames, static_cast<std::int64_t>(first.resultIndex)).pose;
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    // T(p, q) = mapToCamera^-1 imuToCamera: the IMU pose in the map.
    util::relativePoseFromTransforms(mapToCamera, trackingFrames[0]->getImuToCamera(), position, orientation);
    const int trailIndex = first.trackStoreIndex - 1;
    filter.resetPose(position, util::nearerSign(orientation, filter.getTrailOrientation(trailIndex)), trailIndex);
}

// The matches whose key-frame poses become measurements, newest first:
// all of them, or with icpPairs SLAM's two newest key frames, which must
// both be in the window. False when fewer than two are usable.
bool collectPoseMatches(const std::vector<SlamFrameMatch> &matches, bool icpPairs,
    std::vector<const SlamFrameMatch *> &collected) {
    collected.clear();
    for (std::size_t k = 0; k < matches.size(); ++k) {
        const SlamFrameMatch &match = matches[k];
        if (icpPairs) {
            // Any gap means the newest ones are not both in the window.
            if (match.resultIndex != k) return false;
            if (collected.size() == 2) break;
        }
        collected.push_back(&match);
    }
    return collected.size() >= 2;
}

class SlamFeedbackUpdaterImplementation : public SlamFeedbackUpdater {
public:
    SlamFeedbackUpdaterImplementation(const Parameters &parameters, FeedbackMode mode, std::mt19937 &generator)
        : parameters(parameters), mode(mode), generator(generator) {}

    void setDebugAPI(DebugObserver *observer) override { debug = observer; }

    void update(EKF &filter, TrackStore &store, const std::vector<tracker::Frame *> &trackingFrames,
        const slam::Slam::Result &result, const std::vector<SlamFrameMatch> &matches) override;

private:
    void updateWithMapPoints(EKF &filter, const std::vector<tracker::Frame *> &trackingFrames,
        const slam::Slam::Result &result, const std::vector<SlamFrameMatch> &matches, bool observedKeyPoints,
        FeedbackWork &w);
    void updateTrailWithKeyFramePoses(EKF &filter, const std::vector<tracker::Frame *> &trackingFrames,
        const slam::Slam::Result &result, const std::vector<SlamFrameMatch> &matches, bool icpPairs,
        FeedbackWork &w) const;

    const Parameters &parameters;
    const FeedbackMode mode;
    std::mt19937 &generator;
    DebugObserver *debug = nullptr;
    FeedbackWork work;
};

void SlamFeedbackUpdaterImplementation::update(EKF &filter, TrackStore &store,
    const std::vector<tracker::Frame *> &trackingFrames, const slam::Slam::Result &result,
    const std::vector<SlamFrameMatch> &matches) {
    const SlamParameters &s = parameters.slam;
    // Engine building refuses this already; a caller that bypasses it gets
    // the same refusal before anything changes.
    if (s.slamFeedbackIterations < 1) throwBadFeedbackIterations(s.slamFeedbackIterations);
    if (!result.state) return;
    switch (mode) {
    case FeedbackMode::STATE_TRACKS:
        addStateTracks(filter, store, result);
        break;
    case FeedbackMode::POINTS:
    case FeedbackMode::POINTS_STACKED:
        updateWithMapPoints(
            filter, trackingFrames, result, matches, mode == FeedbackMode::POINTS_STACKED, work);
        break;
    case FeedbackMode::POSES:
    case FeedbackMode::ICP_POSES:
        updateTrailWithKeyFramePoses(filter, trackingFrames, result, matches, mode == FeedbackMode::ICP_POSES, work);
        break;
    case FeedbackMode::NONE:
    case FeedbackMode::KNOWN_POINTS:
        // Known points are used inside the track update.
        break;
    }
}

void SlamFeedbackUpdaterImplementation::updateWithMapPoints(EKF &filter,
    const std::vector<tracker::Frame *> &trackingFrames, const slam::Slam::Result &result,
    const std::vector<SlamFrameMatch> &matches, bool observedKeyPoints, FeedbackWork &w) {
    const SlamParameters &s = parameters.slam;
    const double focalLength = checkedAt(trackingFrames, 0)->camera->getFocalLength();
    const double gateNoiseStd = s.slamFeedbackPixelStd / focalLength;
    const double applyNoiseStd = s.slamFeedbackPixelLimit / focalLength;
    KnownPointMeasurement &m = w.measurement;
    m.pairs.clear();
    w.matchOfKeyFrame.clear();
    if (observedKeyPoints) {
        for (std::size_t j = 0; j < matches.size(); ++j) w.matchOfKeyFrame[matches[j].resultIndex] = j;
    } else {
        for (const SlamFrameMatch &match : matches) m.pairs.push_back({match.trackStoreIndex, 0});
        m.observed.resize(2 * static_cast<Eigen::Index>(m.pairs.size()));
    }

    // The same seeded shuffle as the tracks', over indices: the order is that
    // of shuffling the points themselves.
    w.pointOrder.resize(result.mapPoints.size());
    for (std::size_t k = 0; k < w.pointOrder.size(); ++k) w.pointOrder[k] = k;
    tracker::shuffleWithEngine(w.pointOrder, generator);

    int applied = 0;
    // Each point is gated and linearised at the state the previous ones left.
    // (An update sequence measured slower here: a point spans up to five
    // poses, so the columns it keeps grow to most of the trail's.)
    for (const std::size_t index : w.pointOrder) {
        if (applied >= s.slamFeedbackIterations) break;
        const MapPoint &mapPoint = result.mapPoints[index];
        const bool measured = observedKeyPoints ? measureAtKeyPoints(result, matches, mapPoint, w)
                                                : measureInKeyFrames(result, matches, mapPoint, m);
        if (!measured || m.pairs.empty()) continue;
        if (linearizeKnownPoint(filter, trackingFrames, mapPoint.position, m) != VISUAL_JACOBIAN_SUCCESS) continue;
        if (!gateAndApplyKnownPoint(filter, m, gateNoiseStd, applyNoiseStd)) continue;
        ++applied;
    }
    filter.symmetrizeCovariance();
    if (applied == 0) reanchorOnFirstMatch(filter, trackingFrames, result, matches);
}

void SlamFeedbackUpdaterImplementation::updateTrailWithKeyFramePoses(EKF &filter,
    const std::vector<tracker::Frame *> &trackingFrames, const slam::Slam::Result &result,
    const std::vector<SlamFrameMatch> &matches, bool icpPairs, FeedbackWork &w) const {
    const SlamParameters &s = parameters.slam;
    if (icpPairs && !(s.slamPairFeedback && result.icpUpdated)) return;
    if (!collectPoseMatches(matches, icpPairs, w.collectedMatches)) return;
    if (debug) debug->beginSlamPoses();

    const Eigen::Matrix4d imuToCamera = checkedAt(trackingFrames, 0)->getImuToCamera();
    w.trailPoseMeasurements.clear();
    Eigen::Matrix4d cameraToWorld = Eigen::Matrix4d::Identity();
    const Eigen::Matrix4d *previousMapToCamera = nullptr;
    // Oldest first: with relative poses the chain starts from the filter's
    // own pose of the oldest matched key frame and follows SLAM's motion
    // from there, C'_k = C'_(k-1) C_(k-1)^-1 C_k with C the camera-to-map
    // poses.
    for (std::size_t k = w.collectedMatches.size(); k-- > 0;) {
        const SlamFrameMatch &match = *w.collectedMatches[k];
        const Eigen::Matrix4d &mapToCamera =
            checkedAt(result.keyFrames, static_cast<std::int64_t>(match.resultIndex)).pose;
        const int trailIndex = match.trackStoreIndex - 1;
        if (!s.slamRelativePoses) {
            cameraToWorld = util::invertRigidTransform(mapToCamera);
        } else if (!previousMapToCamera) {
            cameraToWorld = util::poseMatrixTimesInverse(
                filter.getTrailPosition(trailIndex), filter.getTrailOrientation(trailIndex), imuToCamera);
        } else {
            cameraToWorld = cameraToWorld * *previousMapToCamera * util::invertRigidTransform(mapToCamera);
        }
        previousMapToCamera = &mapToCamera;
        TrailPoseMeasurement measurement;
        // T(p, q) = cameraToWorld imuToCamera: the IMU pose.
        util::relativePoseFromTransforms(Eigen::Matrix4d::Identity(), cameraToWorld * imuToCamera,
            measurement.position, measurement.orientation);
        measurement.trailIndex = trailIndex;
        w.trailPoseMeasurements.push_back(measurement);
        if (debug) debug->publishSlamPose(DebugObserver::rowMajor(cameraToWorld));
    }
    if (s.slamAbsolutePoseUpdate) {
        filter.updateTrailPose(w.trailPoseMeasurements, s.slamFeedbackPoseNoise, s.slamPoseUpdateOrientation);
    } else {
        filter.updateTrailPoseWithCovariance(
            w.trailPoseMeasurements, s.slamFeedbackPoseNoise, s.slamPoseUpdateOrientation);
    }
}

} // namespace

std::unique_ptr<SlamFeedbackUpdater> SlamFeedbackUpdater::create(
    const Parameters &parameters, FeedbackMode mode, std::mt19937 &generator) {
    return std::make_unique<SlamFeedbackUpdaterImplementation>(parameters, mode, generator);
}

} // namespace odometry
