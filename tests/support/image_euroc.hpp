#ifndef VELMORA_TESTS_SUPPORT_IMAGE_EUROC_HPP
#define VELMORA_TESTS_SUPPORT_IMAGE_EUROC_HPP

// Grey frames of the EuRoC clip for tests and benchmarks.

#include <opencv2/core/mat.hpp>

#include <string>
#include <vector>

namespace velmora_test {

// Decodes a PNG file into an 8-bit single-channel matrix (colour files are
// converted); an empty matrix when the file cannot be read.
cv::Mat loadGreyPng(const std::string &path);

// Sorted (by timestamp name) PNG paths of camera `camera` (0 or 1) below the
// clip folder ".../mav0"; empty when the folder is missing.
std::vector<std::string> eurocImagePaths(const std::string &mav0, int camera);

} // namespace velmora_test

#endif
