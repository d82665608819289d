// The SLAM pipeline's process call per key-frame candidate on a map of 200
// key frames, on one core (OpenCV's own threads off; run under taskset to
// pin the solver too). Stereo 640x480 frames of the synthetic room seen
// along the drone flight (a path that keeps finding new places, so the map
// fills up to maxKeyFrames, 200, instead of dropping revisits as
// redundant), 500 ORB features per key frame, the true trail as odometry
// with the tracker's features of every frame (their tracks tie the key
// frames' map points together, as odometry's do). The candidates of every
// fifth frame (0.25 s apart) are rendered and tracked once, up front (a few
// minutes); each benchmark builds its map from the first 260 of them, then
// each iteration processes the next one. Reported: the median and the mean
// wall time per candidate, the median CPU time of the process per
// candidate, the key frames and map points of the map when timing ended.
//
// Under callgrind with --instr-atstart=no only the timed process calls are
// instrumented, so that instruction counts of two builds can be compared
// without the set-up's hours of simulation.
//
// Targets: median 30 ms with the defaults, 50 ms with local bundle
// adjustment (localBundleAdjustmentEnabled).

#include "slam/pipeline/sync_slam.hpp"

#include "codegen/parameters.hpp"
#include "slam/map/binary_map.hpp"
#include "slam/map/map.hpp"
#include "slam/support/room_clip.hpp"
#include "synthetic/flight_clip.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>
#include <valgrind/callgrind.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using slam::Slam;

// Candidates that build the map (80 s of flight would give 320); the map
// holds 200 key frames well before the last of them.
constexpr int kBuildCandidates = 260;
constexpr int kTimedCandidates = 40;
constexpr int kStride = 5;

// The clip (kept: its frame sets refer to its configuration) and every
// candidate, in order; made once for both benchmarks.
struct FlightCandidates {
    velmora_test::FlightClip flight = velmora_test::makeFlightClip();
    velmora_test::RoomClip clip{true, {}, (kBuildCandidates + kTimedCandidates) * kStride + 1, &flight.trajectory,
        flight.scene};
    std::vector<std::shared_ptr<Slam::Input>> inputs;

    FlightCandidates() {
        clip.stride = kStride;
        inputs = clip.candidates();
    }
};

const FlightCandidates &flightCandidates() {
    static const FlightCandidates candidates;
    return candidates;
}

// CPU time of the whole process (every thread), seconds: on a loaded
// machine the wall time also counts the waits for the core.
double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

void processCandidates(benchmark::State &state, bool localBundleAdjustment) {
    cv::setNumThreads(1);
    const std::vector<std::shared_ptr<Slam::Input>> &inputs = flightCandidates().inputs;
    const std::string mapFile = (std::filesystem::temp_directory_path() /
                                 ("velmora-bench-sync-slam-" + std::to_string(::getpid()) + ".bin"))
                                    .string();
    odometry::Parameters parameters = flightCandidates().clip.parameters;
    parameters.slam.localBundleAdjustmentEnabled = localBundleAdjustment;
    parameters.slam.mapSavePath = mapFile;

    std::unique_ptr<slam::SyncSlam> pipeline = slam::SyncSlam::create(parameters, *inputs[0], nullptr, nullptr);
    Slam::Result result;
    for (int k = 0; k < kBuildCandidates; ++k) pipeline->process(*inputs[k], result);
    std::vector<std::shared_ptr<Slam::Input>> timed(inputs.begin() + kBuildCandidates, inputs.end());

    std::vector<double> milliseconds;
    std::vector<double> cpuMilliseconds;
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == timed.size()) {
            state.SkipWithError("out of candidates: run with fewer iterations");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = processCpuSeconds();
        CALLGRIND_START_INSTRUMENTATION;
        pipeline->process(*timed[next++], result);
        CALLGRIND_STOP_INSTRUMENTATION;
        cpuMilliseconds.push_back(1e3 * (processCpuSeconds() - cpuStart));
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        milliseconds.push_back(1e3 * elapsed.count());
    }
    pipeline.reset();
    auto map = slam::Map::create();
    slam::loadMap(*map, mapFile);
    std::filesystem::remove(mapFile);

    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[values.size() / 2];
    };
    state.counters["median_ms"] = median(milliseconds);
    state.counters["median_cpu_ms"] = median(cpuMilliseconds);
    state.counters["key_frames"] = static_cast<double>(map->keyFrameCount());
    state.counters["map_points"] = static_cast<double>(map->mapPointCount());
}

void BM_ProcessDefaults(benchmark::State &state) { processCandidates(state, false); }
void BM_ProcessLocalBundleAdjustment(benchmark::State &state) { processCandidates(state, true); }

BENCHMARK(BM_ProcessDefaults)->Iterations(kTimedCandidates)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessLocalBundleAdjustment)->Iterations(kTimedCandidates)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
