/*
 * Implements the ProblemAdapter interface on Ceres, for building, solving and inspecting one
 * least-squares problem at a time. Callers register parameter blocks first, then add residuals
 * that point at them. Ceres works directly on the callers' memory, so a solve changes their values
 * in place, and that memory must stay valid as long as the problem uses it. While blocks are
 * registered, the adapter records which kinds are variable, which are orientations and in what
 * order they came; solve uses this to pick a linear solver and renormalise quaternions,
 * computeInformation to lay out its columns. Calling reset drops the problem and these records,
 * ready for the next one.
 */
#include "slam/optimization/ceres_problem_adapter.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "slam/optimization/ceres_error_term.hpp"
#include "slam/optimization/inertial_residuals.hpp"
#include "slam/optimization/noise_parameters.hpp"
#include "slam/optimization/pose_residuals.hpp"
#include "slam/optimization/reprojection_residuals.hpp"

#include <Eigen/SparseCore>
#include <absl/container/flat_hash_set.h>
#include <ceres/crs_matrix.h>
#include <ceres/loss_function.h>
#include <ceres/manifold.h>
#include <ceres/normal_prior.h>
#include <ceres/problem.h>
#include <ceres/types.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

namespace slam {
namespace optimization {
namespace {

// Assertion codes of the operations this back end does not offer.
constexpr int RESERVED_BLOCK_ASSERTION = 323;
constexpr int RESERVED_LIST_ASSERTION = 383;

// Orientation blocks whose squared norm leaves this range after a solve are
// taken as degenerate rather than renormalised.
constexpr double MIN_QUATERNION_SQUARED_NORM = 1e-6;
// Both bounds are on the squared norm, so the accepted norms run from 1e-3 to 1e3.
constexpr double MAX_QUATERNION_SQUARED_NORM = 1e6;
// A final cost above this is a diverged solve.
constexpr double MAX_FINAL_COST = 1e10;

using Description = ProblemAdapter::ResidualBlock;

// The variable-camera reprojection residual for K intrinsics: K is a block
// size, so each count is a class of its own.
template <int K>
class ReprojectionErrorWithVariableCamera final : public ceres::SizedCostFunction<2, 3, 4, 3, 3, 4, K> {
public:
    explicit ReprojectionErrorWithVariableCamera(const Description::ReprojectionErrorWithVariableCamera &description)
        : description(description) {}

    // The block order is key-frame position, key-frame orientation, point, camera position, camera
    // orientation, intrinsics. The sizes 3, 4, 3, 3, 4, K in the base class and the pointers given
    // to AddResidualBlock must keep that same order.
    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        return description.evaluate(parameters, residuals, jacobians);
    }

private:
    const Description::ReprojectionErrorWithVariableCamera description;
};

// The plain reprojection residual when both camera blocks are constant: the
// solver then sees only the key-frame and point blocks, which spares it the
// gathering, the constancy checks and the bookkeeping of two blocks that
// never move in every evaluation. The camera values are read through the
// description's pointers at each evaluation, as the solver would hand them
// over (constant blocks keep the caller's memory as their state), so the
// residual and its Jacobians are those of the five-block form.
class ReprojectionErrorOnConstantCamera final : public ceres::SizedCostFunction<2, 3, 4, 3> {
public:
    explicit ReprojectionErrorOnConstantCamera(const Description::ReprojectionError &description)
        : description(description) {}

    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        // Rebuilds the five-block argument list the description expects: three blocks from the
        // solver, two from the caller's camera memory. That memory must therefore stay valid for
        // as long as the residual exists, although the problem does not list it as a block of this
        // residual.
        const double *const all[5] = {
            parameters[0], parameters[1], parameters[2], description.cameraPosition, description.cameraOrientation};
        // Ceres passes a null array when it wants residuals only; indexing it below would
        // dereference null.
        if (jacobians == nullptr) return description.evaluate(all, residuals, nullptr);
        // A null entry is Ceres' way of saying that a block's derivative is not wanted, so the two
        // camera entries ask for none. Any of the first three may be null as well, when that block
        // is constant.
        double *allJacobians[5] = {jacobians[0], jacobians[1], jacobians[2], nullptr, nullptr};
        return description.evaluate(all, residuals, allJacobians);
    }

private:
    const Description::ReprojectionError description;
};

// Debian's Ceres is built with several sparse back ends; the adapter relies
// on Eigen's, so make sure this library has it before the first problem.
void requireEigenSparse() {
    // The flag is shared by the whole process, so the check runs once even when several adapters
    // are created, also from different threads.
    static std::once_flag checked;
    std::call_once(checked, [] {
        if (!ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::EIGEN_SPARSE)) {
            util::fatal("the Ceres library was built without Eigen's sparse linear algebra");
        }
    });
}

