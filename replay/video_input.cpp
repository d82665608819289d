#include "replay/video_input.hpp"

#include "core/util/bounded_input_queue.hpp"
#include "core/util/logging.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

VideoInput::~VideoInput() = default;

namespace {

constexpr int kGray = 1;
constexpr int kRgb = 2;
constexpr int kBgr = 5;
constexpr int kBgra = 6;
constexpr int kGray16 = 7;

// Frames decoded ahead of use when decoding ahead.
constexpr size_t kDecodeAhead = 4;

class QueuedVideoInput : public VideoInput {
public:
    QueuedVideoInput(const VideoInputOptions &options, ReaderFactory makeReader)
        : options_(options), makeReader_(std::move(makeReader)) {
        reader_ = makeReader_(options_);
        int format = 0;
        if (reader_->getColorFormat(&format)) {
            readerFormat_ = format;
            // Depth images are never turned to grey.
            if (format == kGray16) {
                options_.convertToGray = false;
            } else if (options_.convertToGray) {
                format = kGray;
            }
        } else {
            util::logWarn("Failed to probe color format.");
            format = 0;
        }
        colorFormat_ = format;
        resetQueue();
    }

    ~QueuedVideoInput() override {
        // The decoding jobs use the reader: they end before it does.
        queue_.reset();
    }

    void getSize(int *width, int *height) override {
        std::lock_guard<std::mutex> lock(readerMutex_);
        reader_->getSize(width, height);
    }

    bool getFps(double *fps) override {
        std::lock_guard<std::mutex> lock(readerMutex_);
        return reader_->getFps(fps);
    }

    bool getColorFormat(int *format) override {
        // Blue-green-red pictures are delivered reordered.
        *format = colorFormat_ == kBgr || colorFormat_ == kBgra ? kRgb : colorFormat_;
        return colorFormat_ != 0;
    }

    std::shared_ptr<util::Bitmap> readFrame(int) override { return queue_->next(); }

    void setOutputSize(int width, int height) override {
        if (width >= 1 && height < 1) {
            throw std::invalid_argument(
                "Video output size " + std::to_string(width) + "x" + std::to_string(height) + " has no rows.");
        }
        outputHeight_ = height;
        outputWidth_ = width;
    }

    void preload() override {}

    void reset() override {
        queue_.reset();
        {
            std::lock_guard<std::mutex> lock(readerMutex_);
            reader_ = makeReader_(options_);
        }
        resetQueue();
    }

private:
    void resetQueue() {
        queue_ = std::make_unique<util::BoundedInputQueue<util::Bitmap>>(
            options_.decodeAhead ? kDecodeAhead : 0, [this](util::Bitmap &target) { return decodeFrame(target); },
            // An empty image tells the caller the stream has ended.
            [](util::Bitmap &target) { target.clear(); }, [] { return util::Bitmap::createEmpty(); },
            "videoInput");
    }

    // Runs on the queue's worker (or the caller's thread without decoding
    // ahead), one job at a time: the work images are the jobs' own.
    bool decodeFrame(util::Bitmap &target) {
        const int outputWidth = outputWidth_;
        const int outputHeight = outputHeight_;
        const bool resize = outputWidth >= 1;
        cv::Mat &out = target.getMat();
        cv::Mat &decoded = options_.convertToGray ? grayWorkImage_ : resize ? workImage_ : out;
        {
            std::lock_guard<std::mutex> lock(readerMutex_);
            if (!reader_->readFrame(decoded)) return false;
        }
        cv::Mat &converted = resize ? workImage_ : out;
        const bool blueFirst = readerFormat_ == kBgr || readerFormat_ == kBgra;
        if (options_.convertToGray) {
            switch (decoded.channels()) {
            case 1: decoded.copyTo(converted); break;
            case 3: cv::cvtColor(decoded, converted, blueFirst ? cv::COLOR_BGR2GRAY : cv::COLOR_RGB2GRAY); break;
            case 4: cv::cvtColor(decoded, converted, blueFirst ? cv::COLOR_BGRA2GRAY : cv::COLOR_RGBA2GRAY); break;
            default: util::fatal("invalid color format");
            }
        } else if (readerFormat_ == kBgr) {
            cv::cvtColor(decoded, decoded, cv::COLOR_BGR2RGB);
        } else if (readerFormat_ == kBgra) {
            cv::cvtColor(decoded, decoded, cv::COLOR_BGRA2RGB);
        }
        if (resize) {
            cv::resize(workImage_, out, cv::Size(outputWidth, outputHeight), 0, 0,
                colorFormat_ == kGray16 ? cv::INTER_NEAREST : cv::INTER_CUBIC);
        }
        return true;
    }

