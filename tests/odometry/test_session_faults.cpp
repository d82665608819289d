// The session after a reset and under a broken IMU clock: a carried-over
// pose is where the new filter starts (position and heading, the tilt from
// the accelerometer) and its velocity is left open; a gap or a backward
// jump of the IMU clock beyond maxImuGap makes every later label "lost".
#include "codegen/parameters.hpp"
#include "odometry/session/back_end.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/filter/ekf_variable.hpp"
#include "odometry/odometry_output.hpp"
#include "odometry/sync/sample_sync.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>

namespace test_session_faults {

namespace {

using Eigen::Vector3d;

odometry::SyncedSample restingSample(double t) {
    odometry::SyncedSample sample;
    sample.imu.time = sample.imu.accelerometerTime = t;
    sample.imu.accelerometer = Vector3d(0, 0, 9.81);
    return sample;
}

TEST(SessionFaultsTest, ACarriedOverPoseStartsTheFilterWithAnOpenVelocity) {
    odometry::Parameters parameters;
    auto backEnd = odometry::createBackEnd(parameters);
    const Vector3d position(1.0, -2.0, 0.5);
    // World-to-IMU orientation with a heading of 90 degrees and no tilt.
    const Eigen::Quaterniond heading(Eigen::AngleAxisd(M_PI / 2, Vector3d::UnitZ()));
    const Eigen::Vector4d q(heading.w(), heading.x(), heading.y(), heading.z());
    backEnd->setInitialPose(position, q);
    odometry::SyncedSample sample = restingSample(1.0);
    odometry::Output out;
    EXPECT_EQ(backEnd->processSyncedSample(sample, out), 0);
    backEnd->computeOutput(1.0, out, false);
    EXPECT_LT((out.position - position).norm(), 1e-9);
    EXPECT_LT(std::min((out.orientation - q).norm(), (out.orientation + q).norm()), 1e-6);
    const int vel = odometry::EkfStateLayout(parameters).index(odometry::EkfVariable::VEL);
    const double s = parameters.odometry.covarianceScale * parameters.odometry.covarianceScale;
    const Eigen::MatrixXd P = backEnd->copyCovariance() / s;
    // Far wider than the start-up prior of a device at rest, and it stays
    // so: the start-up velocity prior is not applied to a carried-over pose.
    for (int i = 0; i < 20; ++i) {
        sample = restingSample(1.005 + 0.005 * i);
        backEnd->processSyncedSample(sample, out);
    }
    const Eigen::MatrixXd after = backEnd->copyCovariance() / s;
    EXPECT_GT(P(vel, vel), 0.5);
    EXPECT_GT(after(vel, vel), 0.5);
}

TEST(SessionFaultsTest, ACarriedOverPoseKeepsItsTiltWhenTheFirstReadingAccelerates) {
    odometry::Parameters parameters;
    auto backEnd = odometry::createBackEnd(parameters);
    // Level, heading 90 degrees; the device speeds up at 1.5 m/s^2 along its
    // own x axis, and that reading alone would give a tilt of 8.7 degrees.
    const Eigen::Quaterniond heading(Eigen::AngleAxisd(M_PI / 2, Vector3d::UnitZ()));
    const Eigen::Vector4d q(heading.w(), heading.x(), heading.y(), heading.z());
    backEnd->setInitialPose(Vector3d(1.0, -2.0, 0.5), q);
    odometry::SyncedSample sample = restingSample(1.0);
    sample.imu.accelerometer = Vector3d(1.5, 0, 9.81);
    odometry::Output out;
    backEnd->processSyncedSample(sample, out);
    backEnd->computeOutput(1.0, out, false);
    EXPECT_LT(std::min((out.orientation - q).norm(), (out.orientation + q).norm()), 1e-6);
}

TEST(SessionFaultsTest, AJumpOfTheImuClockIsALossOfTracking) {
    const struct {
        const char *name;
        double next;
        int label;
    } cases[] = {
        {"steady", 1.015, 0},
        {"gap within the bound", 1.4, 0},
        {"gap beyond the bound", 1.6, 3},
        {"jump back beyond the bound", 0.3, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        auto backEnd = odometry::createBackEnd(parameters);
        odometry::Output out;
        for (double t : {1.0, 1.005, 1.01}) {
            odometry::SyncedSample sample = restingSample(t);
            backEnd->processSyncedSample(sample, out);
        }
        testing::internal::CaptureStderr();
        odometry::SyncedSample sample = restingSample(c.next);
        backEnd->processSyncedSample(sample, out);
        testing::internal::GetCapturedStderr();
        backEnd->computeOutput(1.01, out, false);
        EXPECT_EQ(out.label, c.label);
        // And it stays lost.
        sample = restingSample(c.next + 0.005);
        backEnd->processSyncedSample(sample, out);
        backEnd->computeOutput(c.next, out, false);
        EXPECT_EQ(out.label, c.label);
        EXPECT_TRUE(backEnd->copyCovariance().allFinite());
    }
}

} // namespace

} // namespace test_session_faults
