#ifndef VELMORA_TRACKER_GEOMETRY_TRIANGULATION_HPP
#define VELMORA_TRACKER_GEOMETRY_TRIANGULATION_HPP

#include <Eigen/Core>

namespace odometry {

// Intersects the rays of one feature seen at the same instant by the two
// cameras of a stereo pair.
//
// Inputs are normalized image coordinates (x/z, y/z of each camera's ray).
// secondToFirst maps second-camera coordinates into first-camera coordinates
// (X1 = R X2 + t; the last row is not read). On success writes the point in
// the first camera's frame in inverse-depth form (X/Z, Y/Z, 1/Z) and returns
// true. Fails when the cameras are less than a millimetre apart, when the rays
// are parallel or meet behind a camera, or when the result is not finite.
//
// covariance and jacobian are given together or both null: the jacobian is
// d point / d (n1x, n1y, n2x, n2y) and the covariance J J^T (unit noise on the
// four coordinates). On a false result after the point was formed, the
// outputs may hold non-finite values.
bool triangulateStereoPoint(const Eigen::Vector2d &firstNormalized, const Eigen::Vector2d &secondNormalized,
    const Eigen::Matrix4d &secondToFirst, Eigen::Vector3d &inverseDepthPoint,
    Eigen::Matrix3d *covariance = nullptr, Eigen::Matrix<double, 3, 4> *jacobian = nullptr);

} // namespace odometry

#endif
