// One IMU propagation step of the odometry filter (the predict entry, moving),
// against a back-end budget of 2 ms per frame set in which the ten or so
// steps between two frames may take a tenth: under 20 us per step at the
// default state size 157 (inertial size 17, trail 20) and under 40 us at 297
// (trail 40). Also inertial size 20 (accelerometer transform and time shift).
#include "codegen/parameters.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_variable.hpp"
#include "dense_covariance.hpp"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

struct Bench {
    Bench(int trail, bool transform) {
        parameters.odometry.cameraTrailLength = trail;
        parameters.odometry.initialAccelerometerTransformStd = transform ? 1e-3 : 0.0;
        ekf = odometry::EKF::create(parameters);
        ekf->setCovariance(velmora_bench::denseScaledCovariance(ekf->getStateSize()));
        ekf->predict(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.81));
    }

    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> ekf;
};

void BM_Predict(benchmark::State &state) {
    Bench b(int(state.range(0)), state.range(1) != 0);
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
// (trail length, accelerometer transform): N = 17 at 157 and 297, N = 20 at
// 160 and 300.
BENCHMARK(BM_Predict)->Args({20, 0})->Args({40, 0})->Args({20, 1})->Args({40, 1})->Unit(benchmark::kMicrosecond);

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
