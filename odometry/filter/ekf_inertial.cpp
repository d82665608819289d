#include "odometry/filter/ekf_inertial.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "core/util/rotation.hpp"
#include "odometry/filter/ekf_variable.hpp"

#include <Eigen/Cholesky>

#include <algorithm>
#include <array>
#include <cmath>

namespace odometry {
namespace {

using Eigen::Matrix3d;
using Eigen::Matrix4d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;

// POS, VEL and ORI, the first ten entries: the only rows in which the
// transition differs from the identity.
constexpr int MOVING_ROWS = 10;
constexpr int NOISE_SIZE = 12;
// Process-noise components (see the header).
constexpr int ACC_NOISE = 0;
constexpr int GYRO_NOISE = 3;
constexpr int GYRO_BIAS_NOISE = 6;
constexpr int ACC_BIAS_NOISE = 9;

// Omega(w): left multiplication by the pure quaternion (0, w), acting on
// (w, x, y, z).
Matrix4d omegaMatrix(const Vector3d &w) {
    Matrix4d M;
    M << 0, -w.x(), -w.y(), -w.z(),
        w.x(), 0, -w.z(), w.y(),
        w.y(), w.z(), 0, -w.x(),
        w.z(), -w.y(), w.x(), 0;
    return M;
}

// Phi = exp(-k Omega(w)) with k = dt / 2, the rotation of one step with the
// corrected rate w. Omega(w)^2 = -|w|^2 I gives the closed form
// cos(theta) I - k sinc(theta) Omega(w) with theta = k |w|; for w = 0 it is
// exactly the identity.
Matrix4d rotationStep(const Vector3d &w, double dt) {
    const double k = 0.5 * dt;
    const double theta = k * w.norm();
    // sin(theta) / theta is exact to rounding for every theta > 0.
    const double sinc = theta > 0.0 ? std::sin(theta) / theta : 1.0;
    return std::cos(theta) * Matrix4d::Identity() - (k * sinc) * omegaMatrix(w);
}

// The corrected specific force of a reading: BAT o acc - BAA, or acc - BAA
// without a BAT block (bat < 0).
Vector3d correctedForce(const Vector3d &acc, const Eigen::Ref<const VectorXd> &x, int bat, int baa) {
    Vector3d a = acc;
    if (bat >= 0) a = a.cwiseProduct(x.segment<3>(bat));
    return a - x.segment<3>(baa);
}

// Moves POS, VEL and ORI of x over dt: q' = Phi q, and the corrected specific
// forces a0 and a1 (IMU frame) at the two ends of the interval, each rotated
// into the world with the orientation of its own time; the trapezoid of the
// two plus gravity is the acceleration over the step. q' is not renormalised.
// Nothing else of x is read or written.
void moveMean(Eigen::Ref<VectorXd> x, int pos, int vel, int ori, double dt, const Matrix4d &Phi, const Vector3d &a0,
    const Vector3d &a1, double gravityMagnitude) {
    const Vector4d q = x.segment<4>(ori);
    const Vector4d qNew = Phi * q;
    const Matrix3d R0t = util::quaternionToRotationMatrix(q).transpose();
    const Matrix3d R1t = util::quaternionToRotationMatrix(qNew).transpose();
    const Vector3d gravity(0.0, 0.0, -gravityMagnitude);
    const Vector3d acceleration = 0.5 * (R0t * a0 + R1t * a1) + gravity;
    x.segment<3>(pos) += dt * x.segment<3>(vel) + (0.5 * dt * dt) * acceleration;
    x.segment<3>(vel) += dt * acceleration;
    x.segment<4>(ori) = qNew;
}

// Where the inertial blocks start in the state (bat -1 when absent), looked
// up once per step.
struct InertialBlocks {
    int pos, vel, ori, bga, baa, bat;

