#ifndef VELMORA_ODOMETRY_EXTERNAL_POSE_CONSTRAINT_HPP
#define VELMORA_ODOMETRY_EXTERNAL_POSE_CONSTRAINT_HPP

// An absolute pose (or GNSS position) taken from an outside positioning
// system and carried to a key-frame candidate. The odometry makes it; SLAM
// stores it unchanged as the payload of a key-frame prior and writes it to
// map files, so the fields and their order are fixed.

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace odometry {

struct ExternalPoseConstraint {
    // False: no constraint was made and no other field is meaningful.
    bool valid = false;
    // Seconds, on the device's monotonic clock.
    double time = 0.0;
    // Metres, map (world) coordinates.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Matrix<double, 3, 3, Eigen::RowMajor> positionCovariance =
        Eigen::Matrix<double, 3, 3, Eigen::RowMajor>::Zero();
    // False: the orientation fields are not a measurement (position only).
    bool hasOrientation = false;
    // Stored x, y, z, w (Hamilton).
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
    Eigen::Matrix<double, 3, 3, Eigen::RowMajor> orientationCovariance =
        Eigen::Matrix<double, 3, 3, Eigen::RowMajor>::Zero();
    // Auxiliary transform, the identity as made by the odometry; carried and
    // stored unchanged, read by nothing.
    Eigen::Matrix4f transform = Eigen::Matrix4f::Identity();
};

} // namespace odometry

#endif
