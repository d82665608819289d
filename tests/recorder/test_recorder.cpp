// The recording folder as a whole: what reaches it from several threads, how
// an independent JSON reader sees data.jsonl, a recording made the way the
// engine makes one, and what happens when files or encoders fail.

#include "recorder/recorder.hpp"

#include "api/output.hpp"
#include "support/log_capture.hpp"
#include "support/recording_files.hpp"
#include "support/scene_renderer.hpp"
#include "support/test_data.hpp"
#include "support/video_tools.hpp"

#include "core/util/child_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace test_recorder {

namespace {

using recorder::Recorder;
using velmora::ColorFormat;
namespace fs = std::filesystem;

const std::string kHeaderLine = "{\"version\":\"1.0.0\"}\n";

// Counts matches by searching again from one character past each hit, so overlapping matches count
// too: "aa" is found twice in "aaa".
std::size_t countOf(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A recorder that gets no input still writes its header, but opens no stream file, adds no
// recordingEnd line and warns of nothing. The folder is nested, so create() also has to make the
// missing parent.
TEST(Recorder, WithoutInputLeavesTheHeaderAlone) {
    const std::string folder = velmora_test::scratchFolder() + "/new/recording";
    const velmora_test::CapturedOutput output = velmora_test::captureOutput([&] {
        // Destroyed as the lambda returns, still inside the capture, so anything printed on
        // closing would show up in output.err.
        auto recorder = Recorder::create(folder, velmora_test::rawStreamParameters());
    });
    EXPECT_EQ(velmora_test::readBinaryFile(folder + "/data.jsonl"), kHeaderLine);
    EXPECT_EQ(velmora_test::listTree(folder), std::set<std::string>{"data.jsonl"});
    EXPECT_EQ(output.err, "");
}

TEST(Recorder, KeepsEveryLineOfTwoThreadsInTheirOrder) {
    const std::string folder = velmora_test::scratchFolder();
    constexpr int kPerThread = 5000;
    const std::vector<std::string> lines = velmora_test::recordAndRead(folder, [&](Recorder &r) {
        // The first value names the thread and the second counts its samples, which lets each line
        // be traced back to its sender. The time is no help here, as both threads use the same
        // times.
        auto feed = [&r](double thread) {
            for (int i = 0; i < kPerThread; ++i) r.recordGyro(i, {thread, double(i), 0});
        };
        std::thread first(feed, 1.0);
        std::thread second(feed, 2.0);
        first.join();
        second.join();
        // Destroyed at once: queued lines must still be written.
    });
    ASSERT_EQ(lines.size(), 2u * kPerThread);
    // Indexed by the thread number 1 or 2; slot 0 stays unused. The assertion on the thread below
    // comes before the lookup and keeps the index inside the array.
    int next[3] = {0, 0, 0};
    for (const std::string &line : lines) {
        const nlohmann::json values = nlohmann::json::parse(line).at("sensor").at("values");
        const int thread = values[0].get<int>();
        ASSERT_TRUE(thread == 1 || thread == 2) << line;
        ASSERT_EQ(values[1].get<double>(), next[thread]) << line;
        ++next[thread];
    }
}

// Python's json module reads every line; keys are in ascending byte order in
// every object; random doubles read back to the same bits.
TEST(Recorder, AnIndependentReaderReadsEveryLineExactly) {
    const std::string python = "/usr/bin/python3";
    if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << python << " is not installed";
    const std::string folder = velmora_test::scratchFolder();
    std::mt19937_64 random(20240611);
    std::vector<double> values;
    // 10002 is 3 x 3334: the loop below takes three values a step without running past the end and
    // writes the 3334 gyroscope lines counted at the end.
    while (values.size() < 10002) {
        // Raw 64-bit patterns reach very small and very large exponents alike, which a uniform
        // range would hardly do. NaN and infinity are left out because JSON has no numbers for
        // them.
        const std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (std::isfinite(value)) values.push_back(value);
    }
    // Edge cases the random draw would hardly hit: a zero whose sign must survive, the smallest
    // positive double, and a value written with an exponent, as 1e+16.
    values[0] = -0.0;
    values[1] = 5e-324;
    values[2] = 1e16;

    const std::vector<std::uint8_t> gray(8, 1);
    velmora_test::recordAndRead(folder, [&](Recorder &r) {
        for (std::size_t i = 0; i < values.size(); i += 3) {
            r.recordGyro(double(i), {values[i], values[i + 1], values[i + 2]});
        }
        r.recordAcc(1, {0.1, 0.2, 0.3});
        r.recordAltitude(2, 0.1f);
        r.recordGnss(3, {60, 25, 10}, {}, 1);
        r.recordVps(4, {{{0, 0, 1}, {1, 2, 3}}});
        r.recordExternalPose({5, {}, {}}, {}, 0.1);
        r.recordPose("groundTruth", {6, {}, {}});
        r.recordStereoFrame(7, 4, 2, gray.data(), nullptr, nullptr, nullptr, ColorFormat::GRAY, 30);
        // The depth picture is missing, and that makes the recorder write the one dropped-frame
        // line counted below in front of this record.
        r.recordRGBDFrame(8, 4, 2, 2, 2, gray.data(), nullptr, ColorFormat::GRAY, ColorFormat::GRAY16, 0.001, 30, true);
        // In byte order the keys come out as B, _, a, b and then the accented letter, whose first
        // byte is 0xc3. Upper case sorts before the underscore and lower case after it. The nested
        // objects repeat the test at depth.
        r.recordJson({{"b", 1}, {"B", 2}, {"_", 3}, {"\xc3\xa9", 4}, {"a", {{"z", 1}, {"Z", {{"y", 2}, {"Y", 3}}}}}});
        r.recordJson({{"time", 9.5}, {"trigger", {{"tag", 7}}}});
        r.recordJsonString(R"(["text", "\u00e9\n", null])");
        // The line feed between the tokens must not reach the file, or the reader would see two
        // broken lines. The keys are also out of order here, and the script accepts them only once
        // sorted.
        r.recordJsonString("{\"multi\":\n\"line\", \"first\": true}");
        auto output = std::make_shared<api::InternalAPI::Output>();
        output->pose.time = 10;
        r.recordVioOutput(output);
    });

    const std::string expectedPath = folder + "/expected.txt";
    {
        std::FILE *out = std::fopen(expectedPath.c_str(), "w");
        ASSERT_NE(out, nullptr);
        // %a prints the exact value in hexadecimal, so the reference does not depend on a second
        // decimal conversion.
        for (double value : values) std::fprintf(out, "%a\n", value);
        std::fclose(out);
    }
    // The hook receives the pairs in file order, before a dict could hide a repeated key, and
    // sorts by UTF-8 bytes. Values are compared as hex text because -0.0 and 0.0 are equal as
    // numbers. A failed check passes a text to sys.exit, which prints it to the error output and
    // ends with status 1.
    const std::string script = R"PY(
import json, sys
def hook(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys, key=lambda k: k.encode('utf-8')) or len(set(keys)) != len(keys):
        sys.exit('keys out of order: %r' % keys)
    return dict(pairs)
data = open(sys.argv[1], 'rb').read()
if not data.endswith(b'\n'):
    sys.exit('no line feed at the end')
values = []
lines = data.split(b'\n')[:-1]
for line in lines:
    record = json.loads(line.decode('utf-8'), object_pairs_hook=hook)
    if isinstance(record, dict) and isinstance(record.get('sensor'), dict) and record['sensor']['type'] == 'gyroscope':
        values += record['sensor']['values']
expected = [float.fromhex(text) for text in open(sys.argv[2]).read().split()]
mismatched = [(a.hex(), b.hex()) for a, b in zip(values, expected) if a.hex() != b.hex()]
if len(values) != len(expected) or mismatched:
    sys.exit('values differ: %d read, %d expected, first differences %r' % (len(values), len(expected), mismatched[:3]))
print(len(lines))
)PY";
    // -S: the standard library is all the script needs, and looking
    // through the site folders can take longer than the whole test.
    const util::CommandOutput result = util::runCommandCapturingOutput(
        {python, "-S", "-c", script, folder + "/data.jsonl", expectedPath}, util::ChildStream::INHERIT);
    EXPECT_TRUE(result.status.success()) << result.status.describe();
    // Header, 3334 gyroscope lines, 13 records, one dropped frame and the
    // recording's end.
    EXPECT_EQ(result.output, "3350\n");
}

// What the engine does with a recording folder: a short-lived recorder for
// the copies, then the engine's own one fed with IMU samples, stereo frames
// at 30 fps with the camera's intrinsics, triggers and outputs.
TEST(Recorder, ARecordingMadeTheWayTheEngineCallsTheRecorder) {
    VELMORA_REQUIRE_FFMPEG();
    const std::string folder = velmora_test::scratchFolder() + "/session/one";
    fs::remove_all(folder); // a new folder, as for a first recording
    const std::string calibration = R"({"cameras":[{"focalLengthX":140.0}],"imuToCameras":[]})";
    const std::string configuration = "useStereo: true\nuseSlam: false";
    const odometry::Parameters parameters; // encoded streams, "libx264 -crf 15" in "mkv"

    const std::vector<velmora_test::RigCamera> rig = velmora_test::makePinholeRig(160, 120, 140.0, 0.08);
    velmora_test::TrajectoryOptions motion;
    motion.seed = 3;
    motion.frameCount = 12;
    motion.frameRate = 30.0;
    const velmora_test::SceneRenderer renderer;
    const auto frameSets = renderer.renderSequence(rig, velmora_test::makeTrajectory(motion));
    // The centre of a 160 x 120 picture when pixel centres have whole coordinates: (160 - 1) / 2 =
    // 79.5 and (120 - 1) / 2 = 59.5.
    const recorder::Intrinsics intrinsics{140.0, 140.0, 79.5, 59.5};
    constexpr int kImuPerFrame = 10;

    const velmora_test::CapturedOutput output = velmora_test::captureOutput([&] {
        {
            // The scope closes this recorder before the next one opens the same folder. It leaves
            // a data.jsonl with just the header, which must not count as a recording being
            // replaced: the check for warnings below would fail.
            auto copies = Recorder::create(folder, parameters);
            copies->writeCalibration(calibration);
            copies->writeVioConfig(configuration);
        }
        auto recorder = Recorder::create(folder, parameters);
        int tag = 0;
        for (const velmora_test::RenderedFrameSet &frameSet : frameSets) {
            for (int j = 0; j < kImuPerFrame; ++j) {
                // Ten samples spread evenly from the frame's time, 1/300 s apart; the last, 9/300
                // s in, still comes before the next frame at 10/300 s.
                const double time = frameSet.time + j / (30.0 * kImuPerFrame);
                recorder->recordAcc(time, {0.1, -9.81, 0.05 * j});
                recorder->recordGyro(time, {0.01 * j, 0.02, -0.03});
            }
            const cv::Mat &left = frameSet.images.at(0);
            const cv::Mat &right = frameSet.images.at(1);
            // recordStereoFrame() is given a size but no row stride, so the rows must follow each
            // other without padding. A failed assertion here leaves the lambda, not the whole
            // test.
            ASSERT_TRUE(left.isContinuous() && right.isContinuous());
            recorder->recordStereoFrame(frameSet.time, left.cols, left.rows, left.data, right.data, &intrinsics,
                &intrinsics, ColorFormat::GRAY, 30.0);
            // Tags 0, 4 and 8 of the 12 frames get a trigger, the three expected below.
            if (tag % 4 == 0) recorder->recordJson({{"time", frameSet.time}, {"trigger", {{"tag", tag}}}});
            auto vioOutput = std::make_shared<api::InternalAPI::Output>();
            vioOutput->pose.time = frameSet.time;
            vioOutput->tag = tag++;
            recorder->recordVioOutput(vioOutput);
        }
    });
    EXPECT_EQ(output.err.find("Velmora WARN"), std::string::npos) << output.err;

    EXPECT_EQ(velmora_test::listTree(folder),
        (std::set<std::string>{"calibration.json", "vio_config.yaml", "data.jsonl", "data.mkv", "data2.mkv"}));
    EXPECT_EQ(velmora_test::readBinaryFile(folder + "/calibration.json"), calibration + "\n");
    EXPECT_EQ(velmora_test::readBinaryFile(folder + "/vio_config.yaml"), configuration + "\n");

    const std::vector<std::string> lines = velmora_test::readLines(folder + "/data.jsonl");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0] + "\n", kHeaderLine);
    int frameRecords = 0;
    int imuLines = 0;
    int triggers = 0;
    int outputs = 0;
    // Sorts the lines after the header into kinds by their keys. A line of no known kind fails, so
    // a new record type has to be added here too.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const nlohmann::json record = nlohmann::json::parse(lines[i]);
        EXPECT_FALSE(record.contains("droppedFrame")) << lines[i];
        if (record.contains("frames")) {
            EXPECT_EQ(record.at("number").get<int>(), frameRecords) << lines[i];
            ++frameRecords;
            ASSERT_EQ(record.at("frames").size(), 2u);
            for (const auto &entry : record.at("frames")) {
                EXPECT_EQ(entry.at("cameraParameters").at("principalPointX").get<double>(), 79.5);
                EXPECT_EQ(entry.at("colorFormat"), "gray");
                EXPECT_EQ(entry.at("width").get<int>(), 160);
            }
        } else if (record.contains("sensor")) {
            ++imuLines;
        } else if (record.contains("trigger")) {
            ++triggers;
        } else if (record.contains("position") && record.contains("status")) {
            ++outputs;
        } else if (record.contains("recordingEnd")) {
            EXPECT_EQ(i, lines.size() - 1) << "the end comes last";
            // Both streams read back whole.
            EXPECT_EQ(record.at("recordingEnd").at("streams"),
                nlohmann::json::parse(R"([{"cameraInd":0,"file":"data.mkv","handedOver":12,"lostFrames":[],)"
                                      R"("stored":12},{"cameraInd":1,"file":"data2.mkv","handedOver":12,)"
                                      R"("lostFrames":[],"stored":12}])"));
        } else {
            ADD_FAILURE() << "unexpected line " << lines[i];
        }
    }
    EXPECT_EQ(frameRecords, motion.frameCount);
    EXPECT_EQ(imuLines, 2 * kImuPerFrame * motion.frameCount);
    EXPECT_EQ(triggers, 3);
    EXPECT_EQ(outputs, motion.frameCount);

    for (const char *stream : {"data.mkv", "data2.mkv"}) {
        int frames = 0;
        int width = 0;
        int height = 0;
        ASSERT_TRUE(velmora_test::ffprobeCount(folder + "/" + stream, &frames, &width, &height)) << stream;
        EXPECT_EQ(frames, frameRecords) << stream;
        EXPECT_EQ(width, 160);
        EXPECT_EQ(height, 120);
    }
}

