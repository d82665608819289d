// The linearised inertial propagation: its transition and noise input against
// central differences of the step's mean, its rotation against Eigen's matrix
// exponential, its covariance products against the dense formula, and the
// special steps (frozen, no rotation, level at rest, bias noise settings).
#include "test_ekf_support.hpp"

#include "odometry/filter/ekf_inertial.hpp"
#include "odometry/filter/ekf_variable.hpp"

#include <gtest/gtest.h>
#include <unsupported/Eigen/MatrixFunctions>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace test_ekf_propagation {

namespace {

using Eigen::Matrix4d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;
using ekf_test::Filter;
using odometry::EkfStateLayout;
using odometry::EkfVariable;

constexpr double S = 500.0 * 500.0;

// The four inertial sizes: BAT present or not, SFT present or not.
struct InertialSize {
    int N;
    bool transform;
    bool timeShift;
};
const InertialSize SIZES[] = {{16, false, false}, {17, false, true}, {19, true, false}, {20, true, true}};

std::function<void(odometry::VioParameters &)> sized(const InertialSize &size, int trail, int extras,
    const std::function<void(odometry::VioParameters &)> &more = {}) {
    return [=](odometry::VioParameters &p) {
        p.initialAccelerometerTransformStd = size.transform ? 1e-3 : 0.0;
        p.estimateTimeShift = size.timeShift;
        p.cameraTrailLength = trail;
        p.extraStateVectorCount = extras;
        if (more) more(p);
    };
}

// A state in motion: unit orientation, a few m/s, biases and a transform near
// one, everything else random.
VectorXd movingState(const EkfStateLayout &layout, std::mt19937 &rng) {
    VectorXd x = ekf_test::randomState(layout, rng);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int i = 0; i < 3; ++i) {
        x(layout.index(EkfVariable::POS) + i) = 2.0 * uniform(rng);
        x(layout.index(EkfVariable::VEL) + i) = 1.5 * uniform(rng);
        x(layout.index(EkfVariable::BGA) + i) = 0.02 * uniform(rng);
        x(layout.index(EkfVariable::BAA) + i) = 0.2 * uniform(rng);
        if (layout.index(EkfVariable::BAT) >= 0) x(layout.index(EkfVariable::BAT) + i) = 1.0 + 0.05 * uniform(rng);
    }
    return x;
}

// Omega(w) of the quaternion kinematics, written out here.
Matrix4d omega(const Vector3d &w) {
    Matrix4d M;
    M << 0, -w.x(), -w.y(), -w.z(), w.x(), 0, -w.z(), w.y(), w.y(), w.z(), 0, -w.x(), w.z(), -w.y(), w.x(), 0;
    return M;
}

// The step's mean with the 12 noise inputs added where the noise model puts
// them: to the corrected specific force (through both readings), to the
// rate (through both gyroscope readings), and to the biases after the step.
VectorXd stepMean(const odometry::Parameters &parameters, const EkfStateLayout &layout, double dt,
    const Vector3d &gyro0, const Vector3d &acc0, const Vector3d &gyro1, const Vector3d &acc1, const VectorXd &x,
    const Eigen::Matrix<double, 12, 1> &noise) {
    VectorXd y = x;
    const int bat = layout.index(EkfVariable::BAT);
    const Vector3d transform = bat >= 0 ? Vector3d(x.segment<3>(bat)) : Vector3d::Ones();
    const Vector3d accNoise = noise.segment<3>(0).cwiseQuotient(transform);
    const Vector3d gyroNoise = noise.segment<3>(3);
    MatrixXd F, G;
    odometry::linearizedInertialStep(parameters, layout, dt, gyro0 + gyroNoise, acc0 + accNoise, gyro1 + gyroNoise,
        acc1 + accNoise, y, F, G);
    y.segment<3>(layout.index(EkfVariable::BGA)) += noise.segment<3>(6);
    y.segment<3>(layout.index(EkfVariable::BAA)) += noise.segment<3>(9);
    return y;
}

// max over entries of |got - expected| relative to the column's norm, for
// the part of both that is not the identity.
double worstColumnError(const MatrixXd &got, const MatrixXd &expected, double floor) {
    double worst = 0.0;
    for (int j = 0; j < got.cols(); ++j) {
        const double scale = expected.col(j).norm() + floor;
        worst = std::max(worst, (got.col(j) - expected.col(j)).cwiseAbs().maxCoeff() / scale);
    }
    return worst;
}

