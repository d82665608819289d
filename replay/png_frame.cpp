#include "replay/png_frame.hpp"

#include <lodepng.h>
#include <opencv2/imgproc.hpp>

namespace {

// Four bytes per pixel of RGBA output, plus a filter byte per row; bounds
// zlib's output so that a small file cannot inflate past the pixel limit.
constexpr std::size_t kMaxInflatedBytes = std::size_t(kMaxPngPixels) * 8 + (std::size_t(1) << 20);

// Header check: size known, within the limit.
unsigned checkHeader(const std::vector<std::uint8_t> &bytes, lodepng::State &state) {
    unsigned width = 0;
    unsigned height = 0;
    const unsigned error = lodepng_inspect(&width, &height, &state, bytes.data(), bytes.size());
    if (error) return error;
    if (std::uint64_t(width) * height > kMaxPngPixels) return kPngTooLarge;
    return 0;
}

void limitInflation(lodepng::State &state) { state.decoder.zlibsettings.max_output_size = kMaxInflatedBytes; }

} // namespace

unsigned probePngPicture(const std::vector<std::uint8_t> &bytes, PngPictureInfo *info) {
    lodepng::State state;
    limitInflation(state);
    if (const unsigned error = checkHeader(bytes, state)) return error;
    std::vector<std::uint8_t> decoded;
    unsigned width = 0;
    unsigned height = 0;
    if (const unsigned error = lodepng::decode(decoded, width, height, state, bytes)) return error;
    info->width = width;
    info->height = height;
    info->bitDepth = static_cast<int>(state.info_png.color.bitdepth);
    return 0;
}

unsigned decodePngPicture(const std::vector<std::uint8_t> &bytes, int bitDepth, cv::Mat &target,
    unsigned *width, unsigned *height) {
    if (bitDepth != 8 && bitDepth != 16) return kPngUnsupportedDepth;
    lodepng::State state;
    limitInflation(state);
    if (const unsigned error = checkHeader(bytes, state)) return error;
    state.info_raw.colortype = bitDepth == 8 ? LCT_RGBA : LCT_GREY;
    state.info_raw.bitdepth = static_cast<unsigned>(bitDepth);
    std::vector<std::uint8_t> decoded;
    unsigned w = 0;
    unsigned h = 0;
    if (const unsigned error = lodepng::decode(decoded, w, h, state, bytes)) return error;
    const int rows = static_cast<int>(h);
    const int cols = static_cast<int>(w);
    if (bitDepth == 8) {
        const cv::Mat rgba(rows, cols, CV_8UC4, decoded.data());
        cv::cvtColor(rgba, target, cv::COLOR_RGBA2GRAY);
    } else {
        // PNG stores the most significant byte first.
        target.create(rows, cols, CV_16UC1);
        const std::uint8_t *in = decoded.data();
        for (int y = 0; y < rows; ++y) {
            auto *out = target.ptr<std::uint16_t>(y);
            for (int x = 0; x < cols; ++x, in += 2) out[x] = static_cast<std::uint16_t>((in[0] << 8) | in[1]);
        }
    }
    *width = w;
    *height = h;
    return 0;
}

const char *pngErrorText(unsigned error) {
    if (error == kPngTooLarge) return "picture larger than 16384 x 16384 pixels";
    if (error == kPngUnsupportedDepth) return "bit depth other than 8 or 16";
    return lodepng_error_text(error);
}
