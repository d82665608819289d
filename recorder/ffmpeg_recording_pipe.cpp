/*
 * Feeds raw pictures to an ffmpeg child process through its standard input and finds out
 * afterwards which of them the encoded file holds. The first write starts the encoder, and
 * finishInput can end its input early. close waits for the process while it makes progress, then
 * readBack compares the positions stored in the file with the number handed over. A stalled or
 * ended encoder fails this stream for good, and the first problem seen is the one reported. The
 * free functions build the command line and fix the frame rate's text form, which encoding and
 * reading back must share.
 */
#include "recorder/ffmpeg_recording_pipe.hpp"

#include "core/util/child_process.hpp"
#include "core/util/logging.hpp"
#include "core/util/process_utils.hpp"
#include "recorder/stream_readback.hpp"

#include <filesystem>
#include <functional>
#include <locale>
#include <optional>
#include <sstream>

namespace recorder {
namespace {

// How long a failed write waits for the encoder's exit status before the
// warning goes out without it. A stream whose reader is gone has normally
// exited already; this only bounds the wait for one that closed its input
// and lingers.
constexpr double kExitStatusWaitSeconds = 1.0;

// The classic locale keeps the decimal point a point whatever the global locale is.
std::string secondsText(double seconds) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << seconds;
    return out.str();
}

// failed_ and inputFinished_ both block further writes, but only failed_ means something went
// wrong. closed_ makes close return its stored outcome when it is called again, as the destructor
// does.
class FfmpegRecordingPipeImpl : public FfmpegRecordingPipe {
public:
    FfmpegRecordingPipeImpl(std::string path, double fps, std::string pixelFormat, int width, int height,
        int rowStride, std::string codecText, int bytesPerPixel, double stallSeconds)
        : path_(std::move(path)), fps_(fps), pixelFormat_(std::move(pixelFormat)), width_(width),
          height_(height), rowStride_(rowStride), codecText_(std::move(codecText)),
          bytesPerPixel_(bytesPerPixel), stallSeconds_(stallSeconds) {
        const bool fourChannels = pixelFormat_ == "rgb32" || pixelFormat_ == "bgr32";
        // Packed four-channel pictures lose their fourth byte before they reach ffmpeg. The format
        // and bytesPerPixel_ change together, because row sizes and the pipe capacity are computed
        // from the latter. At 640 x 480 the buffer takes 921600 bytes instead of 1228800.
        if (fourChannels && rowStride_ <= 0) {
            pixelFormat_ = pixelFormat_ == "rgb32" ? "rgb24" : "bgr24";
            dropAlpha_ = true;
            bytesPerPixel_ = 3;
            conversion_.resize(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 3);
        } else if (fourChannels) {
            util::logWarn("Recording row stride not supported with alpha channel.");
            pixelFormat_ = pixelFormat_ == "rgb32" ? "rgba" : "bgra";
        }
        // Besides its processor time, a growing file shows that the encoder
        // is alive (one that waits for a slow disk uses no processor time).
        fileSize_ = [path = path_]() -> std::int64_t {
            // Reports -1 while the file does not exist or cannot be examined, instead of throwing.
            // The lambda holds its own copy of the path.
            std::error_code error;
            const std::uintmax_t size = std::filesystem::file_size(path, error);
            return error ? -1 : static_cast<std::int64_t>(size);
        };
    }

    ~FfmpegRecordingPipeImpl() override { close(); }

    bool write(const std::uint8_t *pixels) override {
        // Covers a failed start too, so ffmpeg is not launched again for every picture.
        if (failed_ || inputFinished_) return false;
        if (!encoder_ && !startEncoder()) return false;

        const std::size_t rowBytes = static_cast<std::size_t>(bytesPerPixel_) * static_cast<std::size_t>(width_);
        const std::size_t rows = static_cast<std::size_t>(height_);
        if (dropAlpha_) {
            const std::size_t count = static_cast<std::size_t>(width_) * rows;
            std::uint8_t *out = conversion_.data();
            // Keeps the channel order: pixel 1 moves from bytes 4 to 6 to bytes 3 to 5. The buffer
            // is reused for each picture.
            for (std::size_t i = 0; i < count; ++i) {
                out[3 * i] = pixels[4 * i];
                out[3 * i + 1] = pixels[4 * i + 1];
                out[3 * i + 2] = pixels[4 * i + 2];
            }
            pixels = out;
        }
        util::WriteOutcome outcome = util::WriteOutcome::WRITTEN;
        if (rowStride_ <= 0) {
            // The stall limit is passed per call: here for the whole picture, with a row stride
            // for each row separately.
            outcome = encoder_->writeInputWithin(pixels, rowBytes * rows, stallSeconds_, fileSize_);
        } else {
            for (std::size_t row = 0; row < rows && outcome == util::WriteOutcome::WRITTEN; ++row) {
                outcome = encoder_->writeInputWithin(
                    pixels + row * static_cast<std::size_t>(rowStride_), rowBytes, stallSeconds_, fileSize_);
            }
        }
        if (outcome == util::WriteOutcome::WRITTEN) {
            // Only complete pictures count, so the counter is also the position of the next
            // picture, which readBack relies on.
            ++handedOver_;
            return true;
        }
        failed_ = true;
        if (outcome == util::WriteOutcome::STALLED) {
            // Its input ends here: should it ever go on, it finishes the
            // file with what it has; the recording does not wait for it.
            encoder_->closeInput();
            problem_ = "ffmpeg made no progress for " + secondsText(stallSeconds_) + " s";
        } else {
            util::ExitStatus status;
            // An encoder that has ended is reported with its exit status. One that still runs
            // after the wait has merely stopped reading.
            problem_ = encoder_->waitFor(kExitStatusWaitSeconds, &status)
                ? "ffmpeg ended with " + status.describe()
                : std::string("ffmpeg no longer reads its input");
        }
        util::logWarn("Recording stream %s failed: %s; later pictures of this stream are not stored.",
            path_.c_str(), problem_.c_str());
        return false;
    }

