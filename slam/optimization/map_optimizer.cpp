/*
 * Optimises a map slice and judges the residuals of the problem built for it. A call to optimize
 * sets up the problem, solves it through the adapter and calls onSolved unless the solve failed;
 * computeInformation sets up a problem without solving it. The visitors walk the residual records
 * the problem holds and turn each cost into a verdict, so they belong after a call that sets the
 * problem.
 */
#include "slam/optimization/map_optimizer.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "slam/optimization/problem_adapter.hpp"
#include "slam/optimization/slice_problem.hpp"

namespace slam {
namespace {

constexpr std::int32_t ALTERNATIVE_BACKEND = 2;

class MapOptimizerImpl final : public MapOptimizer {
public:
    // The backend is resolved before the adapter is created, so an unsupported kind is reported
    // first.
    MapOptimizerImpl(const odometry::Parameters &record, std::int32_t backendKind)
        : parameters(record.slam), backend(resolveBackend(record.slam, backendKind)),
          adapter(ProblemAdapter::create(record)), problem(parameters, *adapter) {
        if (parameters.useVioAbsolutePrior && (parameters.useAbsolutePosePrior || parameters.useLandmarks)) {
            util::logWarn("Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, -useLandmarks");
        }
    }

    SolveStatus optimize(Map &map, const MapSlice *slice) override {
        problem.setProblem(map, slice);
        const SolveStatus status =
            adapter->solve(static_cast<std::int32_t>(parameters.optimizerMaxIterations),
                static_cast<double>(parameters.optimizerInitialDamping));
        // A solve that did not lower the cost still reaches onSolved; only SOLVE_FAILED skips it.
        if (status == SOLVE_FAILED) return SOLVE_FAILED;
        adapter->onSolved();
        return status == SOLVE_DECREASED || status == SOLVE_NOT_DECREASED ? status : SOLVE_FAILED;
    }

    void visitReprojectionResiduals(const Map &map, const ReprojectionVisitor &visitor) override {
        VELMORA_ASSERT(visitor);
        const double threshold = squaredThreshold();
        for (const auto &record : problem.reprojectionResiduals()) {
            if (!map.hasObservation(record.keyFrameId, record.mapPointId)) continue;
            const double cost = adapter->evaluateCost(record.residual);
            // Chi-square per residual dimension: the depth row is the third.
            const double dimensions = record.useDepth ? 3.0 : 2.0;
            // With a threshold of 2, squared to 4, a cost of 5 is an outlier without depth (10 / 2
            // = 5) but not with it (10 / 3 = 3.33). A value equal to the threshold is not an
            // outlier.
            visitor(record.keyFrameId, record.mapPointId, record.cameraId, 2.0 * cost / dimensions > threshold);
        }
    }

    void visitPoseGraphResiduals(const Map &, const PoseGraphVisitor &visitor) override {
        VELMORA_ASSERT(visitor);
        const double threshold = parameters.poseGraphOutlierThreshold;
        for (const auto &record : problem.poseGraphResiduals()) {
            const double cost = adapter->evaluateCost(record.residual);
            // The flag has the opposite sense to the other visitors': true means within the
            // threshold, which is used unsquared. A threshold of 10 accepts a cost of 5 and
            // rejects 5.1.
            visitor(record.fromKeyFrameId, record.toKeyFrameId, threshold >= 2.0 * cost);
        }
    }

    void visitLandmarkResiduals(const Map &map, const LandmarkVisitor &visitor) override {
        VELMORA_ASSERT(visitor);
        const double threshold = squaredThreshold();
        for (const auto &record : problem.landmarkResiduals()) {
            if (!map.hasLandmarkObservation(record.keyFrameId, record.landmarkId)) continue;
            bool outlier = false;
            // One residual over the threshold marks the whole observation. The cost is compared as
            // it is, which equals the per-dimension test above for a two-row residual (2c / 2 =
            // c).
            for (const auto residual : record.residuals) {
                if (adapter->evaluateCost(residual) > threshold) {
                    outlier = true;
                    break;
                }
            }
            visitor(record.keyFrameId, record.landmarkId, outlier);
        }
    }

    void reservedHook() override {}

    void auxiliaryHook(void *first, void *second, void *third) override {
        adapter->auxiliaryHook(first, second, third);
    }

    double computeInformation(Map &map, const MapSlice *slice, Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
        Eigen::MatrixXd *information, Eigen::VectorXd *informationVector) override {
        problem.setProblem(map, slice);
        return adapter->computeInformation(jacobian, residuals, information, informationVector);
    }

    std::int32_t getBackend() const override { return backend; }

private:
    // PARAMETER_BACKEND with useAlternativeOptimizer set becomes 2, which is then refused with
    // "built without support 2".
    static std::int32_t resolveBackend(const odometry::SlamParameters &parameters, std::int32_t kind) {
        if (kind == PARAMETER_BACKEND) kind = parameters.useAlternativeOptimizer ? ALTERNATIVE_BACKEND : CERES_BACKEND;
        if (kind != CERES_BACKEND) util::fatal("built without support %d", kind);
        return kind;
    }

    // t² squared in single precision, as the threshold is stored.
    double squaredThreshold() const {
        const float t = parameters.reprojectionOutlierThreshold;
        return static_cast<double>(t * t);
    }

    // Refers into the caller's record, which must outlive this object; the solver limits and
    // thresholds are read from it on each call.
    const odometry::SlamParameters &parameters;
    const std::int32_t backend;
    // Declared before the problem, which refers to it.
    std::unique_ptr<ProblemAdapter> adapter;
    optimization::SliceProblem problem;
};

} // namespace

MapOptimizer::~MapOptimizer() = default;

std::unique_ptr<MapOptimizer> MapOptimizer::create(const odometry::Parameters &parameters, std::int32_t backend) {
    return std::make_unique<MapOptimizerImpl>(parameters, backend);
}

} // namespace slam
