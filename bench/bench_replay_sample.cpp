// The main job end to end: the sample recording (velmora-make-sample's 20 s
// stereo room at 640 x 400, 20 fps, 200 Hz IMU) replayed at full speed into a
// fresh engine, as velmora-replay does.
//
//  - EndToEnd: per frame set, the time from one frame's completion to the
//    next (reading, decoding, feeding the frame and the IMU samples before it,
//    processing), as median and 95th percentile, and the real-time factor
//    (seconds of recording per second of replay).
//  - DecodeOnly: the same replay in dry run: records read, pictures decoded
//    and paced at unlimited speed, nothing fed; the share of the above that is
//    decoding.
//
// The sample is made once per run (about half a minute), in a temporary
// folder removed at the end.

#include "sample/sample_recording.hpp"

#include "replay/internal_replay.hpp"

#include <velmora/replay.hpp>
#include <velmora/vio.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
    std::string parent;
    std::string folder;

    Sample() {
        parent = (std::filesystem::temp_directory_path() / ("velmora_bench_sample_" + std::to_string(getpid()))).string();
        std::filesystem::remove_all(parent);
        folder = parent + "/sample";
        // The encoders' progress reports go to standard error: silenced.
        const int savedError = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        sample::writeSampleRecording(folder, sample::SampleOptions());
        dup2(savedError, STDERR_FILENO);
        close(null);
        close(savedError);
    }
    ~Sample() { std::filesystem::remove_all(parent); }
};

const Sample &theSample() {
    static const Sample sample;
    return sample;
}

struct Run {
    double wallSeconds = 0;
    double recordingSeconds = 0;
    // Seconds between consecutive frame completions.
    std::vector<double> frameIntervals;
};

Run replaySample(bool dryRun) {
    std::unique_ptr<velmora::Replay> replay = velmora::Replay::builder(theSample().folder, velmora::Vio::builder()).build();
    replay->setPlaybackSpeed(-1.0);
    replay->setDryRun(dryRun);
    std::mutex mutex;
    std::vector<Clock::time_point> completions;
    std::vector<double> frameTimes;
    dynamic_cast<InternalReplay &>(*replay).setAuxiliaryCallback([&](const odometry::InputRecord &record, double) {
        if (!record.frames) return;
        std::lock_guard<std::mutex> lock(mutex);
        completions.push_back(Clock::now());
        frameTimes.push_back(record.time);
    });
    const Clock::time_point start = Clock::now();
    replay->runReplay();
    Run run;
    run.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (frameTimes.size() > 1) run.recordingSeconds = frameTimes.back() - frameTimes.front();
    for (size_t k = 1; k < completions.size(); ++k)
        run.frameIntervals.push_back(std::chrono::duration<double>(completions[k] - completions[k - 1]).count());
    return run;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(fraction * double(values.size() - 1) + 0.5)];
}

void report(benchmark::State &state, const std::vector<Run> &runs) {
    std::vector<double> intervals;
    double wall = 0;
    double recorded = 0;
    for (const Run &run : runs) {
        intervals.insert(intervals.end(), run.frameIntervals.begin(), run.frameIntervals.end());
        wall += run.wallSeconds;
        recorded += run.recordingSeconds;
    }
    state.counters["median_ms_per_frame_set"] = 1000.0 * percentile(intervals, 0.5);
    state.counters["p95_ms_per_frame_set"] = 1000.0 * percentile(intervals, 0.95);
    state.counters["realtime_factor"] = wall > 0 ? recorded / wall : 0;
}

void BM_ReplaySample(benchmark::State &state, bool dryRun) {
    theSample();
    std::vector<Run> runs;
    for (auto _ : state) {
        runs.push_back(replaySample(dryRun));
        state.SetIterationTime(runs.back().wallSeconds);
    }
    report(state, runs);
}
BENCHMARK_CAPTURE(BM_ReplaySample, EndToEnd, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_ReplaySample, DecodeOnly, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
