// Faults injected into real recordings the way a user meets them: the
// ffmpeg encoder of one stream killed or stopped in the middle of a
// recording, a stream file cut short, zeroed or damaged in the middle
// afterwards. Each picture's content encodes its frame number, so every
// picture the replay feeds can be checked against the frame record it is fed
// with. Every case checks the accounting: the recording's end line and the
// replay together account for every frame record (its pictures fed, or the
// record named as lost), the IMU samples are all there, and a shift of
// pictures onto the wrong records never happens.

#include "recorder/recorder.hpp"
#include "replay/video_input.hpp"

#include "codegen/parameters.hpp"

#include "support/log_capture.hpp"
#include "support/replay_fixture.hpp"
#include "support/test_data.hpp"
#include "support/video_tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace test_recording_faults {

namespace {

using velmora_test::FakeReplay;
using Json = nlohmann::json;

constexpr int kWidth = 64;
constexpr int kHeight = 48;
// Pictures are 8 x 4 blocks of 8 x 12 pixels: 16 blocks carry the bits of
// the frame number, 16 more its complement, so that a picture mixed from
// two frames (concealment) reads as no number rather than as another one.
constexpr int kBlockWidth = 8;
constexpr int kBlockHeight = 12;

cv::Mat codedPicture(int number) {
    cv::Mat picture(kHeight, kWidth, CV_8UC1);
    const std::uint32_t code = (std::uint32_t(~number & 0xffff) << 16) | std::uint32_t(number & 0xffff);
    for (int bit = 0; bit < 32; ++bit) {
        const int column = bit % 8;
        const int row = bit / 8;
        picture(cv::Rect(column * kBlockWidth, row * kBlockHeight, kBlockWidth, kBlockHeight))
            .setTo((code >> bit) & 1 ? 220 : 30);
    }
    return picture;
}

// The frame number a fed picture carries; nullopt when it carries none.
std::optional<int> readNumber(const std::uint8_t *pixels, int width, int height, velmora::ColorFormat format) {
    if (!pixels || width != kWidth || height != kHeight) return std::nullopt;
    const int channels = format == velmora::ColorFormat::GRAY ? 1 : 3;
    std::uint32_t code = 0;
    for (int bit = 0; bit < 32; ++bit) {
        // The middle of the block, away from the blur at its edges.
        const int x0 = (bit % 8) * kBlockWidth + 2;
        const int y0 = (bit / 8) * kBlockHeight + 3;
        int sum = 0;
        for (int y = y0; y < y0 + kBlockHeight - 6; ++y) {
            for (int x = x0; x < x0 + kBlockWidth - 4; ++x) sum += pixels[(y * width + x) * channels];
        }
        const int mean = sum / ((kBlockHeight - 6) * (kBlockWidth - 4));
        if (mean > 90 && mean < 160) return std::nullopt;
        if (mean >= 160) code |= 1u << bit;
    }
    if ((code >> 16) != (~code & 0xffff)) return std::nullopt;
    return static_cast<int>(code & 0xffff);
}

// ------------------------------------------------------------ recording

struct RecordingPlan {
    int frames = 120;
    std::string encoderOptions = "libx264 -crf 15";
    double stallSeconds = 2.0;
    // Called before the frame with that number is recorded.
    std::function<void(int frame, const std::string &folder)> beforeFrame;
};

constexpr double kFrameRate = 30.0;

double frameTime(int frame) { return 100.0 + frame / kFrameRate; }

// A stereo recording: per frame a gyroscope and an accelerometer sample,
// then both pictures (the same coded picture in either stream). Returns
// what the recorder printed.
std::string makeRecording(const std::string &folder, const RecordingPlan &plan) {
    odometry::Parameters parameters;
    parameters.odometry.videoEncoderOptions = plan.encoderOptions;
    parameters.odometry.videoEncoderStallSeconds = plan.stallSeconds;
    return velmora_test::captureOutput([&] {
        auto recorder = recorder::Recorder::create(folder, parameters);
        recorder->writeCalibration(velmora_test::kReplayStereoCalibration);
        for (int frame = 0; frame < plan.frames; ++frame) {
            if (plan.beforeFrame) plan.beforeFrame(frame, folder);
            const double t = frameTime(frame);
            recorder->recordGyro(t - 0.002, {0.01 * frame, 0, 0});
            recorder->recordAcc(t - 0.001, {0, 9.81, 0.01 * frame});
            const cv::Mat picture = codedPicture(frame);
            recorder->recordStereoFrame(t, kWidth, kHeight, picture.data, picture.data, nullptr, nullptr,
                velmora::ColorFormat::GRAY, kFrameRate);
        }
    }).err;
}

std::vector<Json> recordingLines(const std::string &folder) {
    std::vector<Json> lines;
    std::ifstream in(folder + "/data.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
}

// What the recording says about one stream.
struct StreamAccount {
    std::set<int> lost;      // frame records whose picture the file lacks (end line)
    std::uint64_t handedOver = 0;
    std::uint64_t stored = 0;
    std::string problem;
};

std::map<int, StreamAccount> streamAccounts(const std::vector<Json> &lines) {
    std::map<int, StreamAccount> accounts;
    EXPECT_TRUE(lines.back().contains("recordingEnd")) << "the end line is the last line";
    for (const Json &stream : lines.back().at("recordingEnd").at("streams")) {
        StreamAccount &account = accounts[stream.at("cameraInd").get<int>()];
        account.handedOver = stream.at("handedOver").get<std::uint64_t>();
        account.stored = stream.at("stored").get<std::uint64_t>();
        account.problem = stream.value("problem", "");
        for (const Json &range : stream.at("lostFrames")) {
            for (int frame = range.at(0).get<int>(); frame <= range.at(1).get<int>(); ++frame) {
                account.lost.insert(frame);
            }
        }
    }
    return accounts;
}

// The recording's own account: every frame record is there once, with its
// samples; per stream, the pictures handed over, stored and lost add up,
// and every record whose picture was not handed over is among the lost.
std::map<int, StreamAccount> checkRecording(const std::string &folder, int frames) {
    const std::vector<Json> lines = recordingLines(folder);
    int gyroscope = 0;
    int accelerometer = 0;
    std::vector<int> numbers;
    std::map<int, std::set<int>> notHandedOver;
    std::map<int, std::set<int>> handedOverFrames;
    for (const Json &line : lines) {
        if (line.contains("sensor")) {
            const std::string type = line.at("sensor").at("type");
            gyroscope += type == "gyroscope";
            accelerometer += type == "accelerometer";
        }
        if (!line.contains("frames")) continue;
        const int number = line.at("number");
        numbers.push_back(number);
        for (const Json &entry : line.at("frames")) {
            const int stream = entry.at("cameraInd");
            const int position = entry.at("pictureIndex");
            (position < 0 ? notHandedOver : handedOverFrames)[stream].insert(number);
        }
    }
    EXPECT_EQ(gyroscope, frames) << "no IMU line is lost";
    EXPECT_EQ(accelerometer, frames);
    std::vector<int> expected(frames);
    for (int i = 0; i < frames; ++i) expected[i] = i;
    EXPECT_EQ(numbers, expected) << "every frame record, in order";

    const std::map<int, StreamAccount> accounts = streamAccounts(lines);
    EXPECT_EQ(accounts.size(), 2u);
    for (const auto &[stream, account] : accounts) {
        EXPECT_EQ(account.handedOver, handedOverFrames[stream].size()) << "stream " << stream;
        for (int frame : notHandedOver[stream]) EXPECT_TRUE(account.lost.count(frame)) << stream << " " << frame;
        EXPECT_EQ(account.lost.size(), notHandedOver[stream].size() + (account.handedOver - account.stored))
            << "lost = refused + handed over but not in the file, stream " << stream;
    }
    return accounts;
}

// ------------------------------------------------------------ replay

struct ReplayAccount {
    // Frame records fed, by their number; per camera, the frame numbers
    // the replay reported skipped.
    std::set<int> fed;
    std::map<int, std::set<int>> skipped;
    int gyroscope = 0;
    int accelerometer = 0;
    // Fed pictures whose content is not their record's frame number.
    std::vector<std::string> misplaced;
    std::string warnings;
};

// "Velmora WARN: Skipping frames 3-5, 9 of camera 1 (4 frame records): ..."
void parseSkipped(const std::string &warnings, std::map<int, std::set<int>> &skipped) {
    std::istringstream lines(warnings);
    for (std::string line; std::getline(lines, line);) {
        const std::string prefix = "Velmora WARN: Skipping frame";
        if (line.rfind(prefix, 0) != 0) continue;
        const std::size_t listStart = line.find(' ', prefix.size()) + 1;
        const std::size_t listEnd = line.find(" of camera ");
        const int camera = std::stoi(line.substr(listEnd + 11));
        std::istringstream ranges(line.substr(listStart, listEnd - listStart));
        for (std::string range; std::getline(ranges, range, ',');) {
            const std::size_t dash = range.find('-');
            const int first = std::stoi(range);
            const int last = dash == std::string::npos ? first : std::stoi(range.substr(dash + 1));
            for (int frame = first; frame <= last; ++frame) EXPECT_TRUE(skipped[camera].insert(frame).second);
        }
    }
}

// Replays both cameras as a stereo pair, or camera 0 alone.
ReplayAccount replay(const std::string &folder, bool stereo, bool preload = false) {
    ReplayAccount account;
    FakeReplay fake = velmora_test::fakeReplaySettings(folder);
    fake.vioBuilder.setConfigurationYAML(std::string("useStereo: ") + (stereo ? "true" : "false") +
        "\nreplayPreloadVideo: " + (preload ? "true" : "false"));
    std::mutex mutex;
    fake.log->onFrame = [&](const velmora_test::EngineCall &call) {
        std::lock_guard<std::mutex> lock(mutex);
        account.fed.insert(call.tag);
        for (const std::uint8_t *pixels : call.pointers) {
            const std::optional<int> number = readNumber(pixels, call.width, call.height, call.format);
            if (number != call.tag) {
                account.misplaced.push_back("record " + std::to_string(call.tag) + " got " +
                    (number ? std::to_string(*number) : std::string("no number")));
            }
        }
    };
    account.warnings = velmora_test::captureOutput([&] {
        velmora_test::buildFake(fake);
        fake.replay->setPlaybackSpeed(-1);
        fake.replay->runReplay();
        fake.replay.reset();
    }).err;
    for (const velmora_test::EngineCall &call : fake.log->calls()) {
        account.gyroscope += call.name == "addGyro";
        account.accelerometer += call.name == "addAcc";
    }
    parseSkipped(account.warnings, account.skipped);
    return account;
}

// The replay's account: every frame record is fed or reported skipped
// (never both), every fed picture is its own record's, and the IMU is
// complete. Returns the frames reported skipped by any camera.
std::set<int> checkReplay(const ReplayAccount &account, int frames) {
    EXPECT_TRUE(account.misplaced.empty()) << ::testing::PrintToString(account.misplaced) << account.warnings;
    EXPECT_EQ(account.gyroscope, frames) << account.warnings;
    EXPECT_EQ(account.accelerometer, frames);
    std::set<int> skipped;
    for (const auto &[camera, list] : account.skipped) skipped.insert(list.begin(), list.end());
    for (int frame = 0; frame < frames; ++frame) {
        EXPECT_NE(account.fed.count(frame), skipped.count(frame))
            << "frame " << frame << " is fed or reported skipped, once\n" << account.warnings;
    }
    return skipped;
}

std::string scratch(const std::string &name) { return velmora_test::scratchFolder() + "/" + name; }

// Reads every position of one stream file directly: the pictures it holds
// carry their own frame numbers. Returns the positions it holds.
std::set<int> picturesInStream(const std::string &path, int frames) {
    VideoInputOptions options;
    options.path = path;
    std::set<int> held;
    velmora_test::captureOutput([&] {
        const std::unique_ptr<VideoInput> video = createVideoInput(options);
        for (int position = 0; position < frames; ++position) {
            const std::shared_ptr<util::Bitmap> picture = video->readFrame(position);
            if (picture->isEmpty()) continue;
            int format = 0;
            video->getColorFormat(&format);
            EXPECT_EQ(readNumber(picture->getMat().data, picture->getWidth(), picture->getHeight(),
                          static_cast<velmora::ColorFormat>(format)),
                position);
            held.insert(position);
        }
    });
    return held;
}

// ------------------------------------------------------------ faults while recording

struct EncoderFault {
    const char *name;
    int stream;                 // whose encoder the fault hits
    const char *encoderOptions;
    bool stop;                  // SIGSTOP instead of SIGKILL
};

void PrintTo(const EncoderFault &fault, std::ostream *out) { *out << fault.name; }

class FaultyEncoder : public testing::TestWithParam<EncoderFault> {
protected:
    void SetUp() override { VELMORA_REQUIRE_FFMPEG(); }
};

// The encoder of one stream dies or stops 40 frames into the recording: the
// recording keeps the other stream and every sample, its end line names the
// lost frames of the hit stream, and the replay feeds exactly the records
// whose pictures survived, reporting the others by number; replayed as one
// camera, the intact stream is complete.
TEST_P(FaultyEncoder, EveryFrameRecordIsAccountedFor) {
    const EncoderFault &fault = GetParam();
    constexpr int kFrames = 120;
    constexpr int kFaultAt = 40;
    const std::string file = fault.stream == 0 ? "/data.mkv" : "/data2.mkv";
    RecordingPlan plan;
    plan.frames = kFrames;
    plan.encoderOptions = fault.encoderOptions;
    // Small, so that the stopped encoder costs the test little, yet long
    // enough that the intact encoder, slow to start on a loaded machine, is
    // not taken for a stalled one (0.3 s was not).
    plan.stallSeconds = 2.0;
    plan.beforeFrame = [&](int frame, const std::string &folder) {
        if (frame != kFaultAt) return;
        const std::vector<int> encoders = velmora_test::childrenMentioning(folder + file);
        ASSERT_EQ(encoders.size(), 1u);
        if (fault.stop) {
            ASSERT_TRUE(velmora_test::stopAndAwaitStopped(encoders[0]));
        } else {
            ASSERT_TRUE(velmora_test::killAndAwaitClosedFiles(encoders[0]));
        }
    };
    const std::string folder = scratch("recording");
    const std::string recorded = makeRecording(folder, plan);
    const std::map<int, StreamAccount> accounts = checkRecording(folder, kFrames);
    const StreamAccount &hit = accounts.at(fault.stream);
    const StreamAccount &intact = accounts.at(1 - fault.stream);
    EXPECT_TRUE(intact.lost.empty()) << recorded;
    EXPECT_EQ(intact.stored, static_cast<std::uint64_t>(kFrames));
    EXPECT_FALSE(hit.problem.empty());
    for (int frame = kFaultAt + 1; frame < kFrames; ++frame) EXPECT_TRUE(hit.lost.count(frame)) << frame;
    EXPECT_NE(recorded.find("The recording in " + folder + " is incomplete:"), std::string::npos) << recorded;
    if (fault.stop) {
        EXPECT_NE(recorded.find("made no progress for 2 s"), std::string::npos) << recorded;
    }
    // The intact stream holds every picture, each at its own position.
    EXPECT_EQ(picturesInStream(folder + (fault.stream == 0 ? "/data2.mkv" : "/data.mkv"), kFrames).size(),
        static_cast<std::size_t>(kFrames));

    for (bool stereo : {true, false}) {
        const ReplayAccount account = replay(folder, stereo);
        const std::set<int> skipped = checkReplay(account, kFrames);
        // Camera 1 is replayed only as the second of a stereo pair.
        const bool hitReplayed = stereo || fault.stream == 0;
        for (int frame = 0; frame < kFrames; ++frame) {
            const bool lost = hitReplayed && hit.lost.count(frame);
            EXPECT_EQ(skipped.count(frame), lost ? 1u : 0u) << "frame " << frame << account.warnings;
        }
        if (!hitReplayed) {
            EXPECT_EQ(account.fed.size(), static_cast<std::size_t>(kFrames)) << "the intact stream is complete";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RecordingFaults, FaultyEncoder,
    testing::Values(EncoderFault{"KilledX264SecondStream", 1, "libx264 -crf 15", false},
        EncoderFault{"KilledLosslessFirstStream", 0, "ffv1", false},
        EncoderFault{"StoppedX264SecondStream", 1, "libx264 -crf 15", true},
        EncoderFault{"StoppedLosslessFirstStream", 0, "ffv1", true}),
    [](const testing::TestParamInfo<EncoderFault> &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ faults after recording

// A lossless recording whose first stream is then changed.
std::string cleanRecording(const std::string &name, int frames, const char *encoderOptions) {
    const std::string folder = scratch(name);
    RecordingPlan plan;
    plan.frames = frames;
    plan.encoderOptions = encoderOptions;
    const std::string recorded = makeRecording(folder, plan);
    EXPECT_EQ(recorded.find("incomplete"), std::string::npos) << recorded;
    for (const auto &[stream, account] : checkRecording(folder, frames)) {
        EXPECT_TRUE(account.lost.empty()) << stream;
    }
    return folder;
}

void changeFile(const std::string &path, const std::function<void(std::string &)> &change) {
    std::string bytes = velmora_test::readBinaryFile(path);
    change(bytes);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct FileFault {
    const char *name;
    const char *encoderOptions;
    std::function<void(std::string &)> change;
    bool someFedAfterTheFault; // pictures after the damage are still there
};

void PrintTo(const FileFault &fault, std::ostream *out) { *out << fault.name; }

class DamagedStreamFile : public testing::TestWithParam<FileFault> {
protected:
    void SetUp() override { VELMORA_REQUIRE_FFMPEG(); }
};

// The stream file changed after the recording: every picture the replay
// feeds is its own record's (none moves onto another record), the records
// without a picture are reported by number, the IMU is complete, and a
// damaged region in the middle does not take the pictures after it along.
// Preloading the video makes no difference.
TEST_P(DamagedStreamFile, ReplaysEveryPictureOnItsOwnRecord) {
    const FileFault &fault = GetParam();
    // Eight seconds: the container's clusters hold five, so damage in the
    // first leaves the second readable.
    constexpr int kFrames = 240;
    const std::string folder = cleanRecording(fault.name, kFrames, fault.encoderOptions);
    changeFile(folder + "/data.mkv", fault.change);
    for (bool preload : {false, true}) {
        const ReplayAccount account = replay(folder, false, preload);
        const std::set<int> skipped = checkReplay(account, kFrames);
        EXPECT_FALSE(skipped.empty()) << "the fault costs pictures";
        if (fault.someFedAfterTheFault) {
            EXPECT_GT(*account.fed.rbegin(), *skipped.begin()) << "pictures after the damage are replayed";
        }
    }
}

// Bytes [at, at + count) of the file (at as a fraction of its size)
// overwritten with a fixed pseudo-random pattern.
std::function<void(std::string &)> scramble(double at, std::size_t count) {
    return [at, count](std::string &bytes) {
        const std::size_t start = static_cast<std::size_t>(at * static_cast<double>(bytes.size()));
        for (std::size_t i = start; i < std::min(bytes.size(), start + count); ++i) {
            bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
        }
    };
}

INSTANTIATE_TEST_SUITE_P(RecordingFaults, DamagedStreamFile,
    testing::Values(FileFault{"LosslessDamagedInTheMiddle", "ffv1", scramble(0.3, 400), true},
        // A key picture every second, so that the stream recovers within
        // the recording (by default x264 sets one every 250 pictures).
        FileFault{"X264DamagedInTheMiddle", "libx264 -crf 15 -g 30", scramble(0.3, 200), true},
        FileFault{"CutShort", "ffv1", [](std::string &bytes) { bytes.resize(bytes.size() * 6 / 10); }, false},
        FileFault{"Zeroed", "ffv1", [](std::string &bytes) { bytes.assign(bytes.size(), '\0'); }, false},
        FileFault{"Empty", "libx264 -crf 15", [](std::string &bytes) { bytes.clear(); }, false}),
    [](const testing::TestParamInfo<FileFault> &info) { return std::string(info.param.name); });

// A stream that cannot be read at all is warned about once; the replay goes
// on without its pictures.
TEST(RecordingFaults, UnreadableStreamIsWarnedAboutOnce) {
    VELMORA_REQUIRE_FFMPEG();
    constexpr int kFrames = 30;
    const std::string folder = cleanRecording("unreadable", kFrames, "ffv1");
    changeFile(folder + "/data.mkv", [](std::string &bytes) { bytes.clear(); });
    const ReplayAccount account = replay(folder, false);
    checkReplay(account, kFrames);
    EXPECT_TRUE(account.fed.empty());
    const std::string opening = "The video of camera 0, " + folder + "/data.mkv, cannot be read";
    EXPECT_EQ(account.warnings.find(opening), account.warnings.rfind(opening)) << account.warnings;
    EXPECT_NE(account.warnings.find(opening), std::string::npos) << account.warnings;
    EXPECT_NE(account.warnings.find("Skipping frames 0-29 of camera 0 (30 frame records): data.mkv cannot be read."),
        std::string::npos)
        << account.warnings;
}

} // namespace

} // namespace test_recording_faults
