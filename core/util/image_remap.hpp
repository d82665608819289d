#ifndef VELMORA_CORE_UTIL_IMAGE_REMAP_HPP
#define VELMORA_CORE_UTIL_IMAGE_REMAP_HPP

#include <cstdint>
#include <functional>
#include <memory>

namespace util {

// Resamples images of one fixed size through a per-pixel lookup table built
// once from a mapping function (undistortion, rectification). Remapping is
// integer-only: each output pixel reads a 2x2 source block with 8-bit weights
// that sum to 255.
//
// Images are packed (row stride = width x bytes per pixel). Output pixels
// whose 2x2 block would leave the source image are written as zeros. The
// table is read-only after creation, so several threads may remap with one
// object at once, each into its own output.
class ImageRemap {
public:
    // A position in the source image, in pixels (x right, y down).
    struct Point {
        float x;
        float y;
    };

    // The mapping receives an output column and row and returns the source
    // position to sample there. Source sides must be below 65535 pixels,
    // because block corners are stored in 16 bits.
    static std::unique_ptr<ImageRemap> create(int sourceWidth, int sourceHeight,
        int outputWidth, int outputHeight, const std::function<Point(int, int)> &mapping);

    virtual ~ImageRemap();

    // `output` must have room for output width x height x channels x
    // bytesPerChannel bytes; `source` must hold a packed image of the source
    // size. Bilinear interpolation works on 8-bit channels only; without it
    // each output pixel copies the top-left pixel of its block, which also
    // serves 16-bit channels.
    virtual void remap(const std::uint8_t *source, int channels, int bytesPerChannel,
        bool interpolate, std::uint8_t *output) const = 0;
};

} // namespace util

#endif
