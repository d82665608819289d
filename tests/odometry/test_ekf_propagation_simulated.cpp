// The filter's propagation on simulated motion: against an integrator
// written here with the same trapezoid rule, against the analytic trajectory
// as the sample rate grows, and, with noise, against its own covariance over
// many seeded runs.
#include "test_imu_propagation_support.hpp"

#include "support/synthetic_pose.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace test_ekf_propagation_simulated {

namespace {

using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;
using ekf_test::Filter;
using ekf_test::GRAVITY;
using ekf_test::Integrator;
using ekf_test::bare;
using ekf_test::errorMap;
using ekf_test::imuToWorld;
using ekf_test::propagate;
using ekf_test::rotationAngle;
using ekf_test::startAtTruth;
using odometry::EKF;
using odometry::EkfStateLayout;
using odometry::EkfVariable;
using velmora_test::ImuSample;
using velmora_test::ImuSimulator;
using velmora_test::ImuSimulatorOptions;
using velmora_test::Trajectory;
using velmora_test::TrajectoryOptions;
using velmora_test::TrajectoryState;

TEST(EkfPropagationSimulatedTest, NoiseFreePropagationMatchesAnIndependentIntegrator) {
    TrajectoryOptions fast;
    fast.seed = 5;
    fast.frequency = 2.0;
    fast.rotationAmplitude = Vector3d(0.9, 0.5, 0.4);
    const TrajectoryOptions trajectories[] = {TrajectoryOptions(), fast};
    for (const TrajectoryOptions &o : trajectories) {
        const Trajectory trajectory(o);
        ImuSimulatorOptions options;
        options.rate = 200.0;
        options.gravity = GRAVITY;
        const std::vector<ImuSample> samples = ImuSimulator(trajectory, options).generate(10.0);
        for (bool transform : {false, true}) {
            for (bool timeShift : {false, true}) {
                SCOPED_TRACE("seed " + std::to_string(o.seed) + (transform ? ", BAT" : "") +
                    (timeShift ? ", SFT" : ""));
                Filter f(bare(transform, timeShift));
                startAtTruth(*f, trajectory.state(0.0));
                const TrajectoryState start = velmora_test::toZUpWorld(trajectory.state(0.0));
                Integrator reference{start.imuToWorld, start.velocity, start.position};
                double worstPosition = 0, worstVelocity = 0, worstAngle = 0;
                for (std::size_t k = 0; k < samples.size(); ++k) {
                    f->predict(samples[k].time, samples[k].gyroscope, samples[k].accelerometer);
                    f->normalizeOrientations(true);
                    if (k == 0) continue;
                    reference.step(samples[k].time - samples[k - 1].time, samples[k - 1].gyroscope,
                        samples[k - 1].accelerometer, samples[k].gyroscope, samples[k].accelerometer);
                    worstPosition = std::max(worstPosition, (f->getPosition() - reference.p).norm());
                    worstVelocity = std::max(worstVelocity, (f->getVelocity() - reference.v).norm());
                    worstAngle = std::max(worstAngle, rotationAngle(imuToWorld(*f), reference.R));
                }
                EXPECT_LT(worstPosition, 1e-9);
                EXPECT_LT(worstVelocity, 1e-9);
                EXPECT_LT(worstAngle, 1e-9);
            }
        }
    }
}

// Worst position and orientation errors against the analytic trajectory over
// 10 s at the given rate.
void errorsAtRate(const Trajectory &trajectory, double rate, double &position, double &angle) {
    ImuSimulatorOptions options;
    options.rate = rate;
    options.gravity = GRAVITY;
    const std::vector<ImuSample> samples = ImuSimulator(trajectory, options).generate(10.0);
    Filter f(bare(false, true));
    startAtTruth(*f, trajectory.state(0.0));
    position = 0;
    angle = 0;
    for (const ImuSample &s : samples) {
        f->predict(s.time, s.gyroscope, s.accelerometer);
        f->normalizeOrientations(true);
        const TrajectoryState truth = velmora_test::toZUpWorld(trajectory.state(s.time));
        position = std::max(position, (f->getPosition() - truth.position).norm());
        angle = std::max(angle, rotationAngle(imuToWorld(*f), truth.imuToWorld));
    }
}

TEST(EkfPropagationSimulatedTest, ErrorAgainstTheTrajectoryFallsQuadraticallyWithTheRate) {
    // The trapezoid over the two readings of each step is a second-order
    // scheme: doubling the rate quarters the error. (A reading held over its
    // step, first order, only halves it.)
    TrajectoryOptions rest;
    rest.startAtRest = true;
    for (const TrajectoryOptions &o : {TrajectoryOptions(), rest}) {
        const Trajectory trajectory(o);
        double position[3], angle[3];
        const double rates[3] = {200.0, 400.0, 800.0};
        for (int i = 0; i < 3; ++i) errorsAtRate(trajectory, rates[i], position[i], angle[i]);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(std::string(o.startAtRest ? "from rest, " : "") + std::to_string(rates[i]) + " Hz");
            EXPECT_NEAR(position[i] / position[i + 1], 4.0, 0.2);
            EXPECT_NEAR(angle[i] / angle[i + 1], 4.0, 0.2);
        }
    }
}

