// A replay assembled from a recording folder and played into an engine that
// records its calls: construction, the record loop's life cycle, pacing and
// errors. PNG folders serve as camera streams.

#include "api/builder_data.hpp"
#include "replay/replay_setup.hpp"

#include "support/log_capture.hpp"
#include "support/replay_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_replay {

namespace {

using namespace velmora_test;

// The reference form of dynamic_cast throws std::bad_cast if the builder holds another type of
// data, so a wrong builder fails the test instead of giving a null pointer.
api::BuilderData &settingsOf(const velmora::Vio::Builder &builder) {
    return dynamic_cast<api::BuilderData &>(*builder.getData());
}

// A stereo recording: IMU at 100 Hz and `frames` stereo frame records at
// 10 Hz from time 10, with PNG streams for both cameras.
std::string stereoFolder(const std::string &name, int frames = 5, const std::string &configuration = "",
    double frameRate = 10.0) {
    std::vector<std::string> lines;
    for (int k = 0; k < frames; ++k) {
        // With the default rate, frame 2 is at 10.2. One gyroscope and one accelerometer line
        // precede each frame, so n frames make 3n records and the earliest time is 9.995; several
        // tests below count on both.
        const double t = 10.0 + k / frameRate;
        lines.push_back(gyroLine(t - 0.005));
        lines.push_back(accLine(t - 0.004));
        lines.push_back(frameLine(k, t));
    }
    const std::string folder = writeReplayFolder(name, lines, kReplayStereoCalibration, configuration);
    writePngStream(folder, 0, frames);
    writePngStream(folder, 1, frames);
    return folder;
}

// Works by exclusion: whatever is not one of the named sample calls counts as a frame call. A new
// kind of sample call in the engine log has to be added to the list, or the frame counts of the
// tests go wrong.
std::vector<velmora_test::EngineCall> frameCalls(const EngineLog &log) {
    std::vector<velmora_test::EngineCall> frames;
    for (const auto &call : log.calls()) {
        if (call.name != "addGyro" && call.name != "addAcc" && call.name != "addTrigger" && call.name != "addGnss" &&
            call.name != "addAbsolutePose") {
            frames.push_back(call);
        }
    }
    return frames;
}

TEST(ReplayConstruction, ConfigurationComesFromTheFolderThenTheBuilderThenTheArguments) {
    {
        // No vio_config.yaml: the engine configuration is "\n" and the
        // builder's text.
        const std::string folder = stereoFolder("no_config", 1);
        FakeReplay fake = fakeReplaySettings(folder);
        fake.vioBuilder.setConfigurationYAML("maxTracks: 33");
        buildFake(fake);
        EXPECT_EQ(settingsOf(fake.vioBuilder).configurationYaml, "\nmaxTracks: 33");
        EXPECT_EQ(fake.replay->getCommandLineParameters()->parameters.tracker.maxTracks, 33);
    }
    // The same keys are set at several levels so that the winner shows. maxTracks is 20 in the
    // folder, 21 in the builder's YAML and 22 in the arguments, and ends as 22; cameraTrailLength
    // goes from 9 to the 11 of the builder's JSON, given there as a string.
    const std::string folder = stereoFolder("with_config", 1, "maxTracks: 20\nvioThread: true\ncameraTrailLength: 9\n");
    FakeReplay fake = fakeReplaySettings(folder);
    fake.vioBuilder.setConfigurationYAML("maxTracks: 21");
    fake.vioBuilder.setConfigurationJSON(R"({"cameraTrailLength": "11"})");
    // The first entry stands for the program name. An argument without a value switches a flag on,
    // -v sets the verbosity, and STEREO is expected as 2 in opticalFlowVisualization.
    std::vector<std::string> strings{"replay", "-maxTracks=22", "-displayFeatureDetectionMask", "-v=3", "-flow=STEREO"};
    // The pointers lead into the strings above, so that vector must neither grow nor go away until
    // the replay is built.
    std::vector<char *> argv;
    for (std::string &s : strings) argv.push_back(s.data());
    fake.data->argc = static_cast<int>(argv.size());
    fake.data->argv = argv.data();
    buildFake(fake);
    const api::BuilderData &settings = settingsOf(fake.vioBuilder);
    // The folder's text ends in a newline and another one joins the two parts, hence the empty
    // line between them. The values from the JSON and the arguments do not show in this text, only
    // in the parameters.
    EXPECT_EQ(settings.configurationYaml, "maxTracks: 20\nvioThread: true\ncameraTrailLength: 9\n\nmaxTracks: 21");
    const odometry::Parameters &p = fake.replay->getCommandLineParameters()->parameters;
    EXPECT_EQ(p.tracker.maxTracks, 22);
    EXPECT_EQ(p.odometry.cameraTrailLength, 11);
    // The folder asked for vioThread: true, yet the replay's parameters have both engine threads
    // off.
    EXPECT_FALSE(p.odometry.vioThread);
    EXPECT_FALSE(p.slam.slamThread);
    EXPECT_TRUE(p.tracker.visualizeDetectionMask);
    EXPECT_EQ(p.tracker.opticalFlowVisualization, 2);
    EXPECT_EQ(p.verbosity, 3);
    // The engine is built on the replay's record itself.
    EXPECT_EQ(settings.parameters.get(), &p);
    EXPECT_EQ(settings.calibrationJson, kReplayStereoCalibration);
}

TEST(ReplayConstruction, CalibrationFromTheBuilderWhenTheFolderHasNone) {
    // The recording has no frame record and no streams, so the run further down feeds a single
    // gyroscope sample.
    const std::string folder = writeReplayFolder("no_calibration", {gyroLine(1.0)}, "");
    FakeReplay fake = fakeReplaySettings(folder);
    fake.vioBuilder.setCalibrationJSON(kReplayStereoCalibration);
    buildFake(fake);
    EXPECT_EQ(settingsOf(fake.vioBuilder).calibrationJson, kReplayStereoCalibration);
    fake.replay->runReplay();
    EXPECT_EQ(fake.log->names(), std::vector<std::string>{"addGyro"});
}

// One way of asking for a size and what should come of it. targetWidths goes through the replay's
// settings, arguments through the command line. The name becomes part of the folder and of the
// test's name, so it may hold only letters, digits and underscores.
struct ScaleCase {
    const char *name;
    std::vector<std::int32_t> targetWidths;
    std::vector<std::string> arguments;
    double scale;
    int width, height;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the bytes of
// the struct when a case fails.
void PrintTo(const ScaleCase &c, std::ostream *out) { *out << c.name; }

class ReplayScaleTest : public testing::TestWithParam<ScaleCase> {};

TEST_P(ReplayScaleTest, PicturesAndCalibrationAreScaledAlike) {
    const ScaleCase &c = GetParam();
    FakeReplay fake = fakeReplaySettings(stereoFolder(std::string("scale_") + c.name, 2));
    fake.data->targetWidths = c.targetWidths;
    std::vector<std::string> strings{"replay"};
    strings.insert(strings.end(), c.arguments.begin(), c.arguments.end());
    std::vector<char *> argv;
    for (std::string &s : strings) argv.push_back(s.data());
    fake.data->argc = static_cast<int>(argv.size());
    fake.data->argv = argv.data();
    buildFake(fake);
    const api::BuilderData &settings = settingsOf(fake.vioBuilder);
    // One factor and one width per camera. These are settled by the build, before any picture is
    // read for the engine; the run below then checks that the pictures arrive at the same size.
    EXPECT_EQ(settings.scaleFactors, (std::vector<double>{c.scale, c.scale}));
    EXPECT_EQ(settings.imageWidths, (std::vector<int>{c.width, c.width}));
    fake.replay->runReplay();
    const auto frames = frameCalls(*fake.log);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].name, "addStereoFrames");
    EXPECT_EQ(frames[0].width, c.width);
    EXPECT_EQ(frames[0].height, c.height);
}

