/*
 * Drives the recorder from the outside and compares what lands on disk with bytes computed in the
 * tests. Raw recordings are checked through the data file and its JSON side file, and encoded ones
 * through a fake ffmpeg, found first on the search path, that leaves its argument list and its
 * input to be read back. Recorders live in an inner scope in these tests, because their
 * destruction closes the streams and the files are complete only after that. The pure helpers that
 * build encoder arguments, format frame rates and turn timestamps into picture positions are
 * tested by direct calls.
 */
#include "recorder/binary_recording_pipe.hpp"
#include "recorder/ffmpeg_recording_pipe.hpp"
#include "recorder/stream_readback.hpp"
#include "recorder/video_recorder.hpp"

#include "support/test_data.hpp"
#include "support/video_tools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace test_recording_pipes {

namespace {

using velmora::ColorFormat;
using velmora_test::readBinaryFile;

// The i / 251 term shifts the sequence as it goes on, since i * 31 alone would repeat every 256
// bytes and could hide a picture stored at a wrong offset. Seeds 1 and 2 differ by 7 in every
// byte, so swapped pictures are noticed. For example, byte 251 with seed 1 is 7781 + 7 + 1 = 7789,
// which is 109 after the mask.
std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + seed * 7 + i / 251) & 0xff);
    return bytes;
}

TEST(RawRecordingPipe, StoresPackedPixelsAndDescribesThemInASideFile) {
    const std::string folder = velmora_test::scratchFolder();
    const auto first = pattern(640 * 480, 1);
    const auto second = pattern(640 * 480, 2);
    {
        auto recorder = recorder::VideoRecorder::create(folder, "unused", "mkv", true);
        EXPECT_TRUE(recorder->writeMonoFrame(640, 480, first.data(), ColorFormat::GRAY, 30.0));
        EXPECT_TRUE(recorder->writeMonoFrame(640, 480, second.data(), ColorFormat::GRAY, 30.0));
        // Side files appear when the streams close.
        EXPECT_FALSE(std::filesystem::exists(folder + "/data.bin.json"));
    }
    const std::string data = readBinaryFile(folder + "/data.bin");
    // Two grey pictures of 640 * 480 = 307200 bytes each, with no header or separator between
    // them. The ASSERT stops the test here, so a wrong size does not go on to the content
    // comparison.
    ASSERT_EQ(data.size(), 614400u);
    EXPECT_EQ(data, std::string(first.begin(), first.end()) + std::string(second.begin(), second.end()));
    EXPECT_EQ(readBinaryFile(folder + "/data.bin.json"),
        "{\"fps\":30,\"height\":480,\"pixelFormat\":\"gray\",\"width\":640}\n");
}

// One picture written to one raw stream, with the files expected from it. The sideFile text leaves
// out the final newline, which the test appends.
struct SideFileCase {
    const char *name;
    bool depth;
    ColorFormat format;
    // Zero-based, while file names count from one and leave the first number out: stream 0 gives
    // data.bin, stream 1 data2.bin and stream 5 data6.bin.
    int stream;
    double fps;
    int bytesPerPixel;
    const char *file;
    const char *sideFile;
};

class RawStreamSideFile : public testing::TestWithParam<SideFileCase> {};

TEST_P(RawStreamSideFile, NamesTheFirstPicturesFormat) {
    const SideFileCase &c = GetParam();
    const std::string folder = velmora_test::scratchFolder();
    const auto pixels = pattern(8 * 4 * c.bytesPerPixel, 3);
    {
        auto recorder = recorder::VideoRecorder::create(folder, "unused", "mkv", true);
        EXPECT_TRUE(recorder->writeFrame(8, 4, pixels.data(), c.format, c.depth, c.fps, c.stream, 0));
    }
    // Compares the whole folder listing, so a stray data.bin next to data2.bin would fail the case
    // too.
    EXPECT_EQ(velmora_test::listTree(folder),
        (std::set<std::string>{c.file, std::string(c.file) + ".json"}));
    EXPECT_EQ(readBinaryFile(folder + "/" + c.file).size(), pixels.size());
    EXPECT_EQ(readBinaryFile(folder + "/" + c.file + ".json"), std::string(c.sideFile) + "\n");
}