// The warning depends on the content of data.jsonl, not on its presence: it comes only when there
// is a line after the header.
TEST(Recorder, WarnsWhenItReplacesARecording) {
    const std::string folder = velmora_test::scratchFolder();
    const odometry::Parameters parameters = velmora_test::rawStreamParameters();
    auto warningsOfNewRecorder = [&] {
        return velmora_test::captureOutput([&] { auto recorder = Recorder::create(folder, parameters); }).err;
    };
    // A folder with a header-only data.jsonl (what the engine's short-lived
    // recorder leaves) is no recording yet.
    EXPECT_EQ(warningsOfNewRecorder(), "");
    EXPECT_EQ(warningsOfNewRecorder(), "");
    {
        auto recorder = Recorder::create(folder, parameters);
        recorder->recordGyro(1, {});
    }
    EXPECT_EQ(warningsOfNewRecorder(),
        "Velmora WARN: " + folder + "/data.jsonl already holds a recording; it is replaced by the new one.\n");
    EXPECT_EQ(velmora_test::readBinaryFile(folder + "/data.jsonl"), kHeaderLine);
}

struct UnusableFolderCase {
    const char *name;
    std::function<std::string(const std::string &scratch)> prepare; // returns the folder to record into
};

class UnusableFolder : public testing::TestWithParam<UnusableFolderCase> {};

