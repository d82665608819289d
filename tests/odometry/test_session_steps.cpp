// The session's frame steps on a real filter, fed directly with synchronised
// samples of a short rendered clip (at rest, then moving): which frames enter
// the window and the filter's trail (seen through the output's pose trail),
// when the filter is conditioned, what a duplicate frame set returns, and
// where a filter that starts from a carried-over pose goes.
#include "support/synthetic_control_run.hpp"

#include "core/util/rotation.hpp"
#include "odometry/session/back_end.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/filter/ekf_variable.hpp"
#include "odometry/sync/sample_sync.hpp"
#include "odometry/slam_factory.hpp"
#include "support/rendered_frame_sets.hpp"
#include "tracker/frame/frame_set.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test_session_steps {

namespace {

using velmora_test::SyntheticClip;
using velmora_test::SyntheticClipOptions;

struct FrameRecord {
    int frame = 0;
    double time = 0;
    int result = 0;
    int label = 0;
    bool stationaryImu = false;
    // Frame numbers of the output's pose trail, newest first.
    std::vector<int> trail;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

struct SessionRun {
    std::vector<FrameRecord> frames;
    // Filter times after whose step the oldest trail slot held exactly the
    // conditioned covariance that it did not hold before.
    std::vector<double> conditionTimes;
};

struct RunOptions {
    // This frame shows the previous frame's pictures again.
    int duplicateFrame = -1;
    bool carryPose = false;
    Eigen::Vector3d carriedPosition = Eigen::Vector3d::Zero();
    Eigen::Vector4d carriedOrientation = Eigen::Vector4d(1, 0, 0, 0);
    // The SLAM stage's maker, with useSlam; not owned.
    odometry::SlamFactory *slamFactory = nullptr;
};

SessionRun runSession(const SyntheticClip &clip, const odometry::Parameters &parameters, const RunOptions &options) {
    SessionRun run;
    std::unique_ptr<odometry::BackEnd> backEnd = odometry::createBackEnd(parameters, options.slamFactory);
    if (options.carryPose) backEnd->setInitialPose(options.carriedPosition, options.carriedOrientation);
    velmora_test::RigFrameSets frameSets(clip.rig(), parameters);
    const double s = parameters.odometry.covarianceScale * parameters.odometry.covarianceScale;
    const double conditioned = parameters.odometry.conditionedPoseStd * parameters.odometry.conditionedPoseStd * s;
    const auto oldestSlotConditioned = [&] {
        const Eigen::MatrixXd P = backEnd->copyCovariance();
        const int b = backEnd->getTrackStateStart() - 7;
        return P.block(b, b, 7, 7) == conditioned * Eigen::MatrixXd::Identity(7, 7);
    };
    bool wasConditioned = oldestSlotConditioned();
    int nextFrame = 0;
    // The filter warns while conditioning finds its trail not yet full.
    testing::internal::CaptureStderr();
    for (const auto &imu : clip.imu()) {
        odometry::SyncedSample sample;
        sample.imu.time = sample.imu.accelerometerTime = imu.time;
        sample.imu.gyroscope = imu.gyroscope;
        sample.imu.accelerometer = imu.accelerometer;
        const bool withFrame = nextFrame < clip.frameCount() && clip.frameTime(nextFrame) <= imu.time + 1e-9;
        if (withFrame) {
            const int shown = nextFrame == options.duplicateFrame ? nextFrame - 1 : nextFrame;
            sample.frameSet = frameSets.make(clip.frame(shown), imu.time, nextFrame);
        }
        odometry::Output out;
        const int result = backEnd->processSyncedSample(sample, out);
        const bool isConditioned = oldestSlotConditioned();
        if (isConditioned && !wasConditioned) run.conditionTimes.push_back(imu.time);
        wasConditioned = isConditioned;
        if (!withFrame) continue;
        FrameRecord record;
        record.frame = nextFrame++;
        record.time = imu.time;
        record.result = result;
        if (result != 0) {
            record.label = out.label;
            record.stationaryImu = out.stationaryImu;
            record.position = out.position;
            if (out.poseTrail) {
                for (const auto &pose : *out.poseTrail) record.trail.push_back(pose.frameId);
            }
        }
        run.frames.push_back(record);
    }
    testing::internal::GetCapturedStderr();
    return run;
}

struct StepCase {
    const char *name;
    std::function<void(odometry::Parameters &)> configure;
    RunOptions options;
    std::function<void(const SessionRun &, const odometry::Parameters &)> check;
};

class SessionStepsTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        SyntheticClipOptions options;
        options.duration = 5.0;
        options.restDuration = 2.5;
        clip = new SyntheticClip(options);
        clip->renderAll(2);
    }
    static void TearDownTestSuite() {
        delete clip;
        clip = nullptr;
    }
    static SyntheticClip *clip;
};

