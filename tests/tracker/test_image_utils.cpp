/*
 * Checks helpers that compare, adjust and rotate images. The comparisons rest on the mean absolute
 * difference per pixel, and the pyramid variant puts a coarse test in front of the full-resolution
 * one. The intensity functions shift mean and deviation toward a target, given as numbers or taken
 * from a reference image, by a strength where 0 means no change and 1 the full change. Tiny
 * matrices pin down exact values, while synthetic textures are checked within tolerances.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "support/image_synthetic.hpp"
#include "tracker/image/image_pyramid.hpp"
#include "tracker/image/image_utils.hpp"

namespace test_image_utils {

namespace {

TEST(ImagesMatch, ComparesSizeIdentityAndMeanAbsoluteDifference) {
    const cv::Mat a = velmora_test::makeTexturedImage(40, 30, 1);
    EXPECT_TRUE(tracker::imagesMatch(a, a, 0.0));
    // Equal pixels match even at tolerance 0, although a difference that merely reaches the
    // tolerance does not count as a match further down.
    EXPECT_TRUE(tracker::imagesMatch(a, a.clone(), 0.0));
    // A size mismatch decides on its own; the generous tolerance of 100 cannot make up for it.
    EXPECT_FALSE(tracker::imagesMatch(a, a.colRange(0, 39).clone(), 100.0));
    EXPECT_FALSE(tracker::imagesMatch(a, a.rowRange(0, 29).clone(), 100.0));

    cv::Mat b = a.clone();
    // Flipping the lowest bit changes one pixel by 1, a mean of 1 / 1200 or about 0.0008. That is
    // above 0 and below 0.01.
    b.at<unsigned char>(7, 9) ^= 1;
    EXPECT_FALSE(tracker::imagesMatch(a, b, 0.0));
    EXPECT_FALSE(tracker::imagesMatch(a, b, -1.0));
    EXPECT_TRUE(tracker::imagesMatch(a, b, 0.01));

    // Mean absolute difference exactly at the tolerance does not match.
    cv::Mat c = a.clone();
    c.setTo(cv::Scalar(0));
    cv::Mat d = c.clone();
    d.rowRange(0, 3).setTo(cv::Scalar(10)); // L1 = 3 * 40 * 10 = 1200 = 1200 px * 1.0
    EXPECT_FALSE(tracker::imagesMatch(c, d, 1.0));
    EXPECT_TRUE(tracker::imagesMatch(c, d, 1.0001));
}

// Both matrices hold the value 3 throughout, so the element type alone causes the mismatch.
TEST(ImagesMatch, DifferentElementTypesNeverMatch) {
    const cv::Mat a(10, 10, CV_8UC1, cv::Scalar(3));
    const cv::Mat b(10, 10, CV_16SC1, cv::Scalar(3));
    EXPECT_FALSE(tracker::imagesMatch(a, b, 1.0));
}

TEST(ImagePyramidsDiffer, CoarseLevelGatesFullResolutionComparison) {
    odometry::TrackerParameters parameters;
    auto factory = tracker::ImagePyramid::Factory::create(parameters);
    const cv::Mat image = velmora_test::makeTexturedImage(160, 120, 2);
    auto a = factory->createPyramid(image);
    auto same = factory->createPyramid(image.clone());
    EXPECT_FALSE(tracker::imagePyramidsDiffer(a->getLevels(), same->getLevels(), 0.1));

    auto moved = factory->createPyramid(velmora_test::makeTexturedImage(160, 120, 2, 3.0, 0.0));
    // No 8-bit images can differ by 1000 on average, so the full-resolution comparison could not
    // report a change here; the coarse test has to.
    EXPECT_TRUE(tracker::imagePyramidsDiffer(a->getLevels(), moved->getLevels(), 1000.0));

    cv::Mat brighter = image.clone();
    // Flipping this bit changes the pixel by 64 either way. Over 19200 pixels the mean is about
    // 0.003, which exceeds tolerance 0 but not 0.1, and it is too little to trip the coarse test.
    brighter.at<unsigned char>(50, 50) = static_cast<unsigned char>(brighter.at<unsigned char>(50, 50) ^ 0x40);
    auto nearly = factory->createPyramid(brighter);
    EXPECT_TRUE(tracker::imagePyramidsDiffer(a->getLevels(), nearly->getLevels(), 0.0));
    EXPECT_FALSE(tracker::imagePyramidsDiffer(a->getLevels(), nearly->getLevels(), 0.1));

    // The coarse test alone decides when the last entries differ by 2 or more.
    std::vector<cv::Mat> x = {cv::Mat(4, 4, CV_8UC1, cv::Scalar(0)), cv::Mat(2, 2, CV_8UC1, cv::Scalar(0))};
    std::vector<cv::Mat> y = {x[0].clone(), cv::Mat(2, 2, CV_8UC1, cv::Scalar(2))};
    EXPECT_TRUE(tracker::imagePyramidsDiffer(x, y, 1e9));
    // A coarse difference of 1 stays under the limit, so the first entries are compared. They are
    // equal, which means no difference even at tolerance 0.
    y[1].setTo(cv::Scalar(1));
    EXPECT_FALSE(tracker::imagePyramidsDiffer(x, y, 0.0));
}

TEST(AdjustImageIntensity, MovesMeanAndDeviation) {
    const cv::Mat source = velmora_test::makeTexturedImage(120, 90, 3);
    cv::Scalar mean, deviation;
    cv::meanStdDev(source, mean, deviation);
    // A nearly flat texture would need a large gain, and rounding and clamping would then spoil
    // the statistics checked below.
    ASSERT_GT(deviation[0], 5.0);

    cv::Mat unchanged = source.clone();
    // At strength 0 the targets of 200 and 3 must have no effect, and source and output may be the
    // same matrix.
    tracker::adjustImageIntensity(unchanged, unchanged, 200.0, 3.0, 0.0);
    EXPECT_EQ(cv::norm(unchanged, source, cv::NORM_INF), 0.0);

    cv::Mat full(source.size(), CV_8UC1);
    tracker::adjustImageIntensity(source, full, 120.0, 20.0, 1.0);
    cv::Scalar m2, s2;
    cv::meanStdDev(full, m2, s2);
    EXPECT_NEAR(m2[0], 120.0, 0.6);
    EXPECT_NEAR(s2[0], 20.0, 0.6);

    cv::Mat half(source.size(), CV_8UC1);
    // Half the strength covers half the way: a target 40 above the mean raises it by 20. The
    // deviation target equals the present one, so contrast stays.
    tracker::adjustImageIntensity(source, half, mean[0] + 40.0, deviation[0], 0.5);
    cv::Scalar m3, s3;
    cv::meanStdDev(half, m3, s3);
    EXPECT_NEAR(m3[0], mean[0] + 20.0, 0.6);
}

// The deviation of a flat image is 0, so target over source deviation has no usable value and a
// gain of 1 is used. Then 100 + 50 gives 150, and a target of 400 clamps to 255.
TEST(AdjustImageIntensity, FlatSourceKeepsGainOfOne) {
    const cv::Mat flat(20, 30, CV_8UC1, cv::Scalar(100));
    cv::Mat out(flat.size(), CV_8UC1);
    tracker::adjustImageIntensity(flat, out, 150.0, 30.0, 1.0);
    EXPECT_EQ(cv::norm(out, cv::Mat(flat.size(), CV_8UC1, cv::Scalar(150)), cv::NORM_INF), 0.0);
    tracker::adjustImageIntensity(flat, out, 400.0, 30.0, 1.0);
    EXPECT_EQ(out.at<unsigned char>(3, 4), 255);
}

TEST(AdjustImageIntensity, RoundsHalvesAwayFromZeroAndClamps) {
    // Source mean 1, deviation 1: values 0 and 2.
    cv::Mat source = (cv::Mat_<unsigned char>(1, 2) << 0, 2);
    cv::Mat out(source.size(), CV_8UC1);
    // Gain 1, mean shift 1.5: 0 -> 1.5 -> 2, 2 -> 3.5 -> 4.
    tracker::adjustImageIntensity(source, out, 2.5, 1.0, 1.0);
    EXPECT_EQ(out.at<unsigned char>(0, 0), 2);
    EXPECT_EQ(out.at<unsigned char>(0, 1), 4);
    // Gain 300: clamped to both ends.
    tracker::adjustImageIntensity(source, out, 1.0, 300.0, 1.0);
    // Around the mean of 1, value 0 becomes 1 - 300 = -299 and value 2 becomes 1 + 300 = 301,
    // which clamp to 0 and 255.
    EXPECT_EQ(out.at<unsigned char>(0, 0), 0);
    EXPECT_EQ(out.at<unsigned char>(0, 1), 255);
}

TEST(MatchImageIntensity, MatchesReferenceStatistics) {
    const cv::Mat reference = velmora_test::makeTexturedImage(100, 80, 4);
    cv::Mat image = velmora_test::makeTexturedImage(100, 80, 5);
    // Halves the contrast and adds 30, which moves the image's statistics before matching. The
    // match then rewrites this second argument in place, with the reference's mean and deviation
    // as target.
    image.convertTo(image, CV_8U, 0.5, 30);
    tracker::matchImageIntensity(reference, image, 1.0);
    cv::Scalar m1, s1, m2, s2;
    cv::meanStdDev(reference, m1, s1);
    cv::meanStdDev(image, m2, s2);
    EXPECT_NEAR(m2[0], m1[0], 1.0);
    EXPECT_NEAR(s2[0], s1[0], 1.0);
}

TEST(RotateImage, QuarterTurnsWrap) {
    const cv::Mat source = (cv::Mat_<unsigned char>(2, 3) << 1, 2, 3, 4, 5, 6);
    const cv::Mat clockwise = (cv::Mat_<unsigned char>(3, 2) << 4, 1, 5, 2, 6, 3);
    const cv::Mat counter = (cv::Mat_<unsigned char>(3, 2) << 3, 6, 2, 5, 1, 4);
    const cv::Mat half = (cv::Mat_<unsigned char>(2, 3) << 6, 5, 4, 3, 2, 1);
    struct Case {
        int turns;
        cv::Mat expected;
    };
    // Positive turns go clockwise and count modulo 4, so 5 and -3 both equal 1. In C++ -3 % 4 is
    // -3, so negative turns need an extra step to land in 0 to 3.
    for (const Case &c : {Case{1, clockwise}, Case{5, clockwise}, Case{-3, clockwise}, Case{2, half},
             Case{-2, half}, Case{3, counter}, Case{-1, counter}, Case{0, source}, Case{-4, source}}) {
        SCOPED_TRACE(c.turns);
        cv::Mat out;
        tracker::rotateImage(source, out, c.turns);
        // Must be fatal, because cv::norm throws when the sizes differ.
        ASSERT_EQ(out.size(), c.expected.size());
        EXPECT_EQ(cv::norm(out, c.expected, cv::NORM_INF), 0.0);
    }

    cv::Mat inPlace = source.clone();
    const unsigned char *data = inPlace.data;
    // A full turn in place must leave the buffer where it is, so other views of it stay valid.
    tracker::rotateImage(inPlace, inPlace, 4);
    EXPECT_EQ(inPlace.data, data);
    // A quarter turn changes the shape from 2x3 to 3x2, so with one matrix as input and output the
    // source pixels must survive until they have been read.
    tracker::rotateImage(inPlace, inPlace, 1);
    EXPECT_EQ(cv::norm(inPlace, clockwise, cv::NORM_INF), 0.0);
}

} // namespace

} // namespace test_image_utils
