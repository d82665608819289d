/*
 * Tests, repairs and applies rigid transforms. compute refuses a matrix that checkParameters
 * rejects, so a product of several transforms should pass through correctParameters first to
 * remove accumulated rounding. The repair works on the rotation block and leaves the translation
 * as it is.
 */
#include "slam/registration/rigid_transformation.hpp"

#include "core/util/eigen_decompositions.hpp"

#include <Eigen/LU>
#include <Eigen/SVD>

#include <cmath>

namespace slam {
namespace registration {

bool RigidTransformation::checkParameters(const Eigen::Matrix4f &transform) const {
    if (!transform.allFinite()) return false;
    const Eigen::Matrix3f rotation = transform.topLeftCorner<3, 3>();
    // The product of an orthonormal matrix with its transpose is the identity, so the largest
    // deviation of an entry measures the error.
    const float orthogonalityError = (rotation * rotation.transpose() - Eigen::Matrix3f::Identity()).cwiseAbs().maxCoeff();
    // The negated comparison also rejects NaN, which large finite entries can produce when the
    // product overflows.
    if (!(orthogonalityError <= kRigidTolerance)) return false;
    // Orthonormal already; this tells a rotation from a reflection.
    if (!(std::abs(rotation.determinant() - 1.0f) <= kRigidTolerance)) return false;
    const Eigen::RowVector4f bottom = transform.row(3);
    return (bottom - Eigen::RowVector4f(0, 0, 0, 1)).cwiseAbs().maxCoeff() <= kRigidTolerance;
}

Eigen::Matrix4f RigidTransformation::correctParameters(const Eigen::Matrix4f &transform) const {
    // Double precision: the float SVD of a nearly orthonormal block leaves
    // errors close to the tolerance.
    const Eigen::Matrix3d rotation = transform.topLeftCorner<3, 3>().cast<double>();
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(rotation, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d u = svd.matrixU();
    const Eigen::Matrix3d v = svd.matrixV();
    // The product of the two orthogonal factors has determinant 1 or -1, and -1 means a
    // reflection. Singular values come in decreasing order, so flipping the last column changes
    // the direction that counts least.
    if ((u * v.transpose()).determinant() < 0) u.col(2) = -u.col(2);
    Eigen::Matrix4f out = Eigen::Matrix4f::Identity();
    out.topLeftCorner<3, 3>() = (u * v.transpose()).cast<float>();
    out.topRightCorner<3, 1>() = transform.topRightCorner<3, 1>();
    return out;
}

DataPoints RigidTransformation::compute(const DataPoints &input, const Eigen::Matrix4f &transform) const {
    if (!checkParameters(transform)) {
        throw TransformationError("RigidTransformation: the transform is not rigid (rotation not orthonormal, "
                                  "determinant not 1, a non-finite entry or a bottom row other than 0 0 0 1)");
    }
    // The copy carries over whatever else the cloud holds; the positions and directions are then
    // overwritten. Directions take the rotation alone, as a translation does not turn them.
    DataPoints out = input;
    out.features = transform * input.features;
    // The pad row stays exactly 1 even with a bottom row inside the tolerance.
    out.features.row(3).setOnes();
    const Eigen::Matrix3f rotation = transform.topLeftCorner<3, 3>();
    if (input.hasNormals) out.normals = rotation * input.normals;
    if (input.hasObservationDirections) out.observationDirections = rotation * input.observationDirections;
    return out;
}

} // namespace registration
} // namespace slam