SyntheticClip *SessionStepsTest::clip = nullptr;

// Trail entries after the current frame's own.
std::vector<int> pastEntries(const FrameRecord &record) {
    if (record.trail.size() < 2) return {};
    return std::vector<int>(record.trail.begin() + 1, record.trail.end());
}

TEST_F(SessionStepsTest, WindowTrailAndConditioning) {
    const double imuPeriod = clip->imu()[1].time - clip->imu()[0].time;
    const std::vector<StepCase> cases = {
        {"key-frame interval 3: other frames replace the newest entry",
            [](odometry::Parameters &p) { p.odometry.visualUpdateFrameInterval = 3; }, {},
            [](const SessionRun &run, const odometry::Parameters &) {
                for (const FrameRecord &r : run.frames) {
                    ASSERT_EQ(r.result, 1) << "frame " << r.frame;
                    ASSERT_EQ(r.trail.front(), r.frame);
                    // A frame stays in the window when the next frame is a
                    // moving candidate (a multiple of 3); the others make way.
                    for (int id : pastEntries(r)) {
                        EXPECT_TRUE(id == 0 || (id + 1) % 3 == 0) << "frame " << r.frame << " keeps " << id;
                    }
                }
                // The moving part added key frames.
                EXPECT_GE(run.frames.back().trail.size(), 4u);
            }},
        {"key-frame interval 1: any moving frame is a key frame", [](odometry::Parameters &) {}, {},
            [](const SessionRun &run, const odometry::Parameters &) {
                int other = 0;
                for (const FrameRecord &r : run.frames) {
                    for (int id : pastEntries(r)) other += id != 0 && (id + 1) % 3 != 0;
                }
                EXPECT_GT(other, 0);
            }},
        {"at rest: one still frame per still-view duration stays in the window", [](odometry::Parameters &) {},
            {},
            [](const SessionRun &run, const odometry::Parameters &p) {
                // The last frame well inside the rest, and the trail's rest
                // frames from after the view was first found still.
                const FrameRecord *last = nullptr;
                for (const FrameRecord &r : run.frames) {
                    if (r.time < clip->options().restDuration - 0.1) last = &r;
                }
                ASSERT_NE(last, nullptr);
                ASSERT_EQ(last->result, 1);
                std::vector<double> kept;
                for (int id : pastEntries(*last)) {
                    if (clip->frameTime(id) >= 1.0) kept.push_back(clip->frameTime(id));
                }
                // A window where each still frame takes its predecessor's
                // place holds none of them past the next frame.
                EXPECT_GE(kept.size(), 5u);
                const double pace = p.odometry.visualStationaryDuration;
                for (std::size_t i = 1; i < kept.size(); ++i) {
                    EXPECT_GE(kept[i - 1] - kept[i], pace - 1e-6) << "entries at " << kept[i] << " s and after";
                    EXPECT_LE(kept[i - 1] - kept[i], pace + 1.5 / clip->options().frameRate);
                }
            }},
        {"stationary filter with a full window: no new trail pose",
            [](odometry::Parameters &p) {
                p.odometry.useImuStationarityTest = true;
                p.odometry.cameraTrailLength = 4;
                // Every frame counts as moved, so that the window fills at rest.
                p.tracker.visualStationarityMinStillRatio = 2.0f;
            },
            {},
            [](const SessionRun &run, const odometry::Parameters &p) {
                int held = 0;
                for (std::size_t i = 1; i < run.frames.size(); ++i) {
                    const FrameRecord &before = run.frames[i - 1];
                    const FrameRecord &r = run.frames[i];
                    ASSERT_EQ(r.result, 1) << "frame " << r.frame;
                    const bool full = static_cast<int>(before.trail.size()) >= p.odometry.cameraTrailLength;
                    if (!full || !r.stationaryImu) continue;
                    ++held;
                    EXPECT_EQ(r.trail, before.trail) << "frame " << r.frame;
                }
                EXPECT_GE(held, 10);
                // Once moving, frames enter the trail again.
                EXPECT_EQ(run.frames.back().trail.front(), run.frames.back().frame);
            }},
        {"visual update off: every frame advances the trail, tracking never starts",
            [](odometry::Parameters &p) { p.odometry.useVisualUpdate = false; }, {},
            [](const SessionRun &run, const odometry::Parameters &p) {
                for (const FrameRecord &r : run.frames) {
                    ASSERT_EQ(r.result, 1) << "frame " << r.frame;
                    EXPECT_EQ(r.label, 0);
                    if (r.frame == 0) continue;
                    // No window step names the current entry: the trail ends
                    // at the previous frame, and holds every frame before it
                    // (and, until it is full, the store's initial entry 0).
                    ASSERT_FALSE(r.trail.empty());
                    EXPECT_EQ(r.trail.front(), r.frame - 1);
                    for (std::size_t i = 1; i < r.trail.size(); ++i) {
                        const bool initial = i + 1 == r.trail.size() && r.trail[i] == 0;
                        if (!initial) {
                            EXPECT_EQ(r.trail[i], r.trail[i - 1] - 1) << "frame " << r.frame;
                        }
                    }
                }
                EXPECT_EQ(run.frames.back().trail.size(), std::size_t(p.odometry.cameraTrailLength));
            }},
        {"duplicate frame set: no output, the frame never enters the trail", [](odometry::Parameters &) {},
            [] {
                RunOptions o;
                o.duplicateFrame = 30;
                return o;
            }(),
            [](const SessionRun &run, const odometry::Parameters &) {
                for (const FrameRecord &r : run.frames) {
                    EXPECT_EQ(r.result, r.frame == 30 ? 0 : 1) << "frame " << r.frame;
                    for (int id : r.trail) EXPECT_NE(id, 30);
                }
            }},
        {"periodic conditioning: once per filter second",
            [](odometry::Parameters &p) {
                p.odometry.useVisualUpdate = false;
                p.odometry.conditionOnLastPoseInterval = 1.0;
            },
            {},
            [imuPeriod](const SessionRun &run, const odometry::Parameters &) {
                // The trail is full after one second; from then on every
                // second, to within one IMU step.
                ASSERT_GE(run.conditionTimes.size(), 3u);
                for (std::size_t i = 1; i < run.conditionTimes.size(); ++i) {
                    const double spacing = run.conditionTimes[i] - run.conditionTimes[i - 1];
                    EXPECT_GE(spacing, 1.0 - 1e-9);
                    EXPECT_LT(spacing, 1.0 + 1.5 * imuPeriod);
                }
            }},
        {"no conditioning unless asked", [](odometry::Parameters &p) { p.odometry.useVisualUpdate = false; }, {},
            [](const SessionRun &run, const odometry::Parameters &) { EXPECT_TRUE(run.conditionTimes.empty()); }},
        {"carried-over pose: the filter starts there and is not shifted back when tracking starts",
            [](odometry::Parameters &) {},
            [] {
                RunOptions o;
                o.carryPose = true;
                o.carriedPosition = Eigen::Vector3d(3.0, -2.0, 1.0);
                // As a predecessor filter hands it over: the device's own
                // orientation (world to IMU), in a world turned about the
                // vertical.
                const Eigen::Matrix3d imuToWorld =
                    Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()).toRotationMatrix() *
                    clip->truth(clip->imu().front().time).imuToWorld.topLeftCorner<3, 3>();
                const Eigen::Quaterniond q(Eigen::Matrix3d(imuToWorld.transpose()));
                o.carriedOrientation = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
                return o;
            }(),
            [](const SessionRun &run, const odometry::Parameters &) {
                ASSERT_FALSE(run.frames.empty());
                EXPECT_LT((run.frames.front().position - Eigen::Vector3d(3.0, -2.0, 1.0)).norm(), 0.01);
                bool tracking = false;
                for (std::size_t i = 1; i < run.frames.size(); ++i) {
                    tracking = tracking || run.frames[i].label == 2;
                    // The step from frame to frame is the device's (the
                    // carried frame is turned and moved, lengths are not).
                    const double step = (run.frames[i].position - run.frames[i - 1].position).norm();
                    const double truth =
                        (clip->truth(run.frames[i].time).position - clip->truth(run.frames[i - 1].time).position)
                            .norm();
                    EXPECT_LT(std::abs(step - truth), 0.02) << "frame " << run.frames[i].frame;
                }
                EXPECT_TRUE(tracking);
            }},
    };
    for (const StepCase &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        clip->configure(parameters);
        c.configure(parameters);
        const SessionRun run = runSession(*clip, parameters, c.options);
        ASSERT_EQ(static_cast<int>(run.frames.size()), clip->frameCount());
        c.check(run, parameters);
    }
}

