#ifndef VELMORA_TRACKER_TRACK_FAST_CORNERS_HPP
#define VELMORA_TRACKER_TRACK_FAST_CORNERS_HPP

// FAST-9 corners on the 16-pixel circle of radius 3 with 3 x 3 non-maximum
// suppression, giving exactly what OpenCV's FAST (TYPE_9_16, non-maximum
// suppression on) gives for an 8-bit grey image: the same corners, in the
// same order (row by row, left to right), with the same responses. It scores
// whole runs of pixels at once instead of testing pixel by pixel.
//
// A pixel p of value v is a corner when 9 contiguous circle pixels are all
// darker than v - t or all brighter than v + t. Its score is the largest t'
// for which that still holds, minus one. Only pixels at least 3 from every
// side are tested; a corner is kept when its score is strictly above the
// scores of its 8 neighbours (0 for pixels that are no corner).

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace tracker {

// Replaces `keyPoints` with the corners of `image` (CV_8UC1, any row step).
// Thresholds outside [0, 255] are handed to OpenCV's FAST. Key points carry size 7, angle -1,
// the score as response, octave 0 and class id -1.
void detectFastCorners(const cv::Mat &image, int threshold, std::vector<cv::KeyPoint> &keyPoints);

} // namespace tracker

#endif
