/*
 * Adapts the tracker's projection models to the public camera interface, converting between its
 * plain value types and Eigen's. Ray and pixel calls go to the held model, while the matrix
 * getters rebuild the intrinsics from the model's parameter record. A default-constructed object
 * holds no model and trips the assertion in each of these calls.
 */
#include "tracker/camera/camera_impl.hpp"

#include "core/util/logging.hpp"

namespace tracker {
namespace {

// Uses only the focal lengths and principal point, so the skew entry is 0 and lens distortion does
// not show in the result.
Eigen::Matrix3d intrinsicsOf(const Camera &camera) {
    const CameraModelParameters parameters = camera.getParameters();
    Eigen::Matrix3d K;
    K << parameters.focalLengthX, 0, parameters.principalPointX,
        0, parameters.focalLengthY, parameters.principalPointY,
        0, 0, 1;
    return K;
}

template <int N>
std::array<std::array<double, N>, N> toArray(const Eigen::Matrix<double, N, N> &m) {
    std::array<std::array<double, N>, N> out{};
    for (int r = 0; r < N; ++r) {
        // Copying by row and column makes out[r][c] independent of Eigen's storage order, which is
        // column-major by default.
        for (int c = 0; c < N; ++c) out[r][c] = m(r, c);
    }
    return out;
}

} // namespace

// The model writes its outputs only on success for some models; starting
// from the caller's values keeps "untouched" meaning untouched.
bool CameraImpl::pixelToRay(const velmora::PixelCoordinates &pixel, velmora::Vector3d &ray) const {
    VELMORA_ASSERT(camera);
    Eigen::Vector3d out(ray.x, ray.y, ray.z);
    const bool ok = camera->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), out);
    ray = {out.x(), out.y(), out.z()};
    return ok;
}

bool CameraImpl::rayToPixel(const velmora::Vector3d &ray, velmora::PixelCoordinates &pixel) const {
    VELMORA_ASSERT(camera);
    // Seeded from the caller's pixel because the copy back below runs even when the model rejects
    // the ray.
    Eigen::Vector2d out(pixel.x, pixel.y);
    const bool ok = camera->rayToPixel(Eigen::Vector3d(ray.x, ray.y, ray.z), out);
    pixel = {static_cast<float>(out.x()), static_cast<float>(out.y())};
    return ok;
}

velmora::Matrix3d CameraImpl::getIntrinsicMatrix() const {
    VELMORA_ASSERT(camera);
    return toArray<3>(intrinsicsOf(*camera));
}

velmora::Matrix4d CameraImpl::getProjectionMatrixOpenGL(double nearPlane, double farPlane) const {
    VELMORA_ASSERT(camera);
    int width = 0, height = 0;
    camera->getImageSize(width, height);
    return toArray<4>(intrinsicsToOpenGlProjection(intrinsicsOf(*camera), width, height, nearPlane, farPlane));
}

Eigen::Matrix4d intrinsicsToOpenGlProjection(const Eigen::Matrix3d &K, int width, int height,
    double nearPlane, double farPlane) {
    // As doubles, 2 / W and 2 / H are not integer divisions, which would give 0 for sizes above 2.
    // The planes must differ, since f - n is a divisor.
    const double W = width, H = height, n = nearPlane, f = farPlane;
    Eigen::Matrix4d pixelToDevice;
    // The last row makes clip w the camera's z, so the view looks along +z. After the divide by w,
    // column 0 lands at -1 and column W at 1, row 0 at 1 and row H at -1, depth n at -1 and depth
    // f at 1.
    pixelToDevice << 2 / W, 0, -1, 0,
        0, -2 / H, 1, 0,
        0, 0, (f + n) / (f - n), -2 * f * n / (f - n),
        0, 0, 1, 0;
    Eigen::Matrix4d K4 = Eigen::Matrix4d::Identity();
    K4.topLeftCorner<3, 3>() = K;
    return pixelToDevice * K4;
}

Eigen::Matrix4d applyRectificationToTransform(const Eigen::Matrix4d &cameraToOutput, const CameraImpl &camera) {
    VELMORA_ASSERT(camera.camera);
    // The translation stays zero: rectification turns the frame about the same centre. As the
    // right-hand factor it is applied before cameraToOutput.
    Eigen::Matrix4d rectifiedToPhysical = Eigen::Matrix4d::Identity();
    rectifiedToPhysical.topLeftCorner<3, 3>() = camera.camera->getRectification();
    return cameraToOutput * rectifiedToPhysical;
}

} // namespace tracker

namespace velmora {

std::unique_ptr<Camera> Camera::buildPinhole(const Matrix3d &intrinsicMatrix, int width, int height) {
    // The coefficient list stays empty, so Camera::create keeps to the pinhole model. Other matrix
    // entries, such as a skew at [0][1], are not read.
    tracker::CameraModelParameters parameters;
    parameters.focalLengthX = intrinsicMatrix[0][0];
    parameters.focalLengthY = intrinsicMatrix[1][1];
    parameters.principalPointX = intrinsicMatrix[0][2];
    parameters.principalPointY = intrinsicMatrix[1][2];
    parameters.model = static_cast<int>(tracker::CameraModel::PINHOLE);
    std::shared_ptr<const tracker::Camera> model = tracker::Camera::create(parameters, width, height);
    return std::make_unique<tracker::CameraImpl>(std::move(model));
}

} // namespace velmora
