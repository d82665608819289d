/*
 * Combines the filter's pose of a window entry with a tracking frame's IMU-to-camera transform
 * into a world-to-camera rotation and a camera centre. Both functions use the same formulas and
 * index check, so a change of convention must be made in both.
 */
#include "odometry/visual/camera_pose.hpp"

#include "core/util/rotation.hpp"
#include "odometry/visual/checked_index.hpp"
#include "odometry/filter/ekf.hpp"
#include "tracker/frame/frame.hpp"

namespace odometry {
namespace {

// The trail index of a window entry, checked against the filter's trail.
int trailIndexOf(const EKF &filter, std::int64_t entry) {
    // The upper bound is inclusive because entries sit one above trail indices: with a trail
    // length of 5, entries 0 to 5 pass and give -1 to 4.
    if (entry < 0 || entry > filter.getCameraTrailLength()) util::throwInvalidSubscript();
    return static_cast<int>(entry) - 1;
}

} // namespace

void computeCameraPoses(const EKF &filter, const std::vector<tracker::Frame *> &trackingFrames,
    const std::vector<ObservationPair> &pairs, std::vector<CameraPoseRecord> &records) {
    // If a later pair throws, records is already resized and partly overwritten.
    records.resize(pairs.size());
    std::array<Eigen::Matrix3d, 4> dR;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const ObservationPair &pair = pairs[k];
        const Eigen::Matrix4d imuToCamera = checkedAt(trackingFrames, pair.camera)->getImuToCamera();
        const int trail = trailIndexOf(filter, pair.frame);
        const Eigen::Matrix3d Ric = imuToCamera.topLeftCorner<3, 3>();
        const Eigen::Vector3d t = imuToCamera.block<3, 1>(0, 3);
        const Eigen::Matrix3d R = util::quaternionToRotationMatrixWithJacobian(filter.getTrailOrientation(trail), dR);

        CameraPoseRecord &record = records[k];
        record.worldToCamera.noalias() = Ric * R;
        // Ric does not depend on the quaternion, so it simply multiplies each derivative.
        for (int j = 0; j < 4; ++j) record.worldToCameraDerivatives[j].noalias() = Ric * dR[j];
        // Reads the rotation stored above, so it must follow it.
        record.cameraCentre = filter.getTrailPosition(trail) - record.worldToCamera.transpose() * t;
        record.imuToCameraTranslation = t;
        // Reused records may still carry an earlier track's flag; the other stereo fields are left
        // as they were.
        record.hasStereoPoint = false;
    }
}

void cameraPoseRecord(const EKF &filter, const std::vector<tracker::Frame *> &trackingFrames,
    const ObservationPair &pair, Eigen::Vector3d &centre, Eigen::Matrix3d &rotation) {
    const Eigen::Matrix4d imuToCamera = checkedAt(trackingFrames, pair.camera)->getImuToCamera();
    const int trail = trailIndexOf(filter, pair.frame);
    rotation = imuToCamera.topLeftCorner<3, 3>() * util::quaternionToRotationMatrix(filter.getTrailOrientation(trail));
    centre = filter.getTrailPosition(trail) - rotation.transpose() * imuToCamera.block<3, 1>(0, 3);
}

} // namespace odometry