class CeresProblemAdapter final : public ProblemAdapter {
public:
    // Members are initialised in the order of their declaration: noise has to come before
    // huberLoss, which takes its scale from it, and problemOptions before problem.
    explicit CeresProblemAdapter(const odometry::Parameters &parameters)
        : noise(NoiseParameters::fromParameters(parameters)), problemOptions(makeProblemOptions()),
          heightManifold(3, {2}), huberLoss(noise.huberScale),
          problem(std::make_unique<ceres::Problem>(problemOptions)),
          fixedHeight(parameters.slam.fixKeyFrameHeight) {
        requireEigenSparse();
    }

    // The flag set for a variable block makes solve use the sparse Cholesky solver. It is cleared
    // only by reset.
    void addVelocityBiasBlock(const ParameterBlock &block) override {
        registerBlock(block.values, 9, block.constant);
        if (!block.constant) hasVariableVelocityBiases = true;
    }

    // One variable point is enough to make solve choose the Schur solver, as long as no
    // velocity-bias block is variable.
    void addPointBlock(const ParameterBlock &block) override {
        registerBlock(block.values, 3, block.constant);
        if (!block.constant) hasVariablePoints = true;
    }

    // Position and orientation are separate blocks with separate constancy flags, so one can be
    // held while the other moves.
    void addPose(const Pose &pose) override {
        registerPose(pose.position, pose.orientation, pose.constantPosition, pose.constantOrientation);
        // Constant or not, every key-frame position keeps its height.
        if (fixedHeight) problem->SetManifold(pose.position, &heightManifold);
    }

    // Constant intrinsics are not registered at all, so their pointer and count are not looked at
    // in that case; variable ones need a non-null pointer and a positive count.
    void addPoseWithIntrinsics(const PoseWithIntrinsics &pose) override {
        registerPose(pose.position, pose.orientation, pose.constantPosition, pose.constantOrientation);
        if (pose.constantIntrinsics) return;
        VELMORA_ASSERT(pose.intrinsics != nullptr && pose.intrinsicCount > 0);
        registerBlock(pose.intrinsics, pose.intrinsicCount, false);
    }

    void addReservedBlock() override { util::fatal("x:%d", RESERVED_BLOCK_ASSERTION); }

    ResidualBlockId addNormalPrior(const VelocityBiasPrior &prior) override {
        // How a weight would follow from the noise model is not settled: the
        // term is there for the interface and contributes nothing.
        return problem->AddResidualBlock(
            new ceres::NormalPrior(ceres::Matrix::Zero(9, 9), ceres::Vector::Zero(9)), nullptr, prior.velocityBias);
    }

    // The sizes 3, 4, 9, 3, 4, 9 must match the order of the pointers that follow. The null loss
    // leaves the cost purely quadratic. As with the other residuals, the blocks should be
    // registered beforehand: AddResidualBlock would add an unknown one as variable, without a
    // quaternion manifold, and computeInformation would give it no columns.
    ResidualBlockId addVioFactor(const Description::VioFactor &factor) override {
        return problem->AddResidualBlock(new GenericCeresErrorTerm<Description::VioFactor, 3, 4, 9, 3, 4, 9>(factor),
            nullptr, factor.positionI, factor.orientationI, factor.velocityBiasI, factor.positionJ,
            factor.orientationJ, factor.velocityBiasJ);
    }