// A SLAM stage that answers every candidate at once with its own frame as the
// key frame, localised (state true) from the given result on.
class LocalisingStage : public slam::Slam {
public:
    explicit LocalisingStage(int localisedFrom) : localisedFrom(localisedFrom) {}
    std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) override {
        auto result = std::make_shared<Result>();
        result->state = ++count >= localisedFrom;
        Result::KeyFrame keyFrame;
        keyFrame.frameId = input->frameNumber;
        keyFrame.pose = input->poseTrail.front().worldToCamera;
        result->keyFrames.push_back(keyFrame);
        auto handle = std::make_shared<AsyncResult>();
        handle->future = handle->promise.get_future();
        handle->promise.set_value(result);
        return handle;
    }
    void setDebugPublisher(slam::DebugPublisher *) override {}

private:
    int localisedFrom;
    int count = 0;
};

class LocalisingFactory : public odometry::SlamFactory {
public:
    explicit LocalisingFactory(int localisedFrom) : localisedFrom(localisedFrom) {}
    std::unique_ptr<slam::Slam> create(const odometry::Parameters &) override {
        return std::make_unique<LocalisingStage>(localisedFrom);
    }

private:
    int localisedFrom;
};

// With a fixed map the status stays below tracking until SLAM has localised
// in it; feeding results back alone does not hold it.
TEST_F(SessionStepsTest, AFixedMapHoldsTheStatusUntilSlamLocalises) {
    const struct {
        const char *name;
        bool fixedMap, slamFeedback;
        // The stage's first result with state true (a large number: none).
        int localisedFrom;
        bool tracksBeforeLocalised, tracksAfter;
    } cases[] = {
        {"fixedMap, never localised", true, false, 1000, false, false},
        {"fixedMap, localised from the second result", true, false, 2, false, true},
        {"slamFeedback alone", false, true, 1000, true, true},
    };
    // When the estimator itself first tracks, without SLAM.
    int plainTracking = -1;
    {
        odometry::Parameters withoutSlam;
        clip->configure(withoutSlam);
        for (const FrameRecord &r : runSession(*clip, withoutSlam, {}).frames) {
            if (r.label == 2) {
                plainTracking = r.frame;
                break;
            }
        }
    }
    ASSERT_GE(plainTracking, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        clip->configure(parameters);
        parameters.slam.useSlam = true;
        parameters.slam.fixedMap = c.fixedMap;
        parameters.slam.slamFeedback = c.slamFeedback;
        // Only the status matters here: nothing is fed into the filter.
        parameters.slam.slamFeedbackMode = 0;
        parameters.slam.blockingSlamResults = true;
        parameters.slam.keyframeCandidateInterval = 4;
        parameters.slam.delayFrames = 2;
        parameters.slam.waitForResultsFrames = 0;
        LocalisingFactory factory(c.localisedFrom);
        RunOptions options;
        options.slamFactory = &factory;
        const SessionRun run = runSession(*clip, parameters, options);
        int firstTracking = -1;
        for (const FrameRecord &r : run.frames) {
            EXPECT_NE(r.label, 3) << "frame " << r.frame;
            if (r.label == 2 && firstTracking < 0) firstTracking = r.frame;
        }
        if (c.tracksBeforeLocalised) {
            EXPECT_EQ(firstTracking, plainTracking);
        } else if (c.tracksAfter) {
            // Candidates need tracking, so the first result comes after the
            // estimator tracks; the second localises.
            EXPECT_GT(firstTracking, plainTracking);
        } else {
            EXPECT_EQ(firstTracking, -1);
        }
    }
}

