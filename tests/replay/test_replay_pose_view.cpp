// A replay's "POSE" view: the recording's reference tracks are loaded into
// the view the replay's engine makes, and drawn beside the engine's own
// outputs while the replay plays.

#include <velmora/replay.hpp>
#include <velmora/visualization.hpp>

#include "api/visualization/visualizations.hpp"
#include "core/util/bitmap.hpp"

#include "support/replay_fixture.hpp"
#include "api/visualization_test_support.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace test_replay_pose_view {

namespace {

using namespace velmora_test;

// A pose line of the recording, as the recorder writes ground truth and
// external poses.
std::string poseLine(const char *key, double time, double x, double y) {
    return std::string(R"({")") + key +
           R"(":{"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"orientationVariance":0.01,"position":{"x":)" +
           std::to_string(x) + R"(,"y":)" + std::to_string(y) +
           R"(,"z":0.0},"positionCovariance":[[1,0,0],[0,1,0],[0,0,1]]},"time":)" + std::to_string(time) + "}";
}

// Three seconds of IMU at 100 Hz and stereo frames at 10 Hz from time 10,
// ground truth every quarter second.
std::string recordingWithGroundTruth(const std::string &name, const std::string &configuration) {
    std::vector<std::string> lines;
    const int frames = 30;
    for (int i = 0; i < frames * 10; ++i) {
        const double t = 10.0 + i / 100.0;
        lines.push_back(gyroLine(t));
        lines.push_back(accLine(t + 0.001));
        if (i % 10 == 5) lines.push_back(frameLine(i / 10, t + 0.002));
        if (i % 25 == 0) lines.push_back(poseLine("groundTruth", t, 0.25 * (i / 25), 2 * std::sin(0.3 * (i / 25))));
    }
    lines.push_back(poseLine("externalPose", 12.5, 1.0, 0.0));
    const std::string folder = writeReplayFolder(name, lines, kReplayStereoCalibration, configuration);
    writePngStream(folder, 0, frames);
    writePngStream(folder, 1, frames);
    return folder;
}

TEST(ReplayPoseView, GroundTruthIsDrawnBesideTheEnginesTrack) {
    const std::string folder =
        recordingWithGroundTruth("pose_view", "useStereo: true\noutputAlways: true\ndropOldestOutputs: false\n");
    std::unique_ptr<velmora::Replay> replay = velmora::Replay::builder(folder, velmora::Vio::builder()).build();
    auto &internal = dynamic_cast<InternalReplay &>(*replay);
    std::shared_ptr<velmora::Visualization> view = internal.createVisualization("POSE");
    auto &poseView = dynamic_cast<api::VisualizationPose &>(*view);
    EXPECT_EQ(poseView.getPoseHistory().getPoses(1).size(), 12u);
    EXPECT_EQ(poseView.getPoseHistory().getPoses(11).size(), 1u);
    // External poses are fused into the filter by default: no realignment.
    EXPECT_TRUE(poseView.getPoseHistory().getStyles().realignmentDisabled);

    // The view is drawn where the engine still exists: with each output.
    std::unique_ptr<velmora::Bitmap> bitmap = view->createBitmap();
    cv::Mat last;
    int outputs = 0;
    replay->setPlaybackSpeed(-1);
    replay->setOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) {
        view->update(output);
        view->draw(*bitmap);
        last = dynamic_cast<util::Bitmap &>(*bitmap).getMat().clone();
        ++outputs;
    });
    replay->runReplay();
    // Every output the engine made arrives before runReplay returns: one per
    // frame except the last two, as the engine processes a frame only once
    // IMU samples from some way past it have come in, and the recording ends
    // too soon after them.
    ASSERT_EQ(outputs, 28);

    // Ground truth in orange beside the engine's track in blue.
    cv::Mat orange, blue;
    cv::inRange(last, cv::Scalar(255, 165, 0), cv::Scalar(255, 165, 0), orange);
    cv::inRange(last, cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), blue);
    EXPECT_GT(cv::countNonZero(orange), 100);
    EXPECT_GT(cv::countNonZero(blue), 0);
    EXPECT_TRUE(poseView.getPoseHistory().isPresent(1));
    savePictureIfAsked("replay_pose_view", last);
}

TEST(ReplayPoseView, ExternalPosesKeptApartFromTheFilterAreRealigned) {
    const std::string folder = recordingWithGroundTruth(
        "pose_view_apart", "useStereo: true\noutputAlways: true\nexternalPoseUpdateFilter: false\n");
    std::unique_ptr<velmora::Replay> replay = velmora::Replay::builder(folder, velmora::Vio::builder()).build();
    std::shared_ptr<velmora::Visualization> view = dynamic_cast<InternalReplay &>(*replay).createVisualization("POSE");
    auto &poseView = dynamic_cast<api::VisualizationPose &>(*view);
    EXPECT_EQ(poseView.getPoseHistory().getPoses(11).size(), 1u);
    EXPECT_FALSE(poseView.getPoseHistory().getStyles().realignmentDisabled);
    // Other views are the engine's alone.
    EXPECT_NE(dynamic_cast<InternalReplay &>(*replay).createVisualization("VIDEO"), nullptr);
}

} // namespace

} // namespace test_replay_pose_view
