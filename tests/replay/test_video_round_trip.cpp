// Pictures recorded through ffmpeg and read back through the frame readers,
// checked against the pictures given and against ffprobe's own view of the
// files (OpenCV's view: opencv/test_opencv_video_reader.cpp).

#include "recorder/video_recorder.hpp"
#include "replay/frame_reader.hpp"

#include "support/image_synthetic.hpp"
#include "support/test_data.hpp"
#include "support/video_tools.hpp"
#include "video_pictures.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace test_video_round_trip {

namespace {

using velmora::ColorFormat;

constexpr int kWidth = 48;
constexpr int kHeight = 32;
constexpr int kFrames = 5;

// The result depends on the arguments alone, so tests rebuild the expected frame instead of
// keeping what they recorded. For i = 2, for instance, the texture is made with offsets 5.0 and
// -3.0.
cv::Mat picture(int i, int type, int width = kWidth, int height = kHeight) {
    return velmora_test::videoRoundTripPicture(i, type, width, height);
}

std::unique_ptr<Reader> openVideo(const std::string &path) {
    VideoInputOptions options;
    options.path = path;
    return createReader(options);
}

// One recording layout and what must come back. `type` is the OpenCV type of both the picture
// written and the frame read, while `colorFormat` is the number the reader has to report. `name`
// ends up in the test's name, so GoogleTest needs it unique and without spaces or punctuation.
struct LosslessCase {
    const char *name;
    ColorFormat format;
    bool depth;
    int type;
    int colorFormat;
};

class LosslessRoundTrip : public testing::TestWithParam<LosslessCase> {};

TEST_P(LosslessRoundTrip, ReadsBackEveryPixel) {
    VELMORA_REQUIRE_FFMPEG();
    const LosslessCase &c = GetParam();
    const std::string folder = velmora_test::scratchFolder();
    // The helper returns void and asserts internally, which leaves only the helper; this wrapper
    // ends the test as well. Its recorder is destroyed on return, before the file is opened below.
    ASSERT_NO_FATAL_FAILURE(
        velmora_test::recordLosslessStream(folder, c.format, c.depth, c.type, kWidth, kHeight, kFrames));
    const std::string path = folder + "/data.mkv";
    auto reader = openVideo(path);
    int colorFormat = 0;
    EXPECT_TRUE(reader->getColorFormat(&colorFormat));
    EXPECT_EQ(colorFormat, c.colorFormat);
    double fps = 0;
    EXPECT_TRUE(reader->getFps(&fps));
    EXPECT_DOUBLE_EQ(fps, 30.0);
    cv::Mat frame;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(reader->readFrame(frame)) << i;
        // Size and type are compared too, so a 16-bit stream handed back as 8-bit fails even if
        // the pictures look alike.
        EXPECT_TRUE(velmora_test::identicalPictures(frame, picture(i, c.type))) << "frame " << i;
    }
    // One read past the end must fail, which catches repeated or surplus frames that the loop
    // would not notice.
    EXPECT_FALSE(reader->readFrame(frame));

    int frames = 0;
    int width = 0;
    int height = 0;
    // A second opinion from outside our own code: a mistake shared by recorder and reader would
    // pass the loop above.
    ASSERT_TRUE(velmora_test::ffprobeCount(path, &frames, &width, &height));
    EXPECT_EQ(frames, kFrames);
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
}

INSTANTIATE_TEST_SUITE_P(VideoRoundTrip, LosslessRoundTrip,
    testing::Values(LosslessCase{"Grey", ColorFormat::GRAY, false, CV_8UC1, 1},
        LosslessCase{"Grey16Depth", ColorFormat::GRAY16, true, CV_16UC1, 7},
        LosslessCase{"Rgb", ColorFormat::RGB, false, CV_8UC3, 2}),
    [](const testing::TestParamInfo<LosslessCase> &info) { return std::string(info.param.name); });

// Lossy counterpart of the test above. Grey goes in and three channels come out, so the expected
// picture is widened before comparing. For 8-bit values 40 dB allows a mean squared error of about
// 6.5, or roughly 2.5 grey levels.
TEST(VideoRoundTrip, DefaultEncoderKeepsFortyDecibels) {
    VELMORA_REQUIRE_FFMPEG();
    const std::string folder = velmora_test::scratchFolder();
    const int width = 160;
    const int height = 120;
    {
        // The enclosing block destroys the recorder before the reader opens the same file.
        auto recorder = recorder::VideoRecorder::create(folder, "libx264 -crf 15", "mkv", false);
        for (int i = 0; i < kFrames; ++i) {
            const cv::Mat p = picture(i, CV_8UC1, width, height);
            ASSERT_TRUE(recorder->writeMonoFrame(width, height, p.data, ColorFormat::GRAY, 30.0));
        }
    }
    auto reader = openVideo(folder + "/data.mkv");
    int colorFormat = 0;
    reader->getColorFormat(&colorFormat);
    EXPECT_EQ(colorFormat, 2) << "yuv420p comes back as red-green-blue";
    cv::Mat frame;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(reader->readFrame(frame));
        cv::Mat expected;
        cv::cvtColor(picture(i, CV_8UC1, width, height), expected, cv::COLOR_GRAY2RGB);
        const double psnr = cv::PSNR(frame, expected);
        EXPECT_GE(psnr, 40.0) << "frame " << i;
    }
    EXPECT_FALSE(reader->readFrame(frame));
}

// Changes the working directory of the whole process for one scope. The destructor also runs when
// a failed ASSERT returns early, so later tests start from the old directory.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::string &folder) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~ScopedWorkingDirectory() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

// Folder names that a shell or ffmpeg's option and protocol parsing would
// read as something else. Relative to the working directory, so that the
// leading "-" reaches ffmpeg first.
TEST(VideoRoundTrip, PathsAreTakenLiterally) {
    VELMORA_REQUIRE_FFMPEG();
    const std::string root = velmora_test::scratchFolder();
    ScopedWorkingDirectory inRoot(root);
    const std::vector<std::string> folders = {"-lead \"quote\" $(touch x) `touch y` 'single'", "a:b c"};
    std::set<std::string> expected;
    for (const std::string &folder : folders) {
        std::filesystem::create_directory(folder);
        {
            auto recorder = recorder::VideoRecorder::create(folder, "ffv1", "mkv", false);
            for (int i = 0; i < 2; ++i) {
                const cv::Mat p = picture(i, CV_8UC1);
                ASSERT_TRUE(recorder->writeMonoFrame(kWidth, kHeight, p.data, ColorFormat::GRAY, 30.0));
            }
        }
        auto reader = openVideo(folder + "/data.mkv");
        cv::Mat frame;
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(reader->readFrame(frame)) << folder;
            EXPECT_TRUE(velmora_test::identicalPictures(frame, picture(i, CV_8UC1))) << folder;
        }
        EXPECT_FALSE(reader->readFrame(frame));
        expected.insert(folder);
        expected.insert(folder + "/data.mkv");
    }
    // The whole tree is compared, not just the videos: a shell that ran the embedded commands
    // would leave `x` or `y` behind, and a split or reinterpreted name would put files elsewhere.
    EXPECT_EQ(velmora_test::listTree("."), expected);
}

} // namespace

} // namespace test_video_round_trip
