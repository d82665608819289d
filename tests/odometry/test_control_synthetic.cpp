// The whole odometry below the API on synthetic clips: rendered room,
// simulated EuRoC-like IMU, one trajectory for both, through odometry
// control with and without the "vio" thread.
#include "support/orb_features.hpp"
#include "support/synthetic_control_run.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

namespace test_control_synthetic {

namespace {

using velmora_test::Accuracy;
using velmora_test::ControlRunHooks;
using velmora_test::DeliveredPose;
using velmora_test::SyntheticClip;
using velmora_test::SyntheticClipOptions;

struct RunCase {
    const char *name;
    bool stereo;
    double ateLimit;         // metres
    double orientationLimit; // degrees, RMS
};

class ControlSyntheticTest : public testing::TestWithParam<RunCase> {};

// Tracking starts, the trajectory after position-and-yaw alignment is within
// the limit over more than 20 s, and the same seed gives the same outputs
// without the thread; with the thread the run tracks as well.
TEST_P(ControlSyntheticTest, TracksTheRenderedClip) {
    SyntheticClipOptions options;
    options.stereo = GetParam().stereo;
    SyntheticClip clip(options);
    clip.renderAll(3);
    odometry::Parameters parameters;
    clip.configure(parameters);
    parameters.odometry.vioThread = false;

    const std::vector<DeliveredPose> first = velmora_test::runThroughControl(clip, parameters);
    const Accuracy accuracy = velmora_test::alignedAccuracy(clip, first);
    std::cout << GetParam().name << ": ATE " << accuracy.ate * 100 << " cm, orientation RMS "
              << accuracy.orientationRms << " deg over " << accuracy.poses
              << " poses, tracking from " << accuracy.firstTrackingTime << " s, span " << accuracy.trackedSpan
              << " s" << std::endl;
    RecordProperty("ateCentimetres", std::to_string(accuracy.ate * 100));
    ASSERT_GE(accuracy.firstTrackingTime, 0.0);
    EXPECT_GE(accuracy.trackedSpan, 20.0);
    EXPECT_LT(accuracy.ate, GetParam().ateLimit);
    EXPECT_LT(accuracy.orientationRms, GetParam().orientationLimit);

    const std::vector<DeliveredPose> second = velmora_test::runThroughControl(clip, parameters);
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        ASSERT_EQ(first[i].time, second[i].time) << i;
        ASSERT_EQ(first[i].label, second[i].label) << i;
        ASSERT_EQ(first[i].position, second[i].position) << i;
        ASSERT_EQ(first[i].orientation, second[i].orientation) << i;
        ASSERT_EQ(first[i].pointCount, second[i].pointCount) << i;
    }

    // The clip goes in much faster than real time, so frame input waits for
    // the "vio" thread as a replay does, instead of dropping frames.
    parameters.odometry.vioThread = true;
    parameters.odometry.blockingReplay = true;
    const std::vector<DeliveredPose> threaded = velmora_test::runThroughControl(clip, parameters);
    const Accuracy threadedAccuracy = velmora_test::alignedAccuracy(clip, threaded);
    std::cout << GetParam().name << " with the vio thread: ATE " << threadedAccuracy.ate * 100 << " cm over "
              << threadedAccuracy.poses << " poses" << std::endl;
    ASSERT_GE(threadedAccuracy.firstTrackingTime, 0.0);
    EXPECT_GE(threadedAccuracy.trackedSpan, 20.0);
    EXPECT_LT(threadedAccuracy.ate, GetParam().ateLimit);
    EXPECT_LT(threadedAccuracy.orientationRms, GetParam().orientationLimit);
}

INSTANTIATE_TEST_SUITE_P(Clips, ControlSyntheticTest,
    testing::Values(RunCase{"stereo", true, 0.05, 0.5}, RunCase{"mono", false, 0.15, 1.0}),
    [](const testing::TestParamInfo<RunCase> &info) { return std::string(info.param.name); });

// Frames that arrive with ORB features (OpenCV's detector on the rendered
// images, as an input side with ORB descriptors delivers them) are tracked by
// the descriptor tracker; the stereo run reaches tracking and follows the
// trajectory.
TEST(ControlSyntheticOrbTest, StereoRunWithOrbFeaturesTracks) {
    SyntheticClipOptions options;
    SyntheticClip clip(options);
    clip.renderAll(3);
    odometry::Parameters parameters;
    clip.configure(parameters);
    parameters.odometry.vioThread = false;
    parameters.tracker.useOrbDescriptors = true;

    cv::Ptr<cv::ORB> orb = cv::ORB::create(1000);
    int orbFrameSets = 0;
    ControlRunHooks hooks;
    hooks.prepareFrameSet = [&](int k, tracker::FrameSet &frameSet) {
        std::size_t count = 0;
        for (std::size_t c = 0; c < frameSet.frames.size(); ++c) {
            count += velmora_test::attachOrbFeatures(*orb, clip.frame(k).at(c), *frameSet.frames[c]);
        }
        if (frameSet.getDescriptorKind() == tracker::FRAME_DESCRIPTORS_ORB && count > 0) ++orbFrameSets;
    };
    const std::vector<DeliveredPose> poses = velmora_test::runThroughControl(clip, parameters, hooks);
    EXPECT_EQ(orbFrameSets, clip.frameCount());

    const Accuracy accuracy = velmora_test::alignedAccuracy(clip, poses);
    std::cout << "stereo with ORB features: ATE " << accuracy.ate * 100 << " cm over " << accuracy.poses
              << " poses, tracking from " << accuracy.firstTrackingTime << " s, span " << accuracy.trackedSpan
              << " s" << std::endl;
    RecordProperty("ateCentimetres", std::to_string(accuracy.ate * 100));
    ASSERT_GE(accuracy.firstTrackingTime, 0.0);
    EXPECT_GE(accuracy.trackedSpan, 20.0);
    EXPECT_LT(accuracy.ate, 0.10);
}

} // namespace

} // namespace test_control_synthetic