    explicit InertialBlocks(const EkfStateLayout &layout)
        : pos(layout.index(EkfVariable::POS)), vel(layout.index(EkfVariable::VEL)),
          ori(layout.index(EkfVariable::ORI)), bga(layout.index(EkfVariable::BGA)),
          baa(layout.index(EkfVariable::BAA)), bat(layout.index(EkfVariable::BAT)) {}
};

// What the moving step's transition and noise input are formed from: the
// orientation q at the start of the interval, the step's rotation Phi, the
// transposed rotations at both ends with the derivatives of R(q) and R(q')
// by the quaternions' components, and the corrected specific forces.
struct MovingStepTerms {
    Vector4d q;
    Matrix4d Phi;
    std::array<Matrix3d, 4> dR0;
    std::array<Matrix3d, 4> dR1;
    Matrix3d R0t;
    Matrix3d R1t;
    Vector3d a0;
    Vector3d a1;
};

// The transition F and noise input G of a moving step of dt seconds over
// its terms; (acc0, acc1) are the raw readings at the interval's ends.
template <int N>
void movingTransition(const VioParameters &p, const InertialBlocks &blocks, double dt, const MovingStepTerms &m,
    const Vector3d &acc0, const Vector3d &acc1, Eigen::Matrix<double, N, N> &F,
    Eigen::Matrix<double, N, NOISE_SIZE> &G) {
    const auto [pos, vel, ori, bga, baa, bat] = blocks;
    const double k = 0.5 * dt;
    const double halfDt2 = 0.5 * dt * dt;

    F.setIdentity();
    G.setZero();
    // A decaying bias decays in the transition too, or the covariance would
    // describe a bias that keeps its value while the mean fades.
    if (p.accelerometerBiasRandomWalk > 0 && p.accelerometerBiasDecayRate > 0) {
        F.template block<3, 3>(baa, baa) *= std::exp(-p.accelerometerBiasDecayRate * dt);
    }
    if (p.gyroscopeBiasRandomWalk > 0 && p.gyroscopeBiasDecayRate > 0) {
        F.template block<3, 3>(bga, bga) *= std::exp(-p.gyroscopeBiasDecayRate * dt);
    }
    F.template block<3, 3>(pos, vel) = dt * Matrix3d::Identity();
    F.template block<4, 4>(ori, ori) = m.Phi;

    // Derivatives of the acceleration; the velocity takes dt times each, the
    // position dt^2 / 2 times each. D_e: column j is d(R(q)^T a_e)/dq_j.
    Eigen::Matrix<double, 3, 4> D0, D1;
    for (int j = 0; j < 4; ++j) {
        D0.col(j) = m.dR0[std::size_t(j)].transpose() * m.a0;
        D1.col(j) = m.dR1[std::size_t(j)].transpose() * m.a1;
    }
    const Eigen::Matrix<double, 3, 4> byOrientation = 0.5 * (D0 + D1 * m.Phi);
    const Matrix3d meanRotation = 0.5 * (m.R0t + m.R1t);
    const auto setAcceleration = [&](int column, const auto &derivative) {
        F.block(vel, column, 3, derivative.cols()) = dt * derivative;
        F.block(pos, column, 3, derivative.cols()) = halfDt2 * derivative;
    };
    setAcceleration(ori, byOrientation);
    setAcceleration(baa, Matrix3d(-meanRotation));
    if (bat >= 0) {
        setAcceleration(bat, Matrix3d(0.5 * (m.R0t * acc0.asDiagonal() + m.R1t * acc1.asDiagonal())));
    }

    // Accelerometer noise on the interval's specific force.
    G.template block<3, 3>(vel, ACC_NOISE) = dt * meanRotation;
    G.template block<3, 3>(pos, ACC_NOISE) = halfDt2 * meanRotation;
    // Gyroscope noise n enters as the rotation exp(-k Omega(n)) applied to q
    // before the step: its column i is Phi A_i q with A_i = -k dOmega/dw_i.
    // The rate columns of F reuse it, which is the derivative of Phi(w) q to
    // first order in the step's half-angle; it reaches the acceleration
    // through the end orientation.
    for (int i = 0; i < 3; ++i) {
        G.template block<4, 1>(ori, GYRO_NOISE + i) = -k * (m.Phi * (omegaMatrix(Vector3d::Unit(i)) * m.q));
    }
    const Eigen::Matrix<double, 3, 3> rateAcceleration = 0.5 * D1 * G.template block<4, 3>(ori, GYRO_NOISE);
    G.template block<3, 3>(vel, GYRO_NOISE) = dt * rateAcceleration;
    G.template block<3, 3>(pos, GYRO_NOISE) = halfDt2 * rateAcceleration;
    // The bias enters the rate with the opposite sign of the noise.
    F.template block<4, 3>(ori, bga) = -G.template block<4, 3>(ori, GYRO_NOISE);
    F.template block<3, 3>(vel, bga) = -G.template block<3, 3>(vel, GYRO_NOISE);
    F.template block<3, 3>(pos, bga) = -G.template block<3, 3>(pos, GYRO_NOISE);
    G.template block<3, 3>(bga, GYRO_BIAS_NOISE).setIdentity();
    G.template block<3, 3>(baa, ACC_BIAS_NOISE).setIdentity();
}

// The moving step on the inertial part of x (see the header), with its
// transition F and noise input G. (gyro0, acc0) is the reading at the start
// of the interval, (gyro1, acc1) the one at its end.
template <int N>
void movingStep(const VioParameters &p, const EkfStateLayout &layout, double dt, const Vector3d &gyro0,
    const Vector3d &acc0, const Vector3d &gyro1, const Vector3d &acc1, VectorXd &x, Eigen::Matrix<double, N, N> &F,
    Eigen::Matrix<double, N, NOISE_SIZE> &G) {
    const InertialBlocks blocks(layout);
    const auto [pos, vel, ori, bga, baa, bat] = blocks;

    // Rotation with the interval's mean rate.
    MovingStepTerms m;
    m.q = x.segment<4>(ori);
    const Vector3d w = 0.5 * (gyro0 + gyro1) - x.segment<3>(bga);
    m.Phi = rotationStep(w, dt);
    const Vector4d qNew = m.Phi * m.q;

    m.R0t = util::quaternionToRotationMatrixWithJacobian(m.q, m.dR0).transpose();
    m.R1t = util::quaternionToRotationMatrixWithJacobian(qNew, m.dR1).transpose();
    m.a0 = correctedForce(acc0, x, bat, baa);
    m.a1 = correctedForce(acc1, x, bat, baa);

    moveMean(x, pos, vel, ori, dt, m.Phi, m.a0, m.a1, p.gravityMagnitude);
    if (p.accelerometerBiasRandomWalk > 0 && p.accelerometerBiasDecayRate > 0) {
        x.segment<3>(baa) *= std::exp(-p.accelerometerBiasDecayRate * dt);
    }
    if (p.gyroscopeBiasRandomWalk > 0 && p.gyroscopeBiasDecayRate > 0) {
        x.segment<3>(bga) *= std::exp(-p.gyroscopeBiasDecayRate * dt);
    }
    movingTransition(p, blocks, dt, m, acc0, acc1, F, G);
}

template <int N>
class EKFInertialImpl final : public EKFInertial {
public:
    EKFInertialImpl(const Parameters &parameters, const MatrixXd &covariance)
        : parameters(parameters),
          stateSize(int(covariance.rows())),
          s(parameters.odometry.covarianceScale * parameters.odometry.covarianceScale),
          scratch(covariance) {
        VELMORA_ASSERT(stateSize >= N && covariance.cols() == stateSize);
        processNoise.setZero();
        transitionMatrix.setZero();
        noiseInputMatrix.setZero();
    }

