// The visualisation helper's compositions of input images into frame
// visualisations, checked against pictures built here with cv::hconcat and
// cv::vconcat.

#include "api/visualization/visualization_helper.hpp"
#include "api/visualization/visualization_settings.hpp"
#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/tracking/frame_visualization.hpp"

#include "support/log_capture.hpp"
#include "visualization_test_support.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace test_visualization_helper {

namespace {

using api_visualization_helpers::VisualizationHelper;
using velmora_test::samePicture;

// Width and height differ, so a picture or region with the two swapped fails the comparisons.
constexpr int kWidth = 16;
constexpr int kHeight = 10;

// The fixed seed gives the same pixels on every run, and callers pass different seeds so that
// panels put in the wrong place show up. The upper bound of 256 is exclusive, which lets 8-bit
// channels take each value from 0 to 255.
cv::Mat randomImage(int width, int height, int type, std::uint64_t seed) {
    cv::Mat image(height, width, type);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

// The pixels are copied into the bitmap's own matrix, so `image` and the bitmap can be changed or
// released independently. The bitmap is created with the image's size and type first because
// copyTo reallocates a destination that doesn't match.
std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat &image) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(image);
    image.copyTo(bitmap->getMat());
    return bitmap;
}

// Depth to 8 bits as the helper's rule says: depth x scale x 63.75, rounded
// to nearest, saturated.
cv::Mat greyDepth(const cv::Mat &depth, double scale) {
    cv::Mat grey(depth.size(), CV_8UC1);
    for (int y = 0; y < depth.rows; ++y) {
        for (int x = 0; x < depth.cols; ++x) {
            // With scale 0.001, a depth of 1000 gives 63.75 and becomes 64, 4000 gives exactly
            // 255, and 4999 gives about 318.7, which the next line limits to 255.
            const double value = std::nearbyint(depth.at<std::uint16_t>(y, x) * scale * 63.75);
            // The limits are applied before the cast, since converting a double outside the 8-bit
            // range is undefined in C++.
            grey.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, value)));
        }
    }
    return grey;
}

// `image` at the top-left of a black picture of the given size.
cv::Mat padded(const cv::Mat &image, int width, int height) {
    // `image` must fit inside width x height, otherwise taking the sub-rectangle throws. The
    // result has the image's type, so copyTo writes through the sub-rectangle into `result`
    // instead of allocating a new matrix.
    cv::Mat result = cv::Mat::zeros(height, width, image.type());
    image.copyTo(result(cv::Rect(0, 0, image.cols, image.rows)));
    return result;
}

// Each test gets a fresh fixture, so parameters changed in one test don't carry over to the next.
// Layout tests set their parameters first and then call makeHelper, once per case. The parameters
// and settings outlive the helpers, which are locals of the test bodies.
class VisualizationHelperTest : public testing::Test {
protected:
    std::unique_ptr<VisualizationHelper> makeHelper(int width = kWidth, int height = kHeight) {
        return api_visualization_helpers::createVisualizationHelper(width, height, parameters, settings);
    }

    odometry::Parameters parameters;
    api::VisualizationSettings settings;
};

