#include "core/util/logging.hpp"
#include "tracker/camera/camera_base.hpp"
#include "tracker/camera/camera_models.hpp"
#include "tracker/camera/radial_tangential.hpp"

#include <cmath>

namespace tracker {
namespace {

// Unified (sphere) model: a ray is normalised onto the unit sphere, projected
// from the point (0, 0, -xi) onto the normalised image plane, distorted
// (k1, k2, p1, p2) and mapped through K with a skew. Coefficients are stored
// as (k1, k2, skew, xi, p1, p2).
class OmnidirCamera : public CameraBase {
public:
    OmnidirCamera(const CameraModelParameters &parameters, int width, int height)
        : CameraBase(parameters, width, height) {
        const auto &c = parameters.distortionCoefficients;
        VELMORA_ASSERT(c.size() == 6);
        distortion.k1 = c[0];
        distortion.k2 = c[1];
        skew = c[2];
        xi = c[3];
        distortion.p1 = c[4];
        distortion.p2 = c[5];
        VELMORA_ASSERT(xi >= 0 && xi <= 1);
        Eigen::Matrix3d intrinsic = K;
        intrinsic(0, 1) = skew;
        setIntrinsicMatrix(intrinsic);
        cosHalfAngle = std::cos(halfAngleRadians(parameters.fieldOfView));
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        const Eigen::Vector3d homogeneous = Kinverse * pixel.homogeneous();
        const Eigen::Vector2d distorted = homogeneous.head<2>() / homogeneous.z();
        const Eigen::Vector2d point = distortion.undistort(distorted);
        // Lift onto the unit sphere.
        const double r2 = point.squaredNorm();
        const double zs = (std::sqrt(1 + (1 - xi * xi) * r2) - xi * r2) / (r2 + 1);
        if (zs < cosHalfAngle) return false;
        ray = Eigen::Vector3d((xi + zs) * point.x(), (xi + zs) * point.y(), zs);
        return true;
    }

    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
        Eigen::Matrix<double, 2, 3> *jacobian) const override {
        const double norm2 = ray.squaredNorm();
        if (norm2 <= 1e-5 * 1e-5) return false;
        const double norm = std::sqrt(norm2);
        const Eigen::Vector3d unit = ray / norm;
        if (unit.z() < cosHalfAngle) return false;
        const double denominator = unit.z() + xi;
        // With xi = 0 and a cone of 180 degrees a ray in the image plane
        // would land at infinity.
        if (denominator <= 0) return false;
        const Eigen::Vector2d normalized = unit.head<2>() / denominator;
        Eigen::Matrix2d distortionJacobian;
        const Eigen::Vector2d distorted = distortion.distort(normalized, jacobian ? &distortionJacobian : nullptr);
        pixel = (K * distorted.homogeneous()).head<2>();
        if (jacobian) {
            const Eigen::Matrix3d dUnit = (Eigen::Matrix3d::Identity() - unit * unit.transpose()) / norm;
            Eigen::Matrix<double, 2, 3> dNormalized;
            dNormalized << 1 / denominator, 0, -unit.x() / (denominator * denominator),
                0, 1 / denominator, -unit.y() / (denominator * denominator);
            *jacobian = K.topLeftCorner<2, 2>() * distortionJacobian * dNormalized * dUnit;
        }
        return true;
    }

    CameraModelParameters getParameters() const override {
        CameraModelParameters parameters = baseParameters(CameraModel::OMNIDIR);
        parameters.distortionCoefficients = {distortion.k1, distortion.k2, skew, xi, distortion.p1, distortion.p2};
        return parameters;
    }

private:
    RadialTangential distortion;
    double skew = 0;
    double xi = 0;
    double cosHalfAngle;
};

} // namespace

std::unique_ptr<Camera> createOmnidirCamera(const CameraModelParameters &parameters, int width, int height,
    const Eigen::Matrix3d *rectification) {
    VELMORA_ASSERT(rectification == nullptr);
    return std::make_unique<OmnidirCamera>(parameters, width, height);
}

} // namespace tracker
