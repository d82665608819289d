#ifndef VELMORA_CORE_UTIL_ROTATION_HPP
#define VELMORA_CORE_UTIL_ROTATION_HPP

// Rotation and 4x4 transform helpers of the filter, odometry control and the
// API layer.
//
// Internal quaternions are Eigen::Vector4d in the order (w, x, y, z) with the
// Hamilton product. They hold the world-to-local rotation of a pose: R(q)
// maps world vectors into the local frame, so the public local-to-world
// orientation of the same pose is the conjugate. T(p, q) below is the
// local-to-world transform [R(q)^T p; 0 0 0 1] of a position p and such a q.
//
// None of these functions normalises its quaternion: a quaternion of squared
// norm s gives s times the rotation matrix of its normalised form.
//
// Eigen's own quaternion type stores x, y, z, w (SLAM's map and optimiser
// use it). It does not convert to or from Eigen::Vector4d implicitly, so a
// quaternion of that order cannot reach these functions by mistake; crossing
// between the two goes through toEigenQuaternion and fromEigenQuaternion.

#include <Eigen/Core>

#include <array>

namespace util {

// R of the quaternion with scalar part w and vector part (x, y, z), of
// whichever stored order: the quadratic form
//   [[w²+x²-y²-z², 2(xy-wz), 2(xz+wy)],
//    [2(xy+wz), w²-x²+y²-z², 2(yz-wx)],
//    [2(xz-wy), 2(yz+wx), w²-x²-y²+z²]].
// Both orders evaluate this one writing. Always inlined: the SLAM residuals
// take one or two per evaluation, and a call of its own there was measurable.
[[gnu::always_inline]] inline Eigen::Matrix3d rotationMatrixFromParts(double w, double x, double y, double z) {
    Eigen::Matrix3d R;
    R << w * w + x * x - y * y - z * z, 2 * x * y - 2 * w * z, 2 * x * z + 2 * w * y,
        2 * x * y + 2 * w * z, w * w - x * x + y * y - z * z, 2 * y * z - 2 * w * x,
        2 * x * z - 2 * w * y, 2 * y * z + 2 * w * x, w * w - x * x - y * y + z * z;
    return R;
}

// The derivatives of that form by w, x, y and z; always inlined likewise.
[[gnu::always_inline]] inline void rotationMatrixDerivativesFromParts(double w, double x, double y, double z, Eigen::Matrix3d &byW,
    Eigen::Matrix3d &byX, Eigen::Matrix3d &byY, Eigen::Matrix3d &byZ) {
    const double w2 = 2 * w, x2 = 2 * x, y2 = 2 * y, z2 = 2 * z;
    byW << w2, -z2, y2,
        z2, w2, -x2,
        -y2, x2, w2;
    byX << x2, y2, z2,
        y2, -x2, -w2,
        z2, w2, -x2;
    byY << -y2, x2, w2,
        x2, y2, z2,
        -w2, z2, -y2;
    byZ << -z2, -w2, x2,
        w2, -z2, y2,
        x2, y2, z2;
}

// The same quaternion as Eigen's type (stored x, y, z, w) and back. The only
// crossing between the two orders: Eigen's four-scalar constructor takes w
// first but coeffs() and the vector constructor put w last.
Eigen::Quaternion<double> toEigenQuaternion(const Eigen::Vector4d &q);
Eigen::Vector4d fromEigenQuaternion(const Eigen::Quaternion<double> &q);

// The Hamilton product a b and the conjugate (w, -x, -y, -z).
Eigen::Vector4d quaternionProduct(const Eigen::Vector4d &a, const Eigen::Vector4d &b);
Eigen::Vector4d quaternionConjugate(const Eigen::Vector4d &q);

Eigen::Matrix3d quaternionToRotationMatrix(const Eigen::Vector4d &q);

// R(q) and its derivatives by w, x, y and z (in that order).
Eigen::Matrix3d quaternionToRotationMatrixWithJacobian(const Eigen::Vector4d &q,
    std::array<Eigen::Matrix3d, 4> &derivatives);

// Eigen's conversion: the trace branch when the trace is positive (then
// w > 0), otherwise the branch of the largest diagonal element. w first.
Eigen::Vector4d rotationMatrixToQuaternion(const Eigen::Matrix3d &R);

// Angular velocity (rad/s): the rotation vector of conj(b) * a divided by dt,
// taking the shorter of the two equivalent rotations; zero for dt <= 0.
Eigen::Vector3d angularVelocityFromQuaternions(const Eigen::Vector4d &a, const Eigen::Vector4d &b, double dt);

// (x/z, y/z, 1/z) with the Jacobian J(i, j) = d result_i / d point_j and,
// when requested, the second derivatives dJ/dx, dJ/dy, dJ/dz. z is not
// checked.
Eigen::Vector3d pointToInverseDepth(const Eigen::Vector3d &point, Eigen::Matrix3d &jacobian,
    std::array<Eigen::Matrix3d, 3> *secondDerivatives = nullptr);

// [R^T -R^T t; 0 0 0 1] of [R t; * 1]; the input's bottom row is not read.
Eigen::Matrix4d invertRigidTransform(const Eigen::Matrix4d &transform);

// T(p, q).
Eigen::Matrix4d poseToTransform(const Eigen::Vector3d &p, const Eigen::Vector4d &q);

// T(p, q) * M^-1 with a general 4x4 inverse.
Eigen::Matrix4d poseMatrixTimesInverse(const Eigen::Vector3d &p, const Eigen::Vector4d &q, const Eigen::Matrix4d &M);

// M * T(p, q)^-1 with T(p, q)^-1 = [R(q) -R(q) p; 0 0 0 1]. An all-zero q
// (no pose yet) gives the identity whatever M is.
Eigen::Matrix4d inversePoseMatrixTimes(const Eigen::Vector3d &p, const Eigen::Vector4d &q, const Eigen::Matrix4d &M);

// (p, q) with T(p, q) = A^-1 * B (general inverse).
void relativePoseFromTransforms(const Eigen::Matrix4d &A, const Eigen::Matrix4d &B,
    Eigen::Vector3d &p, Eigen::Vector4d &q);

// The rotation about z closest to M's yaw: psi = atan2(M10 - M01, M00 + M11).
Eigen::Matrix3d yawRotation(const Eigen::Matrix3d &M);

// b turned about its own z axis by the yaw part of the rotation from b to a:
// brings an orientation to the heading of another.
Eigen::Vector4d alignYaw(const Eigen::Vector4d &a, const Eigen::Vector4d &b);

// q or -q, whichever lies nearer the estimate: both are the same rotation,
// but a filter that keeps its quaternion as a plain vector must compare it
// with the representative on its side (ties give -q).
Eigen::Vector4d nearerSign(const Eigen::Vector4d &q, const Eigen::Vector4d &estimate);

} // namespace util

#endif
