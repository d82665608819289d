// The next-generation back end around an estimator injected by the test:
// what the estimator is given per sample (IMU step, frame input with its
// constraint and lidar), what the session makes of its outputs (time, tag,
// quality label, status line, carried pose), the lasting state across a
// re-creation, and the build's own factory, which has no estimator.
#include "codegen/parameters.hpp"
#include "core/util/lidar_model.hpp"
#include "core/util/lidar_sample.hpp"
#include "odometry/session/back_end.hpp"
#include "odometry/session/next_gen_session.hpp"
#include "odometry/sync/sample_sync.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/synthetic_control_run.hpp"
#include "tracker/frame/frame_set.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace test_next_gen_session {

namespace {

using Eigen::Vector3d;
using Eigen::Vector4d;

// Records what it is given; answers as told.
struct FakeEstimator : odometry::NextGenEstimator {
    struct Log {
        std::vector<ImuStep> imuSteps;
        std::vector<bool> frameInputHadFrame;
        std::vector<odometry::ExternalPoseConstraint> constraints;
        std::vector<std::size_t> lidarPoints;
        int frameSteps = 0;
    };

    explicit FakeEstimator(Log &log) : log(log) {}

    bool imuStep(const ImuStep &step, Vector3d &position, Vector4d &orientation) override {
        log.imuSteps.push_back(step);
        position = Vector3d(0.5, 0, 0);
        orientation = Vector4d(1, 0, 0, 0);
        return imuAnswer;
    }

    bool frameStep(const odometry::NextGenFrameInput &input, odometry::Output &out) override {
        ++log.frameSteps;
        log.frameInputHadFrame.push_back(input.frameSet != nullptr);
        log.constraints.push_back(input.constraint);
        log.lidarPoints.push_back(input.hasLidar ? input.lidarPointCloud.positions.size() : 0);
        if (!frameAnswer) return false;
        // The estimator keeps a clock of its own, 10 s ahead, with a trail
        // at 1 s spacing.
        const double t = 10.0 + (input.frameSet ? input.frameSet->time : 0.0);
        out.label = 2;
        out.time = t;
        out.position = Vector3d(1.0 + log.frameSteps, 2, 3);
        out.orientation = Vector4d(1, 0, 0, 0);
        out.poseTrail = std::make_shared<odometry::Output::PoseTrail>(2);
        for (int i = 0; i < 2; ++i) {
            (*out.poseTrail)[i].time = t - 1.0 - i;
            (*out.poseTrail)[i].orientation = Vector4d(1, 0, 0, 0);
        }
        out.pointFeatures = std::make_shared<odometry::Output::PointFeatures>(3);
        return true;
    }

    Log &log;
    bool imuAnswer = true;
    bool frameAnswer = true;
};

// A short still stereo clip, small pictures: real frame sets for tracker
// control and point-cloud handling.
struct NextGenFixture : testing::Test {
    NextGenFixture() {
        velmora_test::SyntheticClipOptions options;
        options.duration = 0.6;
        options.restDuration = 10.0;
        options.width = 320;
        options.height = 200;
        options.focalLength = 190;
        clip = std::make_unique<velmora_test::SyntheticClip>(options);
        clip->renderAll(2);
        clip->configure(parameters);
        frameSets = std::make_unique<velmora_test::RigFrameSets>(clip->rig(), parameters);
    }

    std::unique_ptr<odometry::BackEnd> make(bool imuAnswer = true, bool frameAnswer = true) {
        return odometry::createNextGenSession(parameters, factoryFor(imuAnswer, frameAnswer));
    }

    odometry::NextGenEstimatorFactory factoryFor(bool imuAnswer, bool frameAnswer) {
        return [this, imuAnswer, frameAnswer](const odometry::Parameters &) {
            auto estimator = std::make_unique<FakeEstimator>(log);
            estimator->imuAnswer = imuAnswer;
            estimator->frameAnswer = frameAnswer;
            return estimator;
        };
    }

    odometry::SyncedSample imuSample(double t) const {
        odometry::SyncedSample sample;
        sample.imu.time = t;
        sample.imu.accelerometerTime = t;
        sample.imu.accelerometer = Vector3d(0, 0, 9.81);
        return sample;
    }

