#include "replay/video_input.hpp"

#include "core/util/bounded_input_queue.hpp"
#include "core/util/logging.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <set>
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

// One decoding job's result.
struct DecodedPicture {
    std::unique_ptr<util::Bitmap> image = util::Bitmap::createEmpty();
    PictureFacts facts;
    bool ended = false; // the stream had no further picture
};

std::shared_ptr<util::Bitmap> emptyImage() { return util::Bitmap::createEmpty(); }

// Whether the stream lost pictures that its time stamps do not place (see
// the header); says so once when it did. Two positions of slack: a container
// may state its duration up to the last picture's start instead of its end.
bool picturesUnplaced(const VideoInputOptions &options, const PictureFacts &facts) {
    const std::int64_t recorded = options.recordedPictures;
    if (recorded < 0 || facts.streamPositions < 0 || facts.streamPositions + 1 >= recorded) return false;
    util::logWarn("Video %s holds pictures for %lld positions by its container's duration, where the recording "
                  "names %lld, and its time stamps do not say which pictures are missing (was it re-encoded?): "
                  "none of its pictures can be matched to a frame record.",
        options.path.c_str(), static_cast<long long>(facts.streamPositions), static_cast<long long>(recorded));
    return true;
}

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

    std::shared_ptr<util::Bitmap> readFrame(int position) override {
        if (!options_.matchByPosition) {
            const std::shared_ptr<DecodedPicture> picture = queue_->next();
            state_ = picture->ended ? PictureState::ENDED : PictureState::DECODED;
            return imageOf(picture);
        }
        if (unplaced_) return none(PictureState::UNMATCHED);
        if (held_) {
            if (held_->facts.position == position) return deliver(std::move(held_));
            if (held_->facts.position > position) return none(PictureState::MISSING);
            held_.reset();
        }
        while (!ended_) {
            std::shared_ptr<DecodedPicture> picture = queue_->next();
            if (picture->ended) {
                ended_ = true;
                break;
            }
            if (picturesUnplaced(options_, picture->facts)) {
                unplaced_ = true;
                return none(PictureState::UNMATCHED);
            }
            // Pictures before the position belong to no frame that is asked
            // for (the frame was skipped, or the picture is a repeat).
            if (picture->facts.position < position) continue;
            if (picture->facts.position == position) return deliver(std::move(picture));
            // Kept for a later position; a copy, since the queue's pictures
            // are pooled and reused.
            held_ = std::make_shared<DecodedPicture>();
            held_->facts = picture->facts;
            held_->image = picture->image->clone();
            return none(PictureState::MISSING);
        }
        return none(PictureState::ENDED);
    }

    PictureState lastState() const override { return state_; }

    const std::string &path() const override { return options_.path; }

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
            // The stream is the same: what the reader learned of it stays.
            std::unique_ptr<Reader> fresh = reader_->reopen();
            if (fresh && !fresh->isOpen()) throw std::runtime_error("Could not open video: " + options_.path);
            reader_ = fresh ? std::move(fresh) : makeReader_(options_);
        }
        held_.reset();
        ended_ = false;
        unplaced_ = false;
        resetQueue();
    }

    // The next decoded picture, in stream order, for a preloading input.
    std::shared_ptr<DecodedPicture> nextDecoded() { return queue_->next(); }

