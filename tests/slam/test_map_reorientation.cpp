// Early-map re-orientation: the threshold, the rotation about the first key
// frame, and the cosine of near-zero turns, against an Eigen isometry
// composed independently of util::SE3.

#include "slam/pipeline/map_reorientation.hpp"

#include "slam/map/map.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace test_map_reorientation {

namespace {

using slam::Map;

const double kDegree = std::acos(-1.0) / 180.0;

Eigen::Quaterniond turn(double degrees, const Eigen::Vector3d &axis) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(degrees * kDegree, axis.normalized()));
}

// Three key frames along x with differing map orientations and two map
// points; the newest key frame's odometry orientation differs from its map
// orientation by `correction` (odometry = correction * map).
std::unique_ptr<Map> makeMap(const Eigen::Quaterniond &correction) {
    auto map = Map::create();
    const std::vector<Eigen::Vector3d> positions = {{1.0, 2.0, 0.5}, {2.0, 2.5, 0.4}, {3.0, 2.0, 0.7}};
    for (int i = 0; i < 3; ++i) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(10 + i);
        keyFrame.pose = util::SE3(positions[i], turn(20.0 * i + 5.0, Eigen::Vector3d(0.2, 1.0, 0.3)));
        keyFrame.vioPose = util::SE3(positions[i] + Eigen::Vector3d(0.1, 0.0, 0.0), keyFrame.pose.q);
    }
    slam::KeyFrame &newest = map->getKeyFrame(12, false);
    newest.vioPose.q = correction * newest.pose.q;
    map->addMapPoint(1).position = Eigen::Vector3d(4.0, -1.0, 2.0);
    map->addMapPoint(2).position = Eigen::Vector3d(-2.0, 3.0, 1.0);
    return map;
}

struct Case {
    const char *name;
    double correctionDegrees;
    Eigen::Vector3d axis;
    double threshold;
    bool changed;
};

class ReorientEarlyMap : public testing::TestWithParam<Case> {};

TEST_P(ReorientEarlyMap, TurnsTheMapAboutItsFirstKeyFrameOntoTheOdometryOrientation) {
    const Case &c = GetParam();
    const Eigen::Quaterniond correction = turn(c.correctionDegrees, c.axis);
    auto map = makeMap(correction);
    auto before = makeMap(correction);
    EXPECT_EQ(slam::reorientEarlyMap(*map, c.threshold), c.changed);

    // Reference: x -> R (x - c) + c with R the correction, c the first key
    // frame's position; without a change, the identity.
    const Eigen::Vector3d center = before->getKeyFrame(10, false).pose.t;
    Eigen::Isometry3d expected = Eigen::Isometry3d::Identity();
    if (c.changed) expected = Eigen::Translation3d(center) * correction * Eigen::Translation3d(-center);
    for (int id : {10, 11, 12}) {
        const slam::KeyFrame &moved = map->getKeyFrame(id, false);
        const slam::KeyFrame &old = before->getKeyFrame(id, false);
        const Eigen::Isometry3d oldPose = Eigen::Translation3d(old.pose.t) * old.pose.q;
        const Eigen::Isometry3d want = expected * oldPose;
        EXPECT_LT((moved.pose.t - want.translation()).norm(), 1e-12) << id;
        EXPECT_TRUE(moved.pose.rotationMatrix().isApprox(want.rotation(), 1e-12)) << id;
        EXPECT_EQ(moved.vioPose.t, old.vioPose.t) << "odometry poses stay";
        EXPECT_EQ(moved.vioPose.q.coeffs(), old.vioPose.q.coeffs());
    }
    for (int id : {1, 2}) {
        EXPECT_LT((map->getMapPoint(id, false).position - expected * before->getMapPoint(id, false).position).norm(),
            1e-12);
    }
    EXPECT_LT((map->getKeyFrame(10, false).pose.t - center).norm(), 1e-12) << "the first key frame stays put";
    if (c.changed) {
        const slam::KeyFrame &newest = map->getKeyFrame(12, false);
        EXPECT_TRUE(newest.pose.rotationMatrix().isApprox(newest.vioPose.rotationMatrix(), 1e-12));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReorientEarlyMap,
    testing::Values(
        // With the default threshold even a zero turn counts as a change.
        Case{"ZeroTurnThresholdZero", 0.0, {0.0, 0.0, 1.0}, 0.0, true},
        Case{"TiltThresholdZero", 3.0, {1.0, 0.0, 0.0}, 0.0, true},
        Case{"BelowTheThreshold", 4.9, {0.0, 0.3, 1.0}, 5.0, false},
        Case{"AboveTheThreshold", 5.1, {0.0, 0.3, 1.0}, 5.0, true},
        Case{"HalfTurn", 180.0, {1.0, 1.0, 0.0}, 5.0, true}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(ReorientEarlyMapEdges, AnEmptyMapIsLeftAlone) {
    auto map = Map::create();
    EXPECT_FALSE(slam::reorientEarlyMap(*map, 0.0));
}

// Equal orientations can give a rotation whose cosine rounds past 1: that is
// a zero turn, kept by any positive threshold, not an angle without value.
TEST(ReorientEarlyMapEdges, EqualOrientationsAreAZeroTurn) {
    std::mt19937 random(17);
    // Raw words, so that the draws are the same with every standard library.
    const auto draw = [&random] { return double(random()) / 4294967296.0 * 2.0 - 1.0; };
    int roundedPastOne = 0;
    for (int i = 0; i < 200; ++i) {
        Eigen::Quaterniond q(draw(), draw(), draw(), draw());
        q.normalize();
        auto map = Map::create();
        slam::KeyFrame &keyFrame = map->addKeyFrame(1);
        keyFrame.pose = util::SE3(Eigen::Vector3d(1.0, 2.0, 3.0), q);
        keyFrame.vioPose = keyFrame.pose;
        const Eigen::Matrix3d r = q.toRotationMatrix() * q.toRotationMatrix().inverse();
        if ((r.trace() - 1.0) / 2.0 > 1.0) ++roundedPastOne;
        EXPECT_FALSE(slam::reorientEarlyMap(*map, 1e-3)) << i;
    }
    EXPECT_GT(roundedPastOne, 0) << "the draws never met the rounding this test is about";
}

} // namespace

} // namespace test_map_reorientation
