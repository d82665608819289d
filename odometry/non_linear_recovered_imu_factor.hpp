#ifndef VELMORA_ODOMETRY_NON_LINEAR_RECOVERED_IMU_FACTOR_HPP
#define VELMORA_ODOMETRY_NON_LINEAR_RECOVERED_IMU_FACTOR_HPP

// The inertial estimator's linearised factor between two consecutive key
// frames i and j, as an inertial bundle adjustment takes it: a whitened
// linear model A y + c of 23 inertial quantities of the two key frames (the
// order of y is the consumer's, see slam/optimization/inertial_residuals.hpp).
// A plain record; nothing in the odometry fills one yet.

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace nextGen {

struct NonLinearRecoveredImuFactor {
    // Expected rotation from key frame i to key frame j (Eigen's type, stored
    // x, y, z, w like SLAM's orientations).
    Eigen::Quaterniond referenceRotation = Eigen::Quaterniond::Identity();
    // Two directions (rows) against which key frame i's down direction is
    // measured.
    Eigen::Matrix<double, 2, 3, Eigen::RowMajor> gravityBasis = Eigen::Matrix<double, 2, 3, Eigen::RowMajor>::Zero();
    // A, column-major.
    Eigen::Matrix<double, 15, 23> sqrtInformation = Eigen::Matrix<double, 15, 23>::Zero();
    // c.
    Eigen::Matrix<double, 15, 1> offset = Eigen::Matrix<double, 15, 1>::Zero();
    // Seconds from key frame i to key frame j.
    float deltaTime = 0;
};

} // namespace nextGen

#endif
