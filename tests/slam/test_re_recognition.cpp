// Re-recognition on hand-built maps: which map points are candidates, the
// match minimum, the vote, the key frame's own pose as a first try, and the
// matches naming map points (not search entries), as tables over one scene.

#include "slam/loop/re_recognition.hpp"

#include "slam/map/camera.hpp"
#include "slam/support/loop_scene.hpp"
#include "slam/support/recording_debug_publisher.hpp"

#include "codegen/parameters.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace test_re_recognition {

namespace {

using velmora_test::LoopScene;

constexpr int kOld = 1000;
constexpr int kCurrent = 2000;
constexpr int kShared = 3000;
constexpr int kCurrentKeyFrame = 20;

// Old key frames 1 (time 0) and 2 (time 1) near the origin; 100 points on a
// wall 4 m ahead, described by key frame 1, seen by key frame 1 (points
// oldFirst..) and 2 (kf2First..). The pending current key frame 20 at time
// `now`, truly near the start but drifted by `drift` metres, sees the first
// `matching` old places as points of its own.
struct Options {
    double now = 30.0;
    int matching = 90;
    double drift = 0.1;
    int kf1Last = 99;
    int kf2First = 0;
    // A key frame 10 (time 20) that shares this many other points with the
    // current one (when positive), and sees 20 points of its own.
    int sharedWithCurrent = 0;
    // Old points the current key frame observes itself.
    int observedOld = 0;
};

struct Scene {
    LoopScene scene;
    util::SE3 truePose = LoopScene::poseAt(Eigen::Vector3d(0.1, 0.05, 0.2), 0.03);
    std::vector<Eigen::Vector3d> wall = scene.wall(100, 4.0, 1.5);
    std::vector<Eigen::Vector3d> sharedWall = scene.wall(80, 3.0, 1.0, 0.2);
    bool allVisible = true;

    explicit Scene(const Options &o) {
        const util::SE3 first = LoopScene::poseAt(Eigen::Vector3d::Zero());
        const util::SE3 second = LoopScene::poseAt(Eigen::Vector3d(0.05, 0, 0));
        scene.addKeyFrame(1, 0.0, first);
        scene.addKeyFrame(2, 1.0, second, 1);
        for (int i = 0; i < 100; ++i) {
            scene.addPoint(kOld + i, wall[i], 1);
            if (i <= o.kf1Last) allVisible &= scene.observe(1, kOld + i, first, wall[i]);
            if (i >= o.kf2First) allVisible &= scene.observe(2, kOld + i, second, wall[i]);
        }
        const util::SE3 drifted(truePose.t + Eigen::Vector3d(o.drift, 0, 0), truePose.q);
        if (o.sharedWithCurrent > 0) {
            const util::SE3 middle = LoopScene::poseAt(Eigen::Vector3d(0.1, 0, 0.1));
            scene.addKeyFrame(10, 20.0, middle, 2);
            for (int i = 0; i < o.sharedWithCurrent + 20; ++i) {
                scene.addPoint(kShared + i, sharedWall[i], 10);
                allVisible &= scene.observe(10, kShared + i, middle, sharedWall[i]);
            }
        }
        scene.beginKeyFrame(kCurrentKeyFrame, o.now, drifted);
        for (int i = 0; i < o.matching; ++i) {
            const Eigen::Vector3d placed = drifted.transformPoint(truePose.inverse().transformPoint(wall[i]));
            scene.addPointLike(kCurrent + i, placed, kOld + i, kCurrentKeyFrame, true);
            allVisible &= scene.observe(kCurrentKeyFrame, kCurrent + i, truePose, wall[i]);
        }
        for (int i = 0; i < o.sharedWithCurrent; ++i) {
            allVisible &= scene.observe(kCurrentKeyFrame, kShared + i, truePose, sharedWall[i]);
        }
        for (int i = 0; i < o.observedOld; ++i) {
            allVisible &= scene.observe(kCurrentKeyFrame, kOld + 99 - i, truePose, wall[99 - i]);
        }
    }

