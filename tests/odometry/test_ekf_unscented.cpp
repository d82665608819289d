// The unscented propagation strategy: its special cases on single steps,
// the rows it must leave alone, its mean against an integrator written here,
// and its covariance against the linearised strategy on short steps and
// against a Monte Carlo of the noisy IMU simulator.
#include "test_imu_propagation_support.hpp"

#include "core/util/eigen_decompositions.hpp"
#include "odometry/filter/ekf_inertial.hpp"
#include "support/log_capture.hpp"
#include "support/synthetic_control_run.hpp"
#include "support/synthetic_pose.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace test_ekf_unscented {

namespace {

using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;
using ekf_test::Filter;
using ekf_test::GRAVITY;
using ekf_test::Integrator;
using odometry::EkfStateLayout;
using odometry::EkfVariable;
using velmora_test::ImuSample;
using velmora_test::ImuSimulator;
using velmora_test::ImuSimulatorOptions;
using velmora_test::Trajectory;
using velmora_test::TrajectoryOptions;
using velmora_test::TrajectoryState;

void unscented(odometry::VioParameters &p) {
    p.useUnscentedPropagation = true;
}

// The strategy on its own, over a layout of the given parameters.
struct Strategy {
    explicit Strategy(const std::function<void(odometry::VioParameters &)> &configure) {
        parameters.odometry.gravityMagnitude = GRAVITY;
        unscented(parameters.odometry);
        configure(parameters.odometry);
        layout = std::make_unique<EkfStateLayout>(parameters);
        const int n = int(layout->size());
        strategy = odometry::createEKFInertial(parameters, MatrixXd::Zero(n, n), *layout);
    }
    int index(EkfVariable v) const { return layout->index(v); }

