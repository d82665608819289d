/*
 * Lists a EuRoC camera's PNG files in time order and decodes them to grey matrices. A missing
 * folder and an undecodable file both show as an empty result.
 */
#include "support/image_euroc.hpp"

#include <lodepng.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace velmora_test {

cv::Mat loadGreyPng(const std::string &path) {
    std::vector<unsigned char> pixels;
    unsigned width = 0, height = 0;
    if (lodepng::decode(pixels, width, height, path, LCT_GREY, 8) != 0) return cv::Mat();
    cv::Mat image(static_cast<int>(height), static_cast<int>(width), CV_8UC1);
    // One block copy works because a matrix that allocates its own data stores the rows without
    // gaps, and the decoder gives one byte per pixel, width * height in all.
    std::memcpy(image.data, pixels.data(), pixels.size());
    return image;
}

std::vector<std::string> eurocImagePaths(const std::string &mav0, int camera) {
    std::vector<std::string> paths;
    const fs::path folder = fs::path(mav0) / ("cam" + std::to_string(camera)) / "data";
    std::error_code error;
    if (!fs::is_directory(folder, error)) return paths;
    for (const auto &entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".png") paths.push_back(entry.path().string());
    }
    // Names are nanosecond timestamps of equal length, so text order is time order.
    std::sort(paths.begin(), paths.end());
    return paths;
}

} // namespace velmora_test
