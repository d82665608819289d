#include "core/util/image_remap.hpp"

#include "core/util/logging.hpp"

#include <cmath>
#include <cstring>
#include <vector>

namespace util {
namespace {

// Block corners are stored in 16 bits; this value marks an output pixel
// without source.
constexpr std::uint16_t NO_SOURCE = 65535;

// Code reported when interpolation is asked for multi-byte channels. Log
// readers know this failure by it, so it does not follow the source layout.
constexpr int MULTI_BYTE_INTERPOLATION_CODE = 140;

struct Entry {
    std::uint16_t x0;
    std::uint16_t y0;
    // Weights of (x0, y0), (x0 + 1, y0), (x0, y0 + 1), (x0 + 1, y0 + 1).
    std::uint8_t w[4];
};
static_assert(sizeof(Entry) == 8, "remap table entries are 8 bytes");

Entry makeEntry(ImageRemap::Point p, int sourceWidth, int sourceHeight) {
    Entry e{NO_SOURCE, 0, {0, 0, 0, 0}};
    // Bounds are compared in float before any conversion so that NaN, huge
    // and infinite positions never reach the integer cast. For px >= 0,
    // trunc(px) >= W - 1 exactly when px >= W - 1. The last source column
    // and row cannot start a block: its right or lower half would be missing.
    if (!(p.x >= 0.0f) || !(p.y >= 0.0f)) return e;
    if (p.x >= float(sourceWidth - 1) || p.y >= float(sourceHeight - 1)) return e;
    const int x0 = int(p.x);
    const int y0 = int(p.y);
    const float fx = p.x - float(x0);
    const float fy = p.y - float(y0);
    const int w00 = int(255.0f * (1.0f - fx) * (1.0f - fy));
    const int w10 = int(255.0f * fx * (1.0f - fy));
    const int w01 = int(255.0f * (1.0f - fx) * fy);
    const int rest = 255 - w00 - w10 - w01;
    e.x0 = std::uint16_t(x0);
    e.y0 = std::uint16_t(y0);
    e.w[0] = std::uint8_t(w00);
    e.w[1] = std::uint8_t(w10);
    e.w[2] = std::uint8_t(w01);
    e.w[3] = std::uint8_t(rest > 0 ? rest : 0);
    return e;
}

class ImageRemapImpl : public ImageRemap {
public:
    ImageRemapImpl(int sourceWidth, int sourceHeight, int outputWidth, int outputHeight,
        const std::function<Point(int, int)> &mapping)
        : sourceWidth(sourceWidth) {
        table.reserve(std::size_t(outputWidth) * std::size_t(outputHeight));
        for (int y = 0; y < outputHeight; ++y) {
            for (int x = 0; x < outputWidth; ++x) {
                table.push_back(makeEntry(mapping(x, y), sourceWidth, sourceHeight));
            }
        }
    }

    void remap(const std::uint8_t *source, int channels, int bytesPerChannel,
        bool interpolate, std::uint8_t *output) const final {
        if (interpolate && bytesPerChannel > 1) {
            fatal("x:%d", MULTI_BYTE_INTERPOLATION_CODE);
        }
        switch (channels * bytesPerChannel) {
        case 1: run<1>(source, interpolate, output); break;
        case 2: run<2>(source, interpolate, output); break;
        case 3: run<3>(source, interpolate, output); break;
        case 4: run<4>(source, interpolate, output); break;
        default: fatal("unsupported bytes per pixel");
        }
    }

private:
    template <int BYTES>
    void run(const std::uint8_t *source, bool interpolate, std::uint8_t *output) const {
        const std::size_t sourceStride = std::size_t(sourceWidth) * BYTES;
        std::uint8_t *out = output;
        if (interpolate) {
            for (const Entry &e : table) {
                if (e.x0 == NO_SOURCE) {
                    std::memset(out, 0, BYTES);
                } else {
                    const std::uint8_t *s00 = source + e.y0 * sourceStride + std::size_t(e.x0) * BYTES;
                    const std::uint8_t *s01 = s00 + sourceStride;
                    // At most 255 x 255, so the sum never leaves 16 bits.
                    for (int c = 0; c < BYTES; ++c) {
                        const unsigned sum = e.w[0] * unsigned(s00[c]) + e.w[1] * unsigned(s00[BYTES + c])
                            + e.w[2] * unsigned(s01[c]) + e.w[3] * unsigned(s01[BYTES + c]);
                        out[c] = std::uint8_t(sum / 255u);
                    }
                }
                out += BYTES;
            }
        } else {
            for (const Entry &e : table) {
                if (e.x0 == NO_SOURCE) {
                    std::memset(out, 0, BYTES);
                } else {
                    std::memcpy(out, source + e.y0 * sourceStride + std::size_t(e.x0) * BYTES, BYTES);
                }
                out += BYTES;
            }
        }
    }

    // Row stride of the packed source in pixels; the output size is the
    // table's.
    int sourceWidth;
    // One entry per output pixel, row by row.
    std::vector<Entry> table;
};

} // namespace

ImageRemap::~ImageRemap() = default;

std::unique_ptr<ImageRemap> ImageRemap::create(int sourceWidth, int sourceHeight,
    int outputWidth, int outputHeight, const std::function<Point(int, int)> &mapping) {
    // A wider source would wrap the 16-bit block corners and read outside the
    // image; a negative size has no meaning.
    if (sourceWidth < 0 || sourceHeight < 0 || sourceWidth >= NO_SOURCE || sourceHeight >= NO_SOURCE
        || outputWidth < 0 || outputHeight < 0) {
        fatal("Image remap: unsupported sizes %d x %d to %d x %d (source sides must be below 65535)",
            sourceWidth, sourceHeight, outputWidth, outputHeight);
    }
    return std::make_unique<ImageRemapImpl>(sourceWidth, sourceHeight, outputWidth, outputHeight, mapping);
}

} // namespace util
