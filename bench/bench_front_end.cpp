// The front end's cost per IMU sample: addImu with one integration and one
// answered request, and the same inside a 200 Hz stream with 500 Hz triggers
// and a back-end output every 50 ms that arrives late (each output restarts
// the dead reckoning and integrates again the samples after it).

#include "codegen/parameters.hpp"
#include "odometry/session/front_end.hpp"
#include "odometry/sync/imu_sample_sync.hpp"
#include "odometry/odometry_output.hpp"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr double kImuPeriod = 0.005; // 200 Hz
constexpr int kSamplesPerBatch = 1000;

odometry::ImuPair sampleAt(long i) {
    odometry::ImuPair pair;
    pair.time = kImuPeriod * static_cast<double>(i);
    pair.accelerometerTime = pair.time;
    // A turning, accelerating device: every step has a real rotation.
    pair.gyroscope = Eigen::Vector3d(0.3, -0.2, 0.5);
    pair.accelerometer = Eigen::Vector3d(0.4, -0.1, 9.9);
    return pair;
}

odometry::Output outputAt(double t) {
    odometry::Output o;
    o.time = t;
    o.orientation = Eigen::Vector4d(1, 0, 0, 0);
    o.velocity = Eigen::Vector3d(0.5, 0, 0);
    return o;
}

// A fresh front end per batch with its output applied and one request
// waiting between every two samples of the batch; each timed addImu then
// integrates the sample before the request and answers it.
void BM_AddImuOneIntegrationOneAnswer(benchmark::State &state) {
    const odometry::Parameters parameters;
    odometry::Output out;
    long answered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<odometry::FrontEnd> frontEnd = odometry::FrontEnd::create(parameters);
        frontEnd->addOutput(outputAt(0.0), true);
        frontEnd->addImu(sampleAt(0));
        frontEnd->addImu(sampleAt(1));
        for (long i = 1; i <= kSamplesPerBatch; ++i) {
            frontEnd->addTrigger(kImuPeriod * (static_cast<double>(i) + 0.5), static_cast<int>(i));
        }
        state.ResumeTiming();
        for (long i = 2; i < kSamplesPerBatch + 2; ++i) {
            frontEnd->addImu(sampleAt(i));
            while (frontEnd->pollOutput(out)) ++answered;
        }
        state.PauseTiming();
        frontEnd.reset();
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(answered);
    state.SetItemsProcessed(state.iterations() * kSamplesPerBatch);
    state.counters["answers per sample"] =
        static_cast<double>(answered) / static_cast<double>(state.iterations() * kSamplesPerBatch);
}
BENCHMARK(BM_AddImuOneIntegrationOneAnswer);

// The whole stream on one front end: per sample, its share of triggers,
// outputs (arriving 15 ms late) and polling.
void BM_StreamWithTriggersAndLateOutputs(benchmark::State &state) {
    const odometry::Parameters parameters;
    const std::unique_ptr<odometry::FrontEnd> frontEnd = odometry::FrontEnd::create(parameters);
    odometry::Output out;
    long i = 0;
    long trigger = 0;
    long answered = 0;
    for (auto _ : state) {
        for (int k = 0; k < kSamplesPerBatch; ++k, ++i) {
            const double t = kImuPeriod * static_cast<double>(i);
            for (; 0.002 * static_cast<double>(trigger) <= t; ++trigger) {
                frontEnd->addTrigger(0.002 * static_cast<double>(trigger), static_cast<int>(trigger));
            }
            if (i % 10 == 3) frontEnd->addOutput(outputAt(kImuPeriod * static_cast<double>(i - 3)), true);
            frontEnd->addImu(sampleAt(i));
            while (frontEnd->pollOutput(out)) ++answered;
        }
    }
    benchmark::DoNotOptimize(answered);
    state.SetItemsProcessed(state.iterations() * kSamplesPerBatch);
    state.counters["answers per sample"] =
        static_cast<double>(answered) / static_cast<double>(state.iterations() * kSamplesPerBatch);
}
BENCHMARK(BM_StreamWithTriggersAndLateOutputs);

} // namespace

BENCHMARK_MAIN();
