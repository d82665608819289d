// The loop sample (velmora-make-sample --loop: 60 s of stereo frames at 640 x
// 400 and 20 fps walking laps of the circuit, 200 Hz IMU) replayed at full
// speed through the engine without and with SLAM, as a live user runs it: the
// odometry on its "vio" thread, the SLAM stage on its "slam" worker, results
// waited for when due (blockingSlamResults), frame input waiting for the
// "vio" thread instead of dropping frames. The pictures are decoded into
// memory beforehand (the replay's preloading), so decoding is not timed.
//
// Per run, per frame set: wall milliseconds of the whole replay, and CPU
// milliseconds of the "vio" thread, of the "slam" worker and of the whole
// process. After the runs a summary prints the "vio" thread's time with SLAM
// over its time without (target: under 1.5).
//
// Run it on one core (taskset -c 0), or give --cpus=0, which pins the process
// only after the sample is made, so that making it uses every core. The
// sample is made once per run (a few minutes), in a temporary folder removed
// at the end, unless VELMORA_BENCH_LOOP_SAMPLE names a folder to keep it in
// (or to take it from, once made).

#include "sample/sample_recording.hpp"

#include "odometry/input_record.hpp"
#include "replay/internal_replay.hpp"

#include <velmora/replay.hpp>
#include <velmora/vio.hpp>

#include "cpu_pinning.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct LoopSample {
    std::string folder;
    bool keep = false;

    LoopSample() {
        // A folder named by VELMORA_BENCH_LOOP_SAMPLE is used when it exists
        // and otherwise made there, and kept either way.
        if (const char *given = std::getenv("VELMORA_BENCH_LOOP_SAMPLE")) {
            folder = given;
            keep = true;
            if (fs::exists(folder)) return;
        } else {
            folder = (fs::temp_directory_path() / ("velmora_bench_loop_" + std::to_string(getpid()))).string();
            fs::remove_all(folder);
        }
        sample::SampleOptions options;
        options.loop = true;
        options.duration = sample::kLoopDuration;
        // Lossless pictures: the replay preloads them, so their decoding
        // costs nothing in the timed run, and no encoder is needed to make
        // them.
        options.png = true;
        sample::writeSampleRecording(folder, options);
    }
    ~LoopSample() {
        if (!keep) fs::remove_all(folder);
    }
};

const LoopSample &loopSample() {
    static const LoopSample made;
    return made;
}

// Seconds on a CPU of one thread of this process (the scheduler's count, in
// nanoseconds); negative when the thread is gone.
double threadCpuSeconds(int tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    long long nanoseconds = -1;
    if (!(in >> nanoseconds)) return -1;
    return 1e-9 * static_cast<double>(nanoseconds);
}

// The id of this process's thread with the given name; -1 for none.
int findThread(const std::string &name) {
    for (const fs::directory_entry &task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == name) return std::atoi(task.path().filename().c_str());
    }
    return -1;
}

// A named thread's CPU time as last seen: the engine's threads end with the
// replay, so their time is read while they run.
struct ThreadClock {
    std::string name;
    int tid = -1;
    double seconds = 0;

    void read() {
        if (tid < 0) tid = findThread(name);
        if (tid < 0) return;
        const double now = threadCpuSeconds(tid);
        if (now >= 0) seconds = now;
    }
};

