/*
 * Builds image pyramids through a factory and checks their contents, their reuse and how they are
 * drawn. The levels form one flat list in which each grey image at an even index is followed by
 * its derivatives at the odd index, and the tests rely on that layout to pick levels. Pyramids
 * come from a pool owned by the factory: dropping one lets it be used again, holding it forces
 * another to be made. Drawing goes into a matrix that the caller allocates, and its type decides
 * between three and four channels.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include <set>
#include <string>
#include <vector>

#include "core/util/bitmap.hpp"
#include "support/log_capture.hpp"
#include "support/image_synthetic.hpp"
#include "tracker/image/image_pyramid.hpp"

namespace test_image_pyramid {

namespace {

using tracker::ImagePyramid;

TEST(ImagePyramid, LevelsFollowOpenCvLayoutWithDerivatives) {
    odometry::TrackerParameters parameters;
    auto factory = ImagePyramid::Factory::create(parameters);
    const cv::Mat image = velmora_test::makeTexturedImage(640, 480, 1);
    auto pyramid = factory->createPyramid(image);
    const std::vector<cv::Mat> &levels = pyramid->getLevels();

    std::vector<cv::Mat> expected;
    // The default parameters have to give the same result as an 11x11 window and a maximum level
    // of 3. That means levels 0 to 3, each with an image and a derivative matrix, hence 8 entries.
    cv::buildOpticalFlowPyramid(image, expected, cv::Size(11, 11), 3, true,
        cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
    ASSERT_EQ(levels.size(), 8u);
    ASSERT_EQ(levels.size(), expected.size());
    for (size_t i = 0; i < levels.size(); ++i) {
        SCOPED_TRACE(i);
        // Both entries of a level share one scale: indices 0 and 1 give 1, indices 6 and 7 give 8,
        // so the last pair is 80x60.
        const int scale = 1 << (i / 2);
        EXPECT_EQ(levels[i].cols, 640 / scale);
        EXPECT_EQ(levels[i].rows, 480 / scale);
        // Derivatives need a sign and two directions, hence two 16-bit signed channels against one
        // unsigned byte for grey.
        EXPECT_EQ(levels[i].type(), i % 2 == 0 ? CV_8UC1 : CV_16SC2);
        EXPECT_EQ(cv::norm(levels[i], expected[i], cv::NORM_INF), 0.0);
    }
}

TEST(ImagePyramid, BitmapPyramidMatchesMatrixPyramid) {
    odometry::TrackerParameters parameters;
    auto factory = ImagePyramid::Factory::create(parameters);
    // The height does not halve evenly: 150 rows become 75, then 38 and 19, so rounding up is
    // covered as well.
    cv::Mat image = velmora_test::makeTexturedImage(200, 150, 7);
    auto bitmap = util::Bitmap::createReferenceToData(image.cols, image.rows, 1, util::DataType::UINT8,
        image.data, static_cast<int>(image.step));
    auto fromBitmap = factory->createPyramidFromBitmap(*bitmap);
    // The first pyramid is still held, so this one cannot be given the same pooled object, and the
    // comparison is between two separate results.
    auto fromMatrix = factory->createPyramid(image);
    ASSERT_EQ(fromBitmap->getLevels().size(), fromMatrix->getLevels().size());
    for (size_t i = 0; i < fromBitmap->getLevels().size(); ++i) {
        EXPECT_EQ(cv::norm(fromBitmap->getLevels()[i], fromMatrix->getLevels()[i], cv::NORM_INF), 0.0);
    }
}

TEST(ImagePyramid, ParametersChooseLevelCount) {
    odometry::TrackerParameters parameters;
    // The setting is the highest level index, not a count: 1 means levels 0 and 1, and with
    // derivatives that makes 4 entries.
    parameters.opticalFlowPyramidLevels = 1;
    auto factory = ImagePyramid::Factory::create(parameters);
    auto pyramid = factory->createPyramid(velmora_test::makeTexturedImage(160, 120, 2));
    EXPECT_EQ(pyramid->getLevels().size(), 4u);
}

TEST(ImagePyramid, ReleasedPyramidsAreReused) {
    odometry::TrackerParameters parameters;
    auto factory = ImagePyramid::Factory::create(parameters);
    const cv::Mat image = velmora_test::makeTexturedImage(160, 120, 3);
    // Holds bare addresses to count distinct objects. They may outlive the pyramids because they
    // are never dereferenced.
    std::set<const ImagePyramid *> seen;
    // The handle goes out of scope at the end of each pass, which frees the pyramid for the next
    // one.
    for (int i = 0; i < 12; ++i) {
        auto pyramid = factory->createPyramid(image);
        seen.insert(pyramid.get());
    }
    // One pool growth step at most, however many pyramids were made in turn.
    EXPECT_LE(seen.size(), 5u);

    // With both handles alive the pool must give out different objects; sharing one would
    // overwrite the first image's levels.
    auto a = factory->createPyramid(image);
    auto b = factory->createPyramid(image);
    EXPECT_NE(a.get(), b.get());
}

TEST(ImagePyramid, RenderBgraShowsGreyLevelsAndDerivatives) {
    odometry::TrackerParameters parameters;
    auto factory = ImagePyramid::Factory::create(parameters);
    const cv::Mat image = velmora_test::makeTexturedImage(160, 120, 4);
    auto pyramid = factory->createPyramid(image);
    const std::vector<cv::Mat> &levels = pyramid->getLevels();

    // The view is 10 px larger than level 0 both ways and starts at 77, so pixels that the drawing
    // fails to clear would show up.
    cv::Mat output(130, 170, CV_8UC4, cv::Scalar::all(77));
    factory->renderPyramid(*pyramid, output);

    // The coarsest grey level overwrites the top-left corner.
    const cv::Mat &coarsest = levels[levels.size() - 2];
    // The last entry holds derivatives, so the coarsest grey image is one before it: index 6 of 8.
    const unsigned char g = coarsest.at<unsigned char>(0, 0);
    EXPECT_EQ(output.at<cv::Vec4b>(0, 0), cv::Vec4b(g, g, g, 255));
    // Level-0 pixels outside every smaller level stay visible.
    const unsigned char g0 = levels[0].at<unsigned char>(10, 150);
    // Level 1 is 80 px wide and its derivatives are too, so column 150 is covered by level 0
    // alone.
    EXPECT_EQ(output.at<cv::Vec4b>(10, 150), cv::Vec4b(g0, g0, g0, 255));

    // The level-1 derivatives sit in the bottom-left corner of level 0's area.
    const cv::Mat &derivatives = levels[3];
    // Here 120 - 60 = 60, so the derivative view fills rows 60 to 119. The first, an inner and the
    // last row and column are sampled to catch an offset at either end.
    const int top = levels[0].rows - derivatives.rows;
    for (int y : {0, 17, derivatives.rows - 1}) {
        for (int x : {0, 23, derivatives.cols - 1}) {
            const cv::Vec2s d = derivatives.at<cv::Vec2s>(y, x);
            const cv::Vec4b pixel = output.at<cv::Vec4b>(top + y, x);
            EXPECT_EQ(pixel[0], 127);
            // Zero derivative maps to mid-grey 127 and larger values saturate: 320 gives 30 + 127
            // = 157, while 1600 gives 277 and is cut to 255. The x derivative goes to green and
            // the y derivative to red, with blue constant.
            EXPECT_EQ(pixel[1], cv::saturate_cast<unsigned char>(d[0] * 0.09375 + 127));
            EXPECT_EQ(pixel[2], cv::saturate_cast<unsigned char>(d[1] * 0.09375 + 127));
            EXPECT_EQ(pixel[3], 255);
        }
    }
    // Outside level 0 the view is cleared.
    EXPECT_EQ(output.at<cv::Vec4b>(125, 165), cv::Vec4b(0, 0, 0, 0));
}

TEST(ImagePyramid, RenderBgrHasThreeChannels) {
    odometry::TrackerParameters parameters;
    auto factory = ImagePyramid::Factory::create(parameters);
    auto pyramid = factory->createPyramid(velmora_test::makeTexturedImage(64, 48, 5));
    cv::Mat output(48, 64, CV_8UC3);
    factory->renderPyramid(*pyramid, output);
    // The bottom-right pixel lies outside the 32x24 level 1 and its derivatives, so it must show
    // level 0.
    const unsigned char g = pyramid->getLevels()[0].at<unsigned char>(47, 63);
    EXPECT_EQ(output.at<cv::Vec3b>(47, 63), cv::Vec3b(g, g, g));
}

// Tracker images keep their pyramids, and a caller may keep images through
// kept outputs: past its capacity the pool warns once and grows.
TEST(ImagePyramid, PoolGrowsPastItsCapacityWithOneWarning) {
    odometry::TrackerParameters parameters;
    auto factory = ImagePyramid::Factory::create(parameters);
    const cv::Mat image(8, 8, CV_8UC1, cv::Scalar(0));
    std::vector<std::shared_ptr<ImagePyramid>> held;
    // Keeping all 100 handles brings the pool to its capacity before the capture starts.
    for (int i = 0; i < 100; ++i) held.push_back(factory->createPyramid(image));
    const std::string warnings = velmora_test::captureOutput([&] {
        for (int i = 0; i < 20; ++i) held.push_back(factory->createPyramid(image));
    }).err;
    // The whole captured text is compared, so a second warning among the 20 further pyramids would
    // fail the test.
    EXPECT_EQ(warnings, "Velmora WARN: Allocator `CPU image pyramid` grows past its max capacity 100: objects handed "
                        "out are being kept.\n");
    EXPECT_EQ(held.size(), 120u);
}

TEST(ImagePyramidDeathTest, UnsupportedOperationsAreFatal) {
    odometry::TrackerParameters parameters;
    auto factory = ImagePyramid::Factory::create(parameters);
    auto pyramid = factory->createPyramid(velmora_test::makeTexturedImage(64, 48, 6));
    // What matters is that the process ends through the fatal path: a caller
    // must never go on believing its pyramid reached a device. The message
    // itself is a placeholder.
    EXPECT_DEATH(pyramid->uploadToDevice(), "^Velmora ERROR: [^\n]+\n$");
    // The anchored pattern accepts one non-empty line after the prefix and nothing else in the
    // error output.
    EXPECT_DEATH(pyramid->downloadFromDevice(), "^Velmora ERROR: [^\n]+\n$");
}

} // namespace

} // namespace test_image_pyramid