    void predict(double dt, const Vector3d &previousGyro, const Vector3d &previousAcc, const Vector3d &gyro,
        const Vector3d &acc, bool stationary, VectorXd &state, MatrixXd &covariance,
        const EkfStateLayout &layout) override {
        VELMORA_ASSERT(state.size() == stateSize && covariance.rows() == stateSize &&
            covariance.cols() == stateSize && layout.index(EkfVariable::CAM) == N);
        const VioParameters &p = parameters.odometry;
        const int bga = layout.index(EkfVariable::BGA);
        const int baa = layout.index(EkfVariable::BAA);
        setWhiteNoise(ACC_NOISE, p.accelerometerNoiseStd, dt);
        setWhiteNoise(GYRO_NOISE, p.gyroscopeNoiseStd, dt);
        setBiasNoise(ACC_BIAS_NOISE, p.accelerometerBiasRandomWalk, p.accelerometerBiasDecayRate, dt);
        setBiasNoise(GYRO_BIAS_NOISE, p.gyroscopeBiasRandomWalk, p.gyroscopeBiasDecayRate, dt);

        if (stationary && p.freezeWhenStationary) {
            // F = I and G holds only the bias columns: F P F^T + G Q G^T adds
            // the bias noise to the bias diagonals and changes nothing else.
            transitionMatrix.setIdentity();
            noiseInputMatrix.setZero();
            noiseInputMatrix.template block<3, 3>(bga, GYRO_BIAS_NOISE).setIdentity();
            noiseInputMatrix.template block<3, 3>(baa, ACC_BIAS_NOISE).setIdentity();
            covariance.template block<3, 3>(bga, bga) +=
                processNoise.template block<3, 3>(GYRO_BIAS_NOISE, GYRO_BIAS_NOISE);
            covariance.template block<3, 3>(baa, baa) +=
                processNoise.template block<3, 3>(ACC_BIAS_NOISE, ACC_BIAS_NOISE);
            return;
        }

        movingStep<N>(p, layout, dt, previousGyro, previousAcc, gyro, acc, state, transitionMatrix, noiseInputMatrix);
        // Decaying biases add their own rows to those that differ from the
        // identity.
        const bool decaying = (p.accelerometerBiasRandomWalk > 0 && p.accelerometerBiasDecayRate > 0) ||
            (p.gyroscopeBiasRandomWalk > 0 && p.gyroscopeBiasDecayRate > 0);
        movingRows = decaying ? baa + 3 : MOVING_ROWS;
        propagateCovariance(covariance);
    }

