/*
 * Answers the public camera's calls through the tracker camera it holds, converting between public
 * value types and Eigen on the way in and out. Both matrix getters build on one intrinsics helper,
 * so they agree on focal lengths and principal point. A default-constructed object holds no
 * tracker camera; the assertions require one before any call.
 */
#include "api/camera_impl.hpp"

#include "api/conversions.hpp"
#include "core/util/logging.hpp"

namespace api {
namespace {

// Skew is zero and distortion coefficients are left out, so K alone does not reproduce the
// projection of a distorted model.
Eigen::Matrix3d intrinsicsOf(const tracker::Camera &camera) {
    const tracker::CameraModelParameters parameters = camera.getParameters();
    Eigen::Matrix3d K;
    K << parameters.focalLengthX, 0, parameters.principalPointX,
        0, parameters.focalLengthY, parameters.principalPointY,
        0, 0, 1;
    return K;
}

} // namespace

// The model writes its outputs only on success for some models; starting
// from the caller's values keeps "untouched" meaning untouched.
bool InternalAPI::CameraImpl::pixelToRay(const velmora::PixelCoordinates &pixel, velmora::Vector3d &ray) const {
    VELMORA_ASSERT(camera);
    Eigen::Vector3d out(ray.x, ray.y, ray.z);
    const bool ok = camera->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), out);
    ray = {out.x(), out.y(), out.z()};
    return ok;
}

bool InternalAPI::CameraImpl::rayToPixel(const velmora::Vector3d &ray, velmora::PixelCoordinates &pixel) const {
    VELMORA_ASSERT(camera);
    Eigen::Vector2d out(pixel.x, pixel.y);
    const bool ok = camera->rayToPixel(Eigen::Vector3d(ray.x, ray.y, ray.z), out);
    // When the model leaves out alone, the caller's values come back exactly, since float to
    // double and back loses nothing.
    pixel = {static_cast<float>(out.x()), static_cast<float>(out.y())};
    return ok;
}

velmora::Matrix3d InternalAPI::CameraImpl::getIntrinsicMatrix() const {
    VELMORA_ASSERT(camera);
    return matrixToArray3(intrinsicsOf(*camera));
}

velmora::Matrix4d InternalAPI::CameraImpl::getProjectionMatrixOpenGL(double nearPlane, double farPlane) const {
    VELMORA_ASSERT(camera);
    int width = 0, height = 0;
    camera->getImageSize(width, height);
    return matrixToArray4(intrinsicsToOpenGlProjection(intrinsicsOf(*camera), width, height, nearPlane, farPlane));
}

Eigen::Matrix4d applyRectificationToTransform(const Eigen::Matrix4d &cameraToOutput, const InternalAPI::CameraImpl &camera) {
    VELMORA_ASSERT(camera.camera);
    Eigen::Matrix4d rectifiedToPhysical = Eigen::Matrix4d::Identity();
    // Only the rotation block is replaced: the translation stays zero, so the camera centre keeps
    // its place in the output frame and only the axes turn.
    rectifiedToPhysical.topLeftCorner<3, 3>() = camera.camera->getRectification();
    return cameraToOutput * rectifiedToPhysical;
}

} // namespace api

namespace velmora {

// Reads just four entries of the matrix: a skew at [0][1] is dropped, and the bottom row is not
// used for scaling.
std::unique_ptr<Camera> Camera::buildPinhole(const Matrix3d &intrinsicMatrix, int width, int height) {
    tracker::CameraModelParameters parameters;
    parameters.focalLengthX = intrinsicMatrix[0][0];
    parameters.focalLengthY = intrinsicMatrix[1][1];
    parameters.principalPointX = intrinsicMatrix[0][2];
    parameters.principalPointY = intrinsicMatrix[1][2];
    parameters.model = static_cast<int>(tracker::CameraModel::PINHOLE);
    std::shared_ptr<const tracker::Camera> model = tracker::Camera::create(parameters, width, height);
    return std::make_unique<api::InternalAPI::CameraImpl>(std::move(model));
}

} // namespace velmora
