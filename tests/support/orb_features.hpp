#ifndef VELMORA_TESTS_SUPPORT_ORB_FEATURES_HPP
#define VELMORA_TESTS_SUPPORT_ORB_FEATURES_HPP

// ORB features computed by OpenCV on a grey image, attached to a frame as an
// input side with ORB descriptors attaches them (no input path of the
// library fills them). Free of GoogleTest.

#include <cstddef>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/features2d.hpp>

#include <velmora/input_frame.hpp>

namespace tracker {
class Frame;
}

namespace velmora_test {

// Detects and describes the image with orb and appends every key point to
// frame.orbFeatures (pixel position and the 32 descriptor bytes); returns
// how many were appended.
std::size_t attachOrbFeatures(cv::ORB &orb, const cv::Mat &image, tracker::Frame &frame);

// FREAK-sized records (512-bit descriptors) as an input side that delivers
// FREAK features would give them, made from ORB: each key point orb detects
// on the image is described by orb twice, on the image and on the image at
// half resolution, and the two 256-bit descriptors are concatenated (full
// resolution first). x and y are the key point's pixel, size its diameter
// rounded to whole pixels; trackId and reserved keep their defaults. In the
// order of orb's key points.
std::vector<velmora::InputFreakFeature> orbPairFeatures(cv::ORB &orb, const cv::Mat &image);

} // namespace velmora_test

#endif