    odometry::SyncedSample frameSample(int k) const {
        odometry::SyncedSample sample = imuSample(clip->frameTime(k));
        sample.frameSet = frameSets->make(clip->frame(k), clip->frameTime(k), k);
        return sample;
    }

    odometry::Parameters parameters;
    std::unique_ptr<velmora_test::SyntheticClip> clip;
    std::unique_ptr<velmora_test::RigFrameSets> frameSets;
    FakeEstimator::Log log;
};

TEST_F(NextGenFixture, OutputsTakeTheSampleTimeTheFrameTagAndTheQualityLabel) {
    std::unique_ptr<odometry::BackEnd> session = make();
    double t = 1.0;
    EXPECT_FALSE(session->getTime(t));
    EXPECT_EQ(session->getDebugStatus(), "UNINITIALIZED, frame -1, KPs 0");

    odometry::Output out;
    odometry::SyncedSample imuOnly = imuSample(0.01);
    // An IMU-only sample runs both steps but produces no output.
    EXPECT_EQ(session->processSyncedSample(imuOnly, out), 0);
    ASSERT_EQ(log.imuSteps.size(), 1u);
    EXPECT_FALSE(log.imuSteps[0].hasFrame);
    // No initial pose yet: the identity is handed on.
    EXPECT_EQ(log.imuSteps[0].initialOrientation, Vector4d(1, 0, 0, 0));
    EXPECT_TRUE(session->getTime(t));
    EXPECT_DOUBLE_EQ(t, 0.01);

    for (int k = 0; k < 3; ++k) {
        odometry::SyncedSample sample = frameSample(k);
        odometry::Output frameOut;
        ASSERT_EQ(session->processSyncedSample(sample, frameOut), 1) << k;
        EXPECT_DOUBLE_EQ(frameOut.time, clip->frameTime(k));
        EXPECT_EQ(frameOut.tag, k);
        // The estimator's TRACKING passes through the quality estimator,
        // which starts uninitialised.
        EXPECT_NE(frameOut.label, 2) << k;
        EXPECT_TRUE(log.imuSteps.back().hasFrame);
    }
    EXPECT_EQ(log.frameInputHadFrame, (std::vector<bool>{false, true, true, true}));
    // The quality estimator has not judged yet: the status says so, with
    // the frame and the tracked features of the newest frame input.
    const std::string status = session->getDebugStatus();
    EXPECT_EQ(status.rfind("UNINITIALIZED, frame 2, KPs ", 0), 0u) << status;
    EXPECT_GT(std::stoi(status.substr(status.rfind(' ') + 1)), 0) << status;

    EXPECT_DOUBLE_EQ(session->getTimeShift(), 0.0);
    EXPECT_EQ(session->copyCovariance().size(), 0);
    EXPECT_EQ(session->getTrackStateStart(), 0);
    Eigen::VectorXd state = Eigen::VectorXd::Ones(4);
    Eigen::MatrixXd covariance = Eigen::MatrixXd::Ones(2, 2);
    session->copyOutputState(state, covariance);
    EXPECT_EQ(state.size(), 0);
    EXPECT_EQ(covariance.size(), 0);
}

TEST_F(NextGenFixture, EstimatorAnswersDecideWhatIsProduced) {
    struct Case {
        const char *name;
        bool imuAnswer;
        bool frameAnswer;
        int result;
        int frameSteps;
    };
    for (const Case c : {Case{"imu step declines", false, true, 0, 0}, Case{"frame step declines", true, false, 0, 1},
             Case{"both answer", true, true, 1, 1}}) {
        SCOPED_TRACE(c.name);
        log = FakeEstimator::Log();
        std::unique_ptr<odometry::BackEnd> session = make(c.imuAnswer, c.frameAnswer);
        odometry::SyncedSample sample = frameSample(0);
        odometry::Output out;
        out.tag = -7;
        EXPECT_EQ(session->processSyncedSample(sample, out), c.result);
        EXPECT_EQ(log.frameSteps, c.frameSteps);
        EXPECT_EQ(out.tag, c.result ? 0 : -7);
        double t = 0;
        EXPECT_EQ(session->getTime(t), c.result == 1);
    }
}

TEST_F(NextGenFixture, InitialPoseIsKeptOnlyWithAnOrientationAndSurvivesRecreation) {
    std::unique_ptr<odometry::BackEnd> session = make();
    session->setInitialPose(Vector3d(9, 9, 9), Vector4d::Zero());
    EXPECT_EQ(session->getLastGoodPosition(), Vector3d::Zero());
    EXPECT_EQ(session->getOrientation(), Vector4d::Zero());
    const Vector4d q = Vector4d(0.9, 0.1, 0.2, 0.3).normalized();
    session->setInitialPose(Vector3d(1, 2, 3), q);
    EXPECT_EQ(session->getLastGoodPosition(), Vector3d(1, 2, 3));

    odometry::Output out;
    odometry::SyncedSample sample = frameSample(0);
    session->processSyncedSample(sample, out);
    ASSERT_FALSE(log.imuSteps.empty());
    EXPECT_EQ(log.imuSteps.back().initialPosition, Vector3d(1, 2, 3));
    EXPECT_EQ(log.imuSteps.back().initialOrientation, q);
    const std::string before = session->getDebugStatus();

    // The pose and the newest output outlive the back end; the estimator
    // and the time do not.
    session = odometry::recreateNextGenSession(parameters, std::move(session), factoryFor(true, true));
    EXPECT_EQ(session->getLastGoodPosition(), Vector3d(1, 2, 3));
    EXPECT_EQ(session->getOrientation(), q);
    double t = 0;
    EXPECT_FALSE(session->getTime(t));
    EXPECT_EQ(session->getDebugStatus().substr(0, 8), before.substr(0, 8));
}

TEST_F(NextGenFixture, TriggersAreRefusedAndLeaveTheOutput) {
    std::unique_ptr<odometry::BackEnd> session = make();
    odometry::Output out;
    out.tag = 41;
    out.position = Vector3d(1, 2, 3);
    testing::internal::CaptureStderr();
    session->computeOutput(2.5, out, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Velmora WARN: ignoring trigger 2.5\n");
    EXPECT_EQ(out.tag, 41);
    EXPECT_EQ(out.position, Vector3d(1, 2, 3));
}

TEST_F(NextGenFixture, ExternalPoseWinsOverGnssAndBothQueuesAreConsumed) {
    parameters.odometry.useExternalPoseFusion = true;
    parameters.odometry.useGnssFusion = true;
    std::unique_ptr<odometry::BackEnd> session = make();
    odometry::Output out;
    odometry::SyncedSample first = frameSample(0);
    session->processSyncedSample(first, out);

    // Inside the estimator's trail of frame 0 (8 to 10 s on its clock).
    const double t = 8.5;
    odometry::SampleSync::PoseSample pose;
    pose.time = t;
    pose.position = Vector3d(4, 5, 6);
    pose.positionCovariance = Eigen::Matrix3d::Identity() * 0.01;
    pose.orientationVariance = 0.001;
    session->addPoseSample(pose);
    odometry::SyncedSample withFix = frameSample(1);
    withFix.hasGnss = true;
    withFix.gnss.time = t + 0.1;
    withFix.gnss.position = Vector3d(7, 8, 9);
    withFix.gnss.covariance = Eigen::Matrix3d::Identity();
    session->processSyncedSample(withFix, out);
    ASSERT_EQ(log.constraints.size(), 2u);
    EXPECT_FALSE(log.constraints[0].valid);
    ASSERT_TRUE(log.constraints[1].valid);
    EXPECT_EQ(log.constraints[1].position, Vector3d(4, 5, 6));

    // Both were taken: the next frame has no constraint.
    odometry::SyncedSample after = frameSample(2);
    session->processSyncedSample(after, out);
    EXPECT_FALSE(log.constraints[2].valid);

    // A GNSS fix alone gives a position-only constraint.
    odometry::SyncedSample fixOnly = frameSample(3);
    fixOnly.hasGnss = true;
    fixOnly.gnss.time = 8.6;
    fixOnly.gnss.position = Vector3d(7, 8, 9);
    fixOnly.gnss.covariance = Eigen::Matrix3d::Identity();
    session->processSyncedSample(fixOnly, out);
    ASSERT_TRUE(log.constraints[3].valid);
    EXPECT_EQ(log.constraints[3].position, Vector3d(7, 8, 9));
    EXPECT_FALSE(log.constraints[3].hasOrientation);
}

TEST_F(NextGenFixture, LidarQueueKeepsTheNewestFifteenScans) {
    parameters.odometry.useLidar = true;
    parameters.odometry.lidarStride = 1;
    Eigen::Matrix4d imuToLidar = Eigen::Matrix4d::Identity();
    imuToLidar.topLeftCorner<3, 3>() << 0, 0, 1, -1, 0, 0, 0, -1, 0;
    parameters.lidars = {{static_cast<int>(util::LidarModel::LIVOX_MID_70), imuToLidar}};
    // Scan s has s + 1 points 2 m ahead, inside the estimator's trail; only
    // the front scan of the queue becomes the frame input's cloud, so its
    // size tells which scan was oldest in the queue.
    const auto scans = [](int first, int count) {
        std::vector<std::shared_ptr<util::LidarSample>> list;
        for (int s = first; s < first + count; ++s) {
            auto scan = std::make_shared<util::LidarSample>();
            scan->kind = static_cast<int>(util::LidarModel::LIVOX_MID_70);
            scan->time = 9.2 + 0.001 * s;
            for (int i = 0; i <= s; ++i) {
                util::LidarPoint p;
                p.x = 2.0f;
                p.y = 0.01f * static_cast<float>(i);
                p.z = 0.1f;
                p.time = scan->time;
                p.valid = 1;
                scan->points.push_back(p);
            }
            scan->endTime = scan->time;
            list.push_back(scan);
        }
        return list;
    };
    const auto frontScanPoints = [&](int first, int count) {
        log = FakeEstimator::Log();
        std::unique_ptr<odometry::BackEnd> session = make();
        odometry::Output out;
        odometry::SyncedSample start = frameSample(0);
        session->processSyncedSample(start, out);
        odometry::SyncedSample withScans = frameSample(1);
        withScans.lidar = scans(first, count);
        session->processSyncedSample(withScans, out);
        EXPECT_EQ(log.lidarPoints.size(), 2u);
        return log.lidarPoints.back();
    };
    const std::size_t fifteen = frontScanPoints(5, 15);
    EXPECT_GT(fifteen, 0u);
    // Twenty scans: the five oldest leave, the same front as above.
    EXPECT_EQ(frontScanPoints(0, 20), fifteen);
    // Fifteen scans from scan 0 keep scan 0 in front.
    EXPECT_LT(frontScanPoints(0, 15), fifteen);
    // A lidar is chosen by its kind: another kind's scans are not queued.
    parameters.odometry.lidarIndex = static_cast<int>(util::LidarModel::LIVOX_MID_70);
    EXPECT_EQ(frontScanPoints(5, 15), fifteen);
    parameters.odometry.lidarIndex = static_cast<int>(util::LidarModel::LIVOX_MID_70) + 1;
    EXPECT_EQ(frontScanPoints(5, 15), 0u);
}

TEST(NextGenFactoryTest, ThisBuildHasNoEstimator) {
    odometry::Parameters parameters;
    EXPECT_EQ(odometry::createUnsupportedNextGenEstimator(parameters), nullptr);
    std::unique_ptr<odometry::BackEnd> session = odometry::createNextGenSession(parameters);
    odometry::SyncedSample sample;
    sample.imu.time = 0.5;
    odometry::Output out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(session->processSyncedSample(sample, out), 0);
    EXPECT_EQ(session->processSyncedSample(sample, out), 0);
    const std::string warnings = testing::internal::GetCapturedStderr();
    // Said once, not per sample.
    EXPECT_EQ(warnings.find("Velmora WARN: "), warnings.rfind("Velmora WARN: ")) << warnings;
    EXPECT_NE(warnings.find("estimator"), std::string::npos) << warnings;

    parameters.slam.useSlam = true;
    EXPECT_DEATH(odometry::createUnsupportedNextGenEstimator(parameters), "Not built with support");
}

} // namespace

} // namespace test_next_gen_session
