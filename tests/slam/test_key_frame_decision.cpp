// The key-frame decision on a small map whose geometry is set by hand, and
// the removal of a key frame with its odometry links merged, against the
// relative pose worked out from the key frames' own poses with Eigen.

#include "slam/pipeline/key_frame_decision.hpp"

#include "codegen/parameters.hpp"
#include "slam/map/map.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <string>

namespace test_key_frame_decision {

namespace {

using slam::Map;

const double kDegree = M_PI / 180.0;

util::SE3 poseAt(const Eigen::Vector3d &position, double degreesAboutX, double degreesAboutZ = 0.0) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(degreesAboutZ * kDegree, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(degreesAboutX * kDegree, Eigen::Vector3d::UnitX()));
    return util::SE3(position, q);
}

Eigen::Isometry3d isometry(const util::SE3 &pose) { return Eigen::Translation3d(pose.t) * pose.q; }

// Key frames 1 (at the origin), 2 (the one decided on) and 3, chained and
// linked by odometry links whose poses follow from the key-frame poses.
std::unique_ptr<Map> chain(const util::SE3 &second) {
    auto map = Map::create();
    const util::SE3 poses[] = {poseAt({0.0, 0.0, 0.0}, 0.0), second, poseAt({1.0, 0.0, 0.0}, 0.0)};
    for (int id = 1; id <= 3; ++id) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.pose = poses[id - 1];
        if (id > 1) {
            map->setPreviousKeyFrame(id, id - 1);
            slam::KeyFrameLink &link = map->getOrAddKeyFrameLink(id - 1, id);
            link.type = 1;
            link.pose = poses[id - 1].inverse() * poses[id - 2];
            for (int n = 0; n < 18; ++n) link.uncertainty[n] = 0.01f * id + 0.001f * n;
        }
    }
    return map;
}

struct DecisionCase {
    const char *name;
    double distance;
    double degrees;
    // 0 none, 1 loop-closure link under key frame 2, 2 external prior on key
    // frame 2 only, 3 external priors on 1 and 2, 4 a landmark observation.
    int extra;
    bool testLandmarks;
    bool keep;
};

class KeyFrameDecision : public testing::TestWithParam<DecisionCase> {};

TEST_P(KeyFrameDecision, KeepsWhatAnOlderKeyFrameDoesNotCover) {
    const DecisionCase &c = GetParam();
    odometry::SlamParameters parameters;
    // Apart along y (a direction the viewing axis does not fix), turned about x.
    auto map = chain(poseAt({0.0, c.distance, 0.0}, c.degrees));
    if (c.extra == 1) map->addLoopClosureLink(2, 3);
    if (c.extra == 2 || c.extra == 3) map->addKeyFramePrior(2).type = 1;
    if (c.extra == 3) map->addKeyFramePrior(1).type = 1;
    if (c.extra == 4) {
        map->addLandmark(7);
        map->addLandmarkObservation(2, 7);
    }
    EXPECT_EQ(slam::keyFrameDecision(*map, map->getKeyFrame(2, false), parameters, c.testLandmarks), c.keep);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyFrameDecision,
    testing::Values(
        DecisionCase{"CloseAndAligned", 0.14, 29.0, 0, false, false},
        DecisionCase{"Identical", 0.0, 0.0, 0, false, false},
        DecisionCase{"TooFar", 0.16, 0.0, 0, false, true},
        DecisionCase{"TurnedTooMuch", 0.0, 31.0, 0, false, true},
        DecisionCase{"LoopClosureLinked", 0.0, 0.0, 1, false, true},
        DecisionCase{"FirstWithAnExternalPose", 0.0, 0.0, 2, false, true},
        DecisionCase{"AnotherWithAnExternalPose", 0.0, 0.0, 3, false, false},
        DecisionCase{"LandmarksWhileTesting", 0.0, 0.0, 4, true, true},
        DecisionCase{"LandmarksWhileNotTesting", 0.0, 0.0, 4, false, false}),
    [](const testing::TestParamInfo<DecisionCase> &info) { return std::string(info.param.name); });

TEST(KeyFrameDecisionThresholds, FollowTheConfiguration) {
    odometry::SlamParameters parameters;
    parameters.keyFrameRedundancyDistance = 0.5f;
    parameters.keyFrameRedundancyAngle = 60.0f;
    auto map = chain(poseAt({0.0, 0.4, 0.0}, 50.0));
    EXPECT_FALSE(slam::keyFrameDecision(*map, map->getKeyFrame(2, false), parameters, false));
    // Only older key frames count: key frame 3 is never compared with 2.
    map->getKeyFrame(1, false).pose = poseAt({5.0, 0.0, 0.0}, 0.0);
    map->getKeyFrame(3, false).pose = map->getKeyFrame(2, false).pose;
    EXPECT_TRUE(slam::keyFrameDecision(*map, map->getKeyFrame(2, false), parameters, false));
}

TEST(DropKeyFrame, MergesTheOdometryLinksAroundTheKeyFrame) {
    auto map = chain(poseAt({0.3, 0.5, 0.1}, 12.0, 40.0));
    const slam::LinkUncertainty first = map->getKeyFrameLink(1, 2).uncertainty;
    const slam::LinkUncertainty second = map->getKeyFrameLink(2, 3).uncertainty;
    slam::dropKeyFrame(*map, 3, 2);

    EXPECT_EQ(map->findKeyFrame(2, false), nullptr);
    ASSERT_NE(map->getKeyFrame(3, false).previous, nullptr);
    EXPECT_EQ(map->getKeyFrame(3, false).previous->id, 1);
    EXPECT_FALSE(map->hasKeyFrameLink(1, 2));
    EXPECT_FALSE(map->hasKeyFrameLink(2, 3));
    const slam::KeyFrameLink &merged = map->getKeyFrameLink(1, 3);
    EXPECT_EQ(merged.type, 1);
    // Key frame 1 into key frame 3 from the poses themselves.
    const Eigen::Isometry3d expected =
        isometry(map->getKeyFrame(3, false).pose).inverse() * isometry(map->getKeyFrame(1, false).pose);
    EXPECT_TRUE(isometry(merged.pose).matrix().isApprox(expected.matrix(), 1e-12));
    for (int n = 0; n < 18; ++n) EXPECT_FLOAT_EQ(merged.uncertainty[n], first[n] + second[n]) << n;
}

TEST(DropKeyFrame, WithoutBothLinksOnlyRemoves) {
    auto map = chain(poseAt({0.3, 0.5, 0.1}, 12.0));
    map->removeKeyFrameLink(2, 3);
    slam::dropKeyFrame(*map, 3, 2);
    EXPECT_EQ(map->findKeyFrame(2, false), nullptr);
    EXPECT_FALSE(map->hasKeyFrameLink(1, 3));
    EXPECT_FALSE(map->hasKeyFrameLink(1, 2));

    // The oldest key frame has no previous one.
    auto other = chain(poseAt({0.3, 0.5, 0.1}, 12.0));
    slam::dropKeyFrame(*other, 2, 1);
    EXPECT_EQ(other->findKeyFrame(1, false), nullptr);
    EXPECT_EQ(other->getKeyFrame(2, false).previous, nullptr);
    EXPECT_TRUE(other->hasKeyFrameLink(2, 3));
}

} // namespace

} // namespace test_key_frame_decision
