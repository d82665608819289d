// OpenCV's own video reader on the streams the recorder writes losslessly: a
// reader outside the replay sees the very pictures that were recorded. A
// program of its own, as OpenCV's video I/O loads a large share of Debian's
// media libraries, which every test of the replay program would otherwise
// pay for at start-up.

#include "support/test_data.hpp"
#include "support/video_tools.hpp"
#include "video_pictures.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <string>

namespace test_opencv_video_reader {

namespace {

using velmora::ColorFormat;

constexpr int kWidth = 48;
constexpr int kHeight = 32;
constexpr int kFrames = 5;

struct LosslessCase {
    const char *name;
    ColorFormat format;
    bool depth;
    int type;
};

class OpenCvVideoReader : public testing::TestWithParam<LosslessCase> {};

TEST_P(OpenCvVideoReader, DeliversTheRecordedPictures) {
    VELMORA_REQUIRE_FFMPEG();
    const LosslessCase &c = GetParam();
    const std::string folder = velmora_test::scratchFolder();
    ASSERT_NO_FATAL_FAILURE(
        velmora_test::recordLosslessStream(folder, c.format, c.depth, c.type, kWidth, kHeight, kFrames));
    // OpenCV's reader delivers 8-bit blue-green-red pictures: for 16-bit
    // streams only their count and size compare.
    cv::VideoCapture capture(folder + "/data.mkv", cv::CAP_FFMPEG);
    ASSERT_TRUE(capture.isOpened());
    int frames = 0;
    for (cv::Mat bgr; capture.read(bgr); ++frames) {
        EXPECT_EQ(bgr.cols, kWidth);
        EXPECT_EQ(bgr.rows, kHeight);
        if (c.type == CV_16UC1) continue;
        const cv::Mat given = velmora_test::videoRoundTripPicture(frames, c.type, kWidth, kHeight);
        cv::Mat expected;
        cv::cvtColor(given, expected, c.type == CV_8UC1 ? cv::COLOR_GRAY2BGR : cv::COLOR_RGB2BGR);
        EXPECT_TRUE(velmora_test::identicalPictures(bgr, expected)) << "OpenCV frame " << frames;
    }
    EXPECT_EQ(frames, kFrames);
}

INSTANTIATE_TEST_SUITE_P(VideoRoundTrip, OpenCvVideoReader,
    testing::Values(LosslessCase{"Grey", ColorFormat::GRAY, false, CV_8UC1},
        LosslessCase{"Grey16Depth", ColorFormat::GRAY16, true, CV_16UC1},
        LosslessCase{"Rgb", ColorFormat::RGB, false, CV_8UC3}),
    [](const testing::TestParamInfo<LosslessCase> &info) { return std::string(info.param.name); });

} // namespace

} // namespace test_opencv_video_reader
