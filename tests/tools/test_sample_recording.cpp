// The sample recording: what lands in the folder (read back with the
// recording reader), mono and stereo, the flight sample replayed, and that a
// refused or interrupted recording leaves nothing behind.

#include "sample/sample_recording.hpp"

#include "synthetic/flight_clip.hpp"

#include "odometry/input_record.hpp"
#include "replay/input_jsonl.hpp"
#include "replay/reference_tracks.hpp"

#include "support/test_data.hpp"
#include "support/video_tools.hpp"
#include "tools/small_samples.hpp"

#include <velmora/replay.hpp>
#include <velmora/vio.hpp>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

namespace test_sample_recording {

namespace {

namespace fs = std::filesystem;

using velmora_test::folderEntries;

sample::SampleOptions shortSample(bool stereo) {
    sample::SampleOptions options = velmora_test::tinySample();
    options.stereo = stereo;
    return options;
}

struct ReadBack {
    int frameRecords = 0;
    std::set<size_t> entriesPerFrame;
    int gyroscope = 0;
    int accelerometer = 0;
    std::vector<double> frameTimes;
    // Readings before 2 s, in order.
    std::vector<Eigen::Vector3d> gyroscopeAtRest;
    std::vector<Eigen::Vector3d> accelerometerAtRest;
};

ReadBack readBack(const std::string &folder) {
    ReadBack result;
    std::shared_ptr<odometry::InputI> reader = createInputJSONL(folder, nullptr);
    odometry::InputRecord record;
    while (reader->next(record)) {
        if (record.gyroscope) ++result.gyroscope;
        if (record.accelerometer) ++result.accelerometer;
        if (record.gyroscope && record.time < 2.0) {
            result.gyroscopeAtRest.emplace_back(record.gyroscope->x, record.gyroscope->y, record.gyroscope->z);
        }
        if (record.accelerometer && record.time < 2.0) {
            result.accelerometerAtRest.emplace_back(record.accelerometer->x, record.accelerometer->y, record.accelerometer->z);
        }
        if (record.frames) {
            ++result.frameRecords;
            result.entriesPerFrame.insert(record.frames->size());
            result.frameTimes.push_back(record.time);
        }
    }
    return result;
}

TEST(SampleRecording, StereoAndMonoRecordingsReadBack) {
    VELMORA_REQUIRE_FFMPEG();
    struct Case {
        bool stereo;
        std::set<std::string> files;
    };
    const Case cases[] = {
        {true, {"calibration.json", "data.jsonl", "data.mkv", "data2.mkv", "vio_config.yaml"}},
        {false, {"calibration.json", "data.jsonl", "data.mkv", "vio_config.yaml"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stereo ? "stereo" : "mono");
        const fs::path parent = fs::path(velmora_test::scratchFolder()) / (c.stereo ? "stereo" : "mono");
        const fs::path folder = parent / "sample";
        ASSERT_TRUE(sample::writeSampleRecording(folder.string(), shortSample(c.stereo)));
        EXPECT_EQ(folderEntries(parent), std::set<std::string>{"sample"}) << "no temporary folder is left";
        EXPECT_EQ(folderEntries(folder), c.files);

        // 1 s at 20 fps and 200 Hz, both ends included.
        const ReadBack back = readBack(folder.string());
        EXPECT_EQ(back.frameRecords, 21);
        EXPECT_EQ(back.entriesPerFrame, std::set<size_t>{c.stereo ? 2u : 1u});
        EXPECT_EQ(back.gyroscope, 201);
        EXPECT_EQ(back.accelerometer, 201);

        // One ground-truth pose per frame, at the frame's time; the device
        // rests for the first 0.5 s, then moves.
        const odometry::PoseTracks tracks = readPoseTracks((folder / "data.jsonl").string());
        ASSERT_EQ(tracks.count(1), 1u);
        const std::vector<velmora::Pose> &truth = tracks.at(1);
        ASSERT_EQ(truth.size(), back.frameTimes.size());
        for (size_t k = 0; k < truth.size(); ++k) {
            EXPECT_DOUBLE_EQ(truth[k].time, back.frameTimes[k]);
            EXPECT_DOUBLE_EQ(truth[k].time, k / 20.0);
            const velmora::Quaternion &q = truth[k].orientation;
            EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0, 1e-12);
        }
        const auto distance = [](const velmora::Pose &a, const velmora::Pose &b) {
            return std::hypot(a.position.x - b.position.x, a.position.y - b.position.y, a.position.z - b.position.z);
        };
        EXPECT_EQ(distance(truth[0], truth[10]), 0.0) << "at rest up to 0.5 s";
        EXPECT_GT(distance(truth[0], truth[20]), 1e-3) << "moving at 1 s";
    }
}

// A PNG recording holds its pictures in frames1/ (and frames2/) only: no
// picture stream of the engine is left beside them, and its configuration
// and data file read as those of a recording whose encoded videos were
// deleted (the sample's configuration; the end line names "data.mkv" and
// "data2.mkv", each with every picture stored).
TEST(SampleRecording, PngRecordingKeepsOnlyItsPictureFolders) {
    struct Case {
        bool stereo;
        std::set<std::string> files;
        std::vector<std::string> streamFiles;
    };
    const Case cases[] = {
        {true, {"calibration.json", "data.jsonl", "frames1", "frames2", "vio_config.yaml"}, {"data.mkv", "data2.mkv"}},
        {false, {"calibration.json", "data.jsonl", "frames1", "vio_config.yaml"}, {"data.mkv"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stereo ? "stereo" : "mono");
        sample::SampleOptions options = shortSample(c.stereo);
        options.png = true;
        const fs::path folder = fs::path(velmora_test::scratchFolder()) / (c.stereo ? "stereo" : "mono");
        ASSERT_TRUE(sample::writeSampleRecording(folder.string(), options));
        EXPECT_EQ(folderEntries(folder), c.files);
        EXPECT_EQ(folderEntries(folder / "frames1").size(), 21u);

        std::ifstream configurationFile(folder / "vio_config.yaml");
        const std::string configuration(
            (std::istreambuf_iterator<char>(configurationFile)), std::istreambuf_iterator<char>());
        const std::string stated = sample::sampleConfigurationYaml(options);
        EXPECT_EQ(configuration.substr(0, stated.size()), stated);
        EXPECT_EQ(configuration.find_first_not_of('\n', stated.size()), std::string::npos)
            << "nothing but the sample's configuration:\n" << configuration;

        std::ifstream data(folder / "data.jsonl");
        std::string line;
        std::string endLine;
        while (std::getline(data, line)) {
            if (line.rfind("{\"recordingEnd\":", 0) == 0) endLine = line;
        }
        ASSERT_FALSE(endLine.empty());
        for (size_t camera = 0; camera < c.streamFiles.size(); ++camera) {
            const std::string stream = "{\"cameraInd\":" + std::to_string(camera) + ",\"file\":\"" +
                c.streamFiles[camera] + "\",\"handedOver\":21,\"lostFrames\":[],\"stored\":21}";
            EXPECT_NE(endLine.find(stream), std::string::npos) << endLine;
        }
        EXPECT_EQ(endLine.find(".bin"), std::string::npos) << endLine;
    }
}

// A noise seed records the same path with other sensor noise; one equal to
// the seed is the plain recording.
TEST(SampleRecording, ANoiseSeedKeepsThePathAndDrawsOtherNoise) {
    VELMORA_REQUIRE_FFMPEG();
    struct Pass {
        ReadBack readings;
        std::vector<velmora::Pose> truth;
    };
    const auto record = [](const char *name, std::optional<std::uint32_t> noiseSeed) {
        sample::SampleOptions options = shortSample(false);
        options.seed = 4;
        options.noiseSeed = noiseSeed;
        const fs::path folder = fs::path(velmora_test::scratchFolder()) / name;
        fs::remove_all(folder);
        EXPECT_TRUE(sample::writeSampleRecording(folder.string(), options));
        Pass pass{readBack(folder.string()), {}};
        const odometry::PoseTracks tracks = readPoseTracks((folder / "data.jsonl").string());
        if (tracks.count(1)) pass.truth = tracks.at(1);
        return pass;
    };
    const Pass plain = record("noise seed unset", std::nullopt);
    const Pass same = record("noise seed 4", 4u);
    const Pass other = record("noise seed 9", 9u);
    ASSERT_FALSE(plain.truth.empty());
    ASSERT_EQ(other.truth.size(), plain.truth.size());
    for (std::size_t k = 0; k < plain.truth.size(); ++k) {
        EXPECT_EQ(other.truth[k].position.x, plain.truth[k].position.x);
        EXPECT_EQ(other.truth[k].position.z, plain.truth[k].position.z);
        EXPECT_EQ(other.truth[k].orientation.w, plain.truth[k].orientation.w);
    }
    ASSERT_EQ(other.readings.gyroscopeAtRest.size(), plain.readings.gyroscopeAtRest.size());
    EXPECT_EQ(same.readings.gyroscopeAtRest, plain.readings.gyroscopeAtRest);
    EXPECT_NE(other.readings.gyroscopeAtRest, plain.readings.gyroscopeAtRest);
    EXPECT_NE(other.readings.accelerometerAtRest, plain.readings.accelerometerAtRest);
}

TEST(SampleRecording, FlightRecordingCarriesTheDroneImuAndReplays) {
    VELMORA_REQUIRE_FFMPEG();
    sample::SampleOptions options = shortSample(true);
    options.flight = true;
    options.duration = 3.0; // on the floor for 2 s, then the first second of the take-off
    options.restDuration = 2.0;
    options.seed = 6;
    const fs::path folder = fs::path(velmora_test::scratchFolder()) / "flight";
    ASSERT_TRUE(sample::writeSampleRecording(folder.string(), options));

    const ReadBack back = readBack(folder.string());
    EXPECT_EQ(back.frameRecords, 61);
    EXPECT_EQ(back.entriesPerFrame, std::set<size_t>{2u});
    EXPECT_EQ(back.gyroscope, 601);

    // On the floor the gyroscope reads its drawn bias under the rotors'
    // vibration (0.02 rad/s RMS, averaging out), and the accelerometer
    // shakes by about 0.4 m/s^2 RMS around gravity and its bias.
    velmora_test::FlightClipOptions clipOptions;
    clipOptions.seed = 6;
    const velmora_test::FlightClip clip = velmora_test::makeFlightClip(clipOptions);
    ASSERT_EQ(back.gyroscopeAtRest.size(), 400u);
    Eigen::Vector3d meanGyroscope = Eigen::Vector3d::Zero();
    Eigen::Vector3d meanAccelerometer = Eigen::Vector3d::Zero();
    for (size_t k = 0; k < 400; ++k) {
        meanGyroscope += back.gyroscopeAtRest[k] / 400.0;
        meanAccelerometer += back.accelerometerAtRest[k] / 400.0;
    }
    EXPECT_LT((meanGyroscope - clip.imu.gyroscopeBias).cwiseAbs().maxCoeff(), 0.005);
    EXPECT_NEAR(meanAccelerometer.norm(), 9.81, 0.4);
    double shake = 0;
    for (const Eigen::Vector3d &a : back.accelerometerAtRest) shake += (a - meanAccelerometer).squaredNorm() / 400.0;
    EXPECT_NEAR(std::sqrt(shake), 0.4, 0.1);

    // Ground truth: still, then rising (z is up in the recorded world).
    const odometry::PoseTracks tracks = readPoseTracks((folder / "data.jsonl").string());
    ASSERT_EQ(tracks.count(1), 1u);
    const std::vector<velmora::Pose> &truth = tracks.at(1);
    ASSERT_EQ(truth.size(), 61u);
    EXPECT_EQ(truth[40].position.z, truth[0].position.z);
    EXPECT_GT(truth[60].position.z - truth[0].position.z, 0.05);

    // The replay program's road: every frame reaches the engine, which
    // outputs finite poses.
    std::unique_ptr<velmora::Replay> replay = velmora::Replay::builder(folder.string(), velmora::Vio::builder()).build();
    replay->setPlaybackSpeed(-1.0);
    std::atomic<int> outputs{0};
    std::atomic<int> finite{0};
    replay->setOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) {
        ++outputs;
        const velmora::Vector3d &p = output->pose.position;
        if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) ++finite;
    });
    replay->runReplay();
    EXPECT_GT(outputs.load(), 40);
    EXPECT_EQ(finite.load(), outputs.load());
}