    ResidualBlockId addImuBlock(const ImuBlock<nextGen::NonLinearRecoveredImuFactor> &block) override {
        using Block = ImuBlock<nextGen::NonLinearRecoveredImuFactor>;
        return problem->AddResidualBlock(new GenericCeresErrorTerm<Block, 3, 4, 9, 3, 4, 9>(block), nullptr,
            block.positionI, block.orientationI, block.velocityBiasI, block.positionJ, block.orientationJ,
            block.velocityBiasJ);
    }

    ResidualBlockId addImuFactor(const Description::ImuFactor &factor) override {
        // The residual keeps the address of this adapter's noise member rather than a copy, so it
        // reads the same record at every evaluation and depends on the adapter staying where it
        // is.
        return problem->AddResidualBlock(
            new GenericCeresErrorTermWithNoiseParameters<Description::ImuFactor, 3, 4, 9, 3, 4, 9>(factor, &noise),
            nullptr, factor.positionI, factor.orientationI, factor.velocityBiasI, factor.positionJ,
            factor.orientationJ, factor.velocityBiasJ);
    }

    ResidualBlockId addGaugeFixConstraint(const Description::GaugeFixConstraint &constraint) override {
        return problem->AddResidualBlock(
            new GenericCeresErrorTermWithNoiseParameters<Description::GaugeFixConstraint, 4>(constraint, &noise),
            nullptr, constraint.keyFrameOrientation);
    }

    ResidualBlockId addGravityPrior(const Description::GravityPrior &prior) override {
        return problem->AddResidualBlock(
            new GenericCeresErrorTerm<Description::GravityPrior, 4>(prior), nullptr, prior.keyFrameOrientation);
    }

    ResidualBlockId addAbsolutePositionPrior(const Description::AbsolutePositionPrior &prior) override {
        return problem->AddResidualBlock(new GenericCeresErrorTerm<Description::AbsolutePositionPrior, 3, 4>(prior),
            nullptr, prior.keyFramePosition, prior.keyFrameOrientation);
    }

    ResidualBlockId addPosePrior(const Description::PosePrior &prior) override {
        return problem->AddResidualBlock(new GenericCeresErrorTerm<Description::PosePrior, 3, 4>(prior), nullptr,
            prior.keyFramePosition, prior.keyFrameOrientation);
    }

    ResidualBlockId addOrientationPrior(const OrientationPrior &prior) override {
        // NormalPrior computes the matrix times the difference between block and mean. For an
        // orientation that is the difference of the four raw coefficients in Eigen's order x, y,
        // z, w, which is also the order the quaternion manifold uses.
        return problem->AddResidualBlock(
            new ceres::NormalPrior(prior.sqrtInformation.cast<double>(), prior.mean.coeffs()), nullptr, prior.orientation);
    }

    ResidualBlockId addPositionPrior(const PositionPrior &prior) override {
        return problem->AddResidualBlock(
            new ceres::NormalPrior(prior.sqrtInformation.cast<double>(), prior.mean), nullptr, prior.position);
    }

    ResidualBlockId addRobustPoseGraphConstraint(const Description::RobustPoseGraphConstraint &constraint) override {
        // The switch weight has to be known to the problem before bounds can be set on it.
        // Registering it here also gives it a column in computeInformation.
        registerBlock(constraint.switchWeight, 1, false);
        problem->SetParameterLowerBound(constraint.switchWeight, 0, 0.0);
        problem->SetParameterUpperBound(constraint.switchWeight, 0, 1.0);
        return problem->AddResidualBlock(
            new GenericCeresErrorTerm<Description::RobustPoseGraphConstraint, 3, 4, 3, 4, 1>(constraint), nullptr,
            constraint.positionA, constraint.orientationA, constraint.positionB, constraint.orientationB,
            constraint.switchWeight);
    }

