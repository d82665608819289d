#ifndef VELMORA_TRACKER_IMAGE_STEREO_DISPARITY_HPP
#define VELMORA_TRACKER_IMAGE_STEREO_DISPARITY_HPP

// Dense disparity of a rectified stereo pair by OpenCV block matching, and
// disparity pixels turned into 3-D points through the pair's 4x4
// disparity-to-depth matrix (as produced by stereo rectification).
//
// A disparity map is a single-channel int16 bitmap in OpenCV's fixed-point
// form: disparity in pixels = raw / 16; negative raw values mark pixels
// without a match. Disparities below one pixel are treated as invalid.

#include <Eigen/Core>

#include <memory>

namespace util {
class Bitmap;
}

namespace tracker {

class StereoDisparity {
public:
    virtual ~StereoDisparity();

    // width x height, 4 x uint8, pixels uninitialised: a target for the views.
    virtual std::unique_ptr<util::Bitmap> createVisualizationBitmap() const = 0;

    // `left` and `right`: rectified 8-bit grey images of width x height. The
    // result comes from a pool and returns to it when released.
    virtual std::shared_ptr<util::Bitmap> computeDisparity(const util::Bitmap &left, const util::Bitmap &right) = 0;

    // Distance in metres of the point at the pixel, or -1 without valid
    // disparity.
    virtual float getDistanceAt(const util::Bitmap &disparity, const Eigen::Vector2f &pixel) const = 0;

    // The point seen at the (truncated) pixel in the coordinates of the
    // disparity-to-depth matrix; returns its squared length, or -1 (point
    // untouched) without valid disparity.
    virtual float unprojectAt(const util::Bitmap &disparity, const Eigen::Vector2f &pixel,
        Eigen::Vector3f &point) const = 0;

    // Colour views into `output` (4 bytes per pixel, at least width x height):
    // the disparity scaled by the search range, or the depth saturating at
    // about 13, 27 and 40 m per channel. Grey marks no match, red values
    // below one (pixel or metre).
    virtual void renderDisparity(const util::Bitmap &disparity, util::Bitmap &output) const = 0;
    virtual void renderDepth(const util::Bitmap &disparity, util::Bitmap &output) const = 0;

    static std::unique_ptr<StereoDisparity> create(int width, int height, const Eigen::Matrix4d &disparityToDepth);
};

} // namespace tracker

#endif
