#include "replay/ffmpeg_reader.hpp"
#include "replay/frame_reader.hpp"
#include "replay/video_input.hpp"
#include "replay/video_probe.hpp"

#include "core/util/child_process.hpp"
#include "support/test_data.hpp"
#include "support/video_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

struct RateCase {
    const char *name;
    std::string text;
    double rate;
    bool warns;
};

class FrameRateText : public testing::TestWithParam<RateCase> {};

TEST_P(FrameRateText, ParsesAsTwoIntegersWithASlash) {
    const RateCase &c = GetParam();
    testing::internal::CaptureStderr();
    EXPECT_DOUBLE_EQ(parseFrameRate(c.text), c.rate);
    const std::string warnings = testing::internal::GetCapturedStderr();
    if (c.warns) {
        EXPECT_EQ(warnings.rfind("Velmora WARN: Failed to extract fps information from video. fpsText: " + c.text, 0),
            0u)
            << warnings;
    } else {
        EXPECT_EQ(warnings, "");
    }
}

INSTANTIATE_TEST_SUITE_P(VideoProbe, FrameRateText,
    testing::Values(RateCase{"Ntsc", "30000/1001\n", 29.970029970029969, false},
        RateCase{"Whole", "30/1\n", 30.0, false}, RateCase{"LeadingBlank", " 25/2", 12.5, false},
        RateCase{"NotANumber", "a/0", 0.0, true}, RateCase{"ZeroDenominator", "30/0\n", 0.0, true},
        RateCase{"Unknown", "0/0\n", 0.0, true}, RateCase{"NoSlash", "30", 0.0, true},
        RateCase{"Empty", "", 0.0, true}, RateCase{"Overflow", "99999999999/1", 0.0, true}),
    [](const testing::TestParamInfo<RateCase> &info) { return std::string(info.param.name); });

TEST(VideoProbe, SizeAndPixelFormatText) {
    int width = -1;
    int height = -1;
    EXPECT_TRUE(parseSize("752x480\n", &width, &height));
    EXPECT_EQ(width, 752);
    EXPECT_EQ(height, 480);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parseSize("752,480", &width, &height));
    EXPECT_FALSE(parseSize("", &width, &height));
    std::string format = "unchanged";
    EXPECT_FALSE(parsePixelFormat(" \n", &format));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("Velmora WARN: Failed to extract resolution information from video. resolutionText: "
                            "752,480"),
        std::string::npos);
    EXPECT_NE(warnings.find("Velmora WARN: Failed to extract pixel format information from video."), std::string::npos);
    EXPECT_EQ(format, "unchanged");
    EXPECT_TRUE(parsePixelFormat("yuv420p\nextra", &format));
    EXPECT_EQ(format, "yuv420p");
}

struct OutputFormatCase {
    std::string reported;
    std::string asked;
    int matrixType;
    int colorFormat;
};

class DecoderOutputFormat : public testing::TestWithParam<OutputFormatCase> {};

TEST_P(DecoderOutputFormat, FollowsTheReportedFormat) {
    const OutputFormatCase &c = GetParam();
    const FfmpegOutputFormat format = ffmpegOutputFormat(c.reported);
    EXPECT_EQ(format.pixelFormat, c.asked);
    EXPECT_EQ(format.matrixType, c.matrixType);
    EXPECT_EQ(format.colorFormat, c.colorFormat);
    EXPECT_EQ(format.bytesPerPixel, CV_ELEM_SIZE(c.matrixType));
}