    ResidualBlockId addPoseGraphConstraint(const Description::PoseGraphConstraint &constraint) override {
        return problem->AddResidualBlock(
            new GenericCeresErrorTerm<Description::PoseGraphConstraint, 3, 4, 3, 4>(constraint), nullptr,
            constraint.positionA, constraint.orientationA, constraint.positionB, constraint.orientationB);
    }

    ResidualBlockId addReprojectionErrorWithVariableCamera(
        const Description::ReprojectionErrorWithVariableCamera &error) override {
        ceres::CostFunction *cost = nullptr;
        // The block size is a template argument while the count is known only at run time, so each
        // supported count needs its own case. Any count other than 3 or 4 ends in a fatal error.
        switch (error.intrinsicCount) {
        case 3: cost = new ReprojectionErrorWithVariableCamera<3>(error); break;
        case 4: cost = new ReprojectionErrorWithVariableCamera<4>(error); break;
        default: util::fatal("unsupported number of intrinsics %d", error.intrinsicCount);
        }
        // The loss is one member shared by every reprojection residual, passed by address; the
        // problem takes ownership of the cost object only.
        return problem->AddResidualBlock(cost, &huberLoss, error.keyFramePosition, error.keyFrameOrientation,
            error.point, error.cameraPosition, error.cameraOrientation, error.intrinsics);
    }

    ResidualBlockId addReprojectionErrorWithDepth(const Description::ReprojectionErrorWithDepth &error) override {
        return problem->AddResidualBlock(
            new GenericCeresErrorTerm<Description::ReprojectionErrorWithDepth, 3, 4, 3>(error), &huberLoss,
            error.keyFramePosition, error.keyFrameOrientation, error.point);
    }

    ResidualBlockId addReprojectionError(const Description::ReprojectionError &error) override {
        // The form is chosen once, when the residual is added. The camera pose must already be
        // registered as constant at that moment for the three-block form to be used; if only one
        // of its two blocks is constant, the five-block form is taken.
        if (isConstantBlock(error.cameraPosition) && isConstantBlock(error.cameraOrientation)) {
            return problem->AddResidualBlock(new ReprojectionErrorOnConstantCamera(error), &huberLoss,
                error.keyFramePosition, error.keyFrameOrientation, error.point);
        }
        return problem->AddResidualBlock(
            new GenericCeresErrorTerm<Description::ReprojectionError, 3, 4, 3, 3, 4>(error), &huberLoss,
            error.keyFramePosition, error.keyFrameOrientation, error.point, error.cameraPosition,
            error.cameraOrientation);
    }

    void onProblemBuilt() override {}

    double evaluateCost(ResidualBlockId residual) override {
        double cost = 0;
        // The false argument leaves the loss out, so the result is half the squared norm of the
        // raw residual: a residual of (3, 4) gives 12.5, however strongly the Huber loss would
        // damp it in a solve.
        if (!problem->EvaluateResidualBlock(residual, false, &cost, nullptr, nullptr)) {
            // Infinity compares greater than every finite threshold, so a residual that cannot be
            // evaluated looks like the worst possible one to a caller that tests for large costs.
            return std::numeric_limits<double>::infinity();
        }
        return cost;
    }

    SolveStatus solve(std::int32_t maxIterations, double initialDamping) override {
        const ceres::Solver::Options options =
            solverOptions(maxIterations, initialDamping, hasVariablePoints, hasVariableVelocityBiases);
        // Overwrites the summary of the previous solve, which lastSummary hands out by reference.
        ceres::Solve(options, problem.get(), &summary);
        // Reading the status also renormalises the orientation blocks, so it has to run after each
        // solve and not just when the result is of interest.
        return solveStatus(summary, quaternionBlocks);
    }

    void onSolved() override {}

    void auxiliaryHook(void *, void *, void *) override {}

