#include "odometry/filter/ekf.hpp"

#include "codegen/parameters.hpp"
#include "core/util/constant_tables.hpp"
#include "core/util/eigen_decompositions.hpp"
#include "core/util/logging.hpp"
#include "core/util/rotation.hpp"
#include "odometry/filter/ekf_inertial.hpp"
#include "odometry/filter/ekf_linear_algebra.hpp"
#include "odometry/filter/ekf_variable.hpp"
#include "odometry/filter/ekf_variable_names.hpp"
#include "odometry/filter/measurement_models.hpp"
#include "odometry/filter/sparse_update.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>

namespace odometry {
namespace {

using Eigen::Index;
using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;

// Variance added to every entry of trail slot 0 when the current pose enters
// the trail (times s): keeps the copied pose's covariance from being exactly
// singular against the current pose it duplicates.
constexpr double TRAIL_POSE_ADDED_VARIANCE = 1e-12;

// 95 % quantile of chi-square with m degrees of freedom. The shared table ends
// at 200; a longer measurement (a stereo track over a trail of 50 poses has
// 204 rows) uses the Wilson-Hilferty approximation, (X / m)^(1/3) being close
// to normal: within 0.01 % of the exact quantile from 200 degrees on.
double visualGateQuantile(Index m) {
    if (m <= util::CHI_SQUARE_MAX_DEGREES_OF_FREEDOM) return util::chiSquareQuantile95(int(m));
    const double z = 1.6448536269514722; // 95 % quantile of the standard normal
    const double v = 2.0 / (9.0 * double(m));
    const double c = 1.0 - v + z * std::sqrt(v);
    return double(m) * c * c * c;
}

// The 4 x 4 matrix of q -> q (x) d (Hamilton product, w first).
Eigen::Matrix4d rightMultiplicationMatrix(const Vector4d &d) {
    Eigen::Matrix4d M;
    M << d(0), -d(1), -d(2), -d(3),
        d(1), d(0), d(3), -d(2),
        d(2), -d(3), d(0), d(1),
        d(3), d(2), -d(1), d(0);
    return M;
}

// Brings the quaternion at `start` to unit length; returns its squared norm
// before. A zero (or not-a-number) quaternion is left as it is.
double normalizeQuaternionAt(VectorXd &x, int start) {
    auto q = x.segment<4>(start);
    const double q2 = q.squaredNorm();
    if (q2 > 0) q /= std::sqrt(q2);
    return q2;
}

// The transition of removeTrailPose(j): the inertial part stays, the current
// pose enters slot 0, slots 0 .. j-1 move one older and slot j is dropped.
SelectionMatrix trailTransition(const EkfStateLayout &layout, int j) {
    const Index n = Index(layout.size());
    const int N = layout.index(EkfVariable::CAM);
    SelectionMatrix F(n);
    F.addRun(0, 0, N);
    F.addRun(N, layout.index(EkfVariable::POS), 3);
    F.addRun(N + 3, layout.index(EkfVariable::ORI), 4);
    F.addRun(N + 7, N, 7 * j);
    F.addRun(N + 7 * j + 7, N + 7 * j + 7, n - (N + 7 * j + 7));
    return F;
}

// The transition of removeNewestTrailPose: slots 1 .. L-1 move one newer and
// the oldest slot becomes zero.
SelectionMatrix dropNewestTransition(const EkfStateLayout &layout) {
    const Index n = Index(layout.size());
    const int N = layout.index(EkfVariable::CAM);
    const int trailEnd = int(n - 3 * Index(layout.extraVectorCount()));
    SelectionMatrix F(n);
    F.addRun(0, 0, N);
    F.addRun(N, N + 7, trailEnd - 7 - N);
    F.addRun(trailEnd, trailEnd, n - trailEnd);
    return F;
}

class EKFImplementation final : public EKF {
public:
    explicit EKFImplementation(const Parameters &parameters);

    void initializeOrientation(const Vector3d &acc) override;
    void predict(double t, const Vector3d &gyro, const Vector3d &acc) override;
    void setStatus(bool isStationary) override { stationary = isStationary; }
    bool getStatus() const override { return stationary; }
    void setTime(double t) override;
    bool getTime(double &t) const override;
    const std::vector<double> &getTrailTimes() const override { return trailTimeStamps; }
    MatrixXd getTransitionMatrix() override { return strategy->getTransitionMatrix(); }
    std::string toDebugString() const override;

    const EkfStateLayout &getStateLayout() const override { return layout; }
    const VectorXd &getState() const override { return state; }
    const MatrixXd &getCovariance() const override {
        requireExplicitCovariance();
        return covariance;
    }
    void setState(const VectorXd &x) override;
    void setCovariance(const MatrixXd &P) override;
    double normalizeOrientations(bool currentOnly) override;
    void symmetrizeCovariance() override;
    void lockBiases() override;

    MeasurementRows measurementRows(Index m, Index k) override;
    void kalmanUpdate(const Eigen::Ref<const VectorXd> &z, const Eigen::Ref<const MatrixXd> &H,
        const Eigen::Ref<const MatrixXd> &R, const KalmanUpdateForm &form) override;
    void applyStartupVelocityPrior() override;
    void endStartupVelocityPrior() override { velocityObserved = true; }

    int gateVisualMeasurement(const Eigen::Ref<const MatrixXd> &A, const FactoredJacobian *lowRank,
        const VectorXd &predicted, const VectorXd &observed, double noiseStd, double rmsThreshold,
        bool keepForApply) override;
    double applyVisualMeasurement(const Eigen::Ref<const MatrixXd> &A, const FactoredJacobian *lowRank,
        const VectorXd &predicted, const VectorXd &observed, double noiseStd) override;
    double applyGatedVisualUpdate(double noiseStd) override;
    double visualInnovationStatistic(const FactoredJacobian &H, const VectorXd &predicted, const VectorXd &observed,
        double noiseStd) override;
    void beginUpdateSequence() override;
    void endUpdateSequence() override;

    void removeTrailPose(int i) override;
    void removeNewestTrailPose() override;
    void conditionOnLastPose() override;
    void setExtraVector(int j, const Vector3d &v) override;
    void setTrailState(const VectorXd &x, const MatrixXd &P) override;
    void shiftToPosition(const Vector3d &p) override;
    void resetPose(const Vector3d &p, const Vector4d &q, int i) override;

private:
    int indexOf(EkfVariable v) const { return layout.index(v); }
    // The stationarity updates of predict for a sample of dt seconds.
    void handleStationarity(double dt, const Vector3d &gyro, const Vector3d &acc);
    double normalizeOrientationAt(int start);