// The recorded pictures are 64 by 48. A target width of 32 gives 32 / 64 = 0.5; a target of 128
// would give 2 but is held at 1.0; the explicit -width=96 may enlarge and gives 1.5, so the height
// becomes 48 * 1.5 = 72.
INSTANTIATE_TEST_SUITE_P(Scales, ReplayScaleTest,
    testing::Values(ScaleCase{"Half", {32}, {}, 0.5, 32, 24}, ScaleCase{"NoUpsampling", {128}, {}, 1.0, 64, 48},
        ScaleCase{"Upsampled", {}, {"-width=96"}, 1.5, 96, 72}, ScaleCase{"None", {}, {}, 1.0, 64, 48}),
    [](const testing::TestParamInfo<ScaleCase> &info) { return std::string(info.param.name); });

TEST(ReplayConstruction, FrameStrideFromTheRecordedRateAndTheTarget) {
    struct Case {
        double target;
        std::vector<int> fedNumbers;
    };
    // The recording runs at 60 Hz. A target of 20 means every third frame, so 0, 3 and 6 of the
    // nine; a target of 90 is above the recorded rate and leaves all nine in.
    for (const Case &c : {Case{20.0, {0, 3, 6}}, Case{90.0, {0, 1, 2, 3, 4, 5, 6, 7, 8}}}) {
        FakeReplay fake = fakeReplaySettings(stereoFolder("stride", 9, "", 60.0));
        fake.data->targetFrameRate = c.target;
        buildFake(fake);
        fake.replay->setPlaybackSpeed(-1);
        fake.replay->runReplay();
        std::vector<int> numbers;
        // For a frame call, tag holds the frame number of the record, which tells which frames
        // were passed over and not just how many.
        for (const auto &call : frameCalls(*fake.log)) numbers.push_back(call.tag);
        EXPECT_EQ(numbers, c.fedNumbers) << c.target;
    }
}

TEST(ReplayConstruction, WithoutStereoOnlyTheFirstStreamIsOpened) {
    const std::string folder = stereoFolder("mono_of_stereo", 3, "useStereo: false\n");
    // A second stream that cannot be decoded would fail the build if opened.
    std::ofstream(folder + "/frames2/00000000.png", std::ios::trunc) << "not a picture";
    // Builds in one step. The tests that change the settings or the builder first use
    // fakeReplaySettings and buildFake instead, because the build reads both.
    FakeReplay fake = buildFakeReplay(folder);
    fake.replay->runReplay();
    const auto frames = frameCalls(*fake.log);
    ASSERT_EQ(frames.size(), 3u);
    for (const auto &call : frames) EXPECT_EQ(call.name, "addMonoFrame");
}

TEST(ReplayConstruction, RepeatCountPlaysTheRecordingAgain) {
    // The count is the total number of plays, not of extra ones: 1 feeds three frames and 2 feeds
    // six.
    for (const int repeat : {1, 2}) {
        FakeReplay fake = fakeReplaySettings(
            stereoFolder("repeat", 3, "replayRepeatCount: " + std::to_string(repeat) + "\n"));
        buildFake(fake);
        fake.replay->setPlaybackSpeed(0);
        std::string warnings = captureOutput([&] { fake.replay->runReplay(); }).err;
        const auto frames = frameCalls(*fake.log);
        ASSERT_EQ(frames.size(), 3u * repeat) << warnings;
        // The repeated part starts just after the last time passed.
        if (repeat == 2) {
            // The last time of the first play is 10.2. The repeated recording starts 0.0001 later
            // with its first record, the gyroscope sample of 9.995, and its first frame follows
            // 0.005 after that, at 10.2051.
            EXPECT_NEAR(frames[3].time, 10.2 + 0.0001 + (10.0 - 9.995), 1e-9);
        }
    }
}

