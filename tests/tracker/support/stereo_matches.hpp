#ifndef VELMORA_TESTS_TRACKER_SUPPORT_STEREO_MATCHES_HPP
#define VELMORA_TESTS_TRACKER_SUPPORT_STEREO_MATCHES_HPP

// Corner matches between two grey images of a stereo pair, found without
// assuming that the pair is rectified, for checking rectification and depth.

#include <opencv2/core/types.hpp>

#include <utility>
#include <vector>

namespace cv {
class Mat;
}

namespace stereo_test {

// Corners of `left` with their positions in `right` (first, second). A 2-D
// template search (rows +-12 px, disparities up to 100 px towards the left)
// with a clear best peak, refined by optical flow that must lead back to
// the corner within 0.1 px.
std::vector<std::pair<cv::Point2f, cv::Point2f>> matchCorners(const cv::Mat &left, const cv::Mat &right);

} // namespace stereo_test

#endif
