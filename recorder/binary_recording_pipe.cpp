/*
 * Stores raw pictures in one file through buffered stdio and works out at the end how many of them
 * arrived. The first write opens the file, and each complete picture raises a counter. close
 * flushes and closes the file, writes the JSON description, and compares the file's size with the
 * counter to report losses. The first failure ends the stream: later writes are refused and its
 * message is kept for the outcome.
 */
#include "recorder/binary_recording_pipe.hpp"

#include "core/util/logging.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace recorder {
namespace {

class BinaryRecordingPipeImpl : public BinaryRecordingPipe {
public:
    BinaryRecordingPipeImpl(std::string path, std::string pixelFormat, std::int64_t width, std::int64_t height,
        std::int64_t bytesPerPixel, int fps, std::int64_t rowStride)
        : path_(std::move(path)), pixelFormat_(std::move(pixelFormat)), width_(width), height_(height),
          bytesPerPixel_(bytesPerPixel), fps_(fps), rowStride_(rowStride) {}

    ~BinaryRecordingPipeImpl() override { close(); }

    StreamOutcome close() override {
        // The destructor calls close again after an explicit call; the stored outcome is returned
        // then and the file is not closed twice.
        if (closed_) return outcome_;
        closed_ = true;
        outcome_.handedOver = handedOver_;
        if (!file_) return outcome_;
        // Closing flushes what stdio still buffers, so a full disk may show only here. An earlier
        // write failure keeps its message.
        if (std::fclose(file_) != 0 && !failed_) fail("closing it failed", errno);
        file_ = nullptr;
        writeSideFile();
        // The pictures are back to back: the file holds those that fit.
        std::error_code error;
        // Measured after fclose, as the buffered tail would be missing before. At 640 x 480 with
        // one byte per pixel a picture takes 307200 bytes: a file of 700000 bytes holds 2 whole
        // ones, and with 3 handed over the third counts as lost.
        const std::uintmax_t size = std::filesystem::file_size(path_, error);
        const std::uint64_t pictureBytes = static_cast<std::uint64_t>(width_ * height_ * bytesPerPixel_);
        const std::uint64_t stored = error ? 0 : std::min<std::uint64_t>(size / pictureBytes, handedOver_);
        outcome_.lost = lostAfter(stored, handedOver_);
        return outcome_;
    }

    bool write(const std::uint8_t *pixels) override {
        // A failed write can leave part of a picture behind. Anything appended after it would no
        // longer start at a multiple of the picture size.
        if (failed_ || closed_) return false;
        if (!file_) {
            // "e": close-on-exec, so encoder children started later do not
            // hold the file open.
            file_ = std::fopen(path_.c_str(), "wbe");
            if (!file_) {
                fail("it cannot be opened", errno);
                return false;
            }
        }
        const std::size_t rowBytes = static_cast<std::size_t>(width_ * bytesPerPixel_);
        const std::size_t rows = static_cast<std::size_t>(height_);
        bool ok;
        if (rowStride_ <= 0 || static_cast<std::size_t>(rowStride_) == rowBytes) {
            ok = std::fwrite(pixels, 1, rowBytes * rows, file_) == rowBytes * rows;
        } else {
            ok = true;
            // For rows of 638 bytes at a stride of 640, each pass writes 638 bytes and skips 2.
            // The first short write ends the loop.
            for (std::size_t row = 0; row < rows && ok; ++row) {
                ok = std::fwrite(pixels + row * static_cast<std::size_t>(rowStride_), 1, rowBytes, file_) == rowBytes;
            }
        }
        if (!ok) fail("writing failed", errno);
        // Counts pictures that stdio accepted, which need not be on disk yet.
        if (ok) ++handedOver_;
        return ok;
    }

private:
    void fail(const char *what, int error) {
        failed_ = true;
        outcome_.problem = std::string(what) + " (" + std::strerror(error) + ")";
        util::logWarn("Raw recording stream %s: %s (%s); later pictures of this stream are not stored.",
            path_.c_str(), what, std::strerror(error));
    }

    void writeSideFile() {
        const nlohmann::json description = {
            {"fps", fps_}, {"height", height_}, {"pixelFormat", pixelFormat_}, {"width", width_}};
        const std::string sidePath = path_ + ".json";
        const std::string text = description.dump() + "\n";
        std::FILE *side = std::fopen(sidePath.c_str(), "we");
        bool ok = side != nullptr;
        // Read before another call can change errno; the value matters only if opening failed.
        int error = errno;
        if (side) {
            ok = std::fwrite(text.data(), 1, text.size(), side) == text.size();
            if (!ok) error = errno;
            // The file is closed even after a failed write, but the first error is the one
            // reported.
            if (std::fclose(side) != 0 && ok) {
                ok = false;
                error = errno;
            }
        }
        if (!ok) {
            // A missing side file is only logged; the stream's outcome does not mention it.
            util::logWarn("Could not write %s (%s): the raw stream cannot be read back without it.",
                sidePath.c_str(), std::strerror(error));
        }
    }

    const std::string path_;
    const std::string pixelFormat_;
    const std::int64_t width_;
    const std::int64_t height_;
    const std::int64_t bytesPerPixel_;
    const int fps_;
    const std::int64_t rowStride_;
    std::FILE *file_ = nullptr;
    bool failed_ = false;
    bool closed_ = false;
    std::uint64_t handedOver_ = 0;
    StreamOutcome outcome_;
};

} // namespace

std::unique_ptr<BinaryRecordingPipe> BinaryRecordingPipe::create(std::string path, std::string pixelFormat,
    std::int64_t width, std::int64_t height, std::int64_t bytesPerPixel, int fps, std::int64_t rowStride) {
    return std::make_unique<BinaryRecordingPipeImpl>(
        std::move(path), std::move(pixelFormat), width, height, bytesPerPixel, fps, rowStride);
}

} // namespace recorder
