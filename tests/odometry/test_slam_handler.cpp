// The odometry side of SLAM: which frames become key-frame candidates, when
// they are handed to the SLAM stage and with what pose trail, when results
// are taken up and what applying one changes. The SLAM stage is a fake that
// records its inputs and answers each with a result whose key frame is the
// candidate's, placed in a map that is the odometry world moved by a chosen
// offset. An input waiting in its pool lets go of its frame set.
#include "codegen/parameters.hpp"
#include "core/util/lidar_sample.hpp"
#include "core/util/point_cloud.hpp"
#include "odometry/session/coordinate_transformer.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "odometry/session/point_cloud_handler.hpp"
#include "odometry/sync/sample_sync.hpp"
#include "odometry/session/session.hpp"
#include "odometry/slam_factory.hpp"
#include "odometry/session/slam_handler.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/visual_update.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"
#include "tracker/frame/frame_info.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"

#include <Eigen/Cholesky>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_slam_handler {

namespace {

using slam::Slam;

// What the fake stage was given and what it answers.
struct StageLog {
    struct Sent {
        int candidate = 0;
        // The frame during whose step the candidate was handed over.
        int atFrame = 0;
        std::vector<Slam::Input::TrailPose> trail;
        bool odometryRestarted = false;
    };
    std::vector<Sent> sent;
    std::vector<std::shared_ptr<Slam::AsyncResult>> handles;
    std::vector<std::shared_ptr<Slam::Result>> results;
    int currentFrame = 0;
    // Results are fulfilled at once unless deferred.
    bool defer = false;
    // Map = odometry world moved by this (metres).
    Eigen::Vector3d mapOffset = Eigen::Vector3d::Zero();
    // The key frame id each result names; -1: the candidate's own.
    int keyFrameId = -1;
};

class FakeStage : public Slam {
public:
    explicit FakeStage(StageLog &log) : log(log) {}

    std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) override {
        log.sent.push_back({input->frameNumber, log.currentFrame, input->poseTrail, input->odometryRestarted});
        auto result = std::make_shared<Result>();
        result->state = true;
        Result::KeyFrame keyFrame;
        keyFrame.frameId = log.keyFrameId < 0 ? input->frameNumber : log.keyFrameId;
        Eigen::Matrix4d odometryFromMap = Eigen::Matrix4d::Identity();
        odometryFromMap.block<3, 1>(0, 3) = -log.mapOffset;
        keyFrame.pose = input->poseTrail.front().worldToCamera * odometryFromMap;
        result->keyFrames.push_back(keyFrame);
        // One map point named by the candidate, 2 m ahead of its camera.
        Result::MapPoint point;
        point.id = input->frameNumber;
        point.trackId = 100 + input->frameNumber;
        point.position = (keyFrame.pose.inverse() * Eigen::Vector4d(0, 0, 2, 1)).head<3>();
        result->mapPoints.push_back(point);
        auto handle = std::make_shared<AsyncResult>();
        handle->future = handle->promise.get_future();
        if (!log.defer) handle->promise.set_value(result);
        log.handles.push_back(handle);
        log.results.push_back(result);
        return handle;
    }
    void setDebugPublisher(slam::DebugPublisher *) override {}

private:
    StageLog &log;
};

class FakeFactory : public odometry::SlamFactory {
public:
    explicit FakeFactory(StageLog &log) : log(log) {}
    std::unique_ptr<Slam> create(const odometry::Parameters &) override { return std::make_unique<FakeStage>(log); }

private:
    StageLog &log;
};

// Records the lidar queue the hand-over offers; every other cloud is none
// of these tests' business.
class RecordingPointCloudHandler : public odometry::PointCloudHandler {
public:
    void computeLidarPointCloud(const odometry::VioAdapter &, LidarSamples &samples, util::PointCloud &, unsigned,
        double, const Eigen::Matrix4d &) override {
        queueSizes.push_back(samples.size());
    }
    void computeDepthPointCloud(tracker::FrameSet &, const std::vector<tracker::Frame *> &) override {
        ++depthClouds;
    }
    void computeStereoDepth(tracker::FrameSet &) override {}
    void computeFeatureDepths(
        tracker::FrameSet &, const std::vector<tracker::Frame *> &, std::vector<tracker::Feature> &) override {}
    void computePointFeatures(const Eigen::Matrix4d &, FeaturePoint, const odometry::TrackStore &,
        const tracker::Camera &, const std::vector<tracker::Frame *> &, const tracker::FrameSet &,
        std::vector<odometry::PointFeature> &) override {}
    void setDebugAPI(odometry::DebugObserver *) override {}