TEST_P(UnusableFolder, MakesCreateThrow) {
    const std::string scratch = velmora_test::scratchFolder();
    const std::string folder = GetParam().prepare(scratch);
    const odometry::Parameters parameters = velmora_test::rawStreamParameters();
    try {
        Recorder::create(folder, parameters);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()).rfind("Couldn't open file in " + folder + ": ", 0), 0u) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Recorder, UnusableFolder,
    testing::Values(
        // Tests run as root too, where permission bits do not stop a write:
        // a regular file in the path does.
        UnusableFolderCase{"BelowAFile",
            [](const std::string &scratch) {
                // The temporary stream closes the file at the end of the statement. A path that
                // goes through this regular file cannot be made into a folder.
                std::ofstream(scratch + "/file") << "x";
                return scratch + "/file/recording";
            }},
        UnusableFolderCase{"DirectoryInPlaceOfTheLog",
            [](const std::string &scratch) {
                // The folder itself is usable here; only opening data.jsonl fails, because a
                // directory has taken its name.
                fs::create_directories(scratch + "/recording/data.jsonl");
                return scratch + "/recording";
            }}),
    [](const testing::TestParamInfo<UnusableFolderCase> &info) { return std::string(info.param.name); });

// A different exception type from the one for unusable folders: invalid_argument is no
// runtime_error, so a handler for failing files does not catch it.
TEST(Recorder, EmptyFolderIsRefused) {
    EXPECT_THROW(Recorder::create("", velmora_test::rawStreamParameters()), std::invalid_argument);
}