TEST_F(VisualizationHelperTest, StereoLayouts) {
    const cv::Mat first = randomImage(kWidth, kHeight, CV_8UC4, 1);
    const cv::Mat second = randomImage(kWidth, kHeight, CV_8UC4, 2);
    const cv::Rect origin(0, 0, kWidth, kHeight), right(kWidth, 0, kWidth, kHeight), below(0, kHeight, kWidth, kHeight);
    cv::Mat firstLeft, secondAbove, secondLeft, firstAbove;
    cv::hconcat(first, second, firstLeft);
    cv::vconcat(second, first, secondAbove);
    cv::hconcat(second, first, secondLeft);
    cv::vconcat(first, second, firstAbove);
    struct Case {
        int layout;
        cv::Mat expected;
        // Regions belong to the arguments, not to positions in the picture: in layout 1 the first
        // image lies below, so firstRegion is (0, 10, 16, 10) and secondRegion starts at the
        // origin.
        cv::Rect firstRegion, secondRegion;
    };
    // Values outside 0 to 3 are expected to wrap as if only their low two bits counted: -1 gives
    // the picture of layout 3, and 6 that of layout 2.
    const Case cases[] = {
        {0, firstLeft, origin, right},
        {1, secondAbove, below, origin},
        {2, secondLeft, right, origin},
        {3, firstAbove, origin, below},
        {-1, firstAbove, origin, below},
        {6, secondLeft, right, origin},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("layout " + std::to_string(c.layout));
        parameters.odometry.visualizationOrientation = c.layout;
        auto helper = makeHelper();
        // Twice: the second composition is written into the first one's
        // render target, and the first picture is left alone.
        tracker::FrameVisualizationPtr earlier = helper->visualizeStereoFrames(bitmapOf(second), bitmapOf(first));
        // A deep copy is needed here. Plain Mat assignment shares the pixels, and the later check
        // would then compare the buffer with itself even if the second composition had overwritten
        // it.
        const cv::Mat earlierCopy = earlier->image.clone();
        // The inputs are swapped compared with the first call, so pixels left over from the
        // earlier composition can't pass for the right result.
        tracker::FrameVisualizationPtr visualization = helper->visualizeStereoFrames(bitmapOf(first), bitmapOf(second));
        EXPECT_TRUE(samePicture(visualization->image, c.expected));
        EXPECT_TRUE(samePicture(earlier->image, earlierCopy));
        ASSERT_EQ(visualization->regions.size(), 2u);
        EXPECT_EQ(visualization->regions[0], c.firstRegion);
        EXPECT_EQ(visualization->regions[1], c.secondRegion);
        // The bitmap takes the size of the whole composition, not of one input: 32 x 10 for the
        // side-by-side layouts and 16 x 20 for the stacked ones.
        std::unique_ptr<util::Bitmap> bitmap = helper->createBitmap();
        EXPECT_EQ(bitmap->getMat().size(), c.expected.size());
        EXPECT_EQ(bitmap->getMat().type(), CV_8UC4);
    }
}

// The picture keeps the three channels of its input, while the bitmap made afterwards has the same
// size but four channels.
TEST_F(VisualizationHelperTest, MonoFrameIsCopiedAndSizesTheVideoBitmap) {
    const cv::Mat image = randomImage(40, 30, CV_8UC3, 3);
    auto helper = makeHelper(40, 30);
    tracker::FrameVisualizationPtr visualization = helper->visualizeMonoFrame(bitmapOf(image));
    EXPECT_TRUE(samePicture(visualization->image, image));
    ASSERT_EQ(visualization->regions.size(), 1u);
    EXPECT_EQ(visualization->regions[0], cv::Rect(0, 0, 40, 30));
    std::unique_ptr<util::Bitmap> bitmap = helper->createBitmap();
    EXPECT_EQ(bitmap->getWidth(), 40);
    EXPECT_EQ(bitmap->getHeight(), 30);
    EXPECT_EQ(bitmap->getChannelCount(), 4);
}

TEST_F(VisualizationHelperTest, VideoBitmapBeforeAnyFrameIsFatal) {
    auto helper = makeHelper();
    // EXPECT_DEATH runs the call in a child process and matches its error output against a regular
    // expression, which is why the final dot is escaped. No frame has been visualized by this
    // helper, and that is the condition under test.
    EXPECT_DEATH(helper->createBitmap(), "Velmora ERROR: The VIDEO visualization render target must not be created "
                                         "before first output from VIO API\\.");
}

// Frame i of a frame set: its size varies, frame 1's image is missing, frame 0 is
// grey, frame 2 has four channels and the others three.
struct SetFrame {
    // The size is stored beside the image because a missing image is an empty Mat of 0 x 0, and
    // its frame still counts towards the cell size.
    cv::Mat image;
    int width;
    int height;
};