// Variance a bias random walk of density sigma gains over dt; with a decay
// rate, that of the Ornstein-Uhlenbeck process.
double biasWalkVariance(double sigma, double rate, double dt) {
    if (rate == 0) return sigma * sigma * dt;
    return sigma * sigma * (1 - std::exp(-2 * rate * dt)) / (2 * rate);
}

TEST(EkfPropagationTest, TransitionAndNoiseInputAreTheDerivativesOfTheStep) {
    struct Step {
        double dt;
        double rate; // rad/s
    };
    // Everyday IMU steps, a fast turn, long steps, and no rotation (where the
    // first-order rate columns are exact).
    const Step steps[] = {{0.005, 0.8}, {0.0025, 6.0}, {0.02, 2.0}, {0.1, 4.0}, {0.005, 0.0}};
    for (const InertialSize &size : SIZES) {
        for (const Step &step : steps) {
            SCOPED_TRACE("N = " + std::to_string(size.N) + ", dt = " + std::to_string(step.dt) +
                ", rate = " + std::to_string(step.rate));
            // Decay off: with it the mean's bias derivative is exp(-rate dt)
            // while F keeps 1 (checked below).
            Filter f(sized(size, 2, 0, [](odometry::VioParameters &p) {
                p.accelerometerBiasDecayRate = 0.0;
                p.gyroscopeBiasDecayRate = 0.0;
            }));
            const EkfStateLayout &layout = f->getStateLayout();
            const int N = layout.index(EkfVariable::CAM);
            ASSERT_EQ(N, size.N);
            std::mt19937 rng(std::uint32_t(11 * size.N + int(1000 * step.dt)));
            const VectorXd x = movingState(layout, rng);
            std::normal_distribution<double> normal;
            Vector3d axis(normal(rng), normal(rng), normal(rng));
            axis.normalize();
            // Readings that change over the interval, as in flight.
            const Vector3d gyro1 = x.segment<3>(layout.index(EkfVariable::BGA)) + step.rate * axis;
            const Vector3d gyro0 = gyro1 + 0.1 * step.rate * Vector3d(normal(rng), normal(rng), normal(rng));
            const Vector3d acc1(0.8 + normal(rng), -0.4 + normal(rng), 9.81 + normal(rng));
            const Vector3d acc0 = acc1 + Vector3d(normal(rng), normal(rng), normal(rng));

            VectorXd y = x;
            MatrixXd F, G;
            odometry::linearizedInertialStep(f.parameters, layout, step.dt, gyro0, acc0, gyro1, acc1, y, F, G);
            ASSERT_EQ(F.rows(), N);
            ASSERT_EQ(G.cols(), 12);

            const double h = 1e-6;
            const Eigen::Matrix<double, 12, 1> zero = Eigen::Matrix<double, 12, 1>::Zero();
            const auto mean = [&](const VectorXd &state, const Eigen::Matrix<double, 12, 1> &noise) {
                return VectorXd(
                    stepMean(f.parameters, layout, step.dt, gyro0, acc0, gyro1, acc1, state, noise).head(N));
            };
            MatrixXd numericF(N, N);
            for (int j = 0; j < N; ++j) {
                VectorXd plus = x, minus = x;
                plus(j) += h;
                minus(j) -= h;
                numericF.col(j) = (mean(plus, zero) - mean(minus, zero)) / (2 * h);
            }
            MatrixXd numericG(N, 12);
            for (int j = 0; j < 12; ++j) {
                Eigen::Matrix<double, 12, 1> plus = zero, minus = zero;
                plus(j) = h;
                minus(j) = -h;
                numericG.col(j) = (mean(x, plus) - mean(x, minus)) / (2 * h);
            }
            const MatrixXd I = MatrixXd::Identity(N, N);
            // The rate derivatives (gyroscope-noise columns of G, minus the
            // BGA columns of F) are taken to first order in the step's
            // half-angle, whose neglected part is at most about that
            // half-angle relative; everything else is exact, held to 1e-6 of
            // each column's change from the identity (1e-3 absolute floor for
            // the small columns).
            const int bga = layout.index(EkfVariable::BGA);
            EXPECT_EQ(MatrixXd(F.middleCols(bga, 3).topRows(bga)), MatrixXd(-G.middleCols(3, 3).topRows(bga)));
            const double halfAngle = 0.5 * step.dt * step.rate;
            EXPECT_LT(worstColumnError(G.middleCols(3, 3), numericG.middleCols(3, 3), 1e-3), 1.5 * halfAngle + 1e-6);
            EXPECT_LT(worstColumnError(F.middleCols(bga, 3), numericF.middleCols(bga, 3), 1e-3),
                1.5 * halfAngle + 1e-6);
            numericG.middleCols(3, 3) = G.middleCols(3, 3);
            EXPECT_LT(worstColumnError(G, numericG, 1e-3), 1e-6);
            numericF.middleCols(bga, 3) = F.middleCols(bga, 3);
            EXPECT_LT(worstColumnError(F - I, numericF - I, 1e-3), 1e-6);
            // The columns that are identity in theory are identity exactly.
            const int sft = layout.index(EkfVariable::SFT);
            if (sft >= 0) {
                EXPECT_EQ(MatrixXd(F.col(sft)), MatrixXd(I.col(sft)));
            }
        }
    }
}

