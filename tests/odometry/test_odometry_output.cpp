// The odometry output record: defaults, trail accessors and the mapping of
// tracking labels to the public status.

#include "odometry/odometry_output.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace test_odometry_output {

namespace {

using odometry::Output;

// A default record marks missing values with -1, and an absent trail list counts as size 0. The
// default orientation is all zeros, which is no rotation, so it must not be used as one before a
// pose has been set.
TEST(OdometryOutput, DefaultRecordHasNoPoseTrailOrFeatures) {
    const Output output;
    EXPECT_EQ(output.focalLength, -1.0f);
    EXPECT_EQ(output.poseTime, -1.0);
    EXPECT_EQ(output.getFrameId(), -1);
    EXPECT_EQ(output.getPoseTrailSize(), 0);
    EXPECT_FALSE(output.pointFeatures);
    EXPECT_FALSE(output.gnssOutput);
    EXPECT_EQ(output.getOrientation(), Eigen::Vector4d::Zero());
    EXPECT_EQ(output.label, 0);
    EXPECT_EQ(output.tag, 0);
    EXPECT_FALSE(output.stationaryImu);
    EXPECT_FALSE(output.stationaryVisual);
}

TEST(OdometryOutput, CurrentPoseAsATrailPose) {
    Output output;
    // The trail pose takes its time from poseTime, the time the pose belongs to, and not from the
    // record's separate time field.
    output.poseTime = 4.25;
    output.frameId = 17;
    output.setPosition(Eigen::Vector3d(1, 2, 3));
    output.setOrientation(Eigen::Vector4d(0.5, 0.5, -0.5, 0.5));
    const Output::PoseTrailPose pose = output.getCurrentPoseTrailPose();
    EXPECT_EQ(pose.time, 4.25);
    EXPECT_EQ(pose.frameId, 17);
    EXPECT_EQ(pose.position, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(pose.orientation, Eigen::Vector4d(0.5, 0.5, -0.5, 0.5));
}

// Writing index 2 into an empty list first grows it to three entries. The filler entries are zero
// throughout, including a frame id of 0, which differs from the -1 of an unset record.
TEST(OdometryOutput, SettingATrailPoseGrowsTheListWithZeroEntries) {
    Output output;
    output.setPoseTrail(std::make_shared<Output::PoseTrail>());
    output.setPoseTrailPose(2, 7.5, Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0));
    ASSERT_EQ(output.getPoseTrailSize(), 3);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(output.getPoseTrailTime(i), 0.0);
        EXPECT_EQ(output.getPoseTrailFrameId(i), 0);
        EXPECT_EQ(output.getPoseTrailPosition(i), Eigen::Vector3d::Zero());
        EXPECT_EQ(output.getPoseTrailOrientation(i), Eigen::Vector4d::Zero());
    }
    EXPECT_EQ(output.getPoseTrailTime(2), 7.5);
    EXPECT_EQ(output.getPoseTrailPosition(2), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(output.getPoseTrailOrientation(2), Eigen::Vector4d(1, 0, 0, 0));
}

// The index only fixes the minimum length of the list; the pose goes into the last entry. With
// four entries, index 1 needs no growth, so entry 3 is written and entry 1 stays zero.
TEST(OdometryOutput, SettingATrailPoseWritesTheLastEntryAndKeepsItsFrameId) {
    Output output;
    auto trail = std::make_shared<Output::PoseTrail>(4);
    // The setter has no frame id parameter, so whatever id the entry already holds must survive
    // the write.
    trail->back().frameId = 9;
    output.setPoseTrail(trail);
    output.setPoseTrailPose(1, 3.0, Eigen::Vector3d(4, 5, 6), Eigen::Vector4d(0, 1, 0, 0));
    ASSERT_EQ(output.getPoseTrailSize(), 4);
    EXPECT_EQ(output.getPoseTrailTime(1), 0.0);
    EXPECT_EQ(output.getPoseTrailTime(3), 3.0);
    EXPECT_EQ(output.getPoseTrailFrameId(3), 9);
}

// The setter does not create a list: without a prior setPoseTrail the pose is dropped silently,
// with no exception.
TEST(OdometryOutput, SettingATrailPoseWithoutAListDoesNothing) {
    Output output;
    output.setPoseTrailPose(0, 1.0, Eigen::Vector3d(1, 1, 1), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(output.getPoseTrailSize(), 0);
}

TEST(OdometryOutput, TrailLookupsOutsideTheListAreOutOfRange) {
    Output output;
    // A missing list is reported in the same way as a bad index, so callers need only one kind of
    // handling.
    EXPECT_THROW(output.getPoseTrailTime(0), std::out_of_range);
    output.setPoseTrail(std::make_shared<Output::PoseTrail>(2));
    EXPECT_THROW(output.getPoseTrailTime(2), std::out_of_range);
    EXPECT_THROW(output.getPoseTrailFrameId(-1), std::out_of_range);
    EXPECT_THROW(output.getPoseTrailPosition(5), std::out_of_range);
    EXPECT_THROW(output.getPoseTrailOrientation(2), std::out_of_range);
    // The setter accepts indices past the end, since it grows the list, but a negative index
    // throws as it does in the getters.
    EXPECT_THROW(output.setPoseTrailPose(-1, 0, Eigen::Vector3d::Zero(), Eigen::Vector4d::Zero()), std::out_of_range);
    EXPECT_NO_THROW(output.getPoseTrailOrientation(1));
}

// Copying a record copies the shared pointers and not the lists behind them. Entries added through
// one copy appear in the other, so code that needs a list of its own has to clone it first.
TEST(OdometryOutput, CopiesShareTheirLists) {
    Output output;
    output.setPoseTrail(std::make_shared<Output::PoseTrail>());
    output.pointFeatures = std::make_shared<Output::PointFeatures>();
    // The copy is taken while both lists are empty, so the entries it shows later can only have
    // come through the sharing.
    const Output copy = output;
    output.setPoseTrailPose(0, 2.0, Eigen::Vector3d::Zero(), Eigen::Vector4d::Zero());
    output.pointFeatures->push_back(odometry::PointFeature());
    EXPECT_EQ(copy.getPoseTrailSize(), 1);
    EXPECT_EQ(copy.pointFeatures->size(), 1u);
}

// Labels 0 and 1 both map to INIT, so the original label cannot be recovered from the public
// status.
TEST(OdometryOutput, LabelsMapToTrackingStatus) {
    const struct {
        int label;
        velmora::TrackingStatus status;
    } cases[] = {
        {0, velmora::TrackingStatus::INIT},
        {1, velmora::TrackingStatus::INIT},
        {2, velmora::TrackingStatus::TRACKING},
        {3, velmora::TrackingStatus::LOST_TRACKING},
    };
    for (const auto &c : cases) EXPECT_EQ(odometry::toTrackingStatus(c.label), c.status) << "label " << c.label;
}

TEST(OdometryOutputDeathTest, UnknownLabelsAreFatal) {
    // 4 and -1 are the nearest values on either side of the valid labels 0 to 3.
    for (int label : {4, -1}) {
        // The call runs in a child process, so the loop goes on to the second label after the
        // first has ended its process. The pattern is anchored at both ends and includes the line
        // break, which ties it to a complete line of error output.
        EXPECT_DEATH(odometry::toTrackingStatus(label), "^Velmora ERROR: invalid label\n$") << "label " << label;
    }
}

} // namespace

} // namespace test_odometry_output
