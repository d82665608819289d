#ifndef VELMORA_API_CAMERA_IMPL_HPP
#define VELMORA_API_CAMERA_IMPL_HPP

#include <velmora/camera.hpp>

#include "api/internal_api.hpp"
#include "tracker/camera/camera.hpp"

#include <Eigen/Core>

#include <memory>

namespace api {

// The public camera over a tracker projection model. Both are immutable, so
// one object is read from output and caller threads without locks.
class InternalAPI::CameraImpl : public velmora::Camera {
public:
    CameraImpl() = default;
    explicit CameraImpl(std::shared_ptr<const tracker::Camera> camera) : camera(std::move(camera)) {}

    bool pixelToRay(const velmora::PixelCoordinates &pixel, velmora::Vector3d &ray) const override;
    bool rayToPixel(const velmora::Vector3d &ray, velmora::PixelCoordinates &pixel) const override;
    velmora::Matrix3d getIntrinsicMatrix() const override;
    velmora::Matrix4d getProjectionMatrixOpenGL(double nearPlane, double farPlane) const override;

    std::shared_ptr<const tracker::Camera> camera;
};

// The camera-to-output transform of a camera's rectified model frame, from
// that of the physical camera: the model's rectification R maps
// rectified-frame directions into the physical frame, so the result is
// cameraToOutput * [R 0; 0 1]. Identity rectifications change nothing.
Eigen::Matrix4d applyRectificationToTransform(const Eigen::Matrix4d &cameraToOutput, const InternalAPI::CameraImpl &camera);

} // namespace api

#endif
