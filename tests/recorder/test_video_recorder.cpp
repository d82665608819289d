/*
 * Drives the recorder through its write calls in a scratch folder and checks what comes back:
 * return values, files on disk, text on standard error and counts of refused pictures. Two
 * parameterized suites hold tables, one of inputs with the streams they should produce, one of
 * formats that must end the process; the longer tests after them each play through one kind of
 * failure. Where files or warnings are checked, the recorder lives in an inner block, so its
 * destructor has run before the test looks. Passing true as the last argument of create stores raw
 * .bin streams, which need no encoder.
 */
#include "recorder/video_recorder.hpp"

#include "core/util/child_process.hpp"
#include "support/test_data.hpp"
#include "support/video_tools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace test_video_recorder {

namespace {

using velmora::ColorFormat;
constexpr ColorFormat NONE = ColorFormat::NONE;
constexpr ColorFormat GRAY = ColorFormat::GRAY;
constexpr ColorFormat GRAY16 = ColorFormat::GRAY16;

// Pictures of 4 x 2 pixels; depth pictures 2 x 2 of 16 bits.
struct Pictures {
    // A 4 x 2 grey picture takes 4 * 2 * 1 = 8 bytes and a 2 x 2 picture of 16 bits takes 2 * 2 *
    // 2 = 8, so each buffer holds exactly one picture. A case with a larger size needs larger
    // buffers.
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(8, 1);
    std::vector<std::uint8_t> depth = std::vector<std::uint8_t>(8, 2);
    const std::uint8_t *i() const { return image.data(); }
    const std::uint8_t *d() const { return depth.data(); }
};

// One table row: `write` makes a single recorder call and `result` is what that call must return.
// The two expectations are independent: one row returns true without a file, another false with
// one.
struct CompositeCase {
    const char *name;
    std::function<bool(recorder::VideoRecorder &, const Pictures &)> write;
    bool result;
    std::set<std::string> streams; // data files written, without side files
};

class CompositeWrite : public testing::TestWithParam<CompositeCase> {};

// The whole folder listing is compared, so an unexpected file fails the test too. A row with
// {"data.bin"} demands data.bin and data.bin.json; a row without streams demands an empty folder.
TEST_P(CompositeWrite, ReportsAndWritesTheStreamsOfItsInputKind) {
    const CompositeCase &c = GetParam();
    const std::string folder = velmora_test::scratchFolder();
    const Pictures pictures;
    {
        auto recorder = recorder::VideoRecorder::create(folder, "", "mkv", true);
        EXPECT_EQ(c.write(*recorder, pictures), c.result);
    }
    std::set<std::string> expected;
    for (const std::string &stream : c.streams) {
        expected.insert(stream);
        expected.insert(stream + ".json");
    }
    EXPECT_EQ(velmora_test::listTree(folder), expected);
}

using R = recorder::VideoRecorder;
const std::uint8_t *const null = nullptr;

// Streams are numbered by role, so a missing picture leaves a gap in the file names: a right
// picture alone goes to data2.bin and data.bin is not created. Feature frames use streams 0 to 2
// for depth, first image and second image. Stereo depth frames use that trio twice, 0 to 2 for the
// first camera and 3 to 5 for the second.
INSTANTIATE_TEST_SUITE_P(VideoRecorder, CompositeWrite,
    testing::Values(
        CompositeCase{"NullPicture",
            [](R &r, const Pictures &) { return r.writeFrame(4, 2, null, GRAY, false, 30, 0, 0); }, false, {}},
        CompositeCase{"MonoFrame", [](R &r, const Pictures &p) { return r.writeMonoFrame(4, 2, p.i(), GRAY, 30); },
            true, {"data.bin"}},
        CompositeCase{"StereoRightOnly",
            [](R &r, const Pictures &p) { return r.writeStereoFrames(4, 2, null, p.i(), GRAY, 30); }, true,
            {"data2.bin"}},
        CompositeCase{"StereoNeither",
            [](R &r, const Pictures &) { return r.writeStereoFrames(4, 2, null, null, GRAY, 30); }, false, {}},
        CompositeCase{"StereoBoth",
            [](R &r, const Pictures &p) { return r.writeStereoFrames(4, 2, p.i(), p.i(), GRAY, 30); }, true,
            {"data.bin", "data2.bin"}},
        CompositeCase{"RgbdWithoutDepth",
            [](R &r, const Pictures &p) { return r.writeRGBDFrame(4, 2, 2, 2, p.i(), null, GRAY, GRAY16, 30); },
            false, {}},
        CompositeCase{"RgbdWithoutColour",
            [](R &r, const Pictures &p) { return r.writeRGBDFrame(4, 2, 2, 2, null, p.d(), GRAY, GRAY16, 30); },
            false, {}},
        CompositeCase{"Rgbd",
            [](R &r, const Pictures &p) { return r.writeRGBDFrame(4, 2, 2, 2, p.i(), p.d(), GRAY, GRAY16, 30); },
            true, {"data.bin", "data2.bin"}},
        CompositeCase{"FeatureDepthNothing",
            [](R &r, const Pictures &) {
                // There is no depth picture and NONE rules out images, so the call has nothing to
                // store and reports false.
                return r.writeFeatureDepthFrame(4, 2, 2, 2, null, GRAY16, null, null, NONE, 30);
            },
            false, {}},
        CompositeCase{"FeatureDepthImageFormatWithoutImages",
            [](R &r, const Pictures &) {
                // An image format alone is enough for true: the null images are not taken as a
                // failure, and no file appears.
                return r.writeFeatureDepthFrame(4, 2, 2, 2, null, GRAY16, null, null, GRAY, 30);
            },
            true, {}},
        CompositeCase{"FeatureDepthOnlyDepth",
            [](R &r, const Pictures &p) {
                // Both image pointers are set, yet NONE as the image format keeps them out,
                // leaving only the depth stream.
                return r.writeFeatureDepthFrame(4, 2, 2, 2, p.d(), GRAY16, p.i(), p.i(), NONE, 30);
            },
            true, {"data.bin"}},
        CompositeCase{"FeatureDepthSecondImageOnly",
            [](R &r, const Pictures &p) {
                return r.writeFeatureDepthFrame(4, 2, 2, 2, null, GRAY16, null, p.i(), GRAY, 30);
            },
            true, {"data3.bin"}},
        CompositeCase{"FeatureDepthAll",
            [](R &r, const Pictures &p) {
                return r.writeFeatureDepthFrame(4, 2, 2, 2, p.d(), GRAY16, p.i(), p.i(), GRAY, 30);
            },
            true, {"data.bin", "data2.bin", "data3.bin"}},
        CompositeCase{"StereoDepthBothDepthsNoImages",
            [](R &r, const Pictures &p) {
                // NONE makes the four image pointers count for nothing here as well; the depth
                // streams 0 and 3 become data.bin and data4.bin.
                return r.writeStereoDepthFrames(
                    4, 2, 2, 2, p.d(), p.d(), GRAY16, p.i(), p.i(), p.i(), p.i(), NONE, 30);
            },
            true, {"data.bin", "data4.bin"}},
        CompositeCase{"StereoDepthSecondDepthOnly",
            [](R &r, const Pictures &p) {
                // The first camera has neither a depth picture nor an image format, which makes
                // the result false, but the second camera's depth is stored all the same. A false
                // result therefore does not mean that nothing was written.
                return r.writeStereoDepthFrames(4, 2, 2, 2, null, p.d(), GRAY16, null, null, null, null, NONE, 30);
            },
            false, {"data4.bin"}},
        CompositeCase{"StereoDepthImagesWithoutDepth",
            [](R &r, const Pictures &p) {
                // Image slots 1, 3 and 4 are filled, giving data2, data5 and data6; the null
                // second image is the gap at data3.
                return r.writeStereoDepthFrames(4, 2, 2, 2, null, null, GRAY16, p.i(), null, p.i(), p.i(), GRAY, 30);
            },
            true, {"data2.bin", "data5.bin", "data6.bin"}},
        CompositeCase{"StereoDepthSecondCameraOnlyWithImageFormat",
            [](R &r, const Pictures &p) {
                // Unlike StereoDepthSecondDepthOnly this row has an image format, so the first
                // camera's lack of pictures no longer turns the result to false.
                return r.writeStereoDepthFrames(4, 2, 2, 2, null, p.d(), GRAY16, null, null, p.i(), null, GRAY, 30);
            },
            true, {"data4.bin", "data5.bin"}},
        CompositeCase{"StereoDepthAll",
            [](R &r, const Pictures &p) {
                return r.writeStereoDepthFrames(
                    4, 2, 2, 2, p.d(), p.d(), GRAY16, p.i(), p.i(), p.i(), p.i(), GRAY, 30);
            },
            true, {"data.bin", "data2.bin", "data3.bin", "data4.bin", "data5.bin", "data6.bin"}},
        CompositeCase{"DepthFrameOnStreamTwo",
            [](R &r, const Pictures &p) { return r.writeDepthFrame(2, 2, p.d(), GRAY16, 2, 30); }, true,
            {"data3.bin"}}),
    [](const testing::TestParamInfo<CompositeCase> &info) { return std::string(info.param.name); });

// Stream numbers start at 0 while the numbers in file names start at 2: stream 0 has none, and
// stream n above it gets n + 1, so 5 becomes data6.
TEST(VideoRecorder, StreamFileNames) {
    EXPECT_EQ(recorder::streamFileName(0, "mkv"), "data.mkv");
    EXPECT_EQ(recorder::streamFileName(1, "mkv"), "data2.mkv");
    EXPECT_EQ(recorder::streamFileName(5, "bin"), "data6.bin");
}

// `message` is matched as a regular expression against the dying process's standard error. Its
// last number is the numeric value of `format`, such as 7 for GRAY16, and `depth` decides whether
// it speaks of a depth or a color format.
struct FatalCase {
    const char *name;
    bool raw;
    bool depth;
    ColorFormat format;
    const char *message;
};

class UnsupportedFormat : public testing::TestWithParam<FatalCase> {};

// The format first reaches the recorder in writeFrame, not in create. EXPECT_DEATH runs the block
// in a child process, so the test program itself survives the fatal error.
TEST_P(UnsupportedFormat, IsFatalWhenTheStreamOpens) {
    const FatalCase &c = GetParam();
    const std::string folder = velmora_test::scratchFolder();
    // More than enough for a 2 x 2 picture: at 4 bytes per pixel it needs 16 of the 64 bytes.
    const std::vector<std::uint8_t> pixels(64, 0);
    EXPECT_DEATH(
        {
            auto recorder = recorder::VideoRecorder::create(folder, "libx264 -crf 15", "mkv", c.raw);
            recorder->writeFrame(2, 2, pixels.data(), c.format, c.depth, 30.0, 0, 0);
        },
        c.message);
}

// GRAY16 is refused as an image both raw and encoded, although the composite cases above store it
// as depth: support depends on the depth flag as well as on the format.
INSTANTIATE_TEST_SUITE_P(VideoRecorder, UnsupportedFormat,
    testing::Values(
        FatalCase{"Gray16Image", false, false, GRAY16, "Velmora ERROR: Unsupported recorder color format 7"},
        FatalCase{"RawGray16Image", true, false, GRAY16, "Velmora ERROR: Unsupported recorder color format 7"},
        FatalCase{"RawBgr", true, false, ColorFormat::BGR, "Velmora ERROR: Unsupported recorder color format 5"},
        FatalCase{"RawBgra", true, false, ColorFormat::BGRA, "Velmora ERROR: Unsupported recorder color format 6"},
        FatalCase{"CodeFour", false, false, static_cast<ColorFormat>(4),
            "Velmora ERROR: Unsupported recorder color format 4"},
        FatalCase{"RgbDepth", false, true, ColorFormat::RGB, "Velmora ERROR: Unsupported recorder depth format 2"},
        FatalCase{"RawFloatDepth", true, true, ColorFormat::GRAY32F,
            "Velmora ERROR: Unsupported recorder depth format 8"}),
    [](const testing::TestParamInfo<FatalCase> &info) { return std::string(info.param.name); });

// Pictures that do not match their stream are skipped whole. The buffers are
// exactly as large as the pictures they hold, so reading one with the
// stream's first layout would be caught by AddressSanitizer.
TEST(VideoRecorder, MismatchedPicturesAreSkippedWithOneWarning) {
    const std::string folder = velmora_test::scratchFolder();
    // The fill values differ, so the file check at the end can tell the first accepted picture (1)
    // from the last (4) and from the refused ones.
    const std::vector<std::uint8_t> first(16 * 8, 1);
    const std::vector<std::uint8_t> smaller(8 * 8, 2);
    const std::vector<std::uint8_t> rgb(16 * 8 * 3, 3);
    const std::vector<std::uint8_t> last(16 * 8, 4);
    testing::internal::CaptureStderr();
    {
        auto recorder = recorder::VideoRecorder::create(folder, "", "mkv", true);
        // This picture fixes the layout of stream 0: 16 x 8, grey, no depth, stride 0. The next
        // four calls each change one of these, in the order size, format, depth flag, stride.
        EXPECT_TRUE(recorder->writeMonoFrame(16, 8, first.data(), GRAY, 30));
        EXPECT_FALSE(recorder->writeMonoFrame(8, 8, smaller.data(), GRAY, 30));
        EXPECT_FALSE(recorder->writeMonoFrame(16, 8, rgb.data(), ColorFormat::RGB, 30));
        EXPECT_FALSE(recorder->writeFrame(16, 8, first.data(), GRAY, true, 30, 0, 0));
        // With a stride of 17 the eighth row would end at byte 7 * 17 + 16 = 135, beyond the 128
        // bytes of the buffer.
        EXPECT_FALSE(recorder->writeFrame(16, 8, first.data(), GRAY, false, 30, 0, 16 + 1));
        // Refusals leave the stream open: a picture with the first layout is accepted again.
        EXPECT_TRUE(recorder->writeMonoFrame(16, 8, last.data(), GRAY, 30));
        // Unusable layouts never open a stream.
        EXPECT_FALSE(recorder->writeFrame(-4, 8, first.data(), GRAY, false, 30, 1, 0));
        EXPECT_FALSE(recorder->writeFrame(16, 0, first.data(), GRAY, false, 30, 1, 0));
        // A row of 16 grey pixels takes 16 bytes, so rows cannot start 15 bytes apart.
        EXPECT_FALSE(recorder->writeFrame(16, 8, first.data(), GRAY, false, 30, 2, 15));
        // Stream 0 refused four changed layouts, stream 1 a negative width and a zero height,
        // stream 2 the short stride. Streams that never opened are counted too.
        EXPECT_EQ(recorder->refusedPictures(), (std::map<int, std::uint64_t>{{0, 4}, {1, 2}, {2, 1}}));
        // The file name is available although stream 2 never opened a file.
        EXPECT_EQ(recorder->streamFile(2), "data3.bin");
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    // The text describes the first refused picture, the 8 x 8 one; the three later refusals on
    // stream 0 only raise the count.
    EXPECT_NE(warnings.find("Skipping a 8x8 picture (format 1, row stride 0) for " + folder + "/data.bin: it "
                            "differs from the stream's first picture."),
        std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find("for " + folder + "/data2.bin: its size or row stride cannot be used"), std::string::npos);
    EXPECT_NE(warnings.find("for " + folder + "/data3.bin: its size or row stride cannot be used"), std::string::npos);
    std::size_t count = 0;
    // Each search restarts one character past the last hit, so it moves on and ends at npos. Seven
    // refusals on three streams must give three warnings.
    for (std::size_t at = warnings.find("Velmora WARN:"); at != std::string::npos;
         at = warnings.find("Velmora WARN:", at + 1))
        ++count;
    EXPECT_EQ(count, 3u) << "one warning per stream";

    // A raw stream is bare pixels: 128 bytes of 1, then 128 bytes of 4, with nothing between them
    // from the refused pictures.
    EXPECT_EQ(velmora_test::readBinaryFile(folder + "/data.bin"),
        std::string(first.begin(), first.end()) + std::string(last.begin(), last.end()));
    EXPECT_EQ(velmora_test::listTree(folder), (std::set<std::string>{"data.bin", "data.bin.json"}));
}

TEST(VideoRecorder, MissingFfmpegIsFatalAtTheFirstEncodedPicture) {
    const std::string folder = velmora_test::scratchFolder();
    // Searching an empty directory fails to find ffmpeg even on a machine that has it.
    const std::string emptyTools = folder + "/no-tools";
    std::filesystem::create_directory(emptyTools);
    const std::vector<std::uint8_t> pixels(4, 0);
    auto recorder = recorder::VideoRecorder::create(folder, "libx264 -crf 15", "mkv", false);
    // The recorder was created before the search path changed, so the error has to come from the
    // write. Both the path change and the write happen in the child process of EXPECT_DEATH and do
    // not touch this one. The message is a regular expression, hence the escaped full stop.
    EXPECT_DEATH(
        {
            velmora_test::ScopedSearchPath path(emptyTools);
            recorder->writeMonoFrame(2, 2, pixels.data(), GRAY, 30.0);
        },
        "Velmora ERROR: Recording requires `ffmpeg` to be installed\\.");
}

// If writing to the dead encoder raised a signal with its default action, such as SIGPIPE, the
// whole test program would end instead of seeing false.
TEST(VideoRecorder, KilledEncoderFailsItsStreamWithoutHangingOrSignals) {
    VELMORA_REQUIRE_FFMPEG();
    const std::string folder = velmora_test::scratchFolder();
    const std::vector<std::uint8_t> picture(64 * 48, 128);
    testing::internal::CaptureStderr();
    {
        auto recorder = recorder::VideoRecorder::create(folder, "libx264 -crf 15", "mkv", false);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(recorder->writeMonoFrame(64, 48, picture.data(), GRAY, 30.0));
        // The output path in the child's command line tells stream 0's encoder apart. Exactly one
        // match is required before encoders[0] is killed.
        const std::vector<int> encoders = velmora_test::childrenMentioning(folder + "/data.mkv");
        ASSERT_EQ(encoders.size(), 1u);
        // Without waiting for the encoder's files to close, the next write might still succeed and
        // the checks below would depend on timing.
        ASSERT_TRUE(velmora_test::killAndAwaitClosedFiles(encoders[0]));

        EXPECT_FALSE(recorder->writeMonoFrame(64, 48, picture.data(), GRAY, 30.0));
        EXPECT_FALSE(recorder->writeMonoFrame(64, 48, picture.data(), GRAY, 30.0));
        // Other streams are not affected.
        EXPECT_TRUE(recorder->writeFrame(64, 48, picture.data(), GRAY, false, 30.0, 1, 0));
        // Only the two writes after the kill count as refused; the three before it were accepted,
        // and stream 1 has no entry.
        EXPECT_EQ(recorder->refusedPictures(), (std::map<int, std::uint64_t>{{0, 2}}));
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    const std::string expected =
        "Velmora WARN: Recording stream " + folder + "/data.mkv failed: ffmpeg ended with signal 9 (SIGKILL); later "
        "pictures of this stream are not stored.";
    EXPECT_NE(warnings.find(expected), std::string::npos) << warnings;
    // Equal first and last positions mean a single hit, as the check above has ruled out none.
    // Neither the second refused write nor the closing may repeat the warning.
    EXPECT_EQ(warnings.find("failed:"), warnings.rfind("failed:")) << "one failure warning: " << warnings;
    EXPECT_EQ(warnings.find("data2.mkv"), std::string::npos) << warnings;
}

TEST(VideoRecorder, EncoderThatFailsIsReportedAtClose) {
    VELMORA_REQUIRE_FFMPEG();
    const std::string folder = velmora_test::scratchFolder();
    const std::vector<std::uint8_t> picture(16 * 16, 9);
    testing::internal::CaptureStderr();
    {
        // An encoder name ffmpeg does not know: it gives up at once.
        auto recorder = recorder::VideoRecorder::create(folder, "velmora-no-such-codec", "mkv", false);
        // The result is left unchecked, since ffmpeg may or may not have exited by the time the
        // picture is written.
        recorder->writeMonoFrame(16, 16, picture.data(), GRAY, 30.0);
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    // Either of two texts will do: this one if the write already met the ended encoder, the one
    // below if only closing the stream did.
    const bool failedWrite = warnings.find("Recording stream " + folder + "/data.mkv failed: ffmpeg ended with exit "
                                           "status") != std::string::npos;
    const bool failedClose =
        warnings.find("ffmpeg ended with exit status") != std::string::npos &&
        warnings.find("while writing " + folder + "/data.mkv; the file may be incomplete.") != std::string::npos;
    EXPECT_TRUE(failedWrite || failedClose) << warnings;
}

} // namespace

} // namespace test_video_recorder
