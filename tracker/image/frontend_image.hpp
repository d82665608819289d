#ifndef VELMORA_TRACKER_IMAGE_FRONTEND_IMAGE_HPP
#define VELMORA_TRACKER_IMAGE_FRONTEND_IMAGE_HPP

// Tracker images whose feature detection and optical flow are done by a
// caller's velmora::Frontend: the pixels are the base image factory's grey
// (and, when configured, undistorted) image, and the tracker's bookkeeping,
// culling and outlier rejection run unchanged on what the front end reports.
// These images have no depth.
//
// Images keep a pointer to the factory's front end: the factory must outlive
// them. All images of one factory share one set of tracking flags, so they
// are used by one thread at a time.

#include "tracker/image/image.hpp"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace util {
class Bitmap;
}
namespace velmora {
class Frontend;
}

namespace tracker {

class Camera;

class Image::FrontendFactory {
public:
    // `bitmap` is one camera's 8-bit image; `cameraIndex` (0 or 1) is stored
    // in the image; `cameraMatrices` are the IMU-to-camera matrices.
    virtual std::unique_ptr<Image> createImage(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
        int cameraIndex, const std::vector<Eigen::Matrix4d> &cameraMatrices) = 0;

    // Deletes the front end.
    virtual ~FrontendFactory();

    // Takes ownership of the front end; `parameters` must outlive the factory.
    static std::unique_ptr<FrontendFactory> create(
        std::unique_ptr<velmora::Frontend> frontend, const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
