/*
 * Builds quaternion products as 4x4 matrices over the stored x, y, z, w coefficients, which also
 * serve as the products' derivatives, and turns a quaternion into its rotation vector with an
 * optional Jacobian. The product itself is computed through the left matrix.
 */
#include "slam/optimization/quaternion_math.hpp"

#include <cmath>

namespace slam {
namespace optimization {

Eigen::Matrix4d leftProductMatrix(const Quaternion &q) {
    const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
    Eigen::Matrix4d L;
    L << w, -z, y, x,
        z, w, -x, y,
        -y, x, w, z,
        -x, -y, -z, w;
    return L;
}

Eigen::Matrix4d rightProductMatrix(const Quaternion &q) {
    const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
    Eigen::Matrix4d M;
    M << w, z, -y, x,
        -z, w, x, y,
        y, -x, w, z,
        -x, -y, -z, w;
    return M;
}

Quaternion multiply(const Quaternion &a, const Quaternion &b) {
    return fromCoefficients(leftProductMatrix(a) * b.coeffs());
}

Quaternion conjugate(const Quaternion &q) {
    return fromCoefficients(Eigen::Vector4d(-q.x(), -q.y(), -q.z(), q.w()));
}

Eigen::Vector3d logarithm(const Quaternion &q, Matrix34 *jacobian) {
    const double w = q.w();
    const double s = w < 0 ? -1.0 : 1.0;
    double c = 2 * s;
    double cPrime = 0;
    // Written so that a NaN w takes the small-angle branch.
    if (s * w < 0.99999) {
        // Here s w lies in [0, 0.99999), so acos is in range and root stays above zero. A half
        // turn about x, stored (1, 0, 0, 0), has w = 0, hence theta = π/2, c = π and the vector
        // (π, 0, 0).
        const double theta = std::acos(s * w);
        const double oneMinusW2 = 1 - w * w;
        const double root = std::sqrt(oneMinusW2);
        c = 2 * s * theta / root;
        cPrime = 2 * (s * theta * w / (oneMinusW2 * root) - 1 / oneMinusW2);
    }
    const Eigen::Vector3d v = q.vec();
    if (jacobian) {
        jacobian->leftCols<3>() = c * Eigen::Matrix3d::Identity();
        jacobian->col(3) = cPrime * v;
    }
    return c * v;
}

} // namespace optimization
} // namespace slam
