#include "tracker/camera/camera_base.hpp"
#include "tracker/camera/camera_models.hpp"

#include <cmath>

namespace tracker {
namespace {

// Virtual camera on a vertical cylinder: an image column is the angle alpha
// around the camera's y axis (from the optical axis), a row the height per
// unit horizontal distance. Used as the target of undistortion and
// rectification of wide views, where a pinhole target would stretch the
// edges.
class CylindricalCamera : public CameraBase {
public:
    CylindricalCamera(const CameraModelParameters &parameters, int width, int height,
        const Eigen::Matrix3d *rectification)
        : CameraBase(parameters, width, height),
          R(rectification ? *rectification : Eigen::Matrix3d::Identity()),
          halfAngle(halfAngleRadians(parameters.fieldOfView)) {}

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        const double alpha = Kinverse(0, 0) * pixel.x() + Kinverse(0, 1) * pixel.y() + Kinverse(0, 2);
        const double h = Kinverse(1, 0) * pixel.x() + Kinverse(1, 1) * pixel.y() + Kinverse(1, 2);
        if (std::abs(alpha) > halfAngle) return false;
        const Eigen::Vector3d modelRay = Eigen::Vector3d(std::sin(alpha), h, std::cos(alpha)) / std::sqrt(1 + h * h);
        ray = R * modelRay;
        return true;
    }

    bool isValidPixel(const Eigen::Vector2d &pixel) const override {
        return isInsideImageAndUnprojectable(pixel);
    }

    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
        Eigen::Matrix<double, 2, 3> *jacobian) const override {
        const Eigen::Vector3d modelRay = R.transpose() * ray;
        const double x = modelRay.x(), y = modelRay.y(), z = modelRay.z();
        const double u = x * x + z * z;
        // Straight up or down the cylinder axis there is no angle.
        if (u < 1e-12) return false;
        const double horizontal = std::sqrt(u);
        const double alpha = std::atan2(x, z);
        const double h = y / horizontal;
        pixel = (K * Eigen::Vector3d(alpha, h, 1)).head<2>();
        if (jacobian) {
            Eigen::Matrix<double, 2, 3> dModel;
            dModel << z / u, 0, -x / u,
                -y * x / (u * horizontal), 1 / horizontal, -y * z / (u * horizontal);
            *jacobian = K.topLeftCorner<2, 2>() * dModel * R.transpose();
        }
        return true;
    }

    CameraModelParameters getParameters() const override {
        return baseParameters(CameraModel::CYLINDRICAL);
    }

    Eigen::Matrix3d getRectification() const override {
        return R;
    }

private:
    Eigen::Matrix3d R;
    double halfAngle;
};

} // namespace

std::unique_ptr<Camera> createCylindricalCamera(const CameraModelParameters &parameters, int width, int height,
    const Eigen::Matrix3d *rectification) {
    return std::make_unique<CylindricalCamera>(parameters, width, height, rectification);
}

} // namespace tracker