    void finishInput() override {
        // Ends the input without waiting, so a caller with several streams can let their encoders
        // finish side by side before closing each. Without an encoder the flag still keeps a later
        // write from starting one.
        if (encoder_) encoder_->closeInput();
        inputFinished_ = true;
    }

    StreamOutcome close() override {
        if (closed_) return outcome_;
        closed_ = true;
        inputFinished_ = true;
        outcome_.handedOver = handedOver_;
        outcome_.problem = problem_;
        // No encoder means no picture came or the start failed; nothing was handed over, so
        // nothing is lost. A failed start is still reported through problem_.
        if (!encoder_) return outcome_;

        bool stalled = false;
        const util::ExitStatus status = encoder_->waitWhileProgressing(stallSeconds_, fileSize_, &stalled);
        if (stalled) {
            // A problem from an earlier write is closer to the cause and is kept.
            if (outcome_.problem.empty()) outcome_.problem = "ffmpeg made no progress for " + secondsText(stallSeconds_) + " s";
            util::logWarn("ffmpeg made no progress for %s s while finishing %s; it was stopped, the file may be "
                          "incomplete.",
                secondsText(stallSeconds_).c_str(), path_.c_str());
        } else if (!status.success() && (status.exited || status.signaled)) {
            // A failed write has already logged its warning for this stream.
            if (!failed_) {
                util::logWarn("ffmpeg ended with %s while writing %s; the file may be incomplete.",
                    status.describe().c_str(), path_.c_str());
            }
            if (outcome_.problem.empty()) outcome_.problem = "ffmpeg ended with " + status.describe();
        }
        // Matters only if the file cannot be read back: then a clean end with no earlier problem
        // stands for a complete file.
        const bool trusted = !stalled && status.success() && problem_.empty();
        readBack(trusted);
        return outcome_;
    }

private:
    bool startEncoder() {
        // A missing ffmpeg would affect every stream, so it goes to util::fatal and does not just
        // fail this one.
        if (!util::isCommandAvailable("ffmpeg")) util::fatal("Recording requires `ffmpeg` to be installed.");
        util::ChildProcessOptions options;
        options.input = util::ChildStream::PIPE;
        // One picture fits the pipe, so the caller rarely waits for ffmpeg.
        options.inputPipeCapacity =
            static_cast<std::size_t>(bytesPerPixel_) * static_cast<std::size_t>(width_) * height_;
        try {
            encoder_ = util::ChildProcess::start(
                ffmpegEncoderArguments(path_, fps_, pixelFormat_, width_, height_, codecText_, kThreadCount),
                options);
        } catch (const util::ChildProcessError &error) {
            // Failing to create the pipe is fatal as well; an error at another stage fails only
            // this stream.
            if (error.stage() == util::ChildProcessError::Stage::CREATING_PIPE) util::fatal("ffmpeg: popen() failed");
            failed_ = true;
            problem_ = std::string(error.what()) + " (" + error.code().message() + ")";
            util::logWarn("Recording stream %s failed: %s; no picture of this stream is stored.", path_.c_str(),
                problem_.c_str());
            return false;
        }
        return true;
    }

