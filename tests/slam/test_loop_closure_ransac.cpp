// Geometric verification of re-recognition matches: an exact scene gives the
// true key-frame pose; the inlier minimum, the one-match-per-point rule and
// the cameras that take part as a table over one hand-built scene, checked
// against the matches the scene's geometry makes inliers.

#include "slam/loop/loop_closure_ransac.hpp"

#include "slam/map/camera.hpp"
#include "slam/support/loop_scene.hpp"
#include "slam/support/recording_debug_publisher.hpp"

#include "codegen/parameters.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace test_loop_closure_ransac {

namespace {

using velmora_test::LoopScene;

constexpr int kOld = 1000;
constexpr int kCurrent = 2000;

// An old key frame 0 that described points on a wall 4 m ahead, and a
// current key frame 9 back near the same place whose stored pose drifted
// 10 cm and 2 degrees from its true one. Current point i lies where the
// drifted pose puts the old point i's image and carries its descriptor.
struct Scene {
    LoopScene scene;
    util::SE3 truePose = LoopScene::poseAt(Eigen::Vector3d(0.2, -0.1, 0.3), 0.05);
    util::SE3 driftedPose;
    std::vector<Eigen::Vector3d> wall = scene.wall(80, 4.0, 1.5);

    Scene() {
        driftedPose = util::SE3(truePose.t + Eigen::Vector3d(0.06, -0.05, 0.06),
            Eigen::Quaterniond(Eigen::AngleAxisd(2.0 * M_PI / 180, Eigen::Vector3d(0.3, 1, 0.2).normalized())) *
                truePose.q);
        const util::SE3 oldPose = LoopScene::poseAt(Eigen::Vector3d::Zero());
        scene.addKeyFrame(0, 0.0, oldPose);
        scene.addKeyFrame(9, 30.0, driftedPose);
        for (int i = 0; i < int(wall.size()); ++i) {
            scene.addPoint(kOld + i, wall[i], 0);
            scene.observe(0, kOld + i, oldPose, wall[i]);
        }
    }

    // The current key frame's point for old point i (seen in `camera`), at
    // the position its drifted pose gives it.
    void addCurrent(int i, int camera = 0, int id = -1) {
        if (id < 0) id = kCurrent + i;
        const Eigen::Vector3d position = driftedPose.transformPoint(truePose.inverse().transformPoint(wall[i]));
        scene.addPointLike(id, position, kOld + i, 9, false);
        ASSERT_TRUE(scene.observe(9, id, truePose, wall[i], camera)) << i;
    }

