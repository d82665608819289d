#include "odometry/odometry_output.hpp"

#include "core/util/logging.hpp"
#include "core/util/rotation.hpp"
#include "odometry/ekf.hpp"
#include "odometry/track_store.hpp"
#include "odometry/tracking_label.hpp"

#include <algorithm>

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
    if (poseTrail->size() < needed) poseTrail->resize(needed);
    PoseTrailPose &last = poseTrail->back();
    last.time = t;
    last.position = p;
    last.orientation = q;
}

void fillOutputFromEkf(Output &out, const EKF &filter, const TrackStore &store, std::shared_ptr<Output::PoseTrail> trail) {
    out.velocity = filter.getVelocity();
    out.positionCovariance = filter.getPositionCovariance();
    out.velocityCovariance = filter.getVelocityCovariance();
    out.gyroscopeAdditiveBias = filter.getGyroscopeBias();
    out.accelerometerAdditiveBias = filter.getAccelerometerBias();
    out.accelerometerTransform = filter.getAccelerometerTransform();
    out.gyroscopeAdditiveBiasVariance = filter.getGyroscopeBiasVariance();
    out.accelerometerAdditiveBiasVariance = filter.getAccelerometerBiasVariance();
    out.accelerometerTransformVariance = filter.getAccelerometerTransformVariance();
    out.position = filter.getPosition();
    out.orientation = filter.getOrientation();

    if (trail) {
        trail->clear();
        // Trail pose i pairs with window entry i + 1, so only poses with such
        // an entry are copied. Pose 0 is the frame just processed, which the
        // current pose already stands for.
        const int storeFrames = static_cast<int>(store.size());
        for (int i = 1; i < std::min(filter.getPoseCount(), storeFrames - 1); ++i) {
            Output::PoseTrailPose pose;
            pose.time = store.getFrameTime(i + 1);
            pose.frameId = store.getFrameId(i + 1);
            pose.position = filter.getTrailPosition(i);
            pose.orientation = filter.getTrailOrientation(i);
            trail->push_back(pose);
        }
    }
    out.poseTrail = std::move(trail);

    if (store.size() < 2) {
        out.angularVelocity = Eigen::Vector3f::Zero();
    } else {
        const double dt = store.getFrameTime(0) - store.getFrameTime(1);
        out.angularVelocity =
            util::angularVelocityFromQuaternions(filter.getTrailOrientation(0), filter.getOrientation(), dt)
                .cast<float>();
    }
}

velmora::TrackingStatus toTrackingStatus(int label) {
    switch (label) {
    case TRACKING_LABEL_INITIALIZING:
    case TRACKING_LABEL_AWAITING_MAP: return velmora::TrackingStatus::INIT;
    case TRACKING_LABEL_TRACKING: return velmora::TrackingStatus::TRACKING;
    case TRACKING_LABEL_LOST: return velmora::TrackingStatus::LOST_TRACKING;
    }
    util::fatal("invalid label");
}

} // namespace odometry
