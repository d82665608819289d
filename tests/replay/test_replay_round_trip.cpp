// The whole road: a rendered stereo clip with simulated IMU fed straight to
// an engine, and the same clip recorded through a recording-only engine and
// replayed at full speed, give the same outputs, line for line. Also with
// the streams turned into PNG folders, and replayed as frame sets (against
// the clip fed as frame sets).

#include <velmora/replay.hpp>
#include <velmora/vio.hpp>

#include "api/internal_api.hpp"
#include "replay/internal_replay.hpp"
#include "replay/video_input.hpp"

#include "odometry/support/synthetic_control_run.hpp"
#include "support/clip_feed.hpp"
#include "support/png_files.hpp"
#include "support/test_data.hpp"
#include "support/video_tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace test_replay_round_trip {

namespace {

namespace fs = std::filesystem;
using velmora_test::feedClip;
using velmora_test::SyntheticClip;

// Outputs at every frame whatever the tracking status, so that the lines
// compared cover the start-up too.
constexpr const char *kConfiguration = "useStereo: true\ntargetFrameRate: 20\noutputAlways: true\n"
                                       "dropOldestOutputs: false\nimageProcessingThreads: 1\n";

// The same outputs in the same order, every one of them: the replay hands
// over all its engine made before runReplay returns, and the engine fed
// straight is waited for likewise (deliveredLines) before it goes, as
// destroying an engine drops the outputs still queued for delivery.
void expectSameOutputs(const std::vector<std::string> &actual, const std::vector<std::string> &expected) {
    ASSERT_GT(expected.size(), 40u);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(actual[i], expected[i]) << "output " << i;
    }
}

class Lines {
public:
    void add(const std::shared_ptr<const velmora::VioOutput> &output) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(output->asJson());
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    // The lines of an engine fed on this thread (no "vio" thread), once it
    // has delivered every output it made; releases the engine.
    std::vector<std::string> deliveredLines(std::unique_ptr<velmora::Vio> vio) {
        EXPECT_TRUE(dynamic_cast<api::InternalAPI &>(*vio).waitForOutputDelivery(std::chrono::minutes(1)));
        vio.reset();
        return take();
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

std::vector<std::string> replayLines(const std::string &folder, std::vector<std::string> arguments = {}) {
    const velmora::Replay::Builder builder = velmora::Replay::builder(folder, velmora::Vio::builder());
    // Developer arguments reach the replay through its builder's settings.
    arguments.insert(arguments.begin(), "replay");
    std::vector<char *> argv;
    for (std::string &a : arguments) argv.push_back(a.data());
    auto &settings = dynamic_cast<ReplayBuilderData &>(*builder.getData());
    settings.argc = static_cast<int>(argv.size());
    settings.argv = argv.data();
    Lines lines;
    std::unique_ptr<velmora::Replay> replay = builder.build();
    replay->setPlaybackSpeed(-1);
    replay->setOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) { lines.add(output); });
    replay->runReplay();
    replay.reset();
    return lines.take();
}

// Turns the recorded video streams into PNG folders and removes the videos.
void convertStreamsToPng(const std::string &folder) {
    for (int camera = 0; camera < 2; ++camera) {
        const std::string video = folder + (camera == 0 ? "/data.mkv" : "/data2.mkv");
        ASSERT_TRUE(fs::exists(video)) << video;
        VideoInputOptions options;
        options.path = video;
        std::unique_ptr<VideoInput> input = createVideoInput(options);
        const std::string pngFolder = folder + "/frames" + std::to_string(camera + 1);
        fs::create_directories(pngFolder);
        for (int k = 0;; ++k) {
            std::shared_ptr<util::Bitmap> picture = input->readFrame(k);
            if (!picture || picture->isEmpty()) break;
            char name[32];
            std::snprintf(name, sizeof(name), "/%08d.png", k);
            ASSERT_EQ(picture->getChannelCount(), 1);
            ASSERT_TRUE(velmora_test::writePngFile(pngFolder + name, picture->getMat())) << name;
        }
        input.reset();
        fs::remove(video);
    }
}

TEST(ReplayRoundTrip, RecordedAndReplayedGivesTheSameOutputs) {
    VELMORA_REQUIRE_FFMPEG();
    SyntheticClip clip(velmora_test::smallClipOptions(4.0));
    clip.renderAll(3);
    const std::string calibration = clip.calibrationJson();

    std::vector<std::string> direct, directSets;
    {
        Lines lines;
        std::unique_ptr<velmora::Vio> vio = velmora::Vio::builder()
                                                .setCalibrationJSON(calibration)
                                                .setConfigurationYAML(std::string(kConfiguration) + "vioThread: false\n")
                                                .build();
        vio->setOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) { lines.add(output); });
        feedClip(clip, *vio, true);
        directSets = lines.deliveredLines(std::move(vio));
    }
    {
        Lines lines;
        std::unique_ptr<velmora::Vio> vio = velmora::Vio::builder()
                                                .setCalibrationJSON(calibration)
                                                .setConfigurationYAML(std::string(kConfiguration) + "vioThread: false\n")
                                                .build();
        vio->setOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) { lines.add(output); });
        feedClip(clip, *vio);
        direct = lines.deliveredLines(std::move(vio));
    }
    ASSERT_GT(direct.size(), 40u);

    const std::string folder = velmora_test::scratchFolder() + "/round_trip";
    fs::remove_all(folder);
    {
        std::unique_ptr<velmora::Vio> recorder = velmora::Vio::builder()
                                                     .setCalibrationJSON(calibration)
                                                     .setConfigurationYAML(std::string(kConfiguration) +
                                                                           "videoEncoderOptions: ffv1\n")
                                                     .setRecordingFolder(folder)
                                                     .setRecordingOnly(true)
                                                     .build();
        feedClip(clip, *recorder);
    }

    const std::vector<std::string> replayed = replayLines(folder);
    expectSameOutputs(replayed, direct);

    // Frame sets in place of the stereo input, against the clip fed as frame
    // sets (the engine's frame-set input is compared with its stereo input
    // by the engine's own tests).
    const std::vector<std::string> fromFrameSets = replayLines(folder, {"-useInputFrameSets"});
    expectSameOutputs(fromFrameSets, directSets);

    convertStreamsToPng(folder);
    const std::vector<std::string> fromPng = replayLines(folder);
    expectSameOutputs(fromPng, direct);
}

} // namespace

} // namespace test_replay_round_trip