    slam::Map &map() { return scene.map(); }
    const slam::KeyFrame &current() { return map().getKeyFrame(9, false); }
    const slam::Camera &camera() { return map().getCamera(0); }
};

cv::DMatch match(int current, int older, float score) { return cv::DMatch(current, older, 0, score); }

void expectPoseNear(const util::SE3 &actual, const util::SE3 &expected, double tolerance) {
    EXPECT_LE((actual.toMatrix() - expected.toMatrix()).cwiseAbs().maxCoeff(), tolerance)
        << actual.toMatrix() << "\nvs\n" << expected.toMatrix();
}

TEST(LoopClosureRansac, ExactCorrespondencesGiveTheTruePose) {
    Scene s;
    std::vector<cv::DMatch> matches;
    for (int i = 0; i < 60; ++i) {
        s.addCurrent(i);
        matches.push_back(match(kCurrent + i, kOld + i, float(i % 7)));
    }
    const odometry::Parameters parameters;
    auto ransac = slam::LoopClosureRansac::create(parameters, 0, nullptr);
    slam::LoopClosureRansac::Result result;
    ransac->verify(s.map(), s.current(), s.camera(), matches, result);
    ASSERT_TRUE(result.success);
    EXPECT_EQ(matches.size(), 60u);
    EXPECT_TRUE(std::is_sorted(matches.begin(), matches.end(),
        [](const cv::DMatch &a, const cv::DMatch &b) { return a.distance < b.distance; }));
    // Map into key frame: the inverse of the true key-frame pose.
    expectPoseNear(result.pose, s.truePose.inverse(), 1e-6);
}

TEST(LoopClosureRansac, InlierMinimumSharedPointsAndCameras) {
    struct Case {
        const char *name;
        // Adds current points to the scene and returns the matches.
        std::function<std::vector<cv::DMatch>(Scene &)> setUp;
        bool success;
        // (current, older) pairs that must remain, in this order.
        std::vector<std::pair<int, int>> kept;
    };
    // n exact matches (scores 10 + i) and `wrong` matches that pair current
    // points with the wrong old points (worse scores).
    const auto exactAndWrong = [](Scene &s, int n, int wrong) {
        std::vector<cv::DMatch> matches;
        for (int i = 0; i < n + wrong; ++i) s.addCurrent(i);
        for (int i = 0; i < n; ++i) matches.push_back(match(kCurrent + i, kOld + i, 10.0f + i));
        for (int i = n; i < n + wrong; ++i) matches.push_back(match(kCurrent + i, kOld + (i + 13) % 80, 200.0f + i));
        return matches;
    };
    const auto pairs = [](int n, int first = 0) {
        std::vector<std::pair<int, int>> out;
        for (int i = first; i < n; ++i) out.emplace_back(kCurrent + i, kOld + i);
        return out;
    };
    std::vector<Case> cases = {
        {"14 inliers are too few", [&](Scene &s) { return exactAndWrong(s, 14, 20); }, false, {}},
        {"15 inliers are enough", [&](Scene &s) { return exactAndWrong(s, 15, 20); }, true, pairs(15)},
        {"no matches", [](Scene &) { return std::vector<cv::DMatch>{}; }, false, {}},
        {"two current points on one old point: the smaller score stays",
            [&](Scene &s) {
                std::vector<cv::DMatch> matches = exactAndWrong(s, 30, 5);
                // Point 3's twin: same image, same old point, better score.
                s.addCurrent(3, 0, kCurrent + 500);
                matches.push_back(match(kCurrent + 500, kOld + 3, 12.5f));
                return matches;
            },
            true,
            [&] {
                auto p = pairs(30);
                // Scores 10..39 with the twin's 12.5 between points 2 and 3;
                // point 3's own match (13) loses to it.
                p.erase(p.begin() + 3);
                p.insert(p.begin() + 3, {kCurrent + 500, kOld + 3});
                return p;
            }()},
        {"one current point on two old points: the smaller score stays",
            [&](Scene &s) {
                std::vector<cv::DMatch> matches = exactAndWrong(s, 30, 5);
                // An old point on the same viewing ray as old point 4, half as
                // far again: the current point's image fits both.
                const Eigen::Vector3d centre = s.truePose.t;
                const Eigen::Vector3d further = centre + 1.5 * (s.wall[4] - centre);
                s.scene.addPoint(kOld + 500, further, 0);
                matches.push_back(match(kCurrent + 4, kOld + 500, 1.0f));
                return matches;
            },
            true,
            [&] {
                auto p = pairs(30);
                p.erase(p.begin() + 4);
                p.insert(p.begin(), {kCurrent + 4, kOld + 500});
                return p;
            }()},
        {"a match seen first in the other camera takes no part and shifts nothing",
            [&](Scene &s) {
                std::vector<cv::DMatch> matches = exactAndWrong(s, 30, 10);
                // Its image is consistent, and its score the best: were inlier
                // positions read as match positions, every selection after it
                // would be off by one.
                s.addCurrent(60, 1);
                matches.push_back(match(kCurrent + 60, kOld + 60, 0.0f));
                return matches;
            },
            true, pairs(30)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        std::vector<cv::DMatch> matches = c.setUp(s);
        const odometry::Parameters parameters;
        velmora_test::RecordingDebugPublisher publisher;
        auto ransac = slam::LoopClosureRansac::create(parameters, 0, &publisher);
        slam::LoopClosureRansac::Result result;
        const std::size_t given = matches.size();
        ransac->verify(s.map(), s.current(), s.camera(), matches, result);
        EXPECT_EQ(result.success, c.success);
        std::vector<std::pair<int, int>> kept;
        for (const cv::DMatch &m : matches) kept.emplace_back(m.queryIdx, m.trainIdx);
        EXPECT_EQ(kept, c.kept);
        if (c.success) {
            expectPoseNear(result.pose, s.truePose.inverse(), 1e-6);
            // One debug entry per match given, its inlier flag from the
            // geometry: an old point moved by the estimate lies on the ray
            // from the key frame's camera to its current point.
            ASSERT_EQ(result.debugMatches.size(), given);
            const Eigen::Vector3f centre = s.driftedPose.t.cast<float>();
            std::size_t inliers = 0;
            for (const auto &entry : result.debugMatches) {
                const float offRay =
                    ((entry.moved - centre).normalized() - (entry.current - centre).normalized()).norm();
                // (A consistent match that took no part is no inlier.)
                if (entry.inlier) {
                    EXPECT_LT(offRay, 1e-4f);
                    ++inliers;
                }
            }
            EXPECT_GE(inliers, c.kept.size());
        } else {
            EXPECT_TRUE(result.debugMatches.empty());
            expectPoseNear(result.pose, util::SE3(), 0.0);
        }
    }
}

TEST(LoopClosureRansac, WithoutPublisherDebugFieldsStayReset) {
    Scene s;
    std::vector<cv::DMatch> matches;
    for (int i = 0; i < 40; ++i) {
        s.addCurrent(i);
        matches.push_back(match(kCurrent + i, kOld + i, 1.0f));
    }
    const odometry::Parameters parameters;
    auto ransac = slam::LoopClosureRansac::create(parameters, 0, nullptr);
    slam::LoopClosureRansac::Result result;
    ransac->verify(s.map(), s.current(), s.camera(), matches, result);
    ASSERT_TRUE(result.success);
    EXPECT_TRUE(result.debugMatches.empty());
    EXPECT_EQ(result.flags, (std::array<bool, 2>{false, false}));
    EXPECT_EQ(result.debugTransform, Eigen::Matrix4f::Identity());
    EXPECT_EQ(result.debugRansacPose, Eigen::Matrix4f::Identity());
}

TEST(LoopClosureRansac, AMatchedPointTheKeyFrameDoesNotObserveThrows) {
    Scene s;
    s.scene.addPoint(kCurrent, s.wall[0], 0);
    std::vector<cv::DMatch> matches = {match(kCurrent, kOld, 1.0f)};
    const odometry::Parameters parameters;
    auto ransac = slam::LoopClosureRansac::create(parameters, 0, nullptr);
    slam::LoopClosureRansac::Result result;
    EXPECT_THROW(ransac->verify(s.map(), s.current(), s.camera(), matches, result), std::out_of_range);
}

} // namespace

} // namespace test_loop_closure_ransac
