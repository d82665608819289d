// The SLAM least-squares terms: one evaluation of every residual kind with
// all its Jacobians, and a bundle adjustment of 10 key frames, 500 map
// points and 2,000 observations through the adapter on one thread, built
// and solved.
//
// Targets: reprojection evaluation under 0.3 µs, pose graph under 0.5 µs,
// 10 iterations of the solve under 15 ms.

#include "slam/optimization/ceres_problem_adapter.hpp"
#include "slam/optimization/inertial_residuals.hpp"
#include "slam/optimization/noise_parameters.hpp"
#include "slam/optimization/pose_residuals.hpp"
#include "slam/optimization/problem_adapter.hpp"
#include "slam/optimization/reprojection_residuals.hpp"

#include "codegen/parameters.hpp"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <array>
#include <random>
#include <vector>

namespace {

using Block = slam::ProblemAdapter::ResidualBlock;
using NoiseParameters = slam::ProblemAdapter::NoiseParameters;

// scale is the standard deviation of each component, not the length of the vector: the root mean
// square length is scale times the square root of 3.
Eigen::Vector3d randomVector(std::mt19937 &rng, double scale) {
    std::normal_distribution<double> normal(0.0, scale);
    return Eigen::Vector3d(normal(rng), normal(rng), normal(rng));
}

// Four independent normal values scaled to unit length are spread evenly over the unit sphere, so
// no rotation is favoured. The order is x, y, z, w, the same as Eigen's coeffs().
Eigen::Vector4d randomQuaternion(std::mt19937 &rng) {
    std::normal_distribution<double> normal;
    return Eigen::Vector4d(normal(rng), normal(rng), normal(rng), normal(rng)).normalized();
}

// Draws a rotation vector and splits it into angle (its norm, in radians) and axis (its
// direction). With scale 0.05 the root mean square angle is about 0.087 rad, or 5 degrees.
Eigen::Quaterniond smallRotation(std::mt19937 &rng, double scale) {
    const Eigen::Vector3d v = randomVector(rng, scale);
    return Eigen::Quaterniond(Eigen::AngleAxisd(v.norm(), v.normalized()));
}

// Random block values of the given sizes (quaternions for size 4).
std::vector<std::vector<double>> randomBlocks(std::mt19937 &rng, const std::vector<int> &sizes) {
    std::vector<std::vector<double>> blocks;
    for (int size : sizes) {
        std::vector<double> values(size);
        // The size alone decides: any block of four becomes a unit quaternion. A block of four
        // that means something else has to be added by the caller, as the variable pinhole
        // benchmark does with its intrinsics.
        if (size == 4) {
            const Eigen::Vector4d q = randomQuaternion(rng);
            values.assign(q.data(), q.data() + 4);
        } else {
            for (double &v : values) v = std::normal_distribution<double>(0.0, 1.0)(rng);
        }
        blocks.push_back(values);
    }
    return blocks;
}

// Which blocks the solver asks Jacobians for: every one, some, or none (the
// residual alone, as for a candidate step's cost).
enum class Jacobians { ALL, SOME, NONE };

// Evaluates `evaluate` with residuals and the asked Jacobians; with
// Jacobians::SOME, `wanted` names the blocks that get one.
template <class Evaluate>
void evaluateLoop(benchmark::State &state, int residualCount, std::vector<std::vector<double>> blocks,
    const Evaluate &evaluate, Jacobians which = Jacobians::ALL, const std::vector<bool> &wanted = {}) {
    // These pointers refer to the storage of blocks, which is taken by value and left unchanged,
    // so they stay valid for the whole loop. The input is the same in each iteration.
    std::vector<const double *> parameters;
    std::vector<std::vector<double>> jacobianStorage;
    std::vector<double *> jacobians;
    for (const auto &block : blocks) {
        parameters.push_back(block.data());
        // One Jacobian has a row per residual and a column per stored value of the block, so a
        // quaternion takes four columns rather than three: with two residuals that is 2 x 4 = 8
        // doubles.
        jacobianStorage.emplace_back(residualCount * block.size());
    }
    for (std::size_t k = 0; k < jacobianStorage.size(); ++k) {
        // With SOME, a block beyond the end of wanted counts as not asked for, so a short list is
        // allowed.
        const bool asked = which == Jacobians::ALL || (k < wanted.size() && wanted[k]);
        jacobians.push_back(asked ? jacobianStorage[k].data() : nullptr);
    }
    // There are two ways to ask for less: a null entry skips one block, while a null list skips
    // all Jacobians and leaves the residual alone.
    double **jacobianList = which == Jacobians::NONE ? nullptr : jacobians.data();
    std::vector<double> residuals(residualCount);
    for (auto _ : state) {
        // The results are not used afterwards. DoNotOptimize keeps the returned value alive and
        // ClobberMemory makes the compiler complete its pending writes to memory, so the
        // evaluation is not optimised away.
        benchmark::DoNotOptimize(evaluate(parameters.data(), residuals.data(), jacobianList));
        benchmark::ClobberMemory();
    }
}

// sizes must list the parameter blocks in the order in which evaluate reads them. The generator
// starts from the same seed on each call, so benchmarks whose sizes begin alike also get the same
// leading values.
template <class Description>
void evaluateDescription(benchmark::State &state, const Description &description, const std::vector<int> &sizes,
    Jacobians which = Jacobians::ALL, const std::vector<bool> &wanted = {}) {
    std::mt19937 rng(1);
    evaluateLoop(
        state, Description::residualCount, randomBlocks(rng, sizes),
        [&](const double *const *p, double *r, double **j) { return description.evaluate(p, r, j); }, which,
        wanted);
}

// For descriptions whose evaluate takes the noise parameters as its first argument. They are
// derived from default parameters once, before the timed loop, and all Jacobians are asked for.
template <class Description>
void evaluateWithNoise(benchmark::State &state, const Description &description, const std::vector<int> &sizes) {
    std::mt19937 rng(1);
    const NoiseParameters noise = NoiseParameters::fromParameters(odometry::Parameters());
    evaluateLoop(state, Description::residualCount, randomBlocks(rng, sizes),
        [&](const double *const *p, double *r, double **j) { return description.evaluate(noise, p, r, j); });
}

void BM_AbsolutePositionPrior(benchmark::State &state) {
    Block::AbsolutePositionPrior d;
    d.leverArm = Eigen::Vector3f(0.1f, 0.2f, 0.3f);
    evaluateDescription(state, d, {3, 4});
}
BENCHMARK(BM_AbsolutePositionPrior);

void BM_GravityPrior(benchmark::State &state) {
    Block::GravityPrior d;
    // The comma list fills the matrix row by row. Read as three rows of two, its columns are the x
    // and y axes, which span the plane perpendicular to z.
    d.tangentBasis << 1, 0, 0, 1, 0, 0;
    evaluateDescription(state, d, {4});
}
BENCHMARK(BM_GravityPrior);

void BM_GaugeFixConstraint(benchmark::State &state) {
    evaluateWithNoise(state, Block::GaugeFixConstraint(), {4});
}
BENCHMARK(BM_GaugeFixConstraint);

void BM_PosePrior(benchmark::State &state) {
    evaluateDescription(state, Block::PosePrior(), {3, 4});
}
BENCHMARK(BM_PosePrior);

void BM_PoseGraphConstraint(benchmark::State &state) {
    evaluateDescription(state, Block::PoseGraphConstraint(), {3, 4, 3, 4});
}
BENCHMARK(BM_PoseGraphConstraint);

// The first four blocks have the sizes and, through the common seed, the values used for the plain
// pose graph constraint. The timings therefore compare the two on the same poses, with one extra
// scalar block here.
void BM_RobustPoseGraphConstraint(benchmark::State &state) {
    Block::RobustPoseGraphConstraint d;
    d.switchPriorWeight = 31.6f;
    evaluateDescription(state, d, {3, 4, 3, 4, 1});
}
BENCHMARK(BM_RobustPoseGraphConstraint);

// The blocks are key-frame position and orientation, the point, then camera position and
// orientation. All five Jacobians together hold 2 x 17 = 34 doubles.
void BM_ReprojectionError(benchmark::State &state) {
    Block::ReprojectionError d;
    d.weight = Eigen::Matrix2f::Identity() * 460.f;
    evaluateDescription(state, d, {3, 4, 3, 3, 4});
}
// Without a Unit call the time is reported in nanoseconds, so the target of 0.3 µs reads as 300.
BENCHMARK(BM_ReprojectionError);

// As bundle adjustment asks for it: the camera placement is constant, so
// only the key-frame pose and the point get Jacobians; then the residual
// alone, as for a candidate step's cost.
void BM_ReprojectionErrorConstantCamera(benchmark::State &state) {
    Block::ReprojectionError d;
    d.weight = Eigen::Matrix2f::Identity() * 460.f;
    // The flags match the sizes one by one. The three wanted Jacobians hold 2 x (3 + 4 + 3) = 20
    // doubles instead of 34.
    evaluateDescription(state, d, {3, 4, 3, 3, 4}, Jacobians::SOME, {true, true, true, false, false});
}
BENCHMARK(BM_ReprojectionErrorConstantCamera);

void BM_ReprojectionErrorResidualOnly(benchmark::State &state) {
    Block::ReprojectionError d;
    d.weight = Eigen::Matrix2f::Identity() * 460.f;
    // Weight, seed and block sizes equal those of the two benchmarks before it, so the three
    // timings differ only in the Jacobians asked for.
    evaluateDescription(state, d, {3, 4, 3, 3, 4}, Jacobians::NONE);
}
BENCHMARK(BM_ReprojectionErrorResidualOnly);

void BM_ReprojectionErrorWithDepth(benchmark::State &state) {
    Block::ReprojectionErrorWithDepth d;
    d.inverseDepth = 0.25f;
    evaluateDescription(state, d, {3, 4, 3});
}
BENCHMARK(BM_ReprojectionErrorWithDepth);

void BM_ReprojectionErrorWithVariablePinhole(benchmark::State &state) {
    const slam::optimization::ProjectionFunction projection = [](const Eigen::Vector2d &n, const double *k,
                                                                  Eigen::Vector2d &pixel, Eigen::Matrix2d *byPoint,
                                                                  double *byIntrinsics) {
        // k holds the two focal lengths, then the principal point. With the values used below, n =
        // (0.1, 0.2) gives (460 x 0.1 + 370, 455 x 0.2 + 245) = (416, 336).
        pixel = Eigen::Vector2d(k[0] * n.x() + k[2], k[1] * n.y() + k[3]);
        if (byPoint) *byPoint << k[0], 0, 0, k[1];
        if (byIntrinsics) {
            // The values are written row by row, but the mapped matrix is column-major, so in
            // memory they lie as n.x, 0, 0, n.y, 1, 0, 0, 1. Both derivative pointers may be null
            // and are then skipped.
            Eigen::Map<Eigen::Matrix<double, 2, 4>>(byIntrinsics) << n.x(), 0, 1, 0, 0, n.y(), 0, 1;
        }
        return true;
    };
    Block::ReprojectionErrorWithVariableCamera d;
    d.intrinsicCount = 4;
    // The description keeps only the address, so the function object has to outlive the evaluation
    // loop.
    d.projection = &projection;
    std::mt19937 rng(1);
    auto blocks = randomBlocks(rng, {3, 4, 3, 3, 4});
    // Added by hand because randomBlocks would turn a fourth size of four into a unit quaternion.
    // Its length has to agree with intrinsicCount.
    blocks.push_back({460, 455, 370, 245});
    evaluateLoop(state, 2, blocks, [&](const double *const *p, double *r, double **j) { return d.evaluate(p, r, j); });
}
BENCHMARK(BM_ReprojectionErrorWithVariablePinhole);

void BM_ImuFactor(benchmark::State &state) {
    Block::ImuFactor d;
    d.deltaTime = 0.2f;
    d.accelerometer = Eigen::Vector3f(0, 0, 9.8f);
    // Two states one after the other, each made of a position, an orientation and a block of nine
    // values.
    evaluateWithNoise(state, d, {3, 4, 9, 3, 4, 9});
}
BENCHMARK(BM_ImuFactor);

void BM_ImuBlock(benchmark::State &state) {
    nextGen::NonLinearRecoveredImuFactor factor;
    // Eigen's setRandom fills the matrix with values between -1 and 1 from the C library's
    // generator, not from the seeded one that fills the parameter blocks.
    factor.sqrtInformation.setRandom();
    factor.deltaTime = 0.2f;
    evaluateDescription(
        state, slam::optimization::ImuBlock<nextGen::NonLinearRecoveredImuFactor>(factor), {3, 4, 9, 3, 4, 9});
}
BENCHMARK(BM_ImuBlock);

void BM_VioFactor(benchmark::State &state) {
    Block::VioFactor d;
    d.sqrtInformation.setRandom();
    evaluateDescription(state, d, {3, 4, 9, 3, 4, 9});
}
BENCHMARK(BM_VioFactor);

// Ten key frames along a line, 500 points in front of them, each seen by
// four consecutive key frames: 2,000 reprojection residuals with the Huber
// loss, nine pose-graph links and a pose prior on the first key frame, as
// the map optimiser builds them.
struct BundleAdjustment {
    static constexpr int KEY_FRAMES = 10;
    static constexpr int POINTS = 500;
    static constexpr int VIEWS_PER_POINT = 4;