// A way to spoil a replay that would otherwise build. prepare runs after the folder is written and
// before the build, so it may change the files, the settings or the builder; text is a part of the
// message expected.
struct ErrorCase {
    const char *name;
    std::function<void(FakeReplay &)> prepare;
    const char *text;
};

void PrintTo(const ErrorCase &c, std::ostream *out) { *out << c.name; }

class ReplayConstructionErrorTest : public testing::TestWithParam<ErrorCase> {};

// The error has to come out of the build itself; nothing is played. The message is searched for
// the text, not compared with it, so it may say more, such as a path.
TEST_P(ReplayConstructionErrorTest, IsAnExceptionOutOfBuild) {
    FakeReplay fake = fakeReplaySettings(stereoFolder(std::string("error_") + GetParam().name, 1));
    GetParam().prepare(fake);
    try {
        buildFake(fake);
        FAIL() << "built";
    } catch (const std::exception &e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().text), std::string::npos) << e.what();
    }
}

// The vectors are static because the replay's settings keep plain pointers into them, and the
// build reads those after this function has returned. A later call reuses the same storage, so
// only the arguments set last are valid.
void setArguments(FakeReplay &fake, std::vector<std::string> arguments) {
    static std::vector<std::string> strings;
    static std::vector<char *> argv;
    strings = std::move(arguments);
    // The program name goes in before the pointers are collected: inserting moves the strings, and
    // pointers taken earlier would no longer fit.
    strings.insert(strings.begin(), "replay");
    argv.clear();
    for (std::string &s : strings) argv.push_back(s.data());
    fake.data->argc = static_cast<int>(argv.size());
    fake.data->argv = argv.data();
}

// The cases start from the same valid stereo folder of one frame, and the text shows which step of
// the build is meant to refuse it.
INSTANTIATE_TEST_SUITE_P(Errors, ReplayConstructionErrorTest,
    testing::Values(
        ErrorCase{"NoFolder", [](FakeReplay &f) { f.data->dataFolder.clear(); }, "no dataFolder"},
        ErrorCase{"NoDataFile",
            [](FakeReplay &f) { std::filesystem::remove(f.data->dataFolder + "/data.jsonl"); }, "Could not open"},
        ErrorCase{"NoCalibration",
            [](FakeReplay &f) { std::filesystem::remove(f.data->dataFolder + "/calibration.json"); },
            "No calibration found. Place `calibration.json` in the data folder."},
        ErrorCase{"CalibrationNotJson", [](FakeReplay &f) { f.vioBuilder.setCalibrationJSON("{\"cameras\":"); },
            "The calibration is not valid JSON."},
        ErrorCase{"CustomConfigurationMissing", [](FakeReplay &f) { f.data->configurationPath = "/nonexistent.yaml"; },
            "Custom parameters not found at /nonexistent.yaml."},
        ErrorCase{"CustomCalibrationMissing",
            [](FakeReplay &f) { setArguments(f, {"-calibrationPath=/nonexistent.json"}); },
            "Custom calibration not found at /nonexistent.json."},
        ErrorCase{"UnknownConfigurationKey", [](FakeReplay &f) { f.vioBuilder.setConfigurationYAML("noSuchKey: 1"); },
            "noSuchKey"},
        ErrorCase{"UnknownArgument", [](FakeReplay &f) { setArguments(f, {"-noSuchKey=1"}); }, "noSuchKey"},
        ErrorCase{"OpenVx", [](FakeReplay &f) { setArguments(f, {"-openvx"}); }, "Compiled without OpenVX support."},
        ErrorCase{"FreakLayoutUnknown",
            [](FakeReplay &f) {
                // This case needs two preparations: the setting that asks for recorded features,
                // and an info.json whose one entry names the binary layout 96B, which the build is
                // expected to refuse.
                f.vioBuilder.setConfigurationYAML("useRecordedFreakFeatures: true");
                std::ofstream(f.data->dataFolder + "/info.json")
                    << R"({"data":[{"name":"freak1/","binary layout":"96B"}]})";
            },
            "invalid map<K, T> key"}),
    [](const testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.name); });

// A camera stream that cannot be decoded is no reason to refuse the
// recording: it is warned about once, and the samples are replayed while
// the frame records that need its pictures are skipped, by number.
TEST(ReplayConstruction, UndecodableStreamIsWarnedAboutAndSkipped) {
    const std::string folder = stereoFolder("undecodable", 2);
    // Only the first of the two pictures is spoiled, yet both frames are expected to be skipped: a
    // stream that cannot be opened is given up as a whole.
    std::ofstream(folder + "/frames1/00000000.png", std::ios::trunc) << "not a picture";
    FakeReplay fake = fakeReplaySettings(folder);
    // Build and run are captured together, so the check for a single warning covers both.
    const std::string warnings = captureOutput([&] {
        buildFake(fake);
        fake.replay->setPlaybackSpeed(-1);
        fake.replay->runReplay();
    }).err;
    EXPECT_TRUE(frameCalls(*fake.log).empty());
    EXPECT_FALSE(fake.log->calls().empty()) << "the samples are replayed";
    const std::string opening = "The video of camera 0, " + folder + "/frames1, cannot be read";
    EXPECT_NE(warnings.find(opening), std::string::npos) << warnings;
    // The first and the last occurrence being the same place means the warning came once. The
    // check before it is needed too, since two failed searches would also compare equal.
    EXPECT_EQ(warnings.find(opening), warnings.rfind(opening)) << warnings;
    EXPECT_NE(warnings.find("Skipping frames 0-1 of camera 0 (2 frame records): frames1 cannot be read."),
        std::string::npos)
        << warnings;
}