    MatrixXd getTransitionMatrix() override {
        MatrixXd transition = MatrixXd::Identity(stateSize, stateSize);
        transition.topLeftCorner<N, N>() = transitionMatrix;
        return transition;
    }

private:
    // Q block of a sensor's white noise. The noise parameters are densities
    // (per square root of a hertz), as data sheets and calibrations give
    // them: a reading held over dt carries the variance density^2 / dt, so
    // the velocity and angle noise one second accumulates does not depend on
    // the IMU's rate.
    void setWhiteNoise(int start, double density, double dt) {
        processNoise.template block<3, 3>(start, start) = (density * density * s / dt) * Matrix3d::Identity();
    }

    // Q block of a bias random walk with density sigma (per square root of a
    // second) and a decay rate: the variance an Ornstein-Uhlenbeck process
    // gains over dt, sigma^2 (1 - exp(-2 rate dt)) / (2 rate), which tends to
    // sigma^2 dt as the rate goes to 0 (a plain random walk).
    void setBiasNoise(int start, double sigma, double rate, double dt) {
        if (!(sigma > 0)) return;
        double variance = sigma * sigma * s;
        variance *= rate > 0 ? -std::expm1(-2.0 * rate * dt) / (2.0 * rate) : dt;
        processNoise.template block<3, 3>(start, start) = variance * Matrix3d::Identity();
    }

    // The non-zeros of F's moving rows and of G's columns, for the sparse
    // products below: of F's 170 to 200 entries in those rows about 70 are
    // non-zero, of G's 12 columns none has more than 7.
    void gatherNonZeros() {
        for (int r = 0; r < movingRows; ++r) {
            SparseVector &row = transitionRows[std::size_t(r)];
            row.count = 0;
            for (int k = 0; k < N; ++k) row.push(k, transitionMatrix(r, k));
        }
        for (int j = 0; j < NOISE_SIZE; ++j) {
            SparseVector &column = noiseColumns[std::size_t(j)];
            column.count = 0;
            for (int i = 0; i < N; ++i) column.push(i, noiseInputMatrix(i, j));
        }
    }

