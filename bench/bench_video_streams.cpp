// Video streams: what recording a picture costs the caller (raw file, x264
// and FFV1 through ffmpeg at 1280 x 800, 30 fps) and how fast recorded
// streams decode (FFV1, x264 and PNG folders at 752 x 480).
//
// Recording: each iteration hands one grey picture to the stream recorder;
// the time per iteration is the caller's cost (real time: a caller waits
// while the encoder lags and its pipe is full). "first_picture_ms" is the
// first picture, which starts the encoder and is not in the iterations. The
// counters tell whether ffmpeg keeps up: "sustained_fps" is the pictures
// written divided by the time from the first picture until the encoder has
// finished the file (closing included); a 30 fps camera needs 30 or more.
// That depends on the machine's load; "encoder_cpu_ms_per_picture" does not.
//
// Decoding: each iteration reads a whole stream of 60 frames through its
// frame reader; opening, probing and the first frame (which waits for ffmpeg
// to start) are not timed, so items per second are the steady decoding rate
// in frames per second.

#include "recorder/video_recorder.hpp"
#include "replay/frame_reader.hpp"

#include <benchmark/benchmark.h>
#include <lodepng.h>
#include <opencv2/core.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;

// A picture with smooth shading and sharp-edged blobs that move between
// frames, so that encoders see both texture and motion.
std::vector<std::uint8_t> makePicture(int width, int height, int frame) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double shade = 96 + 60 * std::sin(0.013 * x + 0.05 * frame) * std::cos(0.021 * y);
            const int u = (x + 3 * frame) / 23;
            const int v = (y + 2 * frame) / 17;
            const bool blob = ((u * 7 + v * 13) % 5) == 0;
            pixels[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>(blob ? 230 - (u % 40) : shade);
        }
    }
    return pixels;
}

// Processor time of the reaped child processes, user and system.
double childrenCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string makeScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-bench-video-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

void recordPictures(benchmark::State &state, const char *encoderOptions, bool raw) {
    const int width = 1280;
    const int height = 800;
    std::vector<std::vector<std::uint8_t>> pictures;
    for (int i = 0; i < 8; ++i) pictures.push_back(makePicture(width, height, i));

    const std::string folder = makeScratchFolder();
    const double childCpuBefore = childrenCpuSeconds();
    auto recorder = recorder::VideoRecorder::create(folder, encoderOptions, "mkv", raw);
    // The first picture starts the encoder: reported apart, not timed.
    const auto start = Clock::now();
    recorder->writeMonoFrame(width, height, pictures[0].data(), velmora::ColorFormat::GRAY, 30.0);
    state.counters["first_picture_ms"] = 1e3 * std::chrono::duration<double>(Clock::now() - start).count();
    std::size_t written = 1;
    for (auto _ : state) {
        const auto &picture = pictures[written % pictures.size()];
        if (!recorder->writeMonoFrame(width, height, picture.data(), velmora::ColorFormat::GRAY, 30.0)) {
            state.SkipWithError("picture not stored");
            break;
        }
        ++written;
    }
    const auto loopEnd = Clock::now();
    recorder.reset();
    const auto closed = Clock::now();
    const double total = std::chrono::duration<double>(closed - start).count();
    state.counters["sustained_fps"] = static_cast<double>(written) / total;
    state.counters["close_ms"] = 1e3 * std::chrono::duration<double>(closed - loopEnd).count();
    // The encoder's own processor time (its start-up included), whatever the
    // machine's load: above 33 ms per picture a single-threaded encoder
    // cannot keep up with 30 fps anywhere.
    state.counters["encoder_cpu_ms_per_picture"] =
        1e3 * (childrenCpuSeconds() - childCpuBefore) / static_cast<double>(written);
    std::filesystem::remove_all(folder);
}

void BM_RecordRaw(benchmark::State &state) { recordPictures(state, "", true); }
void BM_RecordX264Default(benchmark::State &state) { recordPictures(state, "libx264 -crf 15", false); }
void BM_RecordFfv1(benchmark::State &state) { recordPictures(state, "ffv1", false); }

// 150 pictures: five seconds of a 30 fps camera.
BENCHMARK(BM_RecordRaw)->Iterations(150)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordX264Default)->Iterations(150)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordFfv1)->Iterations(150)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr int kDecodeWidth = 752;
constexpr int kDecodeHeight = 480;
constexpr int kDecodeFrames = 60;

// The decoding inputs, written once per process and removed at exit.
struct DecodeInputs {
    std::string folder = makeScratchFolder();
    std::string ffv1 = folder + "/ffv1/data.mkv";
    std::string x264 = folder + "/x264/data.mkv";
    std::string png = folder + "/png";

    DecodeInputs() {
        for (const char *name : {"ffv1", "x264", "png"}) std::filesystem::create_directory(folder + "/" + name);
        auto lossless = recorder::VideoRecorder::create(folder + "/ffv1", "ffv1", "mkv", false);
        auto lossy = recorder::VideoRecorder::create(folder + "/x264", "libx264 -crf 15", "mkv", false);
        for (int i = 0; i < kDecodeFrames; ++i) {
            const auto picture = makePicture(kDecodeWidth, kDecodeHeight, i);
            lossless->writeMonoFrame(kDecodeWidth, kDecodeHeight, picture.data(), velmora::ColorFormat::GRAY, 30.0);
            lossy->writeMonoFrame(kDecodeWidth, kDecodeHeight, picture.data(), velmora::ColorFormat::GRAY, 30.0);
            char name[32];
            std::snprintf(name, sizeof(name), "/%08d.png", i);
            lodepng::encode(png + name, picture, kDecodeWidth, kDecodeHeight, LCT_GREY, 8);
        }
    }
    ~DecodeInputs() { std::filesystem::remove_all(folder); }
};

const DecodeInputs &decodeInputs() {
    static const DecodeInputs inputs;
    return inputs;
}

void decodeStream(benchmark::State &state, const std::string &path, bool folder) {
    VideoInputOptions options;
    options.path = path;
    options.isImageFolder = folder;
    cv::Mat frame;
    for (auto _ : state) {
        state.PauseTiming();
        auto reader = createReader(options);
        int frames = reader->readFrame(frame) ? 1 : 0;
        state.ResumeTiming();
        while (reader->readFrame(frame)) ++frames;
        state.PauseTiming();
        reader.reset();
        state.ResumeTiming();
        if (frames != kDecodeFrames) {
            state.SkipWithError("wrong frame count");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * (kDecodeFrames - 1));
}

void BM_DecodeFfv1(benchmark::State &state) { decodeStream(state, decodeInputs().ffv1, false); }
void BM_DecodeX264(benchmark::State &state) { decodeStream(state, decodeInputs().x264, false); }
void BM_DecodePng(benchmark::State &state) { decodeStream(state, decodeInputs().png, true); }

BENCHMARK(BM_DecodeFfv1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeX264)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePng)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
