// GNSS fusion at the default state size (17 inertial entries and a full
// trail of 20 poses: 157) with a dense covariance: a fix that updates the
// filter's position, and the ENU output every back-end output asks for.
// Target: under 20 us each (one core: run under taskset).
#include "codegen/parameters.hpp"
#include "dense_covariance.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/gnss_state.hpp"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

struct Bench {
    Bench() {
        parameters.imuToGnss = Eigen::Vector3d(0.3, -0.1, 0.2);
        ekf = odometry::EKF::create(parameters);
        ekf->setTime(1.0);
        for (int i = 0; i < ekf->getCameraTrailLength(); ++i) ekf->removeTrailPose(i);
        ekf->setCovariance(velmora_bench::denseScaledCovariance(ekf->getStateSize()));
        gnss = odometry::GnssState::create(parameters);
        // The first fix and one past the alignment distance: aligned.
        odometry::SampleSync::GnssSample fix;
        fix.covariance = Eigen::Vector3d(1.0, 1.0, 4.0).asDiagonal();
        fix.time = 1.0;
        gnss->addSample(fix, ekf.get());
        fix.time = 1.2;
        fix.position = Eigen::Vector3d(parameters.odometry.gnssAlignmentDistance + 1.0, 0.0, 0.0);
        gnss->addSample(fix, ekf.get());
    }

    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::GnssState> gnss;
};

void BM_AddSampleWithUpdate(benchmark::State &state) {
    Bench b;
    odometry::SampleSync::GnssSample fix;
    fix.covariance = Eigen::Vector3d(1.0, 1.0, 4.0).asDiagonal();
    fix.position = Eigen::Vector3d(31.0, 0.5, 0.0);
    fix.time = 2.0;
    for (auto _ : state) {
        fix.time += 0.2;
        b.gnss->addSample(fix, b.ekf.get());
    }
    state.counters["stateSize"] = b.ekf->getStateSize();
}
BENCHMARK(BM_AddSampleWithUpdate)->Unit(benchmark::kMicrosecond);

void BM_GetEnuVioOutput(benchmark::State &state) {
    Bench b;
    for (auto _ : state) {
        std::shared_ptr<const odometry::EnuVioOutput> out = b.gnss->getEnuVioOutput(*b.ekf);
        benchmark::DoNotOptimize(out.get());
    }
}
BENCHMARK(BM_GetEnuVioOutput)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
