#ifndef VELMORA_API_CONVERSIONS_HPP
#define VELMORA_API_CONVERSIONS_HPP

// Conversions between the public value types and the internal
// representation: w-first quaternions (w, x, y, z) and Eigen's column-major
// matrices. Matrices are copied entry by entry, so (r, c) is preserved.

#include <velmora/types.hpp>

#include "tracker/feature.hpp"

#include <Eigen/Core>

#include <vector>

namespace api {

// Same rotation, public (x, y, z, w) order.
velmora::Quaternion toApiQuaternion(const Eigen::Vector4d &q);
Eigen::Vector4d fromApiQuaternion(const velmora::Quaternion &q);

// Public pose from an internal world-to-local quaternion: the public
// orientation is its conjugate.
velmora::Pose poseFromInverseRotation(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &q);

// [R p; 0 0 0 1] with R the (unnormalised) rotation of the orientation.
Eigen::Matrix4d poseToMatrix(const velmora::Pose &pose);

velmora::Matrix3d matrixToArray3(const Eigen::Matrix3d &m);
velmora::Matrix4d matrixToArray4(const Eigen::Matrix4d &m);
Eigen::Matrix3d arrayToMatrix3(const velmora::Matrix3d &m);
Eigen::Matrix4d arrayToMatrix4(const velmora::Matrix4d &m);

// Rebuild `features` from caller-tracked features in input order: the id
// and pixel positions are the caller's ((-1, -1) as the second position of a
// monocular feature), every other member has its unset value.
void monocularToPointFeatures(const velmora::MonocularFeature *input, int count,
    std::vector<tracker::Feature> &features);
void stereoToPointFeatures(const velmora::StereoFeature *input, int count,
    std::vector<tracker::Feature> &features);

} // namespace api

#endif