    std::vector<std::size_t> queueSizes;
    int depthClouds = 0;
};

enum class Images { CAMERA_FRAMES, NONE, DESCRIPTORS };

// A back end reduced to what the hand-over reads: a filter advanced by a
// still IMU, a window that takes every frame (entry x holding trail pose
// x - 1, as in the back end), one stereo rig.
struct HandOver {
    explicit HandOver(const std::function<void(odometry::Parameters &)> &configure = {}) {
        parameters.slam.useSlam = true;
        if (configure) configure(parameters);
        rig = velmora_test::makePinholeRig(64, 48, 50, 0.1);
        frameSets = std::make_unique<velmora_test::RigFrameSets>(rig, parameters);
        resources = std::make_unique<odometry::SessionResources>(parameters, &factory);
        ekf = odometry::EKF::create(parameters);
        ekf->initializeOrientation(Eigen::Vector3d(0, 0, 9.81));
        store = std::make_unique<odometry::TrackStore>(parameters);
        store->addFrame(0, 0.0);
        adapter = odometry::EKFVioAdapter::create(*ekf, *store, parameters);
        visualUpdate = odometry::VisualUpdate::create(parameters);
        transformer = odometry::CoordinateTransformer::create(parameters);
        handler = odometry::SlamHandler::create(*resources, *transformer, pointClouds);
    }

    // One frame step; returns whether a result was applied.
    // beforeHandOver runs once the filter and the window took the frame.
    bool step(int frame, Images images = Images::CAMERA_FRAMES, int label = 2, bool keep = true,
        std::vector<std::shared_ptr<util::LidarSample>> lidar = {}, const std::function<void()> &beforeHandOver = {}) {
        log.currentFrame = frame;
        const double t = 0.05 * frame;
        ekf->predict(t, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.81));
        // As the back end does: the waiting entry 0 takes the frame, which
        // then moves to entry 1 (trail pose 0) with a copy waiting in entry 0.
        store->frame(0).id = frame;
        store->frame(0).time = t;
        const int removed = store->addFrame(frame, t);
        ekf->removeTrailPose(removed - 1);
        if (beforeHandOver) beforeHandOver();
        odometry::SyncedSample sample;
        std::shared_ptr<tracker::FrameSet> tracked = frameSets->make(blank(), t, frame);
        tracked->frameNumber = frame;
        tracked->getTrackingFrames(trackingFrames);
        transformer->setImuToCamera(trackingFrames[0]->getImuToCamera());
        if (images == Images::CAMERA_FRAMES) {
            sample.frameSet = tracked;
        } else {
            // The same tracking frames, from a source whose frame set has
            // no camera frames and no pixels (and maybe descriptors).
            sample.frameSet = std::make_shared<tracker::FrameSet>();
            std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
            if (images == Images::DESCRIPTORS) config->setDescriptorFrames({}, tracker::FRAME_DESCRIPTORS_ORB);
            sample.frameSet->config = config;
            sample.frameSet->frameNumber = frame;
            keepAlive = tracked;
        }
        sample.lidar = std::move(lidar);
        bool candidate = false;
        const bool applied = handler->handleFrame(*ekf, *store, *adapter, nullptr, nullptr, *visualUpdate, label,
            sample, trackingFrames, trackerOutput, keep, candidate);
        if (candidate) candidates.push_back(frame);
        if (applied) appliedAt.push_back(frame);
        return applied;
    }

    std::vector<cv::Mat> blank() const { return {cv::Mat(48, 64, CV_8UC1, cv::Scalar(0)), cv::Mat(48, 64, CV_8UC1, cv::Scalar(0))}; }

    // The candidate whose result was applied last (its map point's id).
    int appliedCandidate() const {
        return handler->getMapPoints().empty() ? -1 : handler->getMapPoints().front().id;
    }

    odometry::Parameters parameters;
    StageLog log;
    FakeFactory factory{log};
    RecordingPointCloudHandler pointClouds;
    std::vector<velmora_test::RigCamera> rig;
    std::unique_ptr<velmora_test::RigFrameSets> frameSets;
    std::unique_ptr<odometry::SessionResources> resources;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::TrackStore> store;
    std::unique_ptr<odometry::EKFVioAdapter> adapter;
    std::unique_ptr<odometry::VisualUpdate> visualUpdate;
    std::unique_ptr<odometry::CoordinateTransformer> transformer;
    std::unique_ptr<odometry::SlamHandler> handler;
    std::vector<tracker::Frame *> trackingFrames;
    std::shared_ptr<tracker::FrameSet> keepAlive;
    odometry::TrackerControlOutput trackerOutput;
    std::vector<int> candidates;
    std::vector<int> appliedAt;
};

