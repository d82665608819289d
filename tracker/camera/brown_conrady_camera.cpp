/*
 * Pinhole projection with eight-coefficient lens distortion, in both directions. Projection
 * divides by z, distorts and applies the intrinsic matrix; unprojection undoes these steps in
 * reverse and normalizes. Both directions apply the same cone limit, once as a cosine on the unit
 * ray and once as a squared tangent on the normalized point.
 */
#include "core/util/logging.hpp"
#include "tracker/camera/camera_base.hpp"
#include "tracker/camera/camera_models.hpp"
#include "tracker/camera/radial_tangential.hpp"

#include <cmath>
#include <vector>

namespace tracker {
namespace {

// OpenCV's rational model, coefficients (k1, k2, p1, p2, k3, k4, k5, k6),
// limited to a cone of half the field of view.
class BrownConradyCamera : public CameraBase {
public:
    BrownConradyCamera(const CameraModelParameters &parameters, int width, int height)
        : CameraBase(parameters, width, height), coefficients(parameters.distortionCoefficients) {
        // The indexing below is unchecked, so the count is tested first. The tangential p1 and p2
        // sit between k2 and k3.
        VELMORA_ASSERT(coefficients.size() == 8);
        distortion.k1 = coefficients[0];
        distortion.k2 = coefficients[1];
        distortion.p1 = coefficients[2];
        distortion.p2 = coefficients[3];
        distortion.k3 = coefficients[4];
        distortion.k4 = coefficients[5];
        distortion.k5 = coefficients[6];
        distortion.k6 = coefficients[7];
        // A 90 degree field gives a half angle of 45 degrees, so the cosine limit is about 0.707
        // and the squared tangent limit 1.
        const double halfAngle = halfAngleRadians(parameters.fieldOfView);
        cosHalfAngle = std::cos(halfAngle);
        const double tangent = std::tan(halfAngle);
        squaredTanHalfAngle = tangent * tangent;
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        const Eigen::Vector2d distorted((pixel.x() - ppx()) / fx(), (pixel.y() - ppy()) / fy());
        const Eigen::Vector2d point = distortion.undistort(distorted);
        ray = Eigen::Vector3d(point.x(), point.y(), 1.0).normalized();
        // The z of a unit ray is the cosine of its angle to the optical axis. The ray is already
        // written when this test fails.
        return ray.z() >= cosHalfAngle;
    }

    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
        Eigen::Matrix<double, 2, 3> *jacobian) const override {
        const double z = ray.z();
        // Rejecting z <= 0 first avoids a division by zero and keeps points behind the camera from
        // projecting mirrored.
        if (z <= 0) return false;
        const Eigen::Vector2d normalized(ray.x() / z, ray.y() / z);
        // Tested before distorting, so the distortion is not evaluated outside the cone and the
        // pixel stays untouched.
        if (normalized.squaredNorm() > squaredTanHalfAngle) return false;
        Eigen::Matrix2d distortionJacobian;
        const Eigen::Vector2d distorted = distortion.distort(normalized, jacobian ? &distortionJacobian : nullptr);
        pixel = (K * distorted.homogeneous()).head<2>();
        if (jacobian) {
            Eigen::Matrix<double, 2, 3> normalizeJacobian;
            // Derivative of (x/z, y/z), the innermost factor of the chain rule below. The ray (1,
            // 2, 2) gives the rows (0.5, 0, -0.25) and (0, 0.5, -0.5).
            normalizeJacobian << 1 / z, 0, -ray.x() / (z * z),
                0, 1 / z, -ray.y() / (z * z);
            *jacobian = K.topLeftCorner<2, 2>() * distortionJacobian * normalizeJacobian;
        }
        return true;
    }

    CameraModelParameters getParameters() const override {
        CameraModelParameters parameters = baseParameters(CameraModel::BROWN_CONRADY);
        parameters.distortionCoefficients = coefficients;
        return parameters;
    }

private:
    std::vector<double> coefficients;
    RadialTangential distortion;
    double cosHalfAngle;
    double squaredTanHalfAngle;
};

} // namespace

std::unique_ptr<Camera> createBrownConradyCamera(const CameraModelParameters &parameters, int width, int height,
    const Eigen::Matrix3d *rectification) {
    // This model takes no rectification, so one that is passed in trips the assertion instead of
    // being silently dropped.
    VELMORA_ASSERT(rectification == nullptr);
    return std::make_unique<BrownConradyCamera>(parameters, width, height);
}

} // namespace tracker
