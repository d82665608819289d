#ifndef VELMORA_ODOMETRY_VISUAL_CAMERA_POSE_HPP
#define VELMORA_ODOMETRY_VISUAL_CAMERA_POSE_HPP

// One camera of one track-store window entry as the filter currently
// estimates it, with the derivatives the triangulation and the visual
// Jacobian chain through.
//
// Frames: the filter's orientation q of a pose is world-to-IMU (R(q) maps
// world directions into the IMU frame); a tracking frame's IMU-to-camera
// transform [R_ic t] maps IMU coordinates x to camera coordinates R_ic x + t.
// Then
//   M = R_ic R(q)       world directions into the camera frame,
//   c = p - M^T t       the camera centre in the world (p the IMU position),
// and a world point X has camera coordinates M (X - c). Quaternions are not
// normalised here: R(q) is the plain quadratic formula, so the derivative
// blocks dM/dq_k are exact for every component, including along q itself.
//
// Window entry e has the pose of trail index e - 1 (entry 0: the filter's
// current pose, the POS and ORI blocks).

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <vector>

namespace tracker {
class Frame;
}

namespace odometry {

class EKF;

// One observation of a track: window entry and tracking-frame (camera) index.
struct ObservationPair {
    std::int64_t frame = 0;
    std::int64_t camera = 0;

    bool operator==(const ObservationPair &other) const { return frame == other.frame && camera == other.camera; }
};

struct CameraPoseRecord {
    Eigen::Vector3d cameraCentre = Eigen::Vector3d::Zero();
    Eigen::Matrix3d worldToCamera = Eigen::Matrix3d::Identity();
    // dM/dq_k for the quaternion components w, x, y, z of the entry's pose.
    std::array<Eigen::Matrix3d, 4> worldToCameraDerivatives = {
        Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero()};
    Eigen::Vector3d imuToCameraTranslation = Eigen::Vector3d::Zero();
    // The stereo fields copy the track observation's (TrackStore's
    // attachStereoPoints); unset when the record is built here.
    bool hasStereoPoint = false;
    // Inverse-depth form (x/z, y/z, 1/z) in the pair's first camera.
    Eigen::Vector3d stereoPoint = Eigen::Vector3d::Zero();
    // d stereoPoint / d (first x, first y, second x, second y) normalized.
    Eigen::Matrix<double, 3, 4> stereoPointJacobian = Eigen::Matrix<double, 3, 4>::Zero();
    Eigen::Matrix3d stereoPointCovariance = Eigen::Matrix3d::Zero();
};

// One record per pair, in pair order (records is resized, so its storage is
// reused between tracks). A camera index without a tracking frame, or a
// window entry whose trail index the filter does not hold, throws
// std::out_of_range.
void computeCameraPoses(const EKF &filter, const std::vector<tracker::Frame *> &trackingFrames,
    const std::vector<ObservationPair> &pairs, std::vector<CameraPoseRecord> &records);

// Centre and world-to-camera rotation of one pair, without derivatives.
void cameraPoseRecord(const EKF &filter, const std::vector<tracker::Frame *> &trackingFrames,
    const ObservationPair &pair, Eigen::Vector3d &centre, Eigen::Matrix3d &rotation);

} // namespace odometry

#endif
