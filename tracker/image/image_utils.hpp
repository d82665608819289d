#ifndef VELMORA_TRACKER_IMAGE_IMAGE_UTILS_HPP
#define VELMORA_TRACKER_IMAGE_IMAGE_UTILS_HPP

// Frame comparison for duplicate detection, brightness matching and quarter
// turn rotation. Stateless; safe on any thread.

#include <opencv2/core/mat.hpp>

#include <vector>

namespace tracker {

// True when a and b have the same size and their mean absolute difference per
// pixel is below `tolerance` (L1 over all channels); with tolerance <= 0 only
// exact equality matches.
bool imagesMatch(const cv::Mat &a, const cv::Mat &b, double tolerance);

// Pyramids in the layout of ImagePyramid (full resolution first). The coarsest
// entries must agree within 2 per pixel before the full-resolution images are
// compared with `tolerance`; true means the images differ.
bool imagePyramidsDiffer(const std::vector<cv::Mat> &a, const std::vector<cv::Mat> &b, double tolerance);

// Moves the mean and standard deviation of `image` (8-bit, one channel)
// towards those of the reference's first channel; factor 0 leaves it as it
// is, 1 matches fully.
void matchImageIntensity(const cv::Mat &reference, cv::Mat &image, double factor);

// `destination` has the source's size and may be the source itself.
void adjustImageIntensity(const cv::Mat &source, cv::Mat &destination,
    double targetMean, double targetStandardDeviation, double factor);

// Clockwise quarter turns; negative values turn counter-clockwise.
void rotateImage(const cv::Mat &source, cv::Mat &destination, int quarterTurns);

} // namespace tracker

#endif
