/*
 * Compares a key frame's pose with those of the older stored ones, and takes a key frame out while
 * keeping its neighbours joined. The decision only reads the map and tries its keep rules before
 * the pose scan. The removal does not consult it, so the caller has to act on the answer.
 */
#include "slam/pipeline/key_frame_decision.hpp"

#include "codegen/parameters.hpp"
#include "slam/map/map.hpp"

#include <cmath>

namespace slam {

namespace {


} // namespace

bool keyFrameDecision(const Map &map, const KeyFrame &k, const odometry::SlamParameters &parameters,
    bool testLandmarks) {
    if (!map.getLoopClosureLinks(k.id).empty()) return true;
    if (testLandmarks && !map.getLandmarkIdsOfKeyFrame(k.id).empty()) return true;
    // The first key frame with an absolute pose anchors the map to it.
    if (map.findKeyFramePrior(k.id, EXTERNAL_POSE_PRIOR) && k.previous &&
        !map.findKeyFramePrior(k.previous->id, EXTERNAL_POSE_PRIOR)) {
        return true;
    }

    // The thresholds in single precision, as configured.
    const float minCosine = static_cast<float>(std::cos(parameters.keyFrameRedundancyAngle / 180.0 * M_PI));
    const float maxDistanceSquared = parameters.keyFrameRedundancyDistance * parameters.keyFrameRedundancyDistance;
    const Eigen::Vector3d axis = k.pose.rotationMatrix().col(2);
    for (const auto &[id, older] : map.keyFrames()) {
        // Ids ascend, so the scan ends at k itself, which would otherwise match with cosine 1 and
        // distance 0 and make k redundant.
        if (id >= k.id) break;
        const double cosine = older.pose.rotationMatrix().col(2).dot(axis);
        if (cosine >= minCosine && (older.pose.t - k.pose.t).squaredNorm() < maxDistanceSquared) return false;
    }
    return true;
}

void dropKeyFrame(Map &map, int currentKeyFrameId, int keyFrameId) {
    const KeyFrame *previous = map.getKeyFrame(keyFrameId, false).previous;
    if (!previous || !map.hasKeyFrameLink(previous->id, keyFrameId) ||
        !map.hasKeyFrameLink(keyFrameId, currentKeyFrameId)) {
        map.removeKeyFrame(keyFrameId, false);
        return;
    }
    const int previousId = previous->id;
    // Copies, since both links are removed before the merged one is written.
    const KeyFrameLink before = map.getKeyFrameLink(previousId, keyFrameId);
    const KeyFrameLink after = map.getKeyFrameLink(keyFrameId, currentKeyFrameId);
    map.removeKeyFrameLink(previousId, keyFrameId);
    map.removeKeyFrameLink(keyFrameId, currentKeyFrameId);
    map.removeKeyFrame(keyFrameId, false);

    KeyFrameLink &merged = map.getOrAddKeyFrameLink(previousId, currentKeyFrameId);
    merged.type = RELATIVE_POSE_LINK;
    // Applied right to left: the step from the previous key frame to the dropped one, then the
    // step on to the current one.
    merged.pose = after.pose * before.pose;
    for (std::size_t n = 0; n < merged.uncertainty.size(); ++n) {
        merged.uncertainty[n] = before.uncertainty[n] + after.uncertainty[n];
    }
}

} // namespace slam
