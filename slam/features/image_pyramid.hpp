#ifndef VELMORA_SLAM_FEATURES_IMAGE_PYRAMID_HPP
#define VELMORA_SLAM_FEATURES_IMAGE_PYRAMID_HPP

// The scale pyramid of 8-bit grey images on which SLAM detects its ORB key
// points. Level 0 has the full image size; level i is level i - 1 shrunk by
// the configured scale factor. The level sizes are fixed when the pyramid is
// created, so the level buffers are allocated once and refilled by every
// compute.

#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <memory>

namespace odometry {
struct SlamParameters;
}

namespace slam {

class ImagePyramid {
public:
    // Levels of (int)(height x + 0.5) rows and (int)(width x + 0.5) columns,
    // x = 1 / scaleFactor^i computed in double by repeated division (so 640 x
    // 480 with 8 levels and factor 1.2 ends at 179 x 134). Reads
    // `orbPyramidLevels` and `orbScaleFactor`; a level that would be empty or
    // too large for an int throws std::invalid_argument naming them.
    static std::unique_ptr<ImagePyramid> create(int width, int height, const odometry::SlamParameters &parameters);

    virtual ~ImagePyramid();
    // Level 0 is a copy of the image; every further level is resized from the
    // level before it (bilinear). The image must be CV_8UC1 of the size given
    // at creation, else cv::Exception.
    virtual void compute(const cv::Mat &image) = 0;
    virtual std::size_t levelCount() const = 0;
    // Throws std::out_of_range ("invalid vector subscript") past the last level.
    virtual const cv::Mat &getLevel(std::size_t index) const = 0;
    // Debug view: a copy of level 0 with every further level copied into its
    // top-left corner in turn (level 1 first). Throws std::out_of_range when
    // there is no level.
    virtual cv::Mat renderLevels() const = 0;
};

} // namespace slam

#endif
