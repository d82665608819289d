// The odometry filter's measurement updates and trail moves at the default
// state size (17 inertial entries and a trail of 20 poses: 157), against a
// back-end budget of 2 ms per stereo frame set: a 16-row visual gate plus its
// update should stay under 0.15 ms, each trail move under 0.1 ms.
#include "codegen/parameters.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_variable.hpp"
#include "odometry/filter/measurement_models.hpp"
#include "dense_covariance.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

struct Bench {
    explicit Bench(bool joseph = false) {
        parameters.odometry.useJosephForm = joseph;
        ekf = odometry::EKF::create(parameters);
        const int n = ekf->getStateSize();
        ekf->setTime(1.0);
        for (int i = 0; i < ekf->getCameraTrailLength(); ++i) ekf->removeTrailPose(i);
        ekf->setCovariance(velmora_bench::denseScaledCovariance(n));
    }

    // A stereo track: 2 cameras x 2 coordinates in each of 4 window entries,
    // the entries being the current pose and the given trail poses. Columns
    // up to the last pose touched (the compact width).
    Eigen::MatrixXd trackJacobian(const std::vector<int> &trailPoses) const {
        const odometry::EkfStateLayout &layout = ekf->getStateLayout();
        std::mt19937 rng(2);
        std::normal_distribution<double> normal;
        int width = 17;
        for (int i : trailPoses) width = std::max(width, layout.trailOrientationIndex(i) + 4);
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(16, width);
        std::vector<int> columns = {0, 1, 2, 6, 7, 8, 9, 16};
        for (int i : trailPoses) {
            for (int c = 0; c < 7; ++c) columns.push_back(layout.trailPositionIndex(i) + c);
        }
        for (int c : columns) {
            for (int r = 0; r < 16; ++r) H(r, c) = normal(rng);
        }
        return H;
    }

    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> ekf;
};

void BM_VelocityUpdate(benchmark::State &state) {
    Bench b;
    for (auto _ : state) odometry::updateVelocity(*b.ekf, Eigen::Vector3d(0.1, 0.0, 0.0), 1e-3);
    state.counters["stateSize"] = b.ekf->getStateSize();
}
BENCHMARK(BM_VelocityUpdate)->Unit(benchmark::kMicrosecond);

// Gate plus update of one 16-row track. Argument 0: the track sees the three
// newest trail poses (compact width 38); 1: trail poses 0, 9 and 19 (width
// 157, 29 columns non-zero); 2: a dense 16 x 157 Jacobian. Argument 1 of the
// pair: the Joseph form.
void BM_VisualGateAndApply(benchmark::State &state) {
    Bench b(state.range(1) != 0);
    Eigen::MatrixXd H;
    if (state.range(0) == 0) {
        H = b.trackJacobian({0, 1, 2});
    } else if (state.range(0) == 1) {
        H = b.trackJacobian({0, 9, 19});
    } else {
        std::mt19937 rng(3);
        std::normal_distribution<double> normal;
        H.resize(16, b.ekf->getStateSize());
        for (int j = 0; j < H.cols(); ++j) {
            for (int i = 0; i < 16; ++i) H(i, j) = normal(rng);
        }
    }
    const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(16);
    const Eigen::VectorXd observed = Eigen::VectorXd::Constant(16, 1e-3);
    for (auto _ : state) {
        const int verdict = b.ekf->computeVisualUpdate(H, predicted, observed, 0.01, -1.0);
        if (verdict == 0) b.ekf->applyVisualUpdate(H, predicted, observed, 0.01);
        benchmark::DoNotOptimize(verdict);
    }
    state.counters["width"] = double(H.cols());
}
BENCHMARK(BM_VisualGateAndApply)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// Gate plus update of a long stereo track as the visual update makes it: four
// rows in each of `poses` window entries (the current pose and the newest
// trail poses) and the time shift, the triangulated point's derivatives as
// the low-rank group. Argument 0: the track's pose count (12: 48 rows, 18:
// 72 rows); argument 1: 0 the factored Jacobian, gated and applied with the
// gate's products (noise 2.5 px at the gate and 0.05 px at the update, as
// the defaults have it), 1 the same Jacobian written out, gated and applied
// on its own.
void BM_VisualTrackGateAndApply(benchmark::State &state) {
    Bench b;
    const odometry::EkfStateLayout &layout = b.ekf->getStateLayout();
    const int poses = int(state.range(0));
    const int rows = 4 * poses;
    const int sft = layout.index(odometry::EkfVariable::SFT);
    std::mt19937 rng(4);
    std::normal_distribution<double> normal;
    odometry::FactoredJacobian J;
    J.reset(rows, b.ekf->getStateSize());
    J.addGroup(0, rows);
    for (int i = -1; i < poses - 1; ++i) {
        const int position = layout.trailPositionIndex(i);
        const int orientation = layout.trailOrientationIndex(i);
        for (int r = 4 * (i + 1); r < 4 * (i + 2); ++r) {
            for (int j = 0; j < 3; ++j) J.direct(r, position + j) = normal(rng);
            for (int j = 0; j < 4; ++j) J.direct(r, orientation + j) = normal(rng);
            J.direct(r, sft) = normal(rng);
        }
        for (int j = 0; j < 3; ++j) {
            for (int c = 0; c < 3; ++c) J.pointDerivatives(j, position + c) = 0.1 * normal(rng);
            for (int c = 0; c < 4; ++c) J.pointDerivatives(j, orientation + c) = 0.1 * normal(rng);
        }
    }
    for (int r = 0; r < rows; ++r) {
        for (int j = 0; j < 3; ++j) J.pointRows(r, j) = normal(rng);
    }
    Eigen::MatrixXd H;
    J.toDense(H);
    const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(rows);
    const Eigen::VectorXd observed = Eigen::VectorXd::Constant(rows, 1e-4);
    const Eigen::MatrixXd covariance = b.ekf->getCovariance();
    const double gateNoise = 2.5 / 400.0;
    const double noise = 0.05 / 400.0;
    for (auto _ : state) {
        state.PauseTiming();
        b.ekf->setCovariance(covariance);
        state.ResumeTiming();
        if (state.range(1) == 0) {
            b.ekf->computeVisualUpdate(J, predicted, observed, gateNoise, -1.0, true);
            b.ekf->applyGatedVisualUpdate(noise);
        } else {
            b.ekf->computeVisualUpdate(H, predicted, observed, gateNoise, -1.0);
            b.ekf->applyVisualUpdate(H, predicted, observed, noise);
        }
    }
    state.counters["rows"] = rows;
}
BENCHMARK(BM_VisualTrackGateAndApply)->ArgsProduct({{12, 18}, {0, 1}})->Unit(benchmark::kMicrosecond);

// The oldest pose leaves, the current pose enters slot 0.
void BM_RemoveTrailPose(benchmark::State &state) {
    Bench b;
    for (auto _ : state) b.ekf->removeTrailPose(-1);
}
BENCHMARK(BM_RemoveTrailPose)->Unit(benchmark::kMicrosecond);

void BM_ConditionOnLastPose(benchmark::State &state) {
    Bench b;
    for (auto _ : state) {
        b.ekf->conditionOnLastPose();
        // Refill the trail, untimed, so that every call conditions.
        state.PauseTiming();
        b.ekf->removeTrailPose(-1);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ConditionOnLastPose)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