// A file-size limit stops data.jsonl part way: the writer warns once, cuts
// the file back to whole lines, and the summary counts the lines lost. Run in
// a child process so that the limit does not reach the test runner.
TEST(RecorderDeathTest, FileSizeLimitLosesLinesWithWarnings) {
    const std::string folder = velmora_test::scratchFolder();
    // Bytes per file. A line here takes 69 to 71 bytes with its line feed, so after the 20-byte
    // header some 57 of the 200 lines fit.
    constexpr rlim_t kLimit = 4000;
    auto recordWithLimit = [&] {
        const rlimit limit{kLimit, kLimit};
        // Exit code 3 tells a failed set-up from the expected 0. Past the limit the system raises
        // SIGXFSZ, which by default ends the process, so exit code 0 also shows that the recorder
        // got a write error instead.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
        {
            // The scope is needed because _Exit() runs no destructors: the recorder has to finish
            // its queue and print the summary first.
            auto recorder = Recorder::create(folder, velmora_test::rawStreamParameters());
            for (int i = 0; i < 200; ++i) recorder->recordGyro(i, {0.125, 0.25, 0.5});
        }
        std::_Exit(0);
    };
    EXPECT_EXIT(recordWithLimit(), testing::ExitedWithCode(0),
        "Velmora WARN: Could not write .*data.jsonl \\(File too large\\): this line and every later line of the "
        "recording are lost\\..*The recording in .* is incomplete:.*lines of data.jsonl were lost");
    const std::string content = velmora_test::readBinaryFile(folder + "/data.jsonl");
    ASSERT_FALSE(content.empty());
    EXPECT_LE(content.size(), kLimit);
    EXPECT_EQ(content.back(), '\n') << "the file ends with a whole line";
    const std::vector<std::string> lines = velmora_test::readLines(folder + "/data.jsonl");
    EXPECT_GT(lines.size(), 10u);
    EXPECT_LT(lines.size(), 201u);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Times 0, 1, 2 and so on without a gap show that lines are lost from the end only.
        EXPECT_EQ(nlohmann::json::parse(lines[i]).at("time").get<double>(), double(i - 1)) << lines[i];
    }
}

