#ifndef VELMORA_TESTS_SUPPORT_ORB_FEATURES_HPP
#define VELMORA_TESTS_SUPPORT_ORB_FEATURES_HPP

// ORB features computed by OpenCV on a grey image, attached to a frame as an
// input side with ORB descriptors attaches them (no input path of the
// library fills them). Free of GoogleTest.

#include <cstddef>

#include <opencv2/core/mat.hpp>
#include <opencv2/features2d.hpp>

namespace tracker {
class Frame;
}

namespace velmora_test {

// Detects and describes the image with orb and appends every key point to
// frame.orbFeatures (pixel position and the 32 descriptor bytes); returns
// how many were appended.
std::size_t attachOrbFeatures(cv::ORB &orb, const cv::Mat &image, tracker::Frame &frame);

} // namespace velmora_test

#endif