// The side file holds a whole frame rate: 29.97 is cut to 29, not rounded to 30, and a NaN rate
// becomes 0. RGBA is stored with four bytes per pixel under the name rgb32.
INSTANTIATE_TEST_SUITE_P(RawRecordingPipe, RawStreamSideFile,
    testing::Values(
        SideFileCase{"FrameRateIsTruncated", false, ColorFormat::GRAY, 0, 29.97, 1, "data.bin",
            "{\"fps\":29,\"height\":4,\"pixelFormat\":\"gray\",\"width\":8}"},
        SideFileCase{"Depth16OnStreamOne", true, ColorFormat::GRAY16, 1, 30.0, 2, "data2.bin",
            "{\"fps\":30,\"height\":4,\"pixelFormat\":\"gray16le\",\"width\":8}"},
        SideFileCase{"Depth8", true, ColorFormat::GRAY, 2, 15.0, 1, "data3.bin",
            "{\"fps\":15,\"height\":4,\"pixelFormat\":\"gray\",\"width\":8}"},
        SideFileCase{"Rgb", false, ColorFormat::RGB, 5, 30.0, 3, "data6.bin",
            "{\"fps\":30,\"height\":4,\"pixelFormat\":\"rgb24\",\"width\":8}"},
        SideFileCase{"RgbaKeepsItsName", false, ColorFormat::RGBA, 0, 30.0, 4, "data.bin",
            "{\"fps\":30,\"height\":4,\"pixelFormat\":\"rgb32\",\"width\":8}"},
        SideFileCase{"NonFiniteRate", false, ColorFormat::GRAY, 0, std::numeric_limits<double>::quiet_NaN(), 1,
            "data.bin", "{\"fps\":0,\"height\":4,\"pixelFormat\":\"gray\",\"width\":8}"}),
    [](const testing::TestParamInfo<SideFileCase> &info) { return std::string(info.param.name); });

// Each row takes 8 bytes in memory but has only 5 pixels, so the rows start at 0, 8 and 16 and the
// file holds 15 of the 24 bytes. The last argument of writeFrame is the stride, and 0, used in the
// other raw test, means packed rows.
TEST(RawRecordingPipe, PaddedRowsAreStoredPacked) {
    const std::string folder = velmora_test::scratchFolder();
    const int width = 5;
    const int height = 3;
    const int stride = 8;
    const auto padded = pattern(stride * height, 4);
    {
        auto recorder = recorder::VideoRecorder::create(folder, "", "mkv", true);
        EXPECT_TRUE(recorder->writeFrame(width, height, padded.data(), ColorFormat::GRAY, false, 30.0, 0, stride));
    }
    std::string expected;
    for (int row = 0; row < height; ++row) {
        expected.append(padded.begin() + row * stride, padded.begin() + row * stride + width);
    }
    EXPECT_EQ(readBinaryFile(folder + "/data.bin"), expected);
}

