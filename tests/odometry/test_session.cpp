// The filter back end's parts: the output step (coordinate transformer,
// trail, triggers, point features), the accelerometer stationarity test and
// the session's handling of samples without frames.
#include "codegen/parameters.hpp"
#include "odometry/session/back_end.hpp"
#include "odometry/session/coordinate_transformer.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/sync/sample_sync.hpp"
#include "odometry/filter/stationarity_detector.hpp"
#include "odometry/visual/track_store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <random>
#include <stdexcept>

namespace test_session {

namespace {

using Eigen::Vector3d;
using Eigen::Vector4d;

// Rotation about z by `angle` as a world-to-IMU quaternion (w, x, y, z).
Vector4d aboutZ(double angle) {
    return Vector4d(std::cos(angle / 2), 0, 0, std::sin(angle / 2));
}

// A filter whose trail holds frames 1, 2, 3 at times 1, 2, 3 s with
// positions x = 1, 2, 3 and yaw 0.1 rad per second, and a current pose at
// 3.5 s, x = 4, yaw 0.4; the store holds the matching window.
struct TrailFixture {
    TrailFixture() {
        parameters.odometry.cameraTrailLength = 4;
        filter = odometry::EKF::create(parameters);
        store = std::make_unique<odometry::TrackStore>(parameters);
        store->addFrame(0, 0.0);
        for (int k = 1; k <= 3; ++k) {
            setCurrent(k, Vector3d(k, 0, 0), aboutZ(0.1 * k));
            store->frame(0).id = k;
            store->frame(0).time = k;
            filter->removeTrailPose(store->addFrame(k, k) - 1);
        }
        setCurrent(3.5, Vector3d(4, 0, 0), aboutZ(0.4));
    }

