#include "odometry/filter/ekf.hpp"

#include "codegen/parameters.hpp"
#include "core/util/constant_tables.hpp"
#include "core/util/logging.hpp"
#include "core/util/rotation.hpp"
#include "odometry/filter/ekf_inertial.hpp"
#include "odometry/filter/ekf_linear_algebra.hpp"
#include "odometry/filter/ekf_variable.hpp"
#include "odometry/filter/ekf_variable_names.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include <algorithm>
#include <array>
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

// Most state columns an update sequence keeps its covariance products over
// before it writes the covariance out: a product with c columns costs about
// 2 c / n of a pass over the covariance.
constexpr Eigen::Index SEQUENCE_MAX_COLUMNS = 32;

// Below this horizontal speed (m/s) its direction, and so the Jacobian, is
// undefined.
constexpr double MIN_HORIZONTAL_SPEED = 1e-7;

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

Eigen::Quaterniond toQuaternion(const Vector4d &q) {
    return Eigen::Quaterniond(q(0), q(1), q(2), q(3));
}

Vector4d toVector(const Eigen::Quaterniond &q) {
    return Vector4d(q.w(), q.x(), q.y(), q.z());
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

class EKFImplementation final : public EKF {
public:
    explicit EKFImplementation(const Parameters &parameters);

    void initializeOrientation(const Vector3d &acc) override;
    void predict(double t, const Vector3d &gyro, const Vector3d &acc) override;

    Vector3d getPosition() const override { return state.segment<3>(indexOf(EkfVariable::POS)); }
    Vector3d getVelocity() const override { return state.segment<3>(indexOf(EkfVariable::VEL)); }
    Vector4d getOrientation() const override { return state.segment<4>(indexOf(EkfVariable::ORI)); }
    Vector3d getGyroscopeBias() const override { return state.segment<3>(indexOf(EkfVariable::BGA)); }
    Vector3d getAccelerometerBias() const override { return state.segment<3>(indexOf(EkfVariable::BAA)); }
    Vector3d getAccelerometerTransform() const override;
    Vector3d getGyroscopeBiasVariance() const override { return diagonalOf(EkfVariable::BGA); }
    Vector3d getAccelerometerBiasVariance() const override { return diagonalOf(EkfVariable::BAA); }
    Vector3d getAccelerometerTransformVariance() const override;
    Matrix3d getPositionCovariance() const override { return blockOf(EkfVariable::POS); }
    Matrix3d getVelocityCovariance() const override { return blockOf(EkfVariable::VEL); }
    int getCameraTrailLength() const override { return trailLength; }
    Vector3d getTrailPosition(int i) const override {
        checkTrailIndex(i);
        return state.segment<3>(layout.trailPositionIndex(i));
    }
    Vector4d getTrailOrientation(int i) const override {
        checkTrailIndex(i);
        return state.segment<4>(layout.trailOrientationIndex(i));
    }
    // An index past the trail would address the extra vectors (or memory
    // past the state) as if they were a pose.
    void checkTrailIndex(int i) const {
        if (i < -1 || i >= trailLength) util::throwInvalidSubscript();
    }
    double getTrailTime(int i) const override;
    double getSpeed() const override { return getVelocity().norm(); }
    double getHorizontalSpeed() const override { return getVelocity().head<2>().norm(); }

    void updateVelocity(const Vector3d &v, double variance) override;
    void updateZeroVelocity(double variance) override;
    void applyStartupVelocityPrior() override;
    void updateGyroscopeBias(const Vector3d &mean, double variance) override;
    void updateHorizontalSpeed(double value, double variance) override;
    void updatePosition(const Vector3d &p, const Matrix3d &positionCovariance, int i) override;
    void updatePositionWithStd(const Vector3d &p, double variance, int i) override;
    void updateAltitude(float altitude, double altitudeStd, int i) override;
    void updateOrientation(const Vector4d &q, double variance) override;
    void updateTrailPose(const std::vector<TrailPoseMeasurement> &poses, double variance, bool useOrientation) override;
    void updateTrailPoseWithCovariance(
        const std::vector<TrailPoseMeasurement> &poses, double variance, bool useOrientation) override;
    void gravityAlignmentUpdate(const Vector3d &meanAcc, double variance) override;

    void copyState(VectorXd &x, MatrixXd &P) const override;
    void setTrailState(const VectorXd &x, const MatrixXd &P) override;
    double getTimeShift() const override;
    void shiftToPosition(const Vector3d &p) override;
    void resetPose(const Vector3d &p, const Vector4d &q, int i) override;

    int computeVisualUpdate(const MatrixXd &H, const VectorXd &predicted, const VectorXd &observed, double noiseStd,
        double rmsThreshold) override {
        return visualGate(H, nullptr, predicted, observed, noiseStd, rmsThreshold, true);
    }
    double applyVisualUpdate(const MatrixXd &H, const VectorXd &predicted, const VectorXd &observed,
        double noiseStd) override {
        return visualApply(H, nullptr, predicted, observed, noiseStd);
    }
    int computeVisualUpdate(const FactoredJacobian &H, const VectorXd &predicted, const VectorXd &observed,
        double noiseStd, double rmsThreshold, bool keepForApply) override {
        return visualGate(H.direct, &H, predicted, observed, noiseStd, rmsThreshold, keepForApply);
    }
    double applyVisualUpdate(const FactoredJacobian &H, const VectorXd &predicted, const VectorXd &observed,
        double noiseStd) override {
        return visualApply(H.direct, &H, predicted, observed, noiseStd);
    }
    double applyGatedVisualUpdate(double noiseStd) override;
    double visualInnovationStatistic(const FactoredJacobian &H, const VectorXd &predicted, const VectorXd &observed,
        double noiseStd) override;
    void beginUpdateSequence() override;
    void endUpdateSequence() override;

    void removeTrailPose(int i) override;
    void removeNewestTrailPose() override;
    Vector3d getExtraVector(int j) const override { return state.segment<3>(getExtraVectorIndex(j)); }
    void setExtraVector(int j, const Vector3d &v) override;
    int getExtraVectorIndex(int j) const override { return j == -1 ? -1 : n - extraSize + 3 * j; }
    void conditionOnLastPose() override;

    void lockBiases() override;
    double normalizeOrientations(bool currentOnly) override;
    double normalizeOrientationAt(int start);
    void setTime(double t) override;
    bool isPositiveSemiDefinite() override;
    void symmetrizeCovariance() override;
    void setState(const VectorXd &x) override;
    void setCovariance(const MatrixXd &P) override;
    bool getTime(double &t) const override;
    int getPoseCount() const override { return int(trailTimeStamps.size()) + 1; }
    const VectorXd &getState() const override { return state; }
    MatrixXd copyCovariance() const override {
        requireExplicitCovariance();
        return covariance;
    }
    const MatrixXd &getCovariance() const override {
        requireExplicitCovariance();
        return covariance;
    }
    MatrixXd copyLastSparseMatrix() const override;
    MatrixXd getTransitionMatrix() override { return strategy->getTransitionMatrix(); }
    std::string toDebugString() const override;
    int getStateSize() const override { return n; }
    void setStatus(bool isStationary) override { stationary = isStationary; }
    bool getStatus() const override { return stationary; }
    const EkfStateLayout &getStateLayout() const override { return layout; }

private:
    int indexOf(EkfVariable v) const { return layout.index(v); }
    Vector3d diagonalOf(EkfVariable v) const {
        requireExplicitCovariance();
        return covariance.diagonal().segment<3>(indexOf(v));
    }
    Matrix3d blockOf(EkfVariable v) const {
        requireExplicitCovariance();
        return covariance.block<3, 3>(indexOf(v), indexOf(v));
    }
    void buildTrailTransitions();
    // The stationarity updates of predict for a sample of dt seconds.
    void handleStationarity(double dt, const Vector3d &gyro, const Vector3d &acc);

    // The measurement update, in steps that the typed and visual updates
    // share. H is m x k and covers the first k state entries; R is m x m.
    //
    // S = H P[0..k-1, 0..k-1] H^T + R, factorised, and HP = H P[0..k-1, :],
    // which the gain needs. Only the columns of H with a non-zero entry take
    // part (their rows of P are gathered).
    void formInnovationCovariance(const Eigen::Ref<const MatrixXd> &H, const Eigen::Ref<const MatrixXd> &R);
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
    // formInnovationCovariance for a Jacobian whose rows each hold at most
    // two non-zero entries, +1 or -1 (a selection of state entries, or the
    // difference of two): a row of HP is then the signed sum of at most two
    // covariance rows and an entry of H P H^T that of at most two entries of
    // HP, gathered instead of multiplied. A sum of at most two exact terms
    // does not depend on their order, so with a finite covariance S and HP
    // are the products' to the bit.
    void formSelectionInnovationCovariance(const Eigen::Ref<const MatrixXd> &H, const Eigen::Ref<const MatrixXd> &R);
    // The generic step: innovation z - H x[0..k-1]; renormalises ORI.
    void kalmanUpdate(const Eigen::Ref<const VectorXd> &z, const Eigen::Ref<const MatrixXd> &H,
        const Eigen::Ref<const MatrixXd> &R);
    // kalmanUpdate after S and HP are formed.
    void completeKalmanUpdate(const Eigen::Ref<const VectorXd> &z, const Eigen::Ref<const MatrixXd> &H,
        const Eigen::Ref<const MatrixXd> &R);
    // kalmanUpdate followed by the upkeep of the orientation and pose
    // updates: every orientation renormalised, the covariance symmetrised.
    void poseUpdate(const Eigen::Ref<const VectorXd> &z, const Eigen::Ref<const MatrixXd> &H,
        const Eigen::Ref<const MatrixXd> &R);
    // poseUpdate of the trail poses from z and H (m x k) in the typed
    // updates' work storage, R = variance s I, with the selection products.
    // The covariance comes out of the step and the renormalisations exactly
    // symmetric, so the symmetrising pass would change nothing and is left
    // out.
    void trailPoseUpdate(Index m, Index k, double variance);
    // Compact width of a Jacobian over the listed poses: up to the last
    // column any entry touches.
    Index trailPoseColumns(const std::vector<TrailPoseMeasurement> &poses, bool useOrientation) const;
    // kalmanUpdate of the three state entries from start measured as value.
    void directUpdate(int start, const Vector3d &value, const Eigen::Ref<const MatrixXd> &R);
    // A zeroed m x k view for the Jacobian of a typed update.
    MatrixMap jacobianView(Index m, Index k);

    // The visual gate and update over H = A + the groups of lowRank (none
    // for a Jacobian written out).
    int visualGate(const Eigen::Ref<const MatrixXd> &A, const FactoredJacobian *lowRank, const VectorXd &predicted,
        const VectorXd &observed, double noiseStd, double rmsThreshold, bool keepForApply);
    double visualApply(const Eigen::Ref<const MatrixXd> &A, const FactoredJacobian *lowRank,
        const VectorXd &predicted, const VectorXd &observed, double noiseStd);
    // observed - predicted into the visual residual.
    void setVisualResidual(const VectorXd &predicted, const VectorXd &observed, Index m);
    // U = P H^T and S0 = H P H^T of the visual measurement; with the Joseph
    // form also H written out. Starts a new set of visual products.
    void formVisualProducts(const Eigen::Ref<const MatrixXd> &A, const FactoredJacobian *lowRank);
    // The A part of U, and then of S0^T = U^T H^T from the finished U:
    // column by column over A's non-zero entries, or as dense products when
    // A is mostly filled in over its non-zero columns (a Jacobian written
    // out).
    void visualCrossProduct(const Eigen::Ref<const MatrixXd> &A, MatrixMap &U);
    void visualInnovationProduct(const Eigen::Ref<const MatrixXd> &A, const MatrixMap &U, MatrixMap &S0t);
    // destination.col(r) = sum over row r's entries of A of the entry times
    // sourceColumn(its position in activeColumns) (a pointer to `rows`
    // values), run by run of rows with equal columns.
    template <typename SourceColumn>
    void combineSparseRows(Index rows, SourceColumn sourceColumn, MatrixMap &destination);
    // factorization <- S0 + variance s I.
    void factorVisualInnovation(double variance);
    // The update from the current visual products; ends them.
    double applyVisualProducts(double noiseStd);
    // Every change of the covariance (and every other use of the shared
    // factorisation) ends the visual products of the last gate. Inside an
    // update sequence the covariance is not written out: only the
    // sequence's own steps may touch it.
    void covarianceChanged() {
        requireExplicitCovariance();
        visualProducts.formed = false;
    }
    void requireExplicitCovariance() const { VELMORA_ASSERT(!sequence.active); }
    // The update sequence's products of a written-out Jacobian A:
    // V = Q F^T A^T into the cross-product storage (in place of U, which is
    // F V), S0 = A F V, and V's weights g over the columns C (V = P0_C g).
    void formSequenceProducts(const Eigen::Ref<const MatrixXd> &A);
    // The sequence's apply from those products: x += F V S^-1 r and
    // M += g S^-1 g^T.
    void applySequenceProducts();
    // v <- F v.
    void applyOrientationFactors(VectorMap &v) const;
    // The covariance <- Q = P0 - P0_C M P0_C^T, exactly symmetric; C empty.
    void foldSequenceColumns();
    // The covariance <- F P F^T, exactly symmetric; F back to the identity.
    void settleOrientationFactors();
    // R = variance s I, m x m.
    MatrixMap isotropicNoise(Index m, double variance);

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
    WorkMatrix jacobianWork;         // H of the typed updates
    WorkMatrix hpWork;               // H P
    WorkMatrix gainWork;             // W = S^-1 H P, the transposed gain
    WorkMatrix measurementWork;      // z, then the innovation
    WorkMatrix productWork;          // H P restricted to H's columns; Y H^T; chi-square solve
    WorkMatrix innovationWork;       // S
    WorkMatrix noiseWork;            // R
    WorkMatrix gatheredJacobianWork; // H's non-zero columns
    WorkMatrix gatheredCovarianceWork; // rows or columns of P at those columns
    WorkMatrix josephWork;           // H P at those columns
    std::vector<Index> activeColumns;
    // formSelectionInnovationCovariance: the columns of row i's non-zero
    // entries at 2 i and 2 i + 1 (-1 for none), and the entries.
    std::vector<Index> selectionColumns;
    std::vector<double> selectionValues;
    // The visual measurement of the last gate or apply.
    WorkMatrix visualResidualWork;   // observed - predicted
    WorkMatrix visualCrossWork;      // U = P H^T, n x m
    WorkMatrix visualInnovationWork; // S0 = H P H^T, m x m, without noise, formed as U^T H^T
    WorkMatrix visualRowsWork;       // rows of U at A's non-zero columns, transposed
    WorkMatrix visualSolvedWork;     // X = U T^T L^-T, n x m
    WorkMatrix visualScaledWork;     // X D^-1
    WorkMatrix visualGroupWork;      // P D_g^T (n x 3), then U^T D_g^T (m x 3)
    WorkMatrix visualGroupWeightsWork; // D_g's non-zero columns, transposed
    WorkMatrix visualJacobianWork;   // H written out, for the Joseph form
    WorkMatrix normalizationWork;    // rows, then columns, of P through a quaternion normalisation
    WorkMatrix visualVectorWork;     // L^-1 T r
    // A's non-zero entries as found, column by column; then row by row in
    // sparseColumns and sparseValues: row r holds entries sparseRowStart[r]
    // .. sparseRowStart[r + 1] - 1, their columns as positions in
    // activeColumns.
    std::vector<SparseEntry> sparseEntries;
    std::vector<Index> sparseRowStart;
    std::vector<Index> sparseCursor;
    std::vector<Index> sparseColumns;
    std::vector<double> sparseValues;
    // Runs of consecutive rows of A with the same non-zero columns (the rows
    // of one observation, of one pose seen by two cameras): row
    // sparseBlockStart[b] starts run b.
    std::vector<Index> sparseBlockStart;
    // Column and weight pointers handed to combineColumns.
    std::vector<const double *> combineSources;
    std::vector<const double *> combineWeights;
    std::vector<double *> combineDestinations;
    // The factorisation's pivoting as one permutation.
    std::vector<Index> pivotOrder;
    struct {
        // U, S0 and the residual describe the current covariance.
        bool formed = false;
        Index rows = 0;
        Index width = 0;
        // Noise variance (unscaled) whose S0 + variance s I factorization
        // holds; negative for none.
        double factoredVariance = -1.0;
        // A's products were formed densely (visualCrossProduct).
        bool denseDirect = false;
    } visualProducts;
    // An update sequence: the covariance is F Q F^T with
    //   Q = P0 - P0_C M P0_C^T,
    // P0 the covariance at the start (or at the last fold), held unchanged
    // in `covariance`; P0_C its columns C, those the sequence's Jacobians
    // have touched; M symmetric c x c; F block-diagonal, the identity but
    // for a 4 x 4 block at each orientation. Every Kalman update whose
    // Jacobian touches only columns C keeps this form (its gain lies in the
    // span of P0_C), so an update costs products with c columns, not a pass
    // over the covariance.
    struct {
        bool active = false;
        // Block b starts at state index starts[b]: ORI, then the trail's.
        std::vector<Index> starts;
        // Block of each state entry, -1 outside orientations.
        std::vector<int> blockOf;
        std::vector<Eigen::Matrix4d> factors;
        // factors[b] differs from the identity.
        std::vector<bool> changed;
        // C in the order the columns came, and each state entry's place in
        // it (-1 for none).
        std::vector<Index> columns;
        std::vector<Index> placeOf;
        // M in its top-left c x c corner.
        MatrixXd weights;
    } sequence;
    WorkMatrix sequenceStepWork;    // F V S^-1 r, the state's step
    WorkMatrix sequenceGainWork;    // g, c x m: V = P0_C g
    WorkMatrix sequenceSolvedWork;  // S^-1 g^T, m x c
    WorkMatrix sequenceCornerWork;  // P0 at C x C, then P0_C M
    // Factorisation of the last innovation covariance.
    Eigen::LDLT<MatrixXd> factorization;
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
      factorization(n) {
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

    buildTrailTransitions();
    trailTimeStamps.reserve(std::size_t(trailLength) + 1);
    activeColumns.reserve(std::size_t(n));
    strategy = createEKFInertial(parameters, covariance, layout);
}

void EKFImplementation::buildTrailTransitions() {
    const int N = indexOf(EkfVariable::CAM);
    const int pos = indexOf(EkfVariable::POS);
    const int ori = indexOf(EkfVariable::ORI);
    augmentMatrices.clear();
    augmentMatrices.reserve(std::size_t(trailLength));
    for (int j = 0; j < trailLength; ++j) {
        SelectionMatrix F(n);
        F.addRun(0, 0, N);
        F.addRun(N, pos, 3);
        F.addRun(N + 3, ori, 4);
        F.addRun(N + 7, N, 7 * j);
        F.addRun(N + 7 * j + 7, N + 7 * j + 7, n - (N + 7 * j + 7));
        augmentMatrices.push_back(std::move(F));
    }
    const int trailEnd = n - extraSize;
    dropNewestMatrix = SelectionMatrix(n);
    dropNewestMatrix.addRun(0, 0, N);
    dropNewestMatrix.addRun(N, N + 7, trailEnd - 7 - N);
    dropNewestMatrix.addRun(trailEnd, trailEnd, n - trailEnd);
}

void EKFImplementation::initializeOrientation(const Vector3d &acc) {
    Vector4d q(1, 0, 0, 0);
    // A zero reading has no direction; the shortest-arc construction would
    // give a quaternion of length 1/sqrt(2) there.
    if (acc.squaredNorm() > 0) q = toVector(Eigen::Quaterniond::FromTwoVectors(Vector3d(0, 0, 1), acc));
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
            updateZeroVelocity(p.stationaryVelocityVariance);
            if (p.stationaryGyroBiasVariance > 0) {
                updateGyroscopeBias(gyro, p.stationaryGyroBiasVariance + gyroscopeDensity2 / dt);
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
    gravityAlignmentUpdate(
        stationaryAccSum / stationaryWeight, p.stationaryVelocityVariance + accelerometerDensity2 / stationaryWeight);
    if (p.stationaryGyroBiasVariance > 0) {
        updateGyroscopeBias(
            stationaryGyroSum / stationaryWeight, p.stationaryGyroBiasVariance + gyroscopeDensity2 / stationaryWeight);
    }
    updateZeroVelocity(p.stationaryVelocityVariance);
    normalizeOrientations(false);
}

Vector3d EKFImplementation::getAccelerometerTransform() const {
    const int bat = indexOf(EkfVariable::BAT);
    if (bat < 0) return Vector3d::Ones();
    return state.segment<3>(bat);
}

Vector3d EKFImplementation::getAccelerometerTransformVariance() const {
    if (indexOf(EkfVariable::BAT) < 0) return Vector3d::Zero();
    return diagonalOf(EkfVariable::BAT);
}

double EKFImplementation::getTrailTime(int i) const {
    if (i == -1) {
        VELMORA_ASSERT(!firstSample);
        return firstSampleTime + elapsedTime;
    }
    if (i < 0 || std::size_t(i) >= trailTimeStamps.size()) util::throwInvalidSubscript();
    return trailTimeStamps[std::size_t(i)];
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

// ---- The measurement update ------------------------------------------------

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

void EKFImplementation::formSelectionInnovationCovariance(
    const Eigen::Ref<const MatrixXd> &H, const Eigen::Ref<const MatrixXd> &R) {
    // The same active columns as the general form: the Joseph form reads
    // them.
    findActiveColumns(H, R);
    const Index m = H.rows();
    selectionColumns.assign(std::size_t(2 * m), -1);
    selectionValues.assign(std::size_t(2 * m), 0.0);
    for (const Index j : activeColumns) {
        for (Index i = 0; i < m; ++i) {
            const double h = H(i, j);
            if (h == 0.0) continue;
            VELMORA_ASSERT(h == 1.0 || h == -1.0);
            std::size_t t = std::size_t(2 * i);
            if (selectionColumns[t] >= 0) ++t;
            VELMORA_ASSERT(selectionColumns[t] < 0);
            selectionColumns[t] = j;
            selectionValues[t] = h;
        }
    }
    // Each sum starts from zero like the products' (a -0 term gives +0).
    MatrixMap HP = hpWork.view(m, n);
    for (Index i = 0; i < m; ++i) {
        const std::size_t t = std::size_t(2 * i);
        auto hp = HP.row(i);
        if (selectionColumns[t + 1] >= 0) {
            const auto a = covariance.row(selectionColumns[t]);
            const auto b = covariance.row(selectionColumns[t + 1]);
            const double u = selectionValues[t];
            const double v = selectionValues[t + 1];
            for (Index col = 0; col < n; ++col) hp(col) = (0.0 + u * a(col)) + v * b(col);
        } else if (selectionColumns[t] >= 0) {
            const auto a = covariance.row(selectionColumns[t]);
            const double u = selectionValues[t];
            for (Index col = 0; col < n; ++col) hp(col) = 0.0 + u * a(col);
        } else {
            hp.setZero();
        }
    }
    MatrixMap S = innovationWork.view(m, m);
    for (Index j = 0; j < m; ++j) {
        for (Index i = 0; i < m; ++i) {
            double sum = 0.0;
            for (std::size_t t = std::size_t(2 * j); t < std::size_t(2 * j + 2); ++t) {
                if (selectionColumns[t] >= 0) sum += HP(i, selectionColumns[t]) * selectionValues[t];
            }
            S(i, j) = R(i, j) + sum;
        }
    }
    factorization.compute(S);
}

void EKFImplementation::kalmanUpdate(const Eigen::Ref<const VectorXd> &z, const Eigen::Ref<const MatrixXd> &H,
    const Eigen::Ref<const MatrixXd> &R) {
    formInnovationCovariance(H, R);
    completeKalmanUpdate(z, H, R);
}

void EKFImplementation::completeKalmanUpdate(const Eigen::Ref<const VectorXd> &z,
    const Eigen::Ref<const MatrixXd> &H, const Eigen::Ref<const MatrixXd> &R) {
    const Index m = H.rows();
    const Index k = H.cols();
    formGain();
    VectorMap innovation = measurementWork.vector(m);
    if (innovation.data() != z.data()) innovation = z;
    innovation.noalias() -= H * state.head(k);
    applyInnovation(innovation);
    updateCovariance(H, R, parameters.odometry.useJosephForm);
    normalizeOrientations(true);
}

MatrixMap EKFImplementation::jacobianView(Index m, Index k) {
    MatrixMap H = jacobianWork.view(m, k);
    H.setZero();
    return H;
}

MatrixMap EKFImplementation::isotropicNoise(Index m, double variance) {
    MatrixMap R = noiseWork.view(m, m);
    R.setZero();
    R.diagonal().setConstant(variance * s);
    return R;
}

// ---- Typed updates ------------------------------------------------------------

void EKFImplementation::directUpdate(int start, const Vector3d &value, const Eigen::Ref<const MatrixXd> &R) {
    MatrixMap H = jacobianView(3, start + 3);
    H.block<3, 3>(0, start).setIdentity();
    VectorMap z = measurementWork.vector(3);
    z = value;
    kalmanUpdate(z, H, R);
}

void EKFImplementation::updateVelocity(const Vector3d &v, double variance) {
    directUpdate(indexOf(EkfVariable::VEL), v, isotropicNoise(3, variance));
}

void EKFImplementation::updateZeroVelocity(double variance) {
    velocityObserved = true;
    updateVelocity(Vector3d::Zero(), variance);
}

void EKFImplementation::applyStartupVelocityPrior() {
    if (velocityObserved) return;
    const VioParameters &p = parameters.odometry;
    const double t = elapsedTime;
    if (t > p.startupVelocityPriorDuration || t - lastVelocityPriorTime < p.startupVelocityPriorInterval) return;
    lastVelocityPriorTime = t;
    const double variance = p.startupVelocityPriorVariance * std::exp(2 * t / p.startupVelocityPriorTimeConstant);
    directUpdate(indexOf(EkfVariable::VEL), Vector3d::Zero(), isotropicNoise(3, variance));
}

void EKFImplementation::updateGyroscopeBias(const Vector3d &mean, double variance) {
    directUpdate(indexOf(EkfVariable::BGA), mean, isotropicNoise(3, variance));
}

void EKFImplementation::updateHorizontalSpeed(double value, double variance) {
    const int vel = indexOf(EkfVariable::VEL);
    const double c = getHorizontalSpeed();
    if (c <= MIN_HORIZONTAL_SPEED) return;
    MatrixMap H = jacobianView(1, vel + 2);
    H(0, vel) = state(vel) / c;
    H(0, vel + 1) = state(vel + 1) / c;
    const MatrixMap R = isotropicNoise(1, variance);
    formInnovationCovariance(H, R);
    formGain();
    VectorMap innovation = measurementWork.vector(1);
    innovation(0) = value - c;
    applyInnovation(innovation);
    updateCovariance(H, R, false);
    normalizeOrientations(true);
}

void EKFImplementation::updatePosition(const Vector3d &p, const Matrix3d &positionCovariance, int i) {
    checkTrailIndex(i);
    MatrixMap R = noiseWork.view(3, 3);
    R = s * positionCovariance;
    // The update leaves the covariance exactly symmetric (mirrored lower
    // triangle, symmetric renormalisation): no symmetrising pass is needed.
    directUpdate(layout.trailPositionIndex(i), p, R);
}

void EKFImplementation::updatePositionWithStd(const Vector3d &p, double variance, int i) {
    updatePosition(p, variance * Matrix3d::Identity(), i);
}

void EKFImplementation::updateAltitude(float altitude, double altitudeStd, int i) {
    checkTrailIndex(i);
    const int start = layout.trailPositionIndex(i) + 2;
    MatrixMap H = jacobianView(1, start + 1);
    H(0, start) = 1.0;
    VectorMap z = measurementWork.vector(1);
    z(0) = double(altitude);
    kalmanUpdate(z, H, isotropicNoise(1, altitudeStd * altitudeStd));
    symmetrizeCovariance();
}

void EKFImplementation::updateOrientation(const Vector4d &q, double variance) {
    const int ori = indexOf(EkfVariable::ORI);
    MatrixMap H = jacobianView(4, ori + 4);
    H.block<4, 4>(0, ori).setIdentity();
    VectorMap z = measurementWork.vector(4);
    z = util::nearerSign(q, getOrientation());
    poseUpdate(z, H, isotropicNoise(4, variance));
}

Index EKFImplementation::trailPoseColumns(const std::vector<TrailPoseMeasurement> &poses, bool useOrientation) const {
    Index k = 0;
    for (const TrailPoseMeasurement &pose : poses) {
        checkTrailIndex(pose.trailIndex);
        k = std::max<Index>(k, layout.trailPositionIndex(pose.trailIndex) + 3);
        if (useOrientation) k = std::max<Index>(k, layout.trailOrientationIndex(pose.trailIndex) + 4);
    }
    return k;
}

void EKFImplementation::poseUpdate(const Eigen::Ref<const VectorXd> &z, const Eigen::Ref<const MatrixXd> &H,
    const Eigen::Ref<const MatrixXd> &R) {
    kalmanUpdate(z, H, R);
    normalizeOrientations(false);
    symmetrizeCovariance();
}

void EKFImplementation::updateTrailPose(
    const std::vector<TrailPoseMeasurement> &poses, double variance, bool useOrientation) {
    if (poses.empty()) return;
    const Index m = 7 * Index(poses.size());
    MatrixMap H = jacobianView(m, trailPoseColumns(poses, useOrientation));
    VectorMap z = measurementWork.vector(m);
    z.setZero();
    for (std::size_t h = 0; h < poses.size(); ++h) {
        const TrailPoseMeasurement &pose = poses[h];
        const Index row = 7 * Index(h);
        H.block<3, 3>(row, layout.trailPositionIndex(pose.trailIndex)).setIdentity();
        z.segment<3>(row) = pose.position;
        if (useOrientation) {
            H.block<4, 4>(row + 3, layout.trailOrientationIndex(pose.trailIndex)).setIdentity();
            z.segment<4>(row + 3) = util::nearerSign(pose.orientation, getTrailOrientation(pose.trailIndex));
        }
    }
    trailPoseUpdate(m, H.cols(), variance);
}

void EKFImplementation::updateTrailPoseWithCovariance(
    const std::vector<TrailPoseMeasurement> &poses, double variance, bool useOrientation) {
    if (poses.size() < 2) return;
    const Index m = 7 * Index(poses.size() - 1);
    MatrixMap H = jacobianView(m, trailPoseColumns(poses, useOrientation));
    VectorMap z = measurementWork.vector(m);
    z.setZero();
    for (std::size_t e = 1; e < poses.size(); ++e) {
        const TrailPoseMeasurement &a = poses[e - 1];
        const TrailPoseMeasurement &b = poses[e];
        const Index row = 7 * Index(e - 1);
        // Written A first, then B: for two entries of the same pose B's
        // blocks win.
        H.block<3, 3>(row, layout.trailPositionIndex(a.trailIndex)) = -Matrix3d::Identity();
        H.block<3, 3>(row, layout.trailPositionIndex(b.trailIndex)) = Matrix3d::Identity();
        z.segment<3>(row) = b.position - a.position;
        if (useOrientation) {
            H.block<4, 4>(row + 3, layout.trailOrientationIndex(a.trailIndex)) = -Eigen::Matrix4d::Identity();
            H.block<4, 4>(row + 3, layout.trailOrientationIndex(b.trailIndex)) = Eigen::Matrix4d::Identity();
            z.segment<4>(row + 3) = util::nearerSign(b.orientation, getTrailOrientation(b.trailIndex)) -
                util::nearerSign(a.orientation, getTrailOrientation(a.trailIndex));
        }
    }
    trailPoseUpdate(m, H.cols(), variance);
}

void EKFImplementation::trailPoseUpdate(Index m, Index k, double variance) {
    const MatrixMap H = jacobianWork.view(m, k);
    const VectorMap z = measurementWork.vector(m);
    const MatrixMap R = isotropicNoise(m, variance);
    formSelectionInnovationCovariance(H, R);
    // ORI renormalised by the step and then with the trail, as poseUpdate
    // does: the gathers replace products only, and the results stay those of
    // the general step (the stereo initialisation's relative poses come this
    // way too).
    completeKalmanUpdate(z, H, R);
    normalizeOrientations(false);
}

void EKFImplementation::gravityAlignmentUpdate(const Vector3d &meanAcc, double variance) {
    const Index k = gravityAlignmentColumns(layout);
    MatrixMap H = jacobianWork.view(3, k);
    const Vector3d h = gravityAlignmentModel(state, layout, meanAcc, parameters.odometry.gravityMagnitude, H);
    const MatrixMap R = isotropicNoise(3, variance);
    formInnovationCovariance(H, R);
    formGain();
    VectorMap innovation = measurementWork.vector(3);
    innovation = -h;
    applyInnovation(innovation);
    updateCovariance(H, R, false);
}

// ---- Visual gate and update -------------------------------------------------

void EKFImplementation::setVisualResidual(const VectorXd &predicted, const VectorXd &observed, Index m) {
    VELMORA_ASSERT(predicted.size() == m && observed.size() == m);
    VectorMap r = visualResidualWork.vector(m);
    r = observed - predicted;
}

int EKFImplementation::visualGate(const Eigen::Ref<const MatrixXd> &A, const FactoredJacobian *lowRank,
    const VectorXd &predicted, const VectorXd &observed, double noiseStd, double rmsThreshold, bool keepForApply) {
    // Whatever the verdict, the previous products are gone.
    visualProducts.formed = false;
    const Index m = A.rows();
    setVisualResidual(predicted, observed, m);
    const VectorMap r = visualResidualWork.vector(m);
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
    factorVisualInnovation(noiseStd * noiseStd);
    double chi2 = 0.0;
    if (m > 0) {
        VectorMap solved = productWork.vector(m);
        solved = factorization.solve(r);
        // S holds s times the physical innovation covariance.
        chi2 = s * r.dot(solved);
    }
    if (chi2 > quantile) return 3;
    return 0;
}

double EKFImplementation::visualApply(const Eigen::Ref<const MatrixXd> &A, const FactoredJacobian *lowRank,
    const VectorXd &predicted, const VectorXd &observed, double noiseStd) {
    setVisualResidual(predicted, observed, A.rows());
    formVisualProducts(A, lowRank);
    return applyVisualProducts(noiseStd);
}

double EKFImplementation::visualInnovationStatistic(
    const FactoredJacobian &H, const VectorXd &predicted, const VectorXd &observed, double noiseStd) {
    visualProducts.formed = false;
    const Index m = H.rows();
    if (m == 0) return 0.0;
    setVisualResidual(predicted, observed, m);
    formVisualProducts(H.direct, &H);
    factorVisualInnovation(noiseStd * noiseStd);
    const VectorMap r = visualResidualWork.vector(m);
    VectorMap solved = productWork.vector(m);
    solved = factorization.solve(r);
    const double statistic = s * r.dot(solved);
    visualProducts.formed = false;
    return statistic;
}

double EKFImplementation::applyGatedVisualUpdate(double noiseStd) {
    VELMORA_ASSERT(visualProducts.formed);
    return applyVisualProducts(noiseStd);
}

void EKFImplementation::formVisualProducts(const Eigen::Ref<const MatrixXd> &A, const FactoredJacobian *lowRank) {
    const Index m = A.rows();
    const Index k = A.cols();
    VELMORA_ASSERT(k <= n);
    if (lowRank) VELMORA_ASSERT(lowRank->pointRows.rows() == m && lowRank->pointDerivatives.cols() == k);
    if (sequence.active) {
        // A factored Jacobian's groups read whole covariance columns, which
        // a sequence does not keep.
        VELMORA_ASSERT(!lowRank);
        formSequenceProducts(A);
        visualProducts.formed = true;
        visualProducts.rows = m;
        visualProducts.width = k;
        visualProducts.factoredVariance = -1.0;
        return;
    }
    MatrixMap U = visualCrossWork.view(n, m);
    MatrixMap S0t = visualInnovationWork.view(m, m);
    visualCrossProduct(A, U);
    const std::size_t groupCount = lowRank ? lowRank->groups.size() : 0;
    // U += P D_g^T B_g^T in the group's columns.
    for (std::size_t g = 0; g < groupCount; ++g) {
        const FactoredJacobian::Group &group = lowRank->groups[g];
        const auto B = lowRank->pointRows.middleRows(group.firstRow, group.rows);
        const auto D = lowRank->pointDerivatives.middleRows(3 * Index(g), 3);
        // P D_g^T combines the covariance columns where D_g is not zero (a
        // track's poses): the three rows of D_g, transposed, are the weights.
        MatrixMap Dt = visualGroupWeightsWork.view(k, 3);
        combineSources.clear();
        for (Index j = 0; j < k; ++j) {
            // Not-a-number counts as non-zero.
            if (!(D.col(j).array() != 0.0).any()) continue;
            Dt.row(Index(combineSources.size())) = D.col(j).transpose();
            combineSources.push_back(covariance.col(j).data());
        }
        MatrixMap PD = visualGroupWork.view(n, 3);
        combineWeights.assign({Dt.col(0).data(), Dt.col(1).data(), Dt.col(2).data()});
        combineDestinations.assign({PD.col(0).data(), PD.col(1).data(), PD.col(2).data()});
        combineColumns(n, combineSources.data(), Index(combineSources.size()), combineWeights.data(),
            combineDestinations.data(), 3);
        addThinProduct(U.middleCols(group.firstRow, group.rows), PD, B);
    }
    // S0^T = U^T H^T: U^T A^T, plus U^T D_g^T B_g^T in the group's columns.
    visualInnovationProduct(A, U, S0t);
    for (std::size_t g = 0; g < groupCount; ++g) {
        const FactoredJacobian::Group &group = lowRank->groups[g];
        const auto B = lowRank->pointRows.middleRows(group.firstRow, group.rows);
        const auto D = lowRank->pointDerivatives.middleRows(3 * Index(g), 3);
        MatrixMap UD = visualGroupWork.view(m, 3);
        multiplyInto(UD, U.topRows(k).transpose(), D.transpose(), ProductMode::ASSIGN);
        addThinProduct(S0t.middleCols(group.firstRow, group.rows), UD, B);
    }
    if (parameters.odometry.useJosephForm) {
        MatrixMap H = visualJacobianWork.view(m, k);
        H = A;
        for (std::size_t g = 0; g < groupCount; ++g) {
            const FactoredJacobian::Group &group = lowRank->groups[g];
            multiplyInto(H.middleRows(group.firstRow, group.rows),
                lowRank->pointRows.middleRows(group.firstRow, group.rows),
                lowRank->pointDerivatives.middleRows(3 * Index(g), 3), ProductMode::ADD);
        }
    }
    visualProducts.formed = true;
    visualProducts.rows = m;
    visualProducts.width = k;
    visualProducts.factoredVariance = -1.0;
}

void EKFImplementation::visualCrossProduct(const Eigen::Ref<const MatrixXd> &A, MatrixMap &U) {
    const Index m = A.rows();
    // The non-zero entries (not-a-number among them, so that it reaches the
    // result), the columns that hold them and the row counts.
    findNonZeros(A, sparseEntries);
    sparseRowStart.assign(std::size_t(m) + 1, 0);
    activeColumns.clear();
    for (const SparseEntry &entry : sparseEntries) {
        ++sparseRowStart[std::size_t(entry.row) + 1];
        if (activeColumns.empty() || activeColumns.back() != entry.column) activeColumns.push_back(entry.column);
    }
    for (Index r = 0; r < m; ++r) sparseRowStart[std::size_t(r) + 1] += sparseRowStart[std::size_t(r)];
    const Index nonZeros = sparseRowStart[std::size_t(m)];
    const Index c = Index(activeColumns.size());
    if (2 * nonZeros > m * c) {
        // Mostly filled in: U = P[:, active] A[:, active]^T as one product
        // (P is symmetric, so its active columns are the rows H touches).
        MatrixMap Ac = gatheredJacobianWork.view(m, c);
        MatrixMap Pc = gatheredCovarianceWork.view(n, c);
        for (Index j = 0; j < c; ++j) {
            Ac.col(j) = A.col(activeColumns[std::size_t(j)]);
            Pc.col(j) = covariance.col(activeColumns[std::size_t(j)]);
        }
        multiplyInto(U, Pc, Ac.transpose(), ProductMode::ASSIGN);
        visualProducts.denseDirect = true;
        return;
    }
    visualProducts.denseDirect = false;
    sparseColumns.resize(std::size_t(nonZeros));
    sparseValues.resize(std::size_t(nonZeros));
    sparseCursor.assign(sparseRowStart.begin(), sparseRowStart.end() - 1);
    // Entries come column by column, so each row's columns come out in order.
    Index p = -1;
    for (const SparseEntry &entry : sparseEntries) {
        if (p < 0 || activeColumns[std::size_t(p)] != entry.column) ++p;
        const std::size_t e = std::size_t(sparseCursor[std::size_t(entry.row)]++);
        sparseColumns[e] = p;
        sparseValues[e] = entry.value;
    }
    sparseBlockStart.clear();
    for (Index r = 0; r < m; ++r) {
        const std::size_t begin = std::size_t(sparseRowStart[std::size_t(r)]);
        const std::size_t end = std::size_t(sparseRowStart[std::size_t(r) + 1]);
        if (r > 0) {
            const std::size_t before = std::size_t(sparseRowStart[std::size_t(r) - 1]);
            const auto columns = sparseColumns.begin();
            if (end - begin == begin - before &&
                std::equal(columns + std::ptrdiff_t(before), columns + std::ptrdiff_t(begin),
                    columns + std::ptrdiff_t(begin))) {
                continue;
            }
        }
        sparseBlockStart.push_back(r);
    }
    sparseBlockStart.push_back(m);
    // Column r of U = P A^T is the combination of P's columns that row r of
    // A names.
    combineSparseRows(
        n, [this](Index p) { return covariance.col(activeColumns[std::size_t(p)]).data(); }, U);
}

template <typename SourceColumn>
void EKFImplementation::combineSparseRows(Index rows, SourceColumn sourceColumn, MatrixMap &destination) {
    for (std::size_t b = 0; b + 1 < sparseBlockStart.size(); ++b) {
        const Index first = sparseBlockStart[b];
        const Index count = sparseBlockStart[b + 1] - first;
        const Index begin = sparseRowStart[std::size_t(first)];
        const Index width = sparseRowStart[std::size_t(first) + 1] - begin;
        combineSources.clear();
        for (Index q = 0; q < width; ++q) combineSources.push_back(sourceColumn(sparseColumns[std::size_t(begin + q)]));
        combineWeights.clear();
        combineDestinations.clear();
        for (Index t = 0; t < count; ++t) {
            // A row without non-zeros (width 0) points one past its values,
            // possibly into an empty list: an address, never read.
            combineWeights.push_back(sparseValues.data() + sparseRowStart[std::size_t(first + t)]);
            combineDestinations.push_back(destination.col(first + t).data());
        }
        combineColumns(rows, combineSources.data(), width, combineWeights.data(), combineDestinations.data(), count);
    }
}

void EKFImplementation::visualInnovationProduct(
    const Eigen::Ref<const MatrixXd> &A, const MatrixMap &U, MatrixMap &S0t) {
    const Index m = A.rows();
    const Index c = Index(activeColumns.size());
    // U's rows at A's non-zero columns, transposed: m x c.
    MatrixMap Ut = visualRowsWork.view(m, c);
    for (Index p = 0; p < c; ++p) Ut.col(p) = U.row(activeColumns[std::size_t(p)]).transpose();
    if (visualProducts.denseDirect) {
        // A's active columns are still gathered.
        const MatrixMap Ac = gatheredJacobianWork.view(m, c);
        multiplyInto(S0t, Ut, Ac.transpose(), ProductMode::ASSIGN);
        return;
    }
    // Column r of U^T A^T combines the columns of Ut that row r of A names.
    combineSparseRows(m, [&Ut](Index p) { return Ut.col(p).data(); }, S0t);
}

void EKFImplementation::factorVisualInnovation(double variance) {
    const Index m = visualProducts.rows;
    MatrixMap S = innovationWork.view(m, m);
    S = visualInnovationWork.view(m, m).transpose();
    S.diagonal().array() += variance * s;
    factorization.compute(S);
    visualProducts.factoredVariance = variance;
}

double EKFImplementation::applyVisualProducts(double noiseStd) {
    const Index m = visualProducts.rows;
    const double variance = noiseStd * noiseStd;
    const VectorMap r = visualResidualWork.vector(m);
    if (parameters.odometry.useJosephForm) {
        // The Joseph form keeps the general update over H written out.
        const MatrixMap H = visualJacobianWork.view(m, visualProducts.width);
        const MatrixMap R = isotropicNoise(m, variance);
        formInnovationCovariance(H, R);
        formGain();
        applyInnovation(r);
        updateCovariance(H, R, true);
        return normalizeOrientations(false);
    }
    if (visualProducts.factoredVariance != variance) factorVisualInnovation(variance);
    if (sequence.active) {
        applySequenceProducts();
        return normalizeOrientations(false);
    }
    const MatrixMap U = visualCrossWork.view(n, m);
    MatrixMap X = visualSolvedWork.view(n, m);
    MatrixMap Y = visualScaledWork.view(n, m);
    VectorMap y = visualVectorWork.vector(m);
    // T applied to the columns of U and to r: the transpositions, in order,
    // turned into one permutation of the copy.
    const auto &transpositions = factorization.transpositionsP();
    pivotOrder.resize(std::size_t(m));
    for (Index i = 0; i < m; ++i) pivotOrder[std::size_t(i)] = i;
    for (Index i = 0; i < m; ++i) {
        std::swap(pivotOrder[std::size_t(i)], pivotOrder[std::size_t(transpositions.coeff(i))]);
    }
    for (Index i = 0; i < m; ++i) {
        X.col(i) = U.col(pivotOrder[std::size_t(i)]);
        y(i) = r(pivotOrder[std::size_t(i)]);
    }
    // X <- X L^-T, in row tiles whose packed blocks stay on the stack.
    const Index span = std::max<Index>(8, PRODUCT_TILE_BYTES / Index(sizeof(double) * std::max<Index>(m, 1)));
    for (Index i0 = 0; i0 < n; i0 += span) {
        factorization.matrixU().solveInPlace<Eigen::OnTheRight>(X.middleRows(i0, std::min<Index>(span, n - i0)));
    }
    factorization.matrixL().solveInPlace(y);
    // D^-1 with zero pivots left out, as the factorisation's own solve does.
    const auto D = factorization.vectorD();
    const double tolerance = std::numeric_limits<double>::min();
    for (Index i = 0; i < m; ++i) {
        if (std::abs(D(i)) > tolerance) {
            // One division per pivot, not per entry.
            Y.col(i) = X.col(i) * (1.0 / D(i));
        } else {
            Y.col(i).setZero();
        }
    }
    state.noalias() += Y * y;
    if (m <= LOW_RANK_MAX_DEPTH) {
        subtractSymmetricLowRank(covariance, Y, X);
    } else {
        multiplyIntoLowerTriangle(covariance, Y, X.transpose(), ProductMode::SUBTRACT);
        mirrorLowerTriangle(covariance);
    }
    covarianceChanged();
    return normalizeOrientations(false);
}

// ---- Update sequences -------------------------------------------------------

void EKFImplementation::beginUpdateSequence() {
    VELMORA_ASSERT(!sequence.active);
    // The Joseph form's apply works on the covariance written out.
    if (parameters.odometry.useJosephForm) return;
    if (sequence.starts.empty()) {
        sequence.starts.push_back(indexOf(EkfVariable::ORI));
        for (int i = 0; i < trailLength; ++i) sequence.starts.push_back(layout.trailOrientationIndex(i));
        sequence.blockOf.assign(std::size_t(n), -1);
        for (std::size_t b = 0; b < sequence.starts.size(); ++b) {
            for (Index t = 0; t < 4; ++t) sequence.blockOf[std::size_t(sequence.starts[b] + t)] = int(b);
        }
        sequence.factors.assign(sequence.starts.size(), Eigen::Matrix4d::Identity());
        sequence.changed.assign(sequence.starts.size(), false);
        sequence.placeOf.assign(std::size_t(n), -1);
        sequence.columns.reserve(std::size_t(SEQUENCE_MAX_COLUMNS));
        sequence.weights = MatrixXd::Zero(SEQUENCE_MAX_COLUMNS, SEQUENCE_MAX_COLUMNS);
    }
    // Products formed before describe the covariance written out.
    covarianceChanged();
    sequence.active = true;
}

void EKFImplementation::endUpdateSequence() {
    if (!sequence.active) return;
    foldSequenceColumns();
    settleOrientationFactors();
    sequence.active = false;
    covarianceChanged();
}

void EKFImplementation::formSequenceProducts(const Eigen::Ref<const MatrixXd> &A) {
    const Index m = A.rows();
    const Index k = A.cols();
    // The rows I of a = F^T A^T that can be non-zero: A's non-zero columns
    // (not-a-number counts as non-zero), each orientation block whole, since
    // F mixes within a block. They stay in increasing order.
    activeColumns.clear();
    Index added = 0;
    for (Index j = 0; j < k; ++j) {
        if (!(A.col(j).array() != 0.0).any()) continue;
        const int b = sequence.blockOf[std::size_t(j)];
        const Index first = b < 0 ? j : sequence.starts[std::size_t(b)];
        const Index last = b < 0 ? j : first + 3;
        for (Index t = first; t <= last; ++t) {
            activeColumns.push_back(t);
            if (sequence.placeOf[std::size_t(t)] < 0) ++added;
        }
        j = last;
    }
    // Past the cap the products with P0_C would cost more than a pass over
    // the covariance: Q is written out and becomes the new P0. A single
    // measurement wider than the cap gets room of its own.
    if (Index(sequence.columns.size()) + added > SEQUENCE_MAX_COLUMNS) {
        foldSequenceColumns();
        const Index wide = Index(activeColumns.size());
        if (wide > sequence.weights.rows()) sequence.weights.resize(wide, wide);
    }
    for (Index t : activeColumns) {
        if (sequence.placeOf[std::size_t(t)] >= 0) continue;
        const Index place = Index(sequence.columns.size());
        sequence.placeOf[std::size_t(t)] = place;
        sequence.columns.push_back(t);
        sequence.weights.row(place).head(place + 1).setZero();
        sequence.weights.col(place).head(place + 1).setZero();
    }
    const Index touched = Index(activeColumns.size());
    const Index c = Index(sequence.columns.size());

    // a at the rows I (I x m); a block's columns past A's width are zero.
    MatrixMap a = gatheredJacobianWork.view(touched, m);
    for (Index p = 0; p < touched; ++p) {
        const Index j = activeColumns[std::size_t(p)];
        if (j < k) {
            a.row(p) = A.col(j).transpose();
        } else {
            a.row(p).setZero();
        }
    }
    for (Index p = 0; p < touched;) {
        const int b = sequence.blockOf[std::size_t(activeColumns[std::size_t(p)])];
        if (b < 0) {
            ++p;
            continue;
        }
        if (sequence.changed[std::size_t(b)]) {
            const Eigen::Matrix4d Ft = sequence.factors[std::size_t(b)].transpose();
            for (Index r = 0; r < m; ++r) {
                const Vector4d v = a.block<4, 1>(p, r);
                a.block<4, 1>(p, r) = Ft * v;
            }
        }
        p += 4;
    }
    // V = Q a = P0_C (a_C - M P0[C, C] a_C) = P0_C g, a_C being a at the
    // places of C (zero outside I).
    MatrixMap g = sequenceGainWork.view(c, m);
    g.setZero();
    for (Index p = 0; p < touched; ++p) {
        g.row(sequence.placeOf[std::size_t(activeColumns[std::size_t(p)])]) = a.row(p);
    }
    if (c > 0) {
        MatrixMap corner = sequenceCornerWork.view(c, c);
        for (Index q = 0; q < c; ++q) {
            for (Index p = 0; p < c; ++p) {
                corner(p, q) = covariance(sequence.columns[std::size_t(p)], sequence.columns[std::size_t(q)]);
            }
        }
        MatrixMap t = sequenceSolvedWork.view(c, m);
        t.noalias() = corner * g;
        g.noalias() -= sequence.weights.topLeftCorner(c, c) * t;
    }
    MatrixMap V = visualCrossWork.view(n, m);
    combineSources.clear();
    for (Index p = 0; p < c; ++p) combineSources.push_back(covariance.col(sequence.columns[std::size_t(p)]).data());
    combineWeights.clear();
    combineDestinations.clear();
    for (Index r = 0; r < m; ++r) {
        combineWeights.push_back(g.col(r).data());
        combineDestinations.push_back(V.col(r).data());
    }
    combineColumns(n, combineSources.data(), c, combineWeights.data(), combineDestinations.data(), m);
    // S0^T = V^T a over the rows I.
    MatrixMap Vt = visualRowsWork.view(m, touched);
    for (Index p = 0; p < touched; ++p) Vt.col(p) = V.row(activeColumns[std::size_t(p)]).transpose();
    MatrixMap S0t = visualInnovationWork.view(m, m);
    multiplyInto(S0t, Vt, a, ProductMode::ASSIGN);
}

void EKFImplementation::applySequenceProducts() {
    const Index m = visualProducts.rows;
    const Index c = Index(sequence.columns.size());
    const MatrixMap V = visualCrossWork.view(n, m);
    const VectorMap r = visualResidualWork.vector(m);
    // The factorisation's solve leaves zero pivots out, as the written-out
    // apply does.
    VectorMap solved = visualVectorWork.vector(m);
    solved = factorization.solve(r);
    VectorMap step = sequenceStepWork.vector(n);
    step.noalias() = V * solved;
    applyOrientationFactors(step);
    state += step;
    // Q - V S^-1 V^T = P0 - P0_C (M + g S^-1 g^T) P0_C^T.
    const MatrixMap g = sequenceGainWork.view(c, m);
    MatrixMap h = sequenceSolvedWork.view(m, c);
    h = factorization.solve(g.transpose());
    sequence.weights.topLeftCorner(c, c).noalias() += g * h;
    visualProducts.formed = false;
}

void EKFImplementation::applyOrientationFactors(VectorMap &v) const {
    for (std::size_t b = 0; b < sequence.starts.size(); ++b) {
        if (!sequence.changed[b]) continue;
        const Vector4d part = v.segment<4>(sequence.starts[b]);
        v.segment<4>(sequence.starts[b]) = sequence.factors[b] * part;
    }
}

void EKFImplementation::foldSequenceColumns() {
    const Index c = Index(sequence.columns.size());
    if (c == 0) return;
    // P0_C copied out (the product writes the covariance), and P0_C M.
    MatrixMap B = gatheredCovarianceWork.view(n, c);
    for (Index p = 0; p < c; ++p) B.col(p) = covariance.col(sequence.columns[std::size_t(p)]);
    MatrixMap BM = sequenceCornerWork.view(n, c);
    multiplyInto(BM, B, sequence.weights.topLeftCorner(c, c), ProductMode::ASSIGN);
    if (c <= LOW_RANK_MAX_DEPTH) {
        subtractSymmetricLowRank(covariance, BM, B);
    } else {
        multiplyIntoLowerTriangle(covariance, BM, B.transpose(), ProductMode::SUBTRACT);
        mirrorLowerTriangle(covariance);
    }
    for (Index t : sequence.columns) sequence.placeOf[std::size_t(t)] = -1;
    sequence.columns.clear();
}

void EKFImplementation::settleOrientationFactors() {
    // P F^T: each changed block's columns combined by F's rows.
    bool any = false;
    MatrixMap C = normalizationWork.view(n, 4);
    for (std::size_t b = 0; b < sequence.starts.size(); ++b) {
        if (!sequence.changed[b]) continue;
        any = true;
        const Index start = sequence.starts[b];
        // Column t of F^T is row t of F: the weights of result column t.
        const Eigen::Matrix4d Ft = sequence.factors[b].transpose();
        combineSources.clear();
        combineWeights.clear();
        combineDestinations.clear();
        for (Index t = 0; t < 4; ++t) {
            combineSources.push_back(covariance.col(start + t).data());
            combineWeights.push_back(Ft.col(t).data());
            combineDestinations.push_back(C.col(t).data());
        }
        combineColumns(n, combineSources.data(), 4, combineWeights.data(), combineDestinations.data(), 4);
        covariance.middleCols<4>(start) = C;
    }
    if (any) {
        // F (P F^T), in the lower triangle: per column, the blocks that
        // reach the diagonal or below; then mirrored for exact symmetry.
        for (Index j = 0; j < n; ++j) {
            for (std::size_t b = 0; b < sequence.starts.size(); ++b) {
                const Index start = sequence.starts[b];
                if (!sequence.changed[b] || start + 3 < j) continue;
                const Vector4d part = covariance.block<4, 1>(start, j);
                covariance.block<4, 1>(start, j) = sequence.factors[b] * part;
            }
        }
        mirrorLowerTriangle(covariance);
    }
    std::fill(sequence.factors.begin(), sequence.factors.end(), Eigen::Matrix4d::Identity());
    std::fill(sequence.changed.begin(), sequence.changed.end(), false);
}

// ---- Trail ---------------------------------------------------------------------

void EKFImplementation::copyState(VectorXd &x, MatrixXd &P) const {
    requireExplicitCovariance();
    const int N = indexOf(EkfVariable::CAM);
    x = state.head(N);
    P = covariance.topLeftCorner(N, N);
}

void EKFImplementation::setTrailState(const VectorXd &x, const MatrixXd &P) {
    const int N = indexOf(EkfVariable::CAM);
    VELMORA_ASSERT(x.size() >= N && P.rows() >= N && P.cols() >= N);
    state.head(N) = x.head(N);
    covariance.topLeftCorner(N, N) = P.topLeftCorner(N, N);
    covarianceChanged();
    trailTimeStamps.clear();
}

double EKFImplementation::getTimeShift() const {
    const int sft = indexOf(EkfVariable::SFT);
    return sft < 0 ? 0.0 : state(sft);
}

void EKFImplementation::shiftToPosition(const Vector3d &p) {
    const Vector3d d = p - getPosition();
    state.segment<3>(indexOf(EkfVariable::POS)) += d;
    for (int i = 0; i < trailLength; ++i) state.segment<3>(layout.trailPositionIndex(i)) += d;
}

void EKFImplementation::resetPose(const Vector3d &p, const Vector4d &q, int i) {
    checkTrailIndex(i);
    const int reference = i < 0 ? -1 : i;
    const Vector4d qr = getTrailOrientation(reference);
    const Vector3d pr = getTrailPosition(reference);
    const Vector4d delta = toVector(toQuaternion(qr).conjugate() * toQuaternion(q));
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

MatrixXd EKFImplementation::copyLastSparseMatrix() const {
    if (augmentMatrices.empty()) util::throwInvalidSubscript();
    return augmentMatrices.back().toDense();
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
    if (sequence.active) {
        // Gathered into F, applied when the sequence ends: J F, written as
        // (F - u (u^T F)) / |q|.
        const std::size_t b = std::size_t(sequence.blockOf[std::size_t(start)]);
        Eigen::Matrix4d &F = sequence.factors[b];
        const Eigen::RowVector4d uF = u.transpose() * F;
        F = (F - u * uF) / std::sqrt(q2);
        sequence.changed[b] = true;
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

bool EKFImplementation::isPositiveSemiDefinite() {
    requireExplicitCovariance();
    const Eigen::SelfAdjointEigenSolver<MatrixXd> solver(covariance, Eigen::EigenvaluesOnly);
    if (solver.info() != Eigen::Success) {
        util::logWarn("isPositiveSemiDefinite(): EigenSolver failed.");
        return false;
    }
    return !(solver.eigenvalues().array() < 0.0).any();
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

int gravityAlignmentColumns(const EkfStateLayout &layout) {
    const int bat = layout.index(EkfVariable::BAT);
    return bat >= 0 ? bat + 3 : layout.index(EkfVariable::BAA) + 3;
}

Eigen::Vector3d gravityAlignmentModel(const Eigen::VectorXd &x, const EkfStateLayout &layout,
    const Eigen::Vector3d &meanAcc, double gravity, Eigen::Ref<Eigen::MatrixXd> jacobian) {
    const int ori = layout.index(EkfVariable::ORI);
    const int baa = layout.index(EkfVariable::BAA);
    const int bat = layout.index(EkfVariable::BAT);
    VELMORA_ASSERT(jacobian.rows() == 3 && jacobian.cols() == gravityAlignmentColumns(layout));
    std::array<Eigen::Matrix3d, 4> dR;
    const Eigen::Matrix3d R = util::quaternionToRotationMatrixWithJacobian(x.segment<4>(ori), dR);
    Eigen::Vector3d a = meanAcc;
    if (bat >= 0) a = a.cwiseProduct(x.segment<3>(bat));
    jacobian.setZero();
    jacobian.block<3, 3>(0, baa).setIdentity();
    if (bat >= 0) jacobian.block<3, 3>(0, bat) = -meanAcc.asDiagonal().toDenseMatrix();
    for (int j = 0; j < 4; ++j) jacobian.col(ori + j) = gravity * dR[std::size_t(j)].col(2);
    return x.segment<3>(baa) - a + gravity * R.col(2);
}

} // namespace odometry
