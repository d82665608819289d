// What the engine's inputs draw for a "VIDEO" view: each input route
// composes the frame set's picture from the caller's images, as the test
// composes it with OpenCV, before the frame set goes to the odometry (a
// logging stand-in here).

#include "engine_input_fakes.hpp"

#include "api/visualization/visualization_helper.hpp"
#include "core/util/bitmap.hpp"
#include "tracker/tracking/frame_visualization.hpp"
#include "visualization_test_support.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <functional>
#include <string>
#include <vector>

namespace test_engine_input_visualizations {

namespace {

using velmora::ColorFormat;
using velmora_test::LoggingEngine;
using velmora_test::LoggingEngineOptions;
using velmora_test::samePicture;

// Checks the picture and regions that arrive at the odometry for inputs given to an engine, using
// small synthetic images. The first test runs a table of cases, each on a fresh engine: views are
// created, one input is made, and the engine's log is compared with the expected picture, or with
// null where none is due. The second test keeps one engine and clears its log after each input, so
// that frame sets can be reused between inputs with and without pictures. In both, the video view
// is created before the first input.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

using velmora_test::kRig;

// An image whose pixels differ by channel, position and seed.
cv::Mat texture(int type, int seed) {
    // The fresh matrix owns one continuous block, so the tests can pass its data pointer with just
    // a width and height.
    cv::Mat image(kHeight, kWidth, type);
    // The upper bound is exclusive, so 256 lets 8-bit pixels take the full range 0 to 255.
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
    // The addition saturates instead of wrapping. Seed 3 adds 21, 39 and 87 to the three channels,
    // which makes a swapped channel order visible; a one-channel image uses just the first value,
    // 7 for seed 1.
    image += cv::Scalar(seed * 7, seed * 13, seed * 29);
    return image;
}

// Copies the grey value into three equal channels, so the result is the same in RGB and BGR order.
cv::Mat toRgb(const cv::Mat &gray) {
    cv::Mat rgb;
    cv::cvtColor(gray, rgb, cv::COLOR_GRAY2RGB);
    return rgb;
}

// Joins the images left to right, which needs equal heights and types; two 64x48 inputs give a
// 128x48 picture.
cv::Mat beside(const cv::Mat &first, const cv::Mat &second) {
    cv::Mat both;
    cv::hconcat(first, second, both);
    return both;
}

const cv::Rect kFirst(0, 0, kWidth, kHeight);
// Starts at x = 64, the first column past the left-hand frame.
const cv::Rect kRight(kWidth, 0, kWidth, kHeight);
// Starts at y = 48, the first row past the upper frame.
const cv::Rect kBelow(0, kHeight, kWidth, kHeight);

TEST(EngineInputVisualizations, EachInputRouteComposesItsFramesPicture) {
    // Fixes OpenCV's random sequence, so the textures below are the same on each run.
    cv::setRNGSeed(5);
    const cv::Mat left = texture(CV_8UC1, 1), right = texture(CV_8UC1, 2);
    const cv::Mat bgr = texture(CV_8UC3, 3);
    cv::Mat depth(kHeight, kWidth, CV_16UC1);
    for (int y = 0; y < kHeight; ++y) {
        // Values run from 0 to 60 * (63 + 47) = 6600, which fits 16 bits and covers both sides of
        // the 4 m limit.
        for (int x = 0; x < kWidth; ++x) depth.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(60 * (x + y));
    }
    // Depth in millimetres: 63.75 grey levels per metre, saturated at 4 m.
    cv::Mat depthGrey;
    // At x + y = 10 the depth is 600 mm and 600 * 0.06375 = 38.25 gives grey 38. From x + y = 67,
    // which is 4020 mm, the result exceeds 255 and is clipped.
    depth.convertTo(depthGrey, CV_8U, 0.001 * 63.75);
    cv::cvtColor(depthGrey, depthGrey, cv::COLOR_GRAY2BGR);
    cv::Mat bgrAsRgb;
    cv::cvtColor(bgr, bgrAsRgb, cv::COLOR_BGR2RGB);
    const std::vector<velmora::StereoFeature> stereoFeatures = {{1, {10, 10}, {8, 10}}};
    const std::vector<velmora::MonocularFeature> monoFeatures = {{1, {10, 10}}};
    std::vector<velmora::InputFrame> frames;
    const velmora::InputFrameSet frameSet =
        velmora_test::greyFrameSet(frames, {left.data, right.data}, kWidth, kHeight, 1.0);

    // An empty matrix marks cases that expect no picture.
    const cv::Mat none;
    const struct {
        const char *name;
        std::string configuration;
        bool videoView;
        std::function<void(api::InternalAPI &)> input;
        cv::Mat expected; // empty: no visualisation
        // Listed in frame order, not by position in the picture.
        std::vector<cv::Rect> regions;
    } cases[] = {
        {"mono BGR frame: the picture in RGB order", "useStereo: false\n", true,
            [&](api::InternalAPI &vio) { vio.addMonoFrame(1.0, kWidth, kHeight, bgr.data, ColorFormat::BGR, 0); },
            bgrAsRgb, {kFirst}},
        {"stereo frames side by side", "", true,
            [&](api::InternalAPI &vio) {
                vio.addStereoFrames(1.0, kWidth, kHeight, left.data, right.data, ColorFormat::GRAY, 0);
            },
            beside(toRgb(left), toRgb(right)), {kFirst, kRight}},
        {"stereo frames, second above first", "visualizationOrientation: 1\n", true,
            [&](api::InternalAPI &vio) {
                vio.addStereoFrames(1.0, kWidth, kHeight, left.data, right.data, ColorFormat::GRAY, 0);
            },
            [&] {
                cv::Mat stacked;
                // The second frame goes on top, so the first frame's region is kBelow and the
                // second's is kFirst.
                cv::vconcat(toRgb(right), toRgb(left), stacked);
                return stacked;
            }(),
            {kBelow, kFirst}},
        {"stereo frames without a video view", "", false,
            [&](api::InternalAPI &vio) {
                vio.addStereoFrames(1.0, kWidth, kHeight, left.data, right.data, ColorFormat::GRAY, 0);
            },
            none, {}},
        {"stereo frames through the frame-set route", "useDirectImageInput: false\n", true,
            [&](api::InternalAPI &vio) {
                vio.addStereoFrames(1.0, kWidth, kHeight, left.data, right.data, ColorFormat::GRAY, 0);
            },
            beside(toRgb(left), toRgb(right)), {kFirst, kRight}},
        {"frame set on its grid", "", true, [&](api::InternalAPI &vio) { vio.addFrameSet(&frameSet); },
            beside(toRgb(left), toRgb(right)), {kFirst, kRight}},
        {"RGB-D without the depth view: the colour image", "", true,
            [&](api::InternalAPI &vio) {
                vio.addRGBDFrameSameSize(
                    1.0, kWidth, kHeight, bgr.data, depth.data, ColorFormat::BGR, ColorFormat::GRAY16, 0.001, 0);
            },
            bgrAsRgb, {kFirst}},
        {"stereo features with their images", "", true,
            [&](api::InternalAPI &vio) {
                vio.addStereoFeaturesWithImages(1.0, kWidth, kHeight, stereoFeatures.data(), stereoFeatures.size(),
                    left.data, right.data, ColorFormat::GRAY, 0);
            },
            beside(toRgb(left), toRgb(right)), {kFirst, kRight}},
        {"stereo features without images", "", true,
            [&](api::InternalAPI &vio) {
                vio.addStereoFeatures(1.0, kWidth, kHeight, stereoFeatures.data(), stereoFeatures.size(), 0);
            },
            none, {}},
        {"mono features with depth: the depth without the depth view", "", true,
            [&](api::InternalAPI &vio) {
                vio.addMonoFeaturesWithDepth(1.0, kWidth, kHeight, monoFeatures.data(), monoFeatures.size(),
                    depth.data, ColorFormat::GRAY16, nullptr, nullptr, ColorFormat::NONE, 0.001, 0);
            },
            depthGrey, {kFirst}},
        {"mono features: a black panel", "useStereo: false\n", true,
            [&](api::InternalAPI &vio) {
                // The expected panel is all zeros but still has a size, so it doesn't count as
                // empty and the picture is compared.
                vio.addMonoFeatures(1.0, kWidth, kHeight, monoFeatures.data(), monoFeatures.size(), 0);
            },
            cv::Mat::zeros(kHeight, kWidth, CV_8UC3), {kFirst}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoggingEngineOptions options;
        options.calibration = kRig;
        options.configuration = c.configuration;
        options.recording = false;
        LoggingEngine engine(options);
        std::shared_ptr<velmora::Visualization> video;
        // Stays null in the case without a video view. Such a case must expect an empty picture,
        // because the bitmap check further down dereferences this pointer.
        if (c.videoView) video = engine->createVisualization("VIDEO");
        // A pose view asks for the helper before any frame: the frames still
        // get regions of their own size.
        EXPECT_TRUE(engine->createVisualization("POSE")->isReady());

        c.input(*engine);
        ASSERT_EQ(engine.log.frameSets.size(), 1u);
        // An entry is logged even when there is no picture; the entry itself is then null.
        ASSERT_EQ(engine.log.visualizations.size(), 1u);
        const std::shared_ptr<odometry::FrameVisualization> &handedOver = engine.log.visualizations[0];
        if (c.expected.empty()) {
            EXPECT_EQ(handedOver, nullptr);
            continue;
        }
        ASSERT_NE(handedOver, nullptr);
        EXPECT_TRUE(samePicture(handedOver->image, c.expected));
        // Compares order as well as geometry, so swapped frames fail even if the set of rectangles
        // is the same.
        EXPECT_EQ(handedOver->regions, c.regions);
        // The view must yield a bitmap of the whole composed picture, for example 128x48 for two
        // frames side by side, not the size of one input frame.
        std::unique_ptr<velmora::Bitmap> bitmap = video->createBitmap();
        EXPECT_EQ(bitmap->getWidth(), c.expected.cols);
        EXPECT_EQ(bitmap->getHeight(), c.expected.rows);
    }
}

// Frame sets are pooled: an input that makes no picture hands over no
// record, whatever the pooled set was used for before.
TEST(EngineInputVisualizations, PooledFrameSetsCarryNoEarlierPicture) {
    LoggingEngineOptions options;
    options.calibration = kRig;
    options.recording = false;
    LoggingEngine engine(options);
    std::shared_ptr<velmora::Visualization> video = engine->createVisualization("VIDEO");
    // The random generator isn't seeded here, since this test checks just whether a picture
    // exists, not its pixels.
    const cv::Mat left = texture(CV_8UC1, 1), right = texture(CV_8UC1, 2);
    const std::vector<velmora::StereoFeature> features = {{1, {10, 10}, {8, 10}}};
    // The stand-in odometry keeps what it gets; letting go of it is what a
    // dropped frame set looks like to the pool.
    for (int k = 0; k < 12; ++k) {
        engine->addStereoFrames(k, kWidth, kHeight, left.data, right.data, ColorFormat::GRAY, k);
        // Stops the test if no picture was made, because the second loop proves something only
        // after sets have carried pictures.
        ASSERT_NE(engine.log.visualizations.back(), nullptr);
        engine.log.frameSets.clear();
        engine.log.visualizations.clear();
    }
    // Continues the count from 12, so the times passed to the engine keep rising across both
    // loops.
    for (int k = 12; k < 24; ++k) {
        engine->addStereoFeatures(k, kWidth, kHeight, features.data(), features.size(), k);
        // The video view is still open, so a null record here comes from the input having no
        // images, not from a missing view.
        EXPECT_EQ(engine.log.visualizations.back(), nullptr) << "input " << k;
        engine.log.frameSets.clear();
        engine.log.visualizations.clear();
    }
}

} // namespace

} // namespace test_engine_input_visualizations
