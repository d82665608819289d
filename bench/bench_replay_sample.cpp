// The main job end to end: a stereo sample recording at 752 x 480 and 20 fps
// (velmora-make-sample's room, 20 s, 200 Hz IMU), once as x264 videos and once
// as PNG frame folders (--png), replayed at full speed as velmora-replay does.
//
// Per recording, per frame set:
//  - Replay: the whole replay (decoding ahead on the "videoInput" workers,
//    feeding the engine on "replayQueue"), from building the replay to its
//    end, probes and decoder processes included.
//  - Decoding: the same in dry run: records read, pictures decoded and paced
//    at unlimited speed, nothing fed.
//  - Engine: the engine alone: the pictures decoded into memory beforehand
//    (the replay's preloading, which keeps them grey), then the replay fed.
// Counters: wall and CPU milliseconds per frame set (CPU: every thread of
// this process plus the decoder and probe processes, whose share is given
// apart), and the minor page faults per frame set in the steady state (from
// the 50th frame set on).
//
// Besides: the ffprobe probe of the two video streams (which a replay of
// camera videos no longer makes: the decoders describe their streams; it
// runs only where a stream's frame rate is asked for), and the decoding of
// the PNG files from memory by the replay's decoder, by cv::imdecode and by
// the LodePNG route the replay used before (8-bit RGBA, then OpenCV's grey
// conversion), all of the same files.
//
// After the runs a summary prints the ratios: decoding (and probing)
// as a share of the replay's CPU, the replay's time over the engine's, the
// probe's share of the replay. Run it on one core (taskset -c 0) and on two
// (taskset -c 0,1), or give --cpus=0 or --cpus=0,1, which pins the process
// (and the decoders it starts) only after the samples are made, so that
// making them uses every core. The samples are made once per run (about a
// minute on eight cores), in a temporary folder removed at the end.

#include "sample/sample_recording.hpp"

#include "replay/internal_replay.hpp"
#include "replay/png_frame.hpp"
#include "replay/recording_files.hpp"
#include "replay/video_probe.hpp"

#include <velmora/replay.hpp>
#include <velmora/vio.hpp>

#include "cpu_pinning.hpp"

#include <benchmark/benchmark.h>
#include <lodepng.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The frame set from which page faults count as steady state.
constexpr int kSteadyFrom = 50;

struct Samples {
    std::string parent;
    std::string video;
    std::string png;

    Samples() {
        parent = (fs::temp_directory_path() / ("velmora_bench_sample_" + std::to_string(getpid()))).string();
        fs::remove_all(parent);
        video = parent + "/video";
        png = parent + "/png";
        sample::SampleOptions options;
        options.width = 752;
        options.height = 480;
        options.focalLength = 380.0 * 752.0 / 640.0; // the default sample's field of view
        // The encoders' progress reports go to standard error: silenced.
        const int savedError = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        sample::writeSampleRecording(video, options);
        options.png = true;
        sample::writeSampleRecording(png, options);
        dup2(savedError, STDERR_FILENO);
        close(null);
        close(savedError);
    }
    ~Samples() { fs::remove_all(parent); }
};

const Samples &samples() {
    static const Samples made;
    return made;
}

const std::string &folderOf(bool png) { return png ? samples().png : samples().video; }

// CPU seconds of this process's threads and of its waited-for children, and
// minor page faults of this process.
struct Usage {
    Clock::time_point wall = Clock::now();
    double cpu = 0;
    double childCpu = 0;
    long minorFaults = 0;

    static Usage now() {
        Usage usage;
        rusage self{};
        rusage children{};
        getrusage(RUSAGE_SELF, &self);
        getrusage(RUSAGE_CHILDREN, &children);
        const auto seconds = [](const rusage &u) {
            return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
        };
        usage.cpu = seconds(self);
        usage.childCpu = seconds(children);
        usage.minorFaults = self.ru_minflt;
        return usage;
    }
};

double secondsBetween(const Usage &a, const Usage &b) { return std::chrono::duration<double>(b.wall - a.wall).count(); }