// A decaying bias decays in the transition as in the mean: otherwise the
// covariance would describe a bias that keeps its value while the mean fades.
TEST(EkfPropagationTest, BiasDecayShapesTheMeanAndTheTransition) {
    Filter f([](odometry::VioParameters &p) {
        p.accelerometerBiasDecayRate = 0.5;
        p.gyroscopeBiasDecayRate = 0.2;
    });
    const EkfStateLayout &layout = f->getStateLayout();
    std::mt19937 rng(3);
    const VectorXd x = movingState(layout, rng);
    const double dt = 0.01;
    VectorXd y = x;
    MatrixXd F, G;
    odometry::linearizedInertialStep(f.parameters, layout, dt, Vector3d(0.1, 0.2, 0.3), Vector3d(0, 0, 9.8), y, F, G);
    const int bga = layout.index(EkfVariable::BGA);
    const int baa = layout.index(EkfVariable::BAA);
    EXPECT_TRUE(y.segment<3>(bga).isApprox(std::exp(-0.2 * dt) * x.segment<3>(bga), 1e-15));
    EXPECT_TRUE(y.segment<3>(baa).isApprox(std::exp(-0.5 * dt) * x.segment<3>(baa), 1e-15));
    EXPECT_TRUE(Eigen::Matrix3d(F.block<3, 3>(bga, bga)).isApprox(std::exp(-0.2 * dt) * Eigen::Matrix3d::Identity(), 1e-15));
    EXPECT_TRUE(Eigen::Matrix3d(F.block<3, 3>(baa, baa)).isApprox(std::exp(-0.5 * dt) * Eigen::Matrix3d::Identity(), 1e-15));
}

TEST(EkfPropagationTest, RotationBlockIsTheMatrixExponential) {
    struct Case {
        double dt;
        Vector3d rate;
    };
    // Half-angles dt |w| / 2 from 0 through tiny and everyday ones up to well
    // beyond a quarter turn.
    const Case cases[] = {
        {0.005, Vector3d(0, 0, 0)},
        {0.005, Vector3d(1e-9, -2e-9, 0)},
        {0.005, Vector3d(0.3, -0.2, 0.1)},
        {0.01, Vector3d(9.99, 0, 0)},
        {0.01, Vector3d(6.0, 8.0, 0.0) * 1.0001},
        {0.005, Vector3d(-12, 3, 7)},
        {0.1, Vector3d(2, -5, 9)},
        {0.5, Vector3d(4, 1, -6)},
    };
    std::mt19937 rng(5);
    for (const Case &c : cases) {
        SCOPED_TRACE("dt " + std::to_string(c.dt) + ", |w| " + std::to_string(c.rate.norm()));
        Filter g(ekf_test::trailAndExtras(1, 0));
        VectorXd x = g->getState();
        const Vector4d q = ekf_test::randomUnitQuaternion(rng);
        x.segment<4>(6) = q;
        g->setState(x);
        g->setTime(1.0);
        g->predict(1.0 + c.dt, c.rate, Vector3d(0, 0, 9.81));
        const Matrix4d expected = (-0.5 * c.dt * omega(c.rate)).exp();
        const MatrixXd transition = g->getTransitionMatrix();
        EXPECT_LT((Matrix4d(transition.block<4, 4>(6, 6)) - expected).cwiseAbs().maxCoeff(), 2e-15);
        EXPECT_LT((g->getOrientation() - expected * q).cwiseAbs().maxCoeff(), 2e-15);
    }
}