TEST(SlamHandOver, CandidatesAreSentAfterTheDelayAndAppliedWhenDue) {
    struct Case {
        const char *name;
        unsigned interval, delay, wait;
        bool keep;
        int frames;
        // Candidate -> (sent at, applied at); -1: not applied.
        int candidate, sentAt, appliedAt;
    };
    const Case cases[] = {
        {"delays 8 and 4", 8, 8, 4, true, 30, 16, 24, 28},
        // Without delays and with every frame a candidate the keep decision
        // does not matter: sent and applied in the candidate's own step.
        {"no delays, interval 1", 1, 0, 0, false, 6, 3, 3, 3},
        {"delay 2, no wait", 4, 2, 0, true, 12, 4, 6, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HandOver h([&](odometry::Parameters &p) {
            p.slam.keyframeCandidateInterval = c.interval;
            p.slam.delayFrames = c.delay;
            p.slam.waitForResultsFrames = c.wait;
            p.slam.blockingSlamResults = true;
        });
        int appliedAt = -1;
        for (int frame = 1; frame <= c.frames; ++frame) {
            const bool applied = h.step(frame, Images::CAMERA_FRAMES, 2, c.keep);
            if (applied && h.appliedCandidate() == c.candidate) appliedAt = frame;
        }
        EXPECT_EQ(appliedAt, c.appliedAt);
        // Candidates follow the interval.
        for (int candidate : h.candidates) EXPECT_EQ(candidate % static_cast<int>(c.interval), 0) << candidate;
        bool found = false;
        for (const StageLog::Sent &sent : h.log.sent) {
            EXPECT_EQ(sent.atFrame - sent.candidate, static_cast<int>(c.delay));
            if (sent.candidate != c.candidate) continue;
            found = true;
            EXPECT_EQ(sent.atFrame, c.sentAt);
            // The trail starts at the candidate's own pose, newest first.
            ASSERT_FALSE(sent.trail.empty());
            EXPECT_EQ(sent.trail.front().frameId, c.candidate);
            for (std::size_t k = 1; k < sent.trail.size(); ++k) {
                EXPECT_LT(sent.trail[k].frameId, sent.trail[k - 1].frameId);
                EXPECT_LT(sent.trail[k].time, sent.trail[k - 1].time);
            }
            EXPECT_TRUE(sent.trail.back().motionUncertainty.isZero());
        }
        EXPECT_TRUE(found);
        // Every result is applied delay + wait frames after its candidate
        // (each one's key frame is still in the window).
        ASSERT_FALSE(h.appliedAt.empty());
        for (int frame : h.appliedAt) {
            EXPECT_EQ((frame - static_cast<int>(c.delay + c.wait)) % static_cast<int>(c.interval), 0) << frame;
        }
        EXPECT_TRUE(h.handler->getSlamState());
    }
}

TEST(SlamHandOver, TheWindowThinsAsWithoutSlamAndSlamStillGetsItsLinksAndAlignments) {
    // SLAM must not decide which frames the odometry's window (and so the
    // filter's trail) holds: the window with SLAM on is at every step the
    // one a window without SLAM has. SLAM still gets what it needs of a
    // candidate after its step: its trail starts at the candidate and holds
    // the previous candidate sent (the link), and every result is applied
    // when due, also once the thinning has dropped its key frame's frame.
    struct Case {
        const char *name;
        int trailLength, levels;
        unsigned interval, delay, wait;
    };
    const Case cases[] = {
        // A short trail thinned from entry 4 on: candidates leave the window
        // before their results are due.
        {"trail 12, 8 levels", 12, 8, 5, 2, 4},
        {"defaults", 20, 3, 8, 8, 4},
        // Thinned from entry 2 on: candidates leave before they are sent.
        {"trail 12, 10 levels", 12, 10, 3, 3, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto configure = [&](odometry::Parameters &p) {
            p.odometry.cameraTrailLength = c.trailLength;
            p.odometry.trailDecimationLevels = c.levels;
            // The fake frames have no observations: without this every
            // removal would take the oldest entry and nothing would thin.
            p.odometry.keepEmptyTrailFrames = true;
            p.slam.keyframeCandidateInterval = c.interval;
            p.slam.delayFrames = c.delay;
            p.slam.waitForResultsFrames = c.wait;
            p.slam.blockingSlamResults = true;
        };
        HandOver h(configure);
        h.log.mapOffset = Eigen::Vector3d(1.0, 0.0, 0.0);
        odometry::Parameters withoutSlam;
        configure(withoutSlam);
        withoutSlam.slam.useSlam = false;
        odometry::TrackStore plain(withoutSlam);
        plain.addFrame(0, 0.0);
        const int frames = 120;
        int leftBeforeApplied = 0;
        int leftBeforeSent = 0;
        for (int frame = 1; frame <= frames; ++frame) {
            plain.frame(0).id = frame;
            plain.frame(0).time = 0.05 * frame;
            plain.addFrame(frame, 0.05 * frame);
            h.step(frame);
            ASSERT_EQ(h.store->size(), plain.size()) << frame;
            for (int i = 0; i < static_cast<int>(plain.size()); ++i) {
                ASSERT_EQ(h.store->getFrameId(i), plain.getFrameId(i)) << frame << " entry " << i;
            }
            const int due = frame - static_cast<int>(c.delay + c.wait);
            if (due > 0 && due % static_cast<int>(c.interval) == 0 && h.store->findFrameIndex(due) < 0) {
                ++leftBeforeApplied;
            }
            const int sent = frame - static_cast<int>(c.delay);
            if (sent > 0 && sent % static_cast<int>(c.interval) == 0 && h.store->findFrameIndex(sent) < 0) {
                ++leftBeforeSent;
            }
        }
        // The short trails take the hand-over through what it remembers.
        if (c.trailLength == 12) {
            EXPECT_GT(leftBeforeApplied, 0);
        }
        if (c.levels == 10) {
            EXPECT_GT(leftBeforeSent, 0);
        }

        ASSERT_GT(h.log.sent.size(), 5u);
        for (std::size_t k = 0; k < h.log.sent.size(); ++k) {
            const StageLog::Sent &sent = h.log.sent[k];
            SCOPED_TRACE(sent.candidate);
            ASSERT_FALSE(sent.trail.empty());
            EXPECT_EQ(sent.trail.front().frameId, sent.candidate);
            for (std::size_t e = 1; e < sent.trail.size(); ++e) {
                EXPECT_LT(sent.trail[e].frameId, sent.trail[e - 1].frameId);
                EXPECT_LT(sent.trail[e].time, sent.trail[e - 1].time);
            }
            if (k == 0) continue;
            bool linked = false;
            for (const Slam::Input::TrailPose &pose : sent.trail) linked |= pose.frameId == h.log.sent[k - 1].candidate;
            EXPECT_TRUE(linked);
        }
        // Every due result was applied, and the map is where the results put
        // it (the odometry world moved by 1 m).
        std::vector<int> expectedApplied;
        for (int frame = 1; frame <= frames; ++frame) {
            const int due = frame - static_cast<int>(c.delay + c.wait);
            if (due > 0 && due % static_cast<int>(c.interval) == 0) expectedApplied.push_back(frame);
        }
        EXPECT_EQ(h.appliedAt, expectedApplied);
        const Eigen::Matrix4d &mapFromOdometry = h.transformer->getPointTransform();
        EXPECT_NEAR(mapFromOdometry(0, 3), 1.0, 1e-6);
    }
}

TEST(SlamHandOver, IntervalZeroAndFramesWithoutImagesMakeEveryFrameACandidate) {
    struct Case {
        const char *name;
        unsigned interval;
        std::vector<Images> frames;
        std::vector<int> candidates;
        int switchingWarnings;
    };
    using I = Images;
    const Case cases[] = {
        {"interval 0", 0, {I::CAMERA_FRAMES, I::CAMERA_FRAMES, I::DESCRIPTORS, I::DESCRIPTORS}, {1, 2, 3, 4}, 2},
        // A frame without image data is no candidate, but from then on every
        // frame is considered, whatever the interval.
        {"no image data", 8, {I::CAMERA_FRAMES, I::NONE, I::CAMERA_FRAMES, I::CAMERA_FRAMES, I::DESCRIPTORS},
            {3, 4, 5}, 1},
        {"interval 2", 2, {I::CAMERA_FRAMES, I::CAMERA_FRAMES, I::CAMERA_FRAMES, I::DESCRIPTORS}, {2, 4}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HandOver h([&](odometry::Parameters &p) { p.slam.keyframeCandidateInterval = c.interval; });
        testing::internal::CaptureStderr();
        for (std::size_t k = 0; k < c.frames.size(); ++k) h.step(static_cast<int>(k) + 1, c.frames[k]);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(h.candidates, c.candidates);
        int warnings = 0;
        for (std::size_t at = err.find("Switching SLAM mode."); at != std::string::npos;
             at = err.find("Switching SLAM mode.", at + 1)) {
            ++warnings;
        }
        EXPECT_EQ(warnings, c.switchingWarnings) << err;
    }
}

TEST(SlamHandOver, CandidatesNeedTrackingTheKeepDecisionAndRoomForPendingResults) {
    struct Case {
        const char *name;
        int label;
        bool keep;
        unsigned maxPending;
        std::vector<int> candidates;
    };
    const Case cases[] = {
        {"tracking", 2, true, 0, {1, 2, 3, 4, 5, 6}},
        {"not tracking", 1, true, 0, {}},
        {"not kept", 2, false, 0, {}},
        // Results pend for 3 frames; a frame is no candidate while more
        // than one is pending (frames 3 and 4, before 1's result is taken).
        {"at most 1 pending", 2, true, 1, {1, 2, 5, 6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HandOver h([&](odometry::Parameters &p) {
            p.slam.keyframeCandidateInterval = 1;
            p.slam.delayFrames = 0;
            p.slam.waitForResultsFrames = 3;
            p.slam.maxPendingSlamFrames = c.maxPending;
        });
        for (int frame = 1; frame <= 6; ++frame) h.step(frame, Images::CAMERA_FRAMES, c.label, c.keep);
        EXPECT_EQ(h.candidates, c.candidates);
    }
}

TEST(SlamHandOver, AtMostOneDueResultIsAppliedAndOnlyOneStillInTheWindow) {
    struct Case {
        const char *name;
        // Key frame named by the results of candidates 1 and 2 (-1: own).
        int first, second;
        bool applied;
        int appliedCandidate;
    };
    const Case cases[] = {
        {"both in the window: the older is applied, the newer dropped", -1, -1, true, 1},
        {"the older left the window: the newer is applied", 1000, -1, true, 2},
        {"neither in the window", 1000, 1000, false, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HandOver h([](odometry::Parameters &p) {
            p.slam.keyframeCandidateInterval = 1;
            p.slam.delayFrames = 0;
            p.slam.waitForResultsFrames = 1;
            p.slam.blockingSlamResults = false;
        });
        h.log.defer = true;
        h.log.keyFrameId = c.first;
        h.step(1);
        h.log.keyFrameId = c.second;
        // Candidate 1's result is due but not ready: nothing taken up.
        EXPECT_FALSE(h.step(2));
        ASSERT_EQ(h.log.handles.size(), 2u);
        h.log.handles[0]->promise.set_value(h.log.results[0]);
        h.log.handles[1]->promise.set_value(h.log.results[1]);
        // Both due and ready now; frame 3 makes no candidate.
        EXPECT_EQ(h.step(3, Images::CAMERA_FRAMES, 2, false), c.applied);
        EXPECT_EQ(h.appliedCandidate(), c.appliedCandidate);
        EXPECT_EQ(h.handler->getSlamState(), c.applied);
        // Nothing is left pending.
        EXPECT_FALSE(h.step(4, Images::CAMERA_FRAMES, 2, false));
    }
}

TEST(SlamHandOver, TheLidarQueueKeepsTheNewestFifteenScans) {
    HandOver h([](odometry::Parameters &p) {
        p.slam.keyframeCandidateInterval = 1;
        p.slam.delayFrames = 0;
        p.slam.waitForResultsFrames = 0;
    });
    for (int frame = 1; frame <= 3; ++frame) {
        std::vector<std::shared_ptr<util::LidarSample>> scans;
        for (int k = 0; k < 7; ++k) {
            auto scan = std::make_shared<util::LidarSample>();
            scan->time = 0.05 * frame + 0.001 * k;
            scans.push_back(scan);
        }
        h.step(frame, Images::CAMERA_FRAMES, 2, true, scans);
    }
    // The recorder takes none out: 7, 14, then 21 capped at 15.
    EXPECT_EQ(h.pointClouds.queueSizes, (std::vector<std::size_t>{7, 14, 15}));
}

TEST(SlamHandOver, TheTrailMustOutlastTheWaitForAResult) {
    struct Case {
        int trailLength;
        bool accepted;
    };
    for (const Case &c : {Case{13, false}, Case{14, true}}) {
        SCOPED_TRACE(c.trailLength);
        odometry::Parameters parameters;
        parameters.slam.useSlam = true;
        parameters.odometry.cameraTrailLength = c.trailLength;
        StageLog log;
        FakeFactory factory(log);
        odometry::SessionResources resources(parameters, &factory);
        auto transformer = odometry::CoordinateTransformer::create(parameters);
        RecordingPointCloudHandler pointClouds;
        if (c.accepted) {
            EXPECT_NE(odometry::SlamHandler::create(resources, *transformer, pointClouds), nullptr);
        } else {
            try {
                odometry::SlamHandler::create(resources, *transformer, pointClouds);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument &e) {
                EXPECT_STREQ(e.what(), "Invalid SLAM config: odometry.cameraTrailLength (13) <= slam.delayFrames (8) "
                                       "+ slam.waitForResultsFrames (4) + 1");
            }
        }
    }
}

TEST(SlamHandOver, TheAlignmentFollowsTheMapOnlyBeyondTheUpdateDistance) {
    struct Case {
        double offset;
        // The alignment after the result: that of this offset.
        double alignedOffset;
    };
    // The first result aligns to 1 m; later ones move the camera centre by
    // the difference.
    const Case cases[] = {{1.0, 1.0}, {1.04, 1.0}, {0.97, 1.0}, {1.07, 1.07}, {1.03, 1.07}, {0.9, 0.9}};
    HandOver h([](odometry::Parameters &p) {
        p.slam.keyframeCandidateInterval = 1;
        p.slam.delayFrames = 0;
        p.slam.waitForResultsFrames = 0;
    });
    int frame = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        h.log.mapOffset = Eigen::Vector3d(c.offset, 0, 0);
        ASSERT_TRUE(h.step(++frame));
        // Map points come back into the odometry world with the alignment
        // in use: 2 m ahead of the candidate's camera, moved by the
        // difference of offsets when the alignment was kept.
        const Eigen::Matrix4d &mapFromOdometry = h.transformer->getPointTransform();
        EXPECT_NEAR(mapFromOdometry(0, 3), c.alignedOffset, 1e-9);
        EXPECT_TRUE((mapFromOdometry.topLeftCorner<3, 3>().isIdentity(1e-9)));
        EXPECT_TRUE((h.transformer->getPoseTransform() * mapFromOdometry).isIdentity(1e-9));
        const Eigen::Matrix4d cameraToOdometry = h.log.sent.back().trail.front().worldToCamera.inverse();
        const Eigen::Vector3d ahead = (cameraToOdometry * Eigen::Vector4d(0, 0, 2, 1)).head<3>();
        ASSERT_EQ(h.handler->getMapPoints().size(), 1u);
        const Eigen::Vector3d shift(c.offset - c.alignedOffset, 0, 0);
        EXPECT_TRUE(h.handler->getMapPoints()[0].position.isApprox(ahead + shift, 1e-9));
        EXPECT_EQ(h.handler->getMapPointIndex().at(100 + frame), 0u);
    }
}

TEST(SlamHandOver, ARestartedOdometryGoesOnWithTheMapAndTellsSlamOnce) {
    HandOver h([](odometry::Parameters &p) {
        p.slam.keyframeCandidateInterval = 1;
        p.slam.delayFrames = 2;
        p.slam.waitForResultsFrames = 1;
    });
    h.log.mapOffset = Eigen::Vector3d(0.5, -0.2, 0.1);
    for (int frame = 1; frame <= 4; ++frame) h.step(frame);
    // Candidates 1 and 2 were sent, 3 and 4 wait; result 1 was applied.
    ASSERT_EQ(h.log.sent.size(), 2u);
    ASSERT_FALSE(h.handler->getMapPoints().empty());
    const Eigen::Matrix4d alignment = h.transformer->getPointTransform();
    ASSERT_FALSE(alignment.isIdentity(1e-9));

    // A new back end: filter and window start afresh, the hand-over (with
    // its stage) goes on.
    h.handler->restartOdometry();
    EXPECT_TRUE(h.handler->getMapPoints().empty());
    EXPECT_TRUE(h.handler->getMapPointIndex().empty());
    EXPECT_EQ(h.transformer->getPointTransform(), alignment);
    h.ekf = odometry::EKF::create(h.parameters);
    h.ekf->initializeOrientation(Eigen::Vector3d(0, 0, 9.81));
    h.store = std::make_unique<odometry::TrackStore>(h.parameters);
    h.store->addFrame(0, 0.0);
    h.adapter = odometry::EKFVioAdapter::create(*h.ekf, *h.store, h.parameters);
    for (int frame = 5; frame <= 9; ++frame) h.step(frame);

    // The old back end's waiting candidates are gone; the first candidate
    // sent after the restart says so, and only that one.
    std::vector<int> sent;
    std::vector<int> restarted;
    for (const StageLog::Sent &entry : h.log.sent) {
        sent.push_back(entry.candidate);
        if (entry.odometryRestarted) restarted.push_back(entry.candidate);
    }
    EXPECT_EQ(sent, (std::vector<int>{1, 2, 5, 6, 7}));
    EXPECT_EQ(restarted, (std::vector<int>{5}));
    // Results of the new back end's candidates are applied again.
    EXPECT_EQ(h.appliedCandidate(), 6);
}

TEST(SlamHandOver, MotionUncertaintiesSumToTheConditionalCovarianceOverTheSpan) {
    // SLAM sums the entries from the candidate back to the previous key
    // frame into one link: the first k entries must sum to the conditional
    // covariance of the candidate's pose given trail pose k, whatever k (the
    // steps' errors are correlated, so summing per-step conditional
    // covariances would claim far too little). A random dense covariance, so
    // that every block takes part; and the
    // same with no variance along each trail pose's own quaternion, as the
    // filter has it when it keeps its quaternions at unit length (a pose's
    // covariance block is then singular). The filter holds P multiplied by
    // its covariance scale (an unusual one here); the motion uncertainty is
    // in P's own, physical units.
    struct Case {
        const char *name;
        bool unitQuaternions;
    };
    const Case cases[] = {{"dense", false}, {"unit quaternions", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HandOver h([](odometry::Parameters &p) {
            p.slam.keyframeCandidateInterval = 5;
            p.slam.delayFrames = 0;
            p.slam.waitForResultsFrames = 0;
            p.odometry.covarianceScale = 20.0;
        });
        const double scale = 20.0 * 20.0;
        for (int frame = 1; frame < 5; ++frame) h.step(frame);
        const int n = h.ekf->getStateSize();
        const odometry::EkfStateLayout layout(h.parameters);
        std::mt19937 generator(7);
        std::normal_distribution<double> normal;
        Eigen::MatrixXd A(n, n);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) A(i, j) = normal(generator);
        }
        Eigen::MatrixXd P = A * A.transpose() / n + 0.1 * Eigen::MatrixXd::Identity(n, n);
        // Per trail pose, the unit quaternion whose direction has no variance.
        std::vector<Eigen::Vector4d> quaternions;
        if (c.unitQuaternions) {
            Eigen::MatrixXd projection = Eigen::MatrixXd::Identity(n, n);
            for (int k = 0; k < static_cast<int>(layout.trailLength()); ++k) {
                const Eigen::Vector4d q = Eigen::Vector4d(normal(generator), normal(generator), normal(generator),
                    normal(generator)).normalized();
                quaternions.push_back(q);
                const int at = layout.trailPositionIndex(k) + 3;
                projection.block<4, 4>(at, at) -= q * q.transpose();
            }
            P = projection * P * projection.transpose();
        }
        // Candidate 5 is sent in its own step.
        ASSERT_TRUE(h.step(5, Images::CAMERA_FRAMES, 2, true, {}, [&] { h.ekf->setCovariance(scale * P); }));
        ASSERT_EQ(h.log.sent.size(), 1u);
        const std::vector<Slam::Input::TrailPose> &trail = h.log.sent[0].trail;
        ASSERT_EQ(trail.size(), h.store->size() - 1);
        ASSERT_GE(trail.size(), 4u);
        Eigen::Matrix<double, 3, 6> sum = Eigen::Matrix<double, 3, 6>::Zero();
        for (std::size_t k = 0; k + 1 < trail.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_TRUE(trail[k].motionUncertainty.allFinite());
            sum += trail[k].motionUncertainty;
            const int i = layout.trailPositionIndex(0);
            const int j = layout.trailPositionIndex(static_cast<int>(k) + 1);
            // Schur complement of the (j, j) block of the joint covariance of
            // poses 0 and k + 1, through the inverse of that joint covariance.
            // A direction without variance tells nothing about pose 0; any
            // variance given to it changes nothing, and makes the joint
            // covariance invertible.
            Eigen::Matrix<double, 14, 14> joint;
            joint << P.block<7, 7>(i, i), P.block<7, 7>(i, j), P.block<7, 7>(j, i), P.block<7, 7>(j, j);
            if (c.unitQuaternions) {
                const Eigen::Vector4d &qi = quaternions.at(0);
                const Eigen::Vector4d &qj = quaternions.at(k + 1);
                joint.block<4, 4>(3, 3) += qi * qi.transpose();
                joint.block<4, 4>(10, 10) += qj * qj.transpose();
            }
            Eigen::Matrix<double, 7, 7> conditional =
                joint.inverse().topLeftCorner<7, 7>().ldlt().solve(Eigen::Matrix<double, 7, 7>::Identity());
            if (c.unitQuaternions) {
                const Eigen::Vector4d &qi = quaternions.at(0);
                conditional.block<4, 4>(3, 3) -= qi * qi.transpose();
            }
            Eigen::Matrix<double, 3, 6> expected;
            expected.leftCols<3>() = conditional.block<4, 4>(3, 3).norm() * Eigen::Matrix3d::Identity();
            expected.rightCols<3>() = conditional.topLeftCorner<3, 3>();
            EXPECT_TRUE(sum.isApprox(expected, 1e-8)) << sum << "\n\n" << expected;
        }
        EXPECT_TRUE(trail.back().motionUncertainty.isZero());
    }
}

TEST(SlamHandOver, AnInputBackInItsPoolKeepsNoFrameSet) {
    odometry::Parameters parameters;
    odometry::SessionResources resources(parameters);
    std::shared_ptr<Slam::Input> input = resources.slamInputPool.next();
    auto frameSet = std::make_shared<tracker::FrameSet>();
    const std::weak_ptr<const tracker::FrameSet> sent = frameSet;
    input->frameSet = std::move(frameSet);

    // The stage may still hold the input while the hand-over let go of it.
    std::shared_ptr<Slam::Input> held = input;
    input.reset();
    EXPECT_FALSE(sent.expired());

    const Slam::Input *idle = held.get();
    held.reset();
    EXPECT_TRUE(sent.expired());
    EXPECT_EQ(idle->frameSet, nullptr);
}

TEST(SlamHandOverDeathTest, UseSlamWithoutAStageFactoryIsABrokenEngine) {
    odometry::Parameters parameters;
    parameters.slam.useSlam = true;
    odometry::SessionResources resources(parameters);
    auto transformer = odometry::CoordinateTransformer::create(parameters);
    RecordingPointCloudHandler pointClouds;
    EXPECT_DEATH(odometry::SlamHandler::create(resources, *transformer, pointClouds), "no SLAM stage factory");
}

} // namespace

} // namespace test_slam_handler
