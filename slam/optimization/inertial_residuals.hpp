#ifndef VELMORA_SLAM_OPTIMIZATION_INERTIAL_RESIDUALS_HPP
#define VELMORA_SLAM_OPTIMIZATION_INERTIAL_RESIDUALS_HPP

// Residuals that tie two key frames, i (earlier) and j (later), together
// through inertial information, for an inertial bundle adjustment that
// estimates velocities and IMU biases beside the poses. The optimisers of
// this system add none of them; they belong to the adapter's interface for
// callers that supply inertial data.
//
// All three take six blocks: position i (3), orientation i (4), velocity-
// bias i (9), position j (3), orientation j (4), velocity-bias j (9). A
// velocity-bias block holds the world velocity v, the gyroscope bias b_g and
// the accelerometer bias b_a, in this order. The world z axis points up and
// gravity acts along -z; a world vector w has key-frame coordinates R(q)ᵀ w.
//
// Shared quantities:
//  - tilt = gravityBasis R(q_i)ᵀ (0, 0, -1): key frame i's down direction
//    measured against two directions (2 values);
//  - e_rot = ½ Log(m* ⊗ q_i* ⊗ q_j), m the expected rotation from i to j:
//    zero when the relative rotation is m, of length α/2 when it differs by
//    an angle α (Log of quaternion_math.hpp).
// `evaluate` writes the residuals and the exact Jacobians asked for
// (row-major, quaternions by x, y, z, w) and always returns true.

#include "odometry/non_linear_recovered_imu_factor.hpp"
#include "slam/optimization/noise_parameters.hpp"
#include "slam/optimization/problem_adapter.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace slam {

// Mean IMU readings over the interval between the key frames, weighted by
// the adapter's noise record (c_p, c_v, c_r its position, accelerometer and
// gyroscope weights, σ_ba, σ_bg its bias noises, g its gravity). With
// a_w = R(q_j)(f - b_a,i) - (0, 0, g):
//   r[0..2]   = (c_p / dt) (p_j - p_i - dt v_i)
//   r[3..5]   = c_v ((v_j - v_i) / dt - a_w)
//   r[6..8]   = (c_r / dt) (Log(q_i* ⊗ q_j) - dt (ω - b_g,i))
//   r[9..11]  = (b_a,j - b_a,i) / σ_ba
//   r[12..14] = (b_g,j - b_g,i) / σ_bg
// The callers pass a positive dt.
struct ProblemAdapter::ResidualBlock::ImuFactor {
    static constexpr int residualCount = 15;
    // Seconds from key frame i to key frame j.
    float deltaTime = 0;
    // Mean angular rate ω, rad/s, key-frame axes.
    Eigen::Vector3f gyroscope = Eigen::Vector3f::Zero();
    // Mean specific force f, m/s², key-frame axes.
    Eigen::Vector3f accelerometer = Eigen::Vector3f::Zero();
    double *positionI = nullptr;
    double *orientationI = nullptr;
    double *velocityBiasI = nullptr;
    double *positionJ = nullptr;
    double *orientationJ = nullptr;
    double *velocityBiasJ = nullptr;

    bool evaluate(const NoiseParameters &noise, const double *const *parameters, double *residuals,
        double **jacobians) const;
};

// r = L x + b over the 26 values x = (tilt (2); R(q_i)ᵀ (p_j - p_i) (3);
// R(q_i)ᵀ (v_j - v_i) (3); R(q_i)ᵀ v_i (3); e_rot (3); b_g,i; b_a,i; b_g,j;
// b_a,j (3 each)).
struct ProblemAdapter::ResidualBlock::VioFactor {
    static constexpr int residualCount = 26;
    Eigen::Quaterniond referenceRotation = Eigen::Quaterniond::Identity();
    Eigen::Matrix<double, 2, 3, Eigen::RowMajor> gravityBasis = Eigen::Matrix<double, 2, 3, Eigen::RowMajor>::Zero();
    // L.
    Eigen::Matrix<double, 26, 26> sqrtInformation = Eigen::Matrix<double, 26, 26>::Zero();
    // b.
    Eigen::Matrix<double, 26, 1> offset = Eigen::Matrix<double, 26, 1>::Zero();
    double *positionI = nullptr;
    double *orientationI = nullptr;
    double *velocityBiasI = nullptr;
    double *positionJ = nullptr;
    double *orientationJ = nullptr;
    double *velocityBiasJ = nullptr;

    bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
};

namespace optimization {

// The residual of an inertial estimator's factor: r = A y + c over the 23
// values y = (tilt (2); e_rot (3); R(q_i)ᵀ (p_j - p_i - dt v_i) (3);
// R(q_i)ᵀ (v_j - v_i) (3); b_g,i; b_a,i; b_g,j; b_a,j (3 each)).
// The factor's fields (reference rotation, gravity basis, A, c, dt) come
// first, then the block pointers.
template <class Factor>
struct ImuBlock : Factor {
    static constexpr int residualCount = 15;
    double *positionI = nullptr;
    double *orientationI = nullptr;
    double *velocityBiasI = nullptr;
    double *positionJ = nullptr;
    double *orientationJ = nullptr;
    double *velocityBiasJ = nullptr;

    ImuBlock() = default;
    // The factor's model; the caller sets the block pointers.
    explicit ImuBlock(const Factor &factor) : Factor(factor) {}

    bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
};

extern template struct ImuBlock<nextGen::NonLinearRecoveredImuFactor>;

} // namespace optimization
} // namespace slam

#endif
