/*
 * Sorts incoming pictures into numbered streams, opens a pipe for each stream at its first usable
 * picture and counts what was handed over or refused. The composite operations go through attempt
 * to writeFrame, which does the counting, and on to store, which checks the layout and calls the
 * pipe. The two recorder kinds at the end supply only a pixel format table and a way to open a
 * pipe. Closing ends the input of every pipe first, then collects the outcomes into reports that
 * are kept for later calls.
 */
#include "recorder/video_recorder.hpp"

#include "core/util/constant_tables.hpp"
#include "core/util/logging.hpp"
#include "recorder/binary_recording_pipe.hpp"
#include "recorder/ffmpeg_recording_pipe.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace recorder {
namespace {

using velmora::ColorFormat;

// The pixel size feeds the row check in usable before the rest is used to open a pipe.
struct PixelFormatChoice {
    std::string name;
    int bytesPerPixel = 0;
    std::string codecText; // encoded streams only
};

// Everything a later picture must share with the first of its stream.
struct PictureLayout {
    int width = 0;
    int height = 0;
    ColorFormat format = ColorFormat::NONE;
    bool depth = false;
    int rowStride = 0;

    // The pixel format name needs no comparison, since it follows from format and depth. A new
    // field that affects how pixels are read must be added here, or a differing picture would
    // reach the pipe.
    bool operator==(const PictureLayout &o) const {
        return width == o.width && height == o.height && format == o.format && depth == o.depth &&
            rowStride == o.rowStride;
    }
};

// Being noreturn lets both choosePixelFormat tables end in this call without a return value.
[[noreturn]] void unsupportedFormat(bool depth, ColorFormat format) {
    if (depth) util::fatal("Unsupported recorder depth format %d", static_cast<int>(format));
    util::fatal("Unsupported recorder color format %d", static_cast<int>(format));
}

// The writing steps and the composite operations, shared by both kinds of
// stream; the kinds differ only in their pixel format table and their pipe.
class StreamRecorder : public VideoRecorder {
public:
    StreamRecorder(std::string folder, std::string extension)
        : folder_(std::move(folder)), extension_(std::move(extension)) {}

    // The derived part is already destroyed here, so close must not call choosePixelFormat or
    // openPipe, which are pure virtual in this class.
    ~StreamRecorder() override { close(); }

    std::vector<StreamReport> close() override {
        if (closed_) return reports_;
        closed_ = true;
        // Let every encoder see the end of its input before waiting for any.
        for (auto &entry : streams_) entry.second.pipe->finishInput();
        // A stream whose pictures were all refused before a pipe was opened appears only in
        // refused_, so the numbers of both maps are merged. The set also puts the reports in
        // ascending stream order.
        std::set<int> numbers;
        for (const auto &entry : streams_) numbers.insert(entry.first);
        for (const auto &entry : refused_) numbers.insert(entry.first);
        for (int stream : numbers) {
            StreamReport report;
            report.stream = stream;
            report.file = streamFile(stream);
            const auto found = refused_.find(stream);
            if (found != refused_.end()) report.refused = found->second;
            const auto pipe = streams_.find(stream);
            // Without a pipe the outcome keeps its defaults: nothing handed over, nothing lost, no
            // problem.
            if (pipe != streams_.end()) report.outcome = pipe->second.pipe->close();
            reports_.push_back(std::move(report));
        }
        // Destroys the pipes. The counting maps stay, so handedOver and refusedPictures still
        // answer after closing.
        streams_.clear();
        return reports_;
    }

    std::uint64_t handedOver(int stream) const override {
        const auto found = handedOver_.find(stream);
        return found == handedOver_.end() ? 0 : found->second;
    }

    bool writeFrame(int width, int height, const std::uint8_t *pixels, ColorFormat format, bool depth, double fps,
        int stream, int rowStride) override {
        if (!pixels) return false;
        // The closed_ test has to come first: streams_ is empty after close, so store would take
        // the picture for a stream's first one and open the same path again.
        const bool stored = !closed_ && store(width, height, pixels, format, depth, fps, stream, rowStride);
        if (stored) {
            ++handedOver_[stream];
        } else {
            // Pictures arriving after close are counted here too, though the finished reports no
            // longer change.
            ++refused_[stream];
        }
        return stored;
    }

