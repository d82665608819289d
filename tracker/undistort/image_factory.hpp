#ifndef VELMORA_TRACKER_UNDISTORT_IMAGE_FACTORY_HPP
#define VELMORA_TRACKER_UNDISTORT_IMAGE_FACTORY_HPP

// Turns the camera bitmaps of image-based input into tracker images: grey,
// undistorted (one camera) or rectified (a stereo pair) when rectification is
// on, with a pooled depth frame that stereo depth can fill.
//
// The first image fixes the layout: input size, stereo or single camera, the
// undistorters and the data shared by all images (detector, sub-pixel
// refinement, pyramids, optical flow, stereo disparity). Every later image
// must have the first image's size and 8-bit channels; colour (3 or 4
// channels) is converted to grey, anything else ends the process. Images keep
// a pointer to the factory's shared data, so the factory must outlive them.
// One thread at a time.

#include "tracker/image/image.hpp"

#include <Eigen/Core>

#include <memory>
#include <utility>
#include <vector>

namespace util {
class Bitmap;
}
namespace odometry {
struct Parameters;
}

namespace tracker {

class Camera;

class Image::Factory {
public:
    // `cameraMatrices` are the IMU-to-camera matrices, one per camera index.
    // `cameraIndex` is stored in the image as given.
    virtual std::unique_ptr<Image> createImage(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
        int cameraIndex, const std::vector<Eigen::Matrix4d> &cameraMatrices) = 0;

    // (first, second), with camera indices 0 and 1. Rectified when
    // useRectification is set; stereo depth needs it or inputsRectified.
    virtual std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createStereoImages(
        const util::Bitmap &first, const util::Bitmap &second,
        std::shared_ptr<const Camera> firstCamera, std::shared_ptr<const Camera> secondCamera,
        const std::vector<Eigen::Matrix4d> &cameraMatrices) = 0;

    // The prepared grey bitmap for camera `cameraIndex` (0 or 1; others throw
    // std::out_of_range) and the camera that describes it.
    virtual std::pair<std::shared_ptr<util::Bitmap>, std::shared_ptr<const Camera>> createImageForCamera(
        const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int cameraIndex,
        const std::vector<Eigen::Matrix4d> &cameraMatrices) = 0;

    virtual ~Factory();

    // Builds nothing until the first image. `parameters` must outlive the
    // factory.
    static std::unique_ptr<Factory> create(const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
