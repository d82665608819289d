#ifndef VELMORA_CORE_UTIL_POSITION_ACCURACY_HPP
#define VELMORA_CORE_UTIL_POSITION_ACCURACY_HPP

// Conversions between scalar position accuracies (metres, one standard
// deviation) and 3x3 position covariances. They are not inverse to each
// other: a covariance made from h gives back h * 2^(1/4).

#include <Eigen/Core>

namespace util {

// diag(h^2, h^2, v^2).
Eigen::Matrix3d covarianceFromAccuracy(double horizontalAccuracy, double verticalAccuracy);

// Square root of the Frobenius norm of the horizontal 2x2 block; the
// vertical row and column do not enter.
double horizontalAccuracy(const Eigen::Matrix3d &covariance);

} // namespace util

#endif
