// Recorded FREAK features come back through the replay: a rendered stereo
// clip whose frame sets carry 512-bit descriptors (two ORB descriptors per
// key point, see orbPairFeatures) is recorded through a recording-only
// engine, which writes data.jsonl and the descriptor files, and replayed as
// frame sets with useRecordedFreakFeatures. The pictures reach the replay as
// PNG folders written from the rendered frames (what a lossless stream
// would decode to; the video round trip has tests of its own), which keeps
// ffmpeg out of this test. Replayed
//  - into the replay's call-recording engine: every frame set carries the
//    recorded records, in order;
//  - into a real engine: the descriptor tracker follows the clip, and the
//    trajectory stays close to the truth. Without the descriptor files the
//    same replay never tracks, so the features did the tracking.

#include <velmora/replay.hpp>
#include <velmora/vio.hpp>

#include "replay/internal_replay.hpp"

#include "odometry/support/synthetic_control_run.hpp"
#include "support/clip_feed.hpp"
#include "support/orb_features.hpp"
#include "support/replay_fixture.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace test_freak_round_trip {

namespace {

namespace fs = std::filesystem;
using velmora_test::SyntheticClip;

constexpr const char *kConfiguration = "useStereo: true\ntargetFrameRate: 20\nuseRecordedFreakFeatures: true\n"
                                       "dropOldestOutputs: false\n";

using FrameFeatures = std::array<std::vector<velmora::InputFreakFeature>, 2>;

// Track ids and sizes that differ per feature, with bits above the size's
// lowest byte (which the descriptor files do not keep) and a reserved value
// that is not kept either.
void markFeatures(int frame, FrameFeatures &features) {
    for (int c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < features[c].size(); ++i) {
            velmora::InputFreakFeature &f = features[c][i];
            f.trackId = 1000000 * (c + 1) + 1000 * frame + static_cast<int>(i);
            f.size += 256 * static_cast<int>(1 + i % 5);
            f.reserved = 0x5A5A;
        }
    }
}

// The clip as frame sets with their features, through an engine that only
// records.
void recordClip(const SyntheticClip &clip, const std::vector<FrameFeatures> &features, const std::string &folder) {
    std::unique_ptr<velmora::Vio> vio = velmora::Vio::builder()
                                            .setCalibrationJSON(clip.calibrationJson())
                                            .setConfigurationYAML(std::string(kConfiguration) +
                                                                  "recordRawStreams: true\n")
                                            .setRecordingFolder(folder)
                                            .setRecordingOnly(true)
                                            .build();
    velmora::InputFreakFeatures extra[2];
    velmora_test::feedClip(clip, *vio, true, [&](int k, velmora::InputFrame *frames) {
        for (int c = 0; c < 2; ++c) {
            extra[c] = {features[k][c].data(), features[k][c].size()};
            frames[c].extraData = &extra[c];
            frames[c].extraDataType = velmora::INPUT_EXTRA_DATA_FREAK;
        }
    });
}

// The raw streams the replay does not read give way to PNG folders of the
// same pictures.
void replaceStreamsWithPng(const SyntheticClip &clip, const std::string &folder) {
    for (int c = 0; c < 2; ++c) {
        const std::string stream = folder + (c == 0 ? "/data.bin" : "/data2.bin");
        ASSERT_TRUE(fs::exists(stream)) << stream;
        fs::remove(stream);
        fs::remove(stream + ".json");
        velmora_test::writePngFolder(folder, c, [&clip, c](int k) { return clip.frame(k)[c]; }, clip.frameCount());
    }
}

void useFrameSets(ReplayBuilderData &settings) {
    static std::string program = "replay";
    static std::string frameSets = "-useInputFrameSets";
    static char *argv[] = {program.data(), frameSets.data()};
    settings.argc = 2;
    settings.argv = argv;
}

struct Delivered {
    double time;
    velmora::TrackingStatus status;
    Eigen::Vector3d position;
};

std::vector<Delivered> replayIntoEngine(const std::string &folder) {
    const velmora::Replay::Builder builder = velmora::Replay::builder(folder, velmora::Vio::builder());
    useFrameSets(dynamic_cast<ReplayBuilderData &>(*builder.getData()));
    std::mutex mutex;
    std::vector<Delivered> delivered;
    std::unique_ptr<velmora::Replay> replay = builder.build();
    replay->setPlaybackSpeed(-1);
    replay->setOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) {
        const velmora::Vector3d &p = output->pose.position;
        std::lock_guard<std::mutex> lock(mutex);
        delivered.push_back({output->pose.time, output->status, Eigen::Vector3d(p.x, p.y, p.z)});
    });
    replay->runReplay();
    replay.reset();
    return delivered;
}

