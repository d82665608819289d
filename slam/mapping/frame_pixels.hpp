#ifndef VELMORA_SLAM_MAPPING_FRAME_PIXELS_HPP
#define VELMORA_SLAM_MAPPING_FRAME_PIXELS_HPP

// Read access to the image of a mapping frame as packed rows, which the
// remap and the depth splatting need. Frames reach the frame-set operations
// from callers, so their images are checked rather than trusted.

#include <velmora/bitmap.hpp>

#include <opencv2/core/mat.hpp>

#include <cstdint>

namespace slam {

struct FramePixels {
    // width x height pixels of channels x bytesPerChannel bytes, rows packed.
    const std::uint8_t *data = nullptr;
    int width = 0;
    int height = 0;
    int channels = 0;
    int bytesPerChannel = 0;
    velmora::ColorFormat colorFormat = velmora::ColorFormat::NONE;
    // A packed copy when the bitmap's rows are padded; empty otherwise.
    cv::Mat packedCopy;
};

// Throws std::invalid_argument, naming `operation`, for an empty image or a
// pixel type that no velmora::ColorFormat describes.
FramePixels readFramePixels(const velmora::Bitmap &image, const char *operation);

} // namespace slam

#endif