    void reservedListOperation(std::vector<ResidualBlockId> list) override {
        std::vector<ResidualBlockId>().swap(list);
        util::fatal("x:%d", RESERVED_LIST_ASSERTION);
    }

    double computeInformation(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals, Eigen::MatrixXd *information,
        Eigen::VectorXd *informationVector) override;

    void reset() override {
        // Replacing the problem destroys the old one together with its cost functions, so residual
        // ids handed out earlier are no longer valid. The loss and the manifolds are members and
        // carry over to the new problem.
        problem = std::make_unique<ceres::Problem>(problemOptions);
        hasVariablePoints = false;
        hasVariableVelocityBiases = false;
        // The lists hold pointers into the callers' memory. Left over from the old problem, they
        // would make solveStatus write to, and computeInformation query, blocks the new problem
        // does not know.
        quaternionBlocks.clear();
        parameterBlocks.clear();
        registeredBlocks.clear();
    }

    const ceres::Solver::Summary &lastSummary() const { return summary; }

private:
    static ceres::Problem::Options makeProblemOptions() {
        ceres::Problem::Options options;
        // The problem owns the residuals; the loss and the manifolds are
        // members shared by all residuals and blocks.
        options.cost_function_ownership = ceres::TAKE_OWNERSHIP;
        // The loss and manifold pointers are addresses of adapter members, not heap objects, so
        // Ceres must not delete them.
        options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        return options;
    }

    // Returns false for a block registered before: it keeps its place in
    // the lists, so that computeInformation gives it one set of columns.
    bool registerBlock(double *values, int size, bool constant) {
        // Ceres accepts a repeated registration of the same address as long as the size is the
        // same; another size for that address aborts.
        problem->AddParameterBlock(values, size);
        // Constancy only ever gets switched on here: a block registered as constant stays so until
        // reset, even if it is registered again as variable.
        if (constant) problem->SetParameterBlockConstant(values);
        if (!registeredBlocks.insert(values).second) return false;
        parameterBlocks.push_back(values);
        return true;
    }

    // A block unknown to the problem would be added as a variable one.
    bool isConstantBlock(double *values) const {
        // The first test also guards the second, since Ceres aborts when asked about the constancy
        // of a block it does not know.
        return problem->HasParameterBlock(values) && problem->IsParameterBlockConstant(values);
    }

    void registerPose(double *position, double *orientation, bool constantPosition, bool constantOrientation) {
        registerBlock(position, 3, constantPosition);
        const bool added = registerBlock(orientation, 4, constantOrientation);
        // With the manifold the solver moves the four coefficients along three rotation
        // directions, so an orientation takes three columns in computeInformation, not four.
        problem->SetManifold(orientation, &quaternionManifold);
        // Constant orientations are listed too, so solveStatus checks and renormalises them like
        // the variable ones. A block registered twice is listed once.
        if (added) quaternionBlocks.push_back(orientation);
    }

    NoiseParameters noise;
    ceres::Problem::Options problemOptions;
    ceres::EigenQuaternionManifold quaternionManifold;
    // Holds the third coordinate (height) of a position constant.
    ceres::SubsetManifold heightManifold;
    ceres::HuberLoss huberLoss;
    // Declared after the loss and the manifolds it points to, so it is destroyed before them.
    std::unique_ptr<ceres::Problem> problem;
    ceres::Solver::Summary summary;
    bool hasVariablePoints = false;
    bool hasVariableVelocityBiases = false;
    const bool fixedHeight;
    // Orientation blocks, in the order added.
    std::vector<double *> quaternionBlocks;
    // Every block registered by a block operation, in the order first added.
    std::vector<double *> parameterBlocks;
    absl::flat_hash_set<const double *> registeredBlocks;
};

