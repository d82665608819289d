#ifndef VELMORA_TESTS_SUPPORT_IMAGE_SAMPLING_HPP
#define VELMORA_TESTS_SUPPORT_IMAGE_SAMPLING_HPP

// Reading pictures between pixels, as the texturing tests compare a texture
// page with the views it was made from.

#include <opencv2/core/mat.hpp>

namespace velmora_test {

// Bilinear value at (x, y) of an 8-bit image of one or three channels, pixel
// centres at whole numbers, edges clamped: each channel (a one-channel image
// gives its value in all three).
cv::Vec3d bilinearAt(const cv::Mat &image, double x, double y);

// The mean of the channels of bilinearAt: the grey the texturing tests
// compare.
double bilinearGrey(const cv::Mat &image, double x, double y);

} // namespace velmora_test

#endif
