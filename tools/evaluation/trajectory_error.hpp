#ifndef VELMORA_TOOLS_EVALUATION_TRAJECTORY_ERROR_HPP
#define VELMORA_TOOLS_EVALUATION_TRAJECTORY_ERROR_HPP

// Absolute trajectory error (ATE) of an estimated track against ground truth.
//
// Only positions are compared. Each estimate is paired with the ground truth
// interpolated linearly at the estimate's time; estimates outside the ground
// truth's time span have no pair. The estimate is then moved onto the ground
// truth by the rigid motion that minimises the sum of squared position
// differences, in one of two families:
//   - position and yaw: a rotation about the vertical (world z) and a
//     translation, the four degrees of freedom a visual-inertial estimate
//     cannot observe once gravity is known;
//   - SE(3): any rotation and translation (Umeyama's closed form, no scale).
// The ATE is the root mean square of the remaining position differences.

#include <velmora/types.hpp>

#include <Eigen/Core>

#include <vector>

namespace evaluation {

// Rigid motion applied to estimated positions: aligned = rotation * p + translation.
struct Alignment {
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    // Root mean square of |aligned estimate - truth|, metres; 0 without pairs.
    double rms = 0;
};

// Best alignment of `estimate` onto `truth` (equal sizes, index i paired with
// index i) by a rotation about z and a translation, in closed form. With no
// pairs the identity; when the horizontal spread gives no preferred yaw
// (a single pair, or all pairs on one vertical line) the rotation is the
// identity.
Alignment alignPositionAndYaw(const std::vector<Eigen::Vector3d> &estimate, const std::vector<Eigen::Vector3d> &truth);

// Best alignment by any proper rotation and a translation (Umeyama without
// scale); reflections are excluded.
Alignment alignSE3(const std::vector<Eigen::Vector3d> &estimate, const std::vector<Eigen::Vector3d> &truth);

// Position of a track (ascending times) at time t, linear between the two
// poses around t; false when t lies outside the track's time span or the
// track is empty.
bool interpolatePosition(const std::vector<velmora::Pose> &track, double t, Eigen::Vector3d &position);

// An estimated position at a time.
struct TimedPosition {
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

struct TrajectoryError {
    // Estimates that found a ground-truth pair.
    int pairs = 0;
    Alignment positionAndYaw;
    Alignment se3;
};

// Pairs every estimate with the interpolated ground truth and aligns both
// ways. The ground truth may come in any order (it is sorted by time first).
TrajectoryError trajectoryError(const std::vector<TimedPosition> &estimate, const std::vector<velmora::Pose> &groundTruth);

} // namespace evaluation

#endif