    // The solver works in place on positions, orientations and points, while the initial copies
    // keep the start values for build. The residual descriptions hold raw pointers into the
    // working values, so an instance must not be copied or moved once constructed, nor points
    // resized.
    std::array<Eigen::Vector3d, KEY_FRAMES> positions, initialPositions;
    std::array<Eigen::Vector4d, KEY_FRAMES> orientations, initialOrientations;
    std::vector<Eigen::Vector3d> points, initialPoints;
    Eigen::Vector3d cameraPosition = Eigen::Vector3d::Zero();
    // Zero position and identity rotation (x, y, z, w) put the camera exactly at the key frame,
    // which is why the measurements below are computed from the key-frame pose alone.
    Eigen::Vector4d cameraOrientation = Eigen::Vector4d(0, 0, 0, 1);
    std::vector<Block::ReprojectionError> observations;
    std::vector<Block::PoseGraphConstraint> links;
    Block::PosePrior prior;

    // Sizes points before any address in it is taken. The constructor only takes addresses of the
    // working poses and does not set them: build has to run before a solve.
    BundleAdjustment() : points(POINTS), initialPoints(POINTS) {
        std::mt19937 rng(5);
        std::array<Eigen::Vector3d, KEY_FRAMES> truePositions;
        std::array<Eigen::Quaterniond, KEY_FRAMES> trueOrientations;
        for (int k = 0; k < KEY_FRAMES; ++k) {
            truePositions[k] = Eigen::Vector3d(0.2 * k, 0, 0);
            trueOrientations[k] = smallRotation(rng, 0.05);
            initialPositions[k] = truePositions[k] + randomVector(rng, 0.05);
            // The start is the true pose with a small disturbance, about 0.05 per position axis
            // and 0.01 rad per rotation axis, so the solve has an error to remove.
            initialOrientations[k] = (smallRotation(rng, 0.01) * trueOrientations[k]).coeffs();
        }
        std::uniform_real_distribution<double> lateral(-2, 2), depth(3, 8);
        // Half a pixel at a focal length of 460, expressed in normalised image coordinates.
        // Multiplied by the weight of 460 below, it becomes a residual of about 0.5 again.
        std::normal_distribution<double> pixelNoise(0.0, 0.5 / 460);
        for (int i = 0; i < POINTS; ++i) {
            const Eigen::Vector3d truth(0.2 * (i % KEY_FRAMES) + lateral(rng), lateral(rng), depth(rng));
            initialPoints[i] = truth + randomVector(rng, 0.1);
            for (int v = 0; v < VIEWS_PER_POINT; ++v) {
                // The views wrap round at the end of the line: point 8 is seen by key frames 8, 9,
                // 0 and 1. Each key frame thus gets the same share, 2,000 / 10 = 200 observations.
                const int k = (i + v) % KEY_FRAMES;
                // The orientation turns key-frame coordinates into world coordinates, so its
                // conjugate brings the point into the key frame. Depths of 3 to 8 and small
                // rotations keep p.z well above zero for the division that follows.
                const Eigen::Vector3d p = trueOrientations[k].conjugate() * (truth - truePositions[k]);
                Block::ReprojectionError error;
                error.measurement =
                    (p.head<2>() / p.z() + Eigen::Vector2d(pixelNoise(rng), pixelNoise(rng))).cast<float>();
                error.weight = Eigen::Matrix2f::Identity() * 460.f;
                error.keyFramePosition = positions[k].data();
                error.keyFrameOrientation = orientations[k].data();
                error.point = points[i].data();
                error.cameraPosition = cameraPosition.data();
                error.cameraOrientation = cameraOrientation.data();
                observations.push_back(error);
            }
        }
        for (int k = 0; k + 1 < KEY_FRAMES; ++k) {
            Block::PoseGraphConstraint link;
            // The pose of A as seen from B, from the true poses without noise. Neighbours are 0.2
            // apart, so without rotation this would be (-0.2, 0, 0).
            link.relativePosition = trueOrientations[k + 1].conjugate() * (truePositions[k] - truePositions[k + 1]);
            link.relativeOrientation = trueOrientations[k + 1].conjugate() * trueOrientations[k];
            link.sqrtInformation = Eigen::Matrix<float, 6, 6>::Identity() * 20.f;
            link.positionA = positions[k].data();
            link.orientationA = orientations[k].data();
            link.positionB = positions[k + 1].data();
            link.orientationB = orientations[k + 1].data();
            links.push_back(link);
        }
        // Links and reprojection errors only fix the key frames and points relative to each other.
        // This prior ties the first key frame to its true pose and so keeps the whole scene from
        // drifting freely.
        prior.position = truePositions[0];
        prior.orientation = trueOrientations[0];
        prior.sqrtInformation = Eigen::Matrix<float, 6, 6>::Identity() * 100.f;
        prior.keyFramePosition = positions[0].data();
        prior.keyFrameOrientation = orientations[0].data();
    }