// 200 seeded runs of 1 s with EuRoC-like IMU noise (and, when initialErrors
// is set, initial errors drawn from the initial covariance): the errors'
// empirical covariance against the filter's.
void monteCarlo(bool initialErrors) {
    const double rate = 200.0;
    const double duration = 1.0;
    const velmora_test::ImuNoiseDensities noise = velmora_test::eurocImuNoise();
    // Initial standard deviations: m, m/s, rad, rad/s, m/s^2.
    ekf_test::InitialDeviations deviations;
    if (initialErrors) deviations = {0.01, 0.02, 0.005, 2e-3, 0.03};
    const auto configure = [&](odometry::VioParameters &p) {
        p.cameraTrailLength = 0;
        p.gravityMagnitude = GRAVITY;
        // The filter reads the data sheet's densities.
        p.accelerometerNoiseStd = noise.accelerometerNoiseDensity;
        p.gyroscopeNoiseStd = noise.gyroscopeNoiseDensity;
        p.accelerometerBiasRandomWalk = noise.accelerometerRandomWalk;
        p.gyroscopeBiasRandomWalk = noise.gyroscopeRandomWalk;
        p.accelerometerBiasDecayRate = 0.0;
        p.gyroscopeBiasDecayRate = 0.0;
    };
    const Trajectory trajectory{TrajectoryOptions()};
    const TrajectoryState start = velmora_test::toZUpWorld(trajectory.state(0.0));
    const Vector4d q0 = velmora_test::worldToImuQuaternion(start.imuToWorld);

    // Reference: the noise-free samples from the true state. Its end state is
    // what the discrete model makes of the truth, so that the runs' errors
    // hold only what noise and initial errors did.
    Filter reference(configure);
    const EkfStateLayout &layout = reference->getStateLayout();
    const double s = reference.parameters.odometry.covarianceScale * reference.parameters.odometry.covarianceScale;
    const int N = layout.index(EkfVariable::CAM);
    const MatrixXd P0 = ekf_test::initialInertialCovariance(N, q0, deviations);
    reference->setCovariance(s * P0);
    startAtTruth(*reference, trajectory.state(0.0));
    ImuSimulatorOptions exact;
    exact.rate = rate;
    exact.gravity = GRAVITY;
    propagate(*reference, ImuSimulator(trajectory, exact).generate(duration));
    const VectorXd xRef = reference->getState();
    const MatrixXd T = errorMap(layout, xRef.segment<4>(6));
    const MatrixXd predicted = T * reference->getCovariance() * T.transpose() / s;

    const int runs = 200;
    MatrixXd errors(15, runs);
    for (int run = 0; run < runs; ++run) {
        velmora_test::SceneRandom random(std::uint32_t(1000 + run));
        const auto draw = [&random](double deviation) { return ekf_test::drawVector(random, deviation); };
        ImuSimulatorOptions noisy = exact;
        noisy.noise = velmora_test::eurocImuNoise();
        noisy.seed = std::uint32_t(run + 1);
        noisy.gyroscopeBias = draw(deviations.gyroscopeBias);
        noisy.accelerometerBias = draw(deviations.accelerometerBias);
        const std::vector<ImuSample> samples = ImuSimulator(trajectory, noisy).generate(duration);

        Filter f(configure);
        f->setCovariance(s * P0);
        VectorXd x = f->getState();
        x.segment<3>(0) = start.position + draw(deviations.position);
        x.segment<3>(3) = start.velocity + draw(deviations.velocity);
        const Vector3d delta = draw(deviations.angle);
        const double angle = delta.norm();
        const Vector3d axis = angle > 0 ? Vector3d(delta / angle) : Vector3d::UnitX();
        const Eigen::Quaterniond dq(Eigen::AngleAxisd(angle, axis));
        x.segment<4>(6) = ekf_test::hamilton(Vector4d(dq.w(), dq.x(), dq.y(), dq.z()), q0);
        // The estimate starts with zero biases; the truth has the drawn ones.
        f->setState(x);
        propagate(*f, samples);

        VectorXd e = T * (f->getState() - xRef);
        e.segment<3>(9) = f->getGyroscopeBias() - samples.back().gyroscopeBias;
        e.segment<3>(12) = f->getAccelerometerBias() - samples.back().accelerometerBias;
        errors.col(run) = e;
    }

    // Each variance is a chi-square with 199 degrees of freedom over 199:
    // deviation 0.1, so 0.65 .. 1.45 is about 3.5 sigma each way. Whitened,
    // 15 components and 200 samples of an identity spread their eigenvalues
    // over about 0.53 .. 1.62.
    ekf_test::expectErrorsMatchCovariance(errors, predicted, {0.65, 1.45, 4.0, 0.4, 1.8});
}

TEST(EkfPropagationSimulatedTest, MonteCarloErrorsFromNoiseMatchThePropagatedCovariance) {
    monteCarlo(false);
}

TEST(EkfPropagationSimulatedTest, MonteCarloErrorsFromNoiseAndInitialErrorsMatchThePropagatedCovariance) {
    monteCarlo(true);
}

} // namespace

} // namespace test_ekf_propagation_simulated
