#ifndef VELMORA_SLAM_REGISTRATION_RIGID_TRANSFORMATION_HPP
#define VELMORA_SLAM_REGISTRATION_RIGID_TRANSFORMATION_HPP

// Checking, repairing and applying 4x4 single-precision rigid transforms.
// A transform is valid when its rotation block is orthonormal with
// determinant +1 and its bottom row is (0, 0, 0, 1), each within
// kRigidTolerance; NaN and infinite entries are never valid.

#include "slam/registration/data_points.hpp"

#include <Eigen/Core>

#include <stdexcept>
#include <string>

namespace slam {
namespace registration {

constexpr float kRigidTolerance = 1e-6f;

// Raised by the module when it is asked to apply a transform that is not
// rigid (also inside an alignment whose estimate went bad).
class TransformationError : public std::runtime_error {
public:
    explicit TransformationError(const std::string &what) : std::runtime_error(what) {}
};

class RigidTransformation {
public:
    bool checkParameters(const Eigen::Matrix4f &transform) const;

    // The nearest rigid transform: the rotation block projected onto the
    // nearest rotation (SVD, U V^T with the sign of the last singular
    // direction chosen for determinant +1), the translation kept and the
    // bottom row reset.
    Eigen::Matrix4f correctParameters(const Eigen::Matrix4f &transform) const;

    // Positions by the whole transform, normals and observation directions
    // by its rotation. Throws TransformationError when the transform is not
    // valid.
    DataPoints compute(const DataPoints &input, const Eigen::Matrix4f &transform) const;
};

} // namespace registration
} // namespace slam

#endif