TEST(EkfPropagationTest, CovarianceFollowsTheDenseFormula) {
    for (const InertialSize &size : SIZES) {
        SCOPED_TRACE("N = " + std::to_string(size.N));
        Filter f(sized(size, 3, 2));
        const EkfStateLayout &layout = f->getStateLayout();
        const int n = f->getStateSize();
        const int N = size.N;
        std::mt19937 rng(std::uint32_t(size.N));
        const VectorXd x = movingState(layout, rng);
        const MatrixXd P = ekf_test::randomCovariance(n, rng, S);
        f->setState(x);
        f->setCovariance(P);
        f->setTime(2.0);
        // The step the filter sees is the difference of the two times.
        const double t = 2.005;
        const double dt = t - 2.0;
        const Vector3d gyro(0.4, -0.3, 0.9);
        const Vector3d acc(0.5, 1.0, 9.6);
        f->predict(t, gyro, acc);

        VectorXd y = x;
        MatrixXd Fi, Gi;
        odometry::linearizedInertialStep(f.parameters, layout, dt, gyro, acc, y, Fi, Gi);
        EXPECT_EQ(f->getState(), y);

        // Q from the parameters: white noise per step, bias walks shaped by
        // their decay.
        const odometry::VioParameters &p = f.parameters.odometry;
        Eigen::Matrix<double, 12, 1> q;
        const double ga = p.accelerometerBiasDecayRate, gg = p.gyroscopeBiasDecayRate;
        // The white noises are densities: a reading held over dt has the
        // variance density^2 / dt.
        q << Vector3d::Constant(p.accelerometerNoiseStd * p.accelerometerNoiseStd / dt),
            Vector3d::Constant(p.gyroscopeNoiseStd * p.gyroscopeNoiseStd / dt),
            Vector3d::Constant(biasWalkVariance(p.gyroscopeBiasRandomWalk, gg, dt)),
            Vector3d::Constant(biasWalkVariance(p.accelerometerBiasRandomWalk, ga, dt));
        MatrixXd F = MatrixXd::Identity(n, n);
        F.topLeftCorner(N, N) = Fi;
        MatrixXd G = MatrixXd::Zero(n, 12);
        G.topRows(N) = Gi;
        const MatrixXd expected = F * P * F.transpose() + G * (S * q).asDiagonal() * G.transpose();
        const MatrixXd &got = f->getCovariance();
        EXPECT_EQ(f->getTransitionMatrix(), F);
        EXPECT_LT(ekf_test::relativeError(got, expected), 1e-14);
        EXPECT_LT(ekf_test::relativeError(got.topLeftCorner(N, N), expected.topLeftCorner(N, N)), 1e-14);
        EXPECT_LT(ekf_test::relativeError(got.bottomLeftCorner(n - N, N), expected.bottomLeftCorner(n - N, N)), 1e-14);
        // The trail and extra block is not touched, and a symmetric
        // covariance stays exactly symmetric.
        EXPECT_EQ(MatrixXd(got.bottomRightCorner(n - N, n - N)), MatrixXd(P.bottomRightCorner(n - N, n - N)));
        EXPECT_EQ(got, MatrixXd(got.transpose()));
    }
}