    std::map<int, std::uint64_t> refusedPictures() const override { return refused_; }

    std::string streamFile(int stream) const override { return streamFileName(stream, extension_); }

    bool writeMonoFrame(int width, int height, const std::uint8_t *pixels, ColorFormat format, double fps) override {
        return writeFrame(width, height, pixels, format, false, fps, 0, 0);
    }

    // The right picture is tried even when the left was refused. The result is then false although
    // the right one may be in its stream, so the two streams can differ in their number of
    // pictures.
    bool writeStereoFrames(int width, int height, const std::uint8_t *left, const std::uint8_t *right,
        ColorFormat format, double fps) override {
        bool refused = false;
        attempt(refused, width, height, left, format, false, fps, 0);
        attempt(refused, width, height, right, format, false, fps, 1);
        return (left || right) && !refused;
    }

    bool writeFeatureDepthFrame(int imageWidth, int imageHeight, int depthWidth, int depthHeight,
        const std::uint8_t *depth, ColorFormat depthFormat, const std::uint8_t *firstImage,
        const std::uint8_t *secondImage, ColorFormat imageFormat, double fps) override {
        bool refused = false;
        bool result = false;
        if (depth) {
            attempt(refused, depthWidth, depthHeight, depth, depthFormat, true, fps, 0);
            result = true;
        }
        // Without an image format the image pointers are ignored, even when they are not null.
        if (imageFormat == ColorFormat::NONE) return result && !refused;
        attempt(refused, imageWidth, imageHeight, firstImage, imageFormat, false, fps, 1);
        attempt(refused, imageWidth, imageHeight, secondImage, imageFormat, false, fps, 2);
        return !refused;
    }

    bool writeRGBDFrame(int colorWidth, int colorHeight, int depthWidth, int depthHeight, const std::uint8_t *color,
        const std::uint8_t *depth, ColorFormat colorFormat, ColorFormat depthFormat, double fps) override {
        // Checked before either write, so a missing picture leaves both streams and their refusal
        // counts untouched.
        if (!color || !depth) return false;
        bool refused = false;
        attempt(refused, depthWidth, depthHeight, depth, depthFormat, true, fps, 1);
        attempt(refused, colorWidth, colorHeight, color, colorFormat, false, fps, 0);
        return !refused;
    }

    bool writeDepthFrame(int width, int height, const std::uint8_t *pixels, ColorFormat depthFormat, int stream,
        double fps) override {
        return writeFrame(width, height, pixels, depthFormat, true, fps, stream, 0);
    }

    bool writeStereoDepthFrames(int imageWidth, int imageHeight, int depthWidth, int depthHeight,
        const std::uint8_t *depth1, const std::uint8_t *depth2, ColorFormat depthFormat, const std::uint8_t *image1,
        const std::uint8_t *image2, const std::uint8_t *image3, const std::uint8_t *image4, ColorFormat imageFormat,
        double fps) override {
        bool refused = false;
        bool first = false;
        if (depth1) {
            attempt(refused, depthWidth, depthHeight, depth1, depthFormat, true, fps, 0);
            first = true;
        }
        if (imageFormat != ColorFormat::NONE) {
            attempt(refused, imageWidth, imageHeight, image1, imageFormat, false, fps, 1);
            attempt(refused, imageWidth, imageHeight, image2, imageFormat, false, fps, 2);
            // Set by the image format alone, whether or not image1 and image2 were given.
            first = true;
        }
        bool second = false;
        if (depth2) {
            attempt(refused, depthWidth, depthHeight, depth2, depthFormat, true, fps, 3);
            second = true;
        }
        // Only this case demands both depth pictures. With an image format set, a missing depth2
        // does not make the result false.
        if (imageFormat == ColorFormat::NONE) return first && second && !refused;
        attempt(refused, imageWidth, imageHeight, image3, imageFormat, false, fps, 4);
        attempt(refused, imageWidth, imageHeight, image4, imageFormat, false, fps, 5);
        return first && !refused;
    }

protected:
    // The table of the stream kind; fatal for formats it refuses.
    virtual PixelFormatChoice choosePixelFormat(bool depth, ColorFormat format) const = 0;
    // Called by store for a stream's first usable picture; the stream then owns the pipe until
    // close clears the map.
    virtual std::unique_ptr<RecordingPipe> openPipe(
        const std::string &path, const PixelFormatChoice &choice, const PictureLayout &layout, double fps) const = 0;

private:
    // One opened stream: its pipe and the layout that later pictures are compared with.
    struct Stream {
        std::unique_ptr<RecordingPipe> pipe;
        PictureLayout layout;
    };

