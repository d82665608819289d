#ifndef VELMORA_SLAM_FEATURES_FRAME_IMAGE_HPP
#define VELMORA_SLAM_FEATURES_FRAME_IMAGE_HPP

// The 8-bit images SLAM reads from a key-frame candidate's frame set.

#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <vector>

namespace tracker {
class Frame;
class FrameSet;
} // namespace tracker

namespace slam {

// The image of tracking frame 0 or 1 (other indices throw std::out_of_range):
// the frame set's prepared tracker image when it has those, else the frame's
// bitmap. Null when there is none. `frames` are the set's tracking frames.
const cv::Mat *frameImageAt(const tracker::FrameSet &frameSet, std::size_t index,
    const std::vector<tracker::Frame *> &frames);

} // namespace slam

#endif
