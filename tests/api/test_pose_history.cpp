// The pose view's history of pose sources: styles, visibility, trimming and
// the global (GNSS) positions.

#include "api/visualization/pose_history.hpp"
#include "core/util/gnss_converter.hpp"

#include "visualization_test_support.hpp"

#include <velmora/vio_output.hpp>

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_pose_history {

namespace {

using api::PoseHistoryHandler;

// Builds a sample that its time identifies, so the trimming checks can recognise poses by their
// times. The orientation is the identity (x, y, z, w = 0, 0, 0, 1), unlike the all-zero one that
// samples from GNSS coordinates carry.
velmora::Pose poseAt(double time, double x = 0) {
    velmora::Pose pose;
    pose.time = time;
    pose.position = {x, 0, 0};
    pose.orientation = {0, 0, 0, 1};
    return pose;
}

// Carries a global position in the inherited coordinates. The ENU camera pose is a default one, so
// the positions expected in GlobalPositions have to come from converting the coordinates.
class FixedGlobalPose : public velmora::GnssVioOutput {
public:
    velmora::CameraPose getEnuCameraPose(int, const velmora::WgsCoordinates &) const override { return {}; }
};

TEST(PoseHistory, StartsWithTheStyleTable) {
    struct Style {
        int id;
        const char *label;
        std::array<double, 4> color;
    };
    const Style table[] = {
        {0, "Our", {0, 0, 255, 0}},
        {1, "Ground truth", {255, 165, 0, 0}},
        {2, "Our ENU", {0, 0, 0, 0}},
        {5, "External", {0, 255, 0, 0}},
        {6, "Our prev", {110, 110, 140, 0}},
        {7, "GPS", {170, 0, 0, 0}},
        {8, "RTK-GPS", {255, 255, 255, 0}},
        {9, "Altitude", {0, 255, 0, 0}},
        {10, "VPS", {0, 0, 0, 0}},
        {11, "External", {0, 255, 0, 0}},
        {12, "External", {0, 255, 0, 0}},
        {13, "External", {0, 255, 0, 0}},
        {14, "External", {0, 255, 0, 0}},
        {15, "Varjo", {255, 255, 255, 0}},
        {16, "VIVE tracker", {255, 255, 255, 0}},
        {17, "robot", {255, 128, 0, 0}},
        {18, "External", {0, 255, 0, 0}},
        {19, "Unknown", {255, 255, 255, 0}},
    };
    auto history = PoseHistoryHandler::create();
    const api::PoseTrailStyles styles = history->getStyles();
    // Equal sizes together with at() for each id prove the two sets of ids equal: 18 sources, with
    // gaps at 3 and 4. The tests below use those two gaps as unknown ids.
    ASSERT_EQ(styles.bySource.size(), std::size(table));
    for (const Style &expected : table) {
        SCOPED_TRACE("source " + std::to_string(expected.id));
        const api::PoseTrailStyle &style = styles.bySource.at(expected.id);
        EXPECT_EQ(style.label, expected.label);
        EXPECT_EQ(style.color, expected.color);
        // Visible is the switch for a source and starts on; present starts off, since nothing has
        // been drawn yet.
        EXPECT_TRUE(style.visible);
        EXPECT_FALSE(style.present);
    }
    EXPECT_FALSE(styles.realigned);
    EXPECT_FALSE(styles.realignmentDisabled);
    const auto histories = history->getHistories();
    // Only source 0 has a trail from the start, an empty one. Other sources get an entry once they
    // receive data.
    ASSERT_EQ(histories.size(), 1u);
    EXPECT_TRUE(histories.at(0).empty());
}

TEST(PoseHistory, Visibility) {
    auto history = PoseHistoryHandler::create();
    // Switching 11 takes 5, 12 and 13 along. Sources 14 and 18 share the label "External" but keep
    // their own switches.
    history->setVisible(11, false);
    for (int id : {11, 5, 13, 12}) EXPECT_FALSE(history->isVisible(id)) << id;
    for (int id : {14, 18, 0, 1}) EXPECT_TRUE(history->isVisible(id)) << id;
    // The link runs one way: switching 5 back on leaves 11 off.
    history->setVisible(5, true);
    EXPECT_TRUE(history->isVisible(5));
    EXPECT_FALSE(history->isVisible(11));

    // Setting an unknown id throws, whereas the queries below answer false for it and do not
    // throw.
    try {
        history->setVisible(3, true);
        FAIL() << "no exception";
    } catch (const std::out_of_range &error) {
        EXPECT_STREQ(error.what(), "invalid map<K, T> key");
    }
    EXPECT_FALSE(history->isVisible(3));
    EXPECT_FALSE(history->isPresent(3));
    EXPECT_FALSE(history->isPresent(0));

    history->setRealignmentDisabled(true);
    EXPECT_TRUE(history->getStyles().realignmentDisabled);
    // getStyles() hands out a copy, so the edits count only after setStyles(). The index operator
    // creates entry 4 with default values, which is why the source is visible at the end although
    // only its label was set.
    api::PoseTrailStyles styles = history->getStyles();
    styles.bySource[4].label = "added";
    styles.realigned = true;
    history->setStyles(styles);
    EXPECT_EQ(history->getStyles().bySource.at(4).label, "added");
    EXPECT_TRUE(history->getStyles().realigned);
    EXPECT_TRUE(history->isVisible(4));
}

TEST(PoseHistory, TrailsAreCopiesAndSinglePosesGoToExternalSources) {
    auto history = PoseHistoryHandler::create();
    std::vector<velmora::Pose> poses = {poseAt(1), poseAt(2)};
    history->setPoses(1, poses);
    poses.push_back(poseAt(3));
    EXPECT_EQ(history->getPoses(1).size(), 2u);
    // A second setPoses() replaces the trail: one pose is left, not three.
    history->setPoses(1, {poseAt(5)});
    ASSERT_EQ(history->getPoses(1).size(), 1u);
    EXPECT_EQ(history->getPoses(1)[0].time, 5);
    // Asking for the trail of a source without data gives an empty list, not an exception.
    EXPECT_TRUE(history->getPoses(4).empty());
    for (int id : {5, 13, 12}) {
        history->addPose(id, poseAt(1));
        history->addPose(id, poseAt(2));
        EXPECT_EQ(history->getPoses(id).size(), 2u) << id;
    }
    // Source 1 takes whole trails only, so adding a single pose to it is fatal. The death test
    // runs the call in a child process, and the abort does not end this one.
    EXPECT_DEATH(history->addPose(1, poseAt(1)), "Velmora ERROR: ");
}

TEST(PoseHistory, TrimmingAtThe7501stOutput) {
    auto history = PoseHistoryHandler::create();
    auto converter = util::GnssConverter::create();
    // Ground truth spans the whole run; source 6 lies entirely before the
    // time the trimming keeps from, and source 14 starts after it.
    std::vector<velmora::Pose> groundTruth, older, later;
    // Half-second steps keep index and time apart: dropping the samples before time 200 removes
    // 400 and leaves 7600, while dropping 200 samples would leave 7800.
    for (int i = 0; i < 8000; ++i) groundTruth.push_back(poseAt(0.5 * i));
    for (int i = 0; i < 10; ++i) older.push_back(poseAt(i));
    for (int i = 0; i < 10; ++i) later.push_back(poseAt(200 + i));
    history->setPoses(1, groundTruth);
    history->setPoses(6, older);
    history->setPoses(14, later);
    // One output per second, times 0 to 7499: exactly 7500 poses, the largest number that is kept
    // without trimming.
    for (int i = 0; i < 7500; ++i) history->addOutput(*velmora_test::outputAt(i, 0, 0, 0), *converter);
    EXPECT_EQ(history->getPoses(0).size(), 7500u);
    EXPECT_EQ(history->getPoses(1).size(), 8000u);

    // The output at time 7500 is one too many. The 200 oldest poses go, which leaves times 200 to
    // 7500, both included: 7301 poses.
    history->addOutput(*velmora_test::outputAt(7500, 0, 0, 0), *converter);
    const std::vector<velmora::Pose> own = history->getPoses(0);
    ASSERT_EQ(own.size(), 7301u);
    EXPECT_EQ(own.front().time, 200);
    EXPECT_EQ(own.back().time, 7500);
    // Ground truth from time 200 on: its sample 400 first.
    const std::vector<velmora::Pose> truth = history->getPoses(1);
    ASSERT_EQ(truth.size(), 7600u);
    EXPECT_EQ(truth.front().time, 200);
    // A trail that ends before time 200 is kept whole, not emptied; one that starts at 200 or
    // later has nothing to lose.
    EXPECT_EQ(history->getPoses(6).size(), 10u);
    EXPECT_EQ(history->getPoses(14).size(), 10u);

    // Between trims source 0 holds 7301 to 7500 poses.
    for (int i = 7501; i < 7700; ++i) history->addOutput(*velmora_test::outputAt(i, 0, 0, 0), *converter);
    EXPECT_EQ(history->getPoses(0).size(), 7500u);
    history->addOutput(*velmora_test::outputAt(7700, 0, 0, 0), *converter);
    EXPECT_EQ(history->getPoses(0).size(), 7301u);
    EXPECT_EQ(history->getPoses(0).front().time, 400);
}

TEST(PoseHistory, GlobalPositions) {
    auto history = PoseHistoryHandler::create();
    auto converter = util::GnssConverter::create();
    // A second converter that sees the same coordinates in the same order arrives at the same
    // origin, so the positions can be compared exactly.
    auto reference = util::GnssConverter::create();

    history->addOutput(*velmora_test::outputAt(1, 1, 2, 3), *converter);
    EXPECT_EQ(history->getHistories().count(2), 0u) << "an output without global pose adds nothing";

    auto output = velmora_test::outputAt(2, 1, 2, 3);
    auto global = std::make_shared<FixedGlobalPose>();
    global->coordinates = {60.17, 24.94, 12};
    output->globalPose = global;
    history->addOutput(*output, *converter);
    auto output2 = velmora_test::outputAt(3, 1, 2, 3);
    auto global2 = std::make_shared<FixedGlobalPose>();
    global2->coordinates = {60.1701, 24.9402, 13};
    output2->globalPose = global2;
    history->addOutput(*output2, *converter);

    // The order matters: the first coordinates converted set the origin, here as in the history's
    // converter. Swapping these two lines would change both results.
    const velmora::Vector3d first = reference->toLocal(global->coordinates, 1.0, -1.0);
    const velmora::Vector3d second = reference->toLocal(global2->coordinates, 1.0, -1.0);
    const std::vector<velmora::Pose> enu = history->getPoses(2);
    ASSERT_EQ(enu.size(), 2u);
    EXPECT_EQ(enu[0].time, 2);
    EXPECT_EQ(enu[1].time, 3);
    EXPECT_EQ(enu[1].position.x, second.x);
    EXPECT_EQ(enu[1].position.y, second.y);
    EXPECT_EQ(enu[1].position.z, second.z);
    EXPECT_EQ(enu[0].position.x, first.x);
    EXPECT_GT(enu[1].position.y, 10.0) << "0.0001 degrees north is about 11 m";
    // An all-zero orientation marks a sample that has a position only.
    for (const velmora::Pose &pose : enu) {
        EXPECT_EQ(pose.orientation.x, 0);
        EXPECT_EQ(pose.orientation.y, 0);
        EXPECT_EQ(pose.orientation.z, 0);
        EXPECT_EQ(pose.orientation.w, 0);
    }
    // All three outputs reach the engine's own trail, with or without a global pose.
    EXPECT_EQ(history->getPoses(0).size(), 3u);
}

TEST(PoseHistory, GnssFixesOnlyForTheGnssSources) {
    auto history = PoseHistoryHandler::create();
    auto converter = util::GnssConverter::create();
    odometry::InputGnssSample fix;
    fix.coordinates = {60.17, 24.94, 12};
    fix.time = 4;
    // A wide covariance: the pose view never refuses a fix for accuracy.
    fix.covariance[0][0] = fix.covariance[1][1] = 1e6;
    odometry::InputGnssSample fix2 = fix;
    fix2.coordinates.latitude += 0.0002;
    fix2.time = 5;

    // Source 9 is not a GNSS source: the call is ignored without an error and leaves no entry
    // behind.
    history->setGnssFixes(9, {fix, fix2}, *converter);
    EXPECT_EQ(history->getHistories().count(9), 0u);
    history->setGnssFixes(7, {fix, fix2}, *converter);
    history->setGnssFixes(8, {fix2}, *converter);

    // The first fix converted sets the origin.
    auto reference = util::GnssConverter::create();
    // The result is dropped on purpose; the call is there to set the origin, so that the next
    // conversion is relative to the first fix.
    reference->toLocal(fix.coordinates, 1.0, -1.0);
    const velmora::Vector3d expected = reference->toLocal(fix2.coordinates, 1.0, -1.0);
    const std::vector<velmora::Pose> gps = history->getPoses(7);
    ASSERT_EQ(gps.size(), 2u);
    EXPECT_EQ(gps[1].time, 5);
    EXPECT_EQ(gps[1].position.y, expected.y);
    EXPECT_EQ(gps[1].orientation.w, 0);
    ASSERT_EQ(history->getPoses(8).size(), 1u);
    // Each call replaces the source's trail, so an empty list clears it.
    history->setGnssFixes(8, {}, *converter);
    EXPECT_TRUE(history->getPoses(8).empty());
}

} // namespace

} // namespace test_pose_history