    odometry::Parameters parameters;
    std::unique_ptr<EkfStateLayout> layout;
    std::unique_ptr<odometry::EKFInertial> strategy;
};

// One step of the motion with rotation matrices, from the start of the
// interval: biases and the accelerometer transform applied to the readings
// by hand, then the independent integrator.
struct ReferenceStep {
    Vector3d p, v;
    Matrix3d imuToWorld;
};
ReferenceStep referenceStep(const VectorXd &x, const Strategy &s, double dt, const Vector3d &gyro0,
    const Vector3d &acc0, const Vector3d &gyro1, const Vector3d &acc1) {
    const Vector3d bg = x.segment<3>(s.index(EkfVariable::BGA));
    const Vector3d ba = x.segment<3>(s.index(EkfVariable::BAA));
    const int bat = s.index(EkfVariable::BAT);
    const Vector3d T = bat >= 0 ? Vector3d(x.segment<3>(bat)) : Vector3d::Ones();
    Integrator reference{ekf_test::rotation(x.segment<4>(s.index(EkfVariable::ORI))).transpose(),
        x.segment<3>(s.index(EkfVariable::VEL)), x.segment<3>(s.index(EkfVariable::POS))};
    reference.step(dt, gyro0 - bg, T.cwiseProduct(acc0) - ba, gyro1 - bg, T.cwiseProduct(acc1) - ba);
    return {reference.p, reference.v, reference.R};
}

void expectMatchesReference(const VectorXd &x, const Strategy &s, const ReferenceStep &reference, double tolerance) {
    EXPECT_LT((x.segment<3>(s.index(EkfVariable::POS)) - reference.p).norm(), tolerance);
    EXPECT_LT((x.segment<3>(s.index(EkfVariable::VEL)) - reference.v).norm(), tolerance);
    const Matrix3d estimate = ekf_test::rotation(x.segment<4>(s.index(EkfVariable::ORI))).transpose();
    EXPECT_LT((estimate - reference.imuToWorld).norm(), tolerance);
}

// The cases of the strategy's own contract, one step each from a moving state
// with biases.
TEST(EkfUnscentedTest, SingleStepCases) {
    const double dt = 0.005;
    const Vector3d gyro0(0.3, -0.2, 0.5), acc0(0.4, 0.2, 9.7);
    const Vector3d gyro1(0.35, -0.1, 0.45), acc1(0.3, 0.3, 9.9);
    const auto noiseFree = [](odometry::VioParameters &p) {
        p.accelerometerNoiseStd = 0;
        p.gyroscopeNoiseStd = 0;
    };
    const auto withTransform = [](odometry::VioParameters &p) { p.initialAccelerometerTransformStd = 1e-3; };
    struct Case {
        const char *name;
        std::function<void(odometry::VioParameters &)> configure;
        std::function<void(Strategy &, VectorXd &, MatrixXd &)> check;
    };
    const auto start = [&](const Strategy &s, std::mt19937 &rng) {
        VectorXd x = ekf_test::randomState(*s.layout, rng);
        x.segment<3>(s.index(EkfVariable::BGA)) = Vector3d(0.01, -0.02, 0.015);
        x.segment<3>(s.index(EkfVariable::BAA)) = Vector3d(0.1, -0.05, 0.2);
        const int bat = s.index(EkfVariable::BAT);
        if (bat >= 0) x.segment<3>(bat) = Vector3d(1.2, 0.8, 1.1);
        return x;
    };
    const Case cases[] = {
        {"no transition matrix", [](odometry::VioParameters &) {},
            [&](Strategy &s, VectorXd &x, MatrixXd &P) {
                EXPECT_EQ(s.strategy->getTransitionMatrix().size(), 0);
                s.strategy->predict(dt, gyro0, acc0, gyro1, acc1, false, x, P, *s.layout);
                const MatrixXd F = s.strategy->getTransitionMatrix();
                EXPECT_EQ(F.rows(), 0);
                EXPECT_EQ(F.cols(), 0);
            }},
        {"the stationary flag changes nothing", [](odometry::VioParameters &p) { p.freezeWhenStationary = true; },
            [&](Strategy &s, VectorXd &x, MatrixXd &P) {
                const VectorXd x0 = x;
                VectorXd xStationary = x;
                MatrixXd PStationary = P;
                s.strategy->predict(dt, gyro0, acc0, gyro1, acc1, false, x, P, *s.layout);
                s.strategy->predict(dt, gyro0, acc0, gyro1, acc1, true, xStationary, PStationary, *s.layout);
                EXPECT_EQ(xStationary, x);
                EXPECT_EQ(PStationary, P);
                EXPECT_NE(x.segment<3>(s.index(EkfVariable::VEL)), x0.segment<3>(s.index(EkfVariable::VEL)));
            }},
        {"without BAT the reading enters unscaled", noiseFree,
            [&](Strategy &s, VectorXd &x, MatrixXd &P) {
                ASSERT_LT(s.index(EkfVariable::BAT), 0);
                P.setZero();
                const ReferenceStep reference = referenceStep(x, s, dt, gyro0, acc0, gyro1, acc1);
                s.strategy->predict(dt, gyro0, acc0, gyro1, acc1, false, x, P, *s.layout);
                expectMatchesReference(x, s, reference, 1e-13);
            }},
        {"with BAT the reading is scaled by it",
            [&](odometry::VioParameters &p) {
                noiseFree(p);
                withTransform(p);
            },
            [&](Strategy &s, VectorXd &x, MatrixXd &P) {
                ASSERT_GE(s.index(EkfVariable::BAT), 0);
                P.setZero();
                const ReferenceStep reference = referenceStep(x, s, dt, gyro0, acc0, gyro1, acc1);
                s.strategy->predict(dt, gyro0, acc0, gyro1, acc1, false, x, P, *s.layout);
                expectMatchesReference(x, s, reference, 1e-13);
            }},
        // Not a covariance: the mean moves as without uncertainty, the
        // covariance is kept and the warning comes once for two steps.
        {"an indefinite covariance keeps the state finite", withTransform,
            [&](Strategy &s, VectorXd &x, MatrixXd &P) {
                P(s.index(EkfVariable::VEL) + 1, s.index(EkfVariable::VEL) + 1) = -1e3;
                const MatrixXd before = P;
                ReferenceStep reference = referenceStep(x, s, dt, gyro0, acc0, gyro1, acc1);
                const velmora_test::CapturedOutput log = velmora_test::captureOutput([&] {
                    s.strategy->predict(dt, gyro0, acc0, gyro1, acc1, false, x, P, *s.layout);
                    reference = referenceStep(x, s, dt, gyro1, acc1, gyro1, acc1);
                    s.strategy->predict(dt, gyro1, acc1, gyro1, acc1, false, x, P, *s.layout);
                });
                EXPECT_TRUE(x.allFinite());
                expectMatchesReference(x, s, reference, 1e-13);
                EXPECT_EQ(P, before);
                EXPECT_NE(log.err.find("Velmora WARN: Unscented propagation"), std::string::npos) << log.err;
                EXPECT_EQ(log.err.find("Velmora WARN:"), log.err.rfind("Velmora WARN:")) << log.err;
            }},
        // The sigma points keep the biases as they are; the walks' variance
        // over the step is added to the bias diagonals and nowhere else.
        {"the bias walks widen the bias diagonals alone",
            [](odometry::VioParameters &p) {
                p.gyroscopeBiasRandomWalk = 2e-3;
                p.accelerometerBiasRandomWalk = 5e-2;
            },
            [&](Strategy &s, VectorXd &x, MatrixXd &P) {
                const Strategy still([](odometry::VioParameters &p) {
                    p.cameraTrailLength = 2;
                    p.extraStateVectorCount = 1;
                    p.gyroscopeBiasRandomWalk = 0;
                    p.accelerometerBiasRandomWalk = 0;
                });
                VectorXd xStill = x;
                MatrixXd PStill = P;
                s.strategy->predict(dt, gyro0, acc0, gyro1, acc1, false, x, P, *s.layout);
                still.strategy->predict(dt, gyro0, acc0, gyro1, acc1, false, xStill, PStill, *still.layout);
                EXPECT_EQ(x, xStill);
                const double scale = s.parameters.odometry.covarianceScale;
                MatrixXd expected = MatrixXd::Zero(P.rows(), P.cols());
                for (int k = 0; k < 3; ++k) {
                    expected(s.index(EkfVariable::BGA) + k, s.index(EkfVariable::BGA) + k) = 2e-3 * 2e-3 * scale * scale * dt;
                    expected(s.index(EkfVariable::BAA) + k, s.index(EkfVariable::BAA) + k) = 5e-2 * 5e-2 * scale * scale * dt;
                }
                EXPECT_LT(((P - PStill) - expected).cwiseAbs().maxCoeff(), 1e-12 * P.cwiseAbs().maxCoeff());
            }},
        {"a covariance with a NaN keeps the state finite", [](odometry::VioParameters &) {},
            [&](Strategy &s, VectorXd &x, MatrixXd &P) {
                P(0, 1) = P(1, 0) = std::numeric_limits<double>::quiet_NaN();
                const ReferenceStep reference = referenceStep(x, s, dt, gyro0, acc0, gyro1, acc1);
                velmora_test::captureOutput(
                    [&] { s.strategy->predict(dt, gyro0, acc0, gyro1, acc1, false, x, P, *s.layout); });
                EXPECT_TRUE(x.allFinite());
                expectMatchesReference(x, s, reference, 1e-13);
            }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Strategy s([&](odometry::VioParameters &p) {
            p.cameraTrailLength = 2;
            p.extraStateVectorCount = 1;
            c.configure(p);
        });
        std::mt19937 rng(7);
        VectorXd x = start(s, rng);
        const double scale = s.parameters.odometry.covarianceScale;
        MatrixXd P = ekf_test::randomCovariance(int(x.size()), rng, 1e-4 * scale * scale);
        c.check(s, x, P);
    }
}

// The trail and the extra vectors: the symmetric sigma points average back to
// the mean, and their covariance block comes back as it was, for a random
// positive-definite covariance and for the filter's own semi-definite one
// (no variance along each quaternion, trail poses copied from the current).
TEST(EkfUnscentedTest, TrailAndExtraVectorsComeOutUnchanged) {
    for (bool ownCovariance : {false, true}) {
        SCOPED_TRACE(ownCovariance ? "filter's own covariance" : "random covariance");
        Filter f([](odometry::VioParameters &p) {
            unscented(p);
            p.cameraTrailLength = 4;
            p.extraStateVectorCount = 2;
        });
        std::mt19937 rng(11);
        const EkfStateLayout &layout = f->getStateLayout();
        const int n = f->getStateSize();
        const int N = layout.index(EkfVariable::CAM);
        f->setState(ekf_test::randomState(layout, rng));
        if (ownCovariance) {
            f->initializeOrientation(Vector3d(0.3, -0.2, 9.8));
            ekf_test::fillTrail(*f);
            f->setExtraVector(0, Vector3d(1, 2, 3));
            f->setExtraVector(1, Vector3d(-1, 0.5, 4));
            f->normalizeOrientations(false);
            const Eigen::SelfAdjointEigenSolver<MatrixXd> eigen(f->getCovariance());
            ASSERT_LT(eigen.eigenvalues().minCoeff(), 1e-12 * eigen.eigenvalues().maxCoeff());
        } else {
            const double scale = f.parameters.odometry.covarianceScale;
            f->setCovariance(ekf_test::randomCovariance(n, rng, 1e-2 * scale * scale));
        }
        f->setTime(10.0);
        const VectorXd x0 = f->getState();
        const MatrixXd P0 = f->getCovariance();
        const velmora_test::CapturedOutput log = velmora_test::captureOutput(
            [&] { f->predict(10.005, Vector3d(0.3, -0.2, 0.5), Vector3d(0.4, 0.2, 9.7)); });
        // Sigma points were made: no fallback to the mean alone.
        EXPECT_EQ(log.err, "");

        const VectorXd &x = f->getState();
        const MatrixXd &P = f->getCovariance();
        EXPECT_LT((x.tail(n - N) - x0.tail(n - N)).cwiseAbs().maxCoeff(), 1e-12 * x0.tail(n - N).cwiseAbs().maxCoeff());
        const MatrixXd rest0 = P0.bottomRightCorner(n - N, n - N);
        EXPECT_LT((P.bottomRightCorner(n - N, n - N) - rest0).cwiseAbs().maxCoeff(), 1e-12 * rest0.cwiseAbs().maxCoeff());
        // The inertial rows moved, and the result is a covariance.
        EXPECT_GT((P.topLeftCorner(N, N) - P0.topLeftCorner(N, N)).norm(), 1e-6 * P0.topLeftCorner(N, N).norm());
        EXPECT_GT((x.segment<3>(layout.index(EkfVariable::VEL)) - x0.segment<3>(layout.index(EkfVariable::VEL))).norm(),
            1e-3);
        EXPECT_EQ(P, P.transpose());
        const Eigen::SelfAdjointEigenSolver<MatrixXd> eigen(P);
        EXPECT_GT(eigen.eigenvalues().minCoeff(), -1e-9 * eigen.eigenvalues().maxCoeff());
    }
}

// 10 s of noise-free readings: the mean follows the trapezoid rule as an
// integrator of rotation matrices written here does, within the error that
// integrator itself makes against the analytic trajectory.
TEST(EkfUnscentedTest, NoiseFreeMeanMatchesAnIndependentIntegrator) {
    TrajectoryOptions fast;
    fast.seed = 5;
    fast.frequency = 2.0;
    fast.rotationAmplitude = Vector3d(0.9, 0.5, 0.4);
    struct Case {
        const char *name;
        TrajectoryOptions trajectory;
        bool transform, timeShift;
    };
    const Case cases[] = {{"plain", TrajectoryOptions(), false, false}, {"fast, BAT and SFT", fast, true, true}};
    const velmora_test::ImuNoiseDensities noise = velmora_test::eurocImuNoise();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Trajectory trajectory(c.trajectory);
        ImuSimulatorOptions options;
        options.rate = 200.0;
        options.gravity = GRAVITY;
        const std::vector<ImuSample> samples = ImuSimulator(trajectory, options).generate(10.0);
        Filter f([&](odometry::VioParameters &p) {
            ekf_test::bare(c.transform, c.timeShift)(p);
            unscented(p);
            p.accelerometerNoiseStd = noise.accelerometerNoiseDensity;
            p.gyroscopeNoiseStd = noise.gyroscopeNoiseDensity;
        });
        const double s = f.parameters.odometry.covarianceScale * f.parameters.odometry.covarianceScale;
        MatrixXd P = MatrixXd::Zero(f->getStateSize(), f->getStateSize());
        P.diagonal().head(6).setConstant(1e-6 * s);
        f->setCovariance(P);
        ekf_test::startAtTruth(*f, trajectory.state(0.0));
        const TrajectoryState start = velmora_test::toZUpWorld(trajectory.state(0.0));
        Integrator reference{start.imuToWorld, start.velocity, start.position};
        double worstPosition = 0, worstAngle = 0, referencePosition = 0, referenceAngle = 0;
        for (std::size_t k = 0; k < samples.size(); ++k) {
            f->predict(samples[k].time, samples[k].gyroscope, samples[k].accelerometer);
            f->normalizeOrientations(true);
            if (k == 0) continue;
            reference.step(samples[k].time - samples[k - 1].time, samples[k - 1].gyroscope,
                samples[k - 1].accelerometer, samples[k].gyroscope, samples[k].accelerometer);
            worstPosition = std::max(worstPosition, (f->getPosition() - reference.p).norm());
            worstAngle = std::max(worstAngle, ekf_test::rotationAngle(ekf_test::imuToWorld(*f), reference.R));
            const TrajectoryState truth = velmora_test::toZUpWorld(trajectory.state(samples[k].time));
            referencePosition = std::max(referencePosition, (reference.p - truth.position).norm());
            referenceAngle = std::max(referenceAngle, ekf_test::rotationAngle(reference.R, truth.imuToWorld));
        }
        std::cout << c.name << ": mean against the integrator " << worstPosition << " m, " << worstAngle
                  << " rad; integrator against the trajectory " << referencePosition << " m, " << referenceAngle
                  << " rad" << std::endl;
        EXPECT_LT(worstPosition, referencePosition);
        EXPECT_LT(worstAngle, referenceAngle);
        EXPECT_TRUE(f->getCovariance().allFinite());
    }
}

// Filters with both strategies from the same state and covariance (the
// filter's own at start-up, a full trail of copies of the current pose)
// over 1 to 20 noise-free steps: the inertial blocks agree within 5 %.
TEST(EkfUnscentedTest, CovarianceAgreesWithTheLinearisedStrategyOnShortSteps) {
    const Trajectory trajectory{TrajectoryOptions()};
    ImuSimulatorOptions options;
    options.rate = 200.0;
    options.gravity = GRAVITY;
    const std::vector<ImuSample> samples = ImuSimulator(trajectory, options).generate(3.0);
    for (int steps : {1, 5, 20}) {
        SCOPED_TRACE(std::to_string(steps) + " steps");
        std::unique_ptr<Filter> filters[2];
        for (int i = 0; i < 2; ++i) {
            filters[i] = std::make_unique<Filter>([i](odometry::VioParameters &p) {
                p.gravityMagnitude = GRAVITY;
                p.cameraTrailLength = 4;
                p.useUnscentedPropagation = i == 1;
            });
            odometry::EKF &f = **filters[i];
            const std::size_t first = 200;
            f.initializeOrientation(samples[first].accelerometer);
            ekf_test::startAtTruth(f, trajectory.state(samples[first].time));
            ekf_test::fillTrail(f);
            f.normalizeOrientations(false);
            f.setTime(samples[first].time);
            const velmora_test::CapturedOutput log = velmora_test::captureOutput([&] {
                for (int k = 1; k <= steps; ++k) {
                    const ImuSample &sample = samples[first + std::size_t(k)];
                    f.predict(sample.time, sample.gyroscope, sample.accelerometer);
                    f.normalizeOrientations(true);
                }
            });
            EXPECT_EQ(log.err, "");
        }
        const int N = (*filters[0])->getStateLayout().index(EkfVariable::CAM);
        const MatrixXd linear = (*filters[0])->getCovariance().topLeftCorner(N, N);
        const MatrixXd unscentedBlock = (*filters[1])->getCovariance().topLeftCorner(N, N);
        const double error = ekf_test::relativeError(unscentedBlock, linear);
        std::cout << steps << " steps: relative Frobenius difference " << error << std::endl;
        EXPECT_LT(error, 0.05);
        // The whole matrices too: the cross blocks with the trail.
        EXPECT_LT(ekf_test::relativeError((*filters[1])->getCovariance(), (*filters[0])->getCovariance()), 0.05);
    }
}

// 2,000 runs of the noisy simulator (white noise, constant biases drawn from
// the initial covariance, initial errors drawn likewise) dead-reckoned by the
// independent integrator: the errors' empirical covariance against the
// strategy's, which never sees the noisy readings.
TEST(EkfUnscentedTest, CovarianceMatchesAMonteCarloOfTheNoisySimulator) {
    const double rate = 200.0, duration = 1.0;
    velmora_test::ImuNoiseDensities noise = velmora_test::eurocImuNoise();
    // Constant biases: no random walk in the simulation, none in the filter.
    noise.accelerometerRandomWalk = 0;
    noise.gyroscopeRandomWalk = 0;
    const ekf_test::InitialDeviations deviations{0.01, 0.02, 0.005, 2e-3, 0.03};

    const Trajectory trajectory{TrajectoryOptions()};
    const TrajectoryState start = velmora_test::toZUpWorld(trajectory.state(0.0));
    const Vector4d q0 = velmora_test::worldToImuQuaternion(start.imuToWorld);
    ImuSimulatorOptions exact;
    exact.rate = rate;
    exact.gravity = GRAVITY;
    const std::vector<ImuSample> exactSamples = ImuSimulator(trajectory, exact).generate(duration);

    Filter f([&](odometry::VioParameters &p) {
        ekf_test::bare(false, false)(p);
        unscented(p);
        p.accelerometerNoiseStd = noise.accelerometerNoiseDensity;
        p.gyroscopeNoiseStd = noise.gyroscopeNoiseDensity;
        p.accelerometerBiasRandomWalk = 0;
        p.gyroscopeBiasRandomWalk = 0;
    });
    const EkfStateLayout &layout = f->getStateLayout();
    const double s = f.parameters.odometry.covarianceScale * f.parameters.odometry.covarianceScale;
    const int N = layout.index(EkfVariable::CAM);
    const MatrixXd P0 = ekf_test::initialInertialCovariance(N, q0, deviations);
    f->setCovariance(s * P0);
    ekf_test::startAtTruth(*f, trajectory.state(0.0));
    ekf_test::propagate(*f, exactSamples);
    const VectorXd xRef = f->getState();
    const MatrixXd T = ekf_test::errorMap(layout, xRef.segment<4>(6));
    const MatrixXd predicted = T * f->getCovariance() * T.transpose() / s;

    // The noise-free integration from the truth: the runs' errors are
    // measured from it, so that they hold only what noise and initial errors
    // did.
    Integrator exactRun{start.imuToWorld, start.velocity, start.position};
    for (std::size_t k = 1; k < exactSamples.size(); ++k) {
        exactRun.step(1.0 / rate, exactSamples[k - 1].gyroscope, exactSamples[k - 1].accelerometer,
            exactSamples[k].gyroscope, exactSamples[k].accelerometer);
    }

    const int runs = 2000;
    MatrixXd errors(15, runs);
    for (int run = 0; run < runs; ++run) {
        velmora_test::SceneRandom random(std::uint32_t(5000 + run));
        const auto draw = [&random](double deviation) { return ekf_test::drawVector(random, deviation); };
        ImuSimulatorOptions noisy = exact;
        noisy.noise = noise;
        noisy.seed = std::uint32_t(run + 1);
        noisy.gyroscopeBias = draw(deviations.gyroscopeBias);
        noisy.accelerometerBias = draw(deviations.accelerometerBias);
        const std::vector<ImuSample> samples = ImuSimulator(trajectory, noisy).generate(duration);
        const Vector3d delta = draw(deviations.angle);
        // The estimate starts off by the drawn errors and with zero biases;
        // the truth starts at the trajectory with the drawn biases.
        Integrator estimate{start.imuToWorld * Eigen::AngleAxisd(delta.norm(), delta.normalized()).toRotationMatrix(),
            start.velocity + draw(deviations.velocity), start.position + draw(deviations.position)};
        for (std::size_t k = 1; k < samples.size(); ++k) {
            estimate.step(1.0 / rate, samples[k - 1].gyroscope, samples[k - 1].accelerometer, samples[k].gyroscope,
                samples[k].accelerometer);
        }
        Eigen::Matrix<double, 15, 1> e;
        e.segment<3>(0) = estimate.p - exactRun.p;
        e.segment<3>(3) = estimate.v - exactRun.v;
        // The rotation error as errorMap measures it: q = exp(e / 2) (x) qRef
        // for world-to-IMU quaternions, R(q) R(qRef)^T = exp(e).
        const Eigen::AngleAxisd rotationError(estimate.R.transpose() * exactRun.R);
        e.segment<3>(6) = rotationError.angle() * rotationError.axis();
        e.segment<3>(9) = -samples.back().gyroscopeBias;
        e.segment<3>(12) = -samples.back().accelerometerBias;
        errors.col(run) = e;
    }
    // A variance from 2,000 draws has a relative deviation of sqrt(2 / 1999),
    // 3.2 %: 0.85 .. 1.15 is about 4.5 of them. Whitened, 15 components and
    // 2,000 draws of an identity spread their eigenvalues over about
    // 0.83 .. 1.18.
    ekf_test::expectErrorsMatchCovariance(errors, predicted, {0.85, 1.15, 4.5, 0.75, 1.3});
}

// A device at rest and level whose tilt is uncertain (0.1 rad on each
// horizontal axis): a tilted estimate turns part of gravity's reaction
// sideways, so the expected vertical velocity falls by g (1 - E[cos angle])
// per second, which draws of the tilt give here. Each sigma point's force is
// turned by its rotation alone; scaled by its quaternion's squared length
// as well, the fall would come out half as large.
TEST(EkfUnscentedTest, MeanUnderTiltUncertaintyMatchesDrawsOfTheTilt) {
    const double tiltStd = 0.1, rate = 200.0, duration = 1.0;
    Filter f([](odometry::VioParameters &p) {
        ekf_test::bare(false, false)(p);
        unscented(p);
        p.accelerometerNoiseStd = 0;
        p.gyroscopeNoiseStd = 0;
    });
    const double s = f.parameters.odometry.covarianceScale * f.parameters.odometry.covarianceScale;
    const int ori = f->getStateLayout().index(EkfVariable::ORI);
    VectorXd x = VectorXd::Zero(f->getStateSize());
    x(ori) = 1.0;
    f->setState(x);
    // q = exp(e / 2) (x) (1, 0, 0, 0) for small e: dq/de_i = (0, e_i) / 2.
    MatrixXd P = MatrixXd::Zero(f->getStateSize(), f->getStateSize());
    P(ori + 1, ori + 1) = P(ori + 2, ori + 2) = 0.25 * tiltStd * tiltStd * s;
    f->setCovariance(P);
    for (int k = 0; k <= int(rate * duration); ++k) {
        f->predict(k / rate, Vector3d::Zero(), Vector3d(0, 0, GRAVITY));
        f->normalizeOrientations(true);
    }

    std::mt19937 rng(3);
    std::normal_distribution<double> normal(0.0, tiltStd);
    const int draws = 100000;
    double fall = 0;
    for (int i = 0; i < draws; ++i) fall += 1.0 - std::cos(std::hypot(normal(rng), normal(rng)));
    const double expected = -GRAVITY * duration * fall / draws;
    std::cout << "vertical velocity " << f->getVelocity().z() << " m/s, from draws of the tilt " << expected
              << " m/s" << std::endl;
    // The sigma points stand for the tilt's distribution only to its second
    // moments, which leaves a few per cent.
    EXPECT_NEAR(f->getVelocity().z(), expected, 0.1 * std::abs(expected));
    EXPECT_LT(f->getVelocity().head<2>().norm(), 1e-12);
}

// The whole odometry on the test renderer's stereo clip with a short trail:
// with the unscented strategy the filter reaches tracking and its trajectory
// error stays within twice the linearised strategy's.
TEST(EkfUnscentedTest, FilterOnTheRenderedStereoClipTracks) {
    velmora_test::SyntheticClipOptions options;
    options.duration = 8.0;
    velmora_test::SyntheticClip clip(options);
    clip.renderAll(2);
    velmora_test::Accuracy accuracy[2];
    for (int i = 0; i < 2; ++i) {
        odometry::Parameters parameters;
        clip.configure(parameters);
        parameters.odometry.vioThread = false;
        parameters.odometry.cameraTrailLength = 4;
        parameters.odometry.useUnscentedPropagation = i == 1;
        accuracy[i] = velmora_test::alignedAccuracy(clip, velmora_test::runThroughControl(clip, parameters));
        std::cout << (i == 1 ? "unscented" : "linearised") << ": ATE " << accuracy[i].ate * 100 << " cm over "
                  << accuracy[i].poses << " poses, tracking from " << accuracy[i].firstTrackingTime << " s"
                  << std::endl;
    }
    ASSERT_GE(accuracy[0].firstTrackingTime, 0.0);
    ASSERT_GE(accuracy[1].firstTrackingTime, 0.0);
    EXPECT_GE(accuracy[1].trackedSpan, 6.0);
    EXPECT_LT(accuracy[1].ate, 2.0 * accuracy[0].ate);
}

} // namespace

} // namespace test_ekf_unscented
