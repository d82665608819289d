#ifndef VELMORA_SLAM_OPTIMIZATION_QUATERNION_MATH_HPP
#define VELMORA_SLAM_OPTIMIZATION_QUATERNION_MATH_HPP

// Quaternion arithmetic of the SLAM residuals.
//
// SLAM quaternions are four doubles stored x, y, z, w (Eigen's coefficient
// order, w the scalar part) with the Hamilton product (i j = k). Nothing here
// normalises: R(q) is the homogeneous quadratic form
//   [[w²+x²-y²-z², 2(xy-wz), 2(xz+wy)],
//    [2(xy+wz), w²-x²+y²-z², 2(yz-wx)],
//    [2(xz-wy), 2(yz+wx), w²-x²-y²+z²]],
// which equals the usual rotation matrix for a unit q and is |q|² times it
// otherwise. The residuals evaluate their rotations in this form so that
// their analytic Jacobians by the four stored coefficients are exact, also
// in the direction normal to the unit sphere that the solver's quaternion
// manifold later projects away.

#include <Eigen/Core>

#include <array>

namespace slam {
namespace optimization {

// x, y, z, w.
using Quaternion = Eigen::Vector4d;
// Derivative of a 3-vector by a quaternion: column k by coefficient k in the
// order x, y, z, w.
using Matrix34 = Eigen::Matrix<double, 3, 4>;

// R(q) alone. Inline: every residual evaluation takes one or two.
inline Eigen::Matrix3d rotationMatrix(const double *q) {
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    Eigen::Matrix3d R;
    R << w * w + x * x - y * y - z * z, 2 * x * y - 2 * w * z, 2 * x * z + 2 * w * y,
        2 * x * y + 2 * w * z, w * w - x * x + y * y - z * z, 2 * y * z - 2 * w * x,
        2 * x * z - 2 * w * y, 2 * y * z + 2 * w * x, w * w - x * x - y * y + z * z;
    return R;
}

// R(q) and the derivatives dR/dx, dR/dy, dR/dz, dR/dw of the quadratic
// form, in that order.
inline Eigen::Matrix3d rotationMatrixWithDerivatives(const double *q, std::array<Eigen::Matrix3d, 4> &derivatives) {
    const double x2 = 2 * q[0], y2 = 2 * q[1], z2 = 2 * q[2], w2 = 2 * q[3];
    derivatives[0] << x2, y2, z2,
        y2, -x2, -w2,
        z2, w2, -x2;
    derivatives[1] << -y2, x2, w2,
        x2, y2, z2,
        -w2, z2, -y2;
    derivatives[2] << -z2, -w2, x2,
        w2, -z2, y2,
        x2, y2, z2;
    derivatives[3] << w2, -z2, y2,
        z2, w2, -x2,
        -y2, x2, w2;
    return rotationMatrix(q);
}

// L(q) with q ⊗ p = L(q) p, p stored x, y, z, w.
Eigen::Matrix4d leftProductMatrix(const Quaternion &q);
// M(q) with p ⊗ q = M(q) p.
Eigen::Matrix4d rightProductMatrix(const Quaternion &q);

// a ⊗ b.
Quaternion multiply(const Quaternion &a, const Quaternion &b);
// (-x, -y, -z, w): the inverse of a unit quaternion.
Quaternion conjugate(const Quaternion &q);

// Rotation vector of q: c (x, y, z) with s = sign of w (+1 for w = 0),
// c = 2 s acos(s w) / sqrt(1 - w²) while s w < 0.99999, else the small-angle
// limit 2 s (also for a NaN w). q and -q give the same vector. The 3x4
// Jacobian by (x, y, z, w), when asked for, is the exact derivative of that
// formula: c I for x, y, z and c'(x, y, z) for w (c' = 0 in the small-angle
// branch, where c is constant).
Eigen::Vector3d logarithm(const Quaternion &q, Matrix34 *jacobian = nullptr);

// The diagonal (-1, -1, -1, 1) applied to the right of a product matrix: the
// derivative of conjugate(q) by q.
inline Eigen::Matrix4d timesConjugation(const Eigen::Matrix4d &m) {
    Eigen::Matrix4d out = m;
    out.leftCols<3>() *= -1.0;
    return out;
}

} // namespace optimization
} // namespace slam

#endif