SetFrame setFrame(int i) {
    // Widths cycle through 12, 15 and 18 and heights through 8 and 10, so frame 1 is 15 x 10 and
    // frame 5 is 18 x 10. Frames smaller than the cell leave a black margin that the test can
    // check.
    const int width = 12 + 3 * (i % 3);
    const int height = 8 + 2 * (i % 2);
    if (i == 1) return {cv::Mat(), width, height};
    const int type = i == 0 ? CV_8UC1 : i == 2 ? CV_8UC4 : CV_8UC3;
    return {randomImage(width, height, type, 100 + i), width, height};
}

cv::Mat asThreeChannels(const cv::Mat &image) {
    cv::Mat result;
    if (image.channels() == 1) {
        cv::cvtColor(image, result, cv::COLOR_GRAY2BGR);
    } else if (image.channels() == 4) {
        // Dropping the fourth channel keeps the other three in order.
        const int fromTo[] = {0, 0, 1, 1, 2, 2};
        // mixChannels doesn't allocate its output, so the destination must have its size and type
        // before the call.
        result.create(image.size(), CV_8UC3);
        cv::mixChannels(&image, 1, &result, 1, fromTo, 3);
    } else {
        result = image.clone();
    }
    return result;
}

TEST_F(VisualizationHelperTest, FrameSetGrids) {
    // Frame index per cell, row by row; -1 a black cell.
    const std::vector<std::vector<std::vector<int>>> grids = {
        {{0}},
        {{0, 1}},
        {{0, 1}, {2, -1}},
        {{0, 1}, {2, 3}},
        {{0, 1, 4}, {2, 3, -1}},
        {{0, 1, 4}, {2, 3, 5}},
        {{0, 1, 4}, {2, 3, 5}, {6, -1, -1}},
        {{0, 1, 4}, {2, 3, 5}, {6, 7, -1}},
        {{0, 1, 4}, {2, 3, 5}, {6, 7, 8}},
    };
    for (std::size_t count = 1; count <= 9; ++count) {
        SCOPED_TRACE(std::to_string(count) + " frames");
        tracker::FrameSet set;
        set.resizeFrames(count);
        std::vector<SetFrame> frames;
        int w = 0, h = 0;
        for (std::size_t i = 0; i < count; ++i) {
            frames.push_back(setFrame(static_cast<int>(i)));
            // The cell size is the largest width and the largest height, which may come from
            // different frames. One frame gives 12 x 8, two give 15 x 10, and three or more give
            // 18 x 10, with the width from frame 2 and the height from frame 1.
            w = std::max(w, frames[i].width);
            h = std::max(h, frames[i].height);
            if (frames[i].image.empty()) {
                // A camera frame whose image is missing: an empty bitmap and
                // the caller's size.
                set.frames[i]->bitmap = util::Bitmap::createEmpty();
                set.frames[i]->setWidth(frames[i].width);
                set.frames[i]->setHeight(frames[i].height);
            } else {
                set.frames[i]->bitmap = bitmapOf(frames[i].image);
            }
        }
        auto config = tracker::FrameSetConfig::create();
        // Configured only after each frame has its bitmap or explicit size, with one matrix per
        // frame; the set then takes over the configuration.
        config->configure(set, std::vector<Eigen::Matrix4d>(count, Eigen::Matrix4d::Identity()), {},
            tracker::FrameSetConfig::Options());
        set.config = std::move(config);

        // The order isn't plain row by row. From five frames on a third column is added while
        // frames 0 to 3 keep their 2 x 2 block, so frame 4 goes to the right of frame 1, at (36,
        // 0, 18, 10).
        const std::vector<std::vector<int>> &grid = grids[count - 1];
        std::vector<cv::Rect> regions(count);
        std::vector<cv::Mat> rows;
        for (std::size_t row = 0; row < grid.size(); ++row) {
            std::vector<cv::Mat> cells;
            for (std::size_t column = 0; column < grid[row].size(); ++column) {
                const int i = grid[row][column];
                cv::Mat cell = cv::Mat::zeros(h, w, CV_8UC3);
                if (i >= 0) {
                    // Regions are indexed by frame and cover the full cell even where the image is
                    // smaller. Frame 1 keeps its region although its cell stays black, whereas the
                    // -1 cells have no region.
                    regions[i] = cv::Rect(static_cast<int>(column) * w, static_cast<int>(row) * h, w, h);
                    if (!frames[i].image.empty()) cell = padded(asThreeChannels(frames[i].image), w, h);
                }
                cells.push_back(cell);
            }
            cv::Mat joined;
            cv::hconcat(cells, joined);
            rows.push_back(joined);
        }
        cv::Mat expected;
        cv::vconcat(rows, expected);

        auto helper = makeHelper();
        tracker::FrameVisualizationPtr visualization = helper->visualizeFrameSet(set);
        EXPECT_TRUE(samePicture(visualization->image, expected));
        EXPECT_EQ(visualization->regions, regions);
        EXPECT_EQ(helper->createBitmap()->getMat().size(), expected.size());
    }
}