    void propagateCovariance(MatrixXd &covariance) {
        gatherNonZeros();
        // C = P_II F^T, then F C: F is the identity outside its moving rows,
        // so only the first MOVING_ROWS columns of C and rows of F C differ
        // from their sources.
        const Eigen::Matrix<double, N, N> inertial = covariance.topLeftCorner<N, N>();
        Eigen::Matrix<double, N, N> C = inertial;
        for (int c = 0; c < movingRows; ++c) {
            const SparseVector &row = transitionRows[std::size_t(c)];
            C.col(c).setZero();
            for (int e = 0; e < row.count; ++e) C.col(c) += row.value[e] * inertial.col(row.index[e]);
        }
        Eigen::Matrix<double, N, N> FPF = C;
        for (int r = 0; r < movingRows; ++r) {
            const SparseVector &row = transitionRows[std::size_t(r)];
            FPF.row(r).setZero();
            for (int e = 0; e < row.count; ++e) FPF.row(r) += row.value[e] * C.row(row.index[e]);
        }
        // G Q G^T with the diagonal Q: one outer product per noise column.
        for (int j = 0; j < NOISE_SIZE; ++j) {
            const double q = processNoise(j, j);
            if (q == 0.0) continue;
            const SparseVector &column = noiseColumns[std::size_t(j)];
            for (int a = 0; a < column.count; ++a) {
                for (int b = 0; b < column.count; ++b) {
                    FPF(column.index[a], column.index[b]) += q * column.value[a] * column.value[b];
                }
            }
        }
        auto block = covariance.topLeftCorner<N, N>();
        block.template triangularView<Eigen::Lower>() = FPF;
        block.template triangularView<Eigen::StrictlyUpper>() = FPF.transpose();

        const Eigen::Index rest = stateSize - N;
        if (rest == 0) return;
        // Only the first MOVING_ROWS columns of P_RI (rows of P_IR) change.
        // Like the inertial block, the lower block P_RI F^T is formed and
        // mirrored into P_IR: half the work of two products, and exact
        // symmetry. scratch has this one shape from the first step on.
        scratch.resize(rest, movingRows);
        for (int r = 0; r < movingRows; ++r) {
            const SparseVector &row = transitionRows[std::size_t(r)];
            auto column = scratch.col(r);
            column.setZero();
            for (int e = 0; e < row.count; ++e) {
                column.noalias() += row.value[e] * covariance.col(row.index[e]).tail(rest);
            }
        }
        covariance.block(N, 0, rest, movingRows) = scratch;
        covariance.block(0, N, movingRows, rest) = scratch.transpose();
    }

    struct SparseVector {
        int count = 0;
        std::array<int, N> index{};
        std::array<double, N> value{};
        // Not-a-number counts as non-zero so that it reaches the result.
        void push(int i, double v) {
            if (v == 0.0) return;
            index[std::size_t(count)] = i;
            value[std::size_t(count)] = v;
            ++count;
        }
    };

    const Parameters &parameters;
    const int stateSize;
    // covarianceScale^2.
    const double s;
    // Work space of the cross-block products; no meaning between steps.
    MatrixXd scratch;
    Eigen::Matrix<double, NOISE_SIZE, NOISE_SIZE> processNoise;
    Eigen::Matrix<double, N, N> transitionMatrix;
    Eigen::Matrix<double, N, NOISE_SIZE> noiseInputMatrix;
    // Rows of F that differ from the identity in the current step.
    int movingRows = MOVING_ROWS;
    std::array<SparseVector, N> transitionRows;
    std::array<SparseVector, NOISE_SIZE> noiseColumns;
};

// The unscented strategy (see the header). Buffers are sized at construction
// and reused; a step allocates nothing.
class UKFInertialImpl final : public EKFInertial {
public:
    UKFInertialImpl(const Parameters &parameters, const MatrixXd &covariance)
        : stateSize(int(covariance.rows())),
          augmentedSize(stateSize + AUGMENTED_NOISE),
          s(parameters.odometry.covarianceScale * parameters.odometry.covarianceScale),
          accelerometerNoise(parameters.odometry.accelerometerNoiseStd),
          gyroscopeNoise(parameters.odometry.gyroscopeNoiseStd),
          gravityMagnitude(parameters.odometry.gravityMagnitude),
          gyroscopeBiasWalk(parameters.odometry.gyroscopeBiasRandomWalk),
          accelerometerBiasWalk(parameters.odometry.accelerometerBiasRandomWalk),
          augmentedMean(VectorXd::Zero(augmentedSize)),
          augmentedCovariance(MatrixXd::Zero(augmentedSize, augmentedSize)),
          choleskyFactor(augmentedSize),
          factor(augmentedSize, augmentedSize),
          sigmaPoint(augmentedSize),
          propagatedSigmaPoints(stateSize, 2 * augmentedSize),
          meanShift(stateSize),
          pivotScale(augmentedSize) {
        VELMORA_ASSERT(covariance.cols() == stateSize);
    }

