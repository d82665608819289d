#ifndef VELMORA_CORE_UTIL_SE3_HPP
#define VELMORA_CORE_UTIL_SE3_HPP

// Rigid transforms of odometry control and SLAM.
//
// A transform P "maps frame A into frame B" when P applied to a point of A
// (rotate by q, then add t) gives its B coordinates; a * b applies b first.
// The quaternion is Eigen's (stored x, y, z, w) and meant to be unit length;
// only the matrix conversions and normalized() renormalise it.

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace util {

// Single-precision twin, kept compact for storage; widened before use.
struct SE3f {
    Eigen::Vector3f t;
    Eigen::Quaternionf q;

    SE3f(const Eigen::Vector3f &t, const Eigen::Quaternionf &q) : t(t), q(q) {}
};

struct SE3 {
    Eigen::Vector3d t = Eigen::Vector3d::Zero();
    Eigen::Quaterniond q = Eigen::Quaterniond::Identity();

    SE3() = default;
    SE3(const Eigen::Vector3d &t, const Eigen::Quaterniond &q) : t(t), q(q) {}

    // Translation a.t + q_a v_b (Eigen's quaternion-times-vector, equal to
    // R(a) b.t for a unit quaternion), rotation a.q b.q.
    SE3 operator*(const SE3 &b) const { return SE3(t + q * b.t, q * b.q); }
    SE3 composeFloat(const SE3f &b) const { return *this * SE3(b.t.cast<double>(), b.q.cast<double>()); }

    SE3 inverse() const {
        const Eigen::Quaterniond inverseRotation = q.conjugate();
        return SE3(-(inverseRotation * t), inverseRotation);
    }

    // Unchanged when the quaternion is all zero.
    SE3 normalized() const {
        SE3 out = *this;
        if (q.squaredNorm() > 0) out.q.normalize();
        return out;
    }

    // Eigen's 1 - 2(y^2 + z^2) form, which assumes a unit quaternion.
    Eigen::Matrix3d rotationMatrix() const { return q.toRotationMatrix(); }

    Eigen::Vector3d transformPoint(const Eigen::Vector3d &point) const { return q * point + t; }
    Eigen::Vector3d transformPoint(const Eigen::Vector3f &point) const { return transformPoint(Eigen::Vector3d(point.cast<double>())); }
    // Rotates by the conjugate quaternion (no translation).
    Eigen::Vector3f inverseRotate(const Eigen::Vector3f &vector) const {
        return (q.conjugate() * vector.cast<double>()).cast<float>();
    }

    // Homogeneous matrix of the normalised transform.
    Eigen::Matrix4d toMatrix() const {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() = normalized().rotationMatrix();
        m.topRightCorner<3, 1>() = t;
        return m;
    }

    // The bottom row is not read.
    static SE3 fromMatrix(const Eigen::Matrix4d &m) {
        Eigen::Quaterniond rotation(Eigen::Matrix3d(m.topLeftCorner<3, 3>()));
        if (rotation.squaredNorm() > 0) rotation.normalize();
        return SE3(m.topRightCorner<3, 1>(), rotation);
    }
};

} // namespace util

#endif
