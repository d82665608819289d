#ifndef VELMORA_TRACKER_CAMERA_RADIAL_TANGENTIAL_HPP
#define VELMORA_TRACKER_CAMERA_RADIAL_TANGENTIAL_HPP

// Rational radial plus tangential distortion of normalised points, as in
// OpenCV's rational camera model, shared by the Brown-Conrady model and (with
// a polynomial radial term) the omnidirectional model.

#include "tracker/camera/camera_base.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>

namespace tracker {

struct RadialTangential {
    // radial = (1 + k1 r2 + k2 r2^2 + k3 r2^3) / (1 + k4 r2 + k5 r2^2 + k6 r2^3)
    double k1 = 0, k2 = 0, k3 = 0;
    double k4 = 0, k5 = 0, k6 = 0;
    double p1 = 0, p2 = 0;

    Eigen::Vector2d distort(const Eigen::Vector2d &point, Eigen::Matrix2d *jacobian) const {
        const double x = point.x(), y = point.y();
        const double r2 = x * x + y * y;
        const double numerator = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
        const double denominator = 1 + r2 * (k4 + r2 * (k5 + r2 * k6));
        const double radial = numerator / denominator;
        const Eigen::Vector2d distorted(
            x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x),
            y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y);
        if (jacobian) {
            const double dNumerator = k1 + r2 * (2 * k2 + 3 * k3 * r2);
            const double dDenominator = k4 + r2 * (2 * k5 + 3 * k6 * r2);
            // d radial / d r2
            const double dRadial = (dNumerator * denominator - numerator * dDenominator) / (denominator * denominator);
            const double cross = 2 * x * y * dRadial + 2 * p1 * x + 2 * p2 * y;
            *jacobian << radial + 2 * x * x * dRadial + 2 * p1 * y + 6 * p2 * x, cross,
                cross, radial + 2 * y * y * dRadial + 6 * p1 * y + 2 * p2 * x;
        }
        return distorted;
    }

    Eigen::Vector2d undistort(const Eigen::Vector2d &distorted) const {
        return undistortByNewton(distorted,
            [this](const Eigen::Vector2d &p, Eigen::Matrix2d *jacobian) { return distort(p, jacobian); });
    }
};

} // namespace tracker

#endif
