#ifndef VELMORA_SLAM_MAPPING_UNDISTORTER_HPP
#define VELMORA_SLAM_MAPPING_UNDISTORTER_HPP

// Turns frames of one camera into frames of an ideal pinhole camera with
// equal focal lengths and the principal point at the image centre
// (velmora::mapping::FrameSet::getUndistortedFrame). Built once per source
// camera object and image size, then read-only: several threads may
// undistort with one object at once.
//
// The target camera's focal length is the mean of the source's, scaled so
// that the target image lies inside the part of the source image that its
// borders cover well: each border of the source image is carried into target
// pixels, the outermost 5 % of each border's pixels are ignored, and the
// tightest of the four borders (with a 2-pixel margin) sets the scale.

#include <velmora/mapping.hpp>

#include "core/util/image_remap.hpp"
#include "slam/mapping/camera_cache.hpp"

#include <memory>

namespace slam {

class Undistorter {
public:
    // For frames of `width` x `height` pixels taken by `sourceCamera`. Throws
    // std::invalid_argument for a size below 1 x 1 or a missing camera.
    static std::shared_ptr<const Undistorter> create(
        std::shared_ptr<const velmora::Camera> sourceCamera, int width, int height);

    // The input frame itself when no undistortion is needed. Otherwise a new
    // frame with the input's pose and depth scale, the pinhole camera and a
    // new image of the input's size and colour format: 8-bit images are
    // interpolated bilinearly, others take the nearest source pixel, and
    // pixels without a source are 0. Throws std::invalid_argument for an image
    // whose size is not the one this object was built for, or whose format
    // is none of velmora::ColorFormat's.
    std::shared_ptr<velmora::mapping::Frame> undistort(const std::shared_ptr<velmora::mapping::Frame> &frame) const;

    // False when the source camera already has the target's intrinsics: its
    // principal point exactly at (width >> 1, height >> 1) and equal focal
    // lengths. Only the intrinsic matrix decides, not the distortion.
    bool needsUndistortion() const { return needed; }
    // Focal-length factor of the target camera (1 without undistortion).
    double getScale() const { return scale; }
    // Empty when no undistortion is needed.
    const std::shared_ptr<const velmora::Camera> &getUndistortedCamera() const { return undistortedCamera; }
    const std::shared_ptr<const velmora::Camera> &getSourceCamera() const { return sourceCamera; }
    int getWidth() const { return width; }
    int getHeight() const { return height; }

    // The source-image position that target pixel (x, y) samples: the
    // target ray of the pixel (integer coordinates, no half-pixel offset)
    // projected by the source camera; (-1, -1) when there is none.
    util::ImageRemap::Point sourcePosition(int x, int y) const;

    Undistorter(const Undistorter &) = delete;
    Undistorter &operator=(const Undistorter &) = delete;

private:
    Undistorter(std::shared_ptr<const velmora::Camera> sourceCamera, int width, int height);
    // The focal-length factor that fits the target image into the source
    // image's well-covered area, measured with a first target camera.
    double computeScale(const velmora::Camera &firstTarget) const;

    std::shared_ptr<const velmora::Camera> undistortedCamera;
    std::shared_ptr<const velmora::Camera> sourceCamera;
    std::unique_ptr<util::ImageRemap> remap;
    bool needed = false;
    double scale = 1.0;
    int width = 0;
    int height = 0;
};

// One undistorter per source camera object, for the mapper's whole life.
using UndistorterCache = CameraCache<Undistorter>;

} // namespace slam

#endif