enum class Mode { REPLAY, DECODING, ENGINE };

struct Measured {
    double wallMsPerFrameSet = 0;
    double cpuMsPerFrameSet = 0;
    double childCpuMsPerFrameSet = 0; // of that, the decoder and probe processes'
    double steadyFaultsPerFrameSet = 0;
    double wallSeconds = 0;
    double cpuSeconds = 0;
    int frameSets = 0;
};

// Results by name, for the summary.
std::map<std::string, Measured> &results() {
    static std::map<std::string, Measured> byName;
    return byName;
}

Measured replayOnce(bool png, Mode mode) {
    const Usage start = Usage::now();
    velmora::Vio::Builder vioBuilder = velmora::Vio::builder();
    if (mode == Mode::ENGINE) vioBuilder.setConfigurationYAML("replayPreloadVideo: true\n");
    std::unique_ptr<velmora::Replay> replay = velmora::Replay::builder(folderOf(png), std::move(vioBuilder)).build();
    replay->setPlaybackSpeed(-1.0);
    replay->setDryRun(mode == Mode::DECODING);
    std::atomic<int> frameSets{0};
    std::atomic<long> steadyStartFaults{0};
    std::atomic<long> lastFaults{0};
    dynamic_cast<InternalReplay &>(*replay).setAuxiliaryCallback([&](const odometry::InputRecord &record, double) {
        if (!record.frames) return;
        const int count = ++frameSets;
        rusage self{};
        getrusage(RUSAGE_SELF, &self);
        if (count == kSteadyFrom) steadyStartFaults = self.ru_minflt;
        lastFaults = self.ru_minflt;
    });
    const Usage running = Usage::now();
    replay->runReplay();
    const Usage ran = Usage::now();
    replay.reset();
    const Usage end = Usage::now();

    Measured m;
    m.frameSets = frameSets;
    const double frames = std::max(1, m.frameSets);
    if (mode == Mode::ENGINE) {
        // The preloading happened while the replay was built: only the run.
        m.wallSeconds = secondsBetween(running, ran);
        m.cpuSeconds = ran.cpu - running.cpu;
    } else {
        m.wallSeconds = secondsBetween(start, end);
        m.cpuSeconds = (end.cpu - start.cpu) + (end.childCpu - start.childCpu);
        m.childCpuMsPerFrameSet = 1000.0 * (end.childCpu - start.childCpu) / frames;
    }
    m.wallMsPerFrameSet = 1000.0 * m.wallSeconds / frames;
    m.cpuMsPerFrameSet = 1000.0 * m.cpuSeconds / frames;
    if (m.frameSets > kSteadyFrom) {
        m.steadyFaultsPerFrameSet = double(lastFaults - steadyStartFaults) / double(m.frameSets - kSteadyFrom);
    }
    return m;
}

