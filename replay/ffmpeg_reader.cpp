#include "replay/ffmpeg_reader.hpp"

#include "core/util/child_process.hpp"
#include "core/util/logging.hpp"
#include "replay/video_probe.hpp"

#include <cstdint>
#include <limits>

namespace {

class FFMpegReader : public Reader {
public:
    FFMpegReader(const std::string &path, const std::string &filter) : path_(path) {
        if (!probeSize(path_, &width_, &height_) || !probePixelFormat(path_, &pixelFormat_)) return;
        const FfmpegOutputFormat output = ffmpegOutputFormat(pixelFormat_);
        if (!usableSize(width_, height_, output.bytesPerPixel)) {
            util::logWarn("Video %s has an unusable picture size %dx%d.", path_.c_str(), width_, height_);
            return;
        }
        matrixType_ = output.matrixType;
        colorFormat_ = output.colorFormat;
        frameBytes_ = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) *
            static_cast<std::size_t>(output.bytesPerPixel);

        util::ChildProcessOptions options;
        // ffmpeg would otherwise read keyboard commands from the host's input.
        options.input = util::ChildStream::NUL;
        options.output = util::ChildStream::PIPE;
        options.error = util::ChildStream::NUL;
        try {
            decoder_ = util::ChildProcess::start(ffmpegDecoderArguments(path_, filter, output.pixelFormat), options);
        } catch (const util::ChildProcessError &error) {
            // Starting it is the presence check: no separate "-version" run.
            if (error.stage() == util::ChildProcessError::Stage::STARTING_PROGRAM) {
                util::fatal("This video input requires `ffmpeg` to be installed.");
            }
            util::fatal("popen() failed");
        }
    }

    bool readFrame(cv::Mat &target) override {
        if (!decoder_) return false;
        target.create(height_, width_, matrixType_);
        return decoder_->readOutput(target.data, frameBytes_) == frameBytes_;
    }

    bool isOpen() const override { return decoder_ != nullptr; }

    void getSize(int *width, int *height) const override {
        int w = 0;
        int h = 0;
        if (probeSize(path_, &w, &h) && w > 0 && h > 0) {
            *width = w;
            *height = h;
        } else {
            *width = width_;
            *height = height_;
        }
    }

    bool getFps(double *fps) const override {
        *fps = probeFrameRate(path_);
        return true;
    }

    bool getColorFormat(int *format) const override {
        *format = colorFormat_;
        return true;
    }

private:
    static bool usableSize(int width, int height, int bytesPerPixel) {
        if (width <= 0 || height <= 0) return false;
        return std::int64_t(width) * height * bytesPerPixel <= std::numeric_limits<std::int32_t>::max();
    }

    const std::string path_;
    int width_ = 0;
    int height_ = 0;
    std::string pixelFormat_;
    int matrixType_ = CV_8UC3;
    int colorFormat_ = 2;
    std::size_t frameBytes_ = 0;
    std::unique_ptr<util::ChildProcess> decoder_;
};

} // namespace

std::unique_ptr<Reader> createFfmpegReader(const std::string &path, const std::string &filter) {
    return std::make_unique<FFMpegReader>(path, filter);
}

FfmpegOutputFormat ffmpegOutputFormat(const std::string &reportedPixelFormat) {
    if (reportedPixelFormat == "gray16le") return {"gray16le", CV_16UC1, 7, 2};
    if (reportedPixelFormat == "gray") return {"gray", CV_8UC1, 1, 1};
    return {"rgb24", CV_8UC3, 2, 3};
}

std::vector<std::string> ffmpegDecoderArguments(
    const std::string &path, const std::string &filter, const std::string &outputPixelFormat) {
    std::vector<std::string> arguments = {
        "ffmpeg", "-i", "file:" + path, "-f", "rawvideo", "-vcodec", "rawvideo", "-vsync", "vfr"};
    if (!filter.empty()) {
        arguments.push_back("-vf");
        arguments.push_back(filter);
    }
    for (const std::string &piece : {std::string("-pix_fmt"), outputPixelFormat, std::string("-")}) {
        arguments.push_back(piece);
    }
    return arguments;
}