    void predict(double dt, const Vector3d &previousGyro, const Vector3d &previousAcc, const Vector3d &gyro,
        const Vector3d &acc, bool, VectorXd &state, MatrixXd &covariance, const EkfStateLayout &layout) override {
        const int n = stateSize;
        const int L = augmentedSize;
        VELMORA_ASSERT(state.size() == n && covariance.rows() == n && covariance.cols() == n &&
            layout.index(EkfVariable::CAM) <= n);
        augmentedMean.head(n) = state;
        augmentedCovariance.topLeftCorner(n, n) = covariance;
        // White noise of one reading held over dt: density^2 / dt, in the
        // filter's scale like the state block.
        augmentedCovariance.diagonal().segment<3>(n + ACC_ROWS).setConstant(
            accelerometerNoise * accelerometerNoise * s / dt);
        augmentedCovariance.diagonal().segment<3>(n + GYRO_ROWS).setConstant(
            gyroscopeNoise * gyroscopeNoise * s / dt);

        const Motion motion{InertialBlocks(layout), dt, previousGyro, previousAcc, gyro, acc, n, gravityMagnitude};
        if (!factorize()) {
            // Without a square root there are no sigma points: the mean moves
            // as with no uncertainty and the covariance stays as it was, so
            // the filter goes on with a finite state and the next update or
            // reset can mend the covariance.
            ++failedSteps;
            if (failedSteps % FAILURE_WARNING_INTERVAL == 1) {
                util::logWarn("Unscented propagation: the covariance is not positive semi-definite (%ld steps so "
                              "far); the state was propagated without its covariance",
                    failedSteps);
            }
            sigmaPoint = augmentedMean;
            motion.apply(sigmaPoint);
            state = sigmaPoint.head(n);
            return;
        }

        // Sigma points m +- sqrt(L) C(:, j) of the true covariance P / s
        // (the filter keeps P multiplied by s): spread by the stored P they
        // would lie sqrt(s) times too far out, where the motion's curvature
        // is not the state's. Columns hold the propagated points' deviations
        // from the prior mean, so that rows the motion does not touch (trail,
        // extra vectors, biases) come back as exact opposites.
        const double spread = std::sqrt(double(L) / s);
        for (int j = 0; j < 2 * L; ++j) {
            const double sign = j < L ? spread : -spread;
            sigmaPoint = augmentedMean + sign * factor.col(j < L ? j : j - L);
            motion.apply(sigmaPoint);
            propagatedSigmaPoints.col(j) = sigmaPoint.head(n) - augmentedMean.head(n);
        }
        meanShift = propagatedSigmaPoints.rowwise().sum() / double(2 * L);
        state += meanShift;
        // Centred points: one matrix product gives the covariance, with equal
        // weights 1 / (2L) and back in the filter's scale.
        propagatedSigmaPoints.colwise() -= meanShift;
        covariance.setZero();
        covariance.selfadjointView<Eigen::Lower>().rankUpdate(propagatedSigmaPoints, s / double(2 * L));
        covariance.triangularView<Eigen::StrictlyUpper>() = covariance.transpose();
        // The biases wander as random walks. The sigma points carry them
        // unchanged, so without this the bias variance could only shrink
        // with every update and the filter would grow sure of biases that
        // drift: the walk's variance over dt is added as the linearised
        // strategy adds it (its decay aside: the points keep biases as they
        // are).
        addBiasWalk(covariance, layout.index(EkfVariable::BGA), gyroscopeBiasWalk, dt);
        addBiasWalk(covariance, layout.index(EkfVariable::BAA), accelerometerBiasWalk, dt);
    }

    // This strategy has no transition matrix.
    MatrixXd getTransitionMatrix() override { return MatrixXd(0, 0); }

private:
    void addBiasWalk(MatrixXd &covariance, int start, double sigma, double dt) const {
        if (start < 0 || !(sigma > 0)) return;
        covariance.diagonal().segment<3>(start).array() += sigma * sigma * s * dt;
    }