// Directories where a configuration copy and a descriptor file should go.
TEST(Recorder, FilesThatCannotBeWrittenAreReportedAndCounted) {
    const std::string folder = velmora_test::scratchFolder();
    fs::create_directories(folder + "/calibration.json");
    fs::create_directories(folder + "/freak1/00000000.bin");
    fs::create_directories(folder + "/freak1/00000001.bin");
    const std::vector<std::uint8_t> gray(8, 1);
    velmora::InputFreakFeature feature;
    // The frame points to extra and extra to feature, so both must live until the last
    // recordFrameSet() call has returned.
    const velmora::InputFreakFeatures extra{&feature, 1};
    velmora::InputFrame frame{gray.data(), 4, 2, 0, ColorFormat::GRAY, false, 1.0f, nullptr, 0, &extra,
        velmora::INPUT_EXTRA_DATA_FREAK};
    std::vector<std::string> lines;
    const velmora_test::CapturedOutput output = velmora_test::captureOutput([&] {
        lines = velmora_test::recordAndRead(folder, [&](Recorder &r) {
            r.writeCalibration("{}");
            r.writeVioConfig("a: 1");
            // The record number names the descriptor file, so these three sets want 00000000.bin
            // to 00000002.bin.
            for (int i = 0; i < 3; ++i) r.recordFrameSet({&frame, 1, double(i), 0}, 30);
        });
    });
    const std::string &err = output.err;
    EXPECT_NE(err.find("Velmora WARN: Could not write " + folder + "/calibration.json (Is a directory); the "
                                                                   "recording has no copy of it."),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("Velmora WARN: Could not write the descriptor file " + folder +
                  "/freak1/00000000.bin (Is a directory)"),
        std::string::npos)
        << err;
    EXPECT_EQ(err.find("00000001.bin"), std::string::npos) << "only the first descriptor file is reported";
    EXPECT_NE(err.find("The recording in " + folder + " is incomplete:"), std::string::npos) << err;
    EXPECT_NE(err.find("2 descriptor files were not written"), std::string::npos) << err;
    EXPECT_NE(err.find("1 configuration copies were not written"), std::string::npos) << err;

    // One failure does not stop the rest: the other copy and the third descriptor file, one record
    // of 78 bytes, are there.
    EXPECT_EQ(velmora_test::readBinaryFile(folder + "/vio_config.yaml"), "a: 1\n");
    EXPECT_EQ(velmora_test::readBinaryFile(folder + "/freak1/00000002.bin").size(), 78u);
    ASSERT_EQ(lines.size(), 4u) << "three frame sets and the recording's end";
    // The record names the descriptor file even though it could not be written, so the path is no
    // proof that the file exists.
    EXPECT_NE(lines[0].find(R"("descriptorPath":"freak1/00000000.bin")"), std::string::npos) << lines[0];
}

