// IMU pairing plus sample synchronisation: throughput on the caller's thread
// (no "vio" thread, empty callback) and the delay from addImu to the
// callback with the "vio" thread.

#include "codegen/parameters.hpp"
#include "core/util/allocator.hpp"
#include "odometry/sync/imu_sample_sync.hpp"
#include "odometry/sync/sample_sync.hpp"
#include "tracker/frame/frame_set.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace {

constexpr double kImuPeriod = 0.001; // 1 kHz gyroscope and accelerometer
constexpr int kFrameEvery = 50;      // 20 Hz frames
constexpr int kSamplesPerIteration = 10000;

// One second of 1 kHz IMU input per iteration as two streams (gyroscope and
// accelerometer slightly offset, as separate sensors are), 20 Hz frames from
// a pool, frames input ahead of the IMU as they arrive after pairing.
void BM_PairingAndSync(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.odometry.vioThread = false;
    auto imuSync = odometry::ImuSampleSync::create(parameters);
    std::size_t steps = 0;
    auto sync = odometry::SampleSync::create(parameters, [&](odometry::SyncedSample &, const auto &, const auto &) {
        ++steps;
        return true;
    });
    util::Allocator<tracker::FrameSet> frames("bench frame sets");
    long i = 0;
    const Eigen::Vector3d gyroscope(0.01, -0.02, 0.03);
    const Eigen::Vector3d accelerometer(0.1, 0.2, 9.81);
    odometry::ImuPair pair;
    for (auto _ : state) {
        for (int k = 0; k < kSamplesPerIteration / 2; ++k, ++i) {
            const double t = kImuPeriod * static_cast<double>(i);
            if (i % kFrameEvery == 0) {
                auto frameSet = frames.next();
                frameSet->time = t + 0.03;
                sync->addFrame(std::move(frameSet));
            }
            imuSync->addLeader(t, gyroscope);
            imuSync->addFollower(t + 0.0003, accelerometer);
            while (imuSync->popSynced(pair)) sync->addImu(pair);
        }
    }
    benchmark::DoNotOptimize(steps);
    // Gyroscope plus accelerometer samples.
    state.SetItemsProcessed(state.iterations() * kSamplesPerIteration);
    state.counters["steps"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PairingAndSync);

// Pairs fed at 1 kHz in real time to the "vio" thread with the visual update
// off (no waiting for frames). A step needs the next pair queued, so a pair
// cannot leave before its successor arrives: "delay_ms" is measured from the
// pair's own addImu, "own_delay_ms" from the addImu that made its step
// possible, which is the synchroniser's own share (polling at 1 ms).
void BM_VioThreadDelay(benchmark::State &state) {
    using Clock = std::chrono::steady_clock;
    const int count = 2000;
    double total = 0, own = 0, worst = 0;
    long measured = 0;
    for (auto _ : state) {
        odometry::Parameters parameters;
        parameters.odometry.useVisualUpdate = false;
        // Before the first frame a backlog beyond this many pairs is
        // dropped, which a thread delayed by a loaded machine would hit.
        parameters.odometry.imuQueueBeforeFirstFrame = -1;
        std::vector<Clock::time_point> added(static_cast<std::size_t>(count));
        std::vector<Clock::time_point> emitted(static_cast<std::size_t>(count));
        std::vector<std::atomic<bool>> done(static_cast<std::size_t>(count));
        {
            auto sync = odometry::SampleSync::create(parameters,
                [&](odometry::SyncedSample &sample, const auto &, const auto &) {
                    const auto index = static_cast<std::size_t>(std::lround(sample.imu.time / kImuPeriod));
                    emitted[index] = Clock::now();
                    done[index].store(true, std::memory_order_release);
                    return true;
                });
            const auto start = Clock::now();
            for (int k = 0; k < count; ++k) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * k));
                added[static_cast<std::size_t>(k)] = Clock::now();
                odometry::ImuPair pair;
                pair.time = kImuPeriod * k;
                pair.accelerometerTime = pair.time;
                sync->addImu(pair);
            }
            // The last pair never leaves: nothing follows it.
            while (!done[static_cast<std::size_t>(count - 2)].load(std::memory_order_acquire)) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        for (int k = 0; k + 1 < count; ++k) {
            const auto index = static_cast<std::size_t>(k);
            if (!done[index].load()) continue;
            const double delay = std::chrono::duration<double, std::milli>(emitted[index] - added[index]).count();
            total += delay;
            own += std::chrono::duration<double, std::milli>(emitted[index] - added[index + 1]).count();
            worst = std::max(worst, delay);
            ++measured;
        }
    }
    state.counters["delay_ms"] = total / static_cast<double>(measured);
    state.counters["own_delay_ms"] = own / static_cast<double>(measured);
    state.counters["worst_delay_ms"] = worst;
}
BENCHMARK(BM_VioThreadDelay)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
