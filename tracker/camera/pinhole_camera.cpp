/*
 * Converts between pixels and viewing rays for a pinhole camera. The constructor settles once
 * whether distortion and rectification apply, and both mapping directions branch on those two
 * flags. Going to a ray, a pixel is normalised, undistorted by Newton iteration and rotated by R;
 * going to a pixel, the steps run in reverse, with a Jacobian built by the chain rule on request.
 * Both directions share distort(), so the model and its inverse stay consistent.
 */
#include "core/util/logging.hpp"
#include "tracker/camera/camera_base.hpp"
#include "tracker/camera/camera_models.hpp"

#include <Eigen/Dense>

#include <vector>

namespace tracker {
namespace {

// Pinhole camera with optional three-term radial distortion and an optional
// rectification (the rotation from the rectified model frame into the
// physical camera frame, as produced by stereo rectification).
class PinholeCamera : public CameraBase {
public:
    PinholeCamera(const CameraModelParameters &parameters, int width, int height,
        const Eigen::Matrix3d *rectification)
        : CameraBase(parameters, width, height), coefficients(parameters.distortionCoefficients) {
        // An empty list and a single 0.0 both mean no distortion. Three zeros still take the
        // distortion branch, where g is 1 and points come out unchanged.
        if (coefficients.empty() || (coefficients.size() == 1 && coefficients[0] == 0.0)) {
            hasDistortion = false;
        } else {
            // One non-zero coefficient, two, or four and more have no meaning
            // for this model.
            VELMORA_ASSERT(coefficients.size() == 3);
            hasDistortion = true;
            k1 = coefficients[0];
            k2 = coefficients[1];
            k3 = coefficients[2];
        }
        // A rectification this close to identity is numerical noise from the
        // rectifier; skipping it keeps the plain path exact.
        if (rectification && (*rectification - Eigen::Matrix3d::Identity()).norm() > 1e-8) {
            R = *rectification;
            hasRectification = true;
        } else {
            R.setIdentity();
            hasRectification = false;
        }
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        const Eigen::Vector2d distorted((pixel.x() - ppx()) / fx(), (pixel.y() - ppy()) / fy());
        const Eigen::Vector2d point = hasDistortion
            ? undistortByNewton(distorted,
                  [this](const Eigen::Vector2d &p, Eigen::Matrix2d *jacobian) { return distort(p, jacobian); })
            : distorted;
        // The result has unit length, and R, being a rotation, keeps it so. No field-of-view test
        // is made here, so every pixel reports success.
        ray = Eigen::Vector3d(point.x(), point.y(), 1.0).normalized();
        if (hasRectification) ray = R * ray;
        return true;
    }

    bool rayToPixel(const Eigen::Vector3d &inputRay, Eigen::Vector2d &pixel,
        Eigen::Matrix<double, 2, 3> *jacobian) const override {
        // The transpose of a rotation is its inverse, so this undoes the R * ray step of
        // pixelToRay(). The explicit Vector3d gives both arms of the conditional the same type.
        const Eigen::Vector3d ray = hasRectification ? Eigen::Vector3d(R.transpose() * inputRay) : inputRay;
        const double z = ray.z();
        // Depth is tested after the rotation, in the frame where the projection happens. This
        // keeps the divisions by z below defined and rejects rays pointing sideways or backwards.
        if (z <= 0) return false;
        const Eigen::Vector2d normalized(ray.x() / z, ray.y() / z);
        Eigen::Matrix2d distortionJacobian;
        const Eigen::Vector2d distorted = distort(normalized, jacobian ? &distortionJacobian : nullptr);
        pixel = (K * distorted.homogeneous()).head<2>();
        if (jacobian) {
            Eigen::Matrix<double, 2, 3> normalizeJacobian;
            normalizeJacobian << 1 / z, 0, -ray.x() / (z * z),
                0, 1 / z, -ray.y() / (z * z);
            *jacobian = K.topLeftCorner<2, 2>() * distortionJacobian * normalizeJacobian;
            // The Jacobian so far is with respect to the rotated ray; multiplying by R transposed
            // on the right makes it relative to inputRay.
            if (hasRectification) *jacobian = *jacobian * R.transpose();
        }
        return true;
    }

    CameraModelParameters getParameters() const override {
        CameraModelParameters parameters = baseParameters(CameraModel::PINHOLE);
        parameters.distortionCoefficients = coefficients;
        return parameters;
    }

    // Returns identity when no rectification was given or when it was dropped as noise.
    Eigen::Matrix3d getRectification() const override {
        return R;
    }

private:
    // Radial distortion g(r2) * point of a normalised point, with its 2x2
    // Jacobian when asked for.
    Eigen::Vector2d distort(const Eigen::Vector2d &point, Eigen::Matrix2d *jacobian) const {
        if (!hasDistortion) {
            if (jacobian) jacobian->setIdentity();
            return point;
        }
        const double x = point.x();
        const double y = point.y();
        const double r2 = x * x + y * y;
        const double g = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
        if (jacobian) {
            // This is dg/dr2. With k1 = 0.1, k2 = k3 = 0 and the point (1, 0), r2 is 1, g is 1.1
            // and dg is 0.1, so the Jacobian diagonal is 1.3 and 1.1.
            const double dg = k1 + r2 * (2 * k2 + 3 * k3 * r2);
            *jacobian << g + 2 * dg * x * x, 2 * dg * x * y,
                2 * dg * x * y, g + 2 * dg * y * y;
        }
        return g * point;
    }

    // Kept exactly as passed in, so getParameters() returns the same list, be it empty, a single
    // zero or three terms.
    std::vector<double> coefficients;
    bool hasDistortion = false;
    double k1 = 0;
    double k2 = 0;
    double k3 = 0;
    bool hasRectification = false;
    Eigen::Matrix3d R;
};

} // namespace

std::unique_ptr<Camera> createPinholeCamera(const CameraModelParameters &parameters, int width, int height,
    const Eigen::Matrix3d *rectification) {
    return std::make_unique<PinholeCamera>(parameters, width, height, rectification);
}

} // namespace tracker
