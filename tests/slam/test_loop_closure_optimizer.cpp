// The loop-closure optimizer on a small circuit whose odometry drifted: the
// matches of the current key frame's points to the start's points pull the
// chain back to the truth; the chain's ends, ICP poses, outside anchors, id
// gaps and the tilt test as a table of cases; the broken chain as a death
// test.

#include "slam/loop/loop_closure_optimizer.hpp"

#include "slam/features/map_point_deduplication.hpp"
#include "slam/support/loop_scene.hpp"
#include "slam/support/recording_debug_publisher.hpp"

#include "codegen/parameters.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_loop_closure_optimizer {

namespace {

using velmora_test::LoopScene;

constexpr int kOld = 1000;
constexpr int kCurrent = 2000;

double degreesBetween(const Eigen::Quaterniond &a, const Eigen::Quaterniond &b) {
    return Eigen::AngleAxisd(a.conjugate() * b).angle() * 180.0 / M_PI;
}

// A circuit of key frames (the given ids, in order) on a circle of 0.6 m in
// the horizontal plane, every camera facing a wall 4 m ahead; the last key
// frame, pending, is back within 10 cm of the first. The odometry drifted
// linearly along the circuit, up to 6 cm, 3 cm, 2 cm and 1 degree of yaw at
// the last key frame: the stored poses and the odometry links are the
// drifted ones. The first key frame described 100 wall points; the last one
// sees the first `matching` of them as points of its own.
struct Circuit {
    LoopScene scene;
    std::vector<int> ids;
    std::map<int, util::SE3> truth;
    std::map<int, util::SE3> drifted;
    std::vector<Eigen::Vector3d> wall = scene.wall(100, 4.0, 1.5);
    std::vector<cv::DMatch> matches;

    explicit Circuit(std::vector<int> keyFrameIds = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, int matching = 80,
        double driftScale = 1.0)
        : ids(std::move(keyFrameIds)) {
        const std::size_t n = ids.size();
        for (std::size_t j = 0; j < n; ++j) {
            const double f = double(j) / double(n - 1);
            const double theta = (2 * M_PI - 0.15) * f;
            const util::SE3 t = LoopScene::poseAt(Eigen::Vector3d(0.6 * std::sin(theta), 0.6 * std::cos(theta) - 0.6, 0));
            const util::SE3 drift(driftScale * f * Eigen::Vector3d(0.06, 0.03, 0.02),
                Eigen::Quaterniond(Eigen::AngleAxisd(driftScale * f * M_PI / 180, Eigen::Vector3d::UnitZ())));
            truth[ids[j]] = t;
            drifted[ids[j]] = drift * t;
            const int previous = j == 0 ? -1 : ids[j - 1];
            if (j + 1 < n) {
                scene.addKeyFrame(ids[j], double(j), drifted[ids[j]], previous);
            } else {
                scene.beginKeyFrame(ids[j], double(j), drifted[ids[j]], previous);
            }
        }
        for (int i = 0; i < 100; ++i) {
            scene.addPoint(kOld + i, wall[i], first());
            scene.observe(first(), kOld + i, truth[first()], wall[i]);
        }
        for (int i = 0; i < matching; ++i) {
            const util::SE3 &d = drifted[current()];
            scene.addPointLike(kCurrent + i, d.transformPoint(truth[current()].inverse().transformPoint(wall[i])),
                kOld + i, current(), true);
            scene.observe(current(), kCurrent + i, truth[current()], wall[i]);
            matches.push_back(cv::DMatch(kCurrent + i, kOld + i, 0, float(i)));
        }
    }

    int first() const { return ids.front(); }
    int current() const { return ids.back(); }
    slam::Map &map() { return scene.map(); }
    slam::KeyFrame &keyFrame(int id) { return map().getKeyFrame(id, true); }