    // The augmented rows after the state: accelerometer, then gyroscope
    // white noise, each zero-mean.
    static constexpr int AUGMENTED_NOISE = 6;
    static constexpr int ACC_ROWS = 0;
    static constexpr int GYRO_ROWS = 3;
    // The first failed step warns, then every this many.
    static constexpr long FAILURE_WARNING_INTERVAL = 1000;

    // The motion of one step applied to an augmented point: the linearised
    // strategy's mean step with the point's own biases and noise rows, and
    // without bias decay. Rows other than POS, VEL and ORI stay as they are.
    // A point's quaternion lies off the unit sphere by up to sqrt(L) times
    // the orientation's deviation, and R(q) of such a quaternion scales the
    // specific force by |q|^2: averaged over the points, for a force that is
    // mostly gravity's reaction, a spurious upward acceleration of gravity
    // times the trace of the quaternion's variance.
    // The forces are therefore rotated with the point's unit quaternion; q'
    // itself keeps the point's length (Phi is orthogonal).
    struct Motion {
        InertialBlocks blocks;
        double dt;
        const Vector3d &gyro0, &acc0, &gyro1, &acc1;
        int n;
        double gravityMagnitude;

        void apply(VectorXd &point) const {
            const auto [pos, vel, ori, bga, baa, bat] = blocks;
            const Vector3d accNoise = point.segment<3>(n + ACC_ROWS);
            const Vector3d gyroNoise = point.segment<3>(n + GYRO_ROWS);
            const Vector3d w = 0.5 * (gyro0 + gyro1) - point.segment<3>(bga) + gyroNoise;
            const Vector3d a0 = correctedForce(acc0, point, bat, baa) + accNoise;
            const Vector3d a1 = correctedForce(acc1, point, bat, baa) + accNoise;
            const double length = point.segment<4>(ori).norm();
            if (!(length > 0)) {
                moveMean(point, pos, vel, ori, dt, rotationStep(w, dt), a0, a1, gravityMagnitude);
                return;
            }
            point.segment<4>(ori) /= length;
            moveMean(point, pos, vel, ori, dt, rotationStep(w, dt), a0, a1, gravityMagnitude);
            point.segment<4>(ori) *= length;
        }
    };

    // factor = a square root of augmentedCovariance (factor factor^T equals
    // it). The filter's covariance is only semi-definite by design (no
    // variance along a quaternion's own direction, a new trail pose equal to
    // the current one), where a plain Cholesky factorisation breaks down:
    // the pivoted L D L^T one gives P^T L sqrt(D). Its own status is not
    // used: it reports a failure whenever an exactly zero pivot precedes a
    // non-zero one, which rounding produces on any semi-definite matrix.
    // Instead, a pivot that is negative beyond rounding, or not finite, means
    // the matrix is not a covariance.
    bool factorize() {
        choleskyFactor.compute(augmentedCovariance);
        const auto &D = choleskyFactor.vectorD();
        const auto &permutation = choleskyFactor.transpositionsP();
        // Pivot k comes from the diagonal entry permutation(k). The filter's
        // updates leave the covariance indefinite by a tiny share of its
        // entries (P - K H P in rounding arithmetic), and the
        // factorisation's own rounding scales with the largest entry: such
        // pivots count as zero.
        pivotScale = augmentedCovariance.diagonal().cwiseAbs();
        const double floor = ROUNDING_FLOOR * pivotScale.maxCoeff();
        pivotScale = permutation * pivotScale;
        for (int k = 0; k < augmentedSize; ++k) {
            const double d = D(k);
            if (!std::isfinite(d) || d < -(PIVOT_TOLERANCE * pivotScale(k) + floor)) return false;
        }
        factor = choleskyFactor.matrixL();
        for (int k = 0; k < augmentedSize; ++k) factor.col(k) *= std::sqrt(std::max(D(k), 0.0));
        factor = permutation.transpose() * factor;
        return true;
    }

    // A negative pivot down to this share of its diagonal entry, plus this
    // share of the largest diagonal entry, is taken for rounding.
    static constexpr double PIVOT_TOLERANCE = 1e-6;
    static constexpr double ROUNDING_FLOOR = 1e-12;

