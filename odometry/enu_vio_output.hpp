#ifndef VELMORA_ODOMETRY_ENU_VIO_OUTPUT_HPP
#define VELMORA_ODOMETRY_ENU_VIO_OUTPUT_HPP

#include <Eigen/Core>

namespace odometry {

// The back end's estimate in the local east-north-up frame of the engine's
// GNSS converter, present once GNSS fusion has produced one.
struct EnuVioOutput {
    Eigen::Vector3d position = Eigen::Vector3d::Zero(); // metres east, north, up
    // w-first, world(ENU)-to-local like every internal orientation.
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();
};

} // namespace odometry

#endif
