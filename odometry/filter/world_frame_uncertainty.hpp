#ifndef VELMORA_ODOMETRY_FILTER_WORLD_FRAME_UNCERTAINTY_HPP
#define VELMORA_ODOMETRY_FILTER_WORLD_FRAME_UNCERTAINTY_HPP

// The uncertainty of the filter's world frame itself, added to its state.
//
// A filter defines its world by its first pose: position and heading are
// exact there and only drift adds to them. An absolute input (an external
// pose, a VPS map, GNSS) ties that world to the input's frame, and the tie
// is only as good as the inputs that made it. Left out, the error of the
// first input stays in the estimate for good, with a covariance that says it
// is not there, and the next inputs of the same frame are refused or barely
// heard. Added in, later inputs correct it at the rate their own noise
// allows.
//
// The world frame may be off by a translation dt and a turn dpsi about the
// vertical through `pivot` (world frame): a world point x truly lies at
// x + dt + dpsi e_z x (x - pivot). Every filled pose of the state moves with
// it: positions by that rule, the velocity by dpsi e_z x v, and every
// world-to-IMU orientation q by q (x) (cos(dpsi/2), 0, 0, -sin(dpsi/2)). With
// J the derivative of the state by (dt, dpsi), the covariance becomes
// P + s J C J^T, C = diag(translationCovariance, yawVariance) in physical
// units (m^2, rad^2) and s the filter's covariance scale. IMU biases, the
// time shift and the extra vectors do not depend on the world frame.

#include <Eigen/Core>

namespace odometry {

class EKF;
struct Parameters;

// `parameters` are the filter's own (for its covariance scale).
void addWorldFrameUncertainty(EKF &filter, const Parameters &parameters, const Eigen::Vector3d &pivot,
    const Eigen::Matrix3d &translationCovariance, double yawVariance);

} // namespace odometry

#endif