    const int stateSize;
    const int augmentedSize;
    // covarianceScale^2.
    const double s;
    // White-noise densities, read once: the strategy keeps no reference to
    // the parameters.
    const double accelerometerNoise;
    const double gyroscopeNoise;
    const double gravityMagnitude;
    // Bias random-walk densities (per square root of a second).
    const double gyroscopeBiasWalk;
    const double accelerometerBiasWalk;
    VectorXd augmentedMean;
    MatrixXd augmentedCovariance;
    Eigen::LDLT<MatrixXd> choleskyFactor;
    MatrixXd factor;
    VectorXd sigmaPoint;
    MatrixXd propagatedSigmaPoints;
    VectorXd meanShift;
    VectorXd pivotScale;
    long failedSteps = 0;
};

template <int N>
void linearizedStepOfSize(const Parameters &parameters, const EkfStateLayout &layout, double dt,
    const Vector3d &gyro0, const Vector3d &acc0, const Vector3d &gyro, const Vector3d &acc, VectorXd &state,
    MatrixXd &transition, MatrixXd &noiseInput) {
    Eigen::Matrix<double, N, N> F;
    Eigen::Matrix<double, N, NOISE_SIZE> G;
    movingStep<N>(parameters.odometry, layout, dt, gyro0, acc0, gyro, acc, state, F, G);
    transition = F;
    noiseInput = G;
}

} // namespace

std::unique_ptr<EKFInertial> createEKFInertial(
    const Parameters &parameters, const MatrixXd &covariance, const EkfStateLayout &layout) {
    // The strategies' fixed blocks assume POS, VEL and ORI first.
    VELMORA_ASSERT(layout.index(EkfVariable::BGA) == MOVING_ROWS);
    if (parameters.odometry.useUnscentedPropagation) return std::make_unique<UKFInertialImpl>(parameters, covariance);
    const int inertialSize = layout.index(EkfVariable::CAM);
    switch (inertialSize) {
    case 16: return std::make_unique<EKFInertialImpl<16>>(parameters, covariance);
    case 17: return std::make_unique<EKFInertialImpl<17>>(parameters, covariance);
    case 19: return std::make_unique<EKFInertialImpl<19>>(parameters, covariance);
    case 20: return std::make_unique<EKFInertialImpl<20>>(parameters, covariance);
    default: util::fatal("EKFInertial support not compiled for size %d.", inertialSize);
    }
}

void linearizedInertialStep(const Parameters &parameters, const EkfStateLayout &layout, double dt,
    const Vector3d &previousGyro, const Vector3d &previousAcc, const Vector3d &gyro, const Vector3d &acc,
    VectorXd &state, MatrixXd &transition, MatrixXd &noiseInput) {
    const int inertialSize = layout.index(EkfVariable::CAM);
    VELMORA_ASSERT(state.size() >= inertialSize && layout.index(EkfVariable::BGA) == MOVING_ROWS);
    const Vector3d &g0 = previousGyro;
    const Vector3d &a0 = previousAcc;
    switch (inertialSize) {
    case 16: linearizedStepOfSize<16>(parameters, layout, dt, g0, a0, gyro, acc, state, transition, noiseInput); return;
    case 17: linearizedStepOfSize<17>(parameters, layout, dt, g0, a0, gyro, acc, state, transition, noiseInput); return;
    case 19: linearizedStepOfSize<19>(parameters, layout, dt, g0, a0, gyro, acc, state, transition, noiseInput); return;
    case 20: linearizedStepOfSize<20>(parameters, layout, dt, g0, a0, gyro, acc, state, transition, noiseInput); return;
    default: util::fatal("EKFInertial support not compiled for size %d.", inertialSize);
    }
}

void linearizedInertialStep(const Parameters &parameters, const EkfStateLayout &layout, double dt,
    const Vector3d &gyro, const Vector3d &acc, VectorXd &state, MatrixXd &transition, MatrixXd &noiseInput) {
    linearizedInertialStep(parameters, layout, dt, gyro, acc, gyro, acc, state, transition, noiseInput);
}

} // namespace odometry
