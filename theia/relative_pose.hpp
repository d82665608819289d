#ifndef VELMORA_THEIA_RELATIVE_POSE_HPP
#define VELMORA_THEIA_RELATIVE_POSE_HPP

// Robust relative pose of two calibrated views from correspondences in
// normalized image coordinates, with the five-point minimal solver.

#include <vector>

#include <Eigen/Core>

#include "theia/robust_estimation.hpp"

namespace theia {

struct FeatureCorrespondence {
    // Normalized image coordinates (x/z, y/z of the ray) in each view.
    Eigen::Vector2d feature1 = Eigen::Vector2d::Zero();
    Eigen::Vector2d feature2 = Eigen::Vector2d::Zero();
};

// A point X in the first-view frame has second-view coordinates
// rotation * (X - position).
struct RelativePose {
    // x2^T E x1 = 0 for x = (feature, 1); scale and sign as the solver gave.
    Eigen::Matrix3d essentialMatrix = Eigen::Matrix3d::Zero();
    // First-view frame to second-view frame.
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    // Second camera centre in the first-view frame, unit length.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// Builds a driver for the method, runs it and returns its result: false when
// the data are too few or no sample gave a model. A datum's error is its
// Sampson error, or the largest finite double when it does not lie in front
// of both cameras.
bool estimateRelativePoseRobust(const RobustEstimationOptions &options, SamplingMethod method,
    const std::vector<FeatureCorrespondence> &correspondences, RelativePose &relativePose,
    RobustEstimationSummary &summary);

// E = U diag(s) V^T with U and V made proper rotations; R1 = U W V^T,
// R2 = U W^T V^T and t the unit third column of U.
void decomposeEssentialMatrix(const Eigen::Matrix3d &essentialMatrix, Eigen::Matrix3d &rotation1,
    Eigen::Matrix3d &rotation2, Eigen::Vector3d &translation);

// Of the four poses E admits, the first with the most correspondences in
// front of both cameras; returns that count.
int selectPoseFromEssentialMatrix(const Eigen::Matrix3d &essentialMatrix,
    const std::vector<FeatureCorrespondence> &correspondences, Eigen::Matrix3d &rotation, Eigen::Vector3d &position);

// Whether the closest points of the two rays lie at positive depth along both.
bool isInFrontOfBothCameras(const FeatureCorrespondence &correspondence, const Eigen::Matrix3d &rotation,
    const Eigen::Vector3d &position);

// First-order geometric error of x2^T E x1; independent of the scale and sign
// of E.
double sampsonError(const Eigen::Matrix3d &essentialMatrix, const FeatureCorrespondence &correspondence);

} // namespace theia

#endif
