#ifndef VELMORA_ODOMETRY_VISUAL_KNOWN_POINT_MEASUREMENT_HPP
#define VELMORA_ODOMETRY_VISUAL_KNOWN_POINT_MEASUREMENT_HPP

// A world point that does not move with the trail (a VPS match's point, a
// SLAM map point) measured in cameras of the track store's window: the
// camera poses of its observations and its reprojection rows over the
// filter state (camera_pose.hpp, visual_jacobian.hpp), gated and applied one
// point at a time. Shared by the VPS fusion and the SLAM feedback; the track
// update builds its rows the same way, with a point that may carry
// derivatives.

#include "odometry/visual/camera_pose.hpp"
#include "odometry/visual/track_triangulation.hpp"
#include "odometry/visual/visual_jacobian.hpp"

#include <Eigen/Core>

#include <vector>

namespace tracker {
class Frame;
}

namespace odometry {

class EKF;

// The verdicts of the filter's visual gate (EKF::computeVisualUpdate).
// FAILED stands for a track whose triangulation or Jacobian failed before
// the gate was asked.
constexpr int kVisualGatePassed = 0;
constexpr int kVisualGateFailed = 1;
constexpr int kVisualGateRms = 2;
constexpr int kVisualGateChiSquare = 3;

// One point's measurement; the storage is reused from point to point.
struct KnownPointMeasurement {
    // Set by the caller: the observations, and their normalized image
    // coordinates (two rows per pair).
    std::vector<ObservationPair> pairs;
    Eigen::VectorXd observed;
    // Filled by linearizeKnownPoint.
    std::vector<Eigen::Vector2d> velocities;
    std::vector<CameraPoseRecord> records;
    // Empty derivative lists: the point does not depend on the trail.
    TriangulationResult point;
    Eigen::MatrixXd jacobian;
    Eigen::VectorXd predicted;
};

// The camera poses of the pairs at the filter's present state, and the
// predicted coordinates of `position` with their Jacobian: compact, no extra
// vector, no time shift. Returns visualJacobian's status; rows are usable
// only on success.
VisualJacobianStatus linearizeKnownPoint(const EKF &filter, const std::vector<tracker::Frame *> &trackingFrames,
    const Eigen::Vector3d &position, KnownPointMeasurement &measurement);

// Gates the linearised measurement at gateNoiseStd (chi-square test only)
// and, when it passes, applies it at applyNoiseStd with the gate's products.
// Returns whether it was applied.
bool gateAndApplyKnownPoint(EKF &filter, const KnownPointMeasurement &measurement, double gateNoiseStd,
    double applyNoiseStd);

} // namespace odometry

#endif