// A reset that keeps the pose hands the velocity (and the orientation's
// uncertainty) over when the predecessor was tracking well (its last good
// position is then of the last frame), and leaves it open otherwise: a
// monocular filter would drift by the unknown velocity while it learns the
// motion again. After a gap of the IMU clock it
// stays open too (a motion no sample measured); after a step back of the
// clock (stamps reset while the samples went on) it goes over as it was.
TEST_F(SessionStepsTest, AResetKeepingThePoseStartsFromAGoodVelocity) {
    const struct {
        const char *name;
        // The predecessor runs up to this frame (moving from 2.5 s on).
        int lastFrame;
        bool tracking;
        // Then one more IMU sample comes with its time moved by this much
        // (and so every later one).
        double clockJump;
        bool carried;
    } cases[] = {
        {"tracking in motion", 85, true, 0, true},
        {"not tracking yet", 3, false, 0, false},
        {"tracking, then the clock steps back", 85, true, -2.0, true},
        {"tracking, then a gap of the clock", 85, true, 2.0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        clip->configure(parameters);
        std::unique_ptr<odometry::BackEnd> backEnd = odometry::createBackEnd(parameters);
        velmora_test::RigFrameSets frameSets(clip->rig(), parameters);
        odometry::Output out;
        int nextFrame = 0;
        std::size_t i = 0;
        double offset = 0;
        const auto step = [&](odometry::BackEnd &target) {
            const auto &imu = clip->imu()[i++];
            odometry::SyncedSample sample;
            sample.imu.time = sample.imu.accelerometerTime = imu.time + offset;
            sample.imu.gyroscope = imu.gyroscope;
            sample.imu.accelerometer = imu.accelerometer;
            if (nextFrame < clip->frameCount() && clip->frameTime(nextFrame) <= imu.time + 1e-9) {
                sample.frameSet = frameSets.make(clip->frame(nextFrame), imu.time + offset, nextFrame);
                ++nextFrame;
            }
            return target.processSyncedSample(sample, out);
        };
        int label = 0;
        while (nextFrame <= c.lastFrame) {
            if (step(*backEnd) != 0) label = out.label;
        }
        EXPECT_EQ(label == 2, c.tracking);
        double t = 0;
        ASSERT_TRUE(backEnd->getTime(t));
        backEnd->computeOutput(t, out, false);
        const Eigen::Vector3d velocity = out.velocity;
        const Eigen::Matrix3d velocityCovariance = out.velocityCovariance;
        const int ori = odometry::EkfStateLayout(parameters).index(odometry::EkfVariable::ORI);
        const double orientationVariance = backEnd->copyCovariance().block<4, 4>(ori, ori).trace();
        if (c.clockJump != 0) {
            offset = c.clockJump;
            step(*backEnd);
        }
        const Eigen::Vector3d position = backEnd->getLastGoodPosition();
        const Eigen::Vector4d orientation = backEnd->getOrientation();
        backEnd = odometry::recreateBackEnd(parameters, std::move(backEnd));
        backEnd->setInitialPose(position, orientation);
        step(*backEnd);
        ASSERT_TRUE(backEnd->getTime(t));
        backEnd->computeOutput(t, out, false);
        // The output's covariances are in physical units, (m/s)^2; the
        // filter's own are scaled.
        const double scale = parameters.odometry.covarianceScale * parameters.odometry.covarianceScale;
        // The orientation goes over with the velocity, at its own
        // uncertainty; otherwise only the tilt is uncertain, as at a start.
        const double newOrientationVariance = backEnd->copyCovariance().block<4, 4>(ori, ori).trace();
        const double startTilt = parameters.odometry.initialOrientationStd * parameters.odometry.initialOrientationStd;
        if (c.carried) {
            EXPECT_GT(velocity.norm(), 0.05);
            // One IMU step apart: the same motion, as certain as before.
            EXPECT_LT((out.velocity - velocity).norm(), 0.01);
            EXPECT_LT(out.velocityCovariance.trace(), 2 * velocityCovariance.trace() + 1e-6);
            EXPECT_LT(newOrientationVariance, 2 * orientationVariance + 1e-9 * scale);
        } else {
            EXPECT_LT(out.velocity.norm(), 1e-6);
            EXPECT_GT(out.velocityCovariance.diagonal().minCoeff(), 0.5);
            // Two tilt angles, none about the vertical.
            EXPECT_NEAR(newOrientationVariance / scale, 2 * startTilt, 0.1 * startTilt);
        }
    }
}

} // namespace

