// The RGB-D sample recording: the first camera's grey picture with the depth
// it sees, read back with the recording reader and the replay's video input.
// The depth stream is lossless: every decoded depth picture is the
// renderer's depth in millimetres, as the renderer gives it for that frame's
// true pose. With PNG pictures the grey camera becomes a folder and the depth
// stays a video.

#include "sample/sample_recording.hpp"

#include "synthetic/scene_renderer.hpp"

#include "odometry/input_record.hpp"
#include "replay/input_jsonl.hpp"
#include "replay/video_input.hpp"

#include "support/test_data.hpp"
#include "support/video_tools.hpp"
#include "tools/small_samples.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

namespace test_rgbd_sample {

namespace {

namespace fs = std::filesystem;

sample::SampleOptions rgbdSample(bool png) {
    sample::SampleOptions options = velmora_test::tinySample();
    options.rgbd = true;
    options.png = png;
    return options;
}

TEST(RgbdSample, RecordsTheRenderedDepthBesideTheGreyPicture) {
    VELMORA_REQUIRE_FFMPEG();
    struct Case {
        bool png;
        std::set<std::string> files;
    };
    const Case cases[] = {
        {false, {"calibration.json", "data.jsonl", "data.mkv", "data2.mkv", "vio_config.yaml"}},
        {true, {"calibration.json", "data.jsonl", "data2.mkv", "frames1", "vio_config.yaml"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.png ? "png" : "video");
        const sample::SampleOptions options = rgbdSample(c.png);
        const fs::path folder = fs::path(velmora_test::scratchFolder()) / (c.png ? "png" : "video");
        ASSERT_TRUE(sample::writeSampleRecording(folder.string(), options));
        EXPECT_EQ(velmora_test::folderEntries(folder), c.files);

        // A depth camera is calibrated as the stereo pair it is inside.
        std::ifstream calibrationFile(folder / "calibration.json");
        EXPECT_EQ(nlohmann::json::parse(calibrationFile).at("cameras").size(), 2u);
        std::ifstream configurationFile(folder / "vio_config.yaml");
        const std::string configuration((std::istreambuf_iterator<char>(configurationFile)), {});
        EXPECT_NE(configuration.find("useStereo: true\n"), std::string::npos) << configuration;

        // Each frame: the grey picture, then its depth, registered to it, in
        // millimetres.
        std::shared_ptr<odometry::InputI> reader = createInputJSONL(folder.string(), nullptr);
        odometry::InputRecord record;
        int frames = 0;
        while (reader->next(record)) {
            if (!record.frames) continue;
            ++frames;
            ASSERT_EQ(record.frames->size(), 2u);
            const odometry::InputRecordFrame &grey = (*record.frames)[0];
            const odometry::InputRecordFrame &depth = (*record.frames)[1];
            EXPECT_FALSE(grey.hasDepthScale);
            EXPECT_EQ(grey.colorFormat, 1);
            EXPECT_TRUE(depth.hasDepthScale);
            EXPECT_EQ(depth.depthScale, 0.001);
            EXPECT_FALSE(depth.unalignedDepth);
            EXPECT_EQ(depth.colorFormat, 7);
        }
        EXPECT_EQ(frames, 21);

        const velmora_test::Trajectory trajectory = sample::sampleTrajectory(options);
        const velmora_test::RigCamera camera = sample::sampleRig(options).at(0);
        const velmora_test::SceneRenderer room(sample::sampleScene(options));
        VideoInputOptions videoOptions;
        videoOptions.path = (folder / "data2.mkv").string();
        std::unique_ptr<VideoInput> video = createVideoInput(videoOptions);
        for (int k : {0, 15, 20}) {
            SCOPED_TRACE(k);
            const std::shared_ptr<util::Bitmap> decoded = video->readFrame(k);
            ASSERT_TRUE(decoded && decoded->getWidth() == options.width);
            const cv::Mat expected = room.renderDepth(camera, trajectory.pose(k / options.frameRate).imuToWorld, 0.001);
            ASSERT_EQ(decoded->getMat().type(), CV_16UC1);
            EXPECT_EQ(cv::countNonZero(decoded->getMat() != expected), 0);
        }
    }
}

} // namespace

} // namespace test_rgbd_sample