TEST(RawRecordingPipe, UnwritableFileIsReportedOnceAndNothingIsStored) {
    // The subfolder is never created, which makes opening the data file fail.
    const std::string folder = velmora_test::scratchFolder() + "/missing-folder";
    const auto pixels = pattern(16, 5);
    testing::internal::CaptureStderr();
    {
        auto recorder = recorder::VideoRecorder::create(folder, "", "mkv", true);
        EXPECT_FALSE(recorder->writeMonoFrame(4, 4, pixels.data(), ColorFormat::GRAY, 30.0));
        EXPECT_FALSE(recorder->writeMonoFrame(4, 4, pixels.data(), ColorFormat::GRAY, 30.0));
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    const std::string path = folder + "/data.bin";
    EXPECT_NE(warnings.find("Raw recording stream " + path + ": it cannot be opened"), std::string::npos) << warnings;
    // The first and last positions agree only if the marker occurs no more than once, so a second
    // warning from the second failed write would break this.
    EXPECT_EQ(warnings.find("Velmora WARN:"), warnings.rfind("Velmora WARN:")) << "one warning expected";
}

// What a closed raw stream reports: the pictures it took, and those its file
// does not hold (none when writing worked; all when the file never opened).
TEST(RawRecordingPipe, CloseReportsWhatTheFileHolds) {
    const auto pixels = pattern(12, 1);
    const std::string folder = velmora_test::scratchFolder();
    for (const std::string &where : {folder, folder + "/missing-folder"}) {
        auto pipe = recorder::BinaryRecordingPipe::create(where + "/data.bin", "gray", 4, 3, 1, 30);
        testing::internal::CaptureStderr();
        // If the first write fails, the && skips the second one, so the missing folder sees a
        // single attempt.
        const bool written = pipe->write(pixels.data()) && pipe->write(pixels.data());
        testing::internal::GetCapturedStderr();
        const recorder::StreamOutcome outcome = pipe->close();
        // A picture counts as handed over only when its write succeeded. With the unopened file
        // the count is therefore 0 and the lost list is empty as well, and the failure shows in
        // the problem text alone.
        EXPECT_EQ(outcome.handedOver, written ? 2u : 0u) << where;
        EXPECT_TRUE(outcome.lost.empty()) << where;
        EXPECT_EQ(outcome.problem.empty(), written) << outcome.problem;
        // Closing is final but repeatable: later writes are refused, and a second close returns
        // the same count.
        EXPECT_FALSE(pipe->write(pixels.data())) << "closed";
        EXPECT_EQ(pipe->close().handedOver, outcome.handedOver) << "the same outcome again";
    }
}

// The read-back positions: presentation times at the stream's rate, in
// file order or not, rounded to the nearest picture, repeats and lines that
// are no time left out; without a rate, packets are counted.
TEST(StreamReadBack, PositionsFromPresentationTimes) {
    // The results come back sorted although the times are not: at 30 pictures per second 0.133
    // gives 3.99, so 4, and 0.067 gives 2.01, so 2. Truncating would turn 3.99 into 3.
    EXPECT_EQ(recorder::picturePositionsFromTimes("0.000000\n0.133000\n0.067000\n0.033000\n0.100000\n", 30),
        (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    // 1.001 * 29.97 is 29.99997, which rounds to 30. The repeated line adds no second entry.
    EXPECT_EQ(recorder::picturePositionsFromTimes("0.000000\nN/A\n\n1.001000\n1.001000\n", 29.97),
        (std::vector<std::uint64_t>{0, 30}));
    // Ten hours into a recording the position must still be exact: 36000.033333 * 30 is just under
    // 1080001.
    EXPECT_EQ(recorder::picturePositionsFromTimes("36000.033333\n", 30), (std::vector<std::uint64_t>{1080001}));
    // With a rate of 0 the times are not used as positions, so even the negative one counts as a
    // packet and the two lines become 0 and 1.
    EXPECT_EQ(recorder::picturePositionsFromTimes("-0.5\n0.5\n", 0), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_TRUE(recorder::picturePositionsFromTimes("", 30).empty());
}

// ffmpeg applies options to the next file named, so the order matters: the first -pix_fmt, the
// size and the rate describe the raw input on "-", and the second -pix_fmt belongs to the output.
TEST(EncoderArguments, ImageStreamWithDefaultOptions) {
    EXPECT_EQ(recorder::ffmpegEncoderArguments("folder/data.mkv", 30.0, "gray", 640, 480, "libx264 -crf 15", 1),
        (std::vector<std::string>{"ffmpeg", "-y", "-f", "rawvideo", "-hide_banner", "-loglevel", "warning",
            "-stats", "-pix_fmt", "gray", "-s", "640x480", "-r", "30", "-i", "-", "-pix_fmt", "yuv420p", "-an",
            "-c:v", "libx264", "-crf", "15", "file:folder/data.mkv"}));
}

TEST(EncoderArguments, DepthStreamUsesLosslessSettings) {
    EXPECT_EQ(recorder::ffmpegEncoderArguments("/r/data2.mkv", 29.97, "gray16le", 8, 6, "ffv1", 1),
        (std::vector<std::string>{"ffmpeg", "-y", "-f", "rawvideo", "-hide_banner", "-loglevel", "warning",
            "-stats", "-pix_fmt", "gray16le", "-s", "8x6", "-r", "29.97", "-i", "-", "-level", "3", "-context",
            "1", "-g", "1", "-coder", "1", "-slices", "24", "-slicecrc", "1", "-threads", "1", "-an", "-vcodec",
            "ffv1", "file:/r/data2.mkv"}));
}

// Encoder options are words, whatever shell text they hold.
TEST(EncoderArguments, OptionsAreSplitOnBlanksOnly) {
    // The file: prefix keeps ffmpeg from reading a path that starts with a dash as an option, or
    // one with a colon as a protocol. Spaces and tabs separate options, while quotes and
    // semicolons stay in the word as they are.
    const auto arguments = recorder::ffmpegEncoderArguments(
        "-x a:b/$(q).mkv", 30.0, "rgb24", 2, 2, "  libx265\t-x265-params  \"a;b\" ", 1);
    const std::vector<std::string> tail(arguments.end() - 5, arguments.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"-c:v", "libx265", "-x265-params", "\"a;b\"", "file:-x a:b/$(q).mkv"}));
}

TEST(EncoderArguments, FrameRateText) {
    EXPECT_EQ(recorder::formatFrameRate(30.0), "30");
    EXPECT_EQ(recorder::formatFrameRate(29.97), "29.97");
    EXPECT_EQ(recorder::formatFrameRate(1.0 / 3.0), "0.333333");
    // Six significant digits are kept and trailing zeros dropped: 29.97003 becomes 29.9700 and
    // then 29.97. Six decimals would have given 29.97003.
    EXPECT_EQ(recorder::formatFrameRate(30000.0 / 1001.0), "29.97");
    EXPECT_EQ(recorder::formatFrameRate(120.5), "120.5");
}

// A stand-in ffmpeg shows what the pipe hands over: the argument list and
// every byte of the pictures.
class EncoderInput : public testing::Test {
protected:
    void SetUp() override {
        folder_ = velmora_test::scratchFolder();
        tools_ = folder_ + "/tools";
        std::filesystem::create_directory(tools_);
        velmora_test::writeFakeFfmpeg(tools_);
        // The tools folder goes in front of the existing PATH, so the fake is found before an
        // installed ffmpeg while other programs stay reachable. The object is built here and not
        // in a constructor because it needs the folder made above.
        path_ = std::make_unique<velmora_test::ScopedSearchPath>(tools_ + ":" + std::getenv("PATH"));
    }

    std::string folder_;
    std::string tools_;
    std::unique_ptr<velmora_test::ScopedSearchPath> path_;
};

struct FourChannelCase {
    const char *name;
    ColorFormat format;
    // Bytes per row as passed to writeFrame, with 0 for packed rows. The padded cases use 1400 for
    // rows of 320 * 4 = 1280 bytes, which leaves 120 bytes of padding.
    int stride;
    const char *ffmpegFormat;
    // Packed pictures lose their alpha byte and reach ffmpeg as three-byte pixels. Padded ones
    // keep all four bytes, and the recorder warns about the stride.
    bool keepsAlpha;
    bool warns;
};

// WithParamInterface adds the parameter without a second testing::Test base, which TestWithParam
// would bring in beside the one from EncoderInput.
class FourChannelInput : public EncoderInput, public testing::WithParamInterface<FourChannelCase> {};

TEST_P(FourChannelInput, ReachesFfmpegInTheNamedByteOrder) {
    const FourChannelCase &c = GetParam();
    const int width = 320;
    const int height = 240;
    const int stride = c.stride > 0 ? c.stride : width * 4;
    std::vector<std::vector<std::uint8_t>> pictures = {pattern(stride * height, 1), pattern(stride * height, 2)};
    testing::internal::CaptureStderr();
    {
        auto recorder = recorder::VideoRecorder::create(folder_, "libx264 -crf 15", "mkv", false);
        for (const auto &picture : pictures)
            EXPECT_TRUE(recorder->writeFrame(width, height, picture.data(), c.format, false, 30.0, 0, c.stride));
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings.find("Velmora WARN: Recording row stride not supported with alpha channel.") !=
            std::string::npos,
        c.warns)
        << warnings;

    const auto runs = velmora_test::fakeFfmpegRuns(tools_);
    ASSERT_EQ(runs.size(), 1u);
    // Index 9 is the value of the input -pix_fmt at index 8. The later -pix_fmt of the output is
    // not looked at here.
    EXPECT_EQ(runs[0][9], c.ffmpegFormat);
    EXPECT_EQ(runs[0][8], "-pix_fmt");
    EXPECT_EQ(runs[0].back(), "file:" + folder_ + "/data.mkv");

    // Expected bytes built pixel by pixel from the caller's rows.
    std::string expected;
    for (const auto &picture : pictures) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::uint8_t *pixel = picture.data() + y * stride + x * 4;
                // Taking the first three bytes drops alpha for both RGBA and BGRA, as it comes
                // last in each. Padding never gets in, because x stops at the width.
                expected.append(reinterpret_cast<const char *>(pixel), c.keepsAlpha ? 4 : 3);
            }
        }
    }
    const std::string received = readBinaryFile(folder_ + "/data.mkv");
    // Per picture this is 240 * 1280 = 307200 bytes with alpha, or 320 * 240 * 3 = 230400 without.
    EXPECT_EQ(received.size(), c.keepsAlpha ? 2u * 240 * 1280 : 2u * 230400);
    // EXPECT_TRUE reports only the failed expression, where EXPECT_EQ would print both strings of
    // several hundred kilobytes.
    EXPECT_TRUE(received == expected);
}

