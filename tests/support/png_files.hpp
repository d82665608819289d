#ifndef VELMORA_TESTS_SUPPORT_PNG_FILES_HPP
#define VELMORA_TESTS_SUPPORT_PNG_FILES_HPP

// PNG files for the tests through LodePNG, in OpenCV's conventions (colour as
// blue-green-red, 16-bit samples in the machine's order). OpenCV's own image
// codecs would drag Debian's whole imaging stack into a test program, and
// ctest starts the program once per test.

#include <opencv2/core.hpp>

#include <string>

namespace velmora_test {

// Writes an 8-bit grey, blue-green-red or blue-green-red-alpha picture, or a
// 16-bit grey one, losslessly; false when the type is none of those or the
// file cannot be written.
bool writePngFile(const std::string &path, const cv::Mat &picture);

// The file's pixels as they are stored: grey (8 or 16 bits) as one channel,
// colour as blue-green-red, with alpha when the file has it. Palette and
// grey files of fewer than 8 bits come as 8-bit colour or grey. An empty
// matrix when the file cannot be read or decoded.
cv::Mat readPngFile(const std::string &path);

} // namespace velmora_test

#endif