    void setCurrent(double t, const Vector3d &p, const Vector4d &q) {
        const odometry::EkfStateLayout layout(parameters);
        Eigen::VectorXd x = filter->getState();
        x.segment<3>(layout.index(odometry::EkfVariable::POS)) = p;
        x.segment<4>(layout.index(odometry::EkfVariable::ORI)) = q;
        filter->setState(x);
        filter->setTime(t);
    }

    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKF> filter;
    std::unique_ptr<odometry::TrackStore> store;
};

struct TriggerCase {
    double time;
    bool atTrigger;
    double x;        // expected position
    double yaw;      // expected yaw of the orientation
    double yawRate;  // expected |angular velocity|, rad/s
};

class TransformerTriggerTest : public testing::TestWithParam<TriggerCase> {};

TEST_P(TransformerTriggerTest, InterpolatesBetweenTrailPosesOnly) {
    TrailFixture fixture;
    auto transformer = odometry::CoordinateTransformer::create(fixture.parameters);
    transformer->setImuToCamera(Eigen::Matrix4d::Identity());
    odometry::Output out;
    const TriggerCase &c = GetParam();
    transformer->computeOutput(c.time, out, c.atTrigger, *fixture.filter, *fixture.store);
    EXPECT_EQ(out.time, c.time);
    ASSERT_EQ(out.getPoseTrailSize(), 3);
    EXPECT_EQ(out.getPoseTrailTime(0), 3.0);
    EXPECT_EQ(out.getPoseTrailFrameId(2), 1);
    EXPECT_EQ(out.getPoseTrailPosition(1), Vector3d(2, 0, 0));
    EXPECT_NEAR(out.position.x(), c.x, 1e-12);
    const Vector4d q = out.orientation;
    EXPECT_NEAR(2 * std::atan2(q(3), q(0)), c.yaw, 1e-9);
    EXPECT_NEAR(out.angularVelocity.norm(), c.yawRate, 1e-5);
    EXPECT_NEAR(std::abs(out.angularVelocity.z()), c.yawRate, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Table, TransformerTriggerTest,
    testing::Values(
        // Frame output: the current pose; the rate from trail pose 1 (t = 2,
        // yaw 0.2) to the current pose (t = 3.5, yaw 0.4).
        TriggerCase{3.25, false, 4.0, 0.4, 0.2 / 1.5},
        // Trigger after the filter time: the current pose.
        TriggerCase{3.7, true, 4.0, 0.4, 0.2 / 1.5},
        // Between the newest trail pose and the current pose.
        TriggerCase{3.25, true, 3.5, 0.35, 0.1 / 0.5},
        // Between two trail poses, and exactly on one.
        TriggerCase{2.5, true, 2.5, 0.25, 0.1},
        TriggerCase{2.0, true, 2.0, 0.2, 0.1},
        // Older than the whole trail: the current pose.
        TriggerCase{0.5, true, 4.0, 0.4, 0.2 / 1.5}));

TEST(CoordinateTransformerTest, OutputFrameAndPointFeatures) {
    TrailFixture fixture;
    auto transformer = odometry::CoordinateTransformer::create(fixture.parameters);
    transformer->setImuToCamera(Eigen::Matrix4d::Identity());
    odometry::Output out;
    // Identity transforms: exactly the filter's pose.
    transformer->computeOutput(3.5, out, false, *fixture.filter, *fixture.store);
    EXPECT_EQ(out.position, fixture.filter->getPosition());
    EXPECT_EQ(out.orientation, fixture.filter->getOrientation());

    // Poses are mapped by the inverse of the pose transform.
    Eigen::Matrix4d poseTransform = Eigen::Matrix4d::Identity();
    poseTransform.block<3, 1>(0, 3) = Vector3d(1, 2, 3);
    transformer->setPoseTransform(poseTransform);
    transformer->computeOutput(3.5, out, false, *fixture.filter, *fixture.store);
    EXPECT_TRUE(out.position.isApprox(Vector3d(3, -2, -3), 1e-12));
    EXPECT_TRUE(out.getPoseTrailPosition(0).isApprox(Vector3d(2, -2, -3), 1e-12));

    // Point features: map points first, then the frame's own ones.
    odometry::TrackStore &store = *fixture.store;
    odometry::TrackObservation seen;
    seen.cameraIndex = {0, -1};
    seen.camera[0].pixel = Eigen::Vector2d(10, 20);
    store.frame(0).observations[7] = seen;
    odometry::TrackObservation second = seen;
    second.cameraIndex = {1, -1};
    store.frame(0).observations[8] = second;
    const std::vector<slam::Slam::Result::MapPoint> mapPoints = {
        {100, 7, Vector3d(1, 1, 1), {}}, {101, 8, Vector3d(2, 2, 2), {}}, {102, -1, Vector3d(3, 3, 3), {}},
        {103, 9, Vector3d(4, 4, 4), {}}};
    const odometry::MapPointIndex table = {{7, 0}, {8, 1}, {9, 3}};
    odometry::PointFeature own;
    own.id = 7;
    own.status = 1;
    odometry::PointFeature other;
    other.id = 11;
    other.status = 1;
    other.position = Vector3d(5, 5, 5);
    Eigen::Matrix4d pointTransform = Eigen::Matrix4d::Identity();
    pointTransform.block<3, 1>(0, 3) = Vector3d(0, 0, 10);
    transformer->setPointTransform(pointTransform);
    std::vector<odometry::PointFeature> points(3);
    transformer->fillPointFeatures(points, mapPoints, table, store, {own, other});
    ASSERT_EQ(points.size(), 4u);
    EXPECT_EQ(points[0].id, 7);
    EXPECT_EQ(points[0].status, 3);
    EXPECT_EQ(points[0].u, 10.0f);
    EXPECT_EQ(points[0].position, Vector3d(1, 1, 11));
    EXPECT_EQ(points[1].id, -102);
    EXPECT_EQ(points[1].u, -1.0f);
    EXPECT_EQ(points[2].id, 9);
    EXPECT_EQ(points[2].v, -1.0f);
    EXPECT_EQ(points[3].id, 11);
    EXPECT_EQ(points[3].position, Vector3d(5, 5, 15));
}

TEST(OutputFromFilterTest, ShortWindowsGiveNoTrailAndNoRate) {
    odometry::Parameters parameters;
    auto filter = odometry::EKF::create(parameters);
    odometry::TrackStore store(parameters);
    store.addFrame(0, 0.0);
    odometry::Output out;
    out.angularVelocity = Eigen::Vector3f::Ones();
    auto trail = std::make_shared<odometry::Output::PoseTrail>(2);
    odometry::fillOutputFromEkf(out, *filter, store, trail);
    EXPECT_EQ(out.getPoseTrailSize(), 0);
    EXPECT_EQ(out.angularVelocity, Eigen::Vector3f::Zero());
    EXPECT_EQ(out.orientation, Vector4d(1, 0, 0, 0));

    TrailFixture fixture;
    fixture.store->frame(0).time = fixture.store->frame(1).time;
    odometry::fillOutputFromEkf(out, *fixture.filter, *fixture.store, trail);
    EXPECT_EQ(out.angularVelocity, Eigen::Vector3f::Zero());
    // Trail poses 1 and 2 (frames 2 and 1), newest first.
    ASSERT_EQ(out.getPoseTrailSize(), 2);
    EXPECT_EQ(out.getPoseTrailFrameId(0), 2);
    EXPECT_EQ(out.getPoseTrailPosition(1), Vector3d(1, 0, 0));
}

TEST(StationarityDetectorTest, RestIsMeanRevertingMotionIsNot) {
    odometry::Parameters parameters;
    parameters.odometry.stationarityWindowSize = 50.7; // truncated to 50
    std::mt19937 random(3);
    const auto noise = [&random] { return (double(random()) / 4294967296.0 - 0.5) * 0.02; };

    odometry::StationarityDetector rest(parameters);
    for (int i = 0; i < 50; ++i) {
        rest.push(Vector3d(0.1 + noise(), -0.2 + noise(), 9.8 + noise()));
        // 51 readings fill the windows of 50 differences.
        EXPECT_FALSE(rest.isStationary()) << i;
    }
    rest.push(Vector3d(0.1 + noise(), -0.2 + noise(), 9.8 + noise()));
    EXPECT_TRUE(rest.isStationary());
    EXPECT_LT(rest.window(2).slope, -0.5);

    // A slow swing: small spread but no return to a mean.
    odometry::StationarityDetector swing(parameters);
    for (int i = 0; i < 120; ++i) swing.push(Vector3d(0.002 * i + 1e-4 * noise(), 0, 9.8 + noise()));
    EXPECT_FALSE(swing.isStationary());
    // Shaking: mean-reverting, but the spread is too large.
    odometry::StationarityDetector shaking(parameters);
    for (int i = 0; i < 120; ++i) shaking.push(Vector3d(30 * noise(), 0, 9.8 + noise()));
    EXPECT_FALSE(shaking.isStationary());
    EXPECT_GT(shaking.window(0).standardDeviation, 0.05);
}

TEST(StationarityDetectorTest, WindowsBelowThreeAreRefused) {
    odometry::Parameters parameters;
    parameters.odometry.stationarityWindowSize = 2.9;
    EXPECT_THROW(odometry::StationarityDetector detector(parameters), std::invalid_argument);
    parameters.odometry.useImuStationarityTest = true;
    EXPECT_THROW(odometry::createBackEnd(parameters), std::invalid_argument);
    parameters.odometry.stationarityWindowSize = 3;
    EXPECT_NO_THROW(odometry::StationarityDetector detector(parameters));
}

TEST(SessionTest, SamplesWithoutFramesPropagateOnly) {
    odometry::Parameters parameters;
    auto backEnd = odometry::createBackEnd(parameters);
    double t = 0;
    EXPECT_FALSE(backEnd->getTime(t));
    // Before the filter has a time, conditioning does nothing.
    backEnd->conditionOnLastPose();
    odometry::SyncedSample sample;
    sample.imu.accelerometer = Vector3d(0, 0, 9.8);
    odometry::Output out;
    for (int i = 0; i < 3; ++i) {
        sample.imu.time = sample.imu.accelerometerTime = 0.01 * i;
        EXPECT_EQ(backEnd->processSyncedSample(sample, out), 0);
    }
    ASSERT_TRUE(backEnd->getTime(t));
    EXPECT_EQ(t, 0.02);
    EXPECT_EQ(out.label, 0);
    const std::string status = backEnd->getDebugStatus();
    EXPECT_NE(status.find(", trail len (s) 0, INIT"), std::string::npos) << status;
    // Without track vectors they would begin at the end of the state: 17
    // inertial entries (time shift included) and 20 trail poses of 7.
    EXPECT_EQ(backEnd->getTrackStateStart(), 17 + 7 * 20);
}

TEST(SessionDeathTest, AbsentStagesAreFatal) {
    odometry::Parameters parameters;
    parameters.slam.useSlam = true;
    EXPECT_DEATH(odometry::createBackEnd(parameters), "useSlam");
}

// The next-generation back end's estimator is not in this build: refused
// with an exception, with or without SLAM, and the process goes on.
TEST(SessionTest, NextGenerationBackEndIsRefused) {
    odometry::Parameters parameters;
    parameters.slam.useNextGenBackEnd = true;
    for (bool slam : {false, true}) {
        parameters.slam.useSlam = slam;
        try {
            odometry::createBackEnd(parameters);
            ADD_FAILURE() << "created";
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()).rfind("Not built with support", 0), 0u) << e.what();
        }
    }
}

} // namespace

} // namespace test_session
