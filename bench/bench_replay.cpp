// Replaying a recording: a generated 60-second stereo recording (the test
// renderer's textured room at 20 Hz, 320 x 200 grey, simulated IMU at
// 200 Hz, recorded through a recording-only engine as FFV1 streams) is
// replayed
//  - in dry run: records per second read, decoded and paced (at unlimited
//    speed) without reaching the engine;
//  - at full speed into a fresh engine: frames per second fed, with the
//    odometry processing each frame inside the call.
//
// The recording is made once, in a temporary folder removed at the end.
// Each iteration replays the whole recording.

#include <velmora/replay.hpp>
#include <velmora/vio.hpp>

#include "replay/internal_replay.hpp"

#include "odometry/support/synthetic_control_run.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char *kConfiguration = "useStereo: true\ntargetFrameRate: 20\ndropOldestOutputs: false\n";

struct Recording {
    std::string folder;
    int frames = 0;
    std::size_t records = 0;

    Recording() {
        velmora_test::SyntheticClipOptions options;
        options.duration = 60.0;
        options.width = 320;
        options.height = 200;
        options.focalLength = 190.0;
        velmora_test::SyntheticClip clip(options);
        clip.renderAll(3);
        folder = (std::filesystem::temp_directory_path() / ("velmora_bench_replay_" + std::to_string(getpid())))
                     .string();
        std::filesystem::remove_all(folder);
        // ffmpeg's progress report goes to standard error: silenced while
        // recording.
        const int savedError = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        {
            std::unique_ptr<velmora::Vio> vio = velmora::Vio::builder()
                                                    .setCalibrationJSON(clip.calibrationJson())
                                                    .setConfigurationYAML(std::string(kConfiguration) +
                                                                          "videoEncoderOptions: ffv1\n")
                                                    .setRecordingFolder(folder)
                                                    .setRecordingOnly(true)
                                                    .build();
            const auto &imu = clip.imu();
            std::size_t next = 0;
            for (int k = 0; k < clip.frameCount(); ++k) {
                const double t = clip.frameTime(k);
                for (; next < imu.size() && imu[next].time <= t; ++next) {
                    const auto &s = imu[next];
                    vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
                    vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
                }
                const auto &frame = clip.frame(k);
                vio->addStereoFrames(
                    t, frame[0].cols, frame[0].rows, frame[0].data, frame[1].data, velmora::ColorFormat::GRAY, k);
            }
            frames = clip.frameCount();
        }
        dup2(savedError, STDERR_FILENO);
        close(savedError);
        close(null);
    }
    ~Recording() { std::filesystem::remove_all(folder); }
};

Recording &recording() {
    static Recording instance;
    return instance;
}

void BM_ReplayDryRun(benchmark::State &state) {
    Recording &r = recording();
    std::size_t records = 0;
    for (auto _ : state) {
        std::unique_ptr<velmora::Replay> replay = velmora::Replay::builder(r.folder, velmora::Vio::builder()).build();
        auto *internal = dynamic_cast<InternalReplay *>(replay.get());
        std::atomic<std::size_t> seen{0};
        internal->setAuxiliaryCallback([&](const odometry::InputRecord &, double) { ++seen; });
        replay->setDryRun(true);
        replay->setPlaybackSpeed(-1);
        replay->runReplay();
        records = seen;
    }
    state.SetItemsProcessed(static_cast<int64_t>(records * state.iterations()));
    state.counters["records_per_second"] =
        benchmark::Counter(static_cast<double>(records * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ReplayFullSpeed(benchmark::State &state) {
    Recording &r = recording();
    std::size_t outputs = 0;
    for (auto _ : state) {
        std::unique_ptr<velmora::Replay> replay = velmora::Replay::builder(r.folder, velmora::Vio::builder()).build();
        std::atomic<std::size_t> delivered{0};
        replay->setOutputCallback([&](std::shared_ptr<const velmora::VioOutput>) { ++delivered; });
        replay->setPlaybackSpeed(-1);
        replay->runReplay();
        outputs = delivered;
    }
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(r.frames) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["outputs"] = static_cast<double>(outputs);
}

BENCHMARK(BM_ReplayDryRun)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ReplayFullSpeed)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