void BM_Replay(benchmark::State &state, bool png, Mode mode, const char *name) {
    samples();
    Measured sum;
    int runs = 0;
    for (auto _ : state) {
        const Measured m = replayOnce(png, mode);
        state.SetIterationTime(m.wallSeconds);
        sum.wallMsPerFrameSet += m.wallMsPerFrameSet;
        sum.cpuMsPerFrameSet += m.cpuMsPerFrameSet;
        sum.childCpuMsPerFrameSet += m.childCpuMsPerFrameSet;
        sum.steadyFaultsPerFrameSet += m.steadyFaultsPerFrameSet;
        sum.wallSeconds += m.wallSeconds;
        sum.cpuSeconds += m.cpuSeconds;
        sum.frameSets = m.frameSets;
        ++runs;
    }
    Measured mean = sum;
    mean.wallMsPerFrameSet /= runs;
    mean.cpuMsPerFrameSet /= runs;
    mean.childCpuMsPerFrameSet /= runs;
    mean.steadyFaultsPerFrameSet /= runs;
    mean.wallSeconds /= runs;
    mean.cpuSeconds /= runs;
    results()[name] = mean;
    state.counters["wall_ms_per_frame_set"] = mean.wallMsPerFrameSet;
    state.counters["cpu_ms_per_frame_set"] = mean.cpuMsPerFrameSet;
    state.counters["child_cpu_ms_per_frame_set"] = mean.childCpuMsPerFrameSet;
    state.counters["steady_minflt_per_frame_set"] = mean.steadyFaultsPerFrameSet;
    state.counters["frame_sets"] = mean.frameSets;
}
BENCHMARK_CAPTURE(BM_Replay, PngReplay, true, Mode::REPLAY, "png replay")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Replay, PngDecoding, true, Mode::DECODING, "png decoding")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Replay, PngEngine, true, Mode::ENGINE, "png engine")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Replay, VideoReplay, false, Mode::REPLAY, "video replay")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Replay, VideoDecoding, false, Mode::DECODING, "video decoding")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Replay, VideoEngine, false, Mode::ENGINE, "video engine")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// The probe of both video streams, as a replay makes it when it needs the
// streams' frame rates (the recording's frame times give none).
void BM_ProbeVideoStreams(benchmark::State &state) {
    samples();
    double wall = 0;
    double cpu = 0;
    int runs = 0;
    for (auto _ : state) {
        const Usage start = Usage::now();
        for (const char *name : {"data.mkv", "data2.mkv"}) {
            benchmark::DoNotOptimize(probeVideoStream(samples().video + "/" + name));
        }
        const Usage end = Usage::now();
        state.SetIterationTime(secondsBetween(start, end));
        wall += secondsBetween(start, end);
        cpu += (end.cpu - start.cpu) + (end.childCpu - start.childCpu);
        ++runs;
    }
    Measured m;
    m.wallSeconds = wall / runs;
    m.cpuSeconds = cpu / runs;
    results()["video probe"] = m;
    state.counters["cpu_ms"] = 1000.0 * m.cpuSeconds;
}
BENCHMARK(BM_ProbeVideoStreams)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Every picture of the PNG sample's two cameras, as file bytes.
const std::vector<std::vector<std::uint8_t>> &pngFiles() {
    static const std::vector<std::vector<std::uint8_t>> files = [] {
        std::vector<std::vector<std::uint8_t>> all;
        for (const char *camera : {"frames1", "frames2"}) {
            for (int k = 0;; ++k) {
                char name[32];
                std::snprintf(name, sizeof(name), "/%08d.png", k);
                std::vector<std::uint8_t> bytes;
                if (!readWholeFile(samples().png + "/" + camera + name, bytes)) break;
                all.push_back(std::move(bytes));
            }
        }
        return all;
    }();
    return files;
}

