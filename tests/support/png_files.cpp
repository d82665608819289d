/*
 * Converts between OpenCV matrices and PNG files through LodePNG. Writing and reading mirror each
 * other: samples pass through a plain byte vector, where the byte order of 16-bit samples and the
 * order of the colour channels are swapped in place. Both swaps are their own inverse, so the same
 * helpers serve both directions. Failures are reported by the return value, false or an empty
 * matrix.
 */
#include "support/png_files.hpp"

#include <lodepng.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace velmora_test {

namespace {

bool isLittleEndian() {
    const std::uint16_t one = 1;
    return *reinterpret_cast<const std::uint8_t *>(&one) == 1;
}

// Swaps the first and third sample of every pixel (blue-green-red <-> red-
// green-blue), in place.
void swapRedBlue(std::vector<unsigned char> &bytes, size_t channels, size_t sampleBytes) {
    const size_t pixelBytes = channels * sampleBytes;
    for (size_t at = 0; at + pixelBytes <= bytes.size(); at += pixelBytes) {
        // With three 16-bit channels a pixel is 6 bytes, and bytes 0 and 1 change places with 4
        // and 5; the middle sample and any alpha stay.
        for (size_t b = 0; b < sampleBytes; ++b) std::swap(bytes[at + b], bytes[at + 2 * sampleBytes + b]);
    }
}

// PNG's 16-bit samples are most significant byte first.
void swapSampleBytes(std::vector<unsigned char> &bytes) {
    // A big-endian machine already holds samples in PNG's order.
    if (!isLittleEndian()) return;
    for (size_t at = 0; at + 1 < bytes.size(); at += 2) std::swap(bytes[at], bytes[at + 1]);
}

} // namespace

bool writePngFile(const std::string &path, const cv::Mat &picture) {
    LodePNGColorType type;
    unsigned depth = 8;
    switch (picture.type()) {
    case CV_8UC1: type = LCT_GREY; break;
    case CV_16UC1: type = LCT_GREY; depth = 16; break;
    case CV_8UC3: type = LCT_RGB; break;
    case CV_8UC4: type = LCT_RGBA; break;
    default: return false;
    }
    if (picture.empty()) return false;
    const cv::Mat packed = picture.isContinuous() ? picture : picture.clone();
    std::vector<unsigned char> bytes(packed.datastart, packed.dataend);
    if (depth == 16) swapSampleBytes(bytes);
    // One byte per sample is enough here, since the switch above lets 16-bit pictures through as
    // grey alone.
    if (packed.channels() >= 3) swapRedBlue(bytes, static_cast<size_t>(packed.channels()), 1);
    lodepng::State state;
    state.info_raw.colortype = type;
    state.info_raw.bitdepth = depth;
    state.info_png.color.colortype = type;
    state.info_png.color.bitdepth = depth;
    // As given: no palette or smaller depth chosen for the file.
    state.encoder.auto_convert = 0;
    std::vector<unsigned char> png;
    if (lodepng::encode(png, bytes, static_cast<unsigned>(packed.cols), static_cast<unsigned>(packed.rows), state) != 0) {
        return false;
    }
    return lodepng::save_file(png, path) == 0;
}

cv::Mat readPngFile(const std::string &path) {
    std::vector<unsigned char> png;
    if (lodepng::load_file(png, path) != 0) return cv::Mat();
    lodepng::State state;
    unsigned width = 0, height = 0;
    // The header is read before decoding because the output format chosen below depends on the
    // stored one.
    if (lodepng_inspect(&width, &height, &state, png.data(), png.size()) != 0) return cv::Mat();
    const LodePNGColorMode &stored = state.info_png.color;
    LodePNGColorType type = stored.colortype;
    // Grey of 1, 2 or 4 bits is widened to 8, as a matrix has no smaller sample; 16 stays 16.
    unsigned depth = stored.bitdepth < 8 ? 8 : stored.bitdepth;
    if (type == LCT_PALETTE) {
        type = lodepng_has_palette_alpha(&stored) ? LCT_RGBA : LCT_RGB;
        depth = 8;
    } else if (type == LCT_GREY_ALPHA) {
        // Grey with alpha is expanded to four channels, so the result has one, three or four.
        type = LCT_RGBA;
    }
    state.info_raw.colortype = type;
    state.info_raw.bitdepth = depth;
    std::vector<unsigned char> bytes;
    if (lodepng::decode(bytes, width, height, state, png) != 0) return cv::Mat();
    const int channels = type == LCT_GREY ? 1 : type == LCT_RGB ? 3 : 4;
    if (depth == 16) swapSampleBytes(bytes);
    if (channels >= 3) swapRedBlue(bytes, static_cast<size_t>(channels), depth / 8);
    cv::Mat picture(static_cast<int>(height), static_cast<int>(width), CV_MAKETYPE(depth == 16 ? CV_16U : CV_8U, channels));
    // Guards the copy below: a 10 x 4 picture of three 16-bit channels must have exactly 240
    // bytes.
    if (bytes.size() != picture.total() * picture.elemSize()) return cv::Mat();
    std::memcpy(picture.data, bytes.data(), bytes.size());
    return picture;
}

} // namespace velmora_test
