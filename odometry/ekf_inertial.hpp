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
// The linearised strategy, a template over the inertial size N (the CAM index
// of the layout: 16, 17, 19 or 20) so that the inertial block products are
// fixed-size. One step over dt seconds with the samples (gyro, acc) taken at
// its end and held constant over it (zero-order hold):
//
//   w  = gyro - BGA                      corrected rate, IMU frame
//   q' = Phi q,  Phi = exp(-dt/2 Omega(w))   (q' = exp(-dt/2 (0, w)) (x) q:
//                                         the world-to-IMU rotation turns
//                                         back by the body rotation)
//   p' = p + dt v                        velocity at the start of the step
//   a  = BAT o acc - BAA                 (acc - BAA without a BAT block)
//   v' = v + dt (R(q')^T a + g),  g = (0, 0, -gravityMagnitude)
//   BAA, BGA decay by exp(-rate dt) while their random walk is positive.
//
// q' is not renormalised here (the back end does that after every predict).
// Process noise, 12 components, each variance times s = covarianceScale^2:
//   0-2  accelerometer white noise, added to a:   accelerometerNoiseStd^2 s
//   3-5  gyroscope white noise, rate error:       gyroscopeNoiseStd^2 s
//   6-8  gyroscope-bias random walk, added to BGA after the step
//   9-11 accelerometer-bias random walk, added to BAA after the step
// The two white-noise deviations are per step, not densities. A random walk
// sigma > 0 gives sigma^2 s (1 - exp(-2 rate dt)) / (2 rate) per step with a
// positive decay rate, and sigma^2 s whatever dt with none; sigma <= 0 turns
// off both the noise and the decay of that bias.
//
// The transition F and noise input G are the derivatives of that step (the
// quaternion's four components taken as independent), with two deliberate
// exceptions:
//  - the bias blocks of F keep 1 on the diagonal although the mean decays, so
//    the decay shapes only the mean and the process noise;
//  - the gyroscope noise enters as a small rotation exp(-dt/2 Omega(n)) of q
//    before the step, so its columns of G are Phi A_i q with
//    A_i = -dt/2 dOmega/dw_i, and the BGA columns of F are their negatives:
//    the derivative of Phi(w) q with respect to the rate to first order in
//    the half-angle dt |w| / 2 (about 1e-3 at everyday rates and 200 Hz).
//
// Covariance, with I the inertial block and R the rest (trail, extras):
//   P_II <- F P_II F^T + G Q G^T,  P_RI <- P_RI F^T,  P_IR <- F P_IR,
//   P_RR untouched. F differs from the identity only in the rows of POS, VEL
// and ORI, so only those ten columns of P_RI change. The covariance is formed
// in its lower part (P_II's lower triangle, P_RI) and mirrored, as the
// updates do: it leaves propagation exactly symmetric, and P_IR costs no
// product of its own (it is (P_RI F^T)^T, which equals F P_IR for the
// symmetric covariance the filter keeps).
//
// While the filter is stationary and freezeWhenStationary is set, the mean
// stays as it is, F is the identity, and only the bias blocks' diagonals grow
// by their random-walk noise; the cross blocks are untouched.
//
// A step allocates nothing after the first one: F, G, Q and the inertial
// products are fixed-size, and the cross products reuse one work buffer.
//
// The unscented strategy (useUnscentedPropagation) is not built: asking for
// it is fatal when the filter is created.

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
    virtual void predict(double dt, const Eigen::Vector3d &previousGyro, const Eigen::Vector3d &previousAcc,
        const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc, bool stationary, Eigen::VectorXd &state,
        Eigen::MatrixXd &covariance, const EkfStateLayout &layout) = 0;

    // The state transition of the latest step as an n x n matrix: the
    // identity with its top-left N x N block replaced by F (all zeros in that
    // block before the first step).
    virtual Eigen::MatrixXd getTransitionMatrix() = 0;
};

// Chooses the strategy for a filter with this layout: the linearised one for
// the layout's inertial size. useUnscentedPropagation is fatal (that strategy
// is not built), and so is an inertial size without a compiled strategy
// ("EKFInertial support not compiled for size N."). covariance is the
// filter's initial covariance; strategies take n from it. The parameter record
// must outlive the strategy.
std::unique_ptr<EKFInertial> createEKFInertial(
    const Parameters &parameters, const Eigen::MatrixXd &covariance, const EkfStateLayout &layout);

// One moving step of the linearised strategy on its own, for checks and tools:
// moves the inertial part of `state` (its first N entries; nothing after them
// is read or written) as predict does with the stationarity flag clear, and
// writes the step's transition F (N x N) and noise input G (N x 12).
void linearizedInertialStep(const Parameters &parameters, const EkfStateLayout &layout, double dt,
    const Eigen::Vector3d &previousGyro, const Eigen::Vector3d &previousAcc, const Eigen::Vector3d &gyro,
    const Eigen::Vector3d &acc, Eigen::VectorXd &state, Eigen::MatrixXd &transition, Eigen::MatrixXd &noiseInput);
// The same with one reading held over the whole interval (both ends equal).
void linearizedInertialStep(const Parameters &parameters, const EkfStateLayout &layout, double dt,
    const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc, Eigen::VectorXd &state, Eigen::MatrixXd &transition,
    Eigen::MatrixXd &noiseInput);

} // namespace odometry

#endif
