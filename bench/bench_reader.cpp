// Reading a recording: records per second through the data.jsonl reader of a
// generated 10-minute recording (gyroscope and accelerometer at 1 kHz each,
// stereo frame records at 20 Hz: 1 212 000 lines, about 90 MB), alone and
// through the image filter that decodes both cameras' FFV1 streams
// (160 x 120 grey, 12 000 frames each) with and without decoding ahead.
//
// The recording is generated once, in a temporary folder removed at the end;
// writing the streams takes ffmpeg a minute or two, its progress report
// silenced. Each iteration reads the whole
// recording, so items per second are records per second; "frames_per_second"
// counts decoded camera images.

#include "odometry/input_record.hpp"
#include "recorder/video_recorder.hpp"
#include "replay/input_filters.hpp"
#include "replay/input_jsonl.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kSeconds = 600;
constexpr int kImuRate = 1000;
constexpr int kFrameRate = 20;
constexpr int kWidth = 160;
constexpr int kHeight = 120;

bool ffmpegFound() {
    for (const char *folder : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        if (std::filesystem::exists(std::string(folder) + "/ffmpeg")) return true;
    }
    return false;
}

// A picture with a moving diagonal pattern: enough detail that the encoder
// and decoder do real work.
cv::Mat picture(int frame, int camera) {
    cv::Mat image(kHeight, kWidth, CV_8UC1);
    for (int y = 0; y < kHeight; ++y) {
        std::uint8_t *row = image.ptr<std::uint8_t>(y);
        for (int x = 0; x < kWidth; ++x) {
            const int u = x + 2 * frame + 7 * camera;
            row[x] = static_cast<std::uint8_t>((u * 5 + y * 3) % 251 ^ ((u / 16 + y / 16) % 2 ? 0x3c : 0));
        }
    }
    return image;
}

class Recording {
public:
    Recording() : folder_(std::filesystem::temp_directory_path() / "velmora-bench-reader") {
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        writeDataJsonl();
        if (ffmpegFound()) writeStreams();
    }
    ~Recording() { std::filesystem::remove_all(folder_); }

    std::string folder() const { return folder_.string(); }
    bool hasStreams() const { return hasStreams_; }

private:
    void writeDataJsonl() {
        std::FILE *out = std::fopen((folder_ / "data.jsonl").c_str(), "w");
        std::fprintf(out, "{\"version\":\"1.0.0\"}\n");
        const int imuPerFrame = kImuRate / kFrameRate;
        int frame = 0;
        for (int i = 0; i < kSeconds * kImuRate; ++i) {
            const double t = 1000.0 + i * (1.0 / kImuRate);
            const double phase = 0.01 * i;
            std::fprintf(out, "{\"sensor\":{\"type\":\"gyroscope\",\"values\":[%.17g,%.17g,%.17g]},\"time\":%.17g}\n",
                0.1 * std::sin(phase), 0.05 * std::cos(phase), -0.02, t);
            std::fprintf(out,
                "{\"sensor\":{\"type\":\"accelerometer\",\"values\":[%.17g,%.17g,%.17g]},\"time\":%.17g}\n",
                0.3 * std::cos(phase), 9.81 + 0.1 * std::sin(phase), 0.2, t + 0.0002);
            if (i % imuPerFrame == 0) {
                std::fprintf(out,
                    "{\"frames\":[{\"cameraInd\":0,\"cameraParameters\":{\"focalLengthX\":250.0,\"focalLengthY\":"
                    "250.0,\"principalPointX\":80.0,\"principalPointY\":60.0},\"colorFormat\":\"gray\",\"height\":"
                    "%d,\"number\":%d,\"width\":%d},{\"cameraInd\":1,\"cameraParameters\":{\"focalLengthX\":250.0,"
                    "\"focalLengthY\":250.0,\"principalPointX\":80.0,\"principalPointY\":60.0},\"colorFormat\":"
                    "\"gray\",\"height\":%d,\"number\":%d,\"width\":%d}],\"number\":%d,\"time\":%.17g}\n",
                    kHeight, frame, kWidth, kHeight, frame, kWidth, frame, t + 0.0005);
                ++frame;
            }
        }
        std::fclose(out);
    }

    void writeStreams() {
        // The encoders report their progress on the standard error they
        // inherit: send it to /dev/null while they run.
        std::fflush(stderr);
        const int savedError = ::dup(2);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(null);
        writeStreamFiles();
        ::dup2(savedError, 2);
        ::close(savedError);
    }

    void writeStreamFiles() {
        auto recorder = recorder::VideoRecorder::create(folder(), "ffv1", "mkv", false);
        for (int frame = 0; frame < kSeconds * kFrameRate; ++frame) {
            const cv::Mat left = picture(frame, 0);
            const cv::Mat right = picture(frame, 1);
            if (!recorder->writeStereoFrames(
                    kWidth, kHeight, left.data, right.data, velmora::ColorFormat::GRAY, kFrameRate)) {
                return;
            }
        }
        hasStreams_ = true;
    }

    std::filesystem::path folder_;
    bool hasStreams_ = false;
};

Recording &recording() {
    static Recording instance;
    return instance;
}

void BM_ReadRecords(benchmark::State &state) {
    const std::string folder = recording().folder();
    std::int64_t records = 0;
    for (auto _ : state) {
        auto input = createInputJSONL(folder, nullptr);
        odometry::InputRecord record;
        while (input->next(record)) ++records;
    }
    state.SetItemsProcessed(records);
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Arg: decode ahead (1) or on the reading thread (0).
void BM_ReadRecordsWithImages(benchmark::State &state) {
    if (!recording().hasStreams()) {
        state.SkipWithError("ffmpeg is not installed: no streams to decode");
        return;
    }
    const std::string folder = recording().folder();
    std::int64_t records = 0;
    std::int64_t images = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::shared_ptr<odometry::InputI> input = createInputJSONL(folder, nullptr);
        std::vector<int> cameraIndices = {0, 1};
        VideoSetup setup;
        for (int camera : cameraIndices) {
            VideoInputOptions options;
            bool isImageFolder = false;
            options.path = input->getVideoPath(camera, &isImageFolder);
            options.isImageFolder = isImageFolder;
            options.decodeAhead = state.range(0) != 0;
            setup.videoInputs[camera] = createVideoInput(options);
            setup.cameraInfos[camera] = CameraInfo{kWidth, kHeight, kWidth, kHeight, 1.0};
        }
        InputFilterPtr filter = createFilterReadImages(input, &cameraIndices, std::move(setup), true, false);
        state.ResumeTiming();
        odometry::InputRecord record;
        while (filter->next(record)) {
            ++records;
            if (record.images) images += static_cast<std::int64_t>(record.images->size());
        }
    }
    state.SetItemsProcessed(records);
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(images), benchmark::Counter::kIsRate);
    if (images != 2LL * kSeconds * kFrameRate * state.iterations()) state.SkipWithError("images missing");
}
BENCHMARK(BM_ReadRecordsWithImages)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
