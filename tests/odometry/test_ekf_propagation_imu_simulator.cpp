// The IMU simulator the propagation tests rely on: its trajectory's
// closed-form derivatives, the start at rest, the readings' frames and the
// noise it adds.
#include "support/imu_simulator.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <string>
#include <vector>

namespace test_ekf_propagation_imu_simulator {

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using velmora_test::ImuSample;
using velmora_test::ImuSimulator;
using velmora_test::ImuSimulatorOptions;
using velmora_test::Trajectory;
using velmora_test::TrajectoryOptions;
using velmora_test::TrajectoryState;

Vector3d vee(const Matrix3d &skew) {
    return Vector3d(skew(2, 1) - skew(1, 2), skew(0, 2) - skew(2, 0), skew(1, 0) - skew(0, 1)) / 2;
}

// Still until 1 s, then ramping up until 3 s. The times probed in the tests are chosen around
// these two limits, so change them together.
TrajectoryOptions atRest() {
    TrajectoryOptions options;
    options.seed = 4;
    options.startAtRest = true;
    options.restDuration = 1.0;
    options.rampDuration = 2.0;
    return options;
}

TEST(ImuSimulatorTest, TrajectoryDerivativesMatchCentralDifferences) {
    TrajectoryOptions fast;
    fast.seed = 9;
    fast.frequency = 2.5;
    const TrajectoryOptions options[] = {TrajectoryOptions(), fast, atRest()};
    // Before, inside and after the ramp of the start at rest.
    const double times[] = {0.37, 1.4, 2.2, 2.9, 6.3};
    // A compromise: the truncation error shrinks with h squared, about 1e-10, while rounding grows
    // as 1/h, about 1e-11 for values near one. Both stay well under the 1e-8 bound.
    const double h = 1e-5;
    for (const TrajectoryOptions &o : options) {
        const Trajectory trajectory(o);
        for (double t : times) {
            SCOPED_TRACE("seed " + std::to_string(o.seed) + " at " + std::to_string(t));
            const TrajectoryState s = trajectory.state(t);
            const TrajectoryState before = trajectory.state(t - h);
            const TrajectoryState after = trajectory.state(t + h);
            EXPECT_LT((s.velocity - (after.position - before.position) / (2 * h)).norm(), 1e-8);
            EXPECT_LT((s.acceleration - (after.velocity - before.velocity) / (2 * h)).norm(), 1e-8);
            // The transposed rotation times its derivative is the skew matrix of the angular
            // velocity in the IMU frame. Taking half the difference of opposite entries cancels
            // any symmetric remainder of the finite difference.
            const Vector3d rate = vee(s.imuToWorld.transpose() * (after.imuToWorld - before.imuToWorld) / (2 * h));
            EXPECT_LT((s.angularVelocity - rate).norm(), 1e-8);
            const Vector3d rateChange = (after.angularVelocity - before.angularVelocity) / (2 * h);
            EXPECT_LT((s.angularAcceleration - rateChange).norm(), 1e-8);
            // The pose agrees with the state's.
            const velmora_test::TrajectoryPose pose = trajectory.pose(t);
            EXPECT_LT((pose.imuToWorld.topLeftCorner<3, 3>() - s.imuToWorld).norm(), 1e-15);
            EXPECT_LT((pose.imuToWorld.block<3, 1>(0, 3) - s.position).norm(), 1e-15);
        }
    }
}

TEST(ImuSimulatorTest, StartAtRestHoldsThePoseThenMoves) {
    const Trajectory trajectory(atRest());
    const ImuSimulator simulator(trajectory);
    const TrajectoryState start = trajectory.state(0.0);
    // The last time is the very end of the rest period, where the pose must still be exactly the
    // starting one.
    for (double t : {0.0, 0.5, 1.0}) {
        const TrajectoryState s = trajectory.state(t);
        EXPECT_EQ(s.position, start.position);
        EXPECT_EQ(s.imuToWorld, start.imuToWorld);
        EXPECT_EQ(s.velocity, Vector3d::Zero());
        EXPECT_EQ(s.acceleration, Vector3d::Zero());
        EXPECT_EQ(s.angularVelocity, Vector3d::Zero());
        // At rest the accelerometer feels gravity's reaction: +g along the
        // room's up direction (-y), in the IMU frame.
        Vector3d gyro, acc;
        simulator.idealReading(t, gyro, acc);
        EXPECT_EQ(gyro, Vector3d::Zero());
        EXPECT_LT((start.imuToWorld * acc - Vector3d(0, -9.81, 0)).norm(), 1e-12);
    }
    // Moving once the ramp is over, and continuous through it.
    EXPECT_GT(trajectory.state(3.5).velocity.norm(), 0.05);
    // At 3.5 s the ramp, which ends at 3 s, is over.
    EXPECT_GT(trajectory.state(3.5).angularVelocity.norm(), 0.02);
    // Default options give a trajectory that is already moving at time zero, so the stillness
    // above comes from the rest option.
    const Trajectory fromTimeZero{TrajectoryOptions()};
    EXPECT_GT(fromTimeZero.state(0.0).velocity.norm(), 0.05);
}

TEST(ImuSimulatorTest, ZUpWorldKeepsGravityDownAndTheMotion) {
    const Matrix3d C = velmora_test::roomToZUpWorld();
    EXPECT_LT((C * C.transpose() - Matrix3d::Identity()).norm(), 1e-15);
    // Determinant +1 rules out a reflection, which would pass the orthogonality check but flip the
    // handedness.
    EXPECT_DOUBLE_EQ(C.determinant(), 1.0);
    EXPECT_EQ(C * Vector3d(0, 9.81, 0), Vector3d(0, 0, -9.81));

    const Trajectory trajectory{TrajectoryOptions()};
    const ImuSimulator simulator(trajectory);
    const TrajectoryState room = trajectory.state(1.7);
    const TrajectoryState up = velmora_test::toZUpWorld(room);
    // The specific force is the same whichever world it is worked out in.
    const Vector3d force = up.imuToWorld.transpose() * (up.acceleration - Vector3d(0, 0, -9.81));
    Vector3d gyro, acc;
    // The simulator works this out in the room frame, while the force above uses the z-up state,
    // so agreement ties the two conventions together.
    simulator.idealReading(1.7, gyro, acc);
    EXPECT_LT((force - acc).norm(), 1e-12);
    // Angular velocity is expressed in the IMU frame, so turning the world leaves it unchanged.
    EXPECT_EQ(up.angularVelocity, room.angularVelocity);
    // The filter's quaternion maps world vectors into the IMU frame.
    const Eigen::Vector4d q = velmora_test::worldToImuQuaternion(up.imuToWorld);
    // The quaternion is stored with w first, the order Eigen's four-argument constructor takes.
    const Matrix3d worldToImu = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
    EXPECT_LT((worldToImu - up.imuToWorld.transpose()).norm(), 1e-14);
    // q and -q are the same rotation; a non-negative w settles which one is returned.
    EXPECT_GE(q(0), 0.0);
}

TEST(ImuSimulatorTest, NoiseAndBiasWalksHaveTheStatedDeviations) {
    TrajectoryOptions still;
    // Zero amplitudes take out the motion, leaving gravity, bias and noise in the readings.
    still.translationAmplitude.setZero();
    still.rotationAmplitude.setZero();
    ImuSimulatorOptions options;
    options.rate = 200.0;
    options.noise = velmora_test::eurocImuNoise();
    options.gyroscopeBias = Vector3d(0.01, -0.02, 0.03);
    options.accelerometerBias = Vector3d(0.1, 0.2, -0.1);
    options.seed = 17;
    const ImuSimulator simulator(Trajectory(still), options);
    const std::vector<ImuSample> samples = simulator.generate(60.0);
    // 60 s at 200 Hz is 12000 intervals, plus the sample at time zero.
    ASSERT_EQ(samples.size(), 12001u);
    EXPECT_DOUBLE_EQ(samples.back().time, 60.0);
    // The walk starts from the configured bias, with no step applied to the first sample.
    EXPECT_EQ(samples.front().gyroscopeBias, options.gyroscopeBias);
    EXPECT_EQ(samples.front().accelerometerBias, options.accelerometerBias);

    // Readings minus the exact value and the bias are the white noise; bias
    // differences are the walk's steps.
    double gyroNoise = 0, accNoise = 0, gyroStep = 0, accStep = 0;
    for (std::size_t k = 0; k < samples.size(); ++k) {
        Vector3d gyro, acc;
        simulator.idealReading(samples[k].time, gyro, acc);
        gyroNoise += (samples[k].gyroscope - gyro - samples[k].gyroscopeBias).squaredNorm();
        accNoise += (samples[k].accelerometer - acc - samples[k].accelerometerBias).squaredNorm();
        // The first sample has no predecessor, so there are 12000 steps per axis against 12001
        // noise draws.
        if (k > 0) {
            gyroStep += (samples[k].gyroscopeBias - samples[k - 1].gyroscopeBias).squaredNorm();
            accStep += (samples[k].accelerometerBias - samples[k - 1].accelerometerBias).squaredNorm();
        }
    }
    // Counts scalar draws over three axes: 36003 for the noise, and n - 3 = 36000 for the bias
    // steps.
    const double n = 3.0 * double(samples.size());
    // 36000 draws each: the deviations are known to about 0.4 %.
    EXPECT_NEAR(std::sqrt(gyroNoise / n), 1.6968e-04 * std::sqrt(200.0), 0.02 * 1.6968e-04 * std::sqrt(200.0));
    // White noise per sample is the density times the square root of the rate: 2.0e-3 * 14.14
    // gives about 0.028 m/s^2. The 2 % tolerance is some five times the statistical uncertainty.
    EXPECT_NEAR(std::sqrt(accNoise / n), 2.0e-3 * std::sqrt(200.0), 0.02 * 2.0e-3 * std::sqrt(200.0));
    // A walk's step goes the other way, divided by the square root of the rate, because a shorter
    // interval leaves less time to drift.
    EXPECT_NEAR(std::sqrt(gyroStep / (n - 3)), 1.9393e-05 / std::sqrt(200.0), 0.02 * 1.9393e-05 / std::sqrt(200.0));
    EXPECT_NEAR(std::sqrt(accStep / (n - 3)), 3.0e-3 / std::sqrt(200.0), 0.02 * 3.0e-3 / std::sqrt(200.0));

    // The seed decides everything.
    const std::vector<ImuSample> again = ImuSimulator(Trajectory(still), options).generate(1.0);
    options.seed = 18;
    const std::vector<ImuSample> other = ImuSimulator(Trajectory(still), options).generate(1.0);
    // The 1 s run is compared with the start of the 60 s run, so the draws must not depend on the
    // requested length either.
    for (std::size_t k = 0; k < again.size(); ++k) {
        EXPECT_EQ(again[k].gyroscope, samples[k].gyroscope);
        EXPECT_EQ(again[k].accelerometer, samples[k].accelerometer);
    }
    EXPECT_NE(other[5].gyroscope, samples[5].gyroscope);
}

TEST(ImuSimulatorTest, NoiseFreeReadingsAreExact) {
    ImuSimulatorOptions options;
    options.rate = 400.0;
    options.gyroscopeBias = Vector3d(0.01, 0.0, -0.01);
    const Trajectory trajectory(atRest());
    const ImuSimulator simulator(trajectory, options);
    const std::vector<ImuSample> samples = simulator.generate(2.5);
    // 2.5 s at 400 Hz is 1000 intervals plus the first sample.
    ASSERT_EQ(samples.size(), 1001u);
    // Times 0, 1.25 and 2.5 s: one at rest and two inside the ramp.
    for (const ImuSample &s : {samples[0], samples[500], samples[1000]}) {
        const TrajectoryState truth = trajectory.state(s.time);
        EXPECT_EQ(s.gyroscope, truth.angularVelocity + options.gyroscopeBias);
        // The accelerometer reads acceleration minus gravity in the IMU frame. Rotated to the room
        // and less the true acceleration, that leaves minus gravity, which the added (0, 9.81, 0)
        // cancels.
        EXPECT_LT((truth.imuToWorld * s.accelerometer - truth.acceleration + Vector3d(0, 9.81, 0)).norm(), 1e-12);
        // With no noise configured the bias does not walk, so it stays at its initial value.
        EXPECT_EQ(s.gyroscopeBias, options.gyroscopeBias);
    }
}

} // namespace

} // namespace test_ekf_propagation_imu_simulator
