/*
 * Checks how the size, pixel format and frame rate of a video are learned and how the decoder is
 * started. Some tests feed fixed texts to the parsers and compare the decoder's argument list,
 * which needs no tools. Others encode small files with ffmpeg in the scratch folder and compare
 * what the probes, the decoder's own report and the reader say about them. Tests that narrow the
 * search path look up the real tools first, because programs started afterwards are found through
 * the new path.
 */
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

namespace test_video_probe {

namespace {

// A failed parse shows as a rate of 0 together with a warning. The name becomes part of the test's
// name, so it must be unique and consist of letters, digits and underscores.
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
        // rfind with position 0 gives 0 if the output begins with the message; whatever follows
        // the quoted text is not checked.
        EXPECT_EQ(warnings.rfind("Velmora WARN: Failed to extract fps information from video. fpsText: " + c.text, 0),
            0u)
            << warnings;
    } else {
        EXPECT_EQ(warnings, "");
    }
}

// A trailing newline and a leading blank are accepted: " 25/2" gives 12.5. Letters, a missing
// slash or an empty text fail. A denominator of 0 yields rate 0 with a warning rather than
// infinity, and 99999999999 fails because it exceeds 2147483647, the largest 32-bit integer.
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
    // Blank text counts as no answer and must leave the caller's string untouched, which is
    // checked once the capture has ended.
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
    // Raw video has no marks between pictures, so it has to be cut up by byte count, and this
    // figure must fit the matrix type: 2 bytes for CV_16UC1, 3 for CV_8UC3. A 64 x 48 picture in
    // rgb24 thus takes 9216 bytes.
    EXPECT_EQ(format.bytesPerPixel, CV_ELEM_SIZE(c.matrixType));
}

