/*
 * Turns the map around the current key frame into the record that odometry reads back. Map points
 * are listed first; then the chain of previous key frames is walked, and observations and points
 * are tied to each other by index in both directions, so the point list must be complete before
 * the walk starts. A separate small state machine decides from external positions whether the key
 * frames have moved far enough from the first such position.
 */
#include "slam/pipeline/slam_result.hpp"

#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"

namespace slam {

namespace {

// The result carries the current key frame and this many predecessors.
constexpr int RESULT_KEY_FRAMES = 5;

void appendMapPoint(const MapPoint &mapPoint, int trackId, Slam::Result &result) {
    Slam::Result::MapPoint &entry = result.mapPoints.emplace_back();
    entry.id = mapPoint.id;
    entry.trackId = trackId;
    entry.position = mapPoint.position;
}

} // namespace

// The state only climbs, so once the span is reached it stays reached, also for key frames without
// a prior. With minDistance 5 and the origin at (0, 0, 0), a prior at (3, 4, 0) is exactly 5 away
// and leaves state 1; one at (6, 0, 0) sets 2.
bool AbsolutePriorState::update(const Map &map, const KeyFrame &keyFrame, double minDistance) {
    const KeyFramePrior *prior = map.findKeyFramePrior(keyFrame.id, EXTERNAL_POSE_PRIOR);
    if (prior) {
        const Eigen::Vector3d &position = prior->payload.position;
        if (priorOriginState == 0) {
            priorOrigin = position;
            priorOriginState = 1;
            return false;
        }
        if (priorOriginState == 1 && (position - priorOrigin).norm() > minDistance) priorOriginState = 2;
    }
    return priorOriginState == 2;
}

void fillSlamResult(const Map &map, const KeyFrame &current, bool state, bool tracked, bool includeAllMapPoints,
    const std::function<int(int)> &trackOfMapPoint, Slam::Result &result) {
    result.state = state;
    if (includeAllMapPoints) {
        for (const auto &entry : map.mapPoints()) appendMapPoint(entry.second, -1, result);
    }
    if (!tracked) {
        // Writes into the entry the caller put in, so keyFrames must not be empty here.
        Slam::Result::KeyFrame &own = result.keyFrames.back();
        own.time = current.time;
        own.frameId = current.frameNumber;
        own.pose = current.pose.inverse().toMatrix();
        return;
    }
    if (!includeAllMapPoints) {
        for (const KeyFrameObservation &observation : map.getObservationsOfKeyFrame(current.id)) {
            const int id = observation.mapPointId;
            if (!map.hasDescriptors(id)) continue;
            const int trackId = trackOfMapPoint(id);
            // A count of 1 is this key frame alone: with track -1 the point is skipped, with track
            // 7 it is kept.
            if (map.getObservationCount(id) > 1 || trackId != -1) {
                appendMapPoint(map.getMapPoint(id, true), trackId, result);
            }
        }
    }

    result.keyFrames.clear();
    const KeyFrame *keyFrame = &current;
    for (int n = 0; keyFrame && n < RESULT_KEY_FRAMES; ++n, keyFrame = keyFrame->previous) {
        const std::size_t keyFrameIndex = result.keyFrames.size();
        Slam::Result::KeyFrame &entry = result.keyFrames.emplace_back();
        entry.time = keyFrame->time;
        entry.frameId = keyFrame->frameNumber;
        entry.pose = keyFrame->pose.inverse().toMatrix();
        for (std::size_t i = 0; i < result.mapPoints.size(); ++i) {
            const KeyFrameObservation *observation = map.findObservation(keyFrame->id, result.mapPoints[i].id);
            if (!observation || observation->keyPoints.empty()) continue;
            const KeyFrameObservation::KeyPoint &keyPoint = observation->keyPoints.front();
            const Camera &camera = map.getCamera(keyPoint.cameraId);
            Eigen::Vector2d normalized;
            if (!camera.model || !camera.model->pixelToNormalized(Eigen::Vector2f(keyPoint.x, keyPoint.y), normalized)) {
                continue;
            }
            // Read before the push below, the size is the index the new observation gets: point 3,
            // seen first in key frame entry 1, stores (1, 0), and observation 0 of that entry
            // stores 3.
            result.mapPoints[i].observations.emplace_back(keyFrameIndex, entry.observations.size());
            entry.observations.push_back({i, static_cast<float>(normalized.x()), static_cast<float>(normalized.y())});
        }
    }
}

} // namespace slam