TEST_F(VisualizationHelperTest, FrameSetOfNoneOrTenFramesIsFatal) {
    for (std::size_t count : {std::size_t(0), std::size_t(10)}) {
        tracker::FrameSet set;
        set.resizeFrames(count);
        for (auto &frame : set.frames) frame->bitmap = bitmapOf(randomImage(4, 4, CV_8UC3, 5));
        // The empty set is passed without a configuration. The set of ten is complete, with
        // bitmaps and configuration, so its frame count is what sets it apart from the accepted
        // sets.
        if (count > 0) {
            auto config = tracker::FrameSetConfig::create();
            config->configure(set, std::vector<Eigen::Matrix4d>(count, Eigen::Matrix4d::Identity()), {},
                tracker::FrameSetConfig::Options());
            set.config = std::move(config);
        }
        auto helper = makeHelper();
        EXPECT_DEATH(helper->visualizeFrameSet(set), "Velmora ERROR: .*1 to 9 frames");
    }
}

cv::Mat randomDepth(int width, int height, std::uint64_t seed) {
    // Millimetres up to 5 m: with scale 0.001 a part saturates at 4 m.
    cv::Mat depth(height, width, CV_16UC1);
    cv::RNG rng(seed);
    // The upper bound is exclusive, so 4999 is the largest depth. With scale 0.001, about a fifth
    // of the pixels reach 255 in greyDepth, which exercises the saturation.
    rng.fill(depth, cv::RNG::UNIFORM, 0, 5000);
    return depth;
}

