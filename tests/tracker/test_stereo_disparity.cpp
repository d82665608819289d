/*
 * Runs StereoDisparity on synthetic image pairs and on hand-filled disparity maps, and checks the
 * maps, the unprojected points and the rendered views. One matrix helper fixes the geometry, so
 * depth follows from disparity as 44 / d metres. The matching tests wrap OpenCV images as bitmaps
 * and pass them to computeDisparity; the others write raw 16-bit values, counted in sixteenths of
 * a pixel, straight into a map and hand it to the unprojection or render calls.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/util/bitmap.hpp"
#include "support/image_synthetic.hpp"
#include "tracker/image/stereo_disparity.hpp"

namespace test_stereo_disparity {

namespace {

using tracker::StereoDisparity;

constexpr double kFocal = 400.0;
constexpr double kBaseline = 0.11;

// Disparity-to-depth matrix of a rectified pair with equal principal points.
Eigen::Matrix4d disparityToDepth(double cx, double cy) {
    Eigen::Matrix4d q = Eigen::Matrix4d::Zero();
    q(0, 0) = 1;
    q(0, 3) = -cx;
    q(1, 1) = 1;
    q(1, 3) = -cy;
    q(2, 3) = kFocal;
    // Applied to (x, y, d, 1) the matrix gives (x - cx, y - cy, f, d / B), and dividing by the
    // last entry yields z = f * B / d. With f * B = 400 * 0.11 = 44, a disparity of 22 px is 2 m.
    q(3, 2) = 1.0 / kBaseline;
    return q;
}

// Hands over the Mat's own pixel pointer and row stride in bytes, so the Mat has to outlive the
// bitmap.
std::unique_ptr<util::Bitmap> wrap(cv::Mat &image) {
    return util::Bitmap::createReferenceToData(image.cols, image.rows, image.channels(),
        util::cvDepthToDataType(image.depth()), image.data, static_cast<int>(image.step));
}

// A disparity map holding one raw value everywhere.
std::unique_ptr<util::Bitmap> constantDisparity(int width, int height, int raw) {
    auto map = util::Bitmap::create(width, height, 1, util::DataType::INT16);
    map->getMat().setTo(cv::Scalar(raw));
    return map;
}

TEST(StereoDisparity, FrontoParallelPlaneGivesDisparityAndDepth) {
    const int width = 752, height = 480;
    const double cx = 376, cy = 240;
    const double depth = 2.7;
    const double disparity = kFocal * kBaseline / depth; // 16.3 px
    // Fine, dense texture so that every 21 x 21 block can be matched.
    velmora_test::TextureOptions texture;
    texture.density = 40;
    texture.minSide = 2;
    texture.maxSide = 16;
    cv::Mat left = velmora_test::makeTexturedImage(width, height, 31, 0.0, 0.0, texture);
    // The right camera sees texture point x + d at pixel x.
    cv::Mat right = velmora_test::makeTexturedImage(width, height, 31, -disparity, 0.0, texture);
    auto stereo = StereoDisparity::create(width, height, disparityToDepth(cx, cy));
    auto leftBitmap = wrap(left);
    auto rightBitmap = wrap(right);
    auto map = stereo->computeDisparity(*leftBitmap, *rightBitmap);
    ASSERT_EQ(map->getWidth(), width);
    ASSERT_EQ(map->getHeight(), height);
    ASSERT_EQ(map->getDataType(), util::DataType::INT16);

    // Block matching leaves the left border (search range) and the outer
    // half block without values; check the rest.
    int checked = 0, good = 0;
    for (int y = 20; y < height - 20; y += 3) {
        // The 752 px case further down lists a range of 96 disparities; with half a 21 px block
        // that makes 106 columns, inside the 120 skipped here.
        for (int x = 120; x < width - 20; x += 3) {
            ++checked;
            const float d = map->getMat().at<std::int16_t>(y, x) / 16.0f;
            Eigen::Vector3f point;
            const float r = stereo->unprojectAt(*map, Eigen::Vector2f(x + 0.7f, y + 0.2f), point);
            // A refused pixel is already counted in checked, so gaps in the map use up the
            // permitted 5 percent just as wrong values do.
            if (r < 0) continue;
            const float distance = stereo->getDistanceAt(*map, Eigen::Vector2f(x, y));
            // getDistanceAt measures along the viewing ray, not along z. A pixel 300 px beside the
            // centre has a ray of length hypot(300, 0, 400) = 500, so its distance is 2.7 * 500 /
            // 400 = 3.375 m.
            const double expectedDistance = depth * std::hypot(x - cx, y - cy, kFocal) / kFocal;
            // Two percent means about 0.33 px of disparity, or five raw steps, and 0.054 m in x
            // and z.
            if (std::fabs(d - disparity) < 0.02 * disparity && std::fabs(point.z() - depth) < 0.02 * depth
                && std::fabs(point.x() - (x - cx) * depth / kFocal) < 0.02 * depth
                && std::fabs(distance - expectedDistance) < 0.02 * expectedDistance) {
                ++good;
            }
        }
    }
    EXPECT_GT(good, 0.95 * checked) << good << " of " << checked;
}

TEST(StereoDisparity, SubPixelDisparitiesAreRefused) {
    auto stereo = StereoDisparity::create(64, 48, disparityToDepth(32, 24));
    struct Case {
        int raw;
        bool valid;
    };
    // One full pixel, raw 16, is the smallest disparity accepted here: 15 is 15/16 px and is
    // refused like zero and negative values. Raw 800 is 50 px, or 0.88 m.
    for (const Case c : {Case{16, true}, Case{15, false}, Case{0, false}, Case{-16, false}, Case{800, true}}) {
        SCOPED_TRACE(c.raw);
        auto map = constantDisparity(64, 48, c.raw);
        Eigen::Vector3f point(9, 9, 9);
        const float r = stereo->unprojectAt(*map, Eigen::Vector2f(10, 20), point);
        if (!c.valid) {
            EXPECT_EQ(r, -1.0f);
            EXPECT_EQ(stereo->getDistanceAt(*map, Eigen::Vector2f(10, 20)), -1.0f);
            continue;
        }
        const double z = kFocal * kBaseline / (c.raw / 16.0);
        EXPECT_NEAR(point.z(), z, 1e-4 * z);
        EXPECT_NEAR(point.x(), (10 - 32) * z / kFocal, 1e-4 * z);
        EXPECT_NEAR(point.y(), (20 - 24) * z / kFocal, 1e-4 * z);
        // The return value is the squared length of the point; getDistanceAt gives the root of it.
        EXPECT_FLOAT_EQ(r, point.squaredNorm());
        EXPECT_FLOAT_EQ(stereo->getDistanceAt(*map, Eigen::Vector2f(10, 20)), std::sqrt(r));
    }
}

TEST(StereoDisparity, PixelsAreTruncatedAndBoundsChecked) {
    auto stereo = StereoDisparity::create(64, 48, disparityToDepth(32, 24));
    auto map = constantDisparity(64, 48, 0);
    // Just two opposite corners hold a usable 2 px; the other pixels are zero and would be
    // refused, so a positive result proves that a corner was read.
    map->getMat().at<std::int16_t>(47, 63) = 32;
    map->getMat().at<std::int16_t>(0, 0) = 32;
    Eigen::Vector3f point;
    EXPECT_GT(stereo->unprojectAt(*map, Eigen::Vector2f(63.5f, 47.9f), point), 0);
    // Truncation goes toward zero, so -0.5 still lands on pixel 0, whereas -1.0 below is outside.
    EXPECT_GT(stereo->unprojectAt(*map, Eigen::Vector2f(-0.5f, -0.5f), point), 0);
    // 64 and 48 are the first positions past the edges. NaN and 1e30 have no int value, and
    // converting them is undefined in C++, so the range has to be tested on the floats.
    for (const Eigen::Vector2f &p : {Eigen::Vector2f(64.0f, 10), Eigen::Vector2f(10, 48.0f),
             Eigen::Vector2f(-1.0f, 0), Eigen::Vector2f(0, -1.5f), Eigen::Vector2f(NAN, 3),
             Eigen::Vector2f(1e30f, 3)}) {
        EXPECT_EQ(stereo->unprojectAt(*map, p, point), -1.0f) << p.transpose();
    }
}

TEST(StereoDisparity, DisparityViewScalesBySearchRange) {
    struct Case {
        int width;
        int disparities;
    };
    // The listed ranges equal a tenth of the width rounded up to a multiple of 32: 752 gives 75.2
    // and so 96, while 640 gives exactly 64.
    for (const Case c : {Case{320, 32}, Case{640, 64}, Case{720, 96}, Case{752, 96}, Case{800, 96},
             Case{1280, 128}, Case{1920, 192}}) {
        SCOPED_TRACE(c.width);
        auto stereo = StereoDisparity::create(c.width, 4, disparityToDepth(c.width / 2.0, 2));
        auto map = constantDisparity(c.width, 4, 0);
        cv::Mat &raw = map->getMat();
        raw.at<std::int16_t>(0, 0) = 16;  // 1 px
        raw.at<std::int16_t>(0, 1) = 0;   // no disparity: grey
        raw.at<std::int16_t>(0, 2) = 8;   // 0.5 px: red
        raw.at<std::int16_t>(0, 3) = -16; // no match: grey
        raw.at<std::int16_t>(0, 4) = 16 * 1000; // saturates
        auto view = stereo->createVisualizationBitmap();
        ASSERT_EQ(view->getChannelCount(), 4);
        stereo->renderDisparity(*map, *view);
        const cv::Mat &v = view->getMat();
        // The colour channels reach 255 at 3k, 2k and k pixels. At width 640, k = 64 / 3 = 21.33,
        // so 1 px gives 3.98, 5.98 and 11.95, truncated to 3, 5 and 11.
        const float k = static_cast<float>(c.disparities / 3.0);
        EXPECT_EQ(v.at<cv::Vec4b>(0, 0),
            cv::Vec4b(static_cast<unsigned char>(255.0f / (3 * k)), static_cast<unsigned char>(255.0f / (2 * k)),
                static_cast<unsigned char>(255.0f / k), 255));
        EXPECT_EQ(v.at<cv::Vec4b>(0, 1), cv::Vec4b(170, 170, 170, 255));
        EXPECT_EQ(v.at<cv::Vec4b>(0, 2), cv::Vec4b(0, 0, 255, 255));
        EXPECT_EQ(v.at<cv::Vec4b>(0, 3), cv::Vec4b(170, 170, 170, 255));
        EXPECT_EQ(v.at<cv::Vec4b>(0, 4), cv::Vec4b(255, 255, 255, 255));
    }
}

TEST(StereoDisparity, DepthViewSaturatesPerChannel) {
    auto stereo = StereoDisparity::create(8, 2, disparityToDepth(4, 1));
    auto map = constantDisparity(8, 2, 0);
    cv::Mat &raw = map->getMat();
    // f * B = 44 px m: 22 px is 2 m, 88 px is 0.5 m.
    raw.at<std::int16_t>(0, 0) = 22 * 16;
    raw.at<std::int16_t>(0, 1) = 88 * 16;
    raw.at<std::int16_t>(0, 2) = 0;
    raw.at<std::int16_t>(0, 3) = -16;
    auto view = stereo->createVisualizationBitmap();
    stereo->renderDepth(*map, *view);
    const cv::Mat &v = view->getMat();
    // 2 m * 255 = 510: 510 / 40, 510 / 26.67 and 510 / 13.33, truncated.
    EXPECT_EQ(v.at<cv::Vec4b>(0, 0), cv::Vec4b(12, 19, 38, 255));
    // Scaling 0.5 m would give 127.5 / 40, 127.5 / 26.67 and 127.5 / 13.33, that is 3, 4 and 9;
    // the red expected here is a fixed colour instead.
    EXPECT_EQ(v.at<cv::Vec4b>(0, 1), cv::Vec4b(0, 0, 255, 255));
    EXPECT_EQ(v.at<cv::Vec4b>(0, 3), cv::Vec4b(170, 170, 170, 255));
    // Zero disparity puts the point at infinity: every channel saturates.
    EXPECT_EQ(v.at<cv::Vec4b>(0, 2), cv::Vec4b(255, 255, 255, 255));
}

TEST(StereoDisparity, DisparityMapsArePooled) {
    const int width = 160, height = 120;
    cv::Mat left = velmora_test::makeTexturedImage(width, height, 32);
    cv::Mat right = velmora_test::makeTexturedImage(width, height, 32, -5.0, 0.0);
    auto stereo = StereoDisparity::create(width, height, disparityToDepth(80, 60));
    auto l = wrap(left);
    auto r = wrap(right);
    auto first = stereo->computeDisparity(*l, *r);
    const util::Bitmap *firstAddress = first.get();
    auto second = stereo->computeDisparity(*l, *r);
    // The first map is still held, so the pool may not hand out the same bitmap again.
    EXPECT_NE(second.get(), firstAddress);
    EXPECT_EQ(cv::norm(first->getMat(), second->getMat(), cv::NORM_INF), 0.0);
    first.reset();
    second.reset();
    std::set<const util::Bitmap *> seen;
    // Each returned map is destroyed at the end of its statement and can be reused by the next
    // call. The set keeps bare addresses for counting and does not dereference them.
    for (int i = 0; i < 8; ++i) seen.insert(stereo->computeDisparity(*l, *r).get());
    EXPECT_LE(seen.size(), 5u);
}

} // namespace

} // namespace test_stereo_disparity