TEST(SampleRecording, LoopRecordingFollowsTheCircuit) {
    VELMORA_REQUIRE_FFMPEG();
    sample::SampleOptions options = shortSample(true);
    options.loop = true;
    options.duration = 4.0; // 1 s at rest, the 2 s start, 1 s of walking
    options.restDuration = 1.0;
    const fs::path folder = fs::path(velmora_test::scratchFolder()) / "loop";
    ASSERT_TRUE(sample::writeSampleRecording(folder.string(), options));
    EXPECT_EQ(folderEntries(folder),
        (std::set<std::string>{"calibration.json", "data.jsonl", "data.mkv", "data2.mkv", "vio_config.yaml"}));

    const ReadBack back = readBack(folder.string());
    EXPECT_EQ(back.frameRecords, 81);
    EXPECT_EQ(back.entriesPerFrame, std::set<size_t>{2u});
    EXPECT_EQ(back.gyroscope, 801);

    // Ground truth on the circle of a 12 m lap around the room's vertical
    // axis (z up in the recorded world): at rest, then walking 0.5 m/s with
    // its smooth start (1 m of arc by 4 s: half speed on average over the
    // 2 s start, then 1 s at full speed).
    const odometry::PoseTracks tracks = readPoseTracks((folder / "data.jsonl").string());
    ASSERT_EQ(tracks.count(1), 1u);
    const std::vector<velmora::Pose> &truth = tracks.at(1);
    ASSERT_EQ(truth.size(), 81u);
    const double radius = 12.0 / (2.0 * M_PI);
    for (const velmora::Pose &pose : truth) {
        EXPECT_NEAR(std::hypot(pose.position.x, pose.position.y), radius, 1e-9) << "at " << pose.time << " s";
    }
    EXPECT_EQ(truth[20].position.x, truth[0].position.x) << "at rest for 1 s";
    const double arc = radius * std::acos((truth[0].position.x * truth[80].position.x +
                                              truth[0].position.y * truth[80].position.y) /
                                          (radius * radius));
    EXPECT_NEAR(arc, 1.0, 1e-6);

    // Both flight and loop is refused before anything is made.
    options.flight = true;
    EXPECT_THROW(sample::writeSampleRecording((folder.parent_path() / "both").string(), options), std::invalid_argument);
    EXPECT_FALSE(fs::exists(folder.parent_path() / "both"));
}

TEST(SampleRecording, RefusedOrInterruptedRecordingLeavesNothing) {
    VELMORA_REQUIRE_FFMPEG();
    const fs::path parent = fs::path(velmora_test::scratchFolder()) / "parent";

    // An interruption after three frames: no destination, no partial folder.
    int polls = 0;
    EXPECT_FALSE(sample::writeSampleRecording((parent / "sample").string(), shortSample(true), [&] { return ++polls > 3; }));
    EXPECT_TRUE(fs::exists(parent));
    EXPECT_TRUE(folderEntries(parent).empty());

    // An existing destination is never touched.
    fs::create_directories(parent / "taken");
    std::ofstream(parent / "taken" / "mine.txt") << "keep";
    EXPECT_THROW(sample::writeSampleRecording((parent / "taken").string(), shortSample(true)), std::runtime_error);
    EXPECT_EQ(folderEntries(parent / "taken"), std::set<std::string>{"mine.txt"});
    EXPECT_EQ(folderEntries(parent), std::set<std::string>{"taken"});
}

} // namespace

} // namespace test_sample_recording
