#ifndef VELMORA_SLAM_OPTIMIZATION_PROBLEM_ADAPTER_HPP
#define VELMORA_SLAM_OPTIMIZATION_PROBLEM_ADAPTER_HPP

// The least-squares interface of the SLAM optimisers.
//
// A problem is stated over parameter blocks that live in the caller's memory
// (the map's key-frame poses, map points, camera placements and intrinsics);
// `solve` writes the solution back into them. The adapter owns the solver
// problem and every residual added to it; residual handles stay valid until
// the next `reset`. One adapter is made per optimiser and reused:
// reset, add blocks and residuals, onProblemBuilt, then solve (and onSolved
// unless it failed) or computeInformation, then evaluateCost on kept handles.
//
// Blocks:
//  - position: 3 doubles; with `fixKeyFrameHeight` the third coordinate of
//    every position added with addPose is held constant;
//  - orientation: a quaternion stored x, y, z, w, kept on the unit sphere by
//    the solver (3 tangent dimensions) and renormalised after every solve;
//  - point: 3 doubles of a map point;
//  - velocity-bias: 9 doubles (velocity, gyroscope bias, accelerometer bias);
//  - intrinsics: the camera model's 3 or 4 doubles;
//  - switch weight: 1 double bounded to [0, 1].
// A pose (position p, orientation q) maps a point x of its own frame to
// R(q) x + p. Blocks a residual refers to without having been registered by
// a block operation are taken by the solver as free blocks without manifold,
// and computeInformation leaves them out.
//
// The residual descriptions (the argument records of the add operations) are
// declared in ResidualBlock and defined, with their evaluations, in
// pose_residuals.hpp, reprojection_residuals.hpp and inertial_residuals.hpp;
// the noise record in noise_parameters.hpp. Each add operation copies the
// description (without its block pointers) into a new residual.
//
// Used by one thread at a time; the solver runs on that thread.

#include "slam/optimization/solve_status.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <memory>
#include <vector>

namespace ceres {
namespace internal {
class ResidualBlock;
}
} // namespace ceres

namespace odometry {
struct Parameters;
}

namespace nextGen {
struct NonLinearRecoveredImuFactor;
}

namespace slam {

namespace optimization {
template <class Factor>
struct ImuBlock;
}

struct ProblemAdapter {
    // The solver's handle of an added residual (ceres::ResidualBlockId).
    using ResidualBlockId = ceres::internal::ResidualBlock *;

    struct NoiseParameters;

    struct ResidualBlock {
        struct AbsolutePositionPrior;
        struct GravityPrior;
        struct GaugeFixConstraint;
        struct PosePrior;
        struct PoseGraphConstraint;
        struct RobustPoseGraphConstraint;
        struct ReprojectionError;
        struct ReprojectionErrorWithDepth;
        struct ReprojectionErrorWithVariableCamera;
        struct ImuFactor;
        struct VioFactor;
    };

    struct ParameterBlock {
        double *values = nullptr;
        bool constant = false;
    };

    struct Pose {
        double *position = nullptr;
        // x, y, z, w.
        double *orientation = nullptr;
        bool constantPosition = false;
        bool constantOrientation = false;
    };

    // A camera placement (key frame into camera) with the camera model's
    // intrinsics. Constant intrinsics are not registered at all: residuals
    // that read intrinsics are then not to be added for this camera.
    struct PoseWithIntrinsics {
        double *position = nullptr;
        double *orientation = nullptr;
        double *intrinsics = nullptr;
        // 3 or 4.
        std::int32_t intrinsicCount = 0;
        bool constantPosition = false;
        bool constantOrientation = false;
        bool constantIntrinsics = false;
    };

    // Residual A (x - mean) on the position block.
    struct PositionPrior {
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        Eigen::Matrix3f sqrtInformation = Eigen::Matrix3f::Identity();
        double *position = nullptr;
    };

    // Residual A (q - mean) on the four stored coefficients (x, y, z, w).
    struct OrientationPrior {
        Eigen::Quaterniond mean = Eigen::Quaterniond::Identity();
        Eigen::Matrix4f sqrtInformation = Eigen::Matrix4f::Identity();
        double *orientation = nullptr;
    };

    // A zero-weight prior on a velocity-bias block; `kind` changes nothing.
    struct VelocityBiasPrior {
        std::int32_t kind = 0;
        double *velocityBias = nullptr;
    };

