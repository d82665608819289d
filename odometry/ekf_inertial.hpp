#ifndef VELMORA_ODOMETRY_EKF_INERTIAL_HPP
#define VELMORA_ODOMETRY_EKF_INERTIAL_HPP

// IMU propagation strategy of the odometry filter.
//
// The filter (odometry/ekf.hpp) owns exactly one strategy, created by
// createEKFInertial when the filter is constructed and kept for its whole
// life. The filter's predict entry keeps the clock and the stationarity
// bookkeeping and hands each propagated step to the strategy; the strategy
// holds no reference to the filter's state or covariance between calls and
// changes nothing else of the filter.
//
// Strategies:
//  - linearised propagation, a template over the inertial size N (the CAM
//    index of the layout: 16, 17, 19 or 20) so that the inertial block
//    products are fixed-size;
//  - unscented propagation, chosen when useUnscentedPropagation is set.

#include "odometry/ekf_state_layout.hpp"

#include <Eigen/Core>

#include <memory>

namespace odometry {

struct Parameters;

class EKFInertial {
public:
    virtual ~EKFInertial() = default;

    // Propagates state and covariance in place over an interval of dt > 0
    // seconds that ends at the time of the given samples: gyro in rad/s and
    // acc (specific force) in m/s^2, both in the IMU frame. stationary is the
    // filter's stationarity flag. Process noise enters multiplied by
    // covarianceScale^2, like every other variance of the filter.
    virtual void predict(double dt, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc, bool stationary,
        Eigen::VectorXd &state, Eigen::MatrixXd &covariance, const EkfStateLayout &layout) = 0;

    // The state transition of the latest step as an n x n matrix (empty for
    // strategies that have none).
    virtual Eigen::MatrixXd getTransitionMatrix() = 0;
};

// Chooses the strategy for a filter with this layout: the unscented one when
// useUnscentedPropagation is set, else the linearised one for the layout's
// inertial size. An inertial size without a compiled strategy is fatal
// ("EKFInertial support not compiled for size N."). covariance is the
// filter's initial covariance; strategies take n from it. The parameter record
// must outlive the strategy.
//
// Returns null while no strategy is built into the library; the filter then
// offers no propagation.
std::unique_ptr<EKFInertial> createEKFInertial(
    const Parameters &parameters, const Eigen::MatrixXd &covariance, const EkfStateLayout &layout);

} // namespace odometry

#endif