TEST(FreakRoundTrip, RecordedDescriptorsReachTheEngineAndTrack) {
    SyntheticClip clip(velmora_test::smallClipOptions(6.0));
    clip.renderAll(3);

    cv::Ptr<cv::ORB> orb = cv::ORB::create(600);
    std::vector<FrameFeatures> features(static_cast<std::size_t>(clip.frameCount()));
    for (int k = 0; k < clip.frameCount(); ++k) {
        for (int c = 0; c < 2; ++c) features[k][c] = velmora_test::orbPairFeatures(*orb, clip.frame(k)[c]);
        ASSERT_GT(features[k][0].size(), 100u) << "frame " << k;
        markFeatures(k, features[k]);
    }

    const std::string folder = velmora_test::scratchFolder() + "/freak_round_trip";
    fs::remove_all(folder);
    recordClip(clip, features, folder);
    ASSERT_TRUE(fs::is_directory(folder + "/freak2"));
    replaceStreamsWithPng(clip, folder);

    {
        velmora_test::FakeReplay fake = velmora_test::fakeReplaySettings(folder);
        useFrameSets(*fake.data);
        velmora_test::buildFake(fake);
        fake.replay->runReplay();
        std::vector<velmora_test::EngineCall> sets;
        for (const velmora_test::EngineCall &call : fake.log->calls()) {
            if (call.name == "addFrameSet") sets.push_back(call);
        }
        ASSERT_EQ(sets.size(), static_cast<std::size_t>(clip.frameCount()));
        for (int k = 0; k < clip.frameCount(); ++k) {
            ASSERT_EQ(sets[k].frames.size(), 2u);
            for (int c = 0; c < 2; ++c) {
                const std::vector<velmora::InputFreakFeature> &recorded = features[k][c];
                const std::vector<velmora::InputFreakFeature> &replayed = sets[k].frames[c].freak;
                ASSERT_EQ(replayed.size(), recorded.size()) << "frame " << k << " camera " << c;
                for (std::size_t i = 0; i < recorded.size(); ++i) {
                    const velmora::InputFreakFeature &a = replayed[i];
                    const velmora::InputFreakFeature &b = recorded[i];
                    ASSERT_EQ(std::memcmp(a.descriptor, b.descriptor, sizeof(a.descriptor)), 0)
                        << "frame " << k << " camera " << c << " feature " << i;
                    ASSERT_EQ(a.x, b.x);
                    ASSERT_EQ(a.y, b.y);
                    ASSERT_EQ(a.trackId, b.trackId);
                    ASSERT_EQ(a.size, b.size & 0xFF);
                    ASSERT_EQ(a.reserved, -1);
                }
            }
        }
    }

    // Without -useInputFrameSets the replay still feeds frame sets: the row
    // operations cannot carry the features, and every frame would be
    // dropped for want of them.
    {
        velmora_test::FakeReplay fake = velmora_test::fakeReplaySettings(folder);
        velmora_test::buildFake(fake);
        fake.replay->runReplay();
        int sets = 0;
        for (const velmora_test::EngineCall &call : fake.log->calls()) {
            EXPECT_NE(call.name, "addStereoFrames");
            if (call.name != "addFrameSet") continue;
            ASSERT_EQ(call.frames.size(), 2u);
            EXPECT_EQ(call.frames[0].freak.size(), features[sets][0].size()) << "frame " << sets;
            ++sets;
        }
        EXPECT_EQ(sets, clip.frameCount());
    }

    // The accuracy helper reads the odometry's labels: 2 is tracking.
    std::vector<velmora_test::DeliveredPose> poses;
    for (const Delivered &d : replayIntoEngine(folder)) {
        velmora_test::DeliveredPose &pose = poses.emplace_back();
        pose.time = d.time;
        pose.label = d.status == velmora::TrackingStatus::TRACKING ? 2 : 0;
        pose.position = d.position;
    }
    const velmora_test::Accuracy accuracy = velmora_test::alignedAccuracy(clip, poses);
    std::cout << "recorded FREAK features replayed: ATE " << accuracy.ate * 100 << " cm over " << accuracy.poses
              << " tracking outputs, tracking from " << accuracy.firstTrackingTime << " s, span "
              << accuracy.trackedSpan << " s" << std::endl;
    RecordProperty("ateCentimetres", std::to_string(accuracy.ate * 100));
    ASSERT_GE(accuracy.firstTrackingTime, 0.0) << "never tracking over " << poses.size() << " outputs";
    EXPECT_GT(accuracy.poses, 80);
    EXPECT_LT(accuracy.ate, 0.05);

    // The control: the same replay without the descriptor files.
    fs::remove_all(folder + "/freak1");
    fs::remove_all(folder + "/freak2");
    testing::internal::CaptureStderr();
    const std::vector<Delivered> without = replayIntoEngine(folder);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("does not open"), std::string::npos) << warnings;
    for (const Delivered &d : without) EXPECT_NE(d.status, velmora::TrackingStatus::TRACKING) << d.time;
}

} // namespace

} // namespace test_freak_round_trip