// Linearises the problem at the current block values without changing them. With J the Jacobian
// and r the residuals, information is JᵀJ and informationVector is -Jᵀr, so solving information *
// step = informationVector gives the Gauss-Newton step. Each output pointer may be null when that
// result is not wanted. The return value is the total cost, or NaN with all requested outputs
// emptied when the evaluation fails.
double CeresProblemAdapter::computeInformation(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
    Eigen::MatrixXd *information, Eigen::VectorXd *informationVector) {
    ceres::Problem::EvaluateOptions options;
    for (double *block : parameterBlocks) {
        // Columns follow the order in which blocks were first registered, skipping constant ones.
        if (!problem->IsParameterBlockConstant(block)) options.parameter_blocks.push_back(block);
    }
    // Unlike evaluateCost, this includes the Huber loss: cost, residuals and Jacobian rows come
    // out reweighted, as the solver sees them.
    options.apply_loss_function = true;
    options.num_threads = 1;
    // Ceres reads an empty block list as "every block"; without variable
    // blocks there is nothing to differentiate, so only the cost and the
    // residuals are evaluated and the derivative outputs have no columns.
    const bool anyColumns = !options.parameter_blocks.empty();
    // The information matrix is built from the Jacobian, so asking for it alone still requires the
    // Jacobian to be evaluated.
    const bool wantsJacobian = anyColumns && (jacobian || information);
    const bool wantsGradient = anyColumns && informationVector;

    double cost = 0;
    std::vector<double> residualValues, gradient;
    ceres::CRSMatrix crs;
    const bool evaluated = problem->Evaluate(options, &cost, residuals ? &residualValues : nullptr,
        wantsGradient ? &gradient : nullptr, wantsJacobian ? &crs : nullptr);
    if (!evaluated) {
        if (jacobian) jacobian->resize(0, 0);
        if (residuals) residuals->resize(0);
        if (information) information->resize(0, 0);
        if (informationVector) informationVector->resize(0);
        return std::numeric_limits<double>::quiet_NaN();
    }

    Eigen::Index columns = 0;
    // Counts tangent sizes, not block sizes. A variable pose of position and quaternion takes 3 +
    // 3 = 6 columns rather than 7, or 5 when its height is held.
    for (double *block : options.parameter_blocks) columns += problem->ParameterBlockTangentSize(block);
    const Eigen::Index rows = problem->NumResiduals();

    Eigen::SparseMatrix<double, Eigen::RowMajor> J(rows, columns);
    if (wantsJacobian) {
        std::vector<Eigen::Triplet<double>> entries;
        entries.reserve(crs.values.size());
        for (int row = 0; row < crs.num_rows; ++row) {
            // In compressed row storage, rows[i] to rows[i + 1] delimits the entries of row i.
            // With rows = {0, 2, 3}, row 0 owns entries 0 and 1 and row 1 owns entry 2.
            for (int k = crs.rows[row]; k < crs.rows[row + 1]; ++k) {
                entries.emplace_back(row, crs.cols[k], crs.values[k]);
            }
        }
        J.setFromTriplets(entries.begin(), entries.end());
    }
    // Without variable blocks this yields a matrix with all residual rows and zero columns, not an
    // empty 0 by 0 one as after a failure.
    if (jacobian) *jacobian = J.toDense();
    if (informationVector) {
        *informationVector = anyColumns ? -Eigen::Map<const Eigen::VectorXd>(gradient.data(), columns)
                                        : Eigen::VectorXd(0);
    }
    if (residuals) *residuals = Eigen::Map<const Eigen::VectorXd>(residualValues.data(), rows);
    if (information) {
        // One triangle from the sparse product, mirrored into the other, so
        // that the result is exactly symmetric.
        const Eigen::SparseMatrix<double> Jc(J);
        Eigen::SparseMatrix<double> lower(columns, columns);
        // Adds JᵀJ to the lower triangle only. For a single row J = [2 1] it stores 4, 2 and 1;
        // the mirroring below then copies the 2 into the upper corner.
        lower.selfadjointView<Eigen::Lower>().rankUpdate(Jc.transpose());
        Eigen::MatrixXd dense = lower.toDense();
        dense.triangularView<Eigen::StrictlyUpper>() = dense.transpose();
        *information = std::move(dense);
    }
    return cost;
}

} // namespace

