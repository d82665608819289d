// Visual-inertial odometry through the public interface: the rendered room
// with its simulated IMU, fed as images, frame sets, pre-tracked features or
// RGB-D frames, must track with the accuracy the odometry reaches below the
// API.

#include "support/vio_clip_run.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <string>

namespace test_vio_end_to_end {

namespace {

using velmora_test::Accuracy;
using velmora_test::SyntheticClip;
using velmora_test::SyntheticClipOptions;
using velmora_test::VioInputRoute;
using velmora_test::VioRunOptions;
using velmora_test::VioRunResult;

void report(const std::string &name, const Accuracy &accuracy) {
    std::cout << name << ": ATE " << accuracy.ate * 100 << " cm over " << accuracy.poses << " poses, tracking from "
              << accuracy.firstTrackingTime << " s, span " << accuracy.trackedSpan << " s" << std::endl;
}

// Tracking started, lasted at least `span` seconds and stayed within `ate`
// metres of the truth after aligning position and yaw.
void expectTracking(const Accuracy &accuracy, double span, double ate) {
    ASSERT_GE(accuracy.firstTrackingTime, 0.0);
    EXPECT_GE(accuracy.trackedSpan, span);
    EXPECT_LT(accuracy.ate, ate);
}

std::unique_ptr<SyntheticClip> renderedClip(double duration, bool stereo = true) {
    SyntheticClipOptions options;
    options.duration = duration;
    options.stereo = stereo;
    auto clip = std::make_unique<SyntheticClip>(options);
    clip->renderAll(2);
    return clip;
}

struct ClipCase {
    const char *name;
    bool stereo;
    bool vioThread;
    double ateLimit; // metres
};

class VioEndToEndTest : public testing::TestWithParam<ClipCase> {};

// The whole clip through addStereoFrames / addMonoFrame and the IMU inputs.
TEST_P(VioEndToEndTest, TracksTheRenderedClipThroughThePublicInterface) {
    SyntheticClipOptions clipOptions;
    clipOptions.stereo = GetParam().stereo;
    SyntheticClip clip(clipOptions);
    clip.renderAll(2);
    VioRunOptions options;
    options.vioThread = GetParam().vioThread;
    const VioRunResult run = velmora_test::runThroughVio(clip, options);
    const Accuracy accuracy = velmora_test::alignedAccuracy(clip, run.poses);
    report(GetParam().name, accuracy);
    RecordProperty("ateCentimetres", std::to_string(accuracy.ate * 100));
    expectTracking(accuracy, 20.0, GetParam().ateLimit);
}

INSTANTIATE_TEST_SUITE_P(Clips, VioEndToEndTest,
    testing::Values(ClipCase{"stereo", true, false, 0.05}, ClipCase{"stereo_vio_thread", true, true, 0.05},
        ClipCase{"mono", false, false, 0.15}, ClipCase{"mono_vio_thread", false, true, 0.15}),
    [](const testing::TestParamInfo<ClipCase> &info) { return std::string(info.param.name); });

// The frame-set route of the image inputs and addFrameSet make the same
// frame sets, so they give the same outputs. The direct-image route makes
// tracker images instead, which the odometry tracks with its image tracker
// rather than its multi-camera one: not the same numbers, the same accuracy.
TEST(VioInputRoutes, CopiedImagesAndFrameSetsGiveTheSameOutputsAsAccurateAsDirectImages) {
    const std::unique_ptr<SyntheticClip> rendered = renderedClip(8.0);
    const SyntheticClip &clip = *rendered;
    VioRunOptions options;
    const VioRunResult direct = velmora_test::runThroughVio(clip, options);
    options.route = VioInputRoute::COPIED_IMAGES;
    const VioRunResult copied = velmora_test::runThroughVio(clip, options);
    options.route = VioInputRoute::INPUT_FRAME_SETS;
    const VioRunResult frameSets = velmora_test::runThroughVio(clip, options);
    ASSERT_GT(copied.poses.size(), 100u);
    ASSERT_EQ(frameSets.poses.size(), copied.poses.size());
    for (std::size_t i = 0; i < copied.poses.size(); ++i) {
        ASSERT_EQ(frameSets.poses[i].time, copied.poses[i].time) << i;
        ASSERT_EQ(frameSets.poses[i].label, copied.poses[i].label) << i;
        ASSERT_EQ(frameSets.poses[i].position, copied.poses[i].position) << i;
        ASSERT_EQ(frameSets.poses[i].orientation, copied.poses[i].orientation) << i;
    }
    const Accuracy directAccuracy = velmora_test::alignedAccuracy(clip, direct.poses);
    const Accuracy copiedAccuracy = velmora_test::alignedAccuracy(clip, copied.poses);
    report("direct images", directAccuracy);
    report("copied images", copiedAccuracy);
    for (const Accuracy &accuracy : {directAccuracy, copiedAccuracy}) {
        expectTracking(accuracy, 6.0, 0.05);
    }
}

// With the "vio" thread the engine works on after an input returned, so any
// caller memory it kept would be read after the caller overwrote and freed
// it (AddressSanitizer reports that; without it the tracking suffers).
TEST(VioInputRoutes, CallerBuffersMayBeFreedAsSoonAsACallReturns) {
    const std::unique_ptr<SyntheticClip> rendered = renderedClip(10.0);
    const SyntheticClip &clip = *rendered;
    for (const VioInputRoute route : {VioInputRoute::IMAGES, VioInputRoute::COPIED_IMAGES,
             VioInputRoute::INPUT_FRAME_SETS}) {
        SCOPED_TRACE(static_cast<int>(route));
        VioRunOptions options;
        options.route = route;
        options.vioThread = true;
        options.freeBuffersAfterEachCall = true;
        const VioRunResult run = velmora_test::runThroughVio(clip, options);
        const Accuracy accuracy = velmora_test::alignedAccuracy(clip, run.poses);
        expectTracking(accuracy, 6.0, 0.05);
    }
}

// A device driver delivers each sensor from its own thread: the gyroscope,
// the accelerometer and the camera call the engine at the same time, and
// without the "vio" thread the processing runs in those calls.
TEST(VioInputRoutes, SensorsOnTheirOwnThreadsTrackAsOneThreadDoes) {
    const std::unique_ptr<SyntheticClip> rendered = renderedClip(8.0);
    const SyntheticClip &clip = *rendered;
    for (const bool vioThread : {false, true}) {
        SCOPED_TRACE(vioThread);
        VioRunOptions options;
        options.vioThread = vioThread;
        options.sensorThreads = true;
        const VioRunResult run = velmora_test::runThroughVio(clip, options);
        const Accuracy accuracy = velmora_test::alignedAccuracy(clip, run.poses);
        report(vioThread ? "sensor threads with the vio thread" : "sensor threads", accuracy);
        expectTracking(accuracy, 6.0, 0.05);
    }
}

// With the output-camera switch every output is camera 0's pose: on a rig
// whose camera is turned a quarter turn about its axis and set off from
// the IMU, the outputs follow the rendered camera, not the IMU.
TEST(VioOutputFrame, OutputsInTheCameraFrameFollowTheRenderedCamera) {
    SyntheticClipOptions clipOptions;
    clipOptions.duration = 12.0;
    clipOptions.cameraMount << 0, -1, 0, 0.04, 1, 0, 0, -0.02, 0, 0, 1, 0.03, 0, 0, 0, 1;
    SyntheticClip clip(clipOptions);
    clip.renderAll(2);
    VioRunOptions options;
    options.outputInCameraFrame = true;
    const VioRunResult run = velmora_test::runThroughVio(clip, options);
    double orientationError = 0;
    const Accuracy accuracy = velmora_test::cameraFrameAccuracy(clip, run, orientationError);
    report("camera frame", accuracy);
    std::cout << "largest orientation error " << orientationError * 180 / M_PI << " degrees" << std::endl;
    expectTracking(accuracy, 8.0, 0.05);
    EXPECT_LT(orientationError, 2.0 * M_PI / 180);
}

// Features the caller tracked (the rendered projections of room points) and
// colour with rendered depth are tracked too.
TEST(VioAlternativeInputs, PreTrackedFeaturesAndRgbdFramesTrack) {
    struct Case {
        const char *name;
        bool stereoRig;
        VioInputRoute route;
    };
    for (const Case &c : {Case{"stereo features", true, VioInputRoute::STEREO_FEATURES},
             Case{"RGB-D", true, VioInputRoute::RGBD}}) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<SyntheticClip> rendered = renderedClip(10.0, c.stereoRig);
        const SyntheticClip &clip = *rendered;
        VioRunOptions options;
        options.route = c.route;
        const VioRunResult run = velmora_test::runThroughVio(clip, options);
        const Accuracy accuracy = velmora_test::alignedAccuracy(clip, run.poses);
        report(c.name, accuracy);
        expectTracking(accuracy, 6.0, 0.10);
    }
}

} // namespace

} // namespace test_vio_end_to_end