    // Opens the stream if needed, then hands the pixels to its pipe. False covers an unusable
    // first picture, a differing layout and a pipe that refuses; writeFrame counts all three
    // alike.
    bool store(int width, int height, const std::uint8_t *pixels, ColorFormat format, bool depth, double fps,
        int stream, int rowStride) {
        const PictureLayout layout{width, height, format, depth, rowStride};
        auto found = streams_.find(stream);
        if (found == streams_.end()) {
            // Comes before the size check because that needs the bytes per pixel. An unsupported
            // format is therefore fatal even when the picture's size is unusable too.
            const PixelFormatChoice choice = choosePixelFormat(depth, format);
            // No entry is made for an unusable picture, so the next one can still open the stream.
            if (!usable(layout, choice.bytesPerPixel)) {
                skip(stream, layout, "its size or row stride cannot be used");
                return false;
            }
            const std::string path = folder_ + "/" + streamFileName(stream, extension_);
            // The frame rate is used only here: a later picture with another fps is neither
            // refused nor does it change the stream.
            found = streams_.emplace(stream, Stream{openPipe(path, choice, layout, fps), layout}).first;
        } else if (!(found->second.layout == layout)) {
            // Strides are compared as given: for 640-pixel RGB rows, 0 and 1920 count as different
            // layouts although both may describe packed rows.
            skip(stream, layout, "it differs from the stream's first picture");
            return false;
        }
        // A failed pipe stays in streams_, so later pictures meet its refusal instead of opening
        // the file again.
        return found->second.pipe->write(pixels);
    }

    // A missing picture is nothing to store, not a refusal.
    void attempt(bool &refused, int width, int height, const std::uint8_t *pixels, ColorFormat format, bool depth,
        double fps, int stream) {
        // Only ever sets refused, never clears it, so one flag can gather the results of several
        // calls. The stride is passed as 0, which means packed rows.
        if (pixels && !writeFrame(width, height, pixels, format, depth, fps, stream, 0)) refused = true;
    }

    static bool usable(const PictureLayout &layout, int bytesPerPixel) {
        if (layout.width <= 0 || layout.height <= 0) return false;
        // Byte counts of a picture must fit the pipes' arithmetic.
        const std::int64_t rowBytes = std::int64_t(layout.width) * bytesPerPixel;
        if (rowBytes * layout.height > std::numeric_limits<int>::max()) return false;
        // Zero or less passes without a check. A positive stride must cover a whole row: 640 RGB
        // pixels need 1920 bytes, so 1919 is refused and 1920 or 2048 is accepted.
        return layout.rowStride <= 0 || layout.rowStride >= rowBytes;
    }

    void skip(int stream, const PictureLayout &layout, const char *reason) {
        // One warning per stream whatever the reason: after a warning about size, a later layout
        // mismatch is silent but still counted in refused_.
        if (!warnedStreams_.insert(stream).second) return;
        const std::string path = folder_ + "/" + streamFileName(stream, extension_);
        util::logWarn("Skipping a %dx%d picture (format %d%s, row stride %d) for %s: %s. Further skipped "
                      "pictures of this stream are not reported.",
            layout.width, layout.height, static_cast<int>(layout.format), layout.depth ? ", depth" : "",
            layout.rowStride, path.c_str(), reason);
    }