    double positionError(int id) { return (keyFrame(id).pose.t - truth[id].t).norm(); }
    double yawError(int id) { return degreesBetween(keyFrame(id).pose.q, truth[id].q); }
};

struct Closure {
    bool closed = false;
    slam::DebugPublisher::CurrentLoopClosureStats stats;
};

Closure closeLoop(Circuit &c, const odometry::Parameters &parameters, int recognized,
    const std::optional<util::SE3> &icpPose, const std::vector<cv::DMatch> &matches, bool apply = true) {
    auto deduplicator = slam::Deduplicator::create(parameters.slam);
    velmora_test::RecordingDebugPublisher publisher;
    auto optimizer = slam::LoopClosureOptimizer::create(parameters, deduplicator.get(), &publisher);
    Closure run;
    run.closed = optimizer->closeLoop(c.map(), c.keyFrame(c.current()), c.keyFrame(recognized), icpPose, matches,
        apply, static_cast<int>(parameters.slam.loopClosureNeighbors), run.stats);
    return run;
}

TEST(LoopClosureOptimizer, MatchesPullTheDriftedCircuitBack) {
    Circuit c;
    const double positionBefore = c.positionError(c.current());
    const double yawBefore = c.yawError(c.current());
    ASSERT_GT(positionBefore, 0.06);
    ASSERT_GT(yawBefore, 0.9);
    const odometry::Parameters parameters;
    const Closure run = closeLoop(c, parameters, c.first(), std::nullopt, c.matches);
    ASSERT_TRUE(run.closed);
    EXPECT_TRUE(run.stats.optimizationAttempted);
    EXPECT_EQ(run.stats.chainLength, 10u);
    EXPECT_LT(run.stats.largestTiltChange, 0.1);
    EXPECT_LT(c.positionError(c.current()), 0.1 * positionBefore);
    EXPECT_LT(c.yawError(c.current()), 0.1 * yawBefore);
    // The drift spreads over the chain: every key frame at least halves its
    // error; the recognised one stays put.
    EXPECT_EQ(c.keyFrame(c.first()).pose.toMatrix(), c.drifted[c.first()].toMatrix());
    for (std::size_t j = 1; j < c.ids.size(); ++j) {
        const int id = c.ids[j];
        SCOPED_TRACE(id);
        EXPECT_LT(c.positionError(id), 0.5 * (c.drifted[id].t - c.truth[id].t).norm());
    }
    // The old points are merged into the current key frame's points.
    for (int i = 0; i < 80; ++i) {
        EXPECT_FALSE(c.map().hasMapPoint(kOld + i, true));
        EXPECT_TRUE(c.map().hasObservation(c.first(), kCurrent + i));
    }
    EXPECT_TRUE(c.map().hasMapPoint(kOld + 80, true));
}

TEST(LoopClosureOptimizer, ChainsAnchorsAndChecks) {
    struct Case {
        const char *name;
        std::vector<int> ids;
        std::function<void(Circuit &, odometry::Parameters &)> prepare;
        // Runs the closure and checks what the case is about.
        std::function<void(Circuit &, const odometry::Parameters &)> check;
    };
    const auto posesOf = [](Circuit &c) {
        std::map<int, Eigen::Matrix4d> poses;
        for (const int id : c.ids) poses[id] = c.keyFrame(id).pose.toMatrix();
        return poses;
    };
    const std::vector<Case> cases = {
        {"a chain of two is rejected before solving", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {},
            [&](Circuit &c, const odometry::Parameters &p) {
                const auto before = posesOf(c);
                const Closure run = closeLoop(c, p, 9, std::nullopt, c.matches);
                EXPECT_FALSE(run.closed);
                EXPECT_EQ(run.stats.chainLength, 2u);
                EXPECT_EQ(run.stats.largestTiltChange, 0.0);
                EXPECT_EQ(posesOf(c), before);
                EXPECT_TRUE(c.map().hasMapPoint(kOld, true));
                // Without applying, two entries are enough to be tried.
                const Closure tried = closeLoop(c, p, 9, std::nullopt, c.matches, false);
                EXPECT_TRUE(tried.closed);
                EXPECT_EQ(posesOf(c), before);
                EXPECT_TRUE(c.map().hasMapPoint(kOld, true));
            }},
        {"an ICP pose holds the current key frame, which lands on it exactly", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {},
            [&](Circuit &c, const odometry::Parameters &p) {
                const util::SE3 icp = c.truth[c.current()];
                const Closure run = closeLoop(c, p, c.first(), icp, {});
                ASSERT_TRUE(run.closed);
                const slam::KeyFrame &current = c.keyFrame(c.current());
                EXPECT_EQ(current.pose.t, icp.t);
                EXPECT_EQ(current.pose.q.coeffs(), icp.q.coeffs());
                // The chain follows the current key frame.
                EXPECT_LT(c.positionError(9), 0.5 * (c.drifted[9].t - c.truth[9].t).norm());
            }},
        {"a key frame linked to the chain from outside joins as a constant", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {},
            [&](Circuit &c, const odometry::Parameters &p) {
                // Key frame 50, outside the chain, once found key frame 5 20 cm
                // further along x than the truth.
                const util::SE3 outside = LoopScene::poseAt(Eigen::Vector3d(1.0, -1.0, 0.0));
                c.scene.addKeyFrame(50, 50.0, outside);
                slam::LoopClosureLink &link = c.map().addLoopClosureLink(5, 50);
                link.pose = outside.inverse() * util::SE3(c.truth[5].t + Eigen::Vector3d(0.2, 0, 0), c.truth[5].q);
                link.uncertainty = c.map().getKeyFrameLink(4, 5).uncertainty;
                Circuit plain;
                ASSERT_TRUE(closeLoop(plain, p, plain.first(), std::nullopt, plain.matches).closed);
                ASSERT_TRUE(closeLoop(c, p, c.first(), std::nullopt, c.matches).closed);
                EXPECT_EQ(c.keyFrame(50).pose.toMatrix(), outside.toMatrix());
                EXPECT_GT(c.keyFrame(5).pose.t.x() - plain.keyFrame(5).pose.t.x(), 0.01);
            }},
        {"an id gap wider than 6 ends the chain, whose far end stays", {1, 2, 3, 4, 5, 20, 21, 22, 23, 24}, {},
            [&](Circuit &c, const odometry::Parameters &p) {
                const auto before = posesOf(c);
                const Closure run = closeLoop(c, p, c.first(), std::nullopt, c.matches);
                ASSERT_TRUE(run.closed);
                EXPECT_EQ(run.stats.chainLength, 6u);
                for (const int id : {1, 2, 3, 4, 5}) EXPECT_EQ(c.keyFrame(id).pose.toMatrix(), before.at(id)) << id;
                for (const int id : {20, 21, 22, 23, 24}) EXPECT_NE(c.keyFrame(id).pose.toMatrix(), before.at(id)) << id;
            }},
        {"a missing odometry link ends the chain too", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
            [](Circuit &c, odometry::Parameters &) { c.map().removeKeyFrameLink(6, 7); },
            [&](Circuit &c, const odometry::Parameters &p) {
                const Closure run = closeLoop(c, p, c.first(), std::nullopt, c.matches);
                // 10, 9, 8, 7: key frame 7 ends it as a constant.
                EXPECT_EQ(run.stats.chainLength, 4u);
                EXPECT_EQ(c.keyFrame(7).pose.toMatrix(), c.drifted[7].toMatrix());
            }},
        {"a tilt of more than 3 degrees is rejected and kept in the statistics", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
            [](Circuit &c, odometry::Parameters &p) {
                // The odometry saw key frame 5 pitched 5 degrees from the pose
                // the map holds, and no gravity prior pulls it there.
                c.keyFrame(5).vioPose.q =
                    Eigen::Quaterniond(Eigen::AngleAxisd(5 * M_PI / 180, Eigen::Vector3d::UnitX())) *
                    c.keyFrame(5).pose.q;
                p.slam.gravityPriorStd = 0;
            },
            [&](Circuit &c, const odometry::Parameters &p) {
                const auto before = posesOf(c);
                const Closure run = closeLoop(c, p, c.first(), std::nullopt, c.matches);
                EXPECT_FALSE(run.closed);
                EXPECT_NEAR(run.stats.largestTiltChange, 5.0, 0.5);
                EXPECT_EQ(posesOf(c), before);
                EXPECT_TRUE(c.map().hasMapPoint(kOld, true));
            }},
        {"odometry links that cannot take the loop's error are rejected", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
            [](Circuit &c, odometry::Parameters &) {
                // Links that claim a tenth of a millimetre of uncertainty.
                for (std::size_t j = 1; j < c.ids.size(); ++j) {
                    for (float &u : c.map().getKeyFrameLink(c.ids[j - 1], c.ids[j]).uncertainty) u *= 1e-4f;
                }
            },
            [&](Circuit &c, const odometry::Parameters &p) {
                // Both ends held: the 7 cm of drift must go into the links.
                const auto before = posesOf(c);
                const Closure run = closeLoop(c, p, c.first(), c.truth[c.current()], {});
                EXPECT_FALSE(run.closed);
                EXPECT_TRUE(run.stats.odometryLinksInvalid);
                EXPECT_EQ(posesOf(c), before);
            }},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Circuit c(test.ids);
        odometry::Parameters parameters;
        if (test.prepare) test.prepare(c, parameters);
        test.check(c, parameters);
    }
}

TEST(LoopClosureOptimizerDeathTest, AChainWithoutItsPreviousKeyFrameIsFatal) {
    for (const bool icp : {false, true}) {
        Circuit c;
        c.keyFrame(c.current()).previous = nullptr;
        const odometry::Parameters parameters;
        const std::optional<util::SE3> pose = icp ? std::optional<util::SE3>(c.truth[c.current()]) : std::nullopt;
        EXPECT_DEATH(closeLoop(c, parameters, c.first(), pose, c.matches),
            icp ? "^Velmora ERROR: ICP:    detached loop closure\n$" : "^Velmora ERROR: Sparse: detached loop closure\n$");
    }
}

} // namespace

} // namespace test_loop_closure_optimizer
