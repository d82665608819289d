#include "replay/image_reader.hpp"

#include "core/util/file_utils.hpp"
#include "core/util/logging.hpp"
#include "replay/png_frame.hpp"
#include "replay/recording_files.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace {

// Damaged files of one folder that get a warning of their own.
constexpr int kReportedDamagedFiles = 5;

// Reads into the caller's buffer, which keeps its capacity from file to
// file: a steady replay maps no new pages for its files.
unsigned loadPngFile(const std::string &path, std::vector<std::uint8_t> &bytes) {
    if (!util::fileExists(path)) return kPngFileMissing;
    return readWholeFile(path, bytes) ? 0 : kPngUnreadable;
}

// The number of a frame file name as the recorder's "%08zu" writes it:
// eight digits, or more without a leading zero, then ".png".
bool frameFileNumber(const std::string &name, std::size_t *number) {
    constexpr std::size_t kSuffix = 4; // ".png"
    if (name.size() < 8 + kSuffix || name.compare(name.size() - kSuffix, kSuffix, ".png") != 0) return false;
    const std::size_t digits = name.size() - kSuffix;
    if (digits > 8 && name[0] == '0') return false;
    const auto parsed = std::from_chars(name.data(), name.data() + digits, *number);
    return parsed.ec == std::errc() && parsed.ptr == name.data() + digits;
}

// The numbers of the folder's frame files, ascending; empty when the folder
// cannot be listed.
std::vector<std::size_t> listFrameNumbers(const std::string &folder) {
    std::vector<std::size_t> numbers;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return numbers;
    for (const std::filesystem::directory_entry &entry : entries) {
        std::size_t number = 0;
        if (frameFileNumber(entry.path().filename().string(), &number)) numbers.push_back(number);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

class ImageReader : public Reader {
public:
    ImageReader(const std::string &folder, PngFileLoader load) : folder_(folder), load_(std::move(load)) {
        const std::string first = framePath(0);
        const unsigned error = load_(first, fileBytes_);
        if (error == kPngFileMissing) throw std::runtime_error("No such file " + first);
        if (error) {
            util::logWarn("load_file() error %u: %s", error, pngErrorText(error));
            return;
        }
        PngPictureInfo info;
        if (const unsigned decodeError = decoder_.probe(fileBytes_.data(), fileBytes_.size(), &info)) {
            util::logWarn("decode() error %u: %s", decodeError, decoder_.errorText(decodeError));
            return;
        }
        width_ = info.width;
        height_ = info.height;
        bitDepth_ = info.bitDepth;
        colorFormat_ = bitDepth_ == 8 ? 1 : 7;
        if (bitDepth_ != 8 && bitDepth_ != 16) {
            util::logWarn("PNG folder %s holds %d-bit pictures; only 8 and 16 bits are supported.", folder_.c_str(),
                bitDepth_);
            return;
        }
        opened_ = true;
        listed_ = listFrameNumbers(folder_);
    }

    ~ImageReader() override {
        if (damagedFiles_ > kReportedDamagedFiles) {
            util::logWarn("PNG folder %s: %d more files could not be read.", folder_.c_str(),
                damagedFiles_ - kReportedDamagedFiles);
        }
    }

    bool readFrame(cv::Mat &target, PictureFacts *facts) override {
        // Once ended, always ended: pictures after a gap must not come back
        // as if they followed the last one delivered.
        if (!opened_ || ended_) return false;
        std::size_t number = counter_;
        std::string path = framePath(number);
        unsigned error = load_(path, fileBytes_);
        while (error == kPngFileMissing) {
            // A gap: the pictures after it keep their own numbers.
            const auto later = std::upper_bound(listed_.begin(), listed_.end(), number);
            if (later == listed_.end()) {
                ended_ = true;
                return false;
            }
            number = *later;
            path = framePath(number);
            error = load_(path, fileBytes_);
        }
        counter_ = number + 1;
        facts->position = static_cast<std::int64_t>(number);
        facts->damaged = false;
        const char *stage = "load_file()";
        if (!error) {
            stage = "decode()";
            error = decoder_.decode(fileBytes_.data(), fileBytes_.size(), bitDepth_, target, &width_, &height_);
        }
        if (error) {
            if (++damagedFiles_ <= kReportedDamagedFiles) {
                util::logWarn("%s error %u: %s (%s)", stage, error, decoder_.errorText(error), path.c_str());
            }
            target.release();
            facts->damaged = true;
        }
        return true;
    }

    bool isOpen() const override { return opened_; }

    void getSize(int *width, int *height) const override {
        *width = static_cast<int>(width_);
        *height = static_cast<int>(height_);
    }

    bool getFps(double *) const override { return false; }

    bool getColorFormat(int *format) const override {
        *format = colorFormat_;
        return opened_;
    }

private:
    std::string framePath(std::size_t number) const {
        char name[32];
        std::snprintf(name, sizeof(name), "%08zu.png", number);
        return folder_ + "/" + name;
    }

    const std::string folder_;
    PngFileLoader load_;
    bool opened_ = false;
    bool ended_ = false;
    int colorFormat_ = 0;
    std::size_t counter_ = 0;
    // The folder's frame file numbers, ascending: where the stream goes on
    // after a gap.
    std::vector<std::size_t> listed_;
    std::vector<std::uint8_t> fileBytes_;
    PngDecoder decoder_;
    unsigned width_ = 0;
    unsigned height_ = 0;
    int bitDepth_ = 0;
    int damagedFiles_ = 0;
};

} // namespace

std::unique_ptr<Reader> createImageReader(const std::string &folder) {
    return createImageReader(folder, loadPngFile);
}

std::unique_ptr<Reader> createImageReader(const std::string &folder, PngFileLoader load) {
    return std::make_unique<ImageReader>(folder, std::move(load));
}
