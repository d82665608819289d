#include "tracker/geometry/triangulation.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>
#include <unsupported/Eigen/AutoDiff>

#include "core/util/logging.hpp"

namespace odometry {
namespace {

// Cameras closer than this (squared metres) give no usable baseline.
constexpr double kMinSquaredBaseline = 1e-6;

template <class T>
T vectorLength(const Eigen::Matrix<T, 3, 1> &v) {
    using std::sqrt;
    return sqrt(v.squaredNorm());
}

template <class T>
Eigen::Matrix<T, 3, 1> unitRay(const T &x, const T &y) {
    Eigen::Matrix<T, 3, 1> ray(x, y, T(1.0));
    return ray / vectorLength(ray);
}

// The whole computation on one scalar type, so that the derivatives come from
// the very same steps as the value. Returns false only for the geometric
// failures (parallel rays, meeting behind a camera); finiteness is the
// caller's test.
template <class T>
bool stereoPoint(const T &n1x, const T &n1y, const T &n2x, const T &n2y, const Eigen::Matrix3d &rotation,
    const Eigen::Vector3d &translation, Eigen::Matrix<T, 3, 1> &result) {
    const Eigen::Matrix<T, 3, 1> t = translation.cast<T>();
    const Eigen::Matrix<T, 3, 1> u1 = unitRay(n1x, n1y);
    const Eigen::Matrix<T, 3, 1> v = rotation.cast<T>() * unitRay(n2x, n2y);

    const T l = vectorLength<T>(v.cross(u1));
    if (l == T(0.0)) return false;
    const T vCrossT = vectorLength<T>(v.cross(t));
    const T u1CrossT = vectorLength<T>(u1.cross(t));
    const T d1 = vCrossT / l;
    const T d2 = u1CrossT / l;

    // Cheirality: the rays must come closest with both distances positive.
    const auto gap = [&](double s1, double s2) -> T {
        const T along1 = s1 * d1;
        const T along2 = s2 * d2;
        return (t + v * along2 - u1 * along1).squaredNorm();
    };
    const T front = gap(1, 1);
    const T other = std::min(std::min(gap(-1, 1), gap(1, -1)), gap(-1, -1));
    if (front > other) return false;

    // Blend of the two ray points, each weighted by the other ray's distance.
    const T w = vCrossT / (u1CrossT + vCrossT);
    const Eigen::Matrix<T, 3, 1> p = w * (t + d2 * (v + u1));
    result = Eigen::Matrix<T, 3, 1>(p.x() / p.z(), p.y() / p.z(), T(1.0) / p.z());
    return true;
}

} // namespace

bool triangulateStereoPoint(const Eigen::Vector2d &firstNormalized, const Eigen::Vector2d &secondNormalized,
    const Eigen::Matrix4d &secondToFirst, Eigen::Vector3d &inverseDepthPoint, Eigen::Matrix3d *covariance,
    Eigen::Matrix<double, 3, 4> *jacobian) {
    VELMORA_ASSERT((covariance == nullptr) == (jacobian == nullptr));
    const Eigen::Matrix3d rotation = secondToFirst.topLeftCorner<3, 3>();
    const Eigen::Vector3d translation = secondToFirst.block<3, 1>(0, 3);
    if (translation.squaredNorm() < kMinSquaredBaseline) return false;

    if (!jacobian) {
        Eigen::Vector3d point;
        if (!stereoPoint(firstNormalized.x(), firstNormalized.y(), secondNormalized.x(), secondNormalized.y(),
                rotation, translation, point)) {
            return false;
        }
        inverseDepthPoint = point;
        return point.allFinite();
    }

    using Dual = Eigen::AutoDiffScalar<Eigen::Matrix<double, 4, 1>>;
    const Dual n1x(firstNormalized.x(), 4, 0);
    const Dual n1y(firstNormalized.y(), 4, 1);
    const Dual n2x(secondNormalized.x(), 4, 2);
    const Dual n2y(secondNormalized.y(), 4, 3);
    Eigen::Matrix<Dual, 3, 1> point;
    if (!stereoPoint(n1x, n1y, n2x, n2y, rotation, translation, point)) return false;
    for (int r = 0; r < 3; ++r) {
        inverseDepthPoint(r) = point(r).value();
        jacobian->row(r) = point(r).derivatives().transpose();
    }
    const Eigen::Matrix<double, 3, 2> first = jacobian->leftCols<2>();
    const Eigen::Matrix<double, 3, 2> second = jacobian->rightCols<2>();
    *covariance = first * first.transpose() + second * second.transpose();
    return inverseDepthPoint.allFinite() && jacobian->allFinite() && covariance->allFinite();
}

} // namespace odometry