// A filter that has not tracked when control restarts it without its pose
// (no pose is set on the successor) hands over its tilt, velocity and biases
// with their uncertainty: the successor, which starts in motion, neither
// reads its tilt from its first accelerometer sample (off by the
// acceleration over g) nor holds the device to rest. The predecessor here
// sees no frame, so it cannot track; it learns the motion from the IMU alone.
TEST_F(SessionStepsTest, ARestartWithoutThePoseKeepsTheTiltAndMotionOfAFilterThatNeverTracked) {
    odometry::Parameters parameters;
    clip->configure(parameters);
    const double scale = parameters.odometry.covarianceScale * parameters.odometry.covarianceScale;
    const odometry::EkfStateLayout layout(parameters);
    const int vel = layout.index(odometry::EkfVariable::VEL);
    const int ori = layout.index(odometry::EkfVariable::ORI);
    std::unique_ptr<odometry::BackEnd> backEnd = odometry::createBackEnd(parameters);
    odometry::Output out;
    std::size_t i = 0;
    const auto step = [&](odometry::BackEnd &target) {
        const auto &imu = clip->imu()[i++];
        odometry::SyncedSample sample;
        sample.imu.time = sample.imu.accelerometerTime = imu.time;
        sample.imu.gyroscope = imu.gyroscope;
        sample.imu.accelerometer = imu.accelerometer;
        target.processSyncedSample(sample, out);
        return imu;
    };
    // Up to the sample with the largest horizontal acceleration in motion
    // (from 2.5 s on), where one reading misreads the tilt the most.
    std::size_t restart = 0;
    double largest = 0;
    for (std::size_t k = 0; k + 1 < clip->imu().size(); ++k) {
        const double t = clip->imu()[k + 1].time;
        if (t < 3.0 || t > 4.5) continue;
        const double horizontal = clip->truth(t).acceleration.head<2>().norm();
        if (horizontal > largest) {
            largest = horizontal;
            restart = k;
        }
    }
    ASSERT_GT(largest, 0.5);
    while (i <= restart) step(*backEnd);
    // Up (world z) seen from the IMU: the tilt.
    const auto up = [](const Eigen::Vector4d &q) {
        return Eigen::Vector3d(util::quaternionToRotationMatrix(q) * Eigen::Vector3d::UnitZ());
    };
    const Eigen::Vector3d predecessorUp = up(backEnd->getOrientation());
    const Eigen::MatrixXd predecessor = backEnd->copyCovariance();
    double t = 0;
    ASSERT_TRUE(backEnd->getTime(t));
    backEnd->computeOutput(t, out, false);
    const Eigen::Vector3d velocity = out.velocity;
    ASSERT_GT(velocity.norm(), 0.1);

    backEnd = odometry::recreateBackEnd(parameters, std::move(backEnd));
    const auto imu = step(*backEnd);
    const Eigen::Vector3d trueUp = clip->truth(imu.time).imuToWorld.transpose() * Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d readUp = imu.accelerometer.normalized();
    const Eigen::Vector3d restartedUp = up(backEnd->getOrientation());
    const auto degrees = [](const Eigen::Vector3d &a, const Eigen::Vector3d &b) {
        return std::atan2(a.cross(b).norm(), a.dot(b)) * 180 / 3.141592653589793;
    };
    // The reading is the worse guess by far; the restart keeps the
    // predecessor's (one IMU step on).
    EXPECT_GT(degrees(readUp, trueUp), 2.0);
    EXPECT_LT(degrees(restartedUp, predecessorUp), 0.1);
    EXPECT_LT(degrees(restartedUp, trueUp), 1.0);

    ASSERT_TRUE(backEnd->getTime(t));
    backEnd->computeOutput(t, out, false);
    EXPECT_LT((out.velocity - velocity).norm(), 0.05);
    const Eigen::MatrixXd P = backEnd->copyCovariance();
    const Eigen::Matrix3d velocityBefore = predecessor.block(vel, vel, 3, 3);
    const Eigen::Matrix3d velocityAfter = P.block(vel, vel, 3, 3);
    EXPECT_NEAR(velocityAfter.trace(), velocityBefore.trace(), 0.1 * velocityBefore.trace());
    // The tilt's uncertainty goes over with the velocity's and their
    // correlation; none lies about the vertical, the new world's choice.
    const Eigen::Matrix4d orientationAfter = P.block(ori, ori, 4, 4);
    const Eigen::Vector4d u = backEnd->getOrientation().normalized();
    const Eigen::Vector4d heading(-u(3), u(2), -u(1), u(0));
    const Eigen::Matrix4d tilt = Eigen::Matrix4d::Identity() - u * u.transpose() - heading * heading.transpose();
    const Eigen::Matrix<double, 3, 4> crossBefore = predecessor.block(vel, ori, 3, 4) * tilt;
    ASSERT_GT(crossBefore.norm(), 0);
    EXPECT_LT((P.block(vel, ori, 3, 4) - crossBefore).norm(), 0.1 * crossBefore.norm());
    EXPECT_LT(heading.dot(orientationAfter * heading), 1e-6 * orientationAfter.trace() + 1e-12 * scale);
    // No start-up prior of rest pulls the moving device to a stop.
    for (int k = 0; k < 100; ++k) step(*backEnd);
    ASSERT_TRUE(backEnd->getTime(t));
    backEnd->computeOutput(t, out, false);
    // (The new world's heading is its own: speeds compare, not vectors.)
    const Eigen::Vector3d trueVelocity = clip->truth(t).velocity;
    EXPECT_NEAR(out.velocity.head<2>().norm(), trueVelocity.head<2>().norm(), 0.2);
    EXPECT_NEAR(out.velocity.z(), trueVelocity.z(), 0.2);
}

} // namespace test_session_steps
