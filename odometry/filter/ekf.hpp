#ifndef VELMORA_ODOMETRY_FILTER_EKF_HPP
#define VELMORA_ODOMETRY_FILTER_EKF_HPP

// The odometry filter: an extended Kalman filter over
//  - the inertial state: position, velocity, orientation, gyroscope and
//    accelerometer biases, optionally the accelerometer transform diagonal
//    and the camera-IMU time shift;
//  - a trail of L past poses (position and orientation each);
//  - E extra 3-vectors;
// laid out by EkfStateLayout (odometry/filter/ekf_state_layout.hpp).
//
// Conventions of every operation:
//  - Quaternions are Eigen::Vector4d (w, x, y, z), Hamilton product. ORI and
//    the trail orientations are world-to-IMU rotations: R(q) maps world
//    vectors into the IMU frame. The world frame has z up and gravity
//    (0, 0, -gravityMagnitude).
//  - A quaternion is a plain 4-vector of the state: updates add to all four
//    components and the covariance has a 4 x 4 block per quaternion. Unit
//    length comes back only through renormalisation, which leaves the
//    covariance alone.
//  - Trail index i runs from 0 (newest) to L - 1 (oldest); -1 is the current
//    pose (the POS and ORI blocks).
//  - The covariance is held multiplied by s = covarianceScale^2 (250000 by
//    default): the initial covariance and every noise handed to the filter are
//    scaled by s before use, and accessors return the scaled values. Noise
//    arguments are variances unless an operation says otherwise. The scale
//    keeps the tiny variances of a well-observed state away from the range
//    where rounding dominates.
//
// The filter keeps the state and covariance, propagates them, and has one
// generic measurement update, kalmanUpdate, over the columns a Jacobian
// touches. The measurement models (position, velocity, altitude, horizontal
// speed, trail poses, zero velocity, gravity alignment) are functions over
// this interface in odometry/filter/measurement_models.hpp: each builds its
// rows in the filter's work storage and calls kalmanUpdate. The visual
// update has entries of its own (the gate, the apply, update sequences);
// their sparse and low-rank products with the covariance are
// odometry/filter/sparse_update.hpp's.
//
// Propagation: the filter owns one EKFInertial strategy
// (odometry/filter/ekf_inertial.hpp), chosen by createEKFInertial at construction.
// The per-sample entry predict(t, gyro, acc) keeps the filter clock
// (firstSample, firstSampleTime, lastSampleTime, elapsedTime), runs the
// stationarity bookkeeping (wasStationary, the stationary sums and weight,
// the gravity alignment, zero-velocity and gyroscope-bias updates) and hands
// each positive step to the strategy; getTransitionMatrix forwards to the
// strategy.
//
// Updates reuse the filter's work storage: once it has grown to a shape, the
// same update allocates nothing. Products with the covariance use only its
// rows that the Jacobian's non-zero columns touch. The updated covariance,
// standard or Joseph form, is formed in its lower triangle and mirrored, so
// it leaves every update exactly symmetric.
//
// A visual gate forms P H^T and H P H^T once and keeps them for the apply
// that follows it (applyGatedVisualUpdate). With a factored Jacobian the
// row-sparse part costs a few covariance columns per row and each low-rank
// group three.
//
// EKF is the interface its callers and tests see; its one implementation is
// private to ekf.cpp. The reads below the virtual functions are computed
// from the state, covariance and layout.
//
// The filter runs on its caller's thread and has no locks. The parameter
// record is kept by reference and must outlive the filter.

#include "odometry/filter/ekf_linear_algebra.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/filter/factored_jacobian.hpp"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace odometry {

struct Parameters;

// One absolute pose measurement of the current pose (trailIndex -1) or of a
// trail pose.
struct TrailPoseMeasurement {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // w, x, y, z; world-to-IMU like the filter's orientations.
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    int trailIndex = -1;
};

// A measurement model's rows in the filter's work storage: z (m), H (m x k,
// covering the first k state entries) and the noise R (m x m, physical: the
// update multiplies it by s). All zero when handed out; valid until the next
// measurementRows.
struct MeasurementRows {
    VectorMap z;
    MatrixMap H;
    MatrixMap R;
};

