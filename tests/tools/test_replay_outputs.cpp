// The pictures a replay hands to the engine do not depend on how they are
// decoded: a short sample (3 s, stereo, 320 x 200), as PNG folders and as
// lossless FFV1 videos, replays into exactly the outputs stored in data/,
// which an earlier build made from the same sample (PNG, FFV1 and the ffmpeg
// pipe are lossless, so both kinds give the same pictures, and any change of
// a decoder's results shows as changed lines). Both kinds decode to the same bytes on every machine; x264 videos do
// not (its encoder's choices depend on the processor's vector instructions),
// so its lossy path is checked against the pictures with a tolerance instead
// (tests/replay/test_video_round_trip.cpp).
//
// The stored outputs are the engine's too: a deliberate change of the
// engine's results needs new ones, made with the build that changes them
// (velmora-replay's -o writes the same lines) from the samples of
// sampleOptions below.

#include "sample/sample_recording.hpp"

#include "support/data_paths.hpp"
#include "support/test_data.hpp"
#include "support/video_tools.hpp"
#include "tools/small_samples.hpp"

#include <velmora/replay.hpp>
#include <velmora/types.hpp>
#include <velmora/vio.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace test_replay_outputs {

namespace {

std::vector<std::string> readLines(const std::string &path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// The outputs as velmora-replay writes them with -o: one JSON line each.
std::vector<std::string> replayOutputs(const std::string &folder) {
    std::unique_ptr<velmora::Replay> replay = velmora::Replay::builder(folder, velmora::Vio::builder()).build();
    replay->setPlaybackSpeed(-1.0);
    std::mutex mutex;
    std::vector<std::string> lines;
    replay->setOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(output->asJson());
    });
    replay->runReplay();
    return lines;
}

sample::SampleOptions sampleOptions(bool png, bool lossless) {
    sample::SampleOptions options = velmora_test::quarterSizeSample(3.0);
    options.png = png;
    options.lossless = lossless;
    return options;
}

struct OutputCase {
    const char *name;
    bool png;
    bool lossless;
};

class SampleOutputs : public testing::TestWithParam<OutputCase> {};

TEST_P(SampleOutputs, AreTheStoredOnes) {
    VELMORA_REQUIRE_FFMPEG(); // the recorder encodes with it, also for the PNG sample's run
    const OutputCase &c = GetParam();
    const std::string folder = velmora_test::scratchFolder() + "/sample";
    ASSERT_TRUE(sample::writeSampleRecording(folder, sampleOptions(c.png, c.lossless)));
    // A PNG sample holds a numbered picture per frame in each camera's
    // folder, and no video.
    EXPECT_EQ(std::filesystem::exists(folder + "/frames1/00000060.png"), c.png);
    EXPECT_EQ(std::filesystem::exists(folder + "/frames2/00000060.png"), c.png);
    EXPECT_FALSE(std::filesystem::exists(folder + "/frames1/00000061.png"));
    EXPECT_EQ(std::filesystem::exists(folder + "/data.mkv"), !c.png);
    EXPECT_EQ(std::filesystem::exists(folder + "/data2.mkv"), !c.png);
    const std::vector<std::string> expected = readLines(velmora_test::sourceDir() + "/tests/tools/data/sample_outputs.jsonl");
    ASSERT_GT(expected.size(), 40u);
    // The replay hands over every output the engine made before runReplay
    // returns, however loaded the machine: every stored one, and no other.
    const std::vector<std::string> outputs = replayOutputs(folder);
    ASSERT_EQ(outputs.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(outputs[i], expected[i]) << "output " << i;
}

INSTANTIATE_TEST_SUITE_P(Replay, SampleOutputs,
    testing::Values(OutputCase{"Png", true, false}, OutputCase{"LosslessVideo", false, true}),
    [](const testing::TestParamInfo<OutputCase> &info) { return std::string(info.param.name); });

} // namespace

} // namespace test_replay_outputs
