#ifndef VELMORA_SLAM_OPTIMIZATION_POSE_RESIDUALS_HPP
#define VELMORA_SLAM_OPTIMIZATION_POSE_RESIDUALS_HPP

// Residuals that tie poses to absolute information and to each other: the
// absolute position prior (a body-fixed point such as an antenna measured in
// the map), the gravity prior (tilt), the gauge fix (yaw of an anchor key
// frame), the pose prior and the relative pose-graph constraint, plain and
// switchable.
//
// Each description holds its measurement and weight, then the pointers to
// its blocks in the order the solver passes their values to `evaluate`.
// Matrices are single-precision and stored column by column (Eigen's
// default); W is the description's `sqrtInformation` and the residual is W
// times the raw error. `evaluate` writes the residuals and, for every block
// whose Jacobian pointer is present, the Jacobian by the block's stored
// values (row-major; quaternions by x, y, z, w). It always returns true.
// Quaternion blocks are assumed to be unit length; the adapter keeps them so.

#include "slam/optimization/noise_parameters.hpp"
#include "slam/optimization/problem_adapter.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace slam {

// r = W (p + R(q) leverArm - position). Blocks: p, q.
struct ProblemAdapter::ResidualBlock::AbsolutePositionPrior {
    static constexpr int residualCount = 3;
    // Measured map-frame position of the body point.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // The measured point in the body frame.
    Eigen::Vector3f leverArm = Eigen::Vector3f::Zero();
    Eigen::Matrix3f sqrtInformation = Eigen::Matrix3f::Identity();
    double *keyFramePosition = nullptr;
    double *keyFrameOrientation = nullptr;

    bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
};

// r = W Bᵀ R(q)ᵀ direction with B = tangentBasis: zero when the map-frame
// direction, seen in the body frame, is parallel to the measured direction
// whose orthogonal plane B spans. Block: q.
struct ProblemAdapter::ResidualBlock::GravityPrior {
    static constexpr int residualCount = 2;
    // Two unit vectors orthogonal to the measured direction (columns).
    Eigen::Matrix<float, 3, 2> tangentBasis = Eigen::Matrix<float, 3, 2>::Zero();
    // Map-frame reference direction.
    Eigen::Vector3f direction = Eigen::Vector3f::UnitZ();
    Eigen::Matrix2f sqrtInformation = Eigen::Matrix2f::Identity();
    double *keyFrameOrientation = nullptr;

    bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
};

// r = m · z(q ⊗ q₀*), m the noise record's orientationWeight: the yaw part of
// the map-frame rotation from the reference to the current orientation, so
// that tilts stay free. Block: q.
struct ProblemAdapter::ResidualBlock::GaugeFixConstraint {
    static constexpr int residualCount = 1;
    // q₀.
    Eigen::Quaternionf referenceOrientation = Eigen::Quaternionf::Identity();
    double *keyFrameOrientation = nullptr;

    bool evaluate(const NoiseParameters &noise, const double *const *parameters, double *residuals,
        double **jacobians) const;
};

// r = W [R(q₀)ᵀ (p - p₀); 2 vec(q₀* ⊗ q)]: position error in the prior's
// frame, then twice the vector part of the orientation error (zero at q₀ and
// at -q₀). Blocks: p, q.
struct ProblemAdapter::ResidualBlock::PosePrior {
    static constexpr int residualCount = 6;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
    Eigen::Matrix<float, 6, 6> sqrtInformation = Eigen::Matrix<float, 6, 6>::Identity();
    double *keyFramePosition = nullptr;
    double *keyFrameOrientation = nullptr;

    bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
};

// The measured pose (t, ρ) of a in the frame of b. r = W [R(ρ)ᵀ (R(q_b)ᵀ
// (p_a - p_b) - t); 2 vec(ρ* ⊗ q_b* ⊗ q_a)]: translation and twice the
// vector part of the error transform T_ρ⁻¹ T_b⁻¹ T_a. Blocks: p_a, q_a, p_b,
// q_b.
struct ProblemAdapter::ResidualBlock::PoseGraphConstraint {
    static constexpr int residualCount = 6;
    Eigen::Vector3d relativePosition = Eigen::Vector3d::Zero();
    Eigen::Quaterniond relativeOrientation = Eigen::Quaterniond::Identity();
    Eigen::Matrix<float, 6, 6> sqrtInformation = Eigen::Matrix<float, 6, 6>::Identity();
    double *positionA = nullptr;
    double *orientationA = nullptr;
    double *positionB = nullptr;
    double *orientationB = nullptr;

    bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
};

// A switchable pose-graph constraint: with the switch weight s in [0, 1] the
// six pose-graph residuals are scaled by s and a seventh, (1 - s) ·
// switchPriorWeight, pulls s towards 1. An outlier link can thus be switched
// off at a fixed price. Blocks: p_a, q_a, p_b, q_b, s.
struct ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint {
    static constexpr int residualCount = 7;
    Eigen::Vector3d relativePosition = Eigen::Vector3d::Zero();
    Eigen::Quaterniond relativeOrientation = Eigen::Quaterniond::Identity();
    Eigen::Matrix<float, 6, 6> sqrtInformation = Eigen::Matrix<float, 6, 6>::Identity();
    float switchPriorWeight = 0;
    double *positionA = nullptr;
    double *orientationA = nullptr;
    double *positionB = nullptr;
    double *orientationB = nullptr;
    double *switchWeight = nullptr;

    bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
};

} // namespace slam

#endif