// How kalmanUpdate takes its measurement and forms its step. The default is
// the plain linear update.
struct KalmanUpdateForm {
    // z is the innovation itself, as a non-linear model forms it (value
    // minus h(x)); otherwise the innovation is z - H x[0..k-1].
    bool innovationGiven = false;
    // Every row of H holds at most two non-zero entries, each +1 or -1 (state
    // entries selected, or the difference of two; fatal otherwise): the
    // products with the covariance are gathered rather than multiplied, with
    // the same results to the bit for a finite covariance.
    bool selection = false;
    // The standard covariance form whatever useJosephForm says.
    bool standardForm = false;
    // ORI brought back to unit length after the step.
    bool renormalize = true;
};

class EKF {
public:
    // Builds the state of the given parameters: zero state with identity
    // orientations, the configured initial biases and transform, the diagonal
    // initial covariance times s, the trail transitions and the propagation
    // strategy. A negative cameraTrailLength or extraStateVectorCount is fatal.
    static std::unique_ptr<EKF> create(const Parameters &parameters);

    virtual ~EKF() = default;

    // ---- Propagation and the clock ------------------------------------------

    // Orientation from a resting accelerometer reading (specific force in the
    // IMU frame): the shortest rotation whose R(q) takes (0, 0, 1) onto
    // acc / |acc|, written to ORI and every trail orientation. The ORI
    // covariance block becomes initialOrientationStd^2 s I; nothing else of
    // the covariance changes. A zero reading gives the identity orientation.
    virtual void initializeOrientation(const Eigen::Vector3d &acc) = 0;

    // One IMU sample pair at time t (seconds): gyro in rad/s and acc
    // (specific force) in m/s^2, both in the IMU frame.
    //  - The first sample only starts the clock (getTime then reports t).
    //  - A sample not later than the previous one, or with a time or reading
    //    that is not a finite number, is ignored entirely: no propagation, no
    //    update, and the clock stays where it was (non-finite readings with a
    //    one-time warning).
    //  - A sample more than maxImuGap after the previous one restarts the
    //    clock at its time without integrating the gap (with a warning): the
    //    owner, who sees the jump in getTime, decides what the estimate is
    //    still worth.
    //  - Otherwise the stationarity flag of setStatus is compared with the
    //    previous propagated sample's. Entering a stationary period makes a
    //    zero-velocity update (stationaryVelocityVariance) and, when
    //    stationaryGyroBiasVariance > 0, a gyroscope-bias update with this
    //    sample as the bias. While stationary with stationaryAveraging, the
    //    readings are averaged with time weights, forgetting at
    //    gyroscopeBiasDecayRate; leaving the period applies the averages: the
    //    gravity alignment, the gyroscope-bias update and a zero-velocity
    //    update. Each of these ends with every orientation renormalised.
    //    The bias and gravity updates measure through the readings' white
    //    noise: their variances are the rest variances (stationaryGyroBias-
    //    Variance, stationaryVelocityVariance) plus density^2 / dt for the
    //    one reading of a dt-second step, or density^2 / W for the means of
    //    a period weighing W seconds.
    //    (stationaryAveraging without freezeWhenStationary is fatal when the
    //    filter is built.)
    //  - Then the strategy propagates over t minus the previous sample's time.
    // The current orientation is not renormalised after the propagation; the
    // caller does that.
    virtual void predict(double t, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc) = 0;
    // The stationarity flag the next predict compares with the previous
    // sample's.
    virtual void setStatus(bool stationary) = 0;
    virtual bool getStatus() const = 0;
    // Sets the filter clock: getTime then reports t.
    virtual void setTime(double t) = 0;
    // Writes the current time and returns true once the clock is set;
    // writes -1 and returns false before.
    virtual bool getTime(double &t) const = 0;
    // Times of the filled trail slots (seconds), newest first.
    virtual const std::vector<double> &getTrailTimes() const = 0;
    // Transition of the latest propagation step (n x n): the identity with
    // the inertial block's step transition in the top-left N x N corner; that
    // block is all zeros before the first step.
    virtual Eigen::MatrixXd getTransitionMatrix() = 0;
    // One line per half of the inertial state: values and standard
    // deviations (scaled) of every present block, then the elapsed time.
    virtual std::string toDebugString() const = 0;

