#ifndef VELMORA_SLAM_FEATURES_ORB_DETECTOR_HPP
#define VELMORA_SLAM_FEATURES_ORB_DETECTOR_HPP

// The ORB detector behind Descriptors::createDetector, and the steps it is
// made of, exposed so that each can be checked on its own.
//
// Per pyramid level the detector runs the tracker's FAST detector with the
// level's share of the feature budget and a minimum corner distance, drops
// corners within 19 pixels of the level's border, orients the rest by the
// intensity centroid of the level image, describes them on the level blurred
// by a 7 x 7 Gaussian (sigma 2), scales them to level-0 pixels and groups
// them into multi-level key points.

#include "slam/features/descriptors.hpp"

#include <opencv2/core/types.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace slam {

class ImagePyramid;

// One detection with its descriptor. Inside a level the position is in
// level pixels; groupKeyPoints takes it in level-0 pixels.
struct OrbLevelKeyPoint {
    cv::KeyPoint keyPoint;
    std::array<std::uint8_t, 32> descriptor = {};
};

// Keeps a pointer to the SLAM parameters (they must outlive the detector)
// and copies the tracker parameters once per level.
std::unique_ptr<Descriptors::Detector> createOrbDetector(int width, int height,
    const odometry::TrackerParameters &tracker, const odometry::SlamParameters &parameters);

namespace orb {

// Corners each level may return: levels 1 and up get
// (int)((cols x f) x rows) in single precision, f = featureCount / (pixels
// of all levels); level 0 gets the rest of featureCount (capped to int).
std::vector<int> levelQuotas(const ImagePyramid &pyramid, unsigned featureCount);

// Minimum pixel distance between the corners of a level of `rows` rows:
// max(2, (int)(rows x relativeDistance + 0.5)).
int minCornerDistance(int rows, double relativeDistance);

// A corner is kept when its rounded position (truncated after adding 0.5)
// lies at least 19 pixels inside every side: 19 <= ix < cols - 19, likewise
// for rows. The margin holds the whole rotated sampling pattern.
bool isInsideBorder(float x, float y, int cols, int rows);

// A point of a pyramid level in level-0 pixels. Pixel centres sit at
// integer coordinates, and each level is resampled from the one before over
// its whole extent (cv::resize maps x to (x + 0.5) r - 0.5, r the ratio of the
// sides), so level x maps to (x + 0.5) s - 0.5 with s = level-0 side / level
// side, per axis. Scaling x alone by the nominal factor^level would move
// every coarse-level point up and left by about (s - 1) / 2 pixels, and the
// level sides, rounded to whole pixels, make s differ from factor^level.
cv::Point2f levelToImage(const cv::Point2f &levelPoint, const cv::Size &levelSize, const cv::Size &imageSize);

// Appends each key point (position in level-0 pixels) to the output: with a
// positive merge radius to the existing entry whose `pt` is nearest (first
// one on a tie) when its squared distance is below the radius squared, as a
// further level; otherwise as a new entry.
void groupKeyPoints(const std::vector<OrbLevelKeyPoint> &keyPoints, float mergeRadius,
    std::vector<MultiLevelKeyPoint> &output);

} // namespace orb
} // namespace slam

#endif