TEST_F(VisualizationHelperTest, RgbdFrames) {
    parameters.tracker.visualizeDepth = true;
    const double scale = 0.001;
    struct Case {
        const char *name;
        cv::Size color;
        cv::Size depth;
        bool aligned;
    };
    const Case cases[] = {
        {"aligned", {kWidth, kHeight}, {kWidth, kHeight}, true},
        {"separate depth", {kWidth, kHeight}, {kWidth, kHeight}, false},
        {"unequal sizes", {kWidth, kHeight - 3}, {kWidth - 4, kHeight}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat color = randomImage(c.color.width, c.color.height, CV_8UC3, 7);
        const cv::Mat depth = randomDepth(c.depth.width, c.depth.height, 8);
        // Both panels get the larger of each dimension. In the unequal case a 16 x 7 colour image
        // and a 12 x 10 depth image each fill a 16 x 10 panel, and the picture is 32 x 10.
        const int rows = std::max(color.rows, depth.rows), cols = std::max(color.cols, depth.cols);
        cv::Mat colorWithAlpha, depthWithAlpha;
        // Padding comes before the conversion because BGR2BGRA sets alpha to 255. The margin
        // therefore becomes opaque black; padding afterwards would leave it with alpha 0.
        cv::cvtColor(padded(color, cols, rows), colorWithAlpha, cv::COLOR_BGR2BGRA);
        cv::cvtColor(padded(greyDepth(depth, scale), cols, rows), depthWithAlpha, cv::COLOR_GRAY2BGRA);
        cv::Mat expected;
        cv::hconcat(colorWithAlpha, depthWithAlpha, expected);

        auto helper = makeHelper(cols, rows);
        tracker::FrameVisualizationPtr visualization = helper->visualizeRgbdFrame(color, depth, scale, c.aligned);
        EXPECT_TRUE(samePicture(visualization->image, expected));
        ASSERT_EQ(visualization->regions.size(), 2u);
        EXPECT_EQ(visualization->regions[0], cv::Rect(0, 0, cols, rows));
        // Aligned depth lies on the colour image: no region of its own.
        EXPECT_EQ(visualization->regions[1], c.aligned ? cv::Rect(0, 0, 0, 0) : cv::Rect(cols, 0, cols, rows));
    }
}

TEST_F(VisualizationHelperTest, RgbdFrameNeedsTheDepthViewAndBothImages) {
    const cv::Mat color = randomImage(kWidth, kHeight, CV_8UC3, 9);
    const cv::Mat depth = randomDepth(kWidth, kHeight, 10);
    auto helper = makeHelper();
    // This check has to run while the depth view is still off, since the same call with it on is a
    // valid one. The death happens in a child process, so the same helper can serve the checks
    // that follow.
    EXPECT_DEATH(helper->visualizeRgbdFrame(color, depth, 0.001, true), "Velmora ERROR: x:");
    parameters.tracker.visualizeDepth = true;
    EXPECT_DEATH(helper->visualizeRgbdFrame(cv::Mat(), depth, 0.001, true), "Velmora ERROR: x:");
    EXPECT_DEATH(helper->visualizeRgbdFrame(color, cv::Mat(), 0.001, true), "Velmora ERROR: x:");
}

TEST_F(VisualizationHelperTest, DepthFrameLayouts) {
    const double scale = 0.001;
    const cv::Mat black = cv::Mat::zeros(kHeight, kWidth, CV_8UC3);
    const cv::Mat first = randomImage(kWidth, kHeight, CV_8UC3, 11);
    const cv::Mat second = randomImage(kWidth, kHeight, CV_8UC3, 12);
    const cv::Rect r0(0, 0, kWidth, kHeight), r1(kWidth, 0, kWidth, kHeight);
    const cv::Rect r2(0, kHeight, kWidth, kHeight), r3(kWidth, kHeight, kWidth, kHeight);
    struct Case {
        const char *name;
        bool depthView;
        bool slam;
        cv::Size depth; // 0 x 0: no depth
        bool images;
    };
    const Case cases[] = {
        {"depth beside a blank panel", true, false, {kWidth, kHeight}, false},
        {"smaller depth", true, false, {kWidth - 5, kHeight - 3}, false},
        {"four panels with images", true, true, {kWidth, kHeight}, true},
        {"four panels without images", true, true, {kWidth, kHeight}, false},
        {"depth alone without the depth view", false, false, {kWidth, kHeight}, false},
        {"no depth", true, false, {0, 0}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        parameters.tracker.visualizeDepth = c.depthView;
        parameters.slam.useSlam = c.slam;
        const cv::Mat depth = c.depth.area() > 0 ? randomDepth(c.depth.width, c.depth.height, 13) : cv::Mat();
        cv::Mat depthColor;
        if (!depth.empty()) cv::cvtColor(padded(greyDepth(depth, scale), kWidth, kHeight), depthColor, cv::COLOR_GRAY2BGR);

        cv::Mat expected;
        std::vector<cv::Rect> regions;
        // A single panel is expected when there is no depth or the depth view is off, whatever the
        // SLAM flag says: black without depth, otherwise the grey depth alone.
        if (depth.empty() || !c.depthView) {
            expected = depth.empty() ? black : depthColor;
            regions = {r0};
        } else if (!c.slam) {
            // The blank right-hand panel still gets a region of its own, although nothing is drawn
            // in it here.
            cv::hconcat(depthColor, black, expected);
            regions = {r0, r1};
        } else {
            cv::Mat top, bottom;
            cv::hconcat(depthColor, black, top);
            if (c.images) {
                cv::hconcat(first, second, bottom);
            } else {
                cv::hconcat(black, black, bottom);
            }
            cv::vconcat(top, bottom, expected);
            // All four regions are expected with or without the two images; missing images only
            // turn the bottom panels black.
            regions = {r0, r1, r2, r3};
        }

        auto helper = makeHelper();
        // These shared pointers keep the bitmaps alive during the call below, which receives only
        // raw pointers, or null for a case without images.
        auto firstBitmap = bitmapOf(first);
        auto secondBitmap = bitmapOf(second);
        tracker::FrameVisualizationPtr visualization = helper->visualizeDepthFrame(depth, scale,
            c.depth == cv::Size(kWidth, kHeight), c.images ? firstBitmap.get() : nullptr,
            c.images ? secondBitmap.get() : nullptr);
        EXPECT_TRUE(samePicture(visualization->image, expected));
        EXPECT_EQ(visualization->regions, regions);
    }
}

TEST_F(VisualizationHelperTest, LargerDepthIsCroppedWithOneWarning) {
    parameters.tracker.visualizeDepth = true;
    const double scale = 0.001;
    const cv::Mat depth = randomDepth(kWidth + 6, kHeight + 4, 14);
    cv::Mat depthColor, expected;
    // The 22 x 14 depth is cut to its top-left 16 x 10, neither scaled down nor centred.
    cv::cvtColor(greyDepth(depth(cv::Rect(0, 0, kWidth, kHeight)), scale), depthColor, cv::COLOR_GRAY2BGR);
    cv::hconcat(depthColor, cv::Mat::zeros(kHeight, kWidth, CV_8UC3), expected);

    auto helper = makeHelper();
    // Declared outside the lambda so that the picture outlives captureOutput and can be compared
    // afterwards.
    tracker::FrameVisualizationPtr visualization(nullptr, [](odometry::FrameVisualization *v) { delete v; });
    const std::string firstWarnings = velmora_test::captureOutput([&] {
        visualization = helper->visualizeDepthFrame(depth, scale, false, nullptr, nullptr);
    }).err;
    // The whole captured text is compared, so a repeated warning or any other output on the error
    // stream fails too.
    EXPECT_EQ(firstWarnings, "Velmora WARN: NOTE: depth image is cropped in visualization\n");
    EXPECT_TRUE(samePicture(visualization->image, expected));
    // The second call on the same helper must stay silent yet still crop, hence the repeated
    // picture check.
    const std::string laterWarnings = velmora_test::captureOutput([&] {
        visualization = helper->visualizeDepthFrame(depth, scale, false, nullptr, nullptr);
    }).err;
    EXPECT_EQ(laterWarnings, "");
    EXPECT_TRUE(samePicture(visualization->image, expected));
}

TEST(VisualizationHelperSlot, FirstNeedDecidesTheSizeUntilReleased) {
    odometry::Parameters parameters;
    api::VisualizationSettings settings;
    api_visualization_helpers::VisualizationHelperSlot slot(parameters, settings);
    EXPECT_EQ(slot.existing(), nullptr);
    VisualizationHelper &views = slot.get(320, 200);
    // The second request asks for 640 x 480 but gets the same object, so a size passed while a
    // helper exists has no effect.
    EXPECT_EQ(&slot.get(640, 480), &views);
    // A mono frame of another size lands in the first helper's 320 x 200
    // region.
    const cv::Mat image = randomImage(64, 48, CV_8UC3, 15);
    // The region has the helper's size, not the 64 x 48 of the image. The temporary visualization
    // lives until the end of the full expression, so reading its region here is valid.
    EXPECT_EQ(views.visualizeMonoFrame(bitmapOf(image))->regions[0], cv::Rect(0, 0, 320, 200));
    // `views` refers to the helper being given up and must not be used from here on. The next get
    // makes one with the size it is passed, as the 64 x 48 region below shows.
    slot.release();
    EXPECT_EQ(slot.existing(), nullptr);
    EXPECT_EQ(slot.get(64, 48).visualizeMonoFrame(bitmapOf(image))->regions[0], cv::Rect(0, 0, 64, 48));
}

} // namespace

} // namespace test_visualization_helper