    // Makes the Ceres adapter, its noise record computed from the
    // configuration.
    static std::unique_ptr<ProblemAdapter> create(const odometry::Parameters &parameters);

    virtual void addVelocityBiasBlock(const ParameterBlock &block) = 0;
    virtual void addPointBlock(const ParameterBlock &block) = 0;
    virtual void addPose(const Pose &pose) = 0;
    virtual void addPoseWithIntrinsics(const PoseWithIntrinsics &pose) = 0;
    // Reserved for other solver back ends; fatal ("x:323") here.
    virtual void addReservedBlock() = 0;
    virtual ResidualBlockId addNormalPrior(const VelocityBiasPrior &prior) = 0;
    virtual ResidualBlockId addVioFactor(const ResidualBlock::VioFactor &factor) = 0;
    virtual ResidualBlockId addImuBlock(
        const optimization::ImuBlock<nextGen::NonLinearRecoveredImuFactor> &block) = 0;
    virtual ResidualBlockId addImuFactor(const ResidualBlock::ImuFactor &factor) = 0;
    virtual ResidualBlockId addGaugeFixConstraint(const ResidualBlock::GaugeFixConstraint &constraint) = 0;
    virtual ResidualBlockId addGravityPrior(const ResidualBlock::GravityPrior &prior) = 0;
    virtual ResidualBlockId addAbsolutePositionPrior(const ResidualBlock::AbsolutePositionPrior &prior) = 0;
    virtual ResidualBlockId addPosePrior(const ResidualBlock::PosePrior &prior) = 0;
    virtual ResidualBlockId addOrientationPrior(const OrientationPrior &prior) = 0;
    virtual ResidualBlockId addPositionPrior(const PositionPrior &prior) = 0;
    // Also registers the switch-weight block and bounds it to [0, 1].
    virtual ResidualBlockId addRobustPoseGraphConstraint(
        const ResidualBlock::RobustPoseGraphConstraint &constraint) = 0;
    virtual ResidualBlockId addPoseGraphConstraint(const ResidualBlock::PoseGraphConstraint &constraint) = 0;
    // The three reprojection kinds carry the adapter's Huber loss. An
    // intrinsic count other than 3 or 4 is fatal.
    virtual ResidualBlockId addReprojectionErrorWithVariableCamera(
        const ResidualBlock::ReprojectionErrorWithVariableCamera &error) = 0;
    virtual ResidualBlockId addReprojectionErrorWithDepth(const ResidualBlock::ReprojectionErrorWithDepth &error) = 0;
    virtual ResidualBlockId addReprojectionError(const ResidualBlock::ReprojectionError &error) = 0;
    virtual void onProblemBuilt() = 0;
    // ½|r|² of one residual at the current block values, without its loss;
    // +infinity when the residual cannot be evaluated there.
    virtual double evaluateCost(ResidualBlockId residual) = 0;
    // initialDamping > 0 sets the initial trust region radius to its
    // reciprocal, 0 to the largest radius, a negative value keeps the
    // solver's default.
    virtual SolveStatus solve(std::int32_t maxIterations, double initialDamping) = 0;
    virtual void onSolved() = 0;
    // Reserved for other solver back ends; does nothing here.
    virtual void auxiliaryHook(void *first, void *second, void *third) = 0;
    // Reserved for other solver back ends; fatal ("x:383") here.
    virtual void reservedListOperation(std::vector<ResidualBlockId> list) = 0;
    // Linearises the whole problem at the current values, losses applied,
    // over the registered blocks that are not constant (in the order they
    // were registered, each with its tangent size: orientation 3, position 3
    // or 2 with the fixed height, point 3, velocity-bias 9, intrinsics 3 or 4,
    // switch weight 1); rows follow the residuals in the order added.
    // Outputs that are null are skipped: J as a dense matrix, the residual
    // vector r, the symmetric JᵀJ and the negated gradient -Jᵀr. Returns the
    // total cost ½ Σ ρ(|rᵢ|²), or NaN (outputs emptied) when an evaluation
    // fails.
    virtual double computeInformation(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
        Eigen::MatrixXd *information, Eigen::VectorXd *informationVector) = 0;
    // Drops the problem with all its residuals and block registrations.
    virtual void reset() = 0;
    virtual ~ProblemAdapter() = default;
};

} // namespace slam

#endif