    // Which handed-over pictures the finished file holds. Without ffprobe
    // the encoder's status has to do: all of them after a clean end, none
    // otherwise.
    void readBack(bool trusted) {
        // Uses the rate as ffmpeg received it, after rounding to text, and not the caller's exact
        // value. Otherwise the positions derived from it could drift over a long recording.
        const std::optional<std::vector<std::uint64_t>> stored =
            storedPicturePositions(path_, encodedFrameRate(fps_));
        if (!stored) {
            if (!trusted) outcome_.lost = lostAfter(0, handedOver_);
            return;
        }
        // Walks two ascending sequences side by side. With 5 pictures handed over and 0, 1 and 3
        // stored, position 2 meets a stored 3 and is lost, 3 matches, and 4 finds the list
        // exhausted and is lost. Duplicate stored positions are skipped.
        std::size_t next = 0;
        for (std::uint64_t position = 0; position < handedOver_; ++position) {
            while (next < stored->size() && (*stored)[next] < position) ++next;
            if (next == stored->size() || (*stored)[next] != position) outcome_.lost.push_back(position);
        }
        // Pictures can be missing even when ffmpeg ended cleanly; in the example above the message
        // reads "the file holds 3 of 5 pictures".
        if (!outcome_.lost.empty() && outcome_.problem.empty()) {
            outcome_.problem = "the file holds " + std::to_string(handedOver_ - outcome_.lost.size()) + " of " +
                std::to_string(handedOver_) + " pictures";
        }
    }

    static constexpr int kThreadCount = 1;

    const std::string path_;
    const double fps_;
    std::string pixelFormat_;
    const int width_;
    const int height_;
    const int rowStride_;
    const std::string codecText_;
    int bytesPerPixel_;
    const double stallSeconds_;
    bool dropAlpha_ = false;
    std::vector<std::uint8_t> conversion_;
    std::function<std::int64_t()> fileSize_;
    std::unique_ptr<util::ChildProcess> encoder_;
    bool failed_ = false;
    bool inputFinished_ = false;
    bool closed_ = false;
    std::uint64_t handedOver_ = 0;
    // Holds what went wrong while starting or writing. close copies it to the outcome, where later
    // findings are added only if it is empty.
    std::string problem_;
    StreamOutcome outcome_;
};

// Runs of whitespace produce no empty words. Quotes have no special meaning, so an argument
// containing a blank cannot be expressed.
std::vector<std::string> splitOnBlanks(const std::string &text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

} // namespace

std::unique_ptr<FfmpegRecordingPipe> FfmpegRecordingPipe::create(std::string path, double fps,
    std::string pixelFormat, int width, int height, int rowStride, std::string codecText, int bytesPerPixel,
    double stallSeconds) {
    return std::make_unique<FfmpegRecordingPipeImpl>(std::move(path), fps, std::move(pixelFormat), width, height,
        rowStride, std::move(codecText), bytesPerPixel, stallSeconds);
}

// Goes through the text on purpose: 29.97002997 is written as "29.97", and 29.97 is the rate the
// file gets.
double encodedFrameRate(double fps) {
    std::istringstream in(formatFrameRate(fps));
    in.imbue(std::locale::classic());
    double rate = 0;
    in >> rate;
    return rate;
}

// Default stream formatting keeps six significant digits, and the classic locale avoids a decimal
// comma that ffmpeg would not accept.
std::string formatFrameRate(double fps) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << fps;
    return out.str();
}

std::vector<std::string> ffmpegEncoderArguments(const std::string &path, double fps,
    const std::string &inputPixelFormat, int width, int height, const std::string &codecText, int threadCount) {
    // Order matters to ffmpeg: options before "-i" describe the raw input, those after it the
    // output. "-y" overwrites an existing file without asking, which would otherwise need an
    // answer on the input that carries the pictures.
    std::vector<std::string> arguments = {"ffmpeg", "-y", "-f", "rawvideo", "-hide_banner", "-loglevel", "warning",
        "-stats", "-pix_fmt", inputPixelFormat, "-s", std::to_string(width) + "x" + std::to_string(height), "-r",
        formatFrameRate(fps), "-i", "-"};
    if (codecText == "ffv1") {
        for (const char *word : {"-level", "3", "-context", "1", "-g", "1", "-coder", "1", "-slices", "24",
                 "-slicecrc", "1", "-threads"}) {
            arguments.emplace_back(word);
        }
        arguments.push_back(std::to_string(threadCount));
        for (const char *word : {"-an", "-vcodec", "ffv1"}) arguments.emplace_back(word);
    } else {
        for (const char *word : {"-pix_fmt", "yuv420p", "-an", "-c:v"}) arguments.emplace_back(word);
        // The first word follows "-c:v" and so names the encoder, the rest are its options:
        // "libx264 -crf 18" becomes three arguments. threadCount has no effect in this branch.
        for (std::string &word : splitOnBlanks(codecText)) arguments.push_back(std::move(word));
    }
    // The "file:" prefix keeps a path with a colon from being read as a protocol, and one with a
    // leading dash from being read as an option.
    arguments.push_back("file:" + path);
    return arguments;
}

} // namespace recorder