// calibration.json and vio_config.yaml come from the recording folder only
// (or a path named explicitly): copies in the folder above, or in the
// working directory for a folder named without "/", are named in the
// messages but never read.
TEST(ReplayConstruction, SettingsAreReadFromTheRecordingFolderOnly) {
    const std::string parent = velmora_test::scratchFolder() + "/parent";
    // The build asks for a calibration even though this recording has no frame, so one gyroscope
    // line is enough to bring out the error.
    ASSERT_EQ(writeReplayFolder("parent/recording", {gyroLine(1.0)}, ""), parent + "/recording");
    std::ofstream(parent + "/calibration.json") << kReplayStereoCalibration;
    std::ofstream(parent + "/vio_config.yaml") << "noSuchKey: 1\n";

    // The working directory belongs to the whole process, so it is put back at the end of each
    // pass for the tests that follow.
    const std::filesystem::path previous = std::filesystem::current_path();
    // The same folder, named once by its path and once by its bare name from inside the parent.
    for (const std::string &name : {parent + "/recording", std::string("recording")}) {
        std::filesystem::current_path(parent);
        FakeReplay fake = fakeReplaySettings(name);
        // Stays as it is if the build does not throw. The searches below then fail and print it as
        // the explanation.
        std::string text = "built with the calibration of the folder above";
        std::string warnings = captureOutput([&] {
            try {
                buildFake(fake);
            } catch (const std::runtime_error &error) {
                text = error.what();
            }
        }).err;
        EXPECT_NE(text.find("No calibration found. Place `calibration.json` in the data folder."), std::string::npos)
            << name << ": " << text;
        // Also for the bare name, the message has to give the location in the parent folder, so
        // that the user can see which file was passed over.
        EXPECT_NE(text.find(parent + "/calibration.json is not used: name it with -calibrationPath"),
            std::string::npos)
            << text;
        // With its own calibration the folder builds; the configuration of
        // the folder above (whose unknown key would be refused) is not read.
        std::ofstream(parent + "/recording/calibration.json") << kReplayStereoCalibration;
        // Needs fresh settings, since the first attempt ended in an exception. The file of the
        // parent folder is now reported as a warning instead of as part of an error.
        FakeReplay withCalibration = fakeReplaySettings(name);
        warnings = captureOutput([&] { buildFake(withCalibration); }).err;
        EXPECT_NE(warnings.find(parent + "/vio_config.yaml is not used"), std::string::npos) << warnings;
        // Without this the second pass would find a calibration in the folder and its first build
        // would not fail.
        std::filesystem::remove(parent + "/recording/calibration.json");
        std::filesystem::current_path(previous);
    }
}