    // Can be called again and again on the same adapter. Start values are restored first because a
    // solve overwrites them; then come the parameter blocks, after them the residuals that point
    // to these blocks, and onProblemBuilt last.
    void build(slam::ProblemAdapter &adapter) {
        positions = initialPositions;
        orientations = initialOrientations;
        // Both vectors have the same size, so the assignment reuses the existing buffer and the
        // point addresses stored in the observations stay valid.
        points = initialPoints;
        adapter.reset();
        for (int k = 0; k < KEY_FRAMES; ++k) {
            adapter.addPose({positions[k].data(), orientations[k].data(), false, false});
        }
        slam::ProblemAdapter::PoseWithIntrinsics camera;
        camera.position = cameraPosition.data();
        camera.orientation = cameraOrientation.data();
        // With the camera held constant, the solve moves only key frames and points.
        camera.constantPosition = camera.constantOrientation = camera.constantIntrinsics = true;
        adapter.addPoseWithIntrinsics(camera);
        for (auto &point : points) adapter.addPointBlock({point.data(), false});
        for (const auto &error : observations) adapter.addReprojectionError(error);
        for (const auto &link : links) adapter.addPoseGraphConstraint(link);
        adapter.addPosePrior(prior);
        adapter.onProblemBuilt();
    }
};

// Resetting the adapter and adding the blocks and residuals.
void BM_BuildBundleAdjustment(benchmark::State &state) {
    BundleAdjustment problem;
    auto adapter = slam::ProblemAdapter::create(odometry::Parameters());
    // The adapter is reused, so from the second iteration on the time includes clearing the
    // previous problem. Copying the start values back is timed as well.
    for (auto _ : state) problem.build(*adapter);
}
BENCHMARK(BM_BuildBundleAdjustment)->Unit(benchmark::kMillisecond);

// The solve alone (the problem is rebuilt outside the timing). The solver
// stops at the iteration limit or, earlier, by its function tolerance; the
// counters tell which.
void BM_SolveBundleAdjustment(benchmark::State &state) {
    BundleAdjustment problem;
    auto adapter = slam::ProblemAdapter::create(odometry::Parameters());
    int status = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Without the rebuild, the next iteration would start from the solution already found and
        // measure almost no work.
        problem.build(*adapter);
        state.ResumeTiming();
        status = adapter->solve(static_cast<int>(state.range(0)), 0.01);
    }
    // Describes the last solve only. Since each iteration starts from the same values, it stands
    // for the others too.
    const ceres::Solver::Summary &summary = slam::optimization::lastSolveSummary(*adapter);
    state.counters["status"] = status;
    state.counters["linearSolves"] = summary.num_linear_solves;
    state.counters["initialCost"] = summary.initial_cost;
    state.counters["finalCost"] = summary.final_cost;
}
// The argument reaches the benchmark as state.range(0), the iteration limit of the solve.
BENCHMARK(BM_SolveBundleAdjustment)->Arg(10)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
