/*
 * Stateless conversions between w-first quaternions, 3x3 rotation matrices and 4x4 pose
 * transforms, plus yaw alignment and the inverse-depth form of a point. Quaternions become
 * matrices through the header's quadratic form, and matrices become quaternions through Eigen's
 * conversion. Since the quaternions rotate world to local while the transforms map local to world,
 * a transpose appears wherever a pose function builds or reads such a transform.
 */
#include "core/util/rotation.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>

namespace util {

Eigen::Quaterniond toEigenQuaternion(const Eigen::Vector4d &q) {
    return Eigen::Quaterniond(q(0), q(1), q(2), q(3));
}

Eigen::Vector4d fromEigenQuaternion(const Eigen::Quaterniond &q) {
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// Order matters: R(a b) = R(a) R(b), so b's rotation reaches a vector first.
Eigen::Vector4d quaternionProduct(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    return Eigen::Vector4d(
        a(0) * b(0) - a(1) * b(1) - a(2) * b(2) - a(3) * b(3),
        a(0) * b(1) + a(1) * b(0) + a(2) * b(3) - a(3) * b(2),
        a(0) * b(2) - a(1) * b(3) + a(2) * b(0) + a(3) * b(1),
        a(0) * b(3) + a(1) * b(2) - a(2) * b(1) + a(3) * b(0));
}

Eigen::Vector4d quaternionConjugate(const Eigen::Vector4d &q) {
    return Eigen::Vector4d(q(0), -q(1), -q(2), -q(3));
}

Eigen::Matrix3d quaternionToRotationMatrix(const Eigen::Vector4d &q) {
    return rotationMatrixFromParts(q(0), q(1), q(2), q(3));
}

Eigen::Matrix3d quaternionToRotationMatrixWithJacobian(const Eigen::Vector4d &q,
    std::array<Eigen::Matrix3d, 4> &derivatives) {
    rotationMatrixDerivativesFromParts(q(0), q(1), q(2), q(3), derivatives[0], derivatives[1], derivatives[2],
        derivatives[3]);
    return quaternionToRotationMatrix(q);
}

Eigen::Vector4d rotationMatrixToQuaternion(const Eigen::Matrix3d &R) {
    return fromEigenQuaternion(Eigen::Quaterniond(R));
}

Eigen::Vector3d angularVelocityFromQuaternions(const Eigen::Vector4d &a, const Eigen::Vector4d &b, double dt) {
    if (dt <= 0) return Eigen::Vector3d::Zero();
    Eigen::Vector4d r = quaternionProduct(quaternionConjugate(b), a);
    // r and -r are the same rotation; a non-negative w keeps the angle below within [0, pi], which
    // is the shorter way round.
    if (r(0) < 0) r = -r;
    const double angle = 2 * std::acos(r(0));
    // acos of a w that rounding pushed above 1 is NaN; the comparison is then
    // false and the small-angle limit 2 applies.
    const double factor = angle > 1e-6 ? angle / std::sin(angle / 2) : 2.0;
    // The vector part is axis * sin(angle / 2), so the factor turns it into axis * angle. A
    // quarter turn about z has r = (0.707, 0, 0, 0.707), angle 1.571 and factor 2.221, hence 1.571
    // rad, or 3.142 rad/s for dt = 0.5.
    return factor * r.tail<3>() / dt;
}

Eigen::Vector3d pointToInverseDepth(const Eigen::Vector3d &point, Eigen::Matrix3d &jacobian,
    std::array<Eigen::Matrix3d, 3> *secondDerivatives) {
    const double x = point(0), y = point(1), z = point(2);
    const double iz = 1 / z;
    const double iz2 = iz * iz;
    jacobian << iz, 0, -x * iz2,
        0, iz, -y * iz2,
        0, 0, -iz2;
    if (secondDerivatives) {
        const double iz3 = iz2 * iz;
        auto &d = *secondDerivatives;
        // Only non-zero entries are assigned below, so each matrix is cleared of whatever the
        // caller left in it. d[k] is the Jacobian differentiated by point k: entry (0, 2), -x/z²,
        // gives -1/z² in d[0] and 2x/z³ in d[2].
        d[0].setZero();
        d[0](0, 2) = -iz2;
        d[1].setZero();
        d[1](1, 2) = -iz2;
        d[2].setZero();
        d[2](0, 0) = -iz2;
        d[2](1, 1) = -iz2;
        d[2](0, 2) = 2 * x * iz3;
        d[2](1, 2) = 2 * y * iz3;
        d[2](2, 2) = 2 * iz3;
    }
    return Eigen::Vector3d(x * iz, y * iz, iz);
}

Eigen::Matrix4d invertRigidTransform(const Eigen::Matrix4d &transform) {
    // The transpose equals the inverse only for an orthonormal block; a scaled or sheared one
    // needs a general inverse.
    const Eigen::Matrix3d Rt = transform.topLeftCorner<3, 3>().transpose();
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    inverse.topLeftCorner<3, 3>() = Rt;
    inverse.topRightCorner<3, 1>() = -Rt * transform.topRightCorner<3, 1>();
    return inverse;
}

Eigen::Matrix4d poseToTransform(const Eigen::Vector3d &p, const Eigen::Vector4d &q) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = quaternionToRotationMatrix(q).transpose();
    T.topRightCorner<3, 1>() = p;
    return T;
}

Eigen::Matrix4d poseMatrixTimesInverse(const Eigen::Vector3d &p, const Eigen::Vector4d &q, const Eigen::Matrix4d &M) {
    // M need not be rigid but must be invertible, as Eigen's inverse() does not check.
    return poseToTransform(p, q) * M.inverse();
}

Eigen::Matrix4d inversePoseMatrixTimes(const Eigen::Vector3d &p, const Eigen::Vector4d &q, const Eigen::Matrix4d &M) {
    // A zero q would make R all zero and the product singular.
    if (q.squaredNorm() == 0) return Eigen::Matrix4d::Identity();
    const Eigen::Matrix3d R = quaternionToRotationMatrix(q);
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    inverse.topLeftCorner<3, 3>() = R;
    inverse.topRightCorner<3, 1>() = -R * p;
    return M * inverse;
}

void relativePoseFromTransforms(const Eigen::Matrix4d &A, const Eigen::Matrix4d &B,
    Eigen::Vector3d &p, Eigen::Vector4d &q) {
    const Eigen::Matrix4d C = A.inverse() * B;
    p = C.topRightCorner<3, 1>();
    // C's rotation block is local to world, so it is transposed back to the stored world-to-local
    // sense.
    q = rotationMatrixToQuaternion(C.topLeftCorner<3, 3>().transpose());
}

Eigen::Matrix3d yawRotation(const Eigen::Matrix3d &M) {
    // For a pure z rotation the two arguments are 2 sin(psi) and 2 cos(psi): 30 degrees gives
    // atan2(1, 1.732) = 0.524. When both are zero, as for a half turn about x, psi is 0 and the
    // result is the identity.
    const double psi = std::atan2(M(1, 0) - M(0, 1), M(0, 0) + M(1, 1));
    const double c = std::cos(psi), s = std::sin(psi);
    Eigen::Matrix3d Y;
    Y << c, -s, 0,
        s, c, 0,
        0, 0, 1;
    return Y;
}

Eigen::Vector4d alignYaw(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    const Eigen::Matrix3d Rb = quaternionToRotationMatrix(b);
    // Without yawRotation the product would be a's own rotation; reducing the relative part to yaw
    // keeps b's tilt.
    return rotationMatrixToQuaternion(Rb * yawRotation(Rb.transpose() * quaternionToRotationMatrix(a)));
}

Eigen::Vector4d nearerSign(const Eigen::Vector4d &q, const Eigen::Vector4d &estimate) {
    // The two squared lengths differ by 4 q·estimate, so this tests the sign of the dot product.
    if ((q + estimate).squaredNorm() > (estimate - q).squaredNorm()) return q;
    return -q;
}

} // namespace util
