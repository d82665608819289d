#ifndef VELMORA_ODOMETRY_FILTER_EKF_INERTIAL_HPP
#define VELMORA_ODOMETRY_FILTER_EKF_INERTIAL_HPP

// IMU propagation strategies of the odometry filter.
//
// The filter (odometry/filter/ekf.hpp) owns exactly one strategy, created by
// createEKFInertial when the filter is constructed and kept for its whole
// life. The filter's predict entry keeps the clock and the stationarity
// bookkeeping and hands each propagated step to the strategy; the strategy
// holds no reference to the filter's state or covariance between calls and
// changes nothing else of the filter.
//
// The motion of one step over dt seconds between the reading (gyro0, acc0)
// at its start and (gyro1, acc1) at its end:
//
//   w  = (gyro0 + gyro1) / 2 - BGA       mean corrected rate, IMU frame
//   q' = Phi q,  Phi = exp(-dt/2 Omega(w))   (q' = exp(-dt/2 (0, w)) (x) q:
//                                         the world-to-IMU rotation turns
//                                         back by the body rotation)
//   a_e = BAT o acc_e - BAA              (acc_e - BAA without a BAT block)
//   a  = (R(q)^T a_0 + R(q')^T a_1) / 2 + g,  g = (0, 0, -gravityMagnitude)
//                                         each force rotated with the
//                                         orientation of its own time
//   p' = p + dt v + dt^2 / 2 a,  v' = v + dt a
//
// q' is not renormalised here (the back end does that after every predict).
// The IMU noise parameters are white-noise densities, as data sheets give
// them: a reading held over dt carries the variance density^2 / dt, times
// s = covarianceScale^2 like every variance of the filter.
//
// The linearised strategy, a template over the inertial size N (the CAM index
// of the layout: 16, 17, 19 or 20) so that the inertial block products are
// fixed-size. Besides the motion above, BAA and BGA decay by exp(-rate dt)
// while their random walk is positive. Process noise, 12 components:
//   0-2  accelerometer white noise, added to both a_e:  accelerometerNoiseStd
//   3-5  gyroscope white noise, added to w:             gyroscopeNoiseStd
//   6-8  gyroscope-bias random walk, added to BGA after the step
//   9-11 accelerometer-bias random walk, added to BAA after the step
// A random walk sigma > 0 gives sigma^2 s (1 - exp(-2 rate dt)) / (2 rate)
// per step with a positive decay rate (an Ornstein-Uhlenbeck process) and
// sigma^2 s dt with none; sigma <= 0 turns off both the noise and the decay
// of that bias.
//
// The transition F and noise input G are the derivatives of that step (the
// quaternion's four components taken as independent); a decaying bias decays
// in F too. The gyroscope noise enters as a small rotation exp(-dt/2 Omega(n))
// of q before the step, so its columns of G are Phi A_i q with
// A_i = -dt/2 dOmega/dw_i, and the BGA columns of F are their negatives: the
// derivative of Phi(w) q with respect to the rate to first order in the
// half-angle dt |w| / 2 (about 1e-3 at everyday rates and 200 Hz).
//
// Covariance, with I the inertial block and R the rest (trail, extras):
//   P_II <- F P_II F^T + G Q G^T,  P_RI <- P_RI F^T,  P_IR <- F P_IR,
//   P_RR untouched. F differs from the identity only in the rows of POS, VEL
// and ORI (and of a decaying bias), so only those columns of P_RI change. The
// covariance is formed in its lower part (P_II's lower triangle, P_RI) and
// mirrored, as the updates do: it leaves propagation exactly symmetric, and
// P_IR costs no product of its own (it is (P_RI F^T)^T, which equals F P_IR
// for the symmetric covariance the filter keeps).
//
// While the filter is stationary and freezeWhenStationary is set, the mean
// stays as it is, F is the identity, and only the bias blocks' diagonals grow
// by their random-walk noise; the cross blocks are untouched. A step
// allocates nothing after the first one.
//
// The unscented strategy (useUnscentedPropagation) propagates the whole
// state, augmented with the 6 white-noise rows (accelerometer, gyroscope;
// zero mean, variance density^2 s / dt, uncorrelated with the state), as
// 2L sigma points, L = n + 6: m +- sqrt(L) C(:, j) with C C^T = P_aug / s
// (the true covariance, not the filter's scaled one), each moved by the
// motion above with its own biases and noise rows (its forces rotated with
// its unit quaternion: a point's quaternion lies off the unit sphere, and
// R(q) would scale them by |q|^2), and recovers the mean
// and the whole covariance with equal weights 1 / (2L):
//   x' = mean of the points,  P' = s / (2L) sum_j (X_j - x')(X_j - x')^T,
// the sum formed as one product of the centred points. Rows the motion does
// not touch (trail, extra vectors, biases) come back with their mean and
// covariance unchanged up to rounding; the bias random walks' variance
// sigma^2 s dt is then added to the bias diagonals (no decay: the points keep
// the biases). It ignores the stationarity flag and has no transition matrix
// (0 x 0). C is
// the pivoted L D L^T square root, because the filter's covariance is only
// semi-definite by design; when the augmented covariance is not a covariance
// at all (a pivot negative beyond rounding, or not finite) the step moves the
// mean alone, keeps the covariance and warns (the first time, then every
// thousandth). Buffers are sized at construction: a step allocates nothing.

#include "odometry/filter/ekf_state_layout.hpp"

#include <Eigen/Core>

#include <memory>

namespace odometry {

struct Parameters;

class EKFInertial {
public:
    virtual ~EKFInertial() = default;

    // Propagates state and covariance in place over an interval of dt > 0
    // seconds between the readings (previousGyro, previousAcc) at its start
    // and (gyro, acc) at its end: rates in rad/s and specific forces in
    // m/s^2, all in the IMU frame. stationary is the
    // filter's stationarity flag. Process noise enters multiplied by
    // covarianceScale^2, like every other variance of the filter.
    virtual void predict(double dt, const Eigen::Vector3d &previousGyro, const Eigen::Vector3d &previousAcc,
        const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc, bool stationary, Eigen::VectorXd &state,
        Eigen::MatrixXd &covariance, const EkfStateLayout &layout) = 0;

    // The state transition of the latest step as an n x n matrix: the
    // identity with its top-left N x N block replaced by F (all zeros in that
    // block before the first step). The unscented strategy has none: 0 x 0.
    virtual Eigen::MatrixXd getTransitionMatrix() = 0;
};

// Chooses the strategy for a filter with this layout: the unscented one when
// useUnscentedPropagation is set, otherwise the linearised one for the
// layout's inertial size; an inertial size without a compiled strategy is
// fatal ("EKFInertial support not compiled for size N."). covariance is the
// filter's initial covariance; strategies take n from it. The parameter
// record must outlive the strategy.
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
