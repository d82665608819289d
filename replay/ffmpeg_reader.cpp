#include "replay/ffmpeg_reader.hpp"

#include "core/util/child_process.hpp"
#include "core/util/logging.hpp"
#include "replay/decoder_log.hpp"
#include "replay/video_probe.hpp"

#include <csignal>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

namespace {

// The output format asked for before the stream's pixel format is known: a
// camera's video (yuv420p and the like) is delivered as rgb24, only grey and
// depth streams differ, and those start over with their own format.
const char *const kFirstGuess = "rgb24";

// What the decoder may say before its first picture at most; beyond it the
// description is taken as missing.
constexpr std::size_t kReportLimit = std::size_t(1) << 22;

// The stream's frame rate text, probed when it is first asked for and kept
// for the readers that replace this one.
struct FrameRateProbe {
    std::mutex mutex;
    bool probed = false;
    std::string text;
};

class FFMpegReader : public Reader {
public:
    FFMpegReader(const std::string &path, const std::string &filter)
        : path_(path), filter_(filter), frameRate_(std::make_shared<FrameRateProbe>()), log_(path) {
        // The decoder describes its input before its first picture: started
        // at once, it spares a probe process of its own. Whatever keeps that
        // from working (no decoder, a description not in the expected form)
        // leads to the probe, as if this had not been tried, so that the
        // messages and the outcome are the probe's.
        VideoStreamFacts facts;
        if (startReportingDecoder(&facts)) {
            open(facts);
            return;
        }
        facts = probeVideoStream(path_);
        {
            std::lock_guard<std::mutex> lock(frameRate_->mutex);
            frameRate_->text = facts.frameRateText;
            frameRate_->probed = true;
        }
        open(facts);
    }

    // The stream's facts were learned before (by the reader this one
    // replaces).
    FFMpegReader(const std::string &path, const std::string &filter, const VideoStreamFacts &facts,
        std::shared_ptr<FrameRateProbe> frameRate)
        : path_(path), filter_(filter), frameRate_(std::move(frameRate)), log_(path) {
        open(facts);
    }

    bool readFrame(cv::Mat &target, PictureFacts *facts) override {
        if (!decoder_) return false;
        target.create(height_, width_, matrixType_);
        std::string errors = std::move(earlyReport_);
        earlyReport_.clear();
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
        std::string text;
        {
            // Few replays ask (the recording's frame times usually give the
            // rate): the probe runs only for them.
            std::lock_guard<std::mutex> lock(frameRate_->mutex);
            if (!frameRate_->probed) {
                frameRate_->text = probeVideoStream(path_).frameRateText;
                frameRate_->probed = true;
            }
            text = frameRate_->text;
        }
        *fps = parseFrameRate(text);
        return true;
    }

    std::unique_ptr<Reader> reopen() const override {
        return std::make_unique<FFMpegReader>(path_, filter_, facts_, frameRate_);
    }

    bool getColorFormat(int *format) const override {
        *format = colorFormat_;
        return true;
    }

private:
    // Takes the facts from the decoder's stream (a reader that knows them,
    // or the probe); leaves the reader closed when they are unusable. A
    // decoder started for them is kept when it delivers the right format.
    void open(const VideoStreamFacts &facts) {
        facts_ = facts;
        if (!parseSize(facts_.sizeText, &width_, &height_) || !parsePixelFormat(facts_.pixelFormatText, &pixelFormat_)) {
            decoder_.reset();
            return;
        }
        const FfmpegOutputFormat output = ffmpegOutputFormat(pixelFormat_);
        if (!usableSize(width_, height_, output.bytesPerPixel)) {
            decoder_.reset();
            util::logWarn("Video %s has an unusable picture size %dx%d.", path_.c_str(), width_, height_);
            return;
        }
        matrixType_ = output.matrixType;
        colorFormat_ = output.colorFormat;
        frameBytes_ = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) *
            static_cast<std::size_t>(output.bytesPerPixel);
        if (decoder_ && startedFormat_ == output.pixelFormat) {
            // Room for a whole picture: ffmpeg writes it in one go instead
            // of waiting for the reader every 64 KiB.
            decoder_->setOutputPipeCapacity(frameBytes_);
            return;
        }
        // Another format: that decoder's report is said again by the next.
        stopDecoder();
        try {
            decoder_ = startDecoder(output.pixelFormat, frameBytes_);
        } catch (const util::ChildProcessError &error) {
            // Starting it is the presence check: no separate "-version" run.
            if (error.stage() == util::ChildProcessError::Stage::STARTING_PROGRAM) {
                util::fatal("This video input requires `ffmpeg` to be installed.");
            }
            util::fatal("popen() failed");
        }
    }

