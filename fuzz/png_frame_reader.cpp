// Arbitrary bytes as the pictures of a recorded PNG frame folder, entirely in
// memory: the frame folder reader reads a folder of two pictures through an
// in-memory file loader, and the bytes go through the picture decoder at both
// supported bit depths.
//
// Each input is tried twice: as given, and with its checksums repaired (every
// chunk's CRC, and the zlib stream's Adler-32 when the image data inflates),
// so that mutations get past the checks that would otherwise reject nearly
// every changed file before the interesting code runs.
//
// Any crash, sanitizer report or broken invariant (a delivered picture whose
// size or type does not match what the reader reports, a damaged picture
// that is not empty) is a finding. Nothing touches the file system.

#include "replay/image_reader.hpp"
#include "replay/png_frame.hpp"

#include <lodepng.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

std::uint32_t readBigEndian(const std::uint8_t *bytes) {
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
        std::uint32_t(bytes[3]);
}

void writeBigEndian(std::uint8_t *bytes, std::uint32_t value) {
    bytes[0] = static_cast<std::uint8_t>(value >> 24);
    bytes[1] = static_cast<std::uint8_t>(value >> 16);
    bytes[2] = static_cast<std::uint8_t>(value >> 8);
    bytes[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t adler32(const std::vector<unsigned char> &data) {
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (unsigned char byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

// The bytes with valid checksums where the chunk structure allows.
std::vector<std::uint8_t> withValidChecksums(std::vector<std::uint8_t> png) {
    constexpr std::size_t kSignature = 8;
    // Offsets of every whole chunk, and of the bytes of the image data.
    std::vector<std::size_t> chunks;
    std::vector<std::size_t> imageDataOffsets;
    std::vector<unsigned char> imageData;
    std::size_t at = kSignature;
    while (at + 12 <= png.size()) {
        const std::uint32_t length = readBigEndian(&png[at]);
        if (length > png.size() - at - 12) break;
        chunks.push_back(at);
        if (png[at + 4] == 'I' && png[at + 5] == 'D' && png[at + 6] == 'A' && png[at + 7] == 'T') {
            for (std::size_t i = 0; i < length; ++i) {
                imageDataOffsets.push_back(at + 8 + i);
                imageData.push_back(png[at + 8 + i]);
            }
        }
        at += 12 + length;
    }
    if (imageData.size() > 6) {
        LodePNGDecompressSettings settings;
        lodepng_decompress_settings_init(&settings);
        settings.ignore_adler32 = 1;
        settings.max_output_size = std::size_t(1) << 24;
        std::vector<unsigned char> inflated;
        if (lodepng::decompress(inflated, imageData.data(), imageData.size(), settings) == 0) {
            // The checksum is the stream's last four bytes; inflation stops
            // at the end of the deflate data, so take them from there.
            std::uint8_t sum[4];
            writeBigEndian(sum, adler32(inflated));
            for (int i = 0; i < 4; ++i) png[imageDataOffsets[imageDataOffsets.size() - 4 + i]] = sum[i];
        }
    }
    for (std::size_t chunk : chunks) lodepng_chunk_generate_crc(&png[chunk]);
    return png;
}

// Reads a folder of the two pictures through the frame folder reader.
void readFolder(const std::vector<std::uint8_t> &first, const std::vector<std::uint8_t> &second) {
    const std::map<std::string, const std::vector<std::uint8_t> *> files = {
        {"memory/00000000.png", &first}, {"memory/00000001.png", &second}};
    const PngFileLoader load = [&files](const std::string &path, std::vector<std::uint8_t> &bytes) -> unsigned {
        const auto found = files.find(path);
        if (found == files.end()) return kPngFileMissing;
        bytes = *found->second;
        return 0;
    };
    std::unique_ptr<Reader> reader;
    try {
        reader = createImageReader("memory", load);
    } catch (const std::exception &) {
        check(false); // the first file exists: construction must not throw
    }
    if (!reader->isOpen()) return;
    int format = 0;
    check(reader->getColorFormat(&format));
    check(format == 1 || format == 7);
    cv::Mat frame;
    PictureFacts facts;
    int frames = 0;
    while (frames < 3 && reader->readFrame(frame, &facts)) {
        check(facts.position == frames);
        ++frames;
        if (facts.damaged) {
            check(frame.empty());
            continue;
        }
        int width = 0;
        int height = 0;
        reader->getSize(&width, &height);
        check(frame.cols == width && frame.rows == height);
        check(frame.type() == (format == 1 ? CV_8UC1 : CV_16UC1));
    }
    check(frames == 2);
}

void decodeDirectly(const std::vector<std::uint8_t> &bytes) {
    PngPictureInfo info;
    if (probePngPicture(bytes, &info) == 0) check(std::uint64_t(info.width) * info.height <= kMaxPngPixels);
    for (int depth : {8, 16}) {
        cv::Mat frame;
        unsigned width = 0;
        unsigned height = 0;
        if (decodePngPicture(bytes, depth, frame, &width, &height) == 0) {
            check(frame.cols == static_cast<int>(width) && frame.rows == static_cast<int>(height));
            check(frame.type() == (depth == 8 ? CV_8UC1 : CV_16UC1));
        }
    }
}

// Pictures claiming more pixels than this (but not more than the decoder
// accepts) are legal and merely slow to decode, which would starve the
// search: their headers are still checked, the pictures not decoded.
constexpr std::uint64_t kSearchedPixels = std::uint64_t(1) << 20;

bool worthDecoding(const std::vector<std::uint8_t> &png) {
    unsigned width = 0;
    unsigned height = 0;
    lodepng::State state;
    if (lodepng_inspect(&width, &height, &state, png.data(), png.size()) != 0) return true;
    const std::uint64_t pixels = std::uint64_t(width) * height;
    return pixels <= kSearchedPixels || pixels > kMaxPngPixels;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::vector<std::uint8_t> given(data, data + size);
    const std::vector<std::uint8_t> repaired = withValidChecksums(given);
    if (!worthDecoding(given) || !worthDecoding(repaired)) return 0;
    decodeDirectly(given);
    readFolder(given, repaired);
    if (repaired != given) {
        decodeDirectly(repaired);
        readFolder(repaired, given);
    }
    return 0;
}
