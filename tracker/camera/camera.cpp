#include "tracker/camera/camera.hpp"

#include "core/util/logging.hpp"
#include "tracker/camera/camera_base.hpp"
#include "tracker/camera/camera_models.hpp"

#include <Eigen/Dense>

#include <cmath>
#include <limits>

namespace tracker {

CameraBase::CameraBase(const CameraModelParameters &parameters, int width, int height)
    : width(width), height(height) {
    Eigen::Matrix3d intrinsic;
    intrinsic << parameters.focalLengthX, 0, parameters.principalPointX,
        0, parameters.focalLengthY, parameters.principalPointY,
        0, 0, 1;
    setIntrinsicMatrix(intrinsic);
}

void CameraBase::setIntrinsicMatrix(const Eigen::Matrix3d &intrinsic) {
    K = intrinsic;
    // Eigen's fixed-size 3x3 inverse is the cofactor formula.
    Kinverse = K.inverse();
}

bool CameraBase::isInsideImage(const Eigen::Vector2d &pixel) const {
    // std::round rounds halves away from zero: (-0.4, 0) is pixel 0 and
    // 639.5 is pixel 640.
    const double x = std::round(pixel.x());
    const double y = std::round(pixel.y());
    return x >= 0 && x < width && y >= 0 && y < height;
}

bool CameraBase::isValidPixel(const Eigen::Vector2d &pixel) const {
    return isInsideImage(pixel);
}

double CameraBase::getFocalLength() const {
    return (K(0, 0) + K(1, 1)) / 2;
}

void CameraBase::getImageSize(int &w, int &h) const {
    w = width;
    h = height;
}

Eigen::Matrix3d CameraBase::getRectification() const {
    return Eigen::Matrix3d::Identity();
}

CameraModelParameters CameraBase::baseParameters(CameraModel model) const {
    CameraModelParameters parameters;
    parameters.focalLengthX = K(0, 0);
    parameters.focalLengthY = K(1, 1);
    parameters.principalPointX = K(0, 2);
    parameters.principalPointY = K(1, 2);
    parameters.model = static_cast<int>(model);
    return parameters;
}

double halfAngleRadians(float fieldOfViewDegrees) {
    return static_cast<double>(fieldOfViewDegrees) * 0.5 / 180.0 * M_PI;
}

bool Camera::pixelToNormalized(const Eigen::Vector2d &pixel, Eigen::Vector2d &normalized) const {
    Eigen::Vector3d ray;
    if (!pixelToRay(pixel, ray)) return false;
    if (ray.z() <= 0) return false;
    normalized = Eigen::Vector2d(ray.x() / ray.z(), ray.y() / ray.z());
    return true;
}

std::unique_ptr<Camera> Camera::create(const CameraModelParameters &parameters, int width, int height,
    const Eigen::Matrix3d *rectification) {
    // Eight coefficients can only be the rational model, whatever the record
    // says, so a "pinhole" with them is a Brown-Conrady camera.
    if (parameters.model == static_cast<int>(CameraModel::PINHOLE)
        && parameters.distortionCoefficients.size() == 8) {
        return createBrownConradyCamera(parameters, width, height, rectification);
    }
    switch (parameters.model) {
    case static_cast<int>(CameraModel::PINHOLE):
        return createPinholeCamera(parameters, width, height, rectification);
    case static_cast<int>(CameraModel::KANNALA_BRANDT):
        return createKannalaBrandtCamera(parameters, width, height, rectification);
    case static_cast<int>(CameraModel::BROWN_CONRADY):
        return createBrownConradyCamera(parameters, width, height, rectification);
    case static_cast<int>(CameraModel::CYLINDRICAL):
        return createCylindricalCamera(parameters, width, height, rectification);
    case static_cast<int>(CameraModel::OMNIDIR):
        return createOmnidirCamera(parameters, width, height, rectification);
    default:
        util::fatal("unrecognized camera model %d", parameters.model);
    }
}

namespace {

// Where the pixel of view A lands in view B's image, or nothing (infinite
// coordinates) when it does not land inside it.
Eigen::Vector2d mapPixelIntoOtherView(const Eigen::Vector2d &pixelA, const Camera &cameraA,
    const Eigen::Matrix4d &imuToCameraA, const Camera &cameraB, int widthB, int heightB,
    const Eigen::Matrix4d &imuToCameraB, double depth) {
    const double infinity = std::numeric_limits<double>::infinity();
    const Eigen::Vector2d none(infinity, infinity);

    // Models that refuse a pixel may leave the ray unwritten: start from NaN
    // so that "no ray" is recognisable. A ray written with a false result
    // (the fisheye clamps to its largest angle) is still used.
    Eigen::Vector3d rayA = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
    cameraA.pixelToRay(pixelA, rayA);
    if (!rayA.allFinite()) return none;

    Eigen::Vector3d inB;
    if (depth < 0) {
        // Directions only: rotate from camera A to camera B through the IMU.
        const Eigen::Matrix3d rotationA = imuToCameraA.topLeftCorner<3, 3>();
        const Eigen::Matrix3d rotationB = imuToCameraB.topLeftCorner<3, 3>();
        inB = rotationB * rotationA.inverse() * rayA;
    } else {
        const Eigen::Vector4d pointA = (depth * rayA).homogeneous();
        const Eigen::Vector4d pointB = imuToCameraB * imuToCameraA.inverse() * pointA;
        inB = pointB.head<3>();
    }

    Eigen::Vector2d pixelB;
    if (!cameraB.rayToPixel(inB, pixelB)) return none;
    if (!(pixelB.x() >= 0 && pixelB.x() < widthB && pixelB.y() >= 0 && pixelB.y() < heightB)) return none;
    return pixelB;
}

} // namespace

bool estimateFrameOverlap(const Camera &cameraA, int widthA, int heightA, const Eigen::Matrix4d &imuToCameraA,
    const Camera &cameraB, int widthB, int heightB, const Eigen::Matrix4d &imuToCameraB,
    float depth, float &xMin, float &yMin, float &xMax, float &yMax) {
    xMin = 0;
    yMin = 0;
    xMax = static_cast<float>(widthB);
    yMax = static_cast<float>(heightB);
    bool found = false;

    // Midpoints of A's four edges (integer halves, as pixel positions).
    const double halfWidthA = widthA / 2;
    const double halfHeightA = heightA / 2;
    const Eigen::Vector2d left(0.0, halfHeightA);
    const Eigen::Vector2d right(static_cast<double>(widthA), halfHeightA);
    const Eigen::Vector2d top(halfWidthA, 0.0);
    const Eigen::Vector2d bottom(halfWidthA, static_cast<double>(heightA));

    auto map = [&](const Eigen::Vector2d &pixel) {
        return mapPixelIntoOtherView(pixel, cameraA, imuToCameraA, cameraB, widthB, heightB, imuToCameraB, depth);
    };
    const Eigen::Vector2d leftB = map(left);
    const Eigen::Vector2d rightB = map(right);
    const Eigen::Vector2d topB = map(top);
    const Eigen::Vector2d bottomB = map(bottom);

    if (std::isfinite(leftB.x())) {
        xMin = static_cast<float>(leftB.x());
        found = true;
    }
    if (std::isfinite(rightB.x()) && rightB.x() > xMin) {
        xMax = static_cast<float>(rightB.x());
        found = true;
    }
    if (std::isfinite(topB.y())) {
        yMin = static_cast<float>(topB.y());
        found = true;
    }
    if (std::isfinite(bottomB.y()) && bottomB.y() > yMin) {
        yMax = static_cast<float>(bottomB.y());
        found = true;
    }
    return found;
}

} // namespace tracker