    std::unique_ptr<util::ChildProcess> startDecoder(const std::string &pixelFormat, std::size_t pipeCapacity) {
        util::ChildProcessOptions options;
        // ffmpeg would otherwise read keyboard commands from the host's input.
        options.input = util::ChildStream::NUL;
        options.output = util::ChildStream::PIPE;
        options.outputPipeCapacity = pipeCapacity;
        // Read for the pictures' time stamps and passed on for its errors.
        options.error = util::ChildStream::PIPE;
        std::unique_ptr<util::ChildProcess> decoder =
            util::ChildProcess::start(ffmpegDecoderArguments(path_, filter_, pixelFormat), options);
        startedFormat_ = pixelFormat;
        earlyReport_.clear();
        return decoder;
    }

    // Starts the decoder with the first guess of the output format and reads
    // its description of the stream. False, with no decoder left, when that
    // gives no facts.
    bool startReportingDecoder(VideoStreamFacts *facts) {
        try {
            decoder_ = startDecoder(kFirstGuess, 0);
        } catch (const util::ChildProcessError &) {
            return false;
        }
        while (true) {
            const DecoderReport report = readDecoderReport(earlyReport_, path_, facts);
            if (report == DecoderReport::FOUND) return true;
            if (report == DecoderReport::UNUSABLE || earlyReport_.size() > kReportLimit ||
                decoder_->readErrorsBeforeOutput(earlyReport_) != util::ChildProcess::ErrorWait::TEXT) {
                break;
            }
        }
        stopDecoder();
        return false;
    }

    // Ends a decoder whose pictures are not wanted, with what it said.
    void stopDecoder() {
        if (decoder_) decoder_->sendSignal(SIGKILL);
        decoder_.reset();
        earlyReport_.clear();
    }

    static bool usableSize(int width, int height, int bytesPerPixel) {
        if (width <= 0 || height <= 0) return false;
        return std::int64_t(width) * height * bytesPerPixel <= std::numeric_limits<std::int32_t>::max();
    }

    const std::string path_;
    const std::string filter_;
    VideoStreamFacts facts_;
    const std::shared_ptr<FrameRateProbe> frameRate_;
    int width_ = 0;
    int height_ = 0;
    std::string pixelFormat_;
    int matrixType_ = CV_8UC3;
    int colorFormat_ = 2;
    std::size_t frameBytes_ = 0;
    DecoderLog log_;
    std::int64_t lastPosition_ = -1;
    bool orderWarned_ = false;
    // The output format the decoder was started with, and what it said
    // before its first picture (passed on with what follows).
    std::string startedFormat_;
    std::string earlyReport_;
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
    // repeated to fit a rate. One decoding thread per stream: each stream
    // has its own decoder process already, one thread decodes several times
    // faster than the engine takes pictures, and more threads only cost CPU
    // (a thread per core, ffmpeg's default, a third more on a large machine;
    // two, a tenth more than one). Decoding is exact whatever the count.
    const std::string showinfo = "showinfo@velmora=checksum=0";
    return {"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-loglevel", "level+info", "-threads", "1", "-i",
        "file:" + path, "-f",
        "rawvideo", "-vcodec", "rawvideo", "-fps_mode", "passthrough", "-vf",
        filter.empty() ? showinfo : filter + "," + showinfo, "-pix_fmt", outputPixelFormat, "-"};
}