INSTANTIATE_TEST_SUITE_P(EncoderInput, FourChannelInput,
    testing::Values(FourChannelCase{"RgbaPacked", ColorFormat::RGBA, 0, "rgb24", false, false},
        FourChannelCase{"BgraPacked", ColorFormat::BGRA, 0, "bgr24", false, false},
        FourChannelCase{"RgbaPadded", ColorFormat::RGBA, 1400, "rgba", true, true},
        FourChannelCase{"BgraPadded", ColorFormat::BGRA, 1400, "bgra", true, true}),
    [](const testing::TestParamInfo<FourChannelCase> &info) { return std::string(info.param.name); });

TEST_F(EncoderInput, EachStreamGetsItsOwnEncoder) {
    const auto grey = pattern(640 * 480, 1);
    const auto depth = pattern(640 * 480 * 2, 2);
    {
        auto recorder = recorder::VideoRecorder::create(folder_, "libx264 -crf 15", "mkv", false);
        EXPECT_TRUE(recorder->writeMonoFrame(640, 480, grey.data(), ColorFormat::GRAY, 30.0));
        EXPECT_TRUE(recorder->writeDepthFrame(640, 480, depth.data(), ColorFormat::GRAY16, 1, 30.0));
    }
    const auto runs = velmora_test::fakeFfmpegRuns(tools_);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], recorder::ffmpegEncoderArguments(folder_ + "/data.mkv", 30.0, "gray", 640, 480,
                           "libx264 -crf 15", 1));
    // The depth stream is encoded with ffv1 although the recorder was created with libx264
    // options, which apply to the image stream only.
    EXPECT_EQ(runs[1],
        recorder::ffmpegEncoderArguments(folder_ + "/data2.mkv", 30.0, "gray16le", 640, 480, "ffv1", 1));
    EXPECT_EQ(readBinaryFile(folder_ + "/data.mkv"), std::string(grey.begin(), grey.end()));
    EXPECT_EQ(readBinaryFile(folder_ + "/data2.mkv"), std::string(depth.begin(), depth.end()));
}

} // namespace

} // namespace test_recording_pipes
