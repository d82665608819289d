#ifndef VELMORA_TRACKER_IMAGE_RGBD_IMAGE_HPP
#define VELMORA_TRACKER_IMAGE_RGBD_IMAGE_HPP

// A colour image with a depth map, turned into the pair of images the
// optical-flow tracker expects from a stereo camera: the primary is an
// ordinary image of the colour input (detection and flow on its pixels) that
// keeps a copy of the depth map; the secondary finds each primary feature in
// the second camera by lifting it with that depth and projecting it, so no
// stereo matching is needed.
//
// The second camera is the depth camera when the depth map is not registered
// to the colour image, else the colour camera itself (placed by the second
// camera matrix, if there is one). Images keep a pointer to the factory's
// shared data: the factory must outlive them. One thread at a time.

#include "tracker/image/image.hpp"

#include <Eigen/Core>

#include <memory>
#include <utility>
#include <vector>

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;

class Image::RGBDFactory {
public:
    // (primary, secondary). depthCamera is empty when the depth map is
    // registered to the colour image; depthScale is metres per unit of the
    // 16-bit depth. The depth is copied, so the caller may reuse its buffer
    // once this returns; the colour image goes through the base image
    // factory. The primary owns the inner colour image and shares it with
    // the secondary, so either may be released first.
    virtual std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createImages(
        std::shared_ptr<const Camera> camera, const util::Bitmap &colour, std::shared_ptr<const Camera> depthCamera,
        const util::Bitmap &depth, double depthScale, const std::vector<Eigen::Matrix4d> &cameraMatrices) = 0;

    virtual ~RGBDFactory();

    // `cameraMatrices` are the IMU-to-camera matrices, one per camera (the
    // colour camera first); `parameters` must outlive the factory.
    static std::unique_ptr<RGBDFactory> create(
        const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &cameraMatrices);
};

} // namespace tracker

#endif