double processCpuSeconds() {
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    return double(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
           1e-6 * double(self.ru_utime.tv_usec + self.ru_stime.tv_usec);
}

struct Measured {
    int frameSets = 0;
    double wallMsPerFrameSet = 0;
    double vioCpuMsPerFrameSet = 0;
    double slamCpuMsPerFrameSet = 0;
    double processCpuMsPerFrameSet = 0;
};

std::map<std::string, Measured> &results() {
    static std::map<std::string, Measured> byName;
    return byName;
}

Measured replayOnce(bool useSlam) {
    velmora::Vio::Builder vioBuilder = velmora::Vio::builder();
    vioBuilder.setConfigurationYAML("replayPreloadVideo: true\n");
    // The replay runs the odometry and SLAM inside its own input calls by
    // default; these bring back the engine's own threads. (Values are texts
    // in the configuration JSON.)
    std::string json = R"({"vioThread": "true", "slamThread": "true", "blockingReplay": "true")";
    if (useSlam) json += R"(, "useSlam": "true", "blockingSlamResults": "true")";
    vioBuilder.setConfigurationJSON(json + "}");
    std::unique_ptr<velmora::Replay> replay =
        velmora::Replay::builder(loopSample().folder, std::move(vioBuilder)).build();
    replay->setPlaybackSpeed(-1.0);

    ThreadClock vio{"vio"};
    ThreadClock slam{"slam"};
    std::mutex mutex;
    std::atomic<int> frameSets{0};
    dynamic_cast<InternalReplay &>(*replay).setAuxiliaryCallback([&](const odometry::InputRecord &record, double) {
        if (!record.frames) return;
        ++frameSets;
        std::lock_guard<std::mutex> lock(mutex);
        vio.read();
        slam.read();
    });
    const double cpuStart = processCpuSeconds();
    const Clock::time_point start = Clock::now();
    replay->runReplay();
    const Clock::time_point end = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex);
        vio.read();
        slam.read();
    }
    const double cpuEnd = processCpuSeconds();
    replay.reset();

    Measured m;
    m.frameSets = frameSets;
    const double frames = std::max(1, m.frameSets);
    m.wallMsPerFrameSet = 1000.0 * std::chrono::duration<double>(end - start).count() / frames;
    m.vioCpuMsPerFrameSet = 1000.0 * vio.seconds / frames;
    m.slamCpuMsPerFrameSet = 1000.0 * slam.seconds / frames;
    m.processCpuMsPerFrameSet = 1000.0 * (cpuEnd - cpuStart) / frames;
    return m;
}

void BM_LoopReplay(benchmark::State &state, bool useSlam, const char *name) {
    loopSample();
    Measured sum;
    int runs = 0;
    for (auto _ : state) {
        Measured m;
        try {
            m = replayOnce(useSlam);
        } catch (const std::exception &e) {
            state.SkipWithError(e.what());
            return;
        }
        state.SetIterationTime(m.wallMsPerFrameSet * m.frameSets / 1000.0);
        sum.wallMsPerFrameSet += m.wallMsPerFrameSet;
        sum.vioCpuMsPerFrameSet += m.vioCpuMsPerFrameSet;
        sum.slamCpuMsPerFrameSet += m.slamCpuMsPerFrameSet;
        sum.processCpuMsPerFrameSet += m.processCpuMsPerFrameSet;
        sum.frameSets = m.frameSets;
        ++runs;
    }
    Measured mean = sum;
    mean.wallMsPerFrameSet /= runs;
    mean.vioCpuMsPerFrameSet /= runs;
    mean.slamCpuMsPerFrameSet /= runs;
    mean.processCpuMsPerFrameSet /= runs;
    results()[name] = mean;
    state.counters["wall_ms_per_frame_set"] = mean.wallMsPerFrameSet;
    state.counters["vio_cpu_ms_per_frame_set"] = mean.vioCpuMsPerFrameSet;
    state.counters["slam_cpu_ms_per_frame_set"] = mean.slamCpuMsPerFrameSet;
    state.counters["process_cpu_ms_per_frame_set"] = mean.processCpuMsPerFrameSet;
    state.counters["frame_sets"] = mean.frameSets;
}
BENCHMARK_CAPTURE(BM_LoopReplay, WithoutSlam, false, "without SLAM")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_LoopReplay, WithSlam, true, "with SLAM")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void printSummary() {
    const std::map<std::string, Measured> &r = results();
    for (const auto &[name, m] : r) {
        std::printf("%s: %d frame sets, %.2f ms wall, \"vio\" %.2f ms CPU, \"slam\" %.2f ms CPU, process %.2f ms CPU "
                    "per frame set\n",
            name.c_str(), m.frameSets, m.wallMsPerFrameSet, m.vioCpuMsPerFrameSet, m.slamCpuMsPerFrameSet,
            m.processCpuMsPerFrameSet);
    }
    if (r.count("without SLAM") && r.count("with SLAM") && r.at("without SLAM").vioCpuMsPerFrameSet > 0) {
        std::printf("\"vio\" thread with SLAM / without: %.3f (target under 1.5)\n",
            r.at("with SLAM").vioCpuMsPerFrameSet / r.at("without SLAM").vioCpuMsPerFrameSet);
    }
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<int> cpus = bench::takeCpuList(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!cpus.empty()) {
        loopSample();
        if (!bench::pinProcess(cpus)) return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    printSummary();
    benchmark::Shutdown();
    return 0;
}
