#include "theia/upright_pose.hpp"

#include <cmath>

#include "theia/polynomial.hpp"

namespace theia {

namespace {

// Below this the ray has no usable component along the axis: the depth
// relation of the first step divides by it.
constexpr double kMinAxisComponent = 1e-9;
// Rays closer than this to parallel (or antiparallel), as the sine of the
// angle between them: both points then lie on one line through the camera
// centre, and a whole family of depths fits them. Rounding leaves the
// quadratic a leading coefficient of about 1e-16 instead of 0, whose roots
// are depths of some 1e8 times the points' distance; 1e-6 (0.2 pixels at a
// focal length of 200 000 pixels) is far below any pair a camera can tell
// apart.
constexpr double kMinRaySine = 1e-6;

} // namespace

int solveUprightTwoPointPose(const Eigen::Vector3d &axis, const Eigen::Vector3d &point1,
    const Eigen::Vector3d &point2, const Eigen::Vector3d &ray1, const Eigen::Vector3d &ray2,
    Eigen::Quaterniond rotations[2], Eigen::Vector3d translations[2]) {
    if (!(ray1.cross(ray2).norm() >= kMinRaySine)) return 0;
    if (std::abs(axis.dot(ray1)) < kMinAxisComponent) {
        if (std::abs(axis.dot(ray2)) > kMinAxisComponent) {
            return solveUprightTwoPointPoseOrdered(axis, point2, point1, ray2, ray1, rotations, translations);
        }
        return 0;
    }
    return solveUprightTwoPointPoseOrdered(axis, point1, point2, ray1, ray2, rotations, translations);
}

int solveUprightTwoPointPoseOrdered(const Eigen::Vector3d &axis, const Eigen::Vector3d &point1,
    const Eigen::Vector3d &point2, const Eigen::Vector3d &ray1, const Eigen::Vector3d &ray2,
    Eigen::Quaterniond rotations[2], Eigen::Vector3d translations[2]) {
    const Eigen::Vector3d D = point1 - point2;
    // A turn about the axis keeps axis components: a . (l1 f1 - l2 f2) = a . D,
    // so l1 = k l2 + c.
    const double axisRay1 = axis.dot(ray1);
    const double k = axis.dot(ray2) / axisRay1;
    const double c = axis.dot(D) / axisRay1;
    // It keeps lengths too: |l1 f1 - l2 f2|^2 = |D|^2 with unit rays, a
    // quadratic in l2.
    const double g = ray1.dot(ray2);
    const double A = (k - 2.0 * g) * k + 1.0;
    const double B = 2.0 * c * (k - g);
    const double C = c * c - D.squaredNorm();

    double roots[2];
    const int rootCount = quadraticRootRealParts(A, B, C, roots);
    int written = 0;
    for (int i = 0; i < rootCount; ++i) {
        const double depth2 = roots[i];
        const double depth1 = k * depth2 + c;
        // Parallel rays make A exactly 0 and B with it, so the single root
        // -C/B is infinite or NaN; an infinite depth would pass the sign test
        // and give a NaN pose.
        if (!std::isfinite(depth2) || !std::isfinite(depth1)) continue;
        if (!(depth2 > 0.0) || !(depth1 > 0.0)) continue;
        uprightPoseFromDepths(axis, point1, point2, ray1, ray2, depth1, depth2, rotations[written],
            translations[written]);
        ++written;
    }
    return written;
}

void uprightPoseFromDepths(const Eigen::Vector3d &axis, const Eigen::Vector3d &point1,
    const Eigen::Vector3d &point2, const Eigen::Vector3d &ray1, const Eigen::Vector3d &ray2, double depth1,
    double depth2, Eigen::Quaterniond &rotation, Eigen::Vector3d &translation) {
    const Eigen::Vector3d D = point1 - point2;
    // The image of D under the sought rotation.
    const Eigen::Vector3d F = depth1 * ray1 - depth2 * ray2;
    // w2 is the part of D perpendicular to the axis and w1 that part turned
    // by a right angle about the axis; both are zero when D is along the
    // axis, which leaves the angle at atan2(0, 0) = 0.
    Eigen::Vector3d w1 = axis.cross(D);
    if (w1.squaredNorm() > 0.0) w1 /= w1.norm();
    Eigen::Vector3d w2 = w1.cross(axis);
    if (w2.squaredNorm() > 0.0) w2 /= w2.norm();
    const double theta = std::atan2(w1.dot(F), w2.dot(F));

    const double halfSine = std::sin(0.5 * theta);
    rotation = Eigen::Quaterniond(std::cos(0.5 * theta), axis.x() * halfSine, axis.y() * halfSine, axis.z() * halfSine);
    const Eigen::Vector3d qv = rotation.vec();
    const Eigen::Vector3d u = 2.0 * qv.cross(point1);
    const Eigen::Vector3d rotatedPoint1 = point1 + rotation.w() * u + qv.cross(u);
    translation = depth1 * ray1 - rotatedPoint1;
}

} // namespace theia
