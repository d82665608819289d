// The whole road of the video view: a rendered stereo clip with simulated
// IMU fed to an engine through its public inputs, with a "VIDEO" view made
// first. Every output the caller keeps draws its own frame's picture (the
// pair composed as the test composes it) and, with the overlay on, a circle
// at every feature the tracker reported; over a thousand kept outputs end
// nothing.

#include <velmora/vio.hpp>
#include <velmora/visualization.hpp>

#include "api/internal_api.hpp"
#include "core/util/bitmap.hpp"
#include "odometry/support/synthetic_control_run.hpp"
#include "output_collector.hpp"
#include "tracker/tracking/frame_visualization.hpp"
#include "visualization_test_support.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace test_engine_video_rendered {

namespace {

using velmora_test::SyntheticClip;

cv::Mat composedPair(const std::vector<cv::Mat> &frame) {
    cv::Mat left, right, both;
    cv::cvtColor(frame[0], left, cv::COLOR_GRAY2RGB);
    cv::cvtColor(frame[1], right, cv::COLOR_GRAY2RGB);
    cv::hconcat(left, right, both);
    return both;
}

TEST(EngineVideoRendered, KeptOutputsDrawTheirFramesWithTheTrackersFeatures) {
    velmora_test::SyntheticClipOptions options;
    options.width = 320;
    options.height = 200;
    options.focalLength = 190.0;
    options.duration = 52.0; // more than a thousand frames at 20 Hz
    SyntheticClip clip(options);
    clip.renderAll(3);
    ASSERT_GT(clip.frameCount(), 1000);

    // An output at every frame, processed inside the input calls; the
    // lighter parameter set keeps a thousand frames quick.
    velmora_test::OutputCollector kept;
    std::unique_ptr<velmora::Vio> vio =
        velmora::Vio::builder()
            .setCalibrationJSON(clip.calibrationJson())
            .setConfigurationYAML("useStereo: true\ntargetFrameRate: 20\noutputAlways: true\n"
                                  "dropOldestOutputs: false\nvioThread: false\nparameterSets: [fast-vio]\n")
            .build();
    vio->setOutputCallback(kept.callback());
    std::shared_ptr<velmora::Visualization> video = vio->createVisualization("VIDEO");

    testing::internal::CaptureStderr();
    const std::vector<velmora_test::ImuSample> &imu = clip.imu();
    std::size_t next = 0;
    for (int k = 0; k < clip.frameCount(); ++k) {
        const double t = clip.frameTime(k);
        for (; next < imu.size() && imu[next].time <= t; ++next) {
            const velmora_test::ImuSample &s = imu[next];
            vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
            vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
        }
        const std::vector<cv::Mat> &frame = clip.frame(k);
        vio->addStereoFrames(t, options.width, options.height, frame[0].data, frame[1].data,
            velmora::ColorFormat::GRAY, k);
    }
    // The first frame may give no output, and the last waits for IMU
    // samples after it.
    ASSERT_TRUE(kept.waitFor(static_cast<std::size_t>(clip.frameCount()) - 2));
    const std::string warnings = testing::internal::GetCapturedStderr();
    const std::vector<std::shared_ptr<const velmora::VioOutput>> outputs = kept.taken();
    ASSERT_GE(outputs.size(), 1000u);

    api::InternalAPI &engine = dynamic_cast<api::InternalAPI &>(*vio);
    std::unique_ptr<velmora::Bitmap> bitmap = video->createBitmap();
    ASSERT_EQ(bitmap->getWidth(), 2 * options.width);
    ASSERT_EQ(bitmap->getHeight(), options.height);
    const cv::Mat &picture = dynamic_cast<util::Bitmap &>(*bitmap).getMat();
    api::VisualizationSettings plain;
    api::VisualizationSettings withFeatures;
    withFeatures.showCorners = true;

    std::size_t featureFrames = 0;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // Outputs are made at frame times (shifted by the camera's estimated
        // time offset, milliseconds at most).
        const int k = static_cast<int>(std::lround(outputs[i]->pose.time * options.frameRate));
        SCOPED_TRACE("output " + std::to_string(i) + ", frame " + std::to_string(k));
        ASSERT_GE(k, 0);
        ASSERT_LT(k, clip.frameCount());
        ASSERT_NEAR(outputs[i]->pose.time, clip.frameTime(k), 0.01);

        // Each output keeps its own frame's picture, whatever came later.
        video->update(outputs[i]);
        engine.setVisualizationSettings(plain);
        video->draw(*bitmap);
        ASSERT_TRUE(velmora_test::samePicture(picture, composedPair(clip.frame(k))));

        if (i % 25 != 0) continue;
        engine.setVisualizationSettings(withFeatures);
        video->draw(*bitmap);
        const odometry::FrameVisualization *record = api::frameVisualizationOf(outputs[i].get());
        ASSERT_NE(record, nullptr);
        // Radius max(1, round(6 x 320 / 1280)) = 2.
        const velmora_test::FeatureCircles circles =
            velmora_test::findFeatureCircles(picture, record->features, options.width, 2);
        if (circles.expected < 50) continue;
        ++featureFrames;
        // Circles of later features may cover parts of earlier ones.
        EXPECT_GT(circles.found, circles.expected * 9 / 10);
        if (i + 25 >= outputs.size()) velmora_test::savePictureIfAsked("engine_video_rendered", picture);
    }
    EXPECT_GT(featureFrames, outputs.size() / 25 * 9 / 10);
    // The pools behind the kept pictures grew, with a warning, instead of
    // ending the process.
    EXPECT_NE(warnings.find("grows past its max capacity"), std::string::npos) << warnings.substr(0, 2000);
}

} // namespace

} // namespace test_engine_video_rendered