TEST(ReplayConstruction, ColourToPrimaryTransformShapes) {
    const nlohmann::json rotation = nlohmann::json::parse("[[0,-1,0],[1,0,0],[0,0,1]]");
    // A 3 by 3 rotation is widened to 4 by 4 with a zero translation and the last row 0, 0, 0, 1.
    const velmora::Matrix4d fromRotation = parseRgbToPrimary(rotation);
    const velmora::Matrix4d expectedRotation{{{0, -1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    EXPECT_EQ(fromRotation, expectedRotation);
    const velmora::Matrix4d full =
        parseRgbToPrimary(nlohmann::json::parse("[[1,0,0,0.5],[0,1,0,0.25],[0,0,1,-1],[0,0,0,1]]"));
    // Rows come first in the index, so the translation is in column 3: x is 0.5 at [0][3] and z is
    // -1 at [2][3].
    EXPECT_EQ(full[0][3], 0.5);
    EXPECT_EQ(full[2][3], -1);
    // Refused are too few rows and columns, a missing row, rows of unequal length, an element that
    // is not a number, and a value that is not an array. Without such checks a malformed matrix
    // could turn into a wrong camera transform.
    for (const char *bad : {"[[1,0],[0,1]]", "[[1,0,0],[0,1,0]]", "[[1,0,0],[0,1],[0,0,1]]", "[[1,0,0],[0,1,0],[0,0,\"x\"]]",
             "{\"a\":1}"}) {
        EXPECT_THROW(parseRgbToPrimary(nlohmann::json::parse(bad)), std::runtime_error) << bad;
    }
}

TEST(ReplayLifeCycle, AnEmptyRecordingEndsAtOnce) {
    FakeReplay fake = buildFakeReplay(writeReplayFolder("empty", {}));
    std::atomic<int> outputs{0};
    fake.replay->setOutputCallback([&](std::shared_ptr<const velmora::VioOutput>) { ++outputs; });
    fake.replay->runReplay();
    // Having nothing to play still counts as having finished. The engine is let go at that point,
    // which is why getVio returns null while the replay object itself lives on.
    EXPECT_TRUE(fake.replay->getQueueState());
    EXPECT_EQ(fake.replay->getVio(), nullptr);
    EXPECT_TRUE(fake.log->released);
    EXPECT_TRUE(fake.log->calls().empty());
    EXPECT_EQ(outputs, 0);
    EXPECT_FALSE(fake.replay->replayOneLine());
}

TEST(ReplayLifeCycle, RejectedRecordsAreDroppedAndTheEndIsFinal) {
    FakeReplay fake = buildFakeReplay(stereoFolder("filtered", 2));
    int seen = 0;
    // The filter sees a record before it is fed, and returning false drops it. Here the gyroscope
    // samples go.
    fake.replay->setRecordFilter([&](const odometry::InputRecord &record) {
        ++seen;
        return !record.gyroscope;
    });
    int steps = 0;
    while (fake.replay->replayOneLine()) ++steps;
    // Two frames make six records. A dropped record still counts as a step and replayOneLine
    // returns true for it; false is kept for the end.
    EXPECT_EQ(steps, 6);
    EXPECT_EQ(seen, 6);
    EXPECT_EQ(fake.log->names(), (std::vector<std::string>{"addAcc", "addStereoFrames", "addAcc", "addStereoFrames"}));
    // Asking again after the end has to stay harmless and give the same answer.
    EXPECT_FALSE(fake.replay->replayOneLine());
    EXPECT_FALSE(fake.replay->replayOneLine());
    EXPECT_TRUE(fake.log->released);
}

TEST(ReplayLifeCycle, StartTwiceCloseTwiceAndCloseBeforeStart) {
    {
        FakeReplay fake = buildFakeReplay(stereoFolder("close_first", 2));
        fake.replay->close();
        fake.replay->close();
        // The queue state tells that a replay has ended. This one was closed without having been
        // started, so it remains false.
        EXPECT_FALSE(fake.replay->getQueueState());
    }
    FakeReplay fake = buildFakeReplay(stereoFolder("start_twice", 4));
    fake.replay->setPlaybackSpeed(-1);
    fake.replay->startReplay();
    // The second start must not bring up another worker; the count of calls below would show a
    // recording read by two.
    fake.replay->startReplay();
    // Waits for the end before closing, because close stops the reading and could leave records
    // unfed. The number of rounds is limited, so a replay that never ends fails the check below
    // instead of blocking the test.
    for (int i = 0; i < 5000 && !fake.replay->getQueueState(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fake.replay->close();
    fake.replay->close();
    EXPECT_TRUE(fake.replay->getQueueState());
    // One worker read every record once.
    EXPECT_EQ(fake.log->calls().size(), 12u);
}

// close is called here from inside a job of the replay. It must not wait for the jobs to end,
// since it would be waiting for the very one it runs in; the second close, from the test's thread,
// comes after the end.
TEST(ReplayLifeCycle, CloseFromACallbackOnlyStopsTheReplay) {
    FakeReplay fake = buildFakeReplay(stereoFolder("close_in_callback", 20));
    fake.replay->setPlaybackSpeed(-1);
    InternalReplay *replay = fake.replay.get();
    std::atomic<int> jobs{0};
    fake.replay->setAuxiliaryCallback([&](const odometry::InputRecord &, double) {
        // The counter is atomic and takes the value 3 just once, so close is called from a single
        // job.
        if (++jobs == 3) replay->close();
    });
    fake.replay->startReplay();
    for (int i = 0; i < 5000 && !fake.replay->getQueueState(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // True although only the beginning of the recording was played: being stopped ends a replay as
    // well.
    EXPECT_TRUE(fake.replay->getQueueState());
    fake.replay->close();
    // Reading stops at the next record: the jobs already queued still run.
    EXPECT_GE(jobs.load(), 3);
    // Leaves room for five jobs already queued. The recording holds 60 records, so a close without
    // effect would go far beyond this.
    EXPECT_LE(jobs.load(), 3 + 5);
}

TEST(ReplayLifeCycle, DryRunPacesAndShowsEveryRecordButFeedsNothing) {
    FakeReplay fake = buildFakeReplay(stereoFolder("dry_run", 4));
    fake.replay->setDryRun(true);
    std::vector<double> waits;
    std::vector<bool> withFrames;
    // The second argument is the time the pacing waited before this record, in seconds.
    fake.replay->setAuxiliaryCallback([&](const odometry::InputRecord &record, double waited) {
        waits.push_back(waited);
        withFrames.push_back(static_cast<bool>(record.frames));
    });
    fake.replay->runReplay();
    EXPECT_TRUE(fake.log->calls().empty());
    // Three records for each of the four frames: the callback sees the samples too, although the
    // engine gets nothing.
    ASSERT_EQ(waits.size(), 12u);
    // Index 2 is the first frame, which sets the start of the clock and does not wait. The frames
    // at 5, 8 and 11 wait, the samples between them do not.
    for (std::size_t i = 0; i < waits.size(); ++i) {
        // Frames 0.1 s apart at speed 1: each frame after the first waits 0.1 s.
        const double expected = withFrames[i] && i > 2 ? 0.1 : 0.0;
        EXPECT_NEAR(waits[i], expected, 1e-6) << i;
    }
}

TEST(ReplayLifeCycle, InputFilterToggles) {
    const std::string folder = writeReplayFolder("toggles",
        {R"({"gps":{"latitude":60,"longitude":25,"altitude":1,"accuracy":2},"time":1.0})", gyroLine(1.1),
            R"({"gps":{"latitude":60,"longitude":25,"altitude":1,"accuracy":2},"time":1.2})"});
    // toggles lists the calls of toggleInputFilter made before the run, fed the engine calls that
    // should remain.
    struct Case {
        std::vector<int> toggles;
        std::vector<std::string> fed;
    };
    const std::vector<std::string> all{"addGnss", "addGyro", "addGnss"};
    // Kind 0 holds back the GNSS samples, and toggling it a second time lets them through again.
    // Kind 2 changes nothing for this recording, which has only GNSS and gyroscope records.
    for (const Case &c : {Case{{0}, {"addGyro"}}, Case{{0, 0}, all}, Case{{2}, all}, Case{{}, all}}) {
        FakeReplay fake = buildFakeReplay(folder);
        for (int kind : c.toggles) fake.replay->toggleInputFilter(kind);
        fake.replay->runReplay();
        EXPECT_EQ(fake.log->names(), c.fed) << c.toggles.size();
    }
}

TEST(ReplayPacing, PacesFrameRecordsToTheRecordingClock) {
    struct Case {
        const char *name;
        double speed;
        std::vector<double> frameTimes;
        std::vector<double> waits;
    };
    // Times are in seconds of the recording, waits in seconds of playback: the wait is the
    // distance to the previous frame divided by the speed, so 0.2 at half speed gives 0.4. A wait
    // of 0.5 is kept while one of 1.5 is dropped as a hole, and the clock then restarts at that
    // frame: after the jump to 10, the frame at 10.05 waits 0.05.
    const Case cases[] = {
        {"HalfSecondHoleWaited", 1.0, {0, 0.5, 0.6}, {0, 0.5, 0.1}},
        {"TenSecondHoleSkipped", 1.0, {0, 10, 10.05}, {0, 0, 0.05}},
        // 1.5 s of lead at speed 2 is a hole: the frame after it is on time.
        {"SpeedTwoThreeSecondHole", 2.0, {0, 3, 3.1}, {0, 0, 0.05}},
        {"HalfSpeed", 0.5, {0, 0.2, 0.4}, {0, 0.4, 0.4}},
        {"SpeedZeroNeverWaits", 0.0, {0, 0.5, 0.9}, {0, 0, 0}},
        {"NegativeSpeedNeverWaits", -1.0, {0, 0.5, 0.9}, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        // The test keeps a share of the clock to read the sleeps the pacer asked for, and no real
        // time has to pass.
        auto clock = std::make_shared<ManualClock>();
        ReplayPacer pacer(clock);
        odometry::InputRecord imu;
        // Far from the frame times, which start at 0. A pacer that took its start from a sample
        // and not from the first frame would get the waits below wrong.
        imu.time = 100;
        imu.gyroscope = velmora::Vector3d();
        EXPECT_EQ(pacer.pace(imu, c.speed), 0) << c.name;
        for (std::size_t i = 0; i < c.frameTimes.size(); ++i) {
            odometry::InputRecord frame;
            frame.time = c.frameTimes[i];
            // An empty list is enough: what makes this a frame record for the pacer is that the
            // field is set, not what it holds.
            frame.frames.emplace();
            EXPECT_NEAR(pacer.pace(frame, c.speed), c.waits[i], 1e-9) << c.name << " frame " << i;
            // IMU records between frames are never delayed.
            imu.time = frame.time + 0.3;
            EXPECT_EQ(pacer.pace(imu, c.speed), 0) << c.name;
        }
        // The pacer returns its wait and also sleeps. Adding up the sleeps proves that the time
        // reported was really waited; for the first case both sides are 0.6.
        double slept = 0;
        for (double s : clock->sleeps()) slept += s;
        double expected = 0;
        for (double w : c.waits) expected += w;
        EXPECT_NEAR(slept, expected, 1e-9) << c.name;
    }
}

TEST(ReplayPacing, TheSpeedIsTakenAtTheFirstFrame) {
    struct Case {
        double before;
        double after; // set while the first frame is fed
        double wait;
    };
    // The frames are 0.1 s apart, so speed 1 gives waits of 0.1 and speed 2 waits of 0.05. The new
    // speed would give about 0.033 and 0.1 instead, which tells the two apart.
    for (const Case &c : {Case{1.0, 3.0, 0.1}, Case{2.0, 1.0, 0.05}}) {
        FakeReplay fake = buildFakeReplay(stereoFolder("speed_change", 3));
        fake.replay->setPlaybackSpeed(c.before);
        InternalReplay *replay = fake.replay.get();
        std::vector<double> waits;
        fake.replay->setAuxiliaryCallback([&](const odometry::InputRecord &record, double waited) {
            // Samples are left out, since their waits say nothing about the speed. The change
            // below is therefore first made at the first frame, when the pacing has already taken
            // its speed.
            if (!record.frames) return;
            waits.push_back(waited);
            replay->setPlaybackSpeed(c.after);
        });
        fake.replay->runReplay();
        ASSERT_EQ(waits.size(), 3u);
        EXPECT_NEAR(waits[1], c.wait, 1e-6);
        EXPECT_NEAR(waits[2], c.wait, 1e-6);
    }
}

// Lines that cannot be read (a value of another type, as a recorder writes a
// NaN; no JSON at all; the file ending inside the last line) are skipped with
// a warning naming each, the replay goes on with the next line, and its
// report lists them; on both reading threads.
TEST(ReplayErrors, UnreadableLinesAreSkippedAndReported) {
    std::vector<std::string> lines;
    for (int i = 0; i < 6; ++i) lines.push_back(gyroLine(1.0 + 0.01 * i));
    lines.push_back(R"({"sensor":{"type":"gyroscope","values":[null,0.2,0.3]},"time":2.0})");
    lines.push_back(gyroLine(3.0));
    lines.push_back(R"({"sensor":{"type":"gyroscope","values":[NaN,0.2,0.3]},"time":3.5})");
    lines.push_back(gyroLine(4.0));
    lines.push_back(R"({"sensor":{"type":"gyr)");
    const std::string folder = writeReplayFolder("type_error", lines);
    // writeReplayFolder ends every line; this recording's writer stopped.
    std::filesystem::resize_file(folder + "/data.jsonl", std::filesystem::file_size(folder + "/data.jsonl") - 1);
    // Once read by the calling thread through runReplay, once by the worker that startReplay
    // brings up. The result must be the same.
    for (const bool started : {false, true}) {
        FakeReplay fake = buildFakeReplay(folder);
        const velmora::ReplayReport before = fake.replay->getReport();
        EXPECT_FALSE(before.playedToEnd);
        std::string warnings = velmora_test::captureOutput([&] {
            if (started) {
                fake.replay->startReplay();
                for (int i = 0; i < 5000 && !fake.replay->getQueueState(); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                fake.replay->close();
            } else {
                fake.replay->runReplay();
            }
        }).err;
        EXPECT_EQ(fake.log->calls().size(), 8u) << "every readable line is fed";
        EXPECT_TRUE(fake.replay->getQueueState());
        EXPECT_TRUE(fake.log->released);
        // The lines skipped are not kept as an error to be raised on closing.
        EXPECT_NO_THROW(fake.replay->close());
        for (const char *expected : {"Skipping ", "data.jsonl line 7: sensor.values[0]: expected a number, got null.",
                 "data.jsonl line 9: not valid JSON.", "data.jsonl line 11: cut short: the file ends inside it."}) {
            EXPECT_NE(warnings.find(expected), std::string::npos) << expected << "\n" << warnings;
        }
        const velmora::ReplayReport report = fake.replay->getReport();
        // Both are true at once: the reading got to the end of the file, and the file stops inside
        // a line. Skipped lines alone are enough for complete() to be false.
        EXPECT_TRUE(report.playedToEnd);
        EXPECT_TRUE(report.cutShort);
        EXPECT_EQ(report.linesSkipped, 3);
        EXPECT_EQ(report.framesSkipped, 0);
        EXPECT_FALSE(report.complete());
        std::vector<std::string> listed;
        for (const velmora::ReplayReport::Skipped &skipped : report.skipped) {
            // A line belongs to no camera, which -1 stands for. Entries with a camera are left-out
            // pictures, as in the report tests below.
            EXPECT_EQ(skipped.camera, -1);
            EXPECT_EQ(skipped.count, 1);
            listed.push_back(skipped.which + ": " + skipped.reason);
        }
        // The sorting is by text, so 11 comes before 7 and 9 in the expected list.
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, (std::vector<std::string>{"11: cut short: the file ends inside it",
                              "7: sensor.values[0]: expected a number, got null", "9: not valid JSON"}));
    }
}

// A stereo recording as its recorder writes it: frame records that say where
// their pictures are, camera 0's picture of record 4 not stored (-1, so the
// next one is at position 4), and the end line with what each stream holds.
std::string positionedStereoFolder(const std::string &name) {
    std::vector<std::string> lines;
    // The position of camera 0's picture in its stream, by frame record. From the lost picture on
    // it runs one behind the number: record 5 has its picture at position 4, while for camera 1
    // position and number agree.
    const int positions0[] = {0, 1, 2, 3, -1, 4};
    for (int k = 0; k < 6; ++k) {
        const double t = 10.0 + 0.1 * k;
        lines.push_back(gyroLine(t - 0.005));
        std::string entries;
        for (int camera = 0; camera < 2; ++camera) {
            const int position = camera == 0 ? positions0[k] : k;
            entries += std::string(camera ? "," : "") + R"({"cameraInd":)" + std::to_string(camera) +
                R"(,"colorFormat":"gray","height":48,"pictureIndex":)" + std::to_string(position) + R"(,"width":64})";
        }
        lines.push_back(R"({"frames":[)" + entries + R"(],"number":)" + std::to_string(k) + R"(,"time":)" +
            std::to_string(t) + "}");
    }
    // The end line has to agree with the records above: camera 0 stored five pictures and lost the
    // range from 4 to 4, that is frame 4 alone; camera 1 stored six.
    lines.push_back(R"({"recordingEnd":{"streams":[{"cameraInd":0,"file":"data.mkv","handedOver":5,)"
                    R"("lostFrames":[[4,4]],"stored":5},{"cameraInd":1,"file":"data2.mkv","handedOver":6,)"
                    R"("lostFrames":[],"stored":6}]},"time":10.5})");
    const std::string folder = writeReplayFolder(name, lines);
    // One picture fewer than for camera 1, numbered without a gap, as the positions above require.
    writePngStream(folder, 0, 5);
    writePngStream(folder, 1, 6);
    return folder;
}

// Frame records whose pictures are missing are skipped and reported per
// camera and reason, the IMU is fed all the same, and only what the
// recording itself says it lacks leaves the recording complete.
TEST(ReplayReport, FramesLeftOutPerCameraAndReason) {
    // damage changes the finished folder before the replay is built. fed holds the frame numbers
    // that should still reach the engine, skipped the entries of the report in order.
    struct Case {
        const char *name;
        std::function<void(const std::string &folder)> damage;
        std::vector<int> fed;
        std::int64_t framesSkipped;
        std::vector<std::string> skipped; // "camera, which: reason"
        bool complete;
    };
    const std::string absent = "no stream file data2.mkv (or .mov, .avi, .mp4, or a PNG folder frames2)";
    // Removing one picture of camera 0 costs record 2 and no other: records 3 and 5 still find
    // theirs, because pictures are matched by position. Only the intact folder is complete,
    // although it too feeds five frames of six.
    const std::vector<Case> cases = {
        {"intact", [](const std::string &) {}, {0, 1, 2, 3, 5}, 0, {"0, 4: the recording stored no picture"}, true},
        {"gap",
            [](const std::string &folder) { std::filesystem::remove(folder + "/frames1/00000002.png"); },
            {0, 1, 3, 5}, 1, {"0, 2: picture missing from frames1", "0, 4: the recording stored no picture"}, false},
        // Without its second stream a stereo recording is not replayed as
        // a mono one: every frame record is skipped.
        {"absent",
            [](const std::string &folder) { std::filesystem::remove_all(folder + "/frames2"); },
            {}, 6, {"0, 4: the recording stored no picture", "1, 0-5: " + absent}, false},
    };
    for (const Case &c : cases) {
        const std::string folder = positionedStereoFolder(std::string("report_") + c.name);
        c.damage(folder);
        FakeReplay fake = buildFakeReplay(folder);
        fake.replay->setPlaybackSpeed(-1);
        const std::string warnings = velmora_test::captureOutput([&] { fake.replay->runReplay(); }).err;
        std::vector<int> fed;
        int gyroscope = 0;
        for (const EngineCall &call : fake.log->calls()) {
            if (call.name == "addStereoFrames") fed.push_back(call.tag);
            // Adds one for a gyroscope call and zero for others.
            gyroscope += call.name == "addGyro";
        }
        EXPECT_EQ(fed, c.fed) << c.name << "\n" << warnings;
        EXPECT_EQ(gyroscope, 6) << c.name;
        const velmora::ReplayReport report = fake.replay->getReport();
        EXPECT_TRUE(report.playedToEnd) << c.name;
        EXPECT_FALSE(report.cutShort) << c.name;
        EXPECT_EQ(report.linesSkipped, 0) << c.name;
        EXPECT_EQ(report.framesSkipped, c.framesSkipped) << c.name;
        std::vector<std::string> skipped;
        std::int64_t declared = 0;
        for (const velmora::ReplayReport::Skipped &entry : report.skipped) {
            skipped.push_back(std::to_string(entry.camera) + ", " + entry.which + ": " + entry.reason);
            // Declared marks the losses the recording itself admits to. They do not stand in the
            // way of complete(), unlike a picture that should have been there.
            EXPECT_EQ(entry.declared, entry.reason == "the recording stored no picture") << entry.reason;
            if (entry.declared) declared += entry.count;
        }
        EXPECT_EQ(skipped, c.skipped) << c.name;
        // A record is counted once, however many cameras lack its picture. With the second stream
        // absent, record 4 is listed for both cameras, but the sum is 6 and not 7: it counts as
        // skipped and not as one without pictures.
        EXPECT_EQ(report.framesWithoutPictures + report.framesSkipped, static_cast<std::int64_t>(6 - c.fed.size()));
        EXPECT_EQ(declared, 1) << c.name;
        EXPECT_EQ(report.complete(), c.complete) << c.name;
    }
}

// A recording of features alone names no picture in its entries (-1): it
// has no stream to miss, and its features are fed as they were before
// entries said where pictures are.
TEST(ReplayReport, FeaturesWithoutPicturesNeedNoStream) {
    std::vector<std::string> lines;
    for (int k = 0; k < 3; ++k) {
        const double t = 10.0 + 0.1 * k;
        lines.push_back(gyroLine(t - 0.005));
        // The entry carries a feature and the picture position -1, and no PNG stream is written
        // for the folder.
        lines.push_back(R"({"frames":[{"cameraInd":0,"colorFormat":"none","features":[{"id":1,"point":[3.0,4.0]}],)"
                        R"("height":48,"pictureIndex":-1,"width":64}],"number":)" + std::to_string(k) +
                        R"(,"time":)" + std::to_string(t) + "}");
    }
    FakeReplay fake = buildFakeReplay(writeReplayFolder("features_alone", lines, kReplayStereoCalibration,
        "useStereo: false\n"));
    fake.replay->setPlaybackSpeed(-1);
    const std::string warnings = velmora_test::captureOutput([&] { fake.replay->runReplay(); }).err;
    int features = 0;
    for (const EngineCall &call : fake.log->calls()) features += call.name == "addMonoFeatures";
    EXPECT_EQ(features, 3) << warnings;
    EXPECT_EQ(warnings.find("stream file"), std::string::npos) << warnings;
    // In the stereo recording above a position of -1 made a record one without pictures. Here the
    // record has features to feed, so it counts as neither skipped nor lacking anything.
    EXPECT_EQ(fake.replay->getReport().framesSkipped + fake.replay->getReport().framesWithoutPictures, 0);
}

// An error inside a job (here the engine refusing a frame) is raised by the
// reading thread, also when it is one of the last jobs.
TEST(ReplayErrors, AJobErrorIsRaisedEvenFromTheLastJobs) {
    // With a single frame the failing job is among the last, when there may be no further record
    // at which the reading thread could notice it; with eight, there is still plenty to read.
    for (const int frames : {1, 8}) {
        FakeReplay fake = buildFakeReplay(stereoFolder("job_error", frames));
        fake.log->onFrame = [](const EngineCall &call) {
            if (call.tag == 0) throw std::runtime_error("refused frame 0");
        };
        fake.replay->setPlaybackSpeed(-1);
        // The inner handler checks the text and throws the same exception on, since EXPECT_THROW
        // looks at the type alone.
        EXPECT_THROW(
            {
                try {
                    fake.replay->runReplay();
                } catch (const std::runtime_error &e) {
                    EXPECT_STREQ(e.what(), "refused frame 0");
                    throw;
                }
            },
            std::runtime_error)
            << frames;
        // After an error the replay counts as ended and cannot be resumed, even if records remain.
        EXPECT_TRUE(fake.replay->getQueueState());
        EXPECT_FALSE(fake.replay->replayOneLine());
    }
}

} // namespace

} // namespace test_replay