    // The steps of kalmanUpdate. H is m x k and covers the first k state
    // entries; R is m x m and already multiplied by s.
    //
    // kalmanUpdate after R is scaled.
    void scaledKalmanUpdate(const Eigen::Ref<const VectorXd> &z, const Eigen::Ref<const MatrixXd> &H,
        const Eigen::Ref<const MatrixXd> &R, const KalmanUpdateForm &form);
    // S = H P[0..k-1, 0..k-1] H^T + R, factorised, and HP = H P[0..k-1, :],
    // which the gain needs. Only the columns of H with a non-zero entry take
    // part (their rows of P are gathered).
    void formInnovationCovariance(const Eigen::Ref<const MatrixXd> &H, const Eigen::Ref<const MatrixXd> &R);
    // The same for a selection Jacobian, gathered (formSelectionProducts).
    void formSelectionInnovationCovariance(const Eigen::Ref<const MatrixXd> &H, const Eigen::Ref<const MatrixXd> &R);
    // The start of both forms: marks the covariance changed and lists the
    // columns of H with a non-zero entry in activeColumns.
    void findActiveColumns(const Eigen::Ref<const MatrixXd> &H, const Eigen::Ref<const MatrixXd> &R);
    // W = S^-1 HP, so that the gain is K = W^T.
    void formGain();
    // x <- x + K innovation.
    void applyInnovation(const Eigen::Ref<const VectorXd> &innovation);
    // P <- P - K HP or, with josephForm, the Joseph form
    // (I - K H) P (I - K H)^T + K R K^T, which stays positive semi-definite
    // for any gain. The Joseph form is evaluated as Y + (K R - Y H^T) K^T
    // with Y = (I - K H) P = P - K HP: the same product without the n x n
    // work of forming I - K H.
    void updateCovariance(
        const Eigen::Ref<const MatrixXd> &H, const Eigen::Ref<const MatrixXd> &R, bool josephForm);
    // R = variance s I, m x m.
    MatrixMap isotropicNoise(Index m, double variance);

    // The visual products of H = A + the groups of lowRank for the current
    // residual.
    void formVisualProducts(const Eigen::Ref<const MatrixXd> &A, const FactoredJacobian *lowRank);
    // The update from the current visual products; ends them.
    double applyVisualProducts(double noiseStd);
    // Every change of the covariance ends the visual products of the last
    // gate. Inside an update sequence the covariance is not written out:
    // only the sequence's own steps may touch it.
    void covarianceChanged() {
        requireExplicitCovariance();
        sparse.forget();
    }
    void requireExplicitCovariance() const { VELMORA_ASSERT(!sparse.sequenceActive()); }

    const Parameters &parameters;
    const EkfStateLayout layout;
    const int trailLength;
    // 3 E.
    const int extraSize;
    const int n;
    // covarianceScale^2.
    const double s;

    std::unique_ptr<EKFInertial> strategy;
    // Time-weighted, forgetting sums of the readings of a stationary period,
    // kept by the propagation entry.
    Vector3d stationaryGyroSum = Vector3d::Zero();
    Vector3d stationaryAccSum = Vector3d::Zero();

    VectorXd state;
    MatrixXd covariance;

    // Work storage of the updates, grown to the largest shape seen.
    WorkMatrix rowsJacobianWork;     // H of measurementRows
    WorkMatrix rowsMeasurementWork;  // z of measurementRows
    WorkMatrix rowsNoiseWork;        // R of measurementRows
    WorkMatrix hpWork;               // H P
    WorkMatrix gainWork;             // W = S^-1 H P, the transposed gain
    WorkMatrix measurementWork;      // the innovation
    WorkMatrix productWork;          // H P restricted to H's columns; Y H^T; rows and columns of P for resetPose
    WorkMatrix innovationWork;       // S
    WorkMatrix noiseWork;            // R times s
    WorkMatrix gatheredJacobianWork; // H's non-zero columns
    WorkMatrix gatheredCovarianceWork; // rows or columns of P at those columns
    WorkMatrix josephWork;           // H P at those columns
    WorkMatrix normalizationWork;    // rows, then columns, of P through a quaternion normalisation
    std::vector<Index> activeColumns;
    // formSelectionProducts' work storage.
    std::vector<Index> selectionColumns;
    std::vector<double> selectionValues;
    // Factorisation of the last innovation covariance of kalmanUpdate.
    Eigen::LDLT<MatrixXd> factorization;
    // The visual update's products and update sequences.
    SparseUpdate sparse;
    // Swapped with state and covariance by the trail transitions.
    VectorXd stateScratch;
    MatrixXd covarianceScratch;

    // Transition of removeTrailPose(j) for j = 0 .. L-1, and of
    // removeNewestTrailPose. removeTrailPose adds TRAIL_POSE_ADDED_VARIANCE s
    // to the diagonal of slot 0.
    std::vector<SelectionMatrix> augmentMatrices;
    SelectionMatrix dropNewestMatrix;

