// Arbitrary bytes as the pictures of a recorded PNG frame folder: the bytes
// become 00000000.png and 00000001.png of a scratch folder, which the PNG
// frame reader opens and reads to its end. The same bytes also go through
// the in-memory decoder at both supported bit depths. Any crash, sanitizer
// report or broken invariant (a delivered picture whose size or type does
// not match what the reader reports) is a finding.

#include "replay/image_reader.hpp"
#include "replay/png_frame.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string scratchFolder() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/velmora-fuzz-png-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        return std::string(pattern);
    }();
    return folder;
}

void writeFile(const std::string &path, const std::uint8_t *data, std::size_t size) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
}

void check(bool condition) {
    if (!condition) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string folder = scratchFolder();
    writeFile(folder + "/00000000.png", data, size);
    writeFile(folder + "/00000001.png", data, size);

    std::unique_ptr<Reader> reader = createImageReader(folder);
    if (reader->isOpen()) {
        int format = 0;
        check(reader->getColorFormat(&format));
        check(format == 1 || format == 7);
        cv::Mat frame;
        int frames = 0;
        while (frames < 3 && reader->readFrame(frame)) {
            ++frames;
            int width = 0;
            int height = 0;
            reader->getSize(&width, &height);
            check(frame.cols == width && frame.rows == height);
            check(frame.type() == (format == 1 ? CV_8UC1 : CV_16UC1));
        }
        check(frames <= 2);
    }

    const std::vector<std::uint8_t> bytes(data, data + size);
    for (int depth : {8, 16}) {
        cv::Mat frame;
        unsigned width = 0;
        unsigned height = 0;
        if (decodePngPicture(bytes, depth, frame, &width, &height) == 0) {
            check(frame.cols == static_cast<int>(width) && frame.rows == static_cast<int>(height));
        }
    }
    return 0;
}
