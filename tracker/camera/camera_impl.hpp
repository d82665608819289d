#ifndef VELMORA_TRACKER_CAMERA_CAMERA_IMPL_HPP
#define VELMORA_TRACKER_CAMERA_CAMERA_IMPL_HPP

// The public camera (velmora::Camera) over a tracker projection model. It
// lives beside the models rather than in the API so that every layer that
// hands cameras to callers (the API's outputs, the SLAM mapping output and
// its undistorted frames) makes the same kind of object. The API knows it as
// api::InternalAPI::CameraImpl.

#include <velmora/camera.hpp>

#include "tracker/camera/camera.hpp"

#include <Eigen/Core>

#include <memory>

namespace tracker {

// Both this object and the model are immutable, so one camera is read from
// output and caller threads without locks.
class CameraImpl : public velmora::Camera {
public:
    CameraImpl() = default;
    explicit CameraImpl(std::shared_ptr<const tracker::Camera> camera) : camera(std::move(camera)) {}

    bool pixelToRay(const velmora::PixelCoordinates &pixel, velmora::Vector3d &ray) const override;
    bool rayToPixel(const velmora::Vector3d &ray, velmora::PixelCoordinates &pixel) const override;
    velmora::Matrix3d getIntrinsicMatrix() const override;
    velmora::Matrix4d getProjectionMatrixOpenGL(double nearPlane, double farPlane) const override;

    // Within the class, plain Camera names the public base.
    std::shared_ptr<const tracker::Camera> camera;
};

// OpenGL projection of intrinsics K for an image of width x height:
// [[2/W, 0, -1, 0], [0, -2/H, 1, 0], [0, 0, (f+n)/(f-n), -2fn/(f-n)],
// [0, 0, 1, 0]] times K extended to 4x4.
Eigen::Matrix4d intrinsicsToOpenGlProjection(const Eigen::Matrix3d &K, int width, int height,
    double nearPlane, double farPlane);

// The camera-to-output transform of a camera's rectified model frame, from
// that of the physical camera: the model's rectification R maps
// rectified-frame directions into the physical frame, so the result is
// cameraToOutput * [R 0; 0 1]. Identity rectifications change nothing.
Eigen::Matrix4d applyRectificationToTransform(const Eigen::Matrix4d &cameraToOutput, const CameraImpl &camera);

} // namespace tracker

#endif