// Decoding only (the files are in memory), per frame set of two pictures:
// the replay's decoder, cv::imdecode and the LodePNG route take turns file by
// file (in a rotating order), so that a change in the machine's load falls
// on all three alike.
void BM_PngDecode(benchmark::State &state) {
    const auto &files = pngFiles();
    PngDecoder replayDecoder;
    cv::Mat ours;
    cv::Mat theirs;
    cv::Mat lodes;
    double seconds[3] = {0, 0, 0};
    const auto timed = [&](int which, const std::vector<std::uint8_t> &bytes) {
        const Clock::time_point start = Clock::now();
        if (which == 0) {
            unsigned width = 0;
            unsigned height = 0;
            if (replayDecoder.decode(bytes.data(), bytes.size(), 8, ours, &width, &height) != 0) {
                state.SkipWithError("decoding failed");
            }
        } else if (which == 1) {
            theirs = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
        } else {
            lodepng::State lode;
            lode.info_raw.colortype = LCT_RGBA;
            lode.info_raw.bitdepth = 8;
            std::vector<std::uint8_t> rgba;
            unsigned width = 0;
            unsigned height = 0;
            lodepng::decode(rgba, width, height, lode, bytes);
            cv::cvtColor(cv::Mat(int(height), int(width), CV_8UC4, rgba.data()), lodes, cv::COLOR_RGBA2GRAY);
        }
        seconds[which] += std::chrono::duration<double>(Clock::now() - start).count();
    };
    int runs = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        for (std::size_t i = 0; i < files.size(); ++i) {
            for (int k = 0; k < 3; ++k) timed(int((i + std::size_t(k)) % 3), files[i]);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        ++runs;
    }
    // The same pictures from all three.
    if (cv::countNonZero(ours != theirs) != 0 || cv::countNonZero(ours != lodes) != 0) {
        state.SkipWithError("the decoders disagree");
    }
    const double frameSets = double(runs) * double(files.size()) / 2.0;
    const char *names[3] = {"decode replay", "decode imdecode", "decode lodepng"};
    const char *counters[3] = {"replay_ms_per_frame_set", "imdecode_ms_per_frame_set", "lodepng_ms_per_frame_set"};
    for (int k = 0; k < 3; ++k) {
        Measured m;
        m.wallMsPerFrameSet = 1000.0 * seconds[k] / frameSets;
        results()[names[k]] = m;
        state.counters[counters[k]] = m.wallMsPerFrameSet;
    }
}
BENCHMARK(BM_PngDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void printSummary() {
    const auto &r = results();
    const auto has = [&](const char *name) { return r.count(name) > 0; };
    std::printf("\nSummary (per frame set; CPU includes the decoder and probe processes)\n");
    for (const char *kind : {"png", "video"}) {
        const std::string replay = std::string(kind) + " replay";
        const std::string decoding = std::string(kind) + " decoding";
        const std::string engine = std::string(kind) + " engine";
        if (!has(replay.c_str()) || !has(decoding.c_str()) || !has(engine.c_str())) continue;
        const Measured &whole = r.at(replay);
        const Measured &decode = r.at(decoding);
        const Measured &alone = r.at(engine);
        std::printf("%-5s replay %.2f ms wall, %.2f ms CPU; decoding %.2f ms CPU (%.1f %% of the replay's CPU; "
                    "%.2f ms of it in decoder processes); engine alone %.2f ms wall; replay / engine %.3f; steady "
                    "page faults %.1f (replay), %.1f (decoding)\n",
            kind, whole.wallMsPerFrameSet, whole.cpuMsPerFrameSet, decode.cpuMsPerFrameSet,
            100.0 * decode.cpuMsPerFrameSet / whole.cpuMsPerFrameSet, decode.childCpuMsPerFrameSet,
            alone.wallMsPerFrameSet,
            whole.wallMsPerFrameSet / alone.wallMsPerFrameSet, whole.steadyFaultsPerFrameSet,
            decode.steadyFaultsPerFrameSet);
    }
    if (has("video probe") && has("video replay")) {
        const Measured &probe = r.at("video probe");
        const Measured &whole = r.at("video replay");
        std::printf("probe of both streams (made only where a frame rate is asked for): "
                    "%.1f ms wall, %.1f ms CPU, which would be %.2f %% of the video replay's wall time, %.2f %% of its "
                    "CPU\n",
            1000.0 * probe.wallSeconds, 1000.0 * probe.cpuSeconds, 100.0 * probe.wallSeconds / whole.wallSeconds,
            100.0 * probe.cpuSeconds / whole.cpuSeconds);
    }
    if (has("decode replay") && has("decode imdecode") && has("decode lodepng")) {
        const double ours = r.at("decode replay").wallMsPerFrameSet;
        std::printf("PNG decoding from memory: replay's decoder %.2f ms, cv::imdecode %.2f ms (ratio %.2f), "
                    "LodePNG route %.2f ms (ratio %.2f)\n",
            ours, r.at("decode imdecode").wallMsPerFrameSet, ours / r.at("decode imdecode").wallMsPerFrameSet,
            r.at("decode lodepng").wallMsPerFrameSet, ours / r.at("decode lodepng").wallMsPerFrameSet);
    }
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<int> cpus = bench::takeCpuList(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!cpus.empty()) {
        samples();
        if (!bench::pinProcess(cpus)) return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    return 0;
}
