/*
 * Converts between accuracy values and covariance matrices by squaring and by a matrix norm.
 */
#include "core/util/position_accuracy.hpp"

#include <cmath>

namespace util {

Eigen::Matrix3d covarianceFromAccuracy(double horizontalAccuracy, double verticalAccuracy) {
    const double h2 = horizontalAccuracy * horizontalAccuracy;
    return Eigen::Vector3d(h2, h2, verticalAccuracy * verticalAccuracy).asDiagonal();
}

double horizontalAccuracy(const Eigen::Matrix3d &covariance) {
    const auto &c = covariance;
    // A block of diag(4, 4), made from h = 2, gives sqrt(sqrt(32)), about 2.38.
    return std::sqrt(std::sqrt(c(0, 0) * c(0, 0) + c(0, 1) * c(0, 1) + c(1, 0) * c(1, 0) + c(1, 1) * c(1, 1)));
}

} // namespace util
