#ifndef VELMORA_SLAM_OPTIMIZATION_QUATERNION_MATH_HPP
#define VELMORA_SLAM_OPTIMIZATION_QUATERNION_MATH_HPP

// Quaternion arithmetic of the SLAM residuals.
//
// SLAM quaternions are Eigen's type: four doubles stored x, y, z, w (w the
// scalar part), the layout of the map's poses and of the solver's orientation
// blocks, with the Hamilton product (i j = k). They do not convert to the
// filter's w-first Eigen::Vector4d (core/util/rotation.hpp) without a named
// conversion. Nothing here normalises: R(q) is the homogeneous quadratic form
// of util::rotationMatrixFromParts, which equals the usual rotation matrix for
// a unit q and is |q|² times it otherwise. The residuals evaluate their
// rotations in this form so that their analytic Jacobians by the four stored
// coefficients are exact, also in the direction normal to the unit sphere
// that the solver's quaternion manifold later projects away.
//
// A parameter block of the solver is seen as a quaternion through
// Eigen::Map<const Quaternion>, which reads its four doubles in place.

#include "core/util/rotation.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>

namespace slam {
namespace optimization {

// Stored x, y, z, w.
using Quaternion = Eigen::Quaterniond;
// Derivative of a 3-vector by a quaternion: column k by stored coefficient k,
// in the order x, y, z, w.
using Matrix34 = Eigen::Matrix<double, 3, 4>;

// R(q) alone.
template <class Derived>
inline Eigen::Matrix3d rotationMatrix(const Eigen::QuaternionBase<Derived> &q) {
    return util::rotationMatrixFromParts(q.w(), q.x(), q.y(), q.z());
}

// R(q) and the derivatives dR/dx, dR/dy, dR/dz, dR/dw of the quadratic
// form, in the stored order.
template <class Derived>
inline Eigen::Matrix3d rotationMatrixWithDerivatives(const Eigen::QuaternionBase<Derived> &q,
    std::array<Eigen::Matrix3d, 4> &derivatives) {
    util::rotationMatrixDerivativesFromParts(q.w(), q.x(), q.y(), q.z(), derivatives[3], derivatives[0],
        derivatives[1], derivatives[2]);
    return rotationMatrix(q);
}

// The quaternion whose stored coefficients (x, y, z, w) are v, as a product
// matrix times a quaternion's coefficients gives them.
inline Quaternion fromCoefficients(const Eigen::Vector4d &v) {
    Quaternion q;
    q.coeffs() = v;
    return q;
}

// L(q) with coeffs(q ⊗ p) = L(q) coeffs(p).
Eigen::Matrix4d leftProductMatrix(const Quaternion &q);
// M(q) with coeffs(p ⊗ q) = M(q) coeffs(p).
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
