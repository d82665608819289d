/*
 * Gives access to the pose trail of an output and turns the back end's label into the public
 * tracking status. The trail getters go through one bounds-checked lookup. Copies of an output
 * share the trail list, so a pose written through one copy shows in the others that hold the same
 * list.
 */
#include "odometry/odometry_output.hpp"

#include "core/util/logging.hpp"
#include "odometry/tracking_label.hpp"

namespace odometry {

Output::PoseTrailPose Output::getCurrentPoseTrailPose() const {
    PoseTrailPose pose;
    pose.time = poseTime;
    pose.frameId = frameId;
    pose.position = position;
    pose.orientation = orientation;
    return pose;
}

int Output::getPoseTrailSize() const {
    return poseTrail ? static_cast<int>(poseTrail->size()) : 0;
}

const Output::PoseTrailPose &Output::trailEntry(int i) const {
    // Without a list the size is 0, so any index throws here before the pointer is followed. The
    // negative test must precede the cast to size_t.
    if (i < 0 || i >= getPoseTrailSize()) util::throwInvalidSubscript();
    return (*poseTrail)[static_cast<size_t>(i)];
}

double Output::getPoseTrailTime(int i) const {
    return trailEntry(i).time;
}

int Output::getPoseTrailFrameId(int i) const {
    return trailEntry(i).frameId;
}

Eigen::Vector3d Output::getPoseTrailPosition(int i) const {
    return trailEntry(i).position;
}

Eigen::Vector4d Output::getPoseTrailOrientation(int i) const {
    return trailEntry(i).orientation;
}

void Output::setPoseTrailPose(int index, double t, const Eigen::Vector3d &p, const Eigen::Vector4d &q) {
    if (!poseTrail) return;
    if (index < 0) util::throwInvalidSubscript();
    const size_t needed = static_cast<size_t>(index) + 1;
    // The list only grows: index 3 on an empty list makes 4 entries, and entry 3 is the last one.
    if (poseTrail->size() < needed) poseTrail->resize(needed);
    PoseTrailPose &last = poseTrail->back();
    last.time = t;
    last.position = p;
    last.orientation = q;
}

velmora::TrackingStatus toTrackingStatus(int label) {
    switch (label) {
    case TRACKING_LABEL_INITIALIZING:
    case TRACKING_LABEL_AWAITING_MAP: return velmora::TrackingStatus::INIT;
    case TRACKING_LABEL_TRACKING: return velmora::TrackingStatus::TRACKING;
    case TRACKING_LABEL_LOST: return velmora::TrackingStatus::LOST_TRACKING;
    }
    // The switch has no default, so an unknown label ends up here.
    util::fatal("invalid label");
}

} // namespace odometry