    slam::Map &map() { return scene.map(); }
    const slam::KeyFrame &current() { return *map().getPendingKeyFrame(); }
};

std::vector<std::string> statuses(const velmora_test::RecordingDebugPublisher &publisher) {
    std::vector<std::string> out;
    for (const std::string &call : publisher.calls) {
        if (call.rfind("setLoopClosureStatus", 0) == 0) out.push_back(call);
    }
    return out;
}

struct Outcome {
    int keyFrame = -1;
    std::size_t matches = 0;
    std::vector<std::string> statuses;
    std::uint64_t candidates = 0;
    bool usedKeyFramePose = false;
    std::uint64_t descriptorMatches = 0;
};

Outcome run(Scene &s, bool tryKeyFramePose, slam::ReRecognition::Result *keep = nullptr) {
    const odometry::Parameters parameters;
    velmora_test::RecordingDebugPublisher publisher;
    auto reRecognition = slam::ReRecognition::create(parameters, &publisher);
    slam::ReRecognition::Result result;
    reRecognition->matchMapPointsOutsideLocalMap(
        s.map(), s.current(), s.map().getCamera(0), tryKeyFramePose, true, result);
    Outcome outcome;
    outcome.keyFrame = result.keyFrame ? result.keyFrame->id : -1;
    outcome.matches = result.matches.size();
    outcome.statuses = statuses(publisher);
    outcome.candidates = result.stats.candidates;
    outcome.usedKeyFramePose = result.usedKeyFramePose;
    outcome.descriptorMatches = result.stats.descriptorMatches;
    if (keep) *keep = result;
    return outcome;
}

TEST(ReRecognition, CandidatesMinimumsAndVotes) {
    struct Case {
        const char *name;
        Options options;
        bool tryKeyFramePose;
        int keyFrame;
        std::size_t matches;
        std::vector<std::string> statuses;
        std::uint64_t candidates;
    };
    const auto with = [](std::function<void(Options &)> change) {
        Options o;
        change(o);
        return o;
    };
    const std::vector<Case> cases = {
        {"under 5 s of key frames there is nothing to search", with([](Options &o) { o.now = 4.9; }), false, -1, 0,
            {"setLoopClosureStatus(1)"}, 0},
        {"74 matches after the reprojection search are too few", with([](Options &o) { o.matching = 74; }), false,
            -1, 0, {"setLoopClosureStatus(3)"}, 100},
        {"75 matches pass both verifications", with([](Options &o) { o.matching = 75; }), false, 1, 75, {}, 100},
        {"14 descriptor matches stop before the reprojection search", with([](Options &o) { o.matching = 14; }),
            false, -1, 0, {"setLoopClosureStatus(2)"}, 100},
        // Of the 90 matched places key frame 1 sees 45 and key frame 2 45.
        {"equal votes: the lower id", with([](Options &o) { o.kf1Last = 44, o.kf2First = 45; }), false, 1, 90, {}, 100},
        {"more votes win", with([](Options &o) { o.kf1Last = 39, o.kf2First = 40; }), false, 2, 90, {}, 100},
        {"points of the local map and points the key frame sees are no candidates",
            with([](Options &o) {
                o.sharedWithCurrent = 60;
                o.observedOld = 5;
            }),
            false, 1, 90, {}, 95},
        {"a key frame sharing 49 points is no local map: its own points are candidates",
            with([](Options &o) { o.sharedWithCurrent = 49; }), false, 1, 90, {}, 120},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s(c.options);
        ASSERT_TRUE(s.allVisible);
        slam::ReRecognition::Result result;
        const Outcome outcome = run(s, c.tryKeyFramePose, &result);
        EXPECT_EQ(outcome.keyFrame, c.keyFrame);
        EXPECT_EQ(outcome.matches, c.matches);
        EXPECT_EQ(outcome.statuses, c.statuses);
        EXPECT_EQ(outcome.candidates, c.candidates);
        if (c.keyFrame < 0) {
            EXPECT_EQ(result.pose.toMatrix(), s.current().pose.toMatrix());
            continue;
        }
        // Each match names the current key frame's own map point and the
        // old point it sees.
        for (const cv::DMatch &m : result.matches) {
            EXPECT_GE(m.queryIdx, kCurrent);
            EXPECT_EQ(m.trainIdx, m.queryIdx - kCurrent + kOld);
        }
        EXPECT_LT((result.pose.toMatrix() - s.truePose.toMatrix()).cwiseAbs().maxCoeff(), 1e-6);
    }
}

TEST(ReRecognition, TheKeyFramePoseIsTriedFirst) {
    struct Case {
        const char *name;
        double drift;
        bool usedKeyFramePose;
        bool descriptorsRun;
    };
    const std::vector<Case> cases = {
        // 1 cm at 4 m: well inside the 2-degree search angle.
        {"a good pose recognises at once", 0.01, true, false},
        // 50 cm: the reprojection search finds nothing from there.
        {"a bad pose falls back to descriptors", 0.5, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        o.drift = c.drift;
        Scene s(o);
        const Outcome outcome = run(s, true);
        EXPECT_EQ(outcome.keyFrame, 1);
        EXPECT_EQ(outcome.matches, 90u);
        EXPECT_EQ(outcome.usedKeyFramePose, c.usedKeyFramePose);
        EXPECT_EQ(outcome.descriptorMatches > 0, c.descriptorsRun);
    }
}

TEST(ReRecognition, PointsSeenByThePreviousSearchAreNoCandidates) {
    Options o;
    Scene s(o);
    const odometry::Parameters parameters;
    velmora_test::RecordingDebugPublisher publisher;
    auto reRecognition = slam::ReRecognition::create(parameters, &publisher);
    slam::ReRecognition::Result result;
    // A first search from a key frame that sees old points 0..9 itself.
    for (int i = 0; i < 10; ++i) s.scene.observe(kCurrentKeyFrame, kOld + i, s.truePose, s.wall[i]);
    reRecognition->matchMapPointsOutsideLocalMap(s.map(), s.current(), s.map().getCamera(0), true, false, result);
    for (int i = 0; i < 10; ++i) s.map().removeObservation(kCurrentKeyFrame, kOld + i);
    reRecognition->matchMapPointsOutsideLocalMap(s.map(), s.current(), s.map().getCamera(0), false, true, result);
    EXPECT_EQ(result.stats.candidates, 90u);
    EXPECT_FALSE(reRecognition->reservedCheck(kOld));
    const cv::Mat image(2, 2, CV_8UC1);
    EXPECT_EQ(reRecognition->debugImage(image).data, image.data);
}

TEST(ReRecognition, MatchAllMapPointsSearchesTheWholeMap) {
    // The whole-map search localises against a map that may come from
    // another session: every key frame votes, whatever its time says,
    // while the search outside the local map still needs old enough ones.
    const odometry::Parameters parameters;
    auto reRecognition = slam::ReRecognition::create(parameters, nullptr);
    for (const double now : {1.5, 6.0, -100.0}) {
        SCOPED_TRACE("current key frame at " + std::to_string(now) + " s");
        Options o;
        o.now = now;
        Scene s(o);
        slam::ReRecognition::Result result;
        reRecognition->matchAllMapPoints(s.map(), s.current(), s.map().getCamera(0), result);
        ASSERT_NE(result.keyFrame, nullptr);
        EXPECT_EQ(result.keyFrame->id, 1);
        EXPECT_EQ(result.matches.size(), 90u);
        reRecognition->matchMapPointsOutsideLocalMap(s.map(), s.current(), s.map().getCamera(0), false, true, result);
        EXPECT_EQ(result.keyFrame != nullptr, now >= 6.0);
    }
}

} // namespace

} // namespace test_re_recognition
