/*
 * Turns a mapping frame's bitmap into a raw pixel pointer with its layout. The engine's own
 * bitmaps are recognised by a dynamic cast, checked on their OpenCV matrix and repacked when their
 * rows are padded; other implementations are checked through the public interface alone. Both ways
 * end in the same colour-format lookup for channels and bytes per channel. Unless a packed copy
 * was made, the pointer borrows the bitmap's memory, so the bitmap must outlive the result.
 */
#include "slam/mapping/frame_pixels.hpp"

#include "core/util/bitmap.hpp"

#include <opencv2/core.hpp>

#include <stdexcept>
#include <string>

namespace slam {
namespace {

[[noreturn]] void refuse(const char *operation, const std::string &problem) {
    throw std::invalid_argument(std::string(operation) + " called with " + problem);
}

// 0 doubles as the mark of a format without a pixel layout here, which the branch for callers' own
// bitmaps refuses.
int channelsOf(velmora::ColorFormat format) {
    switch (format) {
    case velmora::ColorFormat::GRAY:
    case velmora::ColorFormat::GRAY16:
    case velmora::ColorFormat::GRAY32F: return 1;
    case velmora::ColorFormat::RGB:
    case velmora::ColorFormat::BGR: return 3;
    case velmora::ColorFormat::RGBA:
    case velmora::ColorFormat::BGRA: return 4;
    default: return 0;
    }
}

int bytesPerChannelOf(velmora::ColorFormat format) {
    if (format == velmora::ColorFormat::GRAY16) return 2;
    if (format == velmora::ColorFormat::GRAY32F) return 4;
    return 1;
}

} // namespace

FramePixels readFramePixels(const velmora::Bitmap &image, const char *operation) {
    FramePixels pixels;
    if (const auto *internal = dynamic_cast<const util::Bitmap *>(&image)) {
        // The engine's bitmaps wrap any OpenCV matrix (a caller's too), so the
        // element type is checked before the colour format is asked for.
        const cv::Mat &mat = internal->getMat();
        if (mat.empty()) refuse(operation, "an empty image");
        const int type = mat.type();
        if (type != CV_8UC1 && type != CV_8UC3 && type != CV_8UC4 && type != CV_16UC1 && type != CV_32FC1) {
            refuse(operation, "an image of an unsupported pixel type");
        }
        pixels.width = mat.cols;
        pixels.height = mat.rows;
        pixels.colorFormat = internal->getColorFormat();
        if (mat.isContinuous()) {
            pixels.data = mat.ptr<std::uint8_t>();
        } else {
            // Padding would shift every row after the first. Copies of a cv::Mat share one
            // reference-counted buffer, so the pointer stays valid when the struct is returned or
            // copied.
            pixels.packedCopy = mat.clone();
            pixels.data = pixels.packedCopy.ptr<std::uint8_t>();
        }
    } else {
        // A caller's own bitmap: its rows are taken to be packed.
        pixels.width = image.getWidth();
        pixels.height = image.getHeight();
        if (pixels.width < 1 || pixels.height < 1) refuse(operation, "an empty image");
        pixels.colorFormat = image.getColorFormat();
        if (channelsOf(pixels.colorFormat) == 0) refuse(operation, "an image of an unsupported colour format");
        pixels.data = image.getDataReadOnly();
    }
    // A BGRA image gives 4 x 1 bytes per pixel, a GRAY16 one 1 x 2.
    pixels.channels = channelsOf(pixels.colorFormat);
    pixels.bytesPerChannel = bytesPerChannelOf(pixels.colorFormat);
    return pixels;
}

} // namespace slam
