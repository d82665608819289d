#ifndef VELMORA_ODOMETRY_FILTER_MEASUREMENT_MODELS_HPP
#define VELMORA_ODOMETRY_FILTER_MEASUREMENT_MODELS_HPP

// The filter's measurement models apart from the visual update: each builds
// its rows (z, H, R) in the filter's work storage (EKF::measurementRows) and
// hands them to the one generic step, EKF::kalmanUpdate. Each variance is
// physical; the filter multiplies it by s before use. Trail index -1 is the
// current pose; an index outside -1 .. L-1 throws std::out_of_range.

#include "odometry/filter/ekf.hpp"

#include <Eigen/Core>

#include <vector>

namespace odometry {

// Velocity measured as v.
void updateVelocity(EKF &filter, const Eigen::Vector3d &v, double variance);
// Velocity measured as zero; also ends the start-up velocity prior.
void updateZeroVelocity(EKF &filter, double variance);
// Gyroscope bias measured as mean (rad/s).
void updateGyroscopeBias(EKF &filter, const Eigen::Vector3d &mean, double variance);
// Horizontal speed |(vx, vy)| measured as value; skipped while the speed is
// at most 1e-7. Always the standard covariance form.
void updateHorizontalSpeed(EKF &filter, double value, double variance);
// Position of pose i measured as p with a 3 x 3 covariance; the covariance is
// exactly symmetric afterwards.
void updatePosition(EKF &filter, const Eigen::Vector3d &p, const Eigen::Matrix3d &covariance, int i);
// updatePosition with covariance variance * I (variance, not a standard
// deviation).
void updatePositionWithStd(EKF &filter, const Eigen::Vector3d &p, double variance, int i);
// Height (z) of pose i measured as altitude with standard deviation std.
void updateAltitude(EKF &filter, float altitude, double std, int i);
// Orientation measured as q, or -q when that is nearer the estimate; then
// renormalises every orientation and symmetrises the covariance.
void updateOrientation(EKF &filter, const Eigen::Vector4d &q, double variance);
// Absolute positions (and, with useOrientation, orientations) of the listed
// poses, one stacked update. Empty lists do nothing.
void updateTrailPose(
    EKF &filter, const std::vector<TrailPoseMeasurement> &poses, double variance, bool useOrientation);
// Differences between consecutive listed poses (entry k minus entry k-1), one
// stacked update; fewer than two entries do nothing.
void updateTrailPoseWithCovariance(
    EKF &filter, const std::vector<TrailPoseMeasurement> &poses, double variance, bool useOrientation);
// Gravity alignment from the mean accelerometer reading of a stationary
// period: the measurement is zero and the model
//   h = BAA - BAT o meanAcc + gravityMagnitude R(q) (0, 0, 1)
// (BAT o meanAcc the element-wise product, meanAcc alone without a BAT
// block), which corrects the tilt, the accelerometer bias and the transform.
// Standard covariance form, no renormalisation. The propagation entry makes
// it when a stationary period ends.
void gravityAlignmentUpdate(EKF &filter, const Eigen::Vector3d &meanAcc, double gravity, double variance);

// Columns k of the gravity alignment's Jacobian: up to the end of BAT when
// present, else of BAA.
int gravityAlignmentColumns(const EkfStateLayout &layout);

// The gravity alignment model at state x: returns h and writes dh/dx over the
// first gravityAlignmentColumns entries into jacobian (3 x k). The ORI
// columns are g times the third column of dR/dq_j, the derivative of
// g R(q) (0, 0, 1) itself.
Eigen::Vector3d gravityAlignmentModel(const Eigen::VectorXd &x, const EkfStateLayout &layout,
    const Eigen::Vector3d &meanAcc, double gravity, Eigen::Ref<Eigen::MatrixXd> jacobian);

} // namespace odometry

#endif