    // Times of the filled trail slots, newest first.
    std::vector<double> trailTimeStamps;
    // Time of the last sample minus firstSampleTime.
    double elapsedTime = 0.0;
    double lastVelocityPriorTime = -1.0;
    bool stationary = false;
    // Stationarity seen by the previous propagated sample.
    bool wasStationary = false;
    // Set by every zero-velocity update; ends the start-up velocity prior.
    bool velocityObserved = false;
    double stationaryWeight = 0.0;
    // The newest propagated reading, the start of the next step.
    Vector3d previousGyro = Vector3d::Zero();
    Vector3d previousAcc = Vector3d::Zero();
    // setTime starts the clock without a reading.
    bool havePreviousReading = false;
    double lastSampleTime = -1.0;
    double firstSampleTime = -1.0;
    bool firstSample = true;
    bool warnedNonFiniteSample = false;
};

EKFImplementation::EKFImplementation(const Parameters &parameters)
    : parameters(parameters),
      layout(parameters),
      trailLength(int(layout.trailLength())),
      extraSize(int(3 * layout.extraVectorCount())),
      n(int(layout.size())),
      s(parameters.odometry.covarianceScale * parameters.odometry.covarianceScale),
      factorization(n),
      sparse(layout, s) {
    const VioParameters &p = parameters.odometry;
    // The stationary averages are only meaningful over a mean state that
    // stands still: averaging while propagating is a configuration error.
    if (p.stationaryAveraging && !p.freezeWhenStationary) {
        util::fatal("stationaryAveraging is set without freezeWhenStationary: set freezeWhenStationary as well, "
                    "or clear stationaryAveraging");
    }
    state = VectorXd::Zero(n);
    covariance = MatrixXd::Zero(n, n);

    const int ori = indexOf(EkfVariable::ORI);
    state.segment<4>(ori) = Vector4d(1, 0, 0, 0);
    for (int i = 0; i < trailLength; ++i) state.segment<4>(layout.trailOrientationIndex(i)) = Vector4d(1, 0, 0, 0);

    if (p.initialGyroscopeBias.size() == 3) {
        state.segment<3>(indexOf(EkfVariable::BGA)) = Vector3d(p.initialGyroscopeBias.data());
    }
    if (p.initialAccelerometerBias.size() == 3) {
        state.segment<3>(indexOf(EkfVariable::BAA)) = Vector3d(p.initialAccelerometerBias.data());
    }
    const int bat = indexOf(EkfVariable::BAT);
    if (bat >= 0) {
        state.segment<3>(bat) = Vector3d::Ones();
        if (p.initialAccelerometerTransform.size() == 3) {
            state.segment<3>(bat) = Vector3d(p.initialAccelerometerTransform.data());
        }
        covariance.block<3, 3>(bat, bat) = p.initialAccelerometerTransformStd * p.initialAccelerometerTransformStd *
            Matrix3d::Identity();
    }
    const int sft = indexOf(EkfVariable::SFT);
    if (sft >= 0) covariance(sft, sft) = p.initialTimeShiftStd * p.initialTimeShiftStd;

    auto setDiagonal = [&](int start, int length, double variance) {
        covariance.diagonal().segment(start, length).setConstant(variance);
    };
    setDiagonal(indexOf(EkfVariable::POS), 3, p.initialPositionStd * p.initialPositionStd);
    setDiagonal(indexOf(EkfVariable::VEL), 3, p.initialVelocityStd * p.initialVelocityStd);
    // Orientation variance 1 until initializeOrientation sets it.
    setDiagonal(ori, 4, 1.0);
    setDiagonal(indexOf(EkfVariable::BGA), 3, p.initialGyroscopeBiasStd * p.initialGyroscopeBiasStd);
    setDiagonal(indexOf(EkfVariable::BAA), 3, p.initialAccelerometerBiasStd * p.initialAccelerometerBiasStd);
    for (int i = 0; i < trailLength; ++i) {
        setDiagonal(layout.trailPositionIndex(i), 3, p.initialTrailPositionStd * p.initialTrailPositionStd);
        setDiagonal(layout.trailOrientationIndex(i), 4, p.initialTrailOrientationStd * p.initialTrailOrientationStd);
    }
    covariance *= s;

    augmentMatrices.reserve(std::size_t(trailLength));
    for (int j = 0; j < trailLength; ++j) augmentMatrices.push_back(trailTransition(layout, j));
    dropNewestMatrix = dropNewestTransition(layout);
    trailTimeStamps.reserve(std::size_t(trailLength) + 1);
    activeColumns.reserve(std::size_t(n));
    strategy = createEKFInertial(parameters, covariance, layout);
}

void EKFImplementation::initializeOrientation(const Vector3d &acc) {
    Vector4d q(1, 0, 0, 0);
    // A zero reading has no direction; the shortest-arc construction would
    // give a quaternion of length 1/sqrt(2) there.
    if (acc.squaredNorm() > 0) q = util::fromEigenQuaternion(Eigen::Quaterniond::FromTwoVectors(Vector3d(0, 0, 1), acc));
    const int ori = indexOf(EkfVariable::ORI);
    state.segment<4>(ori) = q;
    for (int i = 0; i < trailLength; ++i) state.segment<4>(layout.trailOrientationIndex(i)) = q;
    const double deviation = parameters.odometry.initialOrientationStd;
    // Only the tilt is uncertain: the accelerometer says nothing of the
    // heading, which is the world frame's own choice (made here, like the
    // origin). A variance on it would be a heading that later measurements
    // could seem to observe, although nothing the filter sees can. Along q
    // itself no rotation lies either (see normalizeOrientationAt).
    const Vector4d u = q.normalized();
    const Vector4d heading = rightMultiplicationMatrix(Vector4d(0, 0, 0, 1)) * u;
    const Eigen::Matrix4d tilt =
        Eigen::Matrix4d::Identity() - u * u.transpose() - heading * heading.transpose();
    covariance.block<4, 4>(ori, ori) = deviation * deviation * s * tilt;
    covarianceChanged();
}

// ---- Propagation ------------------------------------------------------------

void EKFImplementation::predict(double t, const Vector3d &gyro, const Vector3d &acc) {
    // A time that is not later than the previous one (or not a number) would
    // integrate an interval twice and run the clock backwards: such a sample
    // is dropped before it touches anything.
    if (!std::isfinite(t)) return;
    // A reading that is not a number would spread through the whole state
    // (and, while stationary, into the averages that are applied later).
    if (!gyro.allFinite() || !acc.allFinite()) {
        if (!warnedNonFiniteSample) {
            warnedNonFiniteSample = true;
            util::logWarn("Dropped an IMU sample with a non-finite reading at %.6f s", t);
        }
        return;
    }
    if (firstSample) {
        firstSampleTime = t;
        lastSampleTime = t;
        elapsedTime = 0.0;
        firstSample = false;
        previousGyro = gyro;
        previousAcc = acc;
        havePreviousReading = true;
        return;
    }
    if (!(t > lastSampleTime)) return;
    const double dt = t - lastSampleTime;
    elapsedTime = t - firstSampleTime;
    lastSampleTime = t;
    if (dt > parameters.odometry.maxImuGap) {
        // One step over a long gap integrates a motion nobody measured: the
        // clock restarts at this sample and nothing is integrated; the owner
        // sees the gap in the time and decides what the estimate is worth.
        util::logWarn("IMU gap of %.3f s not integrated (longest integrated: %.3f s)", dt,
            parameters.odometry.maxImuGap);
        previousGyro = gyro;
        previousAcc = acc;
        havePreviousReading = true;
        return;
    }

    handleStationarity(dt, gyro, acc);
    wasStationary = stationary;
    // The readings are samples of the motion at their times: the step
    // between two of them integrates both (a reading held over the interval
    // before it would lag the motion by half a sample).
    if (!havePreviousReading) {
        previousGyro = gyro;
        previousAcc = acc;
    }
    strategy->predict(dt, previousGyro, previousAcc, gyro, acc, stationary, state, covariance, layout);
    previousGyro = gyro;
    previousAcc = acc;
    havePreviousReading = true;
    covarianceChanged();
}

void EKFImplementation::handleStationarity(double dt, const Vector3d &gyro, const Vector3d &acc) {
    const VioParameters &p = parameters.odometry;
    // A reading at rest measures the bias (the gyroscope) or the tilt and the
    // bias (the accelerometer) through its own white noise: one reading of a
    // dt-second interval with variance density^2 / dt, a mean over a period
    // of W seconds with density^2 / W. The rest variances come on top of
    // that; alone they claim readings hundreds of times more exact than the
    // filter's own noise model takes them to be, and each stationary period
    // would leave an over-confident, wrong bias and tilt behind.
    const double gyroscopeDensity2 = p.gyroscopeNoiseStd * p.gyroscopeNoiseStd;
    const double accelerometerDensity2 = p.accelerometerNoiseStd * p.accelerometerNoiseStd;
    if (stationary) {
        if (!wasStationary) {
            updateZeroVelocity(*this, p.stationaryVelocityVariance);
            if (p.stationaryGyroBiasVariance > 0) {
                updateGyroscopeBias(*this, gyro, p.stationaryGyroBiasVariance + gyroscopeDensity2 / dt);
            }
            normalizeOrientations(false);
        }
        if (!p.stationaryAveraging) return;
        if (!wasStationary) {
            stationaryGyroSum.setZero();
            stationaryAccSum.setZero();
            stationaryWeight = 0.0;
        }
        stationaryWeight += dt;
        stationaryGyroSum += dt * gyro;
        stationaryAccSum += dt * acc;
        const double forget = std::exp(-dt * p.gyroscopeBiasDecayRate);
        stationaryWeight *= forget;
        stationaryGyroSum *= forget;
        stationaryAccSum *= forget;
        return;
    }
    if (!wasStationary || !(stationaryWeight > 0) || !p.stationaryAveraging) return;
    // (With forgetting the weight is below the period's length, and the
    // variance of the weighted mean below density^2 / weight: on the safe
    // side.)
    gravityAlignmentUpdate(*this, stationaryAccSum / stationaryWeight, p.gravityMagnitude,
        p.stationaryVelocityVariance + accelerometerDensity2 / stationaryWeight);
    if (p.stationaryGyroBiasVariance > 0) {
        updateGyroscopeBias(*this, stationaryGyroSum / stationaryWeight,
            p.stationaryGyroBiasVariance + gyroscopeDensity2 / stationaryWeight);
    }
    updateZeroVelocity(*this, p.stationaryVelocityVariance);
    normalizeOrientations(false);
}

bool EKFImplementation::getTime(double &t) const {
    t = firstSampleTime + elapsedTime;
    return !firstSample;
}

void EKFImplementation::setTime(double t) {
    firstSampleTime = t;
    lastSampleTime = t;
    elapsedTime = 0.0;
    firstSample = false;
    havePreviousReading = false;
}

// ---- The generic update ----------------------------------------------------

void EKFImplementation::findActiveColumns(
    const Eigen::Ref<const MatrixXd> &H, const Eigen::Ref<const MatrixXd> &R) {
    covarianceChanged();
    const Index m = H.rows();
    const Index k = H.cols();
    VELMORA_ASSERT(k <= n && R.rows() == m && R.cols() == m);
    activeColumns.clear();
    for (Index j = 0; j < k; ++j) {
        // Not-a-number counts as non-zero so that it reaches the result.
        if ((H.col(j).array() != 0.0).any()) activeColumns.push_back(j);
    }
}

void EKFImplementation::formInnovationCovariance(
    const Eigen::Ref<const MatrixXd> &H, const Eigen::Ref<const MatrixXd> &R) {
    findActiveColumns(H, R);
    const Index m = H.rows();
    const Index k = H.cols();
    const Index c = Index(activeColumns.size());
    MatrixMap S = innovationWork.view(m, m);
    MatrixMap HP = hpWork.view(m, n);
    S = R;
    if (c == k) {
        multiplyInto(HP, H, covariance.topRows(k), ProductMode::ASSIGN);
        multiplyInto(S, HP.leftCols(k), H.transpose(), ProductMode::ADD);
    } else {
        MatrixMap Hc = gatheredJacobianWork.view(m, c);
        MatrixMap HPc = productWork.view(m, c);
        MatrixMap Pc = gatheredCovarianceWork.view(c, n);
        for (Index j = 0; j < c; ++j) {
            Hc.col(j) = H.col(activeColumns[std::size_t(j)]);
            Pc.row(j) = covariance.row(activeColumns[std::size_t(j)]);
        }
        multiplyInto(HP, Hc, Pc, ProductMode::ASSIGN);
        for (Index j = 0; j < c; ++j) HPc.col(j) = HP.col(activeColumns[std::size_t(j)]);
        multiplyInto(S, HPc, Hc.transpose(), ProductMode::ADD);
    }
    factorization.compute(S);
}

void EKFImplementation::formGain() {
    const Index m = factorization.rows();
    const MatrixMap HP = hpWork.view(m, n);
    MatrixMap W = gainWork.view(m, n);
    // Column tiles keep the triangular solves' packed blocks on the stack.
    const Index span = std::max<Index>(8, PRODUCT_TILE_BYTES / Index(sizeof(double) * std::max<Index>(m, 1)));
    for (Index j0 = 0; j0 < n; j0 += span) {
        const Index w = std::min<Index>(span, n - j0);
        W.middleCols(j0, w) = factorization.solve(HP.middleCols(j0, w));
    }
}

void EKFImplementation::applyInnovation(const Eigen::Ref<const VectorXd> &innovation) {
    const Index m = innovation.size();
    const MatrixMap W = gainWork.view(m, n);
    state.noalias() += W.transpose() * innovation;
}

void EKFImplementation::updateCovariance(
    const Eigen::Ref<const MatrixXd> &H, const Eigen::Ref<const MatrixXd> &R, bool josephForm) {
    covarianceChanged();
    const Index m = R.rows();
    const MatrixMap HP = hpWork.view(m, n);
    const MatrixMap W = gainWork.view(m, n);
    // Both forms give a symmetric matrix: only the lower triangle is formed
    // and then mirrored, which halves the work and keeps the covariance
    // exactly symmetric.
    if (!josephForm) {
        if (m <= LOW_RANK_MAX_DEPTH) {
            // The thin factors as plain columns for the low-rank kernel.
            MatrixMap Wt = gatheredCovarianceWork.view(n, m);
            MatrixMap HPt = productWork.view(n, m);
            Wt = W.transpose();
            HPt = HP.transpose();
            subtractSymmetricLowRank(covariance, Wt, HPt);
            return;
        }
        multiplyIntoLowerTriangle(covariance, W.transpose(), HP, ProductMode::SUBTRACT);
        mirrorLowerTriangle(covariance);
        return;
    }
    // Joseph form over the columns of H that formInnovationCovariance found
    // non-zero: Y = P - K HP is needed only in those columns for
    // D = K R - Y H^T.
    const Index c = Index(activeColumns.size());
    MatrixMap Hc = gatheredJacobianWork.view(m, c);
    MatrixMap HPc = josephWork.view(m, c);
    MatrixMap Yc = gatheredCovarianceWork.view(n, c);
    for (Index j = 0; j < c; ++j) {
        const Index column = activeColumns[std::size_t(j)];
        Hc.col(j) = H.col(column);
        HPc.col(j) = HP.col(column);
        Yc.col(j) = covariance.col(column);
    }
    multiplyInto(Yc, W.transpose(), HPc, ProductMode::SUBTRACT);
    MatrixMap D = productWork.view(n, m);
    multiplyInto(D, Yc, Hc.transpose(), ProductMode::ASSIGN);
    D = -D;
    multiplyInto(D, W.transpose(), R, ProductMode::ADD);
    multiplyIntoLowerTriangle(covariance, W.transpose(), HP, ProductMode::SUBTRACT);
    multiplyIntoLowerTriangle(covariance, D, W, ProductMode::ADD);
    mirrorLowerTriangle(covariance);
}

MatrixMap EKFImplementation::isotropicNoise(Index m, double variance) {
    MatrixMap R = noiseWork.view(m, m);
    R.setZero();
    R.diagonal().setConstant(variance * s);
    return R;
}

MeasurementRows EKFImplementation::measurementRows(Index m, Index k) {
    VELMORA_ASSERT(m >= 0 && k >= 0 && k <= n);
    MeasurementRows rows{rowsMeasurementWork.vector(m), rowsJacobianWork.view(m, k), rowsNoiseWork.view(m, m)};
    rows.z.setZero();
    rows.H.setZero();
    rows.R.setZero();
    return rows;
}

void EKFImplementation::kalmanUpdate(const Eigen::Ref<const VectorXd> &z, const Eigen::Ref<const MatrixXd> &H,
    const Eigen::Ref<const MatrixXd> &R, const KalmanUpdateForm &form) {
    const Index m = H.rows();
    VELMORA_ASSERT(z.size() == m && R.rows() == m && R.cols() == m);
    // The noise is held times s, like the covariance.
    MatrixMap scaled = noiseWork.view(m, m);
    scaled = s * R;
    scaledKalmanUpdate(z, H, scaled, form);
}

void EKFImplementation::scaledKalmanUpdate(const Eigen::Ref<const VectorXd> &z, const Eigen::Ref<const MatrixXd> &H,
    const Eigen::Ref<const MatrixXd> &R, const KalmanUpdateForm &form) {
    if (form.selection) {
        formSelectionInnovationCovariance(H, R);
    } else {
        formInnovationCovariance(H, R);
    }
    const Index m = H.rows();
    const Index k = H.cols();
    formGain();
    VectorMap innovation = measurementWork.vector(m);
    innovation = z;
    if (!form.innovationGiven) innovation.noalias() -= H * state.head(k);
    applyInnovation(innovation);
    updateCovariance(H, R, parameters.odometry.useJosephForm && !form.standardForm);
    if (form.renormalize) normalizeOrientations(true);
}

void EKFImplementation::formSelectionInnovationCovariance(
    const Eigen::Ref<const MatrixXd> &H, const Eigen::Ref<const MatrixXd> &R) {
    // The same active columns as the general form: the Joseph form reads
    // them.
    findActiveColumns(H, R);
    const Index m = H.rows();
    MatrixMap HP = hpWork.view(m, n);
    MatrixMap S = innovationWork.view(m, m);
    formSelectionProducts(H, R, covariance, activeColumns, selectionColumns, selectionValues, HP, S);
    factorization.compute(S);
}

void EKFImplementation::applyStartupVelocityPrior() {
    if (velocityObserved) return;
    const VioParameters &p = parameters.odometry;
    const double t = elapsedTime;
    if (t > p.startupVelocityPriorDuration || t - lastVelocityPriorTime < p.startupVelocityPriorInterval) return;
    lastVelocityPriorTime = t;
    const double variance = p.startupVelocityPriorVariance * std::exp(2 * t / p.startupVelocityPriorTimeConstant);
    // Not updateZeroVelocity, which would end the prior.
    updateVelocity(*this, Vector3d::Zero(), variance);
}

// ---- Visual gate and update -------------------------------------------------

int EKFImplementation::gateVisualMeasurement(const Eigen::Ref<const MatrixXd> &A, const FactoredJacobian *lowRank,
    const VectorXd &predicted, const VectorXd &observed, double noiseStd, double rmsThreshold, bool keepForApply) {
    // Whatever the verdict, the previous products are gone.
    sparse.forget();
    const Index m = A.rows();
    sparse.setResidual(predicted, observed, m);
    const VectorMap r = sparse.residual(m);
    if (rmsThreshold >= 0) {
        const double rms = std::sqrt(r.squaredNorm() / double(m));
        if (rmsThreshold < rms) return 2;
    }
    if (noiseStd < 0) {
        if (keepForApply) formVisualProducts(A, lowRank);
        return 0;
    }
    const double quantile = visualGateQuantile(m);
    // With the covariance positive semi-definite, S >= noiseStd^2 s I, so the
    // statistic is at most |r|^2 / noiseStd^2. A residual whose bound stays
    // within half the quantile passes without factorising S; the half keeps
    // the verdict exact for a covariance that rounding left slightly
    // indefinite. (Most tracks pass this way: the gate noise is large.)
    if (m > 0 && r.squaredNorm() / (noiseStd * noiseStd) <= 0.5 * quantile) {
        if (keepForApply) formVisualProducts(A, lowRank);
        return 0;
    }
    formVisualProducts(A, lowRank);
    sparse.factorInnovation(noiseStd * noiseStd);
    const double chi2 = sparse.normalizedInnovationSquared();
    if (chi2 > quantile) return 3;
    return 0;
}

double EKFImplementation::applyVisualMeasurement(const Eigen::Ref<const MatrixXd> &A, const FactoredJacobian *lowRank,
    const VectorXd &predicted, const VectorXd &observed, double noiseStd) {
    sparse.setResidual(predicted, observed, A.rows());
    formVisualProducts(A, lowRank);
    return applyVisualProducts(noiseStd);
}

double EKFImplementation::visualInnovationStatistic(
    const FactoredJacobian &H, const VectorXd &predicted, const VectorXd &observed, double noiseStd) {
    sparse.forget();
    const Index m = H.rows();
    if (m == 0) return 0.0;
    sparse.setResidual(predicted, observed, m);
    formVisualProducts(H.direct, &H);
    sparse.factorInnovation(noiseStd * noiseStd);
    const double statistic = sparse.normalizedInnovationSquared();
    sparse.forget();
    return statistic;
}

double EKFImplementation::applyGatedVisualUpdate(double noiseStd) {
    VELMORA_ASSERT(sparse.formed());
    return applyVisualProducts(noiseStd);
}

void EKFImplementation::formVisualProducts(const Eigen::Ref<const MatrixXd> &A, const FactoredJacobian *lowRank) {
    sparse.formProducts(A, lowRank, covariance, parameters.odometry.useJosephForm);
}

double EKFImplementation::applyVisualProducts(double noiseStd) {
    const double variance = noiseStd * noiseStd;
    if (parameters.odometry.useJosephForm) {
        // The Joseph form keeps the general update over H written out.
        const Index m = sparse.rows();
        const MatrixMap H = sparse.writtenOutJacobian();
        const MatrixMap R = isotropicNoise(m, variance);
        KalmanUpdateForm form;
        form.innovationGiven = true;
        form.renormalize = false;
        scaledKalmanUpdate(sparse.residual(m), H, R, form);
        return normalizeOrientations(false);
    }
    if (sparse.factoredVariance() != variance) sparse.factorInnovation(variance);
    sparse.apply(state, covariance);
    return normalizeOrientations(false);
}

void EKFImplementation::beginUpdateSequence() {
    VELMORA_ASSERT(!sparse.sequenceActive());
    // The Joseph form's apply works on the covariance written out.
    if (parameters.odometry.useJosephForm) return;
    // Products formed before describe the covariance written out.
    covarianceChanged();
    sparse.beginSequence();
}

void EKFImplementation::endUpdateSequence() {
    sparse.endSequence(covariance);
}

// ---- Trail ---------------------------------------------------------------------

void EKFImplementation::setTrailState(const VectorXd &x, const MatrixXd &P) {
    const int N = indexOf(EkfVariable::CAM);
    VELMORA_ASSERT(x.size() >= N && P.rows() >= N && P.cols() >= N);
    state.head(N) = x.head(N);
    covariance.topLeftCorner(N, N) = P.topLeftCorner(N, N);
    covarianceChanged();
    trailTimeStamps.clear();
}

void EKFImplementation::shiftToPosition(const Vector3d &p) {
    const Vector3d d = p - getPosition();
    state.segment<3>(indexOf(EkfVariable::POS)) += d;
    for (int i = 0; i < trailLength; ++i) state.segment<3>(layout.trailPositionIndex(i)) += d;
}

void EKFImplementation::resetPose(const Vector3d &p, const Vector4d &q, int i) {
    if (!layout.isTrailIndex(i)) util::throwInvalidSubscript();
    const int reference = i < 0 ? -1 : i;
    const Vector4d qr = getTrailOrientation(reference);
    const Vector3d pr = getTrailPosition(reference);
    const Vector4d delta =
        util::fromEigenQuaternion(util::toEigenQuaternion(qr).conjugate() * util::toEigenQuaternion(q));
    const Matrix3d M = util::quaternionToRotationMatrix(delta).transpose();
    const Vector3d t = p - M * pr;
    const Eigen::Matrix4d Q = rightMultiplicationMatrix(delta);

    // x <- T x and P <- T P T^T with T block-diagonal: M on every position
    // and on the velocity, Q on every orientation, identity elsewhere.
    std::vector<int> positionStarts;
    std::vector<int> orientationStarts;
    positionStarts.reserve(std::size_t(trailLength) + 2);
    orientationStarts.reserve(std::size_t(trailLength) + 1);
    positionStarts.push_back(indexOf(EkfVariable::POS));
    positionStarts.push_back(indexOf(EkfVariable::VEL));
    orientationStarts.push_back(indexOf(EkfVariable::ORI));
    for (int j = 0; j < trailLength; ++j) {
        positionStarts.push_back(layout.trailPositionIndex(j));
        orientationStarts.push_back(layout.trailOrientationIndex(j));
    }
    MatrixMap rows3 = productWork.view(3, n);
    MatrixMap rows4 = gatheredCovarianceWork.view(4, n);
    for (int start : positionStarts) {
        state.segment<3>(start) = M * state.segment<3>(start);
        rows3.noalias() = M * covariance.middleRows<3>(start);
        covariance.middleRows<3>(start) = rows3;
    }
    for (int start : orientationStarts) {
        state.segment<4>(start) = Q * state.segment<4>(start);
        rows4.noalias() = Q * covariance.middleRows<4>(start);
        covariance.middleRows<4>(start) = rows4;
    }
    MatrixMap cols3 = productWork.view(n, 3);
    MatrixMap cols4 = gatheredCovarianceWork.view(n, 4);
    for (int start : positionStarts) {
        cols3.noalias() = covariance.middleCols<3>(start) * M.transpose();
        covariance.middleCols<3>(start) = cols3;
    }
    for (int start : orientationStarts) {
        cols4.noalias() = covariance.middleCols<4>(start) * Q.transpose();
        covariance.middleCols<4>(start) = cols4;
    }
    covarianceChanged();
    // Then the translation of the new frame, on every position.
    shiftToPosition(t + getPosition());
}

void EKFImplementation::removeTrailPose(int i) {
    if (i == -1) i = trailLength - 1;
    if (i < 0 || i >= trailLength) util::throwInvalidSubscript();
    double t = 0.0;
    VELMORA_ASSERT(getTime(t));
    const SelectionMatrix &F = augmentMatrices[std::size_t(i)];
    F.apply(state, stateScratch);
    F.applyCongruence(covariance, covarianceScratch);
    const int N = indexOf(EkfVariable::CAM);
    covariance.diagonal().segment<7>(N).array() += TRAIL_POSE_ADDED_VARIANCE * s;
    covarianceChanged();
    if (std::size_t(i) < trailTimeStamps.size()) trailTimeStamps.erase(trailTimeStamps.begin() + i);
    trailTimeStamps.insert(trailTimeStamps.begin(), t);
}

void EKFImplementation::removeNewestTrailPose() {
    VELMORA_ASSERT(!trailTimeStamps.empty());
    dropNewestMatrix.apply(state, stateScratch);
    dropNewestMatrix.applyCongruence(covariance, covarianceScratch);
    covarianceChanged();
    trailTimeStamps.erase(trailTimeStamps.begin());
}

void EKFImplementation::setExtraVector(int j, const Vector3d &v) {
    const int k = getExtraVectorIndex(j);
    covariance.middleRows<3>(k).setZero();
    covariance.middleCols<3>(k).setZero();
    state.segment<3>(k) = v;
    const double deviation = parameters.odometry.extraVectorStd;
    covariance.block<3, 3>(k, k) = deviation * deviation * s * Matrix3d::Identity();
    covarianceChanged();
}

void EKFImplementation::conditionOnLastPose() {
    // Without trail slots there is no oldest pose to condition on.
    if (trailLength == 0) return;
    if (trailTimeStamps.size() < std::size_t(trailLength)) {
        util::logWarn("trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose");
        return;
    }
    trailTimeStamps.pop_back();
    const Index b = n - extraSize - 7;
    // Schur complement over the whole state, the extra vectors included:
    // P - P_.b P_bb^-1 P_b., the covariance of everything given the slot.
    // Conditioning only the part before the slot would leave the extra
    // vectors' correlations with it in place while the slot's block is
    // replaced, which breaks positive semi-definiteness. The LDLT leaves the
    // components of zero pivots out, so a singular slot block conditions on
    // its observed part. The correction is symmetric: its lower triangle is
    // formed and the covariance mirrored at the end.
    const Eigen::LDLT<Eigen::Matrix<double, 7, 7>> slot(covariance.block<7, 7>(b, b));
    MatrixMap C = gatheredCovarianceWork.view(n, 7);
    C = covariance.middleCols<7>(b);
    MatrixMap X = productWork.view(7, n);
    X = slot.solve(C.transpose());
    multiplyIntoLowerTriangle(covariance, C, X, ProductMode::SUBTRACT);
    covariance.middleRows<7>(b).setZero();
    covariance.middleCols<7>(b).setZero();
    const double deviation = parameters.odometry.conditionedPoseStd;
    covariance.block<7, 7>(b, b) = deviation * deviation * s * Eigen::Matrix<double, 7, 7>::Identity();
    mirrorLowerTriangle(covariance);
    covarianceChanged();
}

// ---- Covariance upkeep and diagnostics --------------------------------------

void EKFImplementation::lockBiases() {
    for (EkfVariable v : {EkfVariable::BGA, EkfVariable::BAA, EkfVariable::BAT}) {
        const int start = indexOf(v);
        if (start < 0) continue;
        covariance.middleRows<3>(start).setZero();
        covariance.middleCols<3>(start).setZero();
    }
    covarianceChanged();
}

double EKFImplementation::normalizeOrientations(bool currentOnly) {
    double q2 = normalizeOrientationAt(indexOf(EkfVariable::ORI));
    if (currentOnly) return q2;
    for (int i = 0; i < trailLength; ++i) q2 = normalizeOrientationAt(layout.trailOrientationIndex(i));
    return q2;
}

double EKFImplementation::normalizeOrientationAt(int start) {
    const Vector4d q = state.segment<4>(start);
    const double q2 = normalizeQuaternionAt(state, start);
    if (!(q2 > 0)) return q2;
    // The normalisation is part of the estimator: its Jacobian
    // J = (I - u u^T) / |q|, u = q / |q|, carries the covariance along. Left
    // out, the covariance would keep a variance along the quaternion's own
    // direction, which no rotation has: the updates would read it as a free
    // scale of every rotated vector (gravity among them) and then throw the
    // correction away.
    const Vector4d u = q / std::sqrt(q2);
    if (sparse.sequenceActive()) {
        // Gathered into the sequence's F, applied when the sequence ends.
        sparse.addNormalization(start, u, q2);
        return q2;
    }
    const Eigen::Matrix4d J = (Eigen::Matrix4d::Identity() - u * u.transpose()) / std::sqrt(q2);
    // J P J^T: of J P only the 4 x 4 block on the diagonal enters the
    // columns below, which then replace the rows as well.
    MatrixMap rows = normalizationWork.view(4, 4);
    rows.noalias() = J * Eigen::Block<MatrixXd, 4, Eigen::Dynamic>(covariance, start, start, 4, 4);
    covariance.block<4, 4>(start, start) = rows;
    MatrixMap columns = normalizationWork.view(n, 4);
    multiplyColumnsByTransposed4(covariance.col(start).data(), n, covariance.outerStride(), J, columns.data());
    // Rows and columns from the one product, so that the covariance stays
    // exactly symmetric.
    const Eigen::Matrix4d block = columns.middleRows<4>(start);
    columns.middleRows<4>(start) = 0.5 * (block + block.transpose());
    covariance.middleCols<4>(start) = columns;
    covariance.middleRows<4>(start) = columns.transpose();
    covarianceChanged();
    return q2;
}

void EKFImplementation::symmetrizeCovariance() {
    symmetrize(covariance);
    covarianceChanged();
}

void EKFImplementation::setState(const VectorXd &x) {
    VELMORA_ASSERT(x.size() == n);
    state = x;
}

void EKFImplementation::setCovariance(const MatrixXd &P) {
    VELMORA_ASSERT(P.rows() == n && P.cols() == n);
    covariance = P;
    covarianceChanged();
}

std::string EKFImplementation::toDebugString() const {
    requireExplicitCovariance();
    const auto &names = util::ekfVariableNames();
    std::stringstream text;
    text << std::setprecision(3);
    for (EkfVariable v : {EkfVariable::POS, EkfVariable::VEL, EkfVariable::ORI, EkfVariable::BGA, EkfVariable::BAA,
             EkfVariable::BAT, EkfVariable::SFT}) {
        const int start = indexOf(v);
        if (start < 0) continue;
        const int count = v == EkfVariable::ORI ? 4 : v == EkfVariable::SFT ? 1 : 3;
        text << names.at(v) << " ";
        bool negative = false;
        double largest = covariance(start, start);
        for (int c = 0; c < count; ++c) {
            text << state(start + c) << " ";
            const double variance = covariance(start + c, start + c);
            if (variance < 0) negative = true;
            if (variance > largest) largest = variance;
        }
        if (negative) text << " [NEGATIVE VARIANCE] ";
        const double deviation = largest < 0 ? std::numeric_limits<double>::quiet_NaN() : std::sqrt(largest);
        text << " [" << std::setprecision(2) << deviation << std::setprecision(3) << "], ";
        if (v == EkfVariable::ORI) text << std::endl << " ";
    }
    text << std::fixed << std::setprecision(3) << "t " << elapsedTime;
    if (stationary) text << " [stat.]";
    return text.str();
}

} // namespace

std::unique_ptr<EKF> EKF::create(const Parameters &parameters) {
    return std::make_unique<EKFImplementation>(parameters);
}

// ---- Reads -----------------------------------------------------------------------

namespace {

// An index past the trail would address the extra vectors (or memory past
// the state) as if they were a pose.
void checkTrailIndex(const EkfStateLayout &layout, int i) {
    if (!layout.isTrailIndex(i)) util::throwInvalidSubscript();
}

Eigen::Vector3d stateBlock(const EKF &filter, EkfVariable v) {
    return filter.getState().segment<3>(filter.getStateLayout().index(v));
}

Eigen::Vector3d varianceBlock(const EKF &filter, EkfVariable v) {
    return filter.getCovariance().diagonal().segment<3>(filter.getStateLayout().index(v));
}

Eigen::Matrix3d covarianceBlock(const EKF &filter, EkfVariable v) {
    const int start = filter.getStateLayout().index(v);
    return filter.getCovariance().block<3, 3>(start, start);
}

} // namespace

Eigen::Vector3d EKF::getPosition() const {
    return stateBlock(*this, EkfVariable::POS);
}

Eigen::Vector3d EKF::getVelocity() const {
    return stateBlock(*this, EkfVariable::VEL);
}

Eigen::Vector4d EKF::getOrientation() const {
    return getState().segment<4>(getStateLayout().index(EkfVariable::ORI));
}

Eigen::Vector3d EKF::getGyroscopeBias() const {
    return stateBlock(*this, EkfVariable::BGA);
}

Eigen::Vector3d EKF::getAccelerometerBias() const {
    return stateBlock(*this, EkfVariable::BAA);
}

Eigen::Vector3d EKF::getAccelerometerTransform() const {
    if (getStateLayout().index(EkfVariable::BAT) < 0) return Eigen::Vector3d::Ones();
    return stateBlock(*this, EkfVariable::BAT);
}

Eigen::Vector3d EKF::getGyroscopeBiasVariance() const {
    return varianceBlock(*this, EkfVariable::BGA);
}

Eigen::Vector3d EKF::getAccelerometerBiasVariance() const {
    return varianceBlock(*this, EkfVariable::BAA);
}

Eigen::Vector3d EKF::getAccelerometerTransformVariance() const {
    if (getStateLayout().index(EkfVariable::BAT) < 0) return Eigen::Vector3d::Zero();
    return varianceBlock(*this, EkfVariable::BAT);
}

Eigen::Matrix3d EKF::getPositionCovariance() const {
    return covarianceBlock(*this, EkfVariable::POS);
}

Eigen::Matrix3d EKF::getVelocityCovariance() const {
    return covarianceBlock(*this, EkfVariable::VEL);
}

double EKF::getSpeed() const {
    return getVelocity().norm();
}

double EKF::getHorizontalSpeed() const {
    return getVelocity().head<2>().norm();
}

double EKF::getTimeShift() const {
    const int sft = getStateLayout().index(EkfVariable::SFT);
    return sft < 0 ? 0.0 : getState()(sft);
}

int EKF::getStateSize() const {
    return int(getStateLayout().size());
}

int EKF::getCameraTrailLength() const {
    return int(getStateLayout().trailLength());
}

int EKF::getPoseCount() const {
    return int(getTrailTimes().size()) + 1;
}

double EKF::getTrailTime(int i) const {
    if (i == -1) {
        double t = 0.0;
        VELMORA_ASSERT(getTime(t));
        return t;
    }
    const std::vector<double> &times = getTrailTimes();
    if (i < 0 || std::size_t(i) >= times.size()) util::throwInvalidSubscript();
    return times[std::size_t(i)];
}

Eigen::Vector3d EKF::getTrailPosition(int i) const {
    checkTrailIndex(getStateLayout(), i);
    return getState().segment<3>(getStateLayout().trailPositionIndex(i));
}

Eigen::Vector4d EKF::getTrailOrientation(int i) const {
    checkTrailIndex(getStateLayout(), i);
    return getState().segment<4>(getStateLayout().trailOrientationIndex(i));
}

Eigen::Vector3d EKF::getExtraVector(int j) const {
    return getState().segment<3>(getExtraVectorIndex(j));
}

int EKF::getExtraVectorIndex(int j) const {
    const EkfStateLayout &layout = getStateLayout();
    return j == -1 ? -1 : int(layout.size()) - int(3 * layout.extraVectorCount()) + 3 * j;
}

void EKF::copyState(Eigen::VectorXd &x, Eigen::MatrixXd &P) const {
    const Eigen::MatrixXd &covariance = getCovariance();
    const int N = getStateLayout().index(EkfVariable::CAM);
    x = getState().head(N);
    P = covariance.topLeftCorner(N, N);
}

Eigen::MatrixXd EKF::copyCovariance() const {
    return getCovariance();
}

bool EKF::isPositiveSemiDefinite() const {
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(getCovariance(), Eigen::EigenvaluesOnly);
    if (solver.info() != Eigen::Success) {
        util::logWarn("isPositiveSemiDefinite(): EigenSolver failed.");
        return false;
    }
    return !(solver.eigenvalues().array() < 0.0).any();
}

Eigen::MatrixXd EKF::copyLastSparseMatrix() const {
    const int trailLength = getCameraTrailLength();
    if (trailLength == 0) util::throwInvalidSubscript();
    return trailTransition(getStateLayout(), trailLength - 1).toDense();
}

} // namespace odometry