    VideoInputOptions options_;
    ReaderFactory makeReader_;
    std::mutex readerMutex_;
    std::unique_ptr<Reader> reader_;
    int readerFormat_ = 0;
    cv::Mat workImage_;
    cv::Mat grayWorkImage_;
    std::atomic<int> outputWidth_{-1};
    std::atomic<int> outputHeight_{-1};
    int colorFormat_ = 0;
    std::unique_ptr<util::BoundedInputQueue<util::Bitmap>> queue_;
};

class PreloadedVideoInput : public VideoInput {
public:
    PreloadedVideoInput(const VideoInputOptions &options, ReaderFactory makeReader)
        : path_(options.path), preloadLast_(options.preloadLast) {
        // Preloaded images are kept grey (or 16-bit depth) and decoded on the
        // calling thread.
        VideoInputOptions sourceOptions = options;
        sourceOptions.convertToGray = true;
        sourceOptions.decodeAhead = false;
        source_ = std::make_unique<QueuedVideoInput>(sourceOptions, std::move(makeReader));
        source_->getSize(&width_, &height_);
        hasFps_ = source_->getFps(&fps_);
        hasColorFormat_ = source_->getColorFormat(&colorFormat_);
    }

    void getSize(int *width, int *height) override {
        *width = width_;
        *height = height_;
    }

    bool getFps(double *fps) override {
        *fps = fps_;
        return hasFps_;
    }

    bool getColorFormat(int *format) override {
        *format = colorFormat_;
        return hasColorFormat_;
    }

    std::shared_ptr<util::Bitmap> readFrame(int frameNumber) override {
        if (frameNumber < 0) {
            throw std::runtime_error(
                "Negative frame number " + std::to_string(frameNumber) + " given to preloaded video input");
        }
        const auto found = frames_.find(frameNumber);
        if (found == frames_.end()) {
            throw std::runtime_error("Frame " + std::to_string(frameNumber) + " missing from preloaded video input");
        }
        return found->second;
    }

    void setOutputSize(int width, int height) override {
        if (source_) source_->setOutputSize(width, height);
    }

    void preload() override {
        if (!source_) return;
        // With preloadLast N >= 1, frames 0 to N: N + 1 frames.
        for (int i = 0; preloadLast_ < 1 || i <= preloadLast_; ++i) {
            const std::shared_ptr<util::Bitmap> image = source_->readFrame(-1);
            if (image->getWidth() == 0 && image->getHeight() == 0) break;
            // A copy: the source's images are pooled and reused.
            frames_.emplace(i, image->clone());
        }
        source_.reset();
    }

    void reset() override {}

private:
    std::unique_ptr<QueuedVideoInput> source_;
    std::map<int, std::shared_ptr<util::Bitmap>> frames_;
    int width_ = 0;
    int height_ = 0;
    double fps_ = 0;
    bool hasFps_ = false;
    int colorFormat_ = 0;
    bool hasColorFormat_ = false;
    std::string path_;
    int preloadLast_ = 0;
};

} // namespace

std::unique_ptr<VideoInput> createVideoInput(const VideoInputOptions &options, ReaderFactory makeReader) {
    if (options.preload) return std::make_unique<PreloadedVideoInput>(options, std::move(makeReader));
    return std::make_unique<QueuedVideoInput>(options, std::move(makeReader));
}

std::unique_ptr<VideoInput> createVideoInput(const VideoInputOptions &options) {
    return createVideoInput(options, createReader);
}
