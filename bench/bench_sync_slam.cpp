// The SLAM pipeline's process call per key-frame candidate on a map of 200
// key frames, on one core (OpenCV's own threads off; run under taskset to
// pin the solver too). Stereo 640x480 frames of the synthetic room seen
// along the drone flight (a path that keeps finding new places, so the map
// fills up to maxKeyFrames, 200, instead of dropping revisits as
// redundant), 500 ORB features per key frame, the true trail as odometry.
// The map is built from the candidates of every fifth frame (0.25 s apart)
// before timing; then each iteration processes the next candidate, rendered
// beforehand. Reported: the median and the mean per candidate, the key
// frames of the map when timing ended.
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

void processCandidates(benchmark::State &state, bool localBundleAdjustment) {
    cv::setNumThreads(1);
    const velmora_test::FlightClip flight = velmora_test::makeFlightClip();
    const std::string mapFile = (std::filesystem::temp_directory_path() /
                                 ("velmora-bench-sync-slam-" + std::to_string(::getpid()) + ".bin"))
                                    .string();
    velmora_test::RoomClip clip(true, [&](odometry::Parameters &p) {
        p.slam.localBundleAdjustmentEnabled = localBundleAdjustment;
        p.slam.mapSavePath = mapFile;
    }, (kBuildCandidates + kTimedCandidates) * kStride + 1, &flight.trajectory, flight.scene);
    clip.stride = kStride;

    std::unique_ptr<slam::SyncSlam> pipeline;
    Slam::Result result;
    for (int k = 0; k < kBuildCandidates; ++k) {
        const std::shared_ptr<Slam::Input> input = clip.candidate(k * kStride);
        if (!pipeline) pipeline = slam::SyncSlam::create(clip.parameters, *input, nullptr, nullptr);
        pipeline->process(*input, result);
    }
    std::vector<std::shared_ptr<Slam::Input>> timed;
    for (int k = kBuildCandidates; k < kBuildCandidates + kTimedCandidates; ++k) {
        timed.push_back(clip.candidate(k * kStride));
    }

    std::vector<double> milliseconds;
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == timed.size()) {
            state.SkipWithError("out of candidates: run with fewer iterations");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        pipeline->process(*timed[next++], result);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        milliseconds.push_back(1e3 * elapsed.count());
    }
    pipeline.reset();
    auto map = slam::Map::create();
    slam::loadMap(*map, mapFile);
    std::filesystem::remove(mapFile);

    std::sort(milliseconds.begin(), milliseconds.end());
    if (!milliseconds.empty()) state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
    state.counters["key_frames"] = static_cast<double>(map->keyFrameCount());
    state.counters["map_points"] = static_cast<double>(map->mapPointCount());
}

void BM_ProcessDefaults(benchmark::State &state) { processCandidates(state, false); }
void BM_ProcessLocalBundleAdjustment(benchmark::State &state) { processCandidates(state, true); }

BENCHMARK(BM_ProcessDefaults)->Iterations(kTimedCandidates)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessLocalBundleAdjustment)->Iterations(kTimedCandidates)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