ceres::Solver::Options solverOptions(
    std::int32_t maxIterations, double initialDamping, bool hasVariablePoints, bool hasVariableVelocityBiases) {
    ceres::Solver::Options options;
    // With variable points the Schur complement eliminates them first and leaves a much smaller
    // dense system for the remaining blocks. Variable velocity-bias blocks, or the absence of
    // variable points, select a sparse factorisation of the whole system instead.
    options.linear_solver_type = hasVariablePoints && !hasVariableVelocityBiases ? ceres::DENSE_SCHUR
                                                                                 : ceres::SPARSE_NORMAL_CHOLESKY;
    options.sparse_linear_algebra_library_type = ceres::EIGEN_SPARSE;
    options.dense_linear_algebra_library_type = ceres::EIGEN;
    options.num_threads = 1;
    options.max_num_iterations = maxIterations;
    // The trust region radius is the inverse of the damping: 0.01 gives a radius of 100. Very
    // small dampings are capped at the maximum radius, because Ceres rejects options whose initial
    // radius exceeds it. Zero has no inverse and takes the maximum directly; a negative value
    // keeps Ceres' default radius.
    if (initialDamping > 0) {
        options.initial_trust_region_radius = std::min(1 / initialDamping, options.max_trust_region_radius);
    } else if (initialDamping == 0) {
        options.initial_trust_region_radius = options.max_trust_region_radius;
    }
    return options;
}

// Judges a finished solve and scales every orientation block to unit length in place. The blocks
// come first, before the termination type is examined, so they are also normalised when the solve
// is then reported as failed. A degenerate block ends the loop at once and leaves itself and the
// blocks after it as they were.
SolveStatus solveStatus(const ceres::Solver::Summary &summary, const std::vector<double *> &orientationBlocks) {
    for (double *q : orientationBlocks) {
        const double squaredNorm = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
        // Written so that a NaN norm fails too.
        if (!(squaredNorm >= MIN_QUATERNION_SQUARED_NORM && squaredNorm <= MAX_QUATERNION_SQUARED_NORM)) {
            return SOLVE_FAILED;
        }
        const double norm = std::sqrt(squaredNorm);
        // For example, (0, 0, 0, 2) has the squared norm 4, which is in range, and becomes (0, 0,
        // 0, 1).
        for (int k = 0; k < 4; ++k) q[k] /= norm;
    }
    // NO_CONVERGENCE means that a limit such as the iteration count was reached; the values are
    // still usable, so it counts as a normal end. Every other type besides CONVERGENCE is a
    // failure.
    if (summary.termination_type != ceres::CONVERGENCE && summary.termination_type != ceres::NO_CONVERGENCE) {
        return SOLVE_FAILED;
    }
    if (!std::isfinite(summary.initial_cost) || !std::isfinite(summary.final_cost)) return SOLVE_FAILED;
    if (summary.final_cost > MAX_FINAL_COST) return SOLVE_FAILED;
    // The comparison is strict: a solve that ends at exactly its initial cost is reported as not
    // decreased.
    return summary.final_cost < summary.initial_cost ? SOLVE_DECREASED : SOLVE_NOT_DECREASED;
}

// Works only for the adapter type defined here and asserts on any other. The reference lives as
// long as the adapter and shows the latest solve; reset does not clear it.
const ceres::Solver::Summary &lastSolveSummary(const ProblemAdapter &adapter) {
    const auto *ceresAdapter = dynamic_cast<const CeresProblemAdapter *>(&adapter);
    VELMORA_ASSERT(ceresAdapter != nullptr);
    return ceresAdapter->lastSummary();
}

} // namespace optimization

// The concrete class is local to this source file, so other code obtains it through this function
// and uses it through the interface.
std::unique_ptr<ProblemAdapter> ProblemAdapter::create(const odometry::Parameters &parameters) {
    return std::make_unique<optimization::CeresProblemAdapter>(parameters);
}

} // namespace slam