    // ---- State and covariance -----------------------------------------------

    virtual const EkfStateLayout &getStateLayout() const = 0;
    virtual const Eigen::VectorXd &getState() const = 0;
    virtual const Eigen::MatrixXd &getCovariance() const = 0;
    // Replace state or covariance; the size must stay the state size (fatal
    // otherwise).
    virtual void setState(const Eigen::VectorXd &x) = 0;
    virtual void setCovariance(const Eigen::MatrixXd &P) = 0;
    // Brings ORI (and, unless currentOnly, every trail orientation of
    // non-zero length) to unit length; returns the last squared norm seen.
    virtual double normalizeOrientations(bool currentOnly) = 0;
    // P <- (P + P^T) / 2, exactly symmetric afterwards.
    virtual void symmetrizeCovariance() = 0;
    // Zeroes the covariance rows and columns of BGA, BAA and BAT: later
    // updates no longer move the biases.
    virtual void lockBiases() = 0;

    // ---- The generic update -------------------------------------------------

    // Zeroed rows for a model's measurement of m rows over the first k state
    // entries, in the filter's work storage.
    virtual MeasurementRows measurementRows(Eigen::Index m, Eigen::Index k) = 0;
    // The Kalman update with Jacobian H (m x k, k at most the state size),
    // noise R (m x m, multiplied by s before use) and z as form says:
    //   S = H P H^T + s R, K = P H^T S^-1 (LDLT, zero pivots left out),
    //   x <- x + K innovation,
    //   P <- P - K H P, or the Joseph form with useJosephForm,
    // then ORI renormalised unless form says not. Only the columns of H with
    // a non-zero entry take part.
    virtual void kalmanUpdate(const Eigen::Ref<const Eigen::VectorXd> &z, const Eigen::Ref<const Eigen::MatrixXd> &H,
        const Eigen::Ref<const Eigen::MatrixXd> &R, const KalmanUpdateForm &form) = 0;
    // Zero-velocity prior of the first startupVelocityPriorDuration seconds of
    // filter time, at most once per startupVelocityPriorInterval, with a
    // variance that grows as exp(2 t / startupVelocityPriorTimeConstant).
    // Does nothing once the prior has ended.
    virtual void applyStartupVelocityPrior() = 0;
    // Ends the start-up velocity prior: a zero-velocity update has been made.
    virtual void endStartupVelocityPrior() = 0;

    // ---- The visual update ---------------------------------------------------

