#ifndef VELMORA_TOOLS_SAMPLE_PNG_FILE_HPP
#define VELMORA_TOOLS_SAMPLE_PNG_FILE_HPP

// The sample pictures' PNG writer. libpng directly rather than OpenCV's
// image codecs: those pull in Debian's whole imaging stack (GDAL, poppler,
// HDF5, ...), which every program linking the sample tool would then load at
// start-up.

#include <opencv2/core.hpp>

#include <string>

namespace sample {

// Writes an 8-bit grey (CV_8UC1), 8-bit RGB (CV_8UC3, red first) or 16-bit
// grey (CV_16UC1) picture to `path` at zlib's fastest level: the samples'
// readers care about the pixels, not the file's size, and compressing harder
// took longer than rendering the picture. An error text, empty on success.
std::string writePngFile(const std::string &path, const cv::Mat &image);

} // namespace sample

#endif