// gray16le and gray are asked for as they are; the other names here lead to rgb24. The comparison
// is exact, so GRAY and the big-endian gray16be land in the rgb24 group as well.
INSTANTIATE_TEST_SUITE_P(VideoProbe, DecoderOutputFormat,
    testing::Values(OutputFormatCase{"gray16le", "gray16le", CV_16UC1, 7}, OutputFormatCase{"gray", "gray", CV_8UC1, 1},
        OutputFormatCase{"yuv420p", "rgb24", CV_8UC3, 2}, OutputFormatCase{"rgba", "rgb24", CV_8UC3, 2},
        OutputFormatCase{"bgr0", "rgb24", CV_8UC3, 2}, OutputFormatCase{"GRAY", "rgb24", CV_8UC3, 2},
        OutputFormatCase{"gray16be", "rgb24", CV_8UC3, 2}),
    [](const testing::TestParamInfo<OutputFormatCase> &info) {
        // GoogleTest wants letters, digits and underscores in these names, hence the replacement.
        // The cast is needed because isalnum is undefined for negative char values.
        std::string name = info.param.reported;
        for (char &c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// Every picture is delivered once with its time stamp reported on standard
// error; a user's filter goes before the reporting one.
TEST(VideoProbe, DecoderArguments) {
    // The list ends with -i, so the first piece appended becomes the input. The level flag puts a
    // prefix such as [info] before messages, the form that the report texts further down have, and
    // -nostdin keeps ffmpeg from reading the caller's standard input.
    const std::vector<std::string> start = {
        "ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-loglevel", "level+info", "-threads", "1", "-i"};
    std::vector<std::string> expected = start;
    // The file: prefix makes ffmpeg take the rest as a plain file name, even with a colon in it or
    // a dash in front. passthrough neither repeats nor drops pictures, and the final dash sends
    // them to standard output.
    for (const char *piece : {"file:a.mkv", "-f", "rawvideo", "-vcodec", "rawvideo", "-fps_mode", "passthrough",
             "-vf", "showinfo@velmora=checksum=0", "-pix_fmt", "rgb24", "-"}) {
        expected.emplace_back(piece);
    }
    EXPECT_EQ(ffmpegDecoderArguments("a.mkv", "", "rgb24"), expected);
    expected = start;
    // This name starts with a dash and contains quotes and a blank. It stays one unescaped
    // argument, since the arguments form a list and not a shell line. The user's filter keeps its
    // own comma and blank and is joined to showinfo by another comma.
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
    // ASSERT ends this helper, not the test that called it, so the caller goes on even after a
    // failed encoding.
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

// Encodes `frames` pictures of ffmpeg's test source with the given encoder
// and pixel format.
void makeVideoAs(const std::string &path, const std::string &codec, const std::string &format, int frames) {
    // The size of 48 x 32, unlike the 32 x 24 of makeVideo(), lets a test that uses both helpers
    // tell their files apart.
    const util::CommandOutput result = util::runCommandCapturingOutput({"ffmpeg", "-y", "-loglevel", "error", "-f",
        "lavfi", "-i", "testsrc=size=48x32:rate=20", "-frames:v", std::to_string(frames), "-pix_fmt", format, "-c:v",
        codec, "file:" + path});
    ASSERT_TRUE(result.status.success());
}

// Starting ffprobe costs about as much as decoding a few dozen pictures: a
// stream is probed at most once, however often its size and rate are asked
// for and however often its input starts over, and only for its rate. The probes are counted by an ffprobe
// on the search path that notes each run and hands over to the real one.
TEST(VideoProbe, AStreamIsProbedOnce) {
    VELMORA_REQUIRE_FFMPEG();
    const std::string folder = velmora_test::scratchFolder();
    const std::string path = folder + "/a.mkv";
    makeVideo(path, "25", 3);
    const std::string tools = folder + "/tools";
    std::filesystem::create_directory(tools);
    // Returns the path of a tool without the newline that the shell prints. It has to run before
    // the search path changes: the tools folder holds neither sh nor the real ffprobe.
    const auto locate = [](const char *name) {
        const std::string found =
            util::runCommandCapturingOutput({"sh", "-c", std::string("command -v ") + name}).output;
        return found.substr(0, found.find('\n'));
    };
    std::filesystem::create_symlink(locate("ffmpeg"), tools + "/ffmpeg");
    const std::string runs = folder + "/probe-runs";
    // The script notes the run and then becomes the real ffprobe with the same arguments, so
    // answers and exit status are unchanged. The stream is a temporary that closes at the end of
    // the statement, so the text is written out before the script is first run.
    std::ofstream(tools + "/ffprobe") << "#!/bin/sh\necho run >> '" << runs << "'\nexec '" << locate("ffprobe")
                                      << "' \"$@\"\n";
    std::filesystem::permissions(tools + "/ffprobe", std::filesystem::perms::owner_all);
    // Counts the lines noted so far. Before the first run the file does not exist, and reading
    // from the unopened stream yields no characters, hence 0.
    const auto probeRuns = [&] {
        std::ifstream file(runs);
        return static_cast<int>(std::count(std::istreambuf_iterator<char>(file), {}, '\n'));
    };

    // In force until the end of the test. The tools folder is then the whole search path, so
    // encoding the camera file below already goes through the link to ffmpeg.
    velmora_test::ScopedSearchPath searchPath(tools);
    VideoInputOptions options;
    options.path = path;
    // Size and format alone, over a restart of the input: the decoder's own
    // description serves, for a grey stream (started over in its format)
    // as for a camera's.
    const std::string cameraPath = folder + "/camera.mkv";
    makeVideoAs(cameraPath, "libx264", "yuv420p", 3);
    for (const std::string &silent : {path, cameraPath}) {
        VideoInputOptions silentOptions;
        silentOptions.path = silent;
        std::unique_ptr<VideoInput> input = createVideoInput(silentOptions);
        int width = 0;
        int height = 0;
        input->getSize(&width, &height);
        EXPECT_EQ(width, silent == path ? 32 : 48);
        EXPECT_EQ(input->readFrame(0)->getHeight(), silent == path ? 24 : 32);
        input->reset();
        EXPECT_EQ(input->readFrame(1)->getHeight(), silent == path ? 24 : 32);
    }
    EXPECT_EQ(probeRuns(), 0);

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
    // The loop over the two silent files added nothing, so this is the count for the second input:
    // three questions for size and rate, one restart, one probe.
    EXPECT_EQ(probeRuns(), 1);
}

// What a decoder says before its first picture, as ffmpeg words it; the
// stream lines vary as ffmpeg's do (ids, languages, details, other streams
// before the video).
struct ReportCase {
    const char *name;
    std::string text;
    // FOUND means that size and format were read, INCOMPLETE that more text may still bring them,
    // UNUSABLE that this decoder's report will not give them. The two texts below are compared for
    // FOUND alone.
    DecoderReport outcome;
    std::string size;
    std::string format;
};

// Joins the line naming the input, the stream lines and the mapping in the order ffmpeg writes
// them. An empty mapping stands for a report that is still being written.
std::string reportOf(const std::string &path, const std::string &streams, const std::string &mapping) {
    return "[info] Input #0, matroska,webm, from 'file:" + path + "':\n[info]   Metadata:\n[info]     ENCODER         : "
        "Lavf59.27.100\n[info]   Duration: 00:00:00.25, start: 0.000000, bitrate: 64 kb/s\n" + streams +
        "[info] Stream mapping:\n" + mapping;
}

// The brackets after yuv420p contain a comma of their own, so cutting the line at each comma would
// split the format's details. The size, too, is followed by further details before the next comma.
const std::string kX264Stream = "[info]   Stream #0:0: Video: h264 (High), yuv420p(tv, progressive), 752x480 [SAR 1:1 "
                                "DAR 47:30], 20 fps, 20 tbr, 1k tbn\n[info]     Metadata:\n[info]       ENCODER         : "
                                "Lavc59.37.100 libx264\n";
const std::string kMapFirst = "[info]   Stream #0:0 -> #0:0 (h264 (native) -> rawvideo (native))\n";

class DecoderReportText : public testing::TestWithParam<ReportCase> {};

TEST_P(DecoderReportText, GivesTheProbesSizeAndFormat) {
    const ReportCase &c = GetParam();
    VideoStreamFacts facts;
    // A left-over value, which FOUND has to clear. The description gives the rate in rounded form,
    // such as 29.97, which cannot stand in for a fraction like 30000/1001.
    facts.frameRateText = "kept?";
    EXPECT_EQ(readDecoderReport(c.text, "dir/a b.mkv", &facts), c.outcome);
    if (c.outcome == DecoderReport::FOUND) {
        EXPECT_EQ(facts.sizeText, c.size);
        EXPECT_EQ(facts.pixelFormatText, c.format);
        EXPECT_EQ(facts.frameRateText, "");
    }
}

const std::string kPath = "dir/a b.mkv";

// A report stays INCOMPLETE until the wanted input and a whole mapping line have appeared: one
// case cuts that line off before its newline, another has the mapping but names a different file.
// With the mapping there, a missing format, size or video stream makes it UNUSABLE. In Ffv1Depth,
// 0x31564646 has the shape of a size, but 64x48 must win. In PlainFormatIdAndLanguage, stream 0:0
// is audio, so 0:1 is the first video stream and decoding it is a valid answer.
INSTANTIATE_TEST_SUITE_P(VideoProbe, DecoderReportText,
    testing::Values(ReportCase{"X264", reportOf(kPath, kX264Stream, kMapFirst), DecoderReport::FOUND, "752x480", "yuv420p"},
        ReportCase{"Ffv1Depth",
            reportOf(kPath,
                "[info]   Stream #0:0: Video: ffv1 (FFV1 / 0x31564646), gray16le(pc, progressive), 64x48, SAR 1:1 DAR "
                "4:3, 29.97 fps, 29.97 tbr, 1k tbn\n",
                "[info]   Stream #0:0 -> #0:0 (ffv1 (native) -> rawvideo (native))\n"),
            DecoderReport::FOUND, "64x48", "gray16le"},
        ReportCase{"PlainFormatIdAndLanguage",
            reportOf(kPath,
                "[info]   Stream #0:0[0x100]: Audio: aac (LC), 48000 Hz, stereo, fltp\n[info]   Stream "
                "#0:1[0x101](eng): Video: mpeg2video (Main), gray, 720x576, 25 fps\n",
                "[info]   Stream #0:1 -> #0:0 (mpeg2video (native) -> rawvideo (native))\n"),
            DecoderReport::FOUND, "720x576", "gray"},
        ReportCase{"MappingNotYetWritten", reportOf(kPath, kX264Stream, ""), DecoderReport::INCOMPLETE, "", ""},
        ReportCase{"MappingLineCutShort",
            reportOf(kPath, kX264Stream, "[info]   Stream #0:0 -> #0:0 (h264 (nat"), DecoderReport::INCOMPLETE, "", ""},
        ReportCase{"AnotherFilesDescription", reportOf("dir/a", kX264Stream, kMapFirst), DecoderReport::INCOMPLETE, "", ""},
        ReportCase{"NothingYet", "", DecoderReport::INCOMPLETE, "", ""},
        // The probe asks for the first video stream: a decoder of another
        // one is no answer.
        ReportCase{"DecodesTheSecondVideo",
            reportOf(kPath,
                kX264Stream + "[info]   Stream #0:1: Video: h264 (High), yuv420p(progressive), 1920x1080, 20 fps\n",
                "[info]   Stream #0:1 -> #0:0 (h264 (native) -> rawvideo (native))\n"),
            DecoderReport::UNUSABLE, "", ""},
        ReportCase{"NoVideoStream",
            reportOf(kPath, "[info]   Stream #0:0: Audio: aac (LC), 48000 Hz, stereo, fltp\n", kMapFirst),
            DecoderReport::UNUSABLE, "", ""},
        ReportCase{"UnknownFormat",
            reportOf(kPath, "[info]   Stream #0:0: Video: h264, none, 752x480, 20 fps\n", kMapFirst),
            DecoderReport::UNUSABLE, "", ""},
        ReportCase{"NoSize", reportOf(kPath, "[info]   Stream #0:0: Video: h264, yuv420p, 20 fps, 20 tbr\n", kMapFirst),
            DecoderReport::UNUSABLE, "", ""},
        ReportCase{"NotAnInputLine", "[info] Output #0, rawvideo, to 'pipe:' from 'file:dir/a b.mkv':\n" + kX264Stream +
                                         "[info] Stream mapping:\n" + kMapFirst,
            DecoderReport::UNUSABLE, "", ""},
        // Tags are indented deeper than stream lines, whatever they say.
        ReportCase{"TagThatLooksLikeAStream",
            reportOf(kPath,
                "[info]     title           : Stream #0:0: Video: h264, gray, 1x1\n"
                "[info]   Stream #0:0: Video: h264 (High), yuv444p, 640x480, 20 fps\n",
                kMapFirst),
            DecoderReport::FOUND, "640x480", "yuv444p"}),
    [](const testing::TestParamInfo<ReportCase> &info) { return std::string(info.param.name); });

// A file name that holds what a line of the description would say is
// matched as a whole, never read as such a line.
TEST(VideoProbe, DecoderReportNamesItsFileExactly) {
    // Read line by line, this name alone would offer gray, 1x1 and a complete mapping. The values
    // expected below stand in the genuine stream line after it.
    const std::string path = "x.mkv':\n[info]   Stream #0:0: Video: h264, gray, 1x1\n[info] Stream mapping:\n"
                             "[info]   Stream #0:0 -> #0:0\ny.mkv";
    VideoStreamFacts facts;
    EXPECT_EQ(readDecoderReport(reportOf(path, kX264Stream, kMapFirst), path, &facts), DecoderReport::FOUND);
    EXPECT_EQ(facts.sizeText, "752x480");
    EXPECT_EQ(facts.pixelFormatText, "yuv420p");
}

// The decoder's description against ffprobe's answers for the same real
// files, and the reader over them: the first decoder is kept for rgb24, the
// others start over with their own format, and every picture comes once, at
// its position, whole.
TEST(VideoProbe, DecoderReportAgreesWithTheProbe) {
    VELMORA_REQUIRE_FFMPEG();
    const std::string folder = velmora_test::scratchFolder();
    struct Made {
        const char *file;
        const char *codec;
        const char *format;
        int colorFormat;
    };
    // The format numbers follow from the decoder's output: 1 for gray and 7 for gray16le, passed
    // through as they are, and 2 for the three files decoded to rgb24.
    for (const Made &made : {Made{"x264.mkv", "libx264", "yuv420p", 2}, Made{"grey.mkv", "ffv1", "gray", 1},
             Made{"depth.mkv", "ffv1", "gray16le", 7}, Made{"rgb.mkv", "ffv1", "bgr0", 2},
             Made{"x264.mp4", "libx264", "yuv444p", 2}}) {
        SCOPED_TRACE(made.file);
        const std::string path = folder + "/" + made.file;
        makeVideoAs(path, made.codec, made.format, 4);
        util::ChildProcessOptions options;
        options.output = util::ChildStream::PIPE;
        options.error = util::ChildStream::PIPE;
        // Asking for rgb24 whatever the file holds does no harm here, as the report describes the
        // input stream and not the output. Separate pipes keep the messages apart from the picture
        // data.
        auto decoder = util::ChildProcess::start(ffmpegDecoderArguments(path, "", "rgb24"), options);
        std::string report;
        VideoStreamFacts facts;
        DecoderReport outcome = DecoderReport::INCOMPLETE;
        // The report is parsed again after each new piece of text. The first pass sees an empty
        // text, which is INCOMPLETE, and so starts the reading. The loop ends when the parser has
        // decided or no further text comes; the assertion then shows what was said.
        while ((outcome = readDecoderReport(report, path, &facts)) == DecoderReport::INCOMPLETE &&
               decoder->readErrorsBeforeOutput(report) == util::ChildProcess::ErrorWait::TEXT) {
        }
        ASSERT_EQ(outcome, DecoderReport::FOUND) << report;
        const VideoStreamFacts probed = probeVideoStream(path);
        EXPECT_EQ(facts.sizeText, probed.sizeText);
        EXPECT_EQ(facts.pixelFormatText, probed.pixelFormatText);
        // Checks the encoder too: had it chosen another format, report and probe would still agree
        // with each other.
        EXPECT_EQ(facts.pixelFormatText, made.format);

        VideoInputOptions readerOptions;
        readerOptions.path = path;
        auto reader = createReader(readerOptions);
        int colorFormat = 0;
        EXPECT_TRUE(reader->getColorFormat(&colorFormat));
        EXPECT_EQ(colorFormat, made.colorFormat);
        cv::Mat picture;
        int pictures = 0;
        PictureFacts pictureFacts;
        while (reader->readFrame(picture, &pictureFacts)) {
            // For gray and gray16le the decoder has been started a second time, so a picture left
            // over from the first start, or one skipped, would put this count out of step.
            EXPECT_EQ(pictureFacts.position, pictures);
            EXPECT_EQ(picture.cols, 48);
            EXPECT_EQ(picture.rows, 32);
            ++pictures;
        }
        EXPECT_EQ(pictures, 4);
    }
}

TEST(VideoProbe, FileThatIsNoVideoCannotBeOpened) {
    VELMORA_REQUIRE_FFMPEG();
    const std::string folder = velmora_test::scratchFolder();
    std::ofstream(folder + "/notes.mkv") << "not a video\n";
    VideoInputOptions options;
    for (const std::string &path : {folder + "/notes.mkv", folder + "/missing.mkv"}) {
        options.path = path;
        // GoogleTest allows one capture of standard error at a time, so the one begun here has to
        // end in the same loop pass. That is why the exception is caught in between and a missing
        // one is recorded with ADD_FAILURE, which does not return as FAIL would.
        testing::internal::CaptureStderr();
        try {
            createReader(options);
            ADD_FAILURE() << "no error for " << path;
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(std::string(error.what()), "Could not open video: " + path);
        }
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("Failed to extract resolution information"), std::string::npos);
        // What the decoder tried first said is not passed on.
        EXPECT_EQ(said.find("[error]"), std::string::npos) << said;
    }
}

TEST(VideoProbe, MissingToolsAreFatal) {
    VELMORA_REQUIRE_FFMPEG();
    const std::string folder = velmora_test::scratchFolder();
    std::filesystem::create_directory(folder + "/empty");
    VideoInputOptions options;
    options.path = folder + "/a.mkv";
    // A proper video, made while the tools can still be found, so that the deaths below come from
    // the missing tools and not from the file.
    makeVideo(options.path, "30", 1);
    // The block runs in a child process, so the narrowed search path does not reach the rest of
    // the test. The expected text is a regular expression, hence the escaped full stop.
    EXPECT_DEATH(
        {
            velmora_test::ScopedSearchPath path(folder + "/empty");
            createReader(options);
        },
        "Velmora ERROR: `ffmpeg` must be installed\\.");
    // ffprobe alone: the probes work, the decoder cannot start.
    std::filesystem::create_directory(folder + "/probe-only");
    // Looked up with the normal search path. The newline is cut off below, as it would otherwise
    // become part of the link's target.
    const std::string ffprobe = util::runCommandCapturingOutput({"sh", "-c", "command -v ffprobe"}).output;
    std::filesystem::create_symlink(ffprobe.substr(0, ffprobe.find('\n')), folder + "/probe-only/ffprobe");
    EXPECT_DEATH(
        {
            velmora_test::ScopedSearchPath path(folder + "/probe-only");
            createReader(options);
        },
        "Velmora ERROR: This video input requires `ffmpeg` to be installed\\.");
    // The search path is back to normal here, so this death comes from the option alone.
    options.useFfmpeg = false;
    EXPECT_DEATH(createReader(options), "Velmora ERROR: Only ImageReader is supported in this build\\.");
}

} // namespace

} // namespace test_video_probe
