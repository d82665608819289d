#include "replay/image_reader.hpp"

#include "core/util/file_utils.hpp"
#include "core/util/logging.hpp"
#include "replay/png_frame.hpp"

#include <lodepng.h>

#include <cstdio>
#include <stdexcept>

namespace {

class ImageReader : public Reader {
public:
    explicit ImageReader(const std::string &folder) : folder_(folder) {
        opened_ = decodeFile(framePath(0), scratch_, true);
    }

    bool readFrame(cv::Mat &target) override {
        // Once ended, always ended: pictures after a gap or a broken file
        // must not come back as if they followed the last one delivered.
        if (!opened_ || ended_) return false;
        ended_ = !decodeFile(framePath(counter_++), target, false);
        return !ended_;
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

    bool decodeFile(const std::string &path, cv::Mat &target, bool probe) {
        if (!util::fileExists(path)) {
            if (probe) throw std::runtime_error("No such file " + path);
            return false; // the end of the folder
        }
        fileBytes_.clear();
        if (const unsigned error = lodepng::load_file(fileBytes_, path)) {
            util::logWarn("load_file() error %u: %s", error, pngErrorText(error));
            return false;
        }
        if (probe) {
            PngPictureInfo info;
            if (const unsigned error = probePngPicture(fileBytes_, &info)) {
                util::logWarn("decode() error %u: %s", error, pngErrorText(error));
                return false;
            }
            width_ = info.width;
            height_ = info.height;
            bitDepth_ = info.bitDepth;
            colorFormat_ = bitDepth_ == 8 ? 1 : 7;
            if (bitDepth_ != 8 && bitDepth_ != 16) {
                util::logWarn("PNG folder %s holds %d-bit pictures; only 8 and 16 bits are supported.",
                    folder_.c_str(), bitDepth_);
                return false;
            }
            return true;
        }
        if (const unsigned error = decodePngPicture(fileBytes_, bitDepth_, target, &width_, &height_)) {
            util::logWarn("decode() error %u: %s", error, pngErrorText(error));
            return false;
        }
        return true;
    }

    const std::string folder_;
    bool opened_ = false;
    bool ended_ = false;
    int colorFormat_ = 0;
    std::size_t counter_ = 0;
    std::vector<std::uint8_t> fileBytes_;
    cv::Mat scratch_;
    unsigned width_ = 0;
    unsigned height_ = 0;
    int bitDepth_ = 0;
};

} // namespace

std::unique_ptr<Reader> createImageReader(const std::string &folder) {
    return std::make_unique<ImageReader>(folder);
}
