#include "replay/ffmpeg_reader.hpp"

#include "core/util/child_process.hpp"
#include "core/util/logging.hpp"
#include "replay/decoder_log.hpp"
#include "replay/video_probe.hpp"

#include <cstdint>
#include <limits>

namespace {

class FFMpegReader : public Reader {
public:
    FFMpegReader(const std::string &path, const std::string &filter)
        : FFMpegReader(path, filter, probeVideoStream(path)) {}

    // The stream's facts were probed before (by the reader this one
    // replaces).
    FFMpegReader(const std::string &path, const std::string &filter, VideoStreamFacts facts)
        : path_(path), filter_(filter), facts_(std::move(facts)), log_(path) {
        if (!parseSize(facts_.sizeText, &width_, &height_) || !parsePixelFormat(facts_.pixelFormatText, &pixelFormat_)) {
            return;
        }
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
        // Room for a whole picture: ffmpeg writes it in one go instead of
        // waiting for the reader every 64 KiB.
        options.outputPipeCapacity = frameBytes_;
        // Read for the pictures' time stamps and passed on for its errors.
        options.error = util::ChildStream::PIPE;
        try {
            decoder_ = util::ChildProcess::start(ffmpegDecoderArguments(path_, filter_, output.pixelFormat), options);
        } catch (const util::ChildProcessError &error) {
            // Starting it is the presence check: no separate "-version" run.
            if (error.stage() == util::ChildProcessError::Stage::STARTING_PROGRAM) {
                util::fatal("This video input requires `ffmpeg` to be installed.");
            }
            util::fatal("popen() failed");
        }
    }

    bool readFrame(cv::Mat &target, PictureFacts *facts) override {
        if (!decoder_) return false;
        target.create(height_, width_, matrixType_);
        std::string errors;
        const std::size_t got = decoder_->readOutputAndErrors(target.data, frameBytes_, errors);
        log_.add(errors);
        if (got != frameBytes_) return false;
        // The picture's line was written before its pixels, so it is here.
        PictureFacts found;
        if (!log_.nextPicture(&found)) found.position = -1;
        if (found.position < 0) {
            if (!orderWarned_) {
                util::logWarn("Video %s gives its pictures no usable time (no frame rate or time stamps); they are "
                              "matched to frame records by their order.",
                    path_.c_str());
                orderWarned_ = true;
            }
            found.position = lastPosition_ + 1;
        }
        lastPosition_ = found.position;
        *facts = found;
        return true;
    }

    bool isOpen() const override { return decoder_ != nullptr; }

    void getSize(int *width, int *height) const override {
        *width = width_;
        *height = height_;
    }

    bool getFps(double *fps) const override {
        *fps = parseFrameRate(facts_.frameRateText);
        return true;
    }

    std::unique_ptr<Reader> reopen() const override {
        return std::make_unique<FFMpegReader>(path_, filter_, facts_);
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
    const std::string filter_;
    const VideoStreamFacts facts_;
    int width_ = 0;
    int height_ = 0;
    std::string pixelFormat_;
    int matrixType_ = CV_8UC3;
    int colorFormat_ = 2;
    std::size_t frameBytes_ = 0;
    DecoderLog log_;
    std::int64_t lastPosition_ = -1;
    bool orderWarned_ = false;
    // Declared last: destroyed (stopped) before the log reports.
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
    // The log level tags every message; showinfo (last, so that it sees
    // exactly the pictures delivered) reports each picture's time stamp;
    // passthrough delivers every decoded picture once, never dropped or
    // repeated to fit a rate. Two decoding threads per stream: a thread per
    // core (ffmpeg's default) costs a third more CPU on a large machine for
    // no picture sooner than the engine wants it, and decoding is exact
    // whatever the thread count.
    const std::string showinfo = "showinfo@velmora=checksum=0";
    return {"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-loglevel", "level+info", "-threads", "2", "-i",
        "file:" + path, "-f",
        "rawvideo", "-vcodec", "rawvideo", "-fps_mode", "passthrough", "-vf",
        filter.empty() ? showinfo : filter + "," + showinfo, "-pix_fmt", outputPixelFormat, "-"};
}