    const std::string folder_;
    const std::string extension_;
    std::map<int, Stream> streams_;
    std::set<int> warnedStreams_; // streams that reported a skipped picture
    // Both counters are kept by writeFrame alone, and a stream gets an entry with its first
    // counted picture.
    std::map<int, std::uint64_t> refused_;
    std::map<int, std::uint64_t> handedOver_;
    bool closed_ = false;
    // Filled once by close and returned again by later calls.
    std::vector<StreamReport> reports_;
};

// Writes raw pixels under a fixed extension. The codec text stays empty because openPipe here does
// not pass it on.
class BinaryRecorderImpl : public StreamRecorder {
public:
    explicit BinaryRecorderImpl(std::string folder) : StreamRecorder(std::move(folder), util::RAW_STREAM_EXTENSION) {}

protected:
    PixelFormatChoice choosePixelFormat(bool depth, ColorFormat format) const override {
        if (depth) {
            if (format == ColorFormat::GRAY) return {"gray", 1, ""};
            if (format == ColorFormat::GRAY16) return {"gray16le", 2, ""};
        } else {
            if (format == ColorFormat::GRAY) return {"gray", 1, ""};
            if (format == ColorFormat::RGB) return {"rgb24", 3, ""};
            if (format == ColorFormat::RGBA) return {"rgb32", 4, ""};
        }
        unsupportedFormat(depth, format);
    }

    std::unique_ptr<RecordingPipe> openPipe(const std::string &path, const PixelFormatChoice &choice,
        const PictureLayout &layout, double fps) const override {
        return BinaryRecordingPipe::create(path, choice.name, layout.width, layout.height, choice.bytesPerPixel,
            truncatedFrameRate(fps), layout.rowStride);
    }

private:
    // The side file keeps an integer rate (29.97 becomes 29). Rates that do
    // not fit an int are written as 0 (unknown).
    static int truncatedFrameRate(double fps) {
        // Converting a double outside the int range is undefined, so NaN, infinities and huge
        // rates are caught before the cast.
        if (!std::isfinite(fps) || std::fabs(fps) >= 2147483647.0) return 0;
        return static_cast<int>(fps);
    }
};

class FfmpegRecorderImpl : public StreamRecorder {
public:
    FfmpegRecorderImpl(std::string folder, std::string encoderOptions, std::string extension, double stallSeconds)
        : StreamRecorder(std::move(folder), std::move(extension)), encoderOptions_(std::move(encoderOptions)),
          stallSeconds_(stallSeconds) {}

protected:
    PixelFormatChoice choosePixelFormat(bool depth, ColorFormat format) const override {
        if (depth) {
            // Depth ignores the configured encoder options: ffv1 is lossless, whereas a lossy
            // codec would alter the measured values.
            if (format == ColorFormat::GRAY) return {"gray", 1, "ffv1"};
            if (format == ColorFormat::GRAY16) return {"gray16le", 2, "ffv1"};
        } else {
            if (format == ColorFormat::GRAY) return {"gray", 1, encoderOptions_};
            if (format == ColorFormat::RGB) return {"rgb24", 3, encoderOptions_};
            if (format == ColorFormat::RGBA) return {"rgb32", 4, encoderOptions_};
            if (format == ColorFormat::BGR) return {"bgr24", 3, encoderOptions_};
            if (format == ColorFormat::BGRA) return {"bgr32", 4, encoderOptions_};
        }
        unsupportedFormat(depth, format);
    }

    std::unique_ptr<RecordingPipe> openPipe(const std::string &path, const PixelFormatChoice &choice,
        const PictureLayout &layout, double fps) const override {
        return FfmpegRecordingPipe::create(path, fps, choice.name, layout.width, layout.height, layout.rowStride,
            choice.codecText, choice.bytesPerPixel, stallSeconds_);
    }

private:
    const std::string encoderOptions_;
    const double stallSeconds_;
};

} // namespace

VideoRecorder::~VideoRecorder() = default;

// With raw set, the encoder options, extension and stall time are ignored.
std::unique_ptr<VideoRecorder> VideoRecorder::create(
    std::string folder, std::string encoderOptions, std::string extension, bool raw, double stallSeconds) {
    if (raw) return std::make_unique<BinaryRecorderImpl>(std::move(folder));
    return std::make_unique<FfmpegRecorderImpl>(
        std::move(folder), std::move(encoderOptions), std::move(extension), stallSeconds);
}

std::string streamFileName(int stream, const std::string &extension) {
    // The number in the name is one above the stream: with "mkv", streams 0, 1 and 2 give
    // data.mkv, data2.mkv and data3.mkv, so there is no data1.mkv.
    return "data" + (stream == 0 ? std::string() : std::to_string(stream + 1)) + "." + extension;
}

} // namespace recorder
