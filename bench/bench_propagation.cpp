// One IMU propagation step of the odometry filter (the predict entry, moving),
// against a back-end budget of 2 ms per frame set in which the ten or so
// steps between two frames may take a tenth: under 20 us per step at the
// default state size 157 (inertial size 17, trail 20) and under 40 us at 297
// (trail 40). Also inertial size 20 (accelerometer transform and time shift).
// The unscented strategy beside the linearised one at trail lengths 4 and 20
// (n = 45 and 157): 2 (n + 6) sigma points and a dense n x n covariance per
// step, against a target of 3 ms at 157.
#include "codegen/parameters.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_variable.hpp"
#include "dense_covariance.hpp"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

struct Bench {
    Bench(int trail, bool transform, bool unscented = false) {
        parameters.odometry.cameraTrailLength = trail;
        parameters.odometry.initialAccelerometerTransformStd = transform ? 1e-3 : 0.0;
        parameters.odometry.useUnscentedPropagation = unscented;
        ekf = odometry::EKF::create(parameters);
        ekf->setCovariance(velmora_bench::denseScaledCovariance(ekf->getStateSize()));
        ekf->predict(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.81));
    }

    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> ekf;
};

void predictLoop(benchmark::State &state, Bench &b) {
    double t = 0.0;
    const Eigen::Vector3d gyro(0.3, -0.2, 0.5);
    const Eigen::Vector3d acc(0.4, 0.2, 9.7);
    for (auto _ : state) {
        t += 0.005;
        b.ekf->predict(t, gyro, acc);
        // As the back end does after every predict.
        b.ekf->normalizeOrientations(true);
        benchmark::ClobberMemory();
    }
    state.counters["stateSize"] = b.ekf->getStateSize();
    state.counters["inertialSize"] = b.ekf->getStateLayout().index(odometry::EkfVariable::CAM);
}

void BM_Predict(benchmark::State &state) {
    Bench b(int(state.range(0)), state.range(1) != 0);
    predictLoop(state, b);
}
// (trail length, accelerometer transform): N = 17 at 157 and 297, N = 20 at
// 160 and 300.
BENCHMARK(BM_Predict)->Args({20, 0})->Args({40, 0})->Args({20, 1})->Args({40, 1})->Unit(benchmark::kMicrosecond);

// (trail length, unscented): the two strategies at n = 45 and 157.
void BM_PredictStrategy(benchmark::State &state) {
    Bench b(int(state.range(0)), false, state.range(1) != 0);
    predictLoop(state, b);
    state.SetLabel(state.range(1) != 0 ? "unscented" : "linearised");
}
BENCHMARK(BM_PredictStrategy)->Args({4, 0})->Args({4, 1})->Args({20, 0})->Args({20, 1})->Unit(benchmark::kMicrosecond);

// The frozen step of a stationary filter: only the bias diagonals change.
void BM_PredictStationary(benchmark::State &state) {
    Bench b(20, false);
    double t = 0.0;
    b.ekf->setStatus(true);
    for (auto _ : state) {
        t += 0.005;
        b.ekf->predict(t, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.81));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PredictStationary)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