private:
    // The picture's image, kept alive with its pooled picture.
    static std::shared_ptr<util::Bitmap> imageOf(const std::shared_ptr<DecodedPicture> &picture) {
        return std::shared_ptr<util::Bitmap>(picture, picture->image.get());
    }

    std::shared_ptr<util::Bitmap> deliver(std::shared_ptr<DecodedPicture> picture) {
        if (picture->facts.damaged) return none(PictureState::DAMAGED);
        state_ = PictureState::DECODED;
        return imageOf(picture);
    }

    std::shared_ptr<util::Bitmap> none(PictureState state) {
        state_ = state;
        return emptyImage();
    }

    void resetQueue() {
        queue_ = std::make_unique<util::BoundedInputQueue<DecodedPicture>>(
            options_.decodeAhead ? kDecodeAhead : 0,
            [this](DecodedPicture &target) { return decodeFrame(target); },
            // An empty image tells the caller the stream has ended.
            [](DecodedPicture &target) {
                target.image->clear();
                target.ended = true;
            },
            [] { return std::make_unique<DecodedPicture>(); }, "videoInput");
    }

    // Runs on the queue's worker (or the caller's thread without decoding
    // ahead), one job at a time: the work images are the jobs' own.
    bool decodeFrame(DecodedPicture &target) {
        target.ended = false;
        target.facts = PictureFacts();
        const int outputWidth = outputWidth_;
        const int outputHeight = outputHeight_;
        const bool resize = outputWidth >= 1;
        cv::Mat &out = target.image->getMat();
        // Grey pictures need no conversion to grey: they are read straight
        // into the delivered image (or the one to resize), not copied there.
        const bool toGray = options_.convertToGray && readerFormat_ != kGray;
        cv::Mat &decoded = toGray ? grayWorkImage_ : resize ? workImage_ : out;
        {
            std::lock_guard<std::mutex> lock(readerMutex_);
            if (!reader_->readFrame(decoded, &target.facts)) return false;
        }
        if (target.facts.damaged || decoded.empty()) {
            // Its pixels are not the recorded ones: nothing to convert.
            target.facts.damaged = true;
            target.image->clear();
            return true;
        }
        cv::Mat &converted = resize ? workImage_ : out;
        const bool blueFirst = readerFormat_ == kBgr || readerFormat_ == kBgra;
        if (options_.convertToGray) {
            switch (decoded.channels()) {
            case 1:
                if (&decoded != &converted) decoded.copyTo(converted);
                break;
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
    // A picture decoded before its position was asked for.
    std::shared_ptr<DecodedPicture> held_;
    bool ended_ = false;
    // The stream lost pictures that its time stamps do not place.
    bool unplaced_ = false;
    PictureState state_ = PictureState::DECODED;
    std::unique_ptr<util::BoundedInputQueue<DecodedPicture>> queue_;
};

class PreloadedVideoInput : public VideoInput {
public:
    PreloadedVideoInput(const VideoInputOptions &options, ReaderFactory makeReader)
        : options_(options), path_(options.path), preloadLast_(options.preloadLast),
          byPosition_(options.matchByPosition) {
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
        if (preloadLast_ >= 1 && frameNumber > preloadLast_) {
            throw std::runtime_error("Frame " + std::to_string(frameNumber) + " missing from preloaded video input");
        }
        if (unplaced_) {
            state_ = PictureState::UNMATCHED;
            return emptyImage();
        }
        const auto found = frames_.find(frameNumber);
        if (found != frames_.end()) {
            state_ = PictureState::DECODED;
            return found->second;
        }
        if (damaged_.count(frameNumber)) {
            state_ = PictureState::DAMAGED;
        } else if (frameNumber > lastPosition_) {
            state_ = PictureState::ENDED;
        } else {
            state_ = PictureState::MISSING;
        }
        return emptyImage();
    }

    PictureState lastState() const override { return state_; }

    const std::string &path() const override { return path_; }

    void setOutputSize(int width, int height) override {
        if (source_) source_->setOutputSize(width, height);
    }

    void preload() override {
        if (!source_) return;
        // With preloadLast N >= 1, positions 0 to N: N + 1 frames.
        for (std::int64_t count = 0;; ++count) {
            const std::shared_ptr<DecodedPicture> picture = source_->nextDecoded();
            if (picture->ended) break;
            if (byPosition_ && picturesUnplaced(options_, picture->facts)) {
                unplaced_ = true;
                break;
            }
            const std::int64_t position = byPosition_ ? picture->facts.position : count;
            if (preloadLast_ >= 1 && position > preloadLast_) break;
            if (position < 0 || position > std::numeric_limits<int>::max()) continue;
            const int key = static_cast<int>(position);
            lastPosition_ = std::max(lastPosition_, key);
            if (picture->facts.damaged) {
                damaged_.insert(key);
                continue;
            }
            // A copy: the source's images are pooled and reused. The first
            // picture of a position is kept.
            frames_.emplace(key, picture->image->clone());
        }
        source_.reset();
    }

    void reset() override {}

private:
    VideoInputOptions options_;
    std::unique_ptr<QueuedVideoInput> source_;
    std::map<int, std::shared_ptr<util::Bitmap>> frames_;
    std::set<int> damaged_;
    int lastPosition_ = -1;
    bool unplaced_ = false;
    PictureState state_ = PictureState::DECODED;
    int width_ = 0;
    int height_ = 0;
    double fps_ = 0;
    bool hasFps_ = false;
    int colorFormat_ = 0;
    bool hasColorFormat_ = false;
    std::string path_;
    int preloadLast_ = 0;
    bool byPosition_ = true;
};

class UnreadableVideoInput : public VideoInput {
public:
    UnreadableVideoInput(std::string path, PictureState state) : path_(std::move(path)), state_(state) {}

    void getSize(int *width, int *height) override {
        *width = 0;
        *height = 0;
    }
    bool getFps(double *) override { return false; }
    bool getColorFormat(int *format) override {
        *format = 0;
        return false;
    }
    std::shared_ptr<util::Bitmap> readFrame(int) override { return emptyImage(); }
    PictureState lastState() const override { return state_; }
    const std::string &path() const override { return path_; }
    void setOutputSize(int, int) override {}
    void preload() override {}
    void reset() override {}

private:
    std::string path_;
    PictureState state_;
};

} // namespace

std::unique_ptr<VideoInput> createVideoInput(const VideoInputOptions &options, ReaderFactory makeReader) {
    if (options.preload) return std::make_unique<PreloadedVideoInput>(options, std::move(makeReader));
    return std::make_unique<QueuedVideoInput>(options, std::move(makeReader));
}

std::unique_ptr<VideoInput> createVideoInput(const VideoInputOptions &options) {
    return createVideoInput(options, createReader);
}

std::unique_ptr<VideoInput> createUnreadableVideoInput(const std::string &path, PictureState state) {
    return std::make_unique<UnreadableVideoInput>(path, state);
}
