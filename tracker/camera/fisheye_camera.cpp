#include "core/util/logging.hpp"
#include "tracker/camera/camera_base.hpp"
#include "tracker/camera/camera_models.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace tracker {
namespace {

constexpr int kTableSize = 50;
constexpr int kMaxFisheyeSteps = 20;

// Equidistant fisheye with the four-coefficient polynomial
// theta_d = theta (1 + k1 theta^2 + k2 theta^4 + k3 theta^6 + k4 theta^8),
// where theta is the angle from the optical axis and theta_d the distorted
// radius in normalised image units. The view is a cone of half angle
// thetaMax.
class FisheyeCamera : public CameraBase {
public:
    FisheyeCamera(const CameraModelParameters &parameters, int width, int height)
        : CameraBase(parameters, width, height), thetaMax(halfAngleRadians(parameters.fieldOfView)) {
        const auto &c = parameters.distortionCoefficients;
        hasDistortion = c.size() >= 2;
        if (hasDistortion) {
            // Records with two or three coefficients leave the higher terms
            // out; they count as zero.
            k[0] = c[0];
            k[1] = c[1];
            k[2] = c.size() > 2 ? c[2] : 0.0;
            k[3] = c.size() > 3 ? c[3] : 0.0;
        }
        rmax = hasDistortion ? thetaD(thetaMax) : thetaMax;
        // Newton tolerance in normalised units, about a hundredth of a pixel.
        tolerance = 0.01 / ((fx() + fy()) / 2);
        if (hasDistortion) buildUndistortionTable();
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        const double xd = Kinverse(0, 0) * pixel.x() + Kinverse(0, 1) * pixel.y() + Kinverse(0, 2);
        const double yd = Kinverse(1, 0) * pixel.x() + Kinverse(1, 1) * pixel.y() + Kinverse(1, 2);
        const double rd = std::sqrt(xd * xd + yd * yd);
        if (rd == 0) {
            ray = Eigen::Vector3d(0, 0, 1);
            return true;
        }
        const double directionX = xd / rd;
        const double directionY = yd / rd;

        double theta;
        bool valid;
        if (rd > rmax) {
            // Beyond the field of view: still write the ray at the rim so that
            // callers estimating overlaps get a direction.
            theta = thetaMax;
            valid = false;
        } else {
            valid = true;
            theta = hasDistortion ? undistortRadius(rd) : rd;
        }
        const double sinTheta = std::sin(theta);
        ray = Eigen::Vector3d(sinTheta * directionX, sinTheta * directionY, std::cos(theta));
        return valid;
    }

    bool isValidPixel(const Eigen::Vector2d &pixel) const override {
        return isInsideImageAndUnprojectable(pixel);
    }

    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
        Eigen::Matrix<double, 2, 3> *jacobian) const override {
        const double x = ray.x(), y = ray.y(), z = ray.z();
        if (z <= 0) return false;
        const double norm = ray.norm();
        const double theta = std::acos(std::min(1.0, z / norm));
        if (theta > thetaMax) return false;
        const double r = thetaD(theta);
        const double rho = std::sqrt(x * x + y * y);
        Eigen::Vector2d normalized = Eigen::Vector2d::Zero();
        if (rho > 0) normalized = Eigen::Vector2d(x, y) * (r / rho);
        pixel = (K * normalized.homogeneous()).head<2>();

        if (jacobian) {
            Eigen::Matrix<double, 2, 3> dNormalized;
            if (rho > 0) {
                // normalized = f (x, y) with f = theta_d(theta) / rho and
                // theta = atan2(rho, z).
                const double norm2 = norm * norm;
                const Eigen::Vector3d dTheta(z * x / (norm2 * rho), z * y / (norm2 * rho), -rho / norm2);
                const Eigen::Vector3d dRho(x / rho, y / rho, 0);
                const Eigen::Vector3d dF = (thetaDDerivative(theta) * dTheta - (r / rho) * dRho) / rho;
                const double f = r / rho;
                dNormalized.row(0) = x * dF.transpose();
                dNormalized.row(1) = y * dF.transpose();
                dNormalized(0, 0) += f;
                dNormalized(1, 1) += f;
            } else {
                // On the axis theta_d(theta) / rho tends to theta_d'(0) / z = 1 / z.
                dNormalized << 1 / z, 0, 0,
                    0, 1 / z, 0;
            }
            *jacobian = K.topLeftCorner<2, 2>() * dNormalized;
        }
        return true;
    }