    // Visual gate of the measurement with Jacobian H = A plus the low-rank
    // groups of lowRank (none when null; odometry/filter/factored_jacobian.hpp),
    // covering the first A.cols() state entries: 0 passes, 2 the RMS gate
    // rejects (RMS of observed - predicted above rmsThreshold, skipped when
    // negative), 3 the chi-square test rejects (Mahalanobis distance in
    // physical units above the 95 % quantile for H.rows() degrees of freedom,
    // skipped when noiseStd is negative). keepForApply asks the gate to form
    // the products applyGatedVisualUpdate needs whatever its verdict needs (a
    // gate whose bound already decides needs none). Changes neither state nor
    // covariance.
    virtual int gateVisualMeasurement(const Eigen::Ref<const Eigen::MatrixXd> &A, const FactoredJacobian *lowRank,
        const Eigen::VectorXd &predicted, const Eigen::VectorXd &observed, double noiseStd, double rmsThreshold,
        bool keepForApply) = 0;
    // Kalman update of that measurement with innovation observed - predicted
    // and noise noiseStd^2 s I; returns normalizeOrientations(false).
    virtual double applyVisualMeasurement(const Eigen::Ref<const Eigen::MatrixXd> &A, const FactoredJacobian *lowRank,
        const Eigen::VectorXd &predicted, const Eigen::VectorXd &observed, double noiseStd) = 0;
    // applyVisualUpdate of the measurement the last visual gate was given
    // (whatever its verdict), with noise noiseStd^2 s I: the gate's products
    // P H^T and H P H^T, and at the gate's noise its factorisation, are used
    // again. Fatal unless that gate got past the RMS test and kept its
    // products (always for H written out, with keepForApply for a factored
    // H) and the covariance has not changed since (any update, trail move or
    // setCovariance in between, or an earlier apply, ends the products).
    virtual double applyGatedVisualUpdate(double noiseStd) = 0;
    // The normalized innovation squared of a visual measurement against the
    // present covariance, r^T (H P H^T + noiseStd^2 I)^-1 r in physical
    // units, r = observed - predicted: for a consistent filter chi-square
    // distributed with the residual's degrees of freedom. Changes neither
    // state nor covariance, and ends the products a gate kept.
    virtual double visualInnovationStatistic(const FactoredJacobian &H, const Eigen::VectorXd &predicted,
        const Eigen::VectorXd &observed, double noiseStd) = 0;
    // A run of small measurements applied one after the other, each gated
    // and linearised at the state its predecessors left (the matches of one
    // VPS sample). Written out, every apply costs passes over the whole
    // covariance: its own low-rank term and the renormalisation of every
    // orientation that follows it. Between beginUpdateSequence and
    // endUpdateSequence the state is updated and renormalised at once, but
    // the covariance is held as F (P0 - P0_C M P0_C^T) F^T: P0 the
    // covariance at the start, C the few columns the Jacobians touch, M a
    // small symmetric matrix, F the renormalisations' block-diagonal
    // Jacobians. An apply then costs products with those columns, and
    // endUpdateSequence writes the covariance out once. Every result equals
    // that of the same calls outside a sequence up to rounding.
    // Meanwhile only state reads, the written-out visual gate and apply,
    // applyGatedVisualUpdate and normalizeOrientations may run; anything else
    // that reads or changes the covariance is fatal. With the Joseph form the
    // sequence changes nothing. Sequences do not nest.
    virtual void beginUpdateSequence() = 0;
    virtual void endUpdateSequence() = 0;

    // ---- The trail and the world frame ---------------------------------------

    // Moves the current pose into trail slot 0 and drops trail pose i (-1
    // stands for L - 1); the time of the dropped pose leaves the trail's times
    // and the current time enters at the front. Slot 0 gets 1e-12 s of extra
    // variance. i outside 0 .. L-1 throws std::out_of_range; an unset time is
    // fatal.
    virtual void removeTrailPose(int i) = 0;
    // Undoes the newest trail entry: slots 1 .. L-1 move one newer and the
    // oldest slot becomes zero in state and covariance. The trail must hold a
    // pose.
    virtual void removeNewestTrailPose() = 0;
    // With a full trail: forgets the oldest trail time and conditions the
    // rest of the state on the oldest slot (subtracting P_ab P_bb^-1 P_ba),
    // then leaves the slot uncorrelated with variance conditionedPoseStd^2 s.
    // With a shorter trail: a warning and no change.
    virtual void conditionOnLastPose() = 0;
    // Writes extra vector j, cuts its correlations and gives it variance
    // extraVectorStd^2 s.
    virtual void setExtraVector(int j, const Eigen::Vector3d &v) = 0;
    // Sets the inertial part from the first N entries of x and the leading
    // N x N block of P and empties the trail's times; cross-covariances with
    // the trail are kept.
    virtual void setTrailState(const Eigen::VectorXd &x, const Eigen::MatrixXd &P) = 0;
    // Moves the current and every trail position by p - POS.
    virtual void shiftToPosition(const Eigen::Vector3d &p) = 0;
    // Changes the world frame so that pose i (-1 the current pose) becomes
    // (p, q) and every other pose keeps its relation to it; the covariance
    // follows. Biases, transform, time shift and extra vectors are unchanged.
    virtual void resetPose(const Eigen::Vector3d &p, const Eigen::Vector4d &q, int i) = 0;