INSTANTIATE_TEST_SUITE_P(VideoProbe, DecoderOutputFormat,
    testing::Values(OutputFormatCase{"gray16le", "gray16le", CV_16UC1, 7}, OutputFormatCase{"gray", "gray", CV_8UC1, 1},
        OutputFormatCase{"yuv420p", "rgb24", CV_8UC3, 2}, OutputFormatCase{"rgba", "rgb24", CV_8UC3, 2},
        OutputFormatCase{"bgr0", "rgb24", CV_8UC3, 2}, OutputFormatCase{"GRAY", "rgb24", CV_8UC3, 2},
        OutputFormatCase{"gray16be", "rgb24", CV_8UC3, 2}),
    [](const testing::TestParamInfo<OutputFormatCase> &info) {
        std::string name = info.param.reported;
        for (char &c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// Every picture is delivered once with its time stamp reported on standard
// error; a user's filter goes before the reporting one.
TEST(VideoProbe, DecoderArguments) {
    const std::vector<std::string> start = {
        "ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-loglevel", "level+info", "-threads", "2", "-i"};
    std::vector<std::string> expected = start;
    for (const char *piece : {"file:a.mkv", "-f", "rawvideo", "-vcodec", "rawvideo", "-fps_mode", "passthrough",
             "-vf", "showinfo@velmora=checksum=0", "-pix_fmt", "rgb24", "-"}) {
        expected.emplace_back(piece);
    }
    EXPECT_EQ(ffmpegDecoderArguments("a.mkv", "", "rgb24"), expected);
    expected = start;
    for (const char *piece : {"file:-v \"x\".mkv", "-f", "rawvideo", "-vcodec", "rawvideo", "-fps_mode",
             "passthrough", "-vf", "yadif=1, hflip,showinfo@velmora=checksum=0", "-pix_fmt", "gray", "-"}) {
        expected.emplace_back(piece);
    }
    EXPECT_EQ(ffmpegDecoderArguments("-v \"x\".mkv", "yadif=1, hflip", "gray"), expected);
}

// Encodes `frames` grey 32 x 24 pictures with ffmpeg's own test source.
void makeVideo(const std::string &path, const std::string &rate, int frames) {
    const util::CommandOutput result = util::runCommandCapturingOutput({"ffmpeg", "-y", "-loglevel", "error", "-f",
        "lavfi", "-i", "testsrc=size=32x24:rate=" + rate, "-frames:v", std::to_string(frames), "-pix_fmt", "gray",
        "-c:v", "ffv1", "file:" + path});
    ASSERT_TRUE(result.status.success());
}

TEST(VideoProbe, ProbesARealFile) {
    VELMORA_REQUIRE_FFMPEG();
    const std::string path = velmora_test::scratchFolder() + "/ntsc.mkv";
    makeVideo(path, "30000/1001", 3);
    EXPECT_DOUBLE_EQ(probeFrameRate(path), 30000.0 / 1001.0);
    int width = 0;
    int height = 0;
    EXPECT_TRUE(probeSize(path, &width, &height));
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 24);
    std::string format;
    EXPECT_TRUE(probePixelFormat(path, &format));
    EXPECT_EQ(format, "gray");

    VideoInputOptions options;
    options.path = path;
    auto reader = createReader(options);
    double fps = 0;
    EXPECT_TRUE(reader->getFps(&fps));
    EXPECT_DOUBLE_EQ(fps, 30000.0 / 1001.0);
    int colorFormat = 0;
    EXPECT_TRUE(reader->getColorFormat(&colorFormat));
    EXPECT_EQ(colorFormat, 1);
    reader->getSize(&width, &height);
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 24);
    cv::Mat frame;
    int frames = 0;
    while (reader->readFrame(frame)) ++frames;
    EXPECT_EQ(frames, 3);
    EXPECT_FALSE(reader->readFrame(frame));
}

// Starting ffprobe costs about as much as decoding a few dozen pictures: a
// stream is probed once, however often its size and rate are asked for and
// however often its input starts over. The probes are counted by an ffprobe
// on the search path that notes each run and hands over to the real one.
TEST(VideoProbe, AStreamIsProbedOnce) {
    VELMORA_REQUIRE_FFMPEG();
    const std::string folder = velmora_test::scratchFolder();
    const std::string path = folder + "/a.mkv";
    makeVideo(path, "25", 3);
    const std::string tools = folder + "/tools";
    std::filesystem::create_directory(tools);
    const auto locate = [](const char *name) {
        const std::string found =
            util::runCommandCapturingOutput({"sh", "-c", std::string("command -v ") + name}).output;
        return found.substr(0, found.find('\n'));
    };
    std::filesystem::create_symlink(locate("ffmpeg"), tools + "/ffmpeg");
    const std::string runs = folder + "/probe-runs";
    std::ofstream(tools + "/ffprobe") << "#!/bin/sh\necho run >> '" << runs << "'\nexec '" << locate("ffprobe")
                                      << "' \"$@\"\n";
    std::filesystem::permissions(tools + "/ffprobe", std::filesystem::perms::owner_all);
    const auto probeRuns = [&] {
        std::ifstream file(runs);
        return static_cast<int>(std::count(std::istreambuf_iterator<char>(file), {}, '\n'));
    };

    velmora_test::ScopedSearchPath searchPath(tools);
    VideoInputOptions options;
    options.path = path;
    std::unique_ptr<VideoInput> input = createVideoInput(options);
    int width = 0;
    int height = 0;
    double fps = 0;
    for (int i = 0; i < 3; ++i) {
        input->getSize(&width, &height);
        EXPECT_TRUE(input->getFps(&fps));
    }
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 24);
    EXPECT_DOUBLE_EQ(fps, 25.0);
    EXPECT_EQ(input->readFrame(0)->getWidth(), 32);
    input->reset();
    EXPECT_EQ(input->readFrame(0)->getWidth(), 32);
    EXPECT_EQ(input->readFrame(1)->getWidth(), 32);
    EXPECT_EQ(probeRuns(), 1);
}

TEST(VideoProbe, FileThatIsNoVideoCannotBeOpened) {
    VELMORA_REQUIRE_FFMPEG();
    const std::string folder = velmora_test::scratchFolder();
    std::ofstream(folder + "/notes.mkv") << "not a video\n";
    VideoInputOptions options;
    for (const std::string &path : {folder + "/notes.mkv", folder + "/missing.mkv"}) {
        options.path = path;
        testing::internal::CaptureStderr();
        try {
            createReader(options);
            ADD_FAILURE() << "no error for " << path;
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(std::string(error.what()), "Could not open video: " + path);
        }
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to extract resolution information"),
            std::string::npos);
    }
}

TEST(VideoProbe, MissingToolsAreFatal) {
    VELMORA_REQUIRE_FFMPEG();
    const std::string folder = velmora_test::scratchFolder();
    std::filesystem::create_directory(folder + "/empty");
    VideoInputOptions options;
    options.path = folder + "/a.mkv";
    makeVideo(options.path, "30", 1);
    EXPECT_DEATH(
        {
            velmora_test::ScopedSearchPath path(folder + "/empty");
            createReader(options);
        },
        "Velmora ERROR: `ffmpeg` must be installed\\.");
    // ffprobe alone: the probes work, the decoder cannot start.
    std::filesystem::create_directory(folder + "/probe-only");
    const std::string ffprobe = util::runCommandCapturingOutput({"sh", "-c", "command -v ffprobe"}).output;
    std::filesystem::create_symlink(ffprobe.substr(0, ffprobe.find('\n')), folder + "/probe-only/ffprobe");
    EXPECT_DEATH(
        {
            velmora_test::ScopedSearchPath path(folder + "/probe-only");
            createReader(options);
        },
        "Velmora ERROR: This video input requires `ffmpeg` to be installed\\.");
    options.useFfmpeg = false;
    EXPECT_DEATH(createReader(options), "Velmora ERROR: Only ImageReader is supported in this build\\.");
}

} // namespace