    CameraModelParameters getParameters() const override {
        CameraModelParameters parameters = baseParameters(CameraModel::KANNALA_BRANDT);
        parameters.distortionCoefficients.assign(k.begin(), k.end());
        return parameters;
    }

private:
    double thetaD(double theta) const {
        if (!hasDistortion) return theta;
        const double t2 = theta * theta;
        return theta * (1 + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3]))));
    }

    double thetaDDerivative(double theta) const {
        if (!hasDistortion) return 1;
        const double t2 = theta * theta;
        return 1 + t2 * (3 * k[0] + t2 * (5 * k[1] + t2 * (7 * k[2] + t2 * 9 * k[3])));
    }

    // Newton's method on theta_d(theta) = target from `theta`; false when it
    // has not converged within the step budget.
    bool solveTheta(double target, double &theta) const {
        for (int step = 0; step < kMaxFisheyeSteps; ++step) {
            const double delta = (thetaD(theta) - target) / thetaDDerivative(theta);
            theta -= delta;
            if (std::abs(delta) < tolerance) return true;
        }
        return false;
    }

    // Starting angles per bin of distorted radius, so that per-pixel
    // undistortion converges in a few steps. -1 marks a bin that did not
    // converge.
    void buildUndistortionTable() {
        table.resize(kTableSize);
        const double binWidth = rmax / kTableSize;
        double theta = 0;
        for (int i = 0; i < kTableSize; ++i) {
            if (i > 0) theta = table[i - 1] + binWidth;
            const double target = (i + 0.5) * binWidth;
            table[i] = solveTheta(target, theta) ? std::max(theta, 0.0) : -1.0;
        }
    }

    double undistortRadius(double rd) const {
        // rd <= rmax here; a NaN ratio (degenerate rmax) falls into bin 0.
        const double ratio = rd / rmax;
        int bin = 0;
        if (ratio > 0) bin = std::min(kTableSize - 1, static_cast<int>(std::floor(kTableSize * ratio)));
        double theta = table[bin];
        if (solveTheta(rd, theta)) return std::max(theta, 0.0);
        util::logWarn("undistort() did not converge.");
        return rd;
    }

    bool hasDistortion = false;
    std::array<double, 4> k = {0, 0, 0, 0};
    std::vector<double> table;
    double thetaMax;
    double rmax;
    double tolerance;
};

// The generic Kannala-Brandt model: the radial polynomial plus radial and
// tangential distortion terms that depend on the direction angle phi.
// Coefficients: k1..k4, l1..l3, m1..m3, i1..i4, j1..j4.
class FullKannalaBrandtCamera : public CameraBase {
public:
    FullKannalaBrandtCamera(const CameraModelParameters &parameters, int width, int height)
        : CameraBase(parameters, width, height), thetaMax(halfAngleRadians(parameters.fieldOfView)) {
        std::copy(parameters.distortionCoefficients.begin(), parameters.distortionCoefficients.end(),
            coefficients.begin());
    }

    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
        Eigen::Matrix<double, 2, 3> *jacobian) const override {
        const double norm2 = ray.squaredNorm();
        if (ray.z() <= 0 || norm2 <= 0) return false;
        const double norm = std::sqrt(norm2);
        const Eigen::Vector2d direction(ray.x() / norm, ray.y() / norm);
        Eigen::Vector2d distorted;
        Eigen::Matrix2d projectionJacobian;
        if (!project(direction, distorted, jacobian ? &projectionJacobian : nullptr)) return false;
        pixel = Eigen::Vector2d(fx() * distorted.x() + ppx(), fy() * distorted.y() + ppy());
        if (jacobian) {
            // d (x / |ray|, y / |ray|) / d ray.
            Eigen::Matrix<double, 2, 3> dDirection;
            const double norm3 = norm2 * norm;
            dDirection << 1 / norm - ray.x() * ray.x() / norm3, -ray.x() * ray.y() / norm3, -ray.x() * ray.z() / norm3,
                -ray.y() * ray.x() / norm3, 1 / norm - ray.y() * ray.y() / norm3, -ray.y() * ray.z() / norm3;
            *jacobian = Eigen::Vector2d(fx(), fy()).asDiagonal() * projectionJacobian * dDirection;
        }
        return true;
    }

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        const Eigen::Vector2d target((pixel.x() - ppx()) / fx(), (pixel.y() - ppy()) / fy());
        Eigen::Vector2d estimate = target;
        // The estimate is a unit-ray direction and must lie inside the unit
        // disk. Normalised radii of 1 and beyond are common for wide lenses;
        // start those from the equidistant guess sin(radius) instead, which
        // the distortion terms only perturb.
        const double radius = target.norm();
        if (radius >= 1) {
            const double angle = std::min({radius, thetaMax, M_PI / 2 - 1e-3});
            estimate = target * (std::sin(angle) / radius);
        }
        for (int iteration = 1;; ++iteration) {
            Eigen::Vector2d distorted;
            Eigen::Matrix2d jacobian;
            if (!project(estimate, distorted, &jacobian)) return false;
            if (std::abs(jacobian.determinant()) < 1e-5) return false;
            const Eigen::Vector2d residual = target - distorted;
            estimate += jacobian.inverse() * residual;
            if (residual.squaredNorm() <= 1e-5 * 1e-5 || iteration >= 100) break;
        }
        const double s2 = estimate.squaredNorm();
        if (s2 > 1) return false;
        ray = Eigen::Vector3d(estimate.x(), estimate.y(), std::sqrt(1 - s2));
        return true;
    }

    bool isValidPixel(const Eigen::Vector2d &pixel) const override {
        return isInsideImageAndUnprojectable(pixel);
    }

    CameraModelParameters getParameters() const override {
        CameraModelParameters parameters = baseParameters(CameraModel::KANNALA_BRANDT);
        parameters.distortionCoefficients.assign(coefficients.begin(), coefficients.end());
        return parameters;
    }

