// SLAM switched on through the public interface: a short synthetic stereo
// clip runs with the SLAM stage inline and on its worker thread, results
// come back into the outputs (map points among the point features, the
// key-frame trajectory at shutdown), and a failure of the SLAM pipeline
// reaches the caller as an exception.
#include "support/test_data.hpp"
#include "support/vio_clip_run.hpp"

#include <velmora/vio_output.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_vio_slam {

namespace {

namespace fs = std::filesystem;
using velmora_test::SyntheticClip;
using velmora_test::SyntheticClipOptions;
using velmora_test::VioRunOptions;
using velmora_test::VioRunResult;

SyntheticClipOptions shortClip() {
    return velmora_test::smallClipOptions(8.0, 1.5);
}

TEST(VioSlam, RunsInlineAndThreadedWithTheSameOutputs) {
    SyntheticClip clip(shortClip());
    clip.renderAll(2);
    const fs::path folder = fs::path(velmora_test::scratchFolder()) / "vio_slam";
    fs::remove_all(folder);
    fs::create_directories(folder);

    std::vector<VioRunResult> runs;
    for (const char *thread : {"false", "true"}) {
        SCOPED_TRACE(thread);
        const fs::path trajectory = folder / (std::string("key_frames_") + thread + ".json");
        VioRunOptions options;
        options.extraConfiguration = std::string("useSlam: true\nblockingSlamResults: true\nslamThread: ") + thread +
                                     "\nkeyFrameTrajectoryPath: " + trajectory.string() + "\n";
        runs.push_back(velmora_test::runThroughVio(clip, options));
        const VioRunResult &run = runs.back();
        ASSERT_GT(run.poses.size(), 100u);
        // Results were applied: the SLAM map points reach the outputs.
        int withMapPoints = 0;
        for (int count : run.mapPointFeatures) withMapPoints += count > 0;
        EXPECT_GT(withMapPoints, 20);
        // The SLAM stage shut down with the engine and wrote its key frames.
        // One JSON object per key frame and line.
        std::ifstream file(trajectory);
        ASSERT_TRUE(file.good());
        int keyFrames = 0;
        for (std::string line; std::getline(file, line);) {
            if (line.empty()) continue;
            EXPECT_TRUE(nlohmann::json::parse(line).is_object());
            ++keyFrames;
        }
        EXPECT_GT(keyFrames, 3);
        const velmora_test::Accuracy accuracy = velmora_test::alignedAccuracy(clip, run.poses);
        EXPECT_LT(accuracy.ate, 0.2);
    }
    // With blocking results the hand-over takes each result at the same
    // frame whichever thread made it: the outputs agree.
    ASSERT_EQ(runs[0].poses.size(), runs[1].poses.size());
    for (std::size_t i = 0; i < runs[0].poses.size(); ++i) {
        ASSERT_EQ(runs[0].poses[i].time, runs[1].poses[i].time) << i;
        ASSERT_TRUE(runs[0].poses[i].position.isApprox(runs[1].poses[i].position, 1e-12)) << i;
        ASSERT_EQ(runs[0].mapPointFeatures[i], runs[1].mapPointFeatures[i]) << i;
    }
    fs::remove_all(folder);
}

TEST(VioSlam, APipelineFailureReachesTheCallerAsAnException) {
    SyntheticClipOptions options = shortClip();
    options.duration = 4.0;
    SyntheticClip clip(options);
    clip.renderAll(2);
    // A map file that is there (a missing one is refused when the engine is
    // built) but ends after its version text and a dictionary count: the
    // pipeline's load fails once the first key-frame candidate starts it.
    const std::string damaged = (fs::path(velmora_test::scratchFolder()) / "damaged_map.bin").string();
    {
        std::ofstream file(damaged, std::ios::binary);
        const std::int32_t words[] = {6, '1', '.', '2', '3', '.', '1', 5};
        file.write(reinterpret_cast<const char *>(words), sizeof(words));
    }
    for (bool vioThread : {false, true}) {
        SCOPED_TRACE(vioThread);
        VioRunOptions run;
        run.vioThread = vioThread;
        run.extraConfiguration =
            "useSlam: true\nfixedMap: true\nblockingSlamResults: true\nmapLoadPath: " + damaged + "\n";
        try {
            velmora_test::runThroughVio(clip, run);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception &e) {
            EXPECT_NE(std::string(e.what()).find("failed to read map from"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("damaged_map.bin"), std::string::npos) << e.what();
        }
    }
    fs::remove(damaged);
}

} // namespace

} // namespace test_vio_slam