// The special steps, each on the strategy directly with the flag the filter
// would pass.
TEST(EkfPropagationTest, SpecialSteps) {
    struct Case {
        std::string name;
        std::function<void(odometry::VioParameters &)> configure;
        // Sets up the state; returns the samples.
        std::function<void(VectorXd &x, const EkfStateLayout &layout, Vector3d &gyro, Vector3d &acc)> prepare;
        bool stationary;
        double dt;
        std::function<void(const VectorXd &before, const VectorXd &after, const MatrixXd &P0, const MatrixXd &P1,
            const MatrixXd &transition, const EkfStateLayout &layout, const odometry::VioParameters &p)>
            check;
    };
    const auto sampleMotion = [](VectorXd &, const EkfStateLayout &, Vector3d &gyro, Vector3d &acc) {
        gyro = Vector3d(0.3, -0.1, 0.2);
        acc = Vector3d(0.4, 0.3, 9.7);
    };
    const std::vector<Case> cases = {
        {"frozen stationary step", {}, sampleMotion, true, 0.005,
            [](const VectorXd &before, const VectorXd &after, const MatrixXd &P0, const MatrixXd &P1,
                const MatrixXd &transition, const EkfStateLayout &layout, const odometry::VioParameters &p) {
                EXPECT_EQ(after, before);
                const int bga = layout.index(EkfVariable::BGA);
                const int baa = layout.index(EkfVariable::BAA);
                MatrixXd expected = P0;
                const double dt = 0.005;
                expected.block<3, 3>(bga, bga).diagonal().array() += S * biasWalkVariance(p.gyroscopeBiasRandomWalk, p.gyroscopeBiasDecayRate, dt);
                expected.block<3, 3>(baa, baa).diagonal().array() += S * biasWalkVariance(p.accelerometerBiasRandomWalk, p.accelerometerBiasDecayRate, dt);
                EXPECT_LT((P1 - expected).cwiseAbs().maxCoeff(), 1e-12 * expected.cwiseAbs().maxCoeff());
                // Nothing outside the two bias diagonals moved at all.
                const MatrixXd changed = (P1.array() != P0.array()).cast<double>().matrix();
                const double onBiasDiagonals =
                    changed.block(bga, bga, 3, 3).diagonal().sum() + changed.block(baa, baa, 3, 3).diagonal().sum();
                EXPECT_EQ(changed.sum(), 6.0);
                EXPECT_EQ(onBiasDiagonals, 6.0);
                EXPECT_EQ(transition, MatrixXd::Identity(P0.rows(), P0.cols()));
            }},
        {"stationary without freezing propagates",
            [](odometry::VioParameters &p) {
                // Averaging needs freezing; without it, averaging is off too.
                p.freezeWhenStationary = false;
                p.stationaryAveraging = false;
            },
            sampleMotion, true, 0.005,
            [](const VectorXd &before, const VectorXd &after, const MatrixXd &, const MatrixXd &,
                const MatrixXd &transition, const EkfStateLayout &, const odometry::VioParameters &) {
                EXPECT_NE(after, before);
                EXPECT_NE(transition, MatrixXd::Identity(transition.rows(), transition.cols()));
            }},
        {"no rotation",
            {},
            [](VectorXd &x, const EkfStateLayout &layout, Vector3d &gyro, Vector3d &acc) {
                gyro = x.segment<3>(layout.index(EkfVariable::BGA));
                acc = Vector3d(1, 2, 3);
            },
            false, 0.01,
            [](const VectorXd &before, const VectorXd &after, const MatrixXd &, const MatrixXd &,
                const MatrixXd &transition, const EkfStateLayout &layout, const odometry::VioParameters &) {
                const int ori = layout.index(EkfVariable::ORI);
                EXPECT_EQ(Vector4d(after.segment<4>(ori)), Vector4d(before.segment<4>(ori)));
                EXPECT_EQ(Matrix4d(transition.block<4, 4>(ori, ori)), Matrix4d::Identity());
            }},
        {"level at rest",
            {},
            [](VectorXd &x, const EkfStateLayout &layout, Vector3d &gyro, Vector3d &acc) {
                x.segment<3>(layout.index(EkfVariable::VEL)).setZero();
                x.segment<4>(layout.index(EkfVariable::ORI)) = Vector4d(1, 0, 0, 0);
                x.segment<3>(layout.index(EkfVariable::BGA)).setZero();
                x.segment<3>(layout.index(EkfVariable::BAA)).setZero();
                if (layout.index(EkfVariable::BAT) >= 0) x.segment<3>(layout.index(EkfVariable::BAT)).setOnes();
                gyro.setZero();
                acc = Vector3d(0, 0, 9.819);
            },
            false, 0.005,
            [](const VectorXd &before, const VectorXd &after, const MatrixXd &, const MatrixXd &, const MatrixXd &,
                const EkfStateLayout &, const odometry::VioParameters &) { EXPECT_EQ(after, before); }},
        {"random walks off",
            [](odometry::VioParameters &p) {
                p.accelerometerBiasRandomWalk = 0.0;
                p.gyroscopeBiasRandomWalk = -1.0;
                p.accelerometerBiasDecayRate = 3.0;
                p.gyroscopeBiasDecayRate = 3.0;
            },
            sampleMotion, false, 0.02,
            [](const VectorXd &before, const VectorXd &after, const MatrixXd &P0, const MatrixXd &P1, const MatrixXd &,
                const EkfStateLayout &layout, const odometry::VioParameters &) {
                for (EkfVariable v : {EkfVariable::BGA, EkfVariable::BAA}) {
                    const int b = layout.index(v);
                    EXPECT_EQ(Vector3d(after.segment<3>(b)), Vector3d(before.segment<3>(b)));
                    // Bias rows of F are identity rows: without noise the bias
                    // block keeps its values exactly.
                    EXPECT_EQ(Eigen::Matrix3d(P1.block<3, 3>(b, b)), Eigen::Matrix3d(P0.block<3, 3>(b, b)));
                }
            }},
        {"decay off: a plain random walk, growing with the step", [](odometry::VioParameters &p) {
             p.accelerometerBiasDecayRate = 0.0;
             p.gyroscopeBiasDecayRate = -1.0;
         },
            sampleMotion, true, 0.37,
            [](const VectorXd &before, const VectorXd &after, const MatrixXd &P0, const MatrixXd &P1, const MatrixXd &,
                const EkfStateLayout &layout, const odometry::VioParameters &p) {
                EXPECT_EQ(after, before);
                const int bga = layout.index(EkfVariable::BGA);
                const int baa = layout.index(EkfVariable::BAA);
                const Vector3d gyroGrowth = (P1 - P0).block<3, 3>(bga, bga).diagonal();
                const Vector3d accGrowth = (P1 - P0).block<3, 3>(baa, baa).diagonal();
                // The growth is read back from entries of about S, so it is
                // known to S * 1e-16 only.
                const double sg = p.gyroscopeBiasRandomWalk, sa = p.accelerometerBiasRandomWalk;
                EXPECT_LT((gyroGrowth - Vector3d::Constant(sg * sg * 0.37 * S)).cwiseAbs().maxCoeff(), 1e-15 * S);
                EXPECT_LT((accGrowth - Vector3d::Constant(sa * sa * 0.37 * S)).cwiseAbs().maxCoeff(), 1e-15 * S);
            }},
    };
    for (const Case &c : cases) {
        for (const InertialSize &size : SIZES) {
            SCOPED_TRACE(c.name + ", N = " + std::to_string(size.N));
            Filter f(sized(size, 2, 1, c.configure));
            const EkfStateLayout &layout = f->getStateLayout();
            std::mt19937 rng(7);
            VectorXd x = movingState(layout, rng);
            Vector3d gyro, acc;
            c.prepare(x, layout, gyro, acc);
            const MatrixXd P0 = ekf_test::randomCovariance(f->getStateSize(), rng, S);
            auto strategy = odometry::createEKFInertial(f.parameters, P0, layout);
            ASSERT_TRUE(strategy);
            VectorXd state = x;
            MatrixXd P = P0;
            strategy->predict(c.dt, gyro, acc, gyro, acc, c.stationary, state, P, layout);
            c.check(x, state, P0, P, strategy->getTransitionMatrix(), layout, f.parameters.odometry);
        }
    }
}

TEST(EkfPropagationTest, TransitionBeforeTheFirstStepHasAZeroInertialBlock) {
    for (const InertialSize &size : SIZES) {
        Filter f(sized(size, 2, 0));
        const int n = f->getStateSize();
        MatrixXd expected = MatrixXd::Identity(n, n);
        expected.topLeftCorner(size.N, size.N).setZero();
        EXPECT_EQ(f->getTransitionMatrix(), expected) << size.N;
    }
}

TEST(EkfPropagationTest, WithoutATrailOnlyTheInertialBlockExists) {
    Filter f(ekf_test::trailAndExtras(0, 0));
    ASSERT_EQ(f->getStateSize(), 17);
    f->setTime(0.0);
    f->predict(0.005, Vector3d(0.1, 0.2, 0.3), Vector3d(0, 0, 9.81));
    EXPECT_TRUE(f->getCovariance().allFinite());
    EXPECT_NE(f->getVelocity(), Vector3d::Zero());
}

} // namespace

} // namespace test_ekf_propagation