    // ---- Reads and shorthands ------------------------------------------------

    Eigen::Vector3d getPosition() const;
    Eigen::Vector3d getVelocity() const;
    Eigen::Vector4d getOrientation() const;
    Eigen::Vector3d getGyroscopeBias() const;
    Eigen::Vector3d getAccelerometerBias() const;
    // (1, 1, 1) without a BAT block.
    Eigen::Vector3d getAccelerometerTransform() const;
    // Diagonals of the bias and transform covariance blocks; the transform's
    // is (0, 0, 0) without a BAT block.
    Eigen::Vector3d getGyroscopeBiasVariance() const;
    Eigen::Vector3d getAccelerometerBiasVariance() const;
    Eigen::Vector3d getAccelerometerTransformVariance() const;
    Eigen::Matrix3d getPositionCovariance() const;
    Eigen::Matrix3d getVelocityCovariance() const;
    double getSpeed() const;
    double getHorizontalSpeed() const;
    // SFT value, 0 without the block.
    double getTimeShift() const;
    int getStateSize() const;
    int getCameraTrailLength() const;
    // Filled trail slots plus the current pose.
    int getPoseCount() const;
    // Time of trail pose i (seconds); -1 gives the current time, which must be
    // set (fatal otherwise). Other indices outside the filled trail throw
    // std::out_of_range.
    double getTrailTime(int i) const;
    // Pose of trail index i (-1 the current pose); other indices throw
    // std::out_of_range.
    Eigen::Vector3d getTrailPosition(int i) const;
    Eigen::Vector4d getTrailOrientation(int i) const;
    // Extra vector j (0 .. E-1; not checked).
    Eigen::Vector3d getExtraVector(int j) const;
    // State index of extra vector j; -1 stays -1.
    int getExtraVectorIndex(int j) const;
    // The inertial part (first N entries) of the state and its covariance
    // block, resized to fit.
    void copyState(Eigen::VectorXd &x, Eigen::MatrixXd &P) const;
    Eigen::MatrixXd copyCovariance() const;
    // No eigenvalue of the covariance below zero (lower triangle read).
    bool isPositiveSemiDefinite() const;
    // Dense copy of the transition that removeTrailPose(L - 1) applies;
    // throws std::out_of_range without a trail.
    Eigen::MatrixXd copyLastSparseMatrix() const;

    // The visual gate and apply with H written out (computeVisualUpdate
    // forms the products applyGatedVisualUpdate needs in any case) or
    // factored.
    int computeVisualUpdate(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
        const Eigen::VectorXd &observed, double noiseStd, double rmsThreshold) {
        return gateVisualMeasurement(H, nullptr, predicted, observed, noiseStd, rmsThreshold, true);
    }
    double applyVisualUpdate(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
        const Eigen::VectorXd &observed, double noiseStd) {
        return applyVisualMeasurement(H, nullptr, predicted, observed, noiseStd);
    }
    int computeVisualUpdate(const FactoredJacobian &H, const Eigen::VectorXd &predicted,
        const Eigen::VectorXd &observed, double noiseStd, double rmsThreshold, bool keepForApply) {
        return gateVisualMeasurement(H.direct, &H, predicted, observed, noiseStd, rmsThreshold, keepForApply);
    }
    double applyVisualUpdate(const FactoredJacobian &H, const Eigen::VectorXd &predicted,
        const Eigen::VectorXd &observed, double noiseStd) {
        return applyVisualMeasurement(H.direct, &H, predicted, observed, noiseStd);
    }

    // The trail pose models of odometry/filter/measurement_models.hpp, for
    // the visual update's SLAM feedback.
    void updateTrailPose(const std::vector<TrailPoseMeasurement> &poses, double variance, bool useOrientation);
    void updateTrailPoseWithCovariance(
        const std::vector<TrailPoseMeasurement> &poses, double variance, bool useOrientation);
};

} // namespace odometry

#endif