private:
    // Distorted normalised point of the unit-ray direction (x, y), whose z is
    // sqrt(1 - x^2 - y^2), and its Jacobian with respect to (x, y).
    bool project(const Eigen::Vector2d &direction, Eigen::Vector2d &distorted, Eigen::Matrix2d *jacobian) const {
        const double x = direction.x(), y = direction.y();
        const double s2 = x * x + y * y;
        if (s2 > 1) return false;
        const double c = std::sqrt(1 - s2);
        const double theta = std::acos(c);
        if (theta > thetaMax || c <= 0) return false;
        const double s = std::sqrt(s2);
        if (s < 1e-6) {
            distorted = direction;
            if (jacobian) jacobian->setIdentity();
            return true;
        }
        const double *k = &coefficients[0];
        const double *l = &coefficients[4];
        const double *m = &coefficients[7];
        const double *i = &coefficients[10];
        const double *j = &coefficients[14];

        const double cosPhi = x / s, sinPhi = y / s;
        const double t2 = theta * theta;
        const double r = theta * (1 + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3]))));
        const double dr = 1 + t2 * (3 * k[0] + t2 * (5 * k[1] + t2 * (7 * k[2] + t2 * 9 * k[3])));
        const double radialAmplitude = theta * (l[0] + t2 * (l[1] + t2 * l[2]));
        const double dRadialAmplitude = l[0] + t2 * (3 * l[1] + t2 * 5 * l[2]);
        const double tangentialAmplitude = theta * (m[0] + t2 * (m[1] + t2 * m[2]));
        const double dTangentialAmplitude = m[0] + t2 * (3 * m[1] + t2 * 5 * m[2]);
        const double cos2Phi = 1 - 2 * sinPhi * sinPhi;
        const double sin2Phi = 2 * sinPhi * cosPhi;
        const double radialAngular = i[0] * cosPhi + i[1] * sinPhi + i[2] * cos2Phi + i[3] * sin2Phi;
        const double tangentialAngular = j[0] * cosPhi + j[1] * sinPhi + j[2] * cos2Phi + j[3] * sin2Phi;
        const double deltaR = radialAmplitude * radialAngular;
        const double deltaT = tangentialAmplitude * tangentialAngular;
        const double radial = r + deltaR;
        distorted = Eigen::Vector2d(radial * cosPhi - deltaT * sinPhi, radial * sinPhi + deltaT * cosPhi);

        if (jacobian) {
            // Partials of theta, cos phi and sin phi with respect to (x, y);
            // theta = acos(c) with c = sqrt(1 - s^2).
            const Eigen::Vector2d dTheta(x / (s * c), y / (s * c));
            const double s3 = s2 * s;
            const Eigen::Vector2d dCos(y * y / s3, -x * y / s3);
            const Eigen::Vector2d dSin(-x * y / s3, x * x / s3);
            // The angular terms as functions of (cos phi, sin phi), with
            // cos 2phi = 1 - 2 sin^2 phi and sin 2phi = 2 sin phi cos phi.
            const double radialByCos = i[0] + 2 * i[3] * sinPhi;
            const double radialBySin = i[1] - 4 * i[2] * sinPhi + 2 * i[3] * cosPhi;
            const double tangentialByCos = j[0] + 2 * j[3] * sinPhi;
            const double tangentialBySin = j[1] - 4 * j[2] * sinPhi + 2 * j[3] * cosPhi;
            for (int v = 0; v < 2; ++v) {
                const double dDeltaR = dRadialAmplitude * dTheta(v) * radialAngular
                    + radialAmplitude * (radialByCos * dCos(v) + radialBySin * dSin(v));
                const double dDeltaT = dTangentialAmplitude * dTheta(v) * tangentialAngular
                    + tangentialAmplitude * (tangentialByCos * dCos(v) + tangentialBySin * dSin(v));
                const double dRadial = dr * dTheta(v) + dDeltaR;
                (*jacobian)(0, v) = dRadial * cosPhi + radial * dCos(v) - dDeltaT * sinPhi - deltaT * dSin(v);
                (*jacobian)(1, v) = dRadial * sinPhi + radial * dSin(v) + dDeltaT * cosPhi + deltaT * dCos(v);
            }
        }
        return true;
    }

    std::array<double, 18> coefficients = {};
    double thetaMax;
};

} // namespace

std::unique_ptr<Camera> createKannalaBrandtCamera(const CameraModelParameters &parameters, int width, int height,
    const Eigen::Matrix3d *rectification) {
    VELMORA_ASSERT(rectification == nullptr);
    if (parameters.distortionCoefficients.size() == 18) {
        return std::make_unique<FullKannalaBrandtCamera>(parameters, width, height);
    }
    return std::make_unique<FisheyeCamera>(parameters, width, height);
}

} // namespace tracker