// An encoder killed in the middle of a recording: the lines go on, every
// stereo input after the failure is marked as a dropped frame before its
// record, and the recording's end and the summary name every frame whose
// picture of that stream is not in the file: the refused ones and those the
// encoder took with it.
TEST(Recorder, KilledEncoderMarksEveryLaterPicture) {
    VELMORA_REQUIRE_FFMPEG();
    const std::string folder = velmora_test::scratchFolder();
    odometry::Parameters parameters;
    parameters.odometry.videoEncoderOptions = "ffv1";
    const std::vector<std::uint8_t> picture(64 * 48, 77);
    std::vector<std::string> lines;
    const velmora_test::CapturedOutput output = velmora_test::captureOutput([&] {
        {
            auto recorder = Recorder::create(folder, parameters);
            auto stereo = [&](double time) {
                recorder->recordGyro(time, {0, 0, 0});
                recorder->recordStereoFrame(
                    time, 64, 48, picture.data(), picture.data(), nullptr, nullptr, ColorFormat::GRAY, 30);
            };
            for (int i = 0; i < 3; ++i) stereo(i);
            // The path of data2.mkv does not contain that of data.mkv, so the search finds the
            // left encoder alone.
            const std::vector<int> encoders = velmora_test::childrenMentioning(folder + "/data.mkv");
            ASSERT_EQ(encoders.size(), 1u);
            // The next input may come only after the encoder is really gone. Otherwise picture 3
            // could still be accepted and the expected "drop 3" would be missing.
            ASSERT_TRUE(velmora_test::killAndAwaitClosedFiles(encoders[0]));
            for (int i = 3; i < 7; ++i) stereo(i);
        }
        lines = velmora_test::readLines(folder + "/data.jsonl");
    });
    // Header, then per input a gyroscope line, a dropped-frame line once the
    // left stream has failed, and the frame record; then the end.
    std::vector<std::string> kinds;
    nlohmann::json end;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const nlohmann::json record = nlohmann::json::parse(lines[i]);
        // Dropped lines are labelled by time and frame records by number. Both agree here because
        // input i is recorded at time i.
        if (record.contains("droppedFrame")) {
            kinds.push_back("drop " + std::to_string(record.at("time").get<int>()));
        } else if (record.contains("frames")) {
            kinds.push_back("frame " + std::to_string(record.at("number").get<int>()));
        } else if (record.contains("recordingEnd")) {
            kinds.push_back("end");
            end = record.at("recordingEnd");
        } else {
            kinds.push_back("imu");
        }
    }
    // The dropped-frame line comes before the record of the same input. That record is still
    // written under the next number, as the right picture is stored.
    const std::vector<std::string> expected = {"imu", "frame 0", "imu", "frame 1", "imu", "frame 2", "imu", "drop 3",
        "frame 3", "imu", "drop 4", "frame 4", "imu", "drop 5", "frame 5", "imu", "drop 6", "frame 6", "end"};
    EXPECT_EQ(kinds, expected);

    // Stream 0 took frames 0-2 and lost at least the four refused ones;
    // whatever of the first three the file lacks is lost too.
    const nlohmann::json &left = end.at("streams").at(0);
    EXPECT_EQ(left.at("file"), "data.mkv");
    EXPECT_EQ(left.at("handedOver"), 3);
    // How many of the three accepted pictures reach the file depends on the moment of the kill, so
    // 0 to 3 are allowed and the values below are derived from it.
    const int stored = left.at("stored");
    ASSERT_LE(stored, 3);
    // Ranges include both ends. With stored = 1, frames 1 and 2 went down with the encoder and 3
    // to 6 were refused, which joins into the single range [[1,6]].
    const nlohmann::json lost = stored == 3 ? nlohmann::json::parse("[[3,6]]")
                                            : nlohmann::json::array({nlohmann::json::array({stored, 6})});
    EXPECT_EQ(left.at("lostFrames"), lost) << end;
    EXPECT_EQ(left.at("problem"), "ffmpeg ended with signal 9 (SIGKILL)");
    EXPECT_EQ(end.at("streams").at(1),
        nlohmann::json::parse(R"({"cameraInd":1,"file":"data2.mkv","handedOver":7,"lostFrames":[],"stored":7})"));

    EXPECT_NE(output.err.find("The recording in " + folder + " is incomplete:"), std::string::npos) << output.err;
    // With stored = 2 this begins "5 pictures of data.mkv are missing, those of frames 2-6 (3
    // handed over, 2 in the file": seven inputs less the two stored.
    const std::string summary = std::to_string(7 - stored) + " pictures of data.mkv are missing, those of frames " +
        std::to_string(stored) + "-6 (3 handed over, " + std::to_string(stored) +
        " in the file; ffmpeg ended with signal 9 (SIGKILL))";
    EXPECT_NE(output.err.find(summary), std::string::npos) << output.err;
    EXPECT_EQ(output.err.find("data2.mkv are missing"), std::string::npos) << output.err;
    // Four pictures were refused, but the failure of the stream is reported once.
    EXPECT_EQ(countOf(output.err, "Recording stream " + folder + "/data.mkv failed"), 1u) << output.err;
}

} // namespace

} // namespace test_recorder
