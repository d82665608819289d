// The recorder: what each record operation costs its caller, and how many
// data.jsonl lines the writer thread gets out per second.
//
// BM_CallerImuSample: one gyroscope sample per iteration; the time is what
// the engine's input thread pays (copy and queue; the line is built and
// written on the writer thread meanwhile).
//
// BM_CallerStereoFrame: one 752 x 480 grey stereo pair per iteration into raw
// streams (the pictures are written on the caller's thread; encoded streams
// add the encoder's pipe, see bench_video_streams).
//
// BM_Session: a recording of two seconds of a 1 kHz IMU (accelerometer and
// gyroscope lines) with 30 Hz stereo frames into raw streams, fed as fast as
// possible, then closed (every line written). Items are data.jsonl lines, so
// items per second are lines per second of the whole recording;
// "caller_us_per_input" is the caller's mean cost per record operation and
// "faster_than_real_time" how many times faster than the sensors the
// recording was made.
//
// BM_WriterThroughput: 100 000 gyroscope lines queued at once, then closed:
// the writer thread's own rate in lines per second.

#include "codegen/parameters.hpp"
#include "recorder/recorder.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using velmora::ColorFormat;

constexpr int kWidth = 752;
constexpr int kHeight = 480;

std::string benchFolder() {
    return (std::filesystem::temp_directory_path() / ("velmora-bench-recorder-" + std::to_string(::getpid())))
        .string();
}

odometry::Parameters rawStreams() {
    odometry::Parameters parameters;
    parameters.odometry.recordRawStreams = true;
    return parameters;
}

// Each recording in a new folder, outside the timing (a recorder warns when
// it replaces a recording).
void startAfresh(benchmark::State &state, const std::string &folder) {
    state.PauseTiming();
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
}

std::vector<std::uint8_t> picture(int seed) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kWidth) * kHeight);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 31 + seed) >> 3);
    return pixels;
}

void BM_CallerImuSample(benchmark::State &state) {
    const std::string folder = benchFolder();
    auto recorder = recorder::Recorder::create(folder, rawStreams());
    double time = 0;
    for (auto _ : state) {
        recorder->recordGyro(time, {0.01, -0.02, 0.03});
        time += 0.001;
    }
    recorder.reset();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_CallerImuSample);

void BM_CallerStereoFrame(benchmark::State &state) {
    const std::string folder = benchFolder();
    const std::vector<std::uint8_t> left = picture(1);
    const std::vector<std::uint8_t> right = picture(2);
    const recorder::Intrinsics intrinsics{458.0, 457.0, 367.0, 248.0};
    auto recorder = recorder::Recorder::create(folder, rawStreams());
    double time = 0;
    for (auto _ : state) {
        recorder->recordStereoFrame(time, kWidth, kHeight, left.data(), right.data(), &intrinsics, &intrinsics,
            ColorFormat::GRAY, 30.0);
        time += 1.0 / 30.0;
    }
    recorder.reset();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_CallerStereoFrame)->Unit(benchmark::kMicrosecond);

void BM_Session(benchmark::State &state) {
    constexpr int kSeconds = 2;
    constexpr int kImuRate = 1000;
    constexpr int kFrameRate = 30;
    const std::string folder = benchFolder();
    const std::vector<std::uint8_t> left = picture(3);
    const std::vector<std::uint8_t> right = picture(4);
    const recorder::Intrinsics intrinsics{458.0, 457.0, 367.0, 248.0};
    const odometry::Parameters parameters = rawStreams();
    double callerSeconds = 0;
    double wallSeconds = 0;
    std::int64_t inputs = 0;
    std::int64_t lines = 0;
    for (auto _ : state) {
        startAfresh(state, folder);
        const Clock::time_point start = Clock::now();
        auto recorder = recorder::Recorder::create(folder, parameters);
        int frame = 0;
        for (int sample = 0; sample < kSeconds * kImuRate; ++sample) {
            const double time = double(sample) / kImuRate;
            recorder->recordAcc(time, {0.1, -9.81, 0.2});
            recorder->recordGyro(time, {0.01, -0.02, 0.03});
            inputs += 2;
            if (frame * kImuRate <= sample * kFrameRate) {
                recorder->recordStereoFrame(time, kWidth, kHeight, left.data(), right.data(), &intrinsics,
                    &intrinsics, ColorFormat::GRAY, kFrameRate);
                ++frame;
                ++inputs;
            }
        }
        const Clock::time_point fed = Clock::now();
        recorder.reset();
        const Clock::time_point closed = Clock::now();
        callerSeconds += std::chrono::duration<double>(fed - start).count();
        wallSeconds += std::chrono::duration<double>(closed - start).count();
        lines += 1 + kSeconds * (2 * kImuRate + kFrameRate);
    }
    state.SetItemsProcessed(lines);
    state.counters["caller_us_per_input"] = 1e6 * callerSeconds / double(inputs);
    state.counters["faster_than_real_time"] = double(state.iterations()) * kSeconds / wallSeconds;
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_Session)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriterThroughput(benchmark::State &state) {
    constexpr int kLines = 100000;
    const std::string folder = benchFolder();
    const odometry::Parameters parameters = rawStreams();
    for (auto _ : state) {
        startAfresh(state, folder);
        auto recorder = recorder::Recorder::create(folder, parameters);
        for (int i = 0; i < kLines; ++i) recorder->recordGyro(i * 0.001, {0.01 * i, -0.02, 0.03});
        recorder.reset();
    }
    state.SetItemsProcessed(state.iterations() * kLines);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_WriterThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
