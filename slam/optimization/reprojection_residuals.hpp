#ifndef VELMORA_SLAM_OPTIMIZATION_REPROJECTION_RESIDUALS_HPP
#define VELMORA_SLAM_OPTIMIZATION_REPROJECTION_RESIDUALS_HPP

// Residuals that tie a map point to its key point in a key frame.
//
// Frames: the key frame's pose (t, q) maps key-frame coordinates into the
// map, so a map point X has key-frame coordinates u = R(q)ᵀ (X - t); the
// camera's placement (t_c, q_c) maps key-frame into camera coordinates,
// p = R(q_c) u + t_c; n = (p_x / p_z, p_y / p_z) is the normalized image
// point. The two-residual kinds make no test on p_z: a point behind the
// camera still gives a finite residual through its negative depth.
//
// As for the pose residuals, `evaluate` writes W e and the Jacobians asked
// for (row-major, quaternions by their stored x, y, z, w), with W the
// description's `weight` (single precision, column by column).

#include "core/util/se3.hpp"
#include "slam/optimization/problem_adapter.hpp"

#include <Eigen/Core>

#include <functional>

namespace slam {
namespace optimization {

// The projection of a camera with variable intrinsics: (normalized point,
// intrinsics array to use instead of the model's own, out model pixel,
// optional out d pixel / d normalized (2x2), optional out d pixel /
// d intrinsics (2 rows by the intrinsic count, column-major)) -> false when
// the pixel cannot be computed.
using ProjectionFunction = std::function<bool(const Eigen::Vector2d &normalized, const double *intrinsics,
    Eigen::Vector2d &pixel, Eigen::Matrix2d *pointJacobian, double *intrinsicJacobian)>;

} // namespace optimization

// e = n - measurement. Blocks: key-frame position (3), key-frame orientation
// (4), point (3), camera position (3), camera orientation (4).
struct ProblemAdapter::ResidualBlock::ReprojectionError {
    static constexpr int residualCount = 2;
    // Normalized image coordinates of the observed key point.
    Eigen::Vector2f measurement = Eigen::Vector2f::Zero();
    // The model's focal-length scale over the reprojection noise: turns
    // normalized errors into noise units.
    Eigen::Matrix2f weight = Eigen::Matrix2f::Identity();
    double *keyFramePosition = nullptr;
    double *keyFrameOrientation = nullptr;
    double *point = nullptr;
    double *cameraPosition = nullptr;
    double *cameraOrientation = nullptr;

    bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
};

// A key point with a measured depth, against a fixed camera placement.
// With p_r = rayRotation p (the point in a frame whose z axis is the
// observed ray) and z = p_r.z clamped from below to the float 0.001:
// e = (p_r.x / z, p_r.y / z, 1/z - inverseDepth). A point on the ray at
// distance 1/inverseDepth from the camera centre gives zero. The clamp only
// keeps the residual finite: the Jacobians use the unclamped z. Blocks:
// key-frame position (3), key-frame orientation (4), point (3).
struct ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth {
    static constexpr int residualCount = 3;
    // Turns the observed viewing ray onto the optical axis (0, 0, 1).
    Eigen::Matrix3f rayRotation = Eigen::Matrix3f::Identity();
    // 1 / max(observed depth, 0.001), 1/m.
    float inverseDepth = 0;
    Eigen::Matrix3f weight = Eigen::Matrix3f::Identity();
    // Copy of the camera's placement (key frame into camera); not optimised.
    util::SE3 keyFrameToCamera;
    double *keyFramePosition = nullptr;
    double *keyFrameOrientation = nullptr;
    double *point = nullptr;

    bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
};

// e = projection(n) - measurement in model pixels, with the camera's
// intrinsics as a sixth block (3 for the BAL model, 4 for the pinhole
// model). Evaluation fails (false) when the projection does.
struct ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera {
    static constexpr int residualCount = 2;
    // Model pixel of the observed key point.
    Eigen::Vector2f measurement = Eigen::Vector2f::Zero();
    Eigen::Matrix2f weight = Eigen::Matrix2f::Identity();
    // 3 or 4: selects the residual's block sizes.
    int intrinsicCount = 0;
    // Not owned; must outlive the residual.
    const optimization::ProjectionFunction *projection = nullptr;
    double *keyFramePosition = nullptr;
    double *keyFrameOrientation = nullptr;
    double *point = nullptr;
    double *cameraPosition = nullptr;
    double *cameraOrientation = nullptr;
    double *intrinsics = nullptr;

    bool evaluate(const double *const *parameters, double *residuals, double **jacobians) const;
};

} // namespace slam

#endif
