// SLAM's ORB key points and descriptors: the pyramid and per-level budget,
// the detector's border, its mapping of level pixels to image pixels (on
// spots drawn at known centres) and grouping, the descriptors against
// OpenCV's ORB on real images, the orientation against a direct moment sum,
// the embedded sampling pattern against the shared table, and the Hamming
// distance and both matchers against brute force.

#include "slam/features/descriptors.hpp"
#include "slam/features/image_pyramid.hpp"
#include "slam/features/nearest_descriptor_scan.hpp"
#include "slam/features/orb_detector.hpp"
#include "slam/features/orb_pattern.hpp"
#include "slam/map/map.hpp"

#include "codegen/parameters.hpp"
#include "support/image_euroc.hpp"
#include "support/scene_renderer.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <bitset>
#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_orb_features {

namespace {

using slam::MultiLevelKeyPoint;

// The expected level sizes, quotas, spacings and image positions in the tests below are worked out
// for this size. They have to be recalculated if it changes.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// A rendered view of the textured room, the kind of image key frames show.
cv::Mat renderedImage(int width = kWidth, int height = kHeight) {
    // The first camera of the rig and the first pose of the trajectory give the same view on each
    // call. The repeated detection test renders afresh and relies on this.
    const velmora_test::SceneRenderer renderer;
    const auto rig = velmora_test::makePinholeRig(width, height, 0.8 * width);
    return renderer.render(rig[0], velmora_test::makeTrajectory()[0].imuToWorld);
}

// Slightly blurred pixel noise inside the rectangle, flat grey outside:
// every level finds more corners than its quota, and with a rectangle away
// from the edges all of them lie far from the border.
cv::Mat noiseImage(const cv::Rect &textured) {
    // The generator is seeded here, so two calls with the same rectangle give the same image.
    cv::Mat noise(textured.height, textured.width, CV_8UC1);
    std::mt19937 random(7);
    for (int y = 0; y < noise.rows; ++y) {
        for (int x = 0; x < noise.cols; ++x) noise.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(random() & 0xff);
    }
    cv::GaussianBlur(noise, noise, cv::Size(3, 3), 0.8);
    // image(textured) is a view of the same size and type as the noise, so copyTo writes into the
    // image itself. The rectangle must therefore lie inside 640 x 480.
    cv::Mat image(kHeight, kWidth, CV_8UC1, cv::Scalar(128));
    noise.copyTo(image(textured));
    return image;
}

// The pixel of the pyramid level a key point was found at, from its
// position in level-0 pixels (the sides of the level and of the image give
// the scale, pixel centres at integer coordinates).
cv::Point levelPixel(const Eigen::Vector2f &pt, const cv::Mat &level) {
    // The inverse of slam::orb::levelToImage, with the half-pixel shift undone in reverse order.
    // On level 2 (444 columns) x = 144.3649 gives 144.8649 / 1.44144 - 0.5 = 100, and lround
    // absorbs the float error of the stored position.
    const double sx = static_cast<double>(kWidth) / level.cols;
    const double sy = static_cast<double>(kHeight) / level.rows;
    return cv::Point(static_cast<int>(std::lround((pt.x() + 0.5) / sx - 0.5)),
        static_cast<int>(std::lround((pt.y() + 0.5) / sy - 0.5)));
}

// Takes 32 values from the caller's generator, so the order of calls in a test decides which
// descriptor each point gets.
std::array<std::uint8_t, 32> randomDescriptor(std::mt19937 &random) {
    std::array<std::uint8_t, 32> d;
    for (auto &byte : d) byte = static_cast<std::uint8_t>(random() & 0xff);
    return d;
}

// The byte-wise reference for the matchers: XOR leaves a one where the bits differ, and these are
// counted byte by byte, so alignment and word size play no part.
int bitDifference(const std::uint8_t *a, const std::uint8_t *b, int bytes) {
    int bits = 0;
    for (int i = 0; i < bytes; ++i) bits += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
    return bits;
}

// --- Pyramid and detector budget.

TEST(OrbPyramid, LevelsQuotasAndMinimumDistancesOf640x480) {
    const odometry::Parameters parameters;
    const auto pyramid = slam::ImagePyramid::create(kWidth, kHeight, parameters.slam);
    struct Level {
        int cols, rows, quota, minDistance;
    };
    // Each side is the image side divided by 1.2 to the power of the level, rounded: 480 / 1.728 =
    // 277.8 gives 278. The quotas fall with the level's area, by 1.44 per level, and are rounded
    // down, with the remainder on level 0: 161 + 3 = 164. The distances agree with 0.023 of the
    // rows, rounded: 333 rows give 7.66, so 8.
    const std::vector<Level> expected = {{640, 480, 164, 11}, {533, 400, 112, 9}, {444, 333, 77, 8},
        {370, 278, 54, 6}, {309, 231, 37, 5}, {257, 193, 26, 4}, {214, 161, 18, 4}, {179, 134, 12, 3}};
    ASSERT_EQ(pyramid->levelCount(), expected.size());
    const std::vector<int> quotas = slam::orb::levelQuotas(*pyramid, parameters.slam.orbFeatureCount);
    int total = 0;
    for (std::size_t l = 0; l < expected.size(); ++l) {
        SCOPED_TRACE(l);
        EXPECT_EQ(pyramid->getLevel(l).cols, expected[l].cols);
        EXPECT_EQ(pyramid->getLevel(l).rows, expected[l].rows);
        EXPECT_EQ(pyramid->getLevel(l).type(), CV_8UC1);
        EXPECT_EQ(quotas[l], expected[l].quota);
        EXPECT_EQ(slam::orb::minCornerDistance(expected[l].rows, parameters.slam.orbMinDistance),
            expected[l].minDistance);
        total += quotas[l];
    }
    // Rounding the quotas down must not lose features: the sum has to be the whole budget of 500.
    EXPECT_EQ(total, 500);
    EXPECT_THROW(pyramid->getLevel(expected.size()), std::out_of_range);
    // Tiny levels keep a spacing of two pixels.
    EXPECT_EQ(slam::orb::minCornerDistance(20, 0.023), 2);
    // Configured fractions that are negative, NaN or absurdly large.
    EXPECT_EQ(slam::orb::minCornerDistance(480, -0.5), 2);
    // NaN compares false with any limit, so it needs its own case beside the negative fraction.
    // Both must end at the floor of two pixels.
    EXPECT_EQ(slam::orb::minCornerDistance(480, std::numeric_limits<double>::quiet_NaN()), 2);
    // 480 * 1e30 is far outside the range of int, and converting such a double is undefined in
    // C++. The expected result is therefore the largest int, reached by limiting the value before
    // the conversion.
    EXPECT_EQ(slam::orb::minCornerDistance(480, 1e30), INT_MAX);
}

// Each level is made from the one above it, so interpolation adds up down the pyramid. Resizing
// straight from the image would give other pixels, and the comparisons with the resized previous
// level ask for a maximum difference of zero.
TEST(OrbPyramid, LevelsAreResizedFromThePreviousLevel) {
    const odometry::Parameters parameters;
    const auto pyramid = slam::ImagePyramid::create(kWidth, kHeight, parameters.slam);
    const cv::Mat image = renderedImage();
    pyramid->compute(image);
    EXPECT_EQ(cv::norm(pyramid->getLevel(0), image, cv::NORM_INF), 0.0);
    for (std::size_t l = 1; l < pyramid->levelCount(); ++l) {
        cv::Mat reference;
        cv::resize(pyramid->getLevel(l - 1), reference, pyramid->getLevel(l).size(), 0, 0, cv::INTER_LINEAR);
        EXPECT_EQ(cv::norm(pyramid->getLevel(l), reference, cv::NORM_INF), 0.0) << l;
    }
    // Debug view: level 0 with each smaller level pasted into its corner,
    // later levels over earlier ones.
    const cv::Mat view = pyramid->renderLevels();
    // The smallest level is pasted last, so its 179 x 134 pixels must be visible in full at the
    // top left.
    const cv::Mat &last = pyramid->getLevel(pyramid->levelCount() - 1);
    EXPECT_EQ(cv::norm(view(cv::Rect(0, 0, last.cols, last.rows)), last, cv::NORM_INF), 0.0);
    // Level 1 ends at column 533 and row 400, so this block to the right of it is covered by no
    // smaller level and must still show the input image.
    EXPECT_EQ(cv::norm(view(cv::Rect(600, 400, 40, 80)), image(cv::Rect(600, 400, 40, 80)), cv::NORM_INF), 0.0);
    // An image of another size is refused rather than silently reallocated.
    EXPECT_THROW(pyramid->compute(cv::Mat(240, 320, CV_8UC1, cv::Scalar(0))), cv::Exception);
}

TEST(OrbPyramid, ImpossibleLevelsAreConfigurationErrors) {
    odometry::Parameters parameters;
    // At a factor of 1.2 the rows shrink below half a pixel by level 38 (480 / 1020.7 = 0.47), so
    // 60 levels cannot all have a size. The second count does not fit into a signed 32-bit integer
    // and must be refused too, rather than wrap round.
    for (unsigned levels : {60u, 4000000000u}) {
        parameters.slam.orbPyramidLevels = levels;
        EXPECT_THROW(slam::ImagePyramid::create(kWidth, kHeight, parameters.slam), std::invalid_argument) << levels;
    }
    // The level count is put back before the factors are tried, and the factor before the count is
    // set to zero, so that only one setting is out of the ordinary at a time.
    parameters.slam.orbPyramidLevels = 8;
    // NaN is listed because a test such as factor <= 0 is false for it and would let it through.
    for (float factor : {0.0f, -1.2f, std::numeric_limits<float>::quiet_NaN()}) {
        parameters.slam.orbScaleFactor = factor;
        EXPECT_THROW(slam::ImagePyramid::create(kWidth, kHeight, parameters.slam), std::invalid_argument) << factor;
    }
    parameters.slam.orbScaleFactor = 1.2f;
    parameters.slam.orbPyramidLevels = 0;
    // No levels at all is a valid configuration, unlike the ones above: creation succeeds, and
    // only drawing fails, since there is no level 0 to draw on.
    const auto empty = slam::ImagePyramid::create(kWidth, kHeight, parameters.slam);
    EXPECT_EQ(empty->levelCount(), 0u);
    EXPECT_THROW(empty->renderLevels(), std::out_of_range);
}

// --- Detection.

TEST(OrbDetector, EachLevelFillsItsQuotaWithSpacedCorners) {
    const odometry::Parameters parameters;
    auto descriptors = slam::Descriptors::create(parameters.slam);
    auto detector = descriptors->createDetector(kWidth, kHeight, parameters.tracker);
    std::vector<MultiLevelKeyPoint> keyPoints;
    // The return value is the number of levels, not of key points. The rectangle clears the border
    // even on the coarsest level: its left edge, 120, lies near column 33.6 of level 7 and its
    // top, 112, near row 31.3, both beyond 19.
    ASSERT_EQ(detector->detect(noiseImage(cv::Rect(120, 112, 400, 256)), keyPoints), 8u);

    const std::vector<int> quotas = {164, 112, 77, 54, 37, 26, 18, 12};
    const std::vector<int> minDistances = {11, 9, 8, 6, 5, 4, 4, 3};
    std::vector<std::vector<Eigen::Vector2f>> perLevel(8);
    for (const MultiLevelKeyPoint &keyPoint : keyPoints) {
        // With the default merge radius a key point carries one detection. The sorting by level
        // below, and the later tests that read only levels[0], depend on this.
        ASSERT_EQ(keyPoint.levels.size(), 1u);
        const auto &level = keyPoint.levels[0];
        EXPECT_GE(level.angle, 0.0f);
        EXPECT_LT(level.angle, 360.0f);
        perLevel.at(static_cast<std::size_t>(level.level)).push_back(keyPoint.pt);
    }
    for (std::size_t l = 0; l < 8; ++l) {
        SCOPED_TRACE(l);
        EXPECT_EQ(static_cast<int>(perLevel[l].size()), quotas[l]);
        // Spacing in level pixels, compared in level-0 pixels.
        const float scale = static_cast<float>(std::pow(1.2, l));
        // The minimum distance is kept in pixels of the level, so it grows with the scale: on
        // level 7 it is 3 * 3.583 * 0.999 = 10.74 image pixels. The factor 0.999 is a tolerance
        // for rounding.
        const float limit = minDistances[l] * scale * 0.999f;
        // Starting from infinity, a level with fewer than two points would pass the spacing test,
        // which is why the count is checked first.
        float nearest = std::numeric_limits<float>::infinity();
        for (std::size_t i = 0; i < perLevel[l].size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) nearest = std::min(nearest, (perLevel[l][i] - perLevel[l][j]).norm());
        }
        EXPECT_GE(nearest, limit);
    }
}

TEST(OrbDetector, KeyPointsKeepTheBorderOnEveryLevel) {
    const odometry::Parameters parameters;
    const auto descriptors = slam::Descriptors::create(parameters.slam);
    const auto detector = descriptors->createDetector(kWidth, kHeight, parameters.tracker);
    // Used only for the sizes of its levels. No image is computed into it, so the pixel content
    // must not be read in this test.
    const auto pyramid = slam::ImagePyramid::create(kWidth, kHeight, parameters.slam);
    // Texture up to the image edges, so that FAST finds corners at the border.
    std::vector<MultiLevelKeyPoint> keyPoints;
    detector->detect(noiseImage(cv::Rect(0, 0, kWidth, kHeight)), keyPoints);
    // Keeps the loop from passing because hardly anything was detected.
    ASSERT_GT(keyPoints.size(), 200u);
    for (const MultiLevelKeyPoint &keyPoint : keyPoints) {
        const int l = keyPoint.levels[0].level;
        const cv::Mat &level = pyramid->getLevel(static_cast<std::size_t>(l));
        const cv::Point p = levelPixel(keyPoint.pt, level);
        // The margin of 19 is counted in pixels of the level, not of the image. On level 7 (179 x
        // 134) it leaves columns 19 to 159 and rows 19 to 114.
        EXPECT_TRUE(p.x >= 19 && p.x < level.cols - 19 && p.y >= 19 && p.y < level.rows - 19) << l << ": " << p;
    }
}

TEST(OrbDetector, BorderTestRoundsHalfUpBeforeComparing) {
    struct Case {
        float x, y;
        bool inside;
    };
    // Rounding comes first, then 19 <= x < 640 - 19 = 621 and 19 <= y < 461. So 18.6 becomes 19
    // and is inside, 620.4 becomes 620 and is inside, while 620.5 becomes 621 and is outside. The
    // negative value rounds to -1 and must be refused as well.
    const std::vector<Case> cases = {
        {18.6f, 100.0f, true}, {18.4f, 100.0f, false}, {100.0f, 18.6f, true}, {100.0f, 18.4f, false},
        {620.4f, 100.0f, true}, {620.5f, 100.0f, false}, {621.0f, 100.0f, false}, {100.0f, 460.0f, true},
        {100.0f, 461.0f, false}, {-0.7f, 100.0f, false}};
    for (const Case &c : cases) {
        EXPECT_EQ(slam::orb::isInsideBorder(c.x, c.y, kWidth, kHeight), c.inside) << c.x << ", " << c.y;
    }
}

TEST(OrbDetector, LevelPositionsMapToLevelZeroByTheLevelSides) {
    // Level 2 of a 640 x 480 image is 444 x 333: both sides 1.4414 times
    // smaller, not 1.44.
    struct Case {
        cv::Point2f level;
        cv::Size levelSize;
        cv::Point2f image;
    };
    // The position is shifted by half a pixel, scaled by the ratio of the sides and shifted back:
    // (100 + 0.5) * 640 / 444 - 0.5 = 144.3649. Scaling without the shift would give 144.1441 and
    // move the corners of the image.
    const std::vector<Case> cases = {
        {{100.0f, 50.0f}, {640, 480}, {100.0f, 50.0f}},
        {{100.0f, 50.0f}, {444, 333}, {144.3649f, 72.2928f}},
        // The corners of the image stay its corners.
        {{-0.5f, -0.5f}, {179, 134}, {-0.5f, -0.5f}},
        {{178.5f, 133.5f}, {179, 134}, {639.5f, 479.5f}},
        // Level 7's middle column is the image's; its rows are 3.5821 times
        // fewer.
        {{89.0f, 66.0f}, {179, 134}, {319.5f, 237.7090f}},
    };
    for (const Case &c : cases) {
        // The two axes are scaled separately, since rounding the level sides makes their ratios
        // differ: on level 7 they are 640 / 179 = 3.5754 and 480 / 134 = 3.5821.
        const cv::Point2f image = slam::orb::levelToImage(c.level, c.levelSize, cv::Size(kWidth, kHeight));
        EXPECT_NEAR(image.x, c.image.x, 1e-3f) << c.levelSize;
        EXPECT_NEAR(image.y, c.image.y, 1e-3f) << c.levelSize;
    }
}

// Dark Gaussian spots on a bright ground, each centred on a pixel centre
// of one pyramid level (levels in turn), with a standard deviation of one
// pixel of that level: there FAST finds the spot at exactly that pixel.
// Pixel centres sit at integer coordinates, so pixel i of a level whose
// sides are s times smaller covers [i s - 0.5, (i + 1) s - 0.5) in
// level-0 pixels. Drawn with 8 x 8 samples per pixel.
struct SpotField {
    // The two vectors below run in parallel: spot k has its centre in image pixels at centres[k]
    // and the level it was fitted to at levels[k].
    cv::Mat image;
    std::vector<Eigen::Vector2d> centres;
    std::vector<int> levels;
};

// Only the level sizes of the pyramid are used, so it need not have seen an image.
SpotField spotField(const slam::ImagePyramid &pyramid) {
    SpotField field;
    const int levelCount = static_cast<int>(pyramid.levelCount());
    std::vector<double> sigmas;
    // The grid has 9 rows of 13 spots. The counter n runs on across the rows, which gives each of
    // the eight levels 14 or 15 spots and shifts the pattern from row to row. A margin of 70 keeps
    // spots off the detector's border: on level 7 the first one falls on pixel 19, just inside.
    for (int y = 70, n = 0; y <= kHeight - 70; y += 40) {
        for (int x = 70; x <= kWidth - 70; x += 40, ++n) {
            const int l = n % levelCount;
            const cv::Mat &level = pyramid.getLevel(static_cast<std::size_t>(l));
            const double sx = static_cast<double>(kWidth) / level.cols;
            const double sy = static_cast<double>(kHeight) / level.rows;
            // The grid position is moved to the nearest pixel centre of the level and then back to
            // image pixels. For x = 70 on level 7, 70.5 / 3.5754 - 0.5 = 19.22 rounds to 19, and
            // 19.5 * 3.5754 - 0.5 puts the spot at 69.22.
            const double i = std::round((x + 0.5) / sx - 0.5);
            const double j = std::round((y + 0.5) / sy - 0.5);
            field.centres.emplace_back((i + 0.5) * sx - 0.5, (j + 0.5) * sy - 0.5);
            field.levels.push_back(l);
            sigmas.push_back(sx);
        }
    }
    // Darkness is summed in double and converted once at the end, so that rounding to eight bits
    // happens a single time per pixel.
    cv::Mat darkness(kHeight, kWidth, CV_64FC1, cv::Scalar(0.0));
    for (std::size_t k = 0; k < field.centres.size(); ++k) {
        const Eigen::Vector2d &centre = field.centres[k];
        const double sigma = sigmas[k];
        // At five standard deviations the spot has faded to exp(-12.5), about 4e-6, which is
        // nothing in eight bits. The reach is at most 18 pixels, on level 7, so with the margin of
        // 70 the unchecked pixel access below stays inside the image.
        const int reach = static_cast<int>(std::ceil(5 * sigma));
        const int cx = static_cast<int>(std::lround(centre.x()));
        const int cy = static_cast<int>(std::lround(centre.y()));
        for (int y = cy - reach; y <= cy + reach; ++y) {
            for (int x = cx - reach; x <= cx + reach; ++x) {
                double sum = 0;
                for (int sy = 0; sy < 8; ++sy) {
                    for (int sx = 0; sx < 8; ++sx) {
                        // The eight samples per axis sit symmetrically round the pixel centre,
                        // from -0.4375 to +0.4375. An uneven placement would shift the drawn spot,
                        // and the test that uses it allows only 0.01 pixels.
                        const Eigen::Vector2d sample(x + (sx + 0.5) / 8 - 0.5, y + (sy + 0.5) / 8 - 0.5);
                        sum += std::exp(-0.5 * (sample - centre).squaredNorm() / (sigma * sigma));
                    }
                }
                darkness.at<double>(y, x) += sum / 64;
            }
        }
    }
    // The conversion computes 200 - 150 * darkness: a ground of 200, and 50 where the darkness is
    // one.
    darkness.convertTo(field.image, CV_8UC1, -150.0, 200.0);
    return field;
}

TEST(OrbDetector, KeyPointsOfEveryLevelLandOnTheSpotsTheyFind) {
    const odometry::Parameters parameters;
    const auto pyramid = slam::ImagePyramid::create(kWidth, kHeight, parameters.slam);
    const SpotField field = spotField(*pyramid);
    auto detector = slam::Descriptors::create(parameters.slam)->createDetector(kWidth, kHeight, parameters.tracker);
    std::vector<MultiLevelKeyPoint> keyPoints;
    detector->detect(field.image, keyPoints);

    // A key point found on the level its spot was centred for must lie on
    // the spot's centre. Scaling level coordinates by 1.2^level alone puts
    // them up to 1.3 pixels off on the coarse levels.
    std::vector<int> found(pyramid->levelCount(), 0);
    // The spots carry no identity through detection, so a key point is assigned to the nearest
    // centre by comparing it with all of them.
    for (const MultiLevelKeyPoint &keyPoint : keyPoints) {
        const int l = keyPoint.levels[0].level;
        std::size_t nearest = 0;
        for (std::size_t k = 1; k < field.centres.size(); ++k) {
            if ((keyPoint.pt.cast<double>() - field.centres[k]).norm()
                < (keyPoint.pt.cast<double>() - field.centres[nearest]).norm()) {
                nearest = k;
            }
        }
        // A spot may also be found on a level it was not fitted to. Its centre then need not fall
        // on a pixel centre of that level, so the position can be off by a fraction of a pixel and
        // proves nothing.
        if (field.levels[nearest] != l) continue;
        ++found[static_cast<std::size_t>(l)];
        EXPECT_NEAR(keyPoint.pt.x(), field.centres[nearest].x(), 0.01) << "level " << l;
        EXPECT_NEAR(keyPoint.pt.y(), field.centres[nearest].y(), 0.01) << "level " << l;
    }
    // Without a minimum per level, a level on which nothing was found would pass unnoticed. Each
    // has 14 or 15 spots drawn for it.
    for (std::size_t l = 0; l < found.size(); ++l) EXPECT_GE(found[l], 5) << "level " << l;
}

TEST(OrbDetector, GroupingByMergeRadius) {
    // The angle of ten degrees per octave and the mark repeated through the descriptor let the
    // checks below tell which detection ended up in which record.
    const auto detection = [](float x, float y, int octave, std::uint8_t mark) {
        slam::OrbLevelKeyPoint out;
        out.keyPoint = cv::KeyPoint(cv::Point2f(x, y), 0.0f, 10.0f * octave, 0.0f, octave, -1);
        out.descriptor.fill(mark);
        return out;
    };
    // The same corner on levels 0 and 1, a second corner, and a level-1
    // detection exactly between the two earlier entries.
    const std::vector<slam::OrbLevelKeyPoint> level0 = {detection(100, 100, 0, 1), detection(110, 100, 0, 2)};
    // The first of these is sqrt(1 + 0.25) = 1.12 pixels from (100, 100). The second is exactly 5
    // pixels from both level-0 entries, so a radius that reaches it creates a tie.
    const std::vector<slam::OrbLevelKeyPoint> level1 = {detection(101, 100.5f, 1, 3), detection(105, 100, 1, 4)};

    struct Case {
        float radius;
        std::vector<std::size_t> levelsPerKeyPoint;
    };
    // Zero and negative radii merge nothing. A radius of 2 joins only the detection 1.12 pixels
    // away. A radius of 6 also reaches the one between the corners, and the tie goes to the
    // earlier record, giving 3 and 1 rather than 2 and 2.
    const std::vector<Case> cases = {
        {-1.0f, {1, 1, 1, 1}}, {0.0f, {1, 1, 1, 1}}, {2.0f, {2, 1, 1}}, {6.0f, {3, 1}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.radius);
        std::vector<MultiLevelKeyPoint> output;
        // The output is carried from one call to the next: the second call merges into records the
        // first one made, so the finer level has to be grouped first.
        slam::orb::groupKeyPoints(level0, c.radius, output);
        slam::orb::groupKeyPoints(level1, c.radius, output);
        ASSERT_EQ(output.size(), c.levelsPerKeyPoint.size());
        for (std::size_t i = 0; i < output.size(); ++i) EXPECT_EQ(output[i].levels.size(), c.levelsPerKeyPoint[i]);
        // The record keeps the position of the detection that created it.
        EXPECT_EQ(output[0].pt, Eigen::Vector2f(100, 100));
        EXPECT_EQ(output[0].levels[0].descriptor[0], 1);
        // Separates the radii 2 and 6, which merge the 1.12 pixel neighbour, from -1 and 0, which
        // do not. Only then does a second level exist to be read.
        if (c.radius > 1.5f) {
            EXPECT_EQ(output[0].levels[1].level, 1);
            EXPECT_EQ(output[0].levels[1].angle, 10.0f);
            EXPECT_EQ(output[0].levels[1].descriptor[0], 3);
        }
    }
}

TEST(OrbDetector, MergeRadiusGroupsLevelsOfOneCorner) {
    odometry::Parameters parameters;
    const cv::Mat image = renderedImage();
    std::vector<MultiLevelKeyPoint> single, merged;
    auto descriptors = slam::Descriptors::create(parameters.slam);
    descriptors->createDetector(kWidth, kHeight, parameters.tracker)->detect(image, single);
    // The radius is changed after create(), and createDetector() is handed only the tracker
    // settings. The expectations below can therefore hold only if the descriptors object sees the
    // caller's current SLAM settings, not a copy taken earlier, so the settings have to outlive
    // it.
    parameters.slam.orbMergeRadius = 3.0f;
    descriptors->createDetector(kWidth, kHeight, parameters.tracker)->detect(image, merged);

    std::size_t singleLevels = 0, mergedLevels = 0, multiLevel = 0;
    for (const auto &keyPoint : single) singleLevels += keyPoint.levels.size();
    for (const auto &keyPoint : merged) {
        mergedLevels += keyPoint.levels.size();
        if (keyPoint.levels.size() > 1) ++multiLevel;
    }
    EXPECT_EQ(singleLevels, single.size());
    // Grouping changes records, not detections.
    EXPECT_EQ(mergedLevels, singleLevels);
    // Shows that grouping took place at all. The equal number of detections above would also hold
    // if the radius had no effect.
    EXPECT_GT(multiLevel, 10u);
    EXPECT_LT(merged.size(), single.size());
}

TEST(OrbDetector, ZeroFeatureCountDetectsNothing) {
    odometry::Parameters parameters;
    parameters.slam.orbFeatureCount = 0;
    auto detector = slam::Descriptors::create(parameters.slam)->createDetector(kWidth, kHeight, parameters.tracker);
    // The vector starts with three entries, to show that detect() replaces old content even when
    // it finds nothing. The return value remains the level count.
    std::vector<MultiLevelKeyPoint> keyPoints(3);
    EXPECT_EQ(detector->detect(renderedImage(), keyPoints), 8u);
    EXPECT_TRUE(keyPoints.empty());
}

TEST(OrbDetector, RepeatedDetectionGivesTheSameResult) {
    const odometry::Parameters parameters;
    auto descriptors = slam::Descriptors::create(parameters.slam);
    auto detector = descriptors->createDetector(kWidth, kHeight, parameters.tracker);
    // A different image is detected between the two equal ones, so that anything the detector
    // keeps from the last call would show up as a difference.
    std::vector<MultiLevelKeyPoint> first, other, second;
    detector->detect(renderedImage(), first);
    detector->detect(noiseImage(cv::Rect(0, 0, kWidth, kHeight)), other);
    detector->detect(renderedImage(), second);
    ASSERT_EQ(first.size(), second.size());
    ASSERT_GT(first.size(), 300u);
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].pt, second[i].pt);
        EXPECT_EQ(first[i].levels[0].descriptor, second[i].levels[0].descriptor);
    }
    // The debug view must belong to the most recent image. Columns from 600 on lie to the right of
    // level 1, which is 533 wide, so the block shows level 0, the input itself.
    EXPECT_EQ(cv::norm(detector->renderPyramid()(cv::Rect(600, 0, 40, 40)),
                  renderedImage()(cv::Rect(600, 0, 40, 40)), cv::NORM_INF),
        0.0);
}

// --- Orientation and descriptors.

// The orientation by a plain moment sum over the disc of radius 15.5 (the
// pixels the half-width table of a 31-pixel patch covers).
float directAngle(const cv::Mat &image, int x, int y) {
    // The caller must keep 15 pixels on each side, as the access is unchecked. The detector's
    // border of 19 pixels provides them. Integer offsets with u * u + v * v <= 240 are just those
    // within a radius of 15.5, whose square is 240.25.
    double m10 = 0, m01 = 0;
    for (int v = -15; v <= 15; ++v) {
        for (int u = -15; u <= 15; ++u) {
            if (u * u + v * v > 240) continue;
            const double value = image.at<std::uint8_t>(y + v, x + u);
            m10 += u * value;
            m01 += v * value;
        }
    }
    // The vertical moment comes first, and the result is in degrees. Both moments are whole
    // numbers below 961 * 15 * 255, about 3.7 million, which float holds exactly, so the order of
    // summation cannot change the angle.
    return cv::fastAtan2(static_cast<float>(m01), static_cast<float>(m10));
}

TEST(OrbDescriptors, AnglesEqualADirectMomentSum) {
    const odometry::Parameters parameters;
    const cv::Mat image = renderedImage();
    auto detector = slam::Descriptors::create(parameters.slam)->createDetector(kWidth, kHeight, parameters.tracker);
    auto pyramid = slam::ImagePyramid::create(kWidth, kHeight, parameters.slam);
    // A second pyramid of the same image supplies the level pixels. The angles are thus checked on
    // the levels as resized, without smoothing.
    pyramid->compute(image);
    std::vector<MultiLevelKeyPoint> keyPoints;
    detector->detect(image, keyPoints);
    ASSERT_GT(keyPoints.size(), 300u);
    for (const MultiLevelKeyPoint &keyPoint : keyPoints) {
        const auto &level = keyPoint.levels[0];
        const cv::Mat &levelImage = pyramid->getLevel(static_cast<std::size_t>(level.level));
        const cv::Point p = levelPixel(keyPoint.pt, levelImage);
        // Exact equality is meant. A key point mapped back to the neighbouring pixel would give
        // another sum, so this also tests the position on its level.
        EXPECT_EQ(level.angle, directAngle(levelImage, p.x, p.y)) << level.level << ": " << p;
    }
}

TEST(OrbDescriptors, EmbeddedPatternEqualsTheSharedTable) {
    const std::string path = velmora_test::orbPatternPath();
    VELMORA_REQUIRE_DATA_AT(path, "ORB sampling pattern table");
    std::ifstream file(path);
    std::string line;
    ASSERT_TRUE(std::getline(file, line));
    EXPECT_EQ(line, "x1,y1,x2,y2");
    const auto &pattern = slam::orbSamplingPattern();
    std::size_t row = 0;
    while (std::getline(file, line)) {
        if (line.empty()) continue;
        // Stops before a table with too many rows could index past the end of the embedded
        // pattern. Too few rows are caught by the count after the loop.
        ASSERT_LT(row, pattern.size());
        std::stringstream fields(line);
        std::string field;
        for (int column = 0; column < 4; ++column) {
            ASSERT_TRUE(std::getline(fields, field, ',')) << "row " << row;
            EXPECT_EQ(std::stoi(field), pattern[row][static_cast<std::size_t>(column)]) << "row " << row;
        }
        ++row;
    }
    // One row holds the two points compared for one bit, so a descriptor of 32 bytes needs 256
    // rows.
    EXPECT_EQ(row, 256u);
}

TEST(OrbDescriptors, AgreeWithOpenCvOrbOnEurocImages) {
    VELMORA_REQUIRE_EUROC(mav0);
    const std::vector<std::string> paths = velmora_test::eurocImagePaths(mav0, 0);
    ASSERT_GE(paths.size(), 40u);
    const odometry::Parameters parameters;
    auto descriptors = slam::Descriptors::create(parameters.slam);
    // Only compute() is used, so the detection settings do not matter. What has to agree are the
    // scale factor, the eight levels, comparisons of two points and the patch of 31 pixels. The
    // edge threshold of 31 is wider than our border of 19, so OpenCV drops some of the key points
    // handed to it.
    cv::Ptr<cv::ORB> orb = cv::ORB::create(500, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);

    double agreeing = 0, shiftedAgreeing = 0;
    std::size_t compared = 0, shiftedCompared = 0;
    std::unique_ptr<slam::Descriptors::Detector> detector;
    for (std::size_t frame : {std::size_t(0), std::size_t(20), std::size_t(39)}) {
        const cv::Mat image = velmora_test::loadGreyPng(paths[frame]);
        ASSERT_FALSE(image.empty());
        // The detector is made once for the size of the first image and reused, so the chosen
        // frames must share that size.
        if (!detector) detector = descriptors->createDetector(image.cols, image.rows, parameters.tracker);
        std::vector<MultiLevelKeyPoint> keyPoints;
        detector->detect(image, keyPoints);
        ASSERT_GT(keyPoints.size(), 200u);

        // Our key points and angles handed to OpenCV; class_id finds them
        // again among those OpenCV keeps.
        std::vector<cv::KeyPoint> cvKeyPoints;
        // OpenCV takes the level from the octave and rotates its pattern by the angle given here,
        // so the comparison is about the descriptors and not about two estimates of orientation.
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            const auto &level = keyPoints[i].levels[0];
            cvKeyPoints.emplace_back(cv::Point2f(keyPoints[i].pt.x(), keyPoints[i].pt.y()), 31.0f, level.angle, 0.0f,
                level.level, static_cast<int>(i));
        }
        cv::Mat cvDescriptors;
        orb->compute(image, cvKeyPoints, cvDescriptors);
        // compute() removes key points too near the edge and changes the vector in place. At least
        // 70 percent must remain, or the agreement would rest on a small sample.
        ASSERT_GT(cvKeyPoints.size(), keyPoints.size() * 7 / 10);
        for (std::size_t k = 0; k < cvKeyPoints.size(); ++k) {
            const auto &ours = keyPoints[static_cast<std::size_t>(cvKeyPoints[k].class_id)].levels[0].descriptor;
            agreeing += 256 - bitDifference(ours.data(), cvDescriptors.ptr<std::uint8_t>(static_cast<int>(k)), 32);
            compared += 256;
            // Descriptors of different key points: what a wrong table gives.
            const std::size_t other = (k + 1) % cvKeyPoints.size();
            // The same descriptor is compared with that of the next key point, wrapping round at
            // the end. This gives the level of agreement reached by chance, against which the true
            // one can be read.
            shiftedAgreeing +=
                256 - bitDifference(ours.data(), cvDescriptors.ptr<std::uint8_t>(static_cast<int>(other)), 32);
            shiftedCompared += 256;
        }
    }
    const double agreement = agreeing / static_cast<double>(compared);
    const double unrelated = shiftedAgreeing / static_cast<double>(shiftedCompared);
    RecordProperty("bitAgreement", std::to_string(agreement));
    RecordProperty("unrelatedBitAgreement", std::to_string(unrelated));
    // Agreement of 0.75 means 192 of 256 bits on average. Equality is not asked for. Unrelated
    // descriptors must stay below 0.62, about 159 bits, so the two limits cannot both be met by
    // descriptors that merely resemble each other everywhere.
    EXPECT_GE(agreement, 0.75);
    EXPECT_LT(unrelated, 0.62);
}

// --- Hamming distance and matching.

TEST(OrbMatching, HammingDistanceEqualsOpenCvNorm) {
    const odometry::Parameters parameters;
    const auto descriptors = slam::Descriptors::create(parameters.slam);
    std::mt19937 random(3);
    // One byte of offset: the map's descriptors need not be word-aligned.
    std::vector<std::uint8_t> a(65), b(65);
    for (int trial = 0; trial < 200; ++trial) {
        for (auto &byte : a) byte = static_cast<std::uint8_t>(random() & 0xff);
        for (auto &byte : b) byte = static_cast<std::uint8_t>(random() & 0xff);
        // Every fourth trial compares equal data, because random bytes would practically never
        // give a distance of zero.
        if (trial % 4 == 0) b = a;
        for (int bytes : {32, 64}) {
            const cv::Mat ma(1, bytes, CV_8UC1, a.data() + 1), mb(1, bytes, CV_8UC1, b.data() + 1);
            // The length is given in 64-bit words, 4 for 32 bytes and 8 for 64. The vectors have
            // 65 bytes so that the longest read still fits after the offset of one.
            EXPECT_EQ(descriptors->hammingDistance(a.data() + 1, b.data() + 1, static_cast<std::size_t>(bytes / 8)),
                static_cast<float>(cv::norm(ma, mb, cv::NORM_HAMMING)));
        }
    }
    std::vector<std::uint8_t> zeros(32, 0), ones(32, 0xff);
    EXPECT_EQ(descriptors->hammingDistance(zeros.data(), ones.data(), 4), 256.0f);
    EXPECT_EQ(descriptors->hammingDistance(ones.data(), ones.data(), 4), 0.0f);
    EXPECT_EQ(descriptors->getMaxViewAngle(), 60.0f);
    EXPECT_FLOAT_EQ(descriptors->getMaxScaleRatio(), 2.4f);
}

// Each key point gets one to three levels, and only the descriptors are filled in. Position, level
// number and angle must not be relied on by tests using these.
std::vector<MultiLevelKeyPoint> randomKeyPoints(std::mt19937 &random, std::size_t count) {
    std::vector<MultiLevelKeyPoint> out(count);
    for (auto &keyPoint : out) {
        keyPoint.levels.resize(1 + random() % 3);
        for (auto &level : keyPoint.levels) level.descriptor = randomDescriptor(random);
    }
    return out;
}

TEST(OrbMatching, KeyPointMatchesAreTheBruteForceNearest) {
    const odometry::Parameters parameters;
    auto descriptors = slam::Descriptors::create(parameters.slam);
    std::mt19937 random(11);
    auto train = randomKeyPoints(random, 40);
    auto query = randomKeyPoints(random, 30);
    // A near copy, so that one match is short, and an exact tie between
    // train key points 7 and 8, which the earlier one wins.
    train[8].levels.back().descriptor = train[7].levels[0].descriptor;
    // The query is one flipped bit away from the descriptor that train key points 7 and 8 now
    // share, so both are at distance 1.
    query[3].levels[0].descriptor = train[7].levels[0].descriptor;
    query[3].levels[0].descriptor[5] ^= 0x10;
    std::vector<cv::DMatch> matches;
    descriptors->matchKeyPoints(train, query, matches);

    // Matching yields one result per query level, not per key point, and keeps the order of key
    // points and of levels within them. The running index m below depends on that order.
    std::size_t expectedCount = 0;
    for (const auto &keyPoint : query) expectedCount += keyPoint.levels.size();
    ASSERT_EQ(matches.size(), expectedCount);
    std::size_t m = 0;
    for (std::size_t q = 0; q < query.size(); ++q) {
        for (const auto &level : query[q].levels) {
            // Any start above 256, the largest possible distance, lets the first candidate take
            // over.
            int best = 1000;
            int bestOwner = -1;
            for (std::size_t t = 0; t < train.size(); ++t) {
                for (const auto &trainLevel : train[t].levels) {
                    const int d = bitDifference(level.descriptor.data(), trainLevel.descriptor.data(), 32);
                    // The strict comparison keeps the earlier of two equal candidates, which is
                    // the rule the matcher has to follow for ties.
                    if (d < best) {
                        best = d;
                        bestOwner = static_cast<int>(t);
                    }
                }
            }
            EXPECT_EQ(matches[m].queryIdx, static_cast<int>(q));
            EXPECT_EQ(matches[m].trainIdx, bestOwner);
            EXPECT_EQ(matches[m].imgIdx, -1);
            EXPECT_EQ(matches[m].distance, static_cast<float>(best));
            ++m;
        }
    }
    // The matches of query key points 0, 1 and 2 come first, one for each of their levels, so this
    // sum is the index of level 0 of key point 3.
    const std::size_t nearCopy = query[0].levels.size() + query[1].levels.size() + query[2].levels.size();
    EXPECT_EQ(matches[nearCopy].trainIdx, 7);
    EXPECT_EQ(matches[nearCopy].distance, 1.0f);
}

TEST(OrbMatching, KeyPointMatchingCases) {
    const odometry::Parameters parameters;
    auto descriptors = slam::Descriptors::create(parameters.slam);
    std::mt19937 random(5);
    const auto several = randomKeyPoints(random, 5);
    const auto single = randomKeyPoints(random, 1);
    std::size_t severalLevels = 0;
    for (const auto &keyPoint : several) severalLevels += keyPoint.levels.size();

    // Starts with four stale entries, so that a return on empty input which leaves the vector
    // alone would be noticed.
    std::vector<cv::DMatch> matches(4);
    descriptors->matchKeyPoints({}, several, matches);
    EXPECT_TRUE(matches.empty());
    descriptors->matchKeyPoints(several, {}, matches);
    EXPECT_TRUE(matches.empty());
    // A key point without levels has no descriptor either.
    descriptors->matchKeyPoints(std::vector<MultiLevelKeyPoint>(2), several, matches);
    EXPECT_TRUE(matches.empty());

    descriptors->matchKeyPoints(single, several, matches);
    // With a single train key point each query level must match it however far away it is: this
    // matcher applies no distance limit, unlike the one for map points.
    ASSERT_EQ(matches.size(), severalLevels);
    std::size_t m = 0;
    for (std::size_t q = 0; q < several.size(); ++q) {
        for (std::size_t level = 0; level < several[q].levels.size(); ++level, ++m) {
            EXPECT_EQ(matches[m].queryIdx, static_cast<int>(q));
            EXPECT_EQ(matches[m].trainIdx, 0);
        }
    }
}

// A map whose key frame 1 observes map points 0 ... 2 and whose other map
// points 10 ... are candidates, with descriptors at chosen bit distances.
struct MapPointMatchFixture {
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::mt19937 random{17};

    // Key frame 1 has to exist before addPoint() can record an observation from it.
    MapPointMatchFixture() { map->addKeyFrame(1); }

    // Flips the lowest bits of the leading bytes in a copy, so the result is exactly that many
    // bits from the original: 51 bits are six whole bytes and three bits of the seventh. The count
    // must not exceed 256.
    std::array<std::uint8_t, 32> flipped(std::array<std::uint8_t, 32> d, int bits) {
        for (int i = 0; i < bits; ++i) d[static_cast<std::size_t>(i / 8)] ^= static_cast<std::uint8_t>(1u << (i % 8));
        return d;
    }

    // Observed points are the query side, seen by key frame 1; the others are candidates. An empty
    // list makes a point without any descriptor.
    void addPoint(int id, const std::vector<std::array<std::uint8_t, 32>> &descriptors, bool observed) {
        map->addMapPoint(id);
        if (observed) map->addObservation(1, id);
        for (const auto &d : descriptors) {
            slam::DescriptorObservationImpl<32> observation;
            observation.descriptor = d;
            map->addDescriptor(id, observation, 32);
        }
    }
};

TEST(OrbMatching, MapPointMatchingCases) {
    const odometry::Parameters parameters;
    auto descriptors = slam::Descriptors::create(parameters.slam);
    MapPointMatchFixture f;
    const auto base0 = randomDescriptor(f.random);
    const auto base1 = randomDescriptor(f.random);
    const auto base2 = randomDescriptor(f.random);
    // The second, unrelated descriptor shows that the distance between two points is the smallest
    // over all pairs of their descriptors.
    f.addPoint(0, {base0, randomDescriptor(f.random)}, true);
    f.addPoint(1, {base1}, true);
    f.addPoint(2, {}, true);
    // Point 0's nearest candidate is 11 at 51 bits (10 is farther); point
    // 1's only near candidate is 12 at 52 bits; 13 has no descriptor.
    f.addPoint(10, {f.flipped(base0, 60)}, false);
    f.addPoint(11, {randomDescriptor(f.random), f.flipped(base0, 51)}, false);
    f.addPoint(12, {f.flipped(base1, 52)}, false);
    f.addPoint(13, {}, false);
    // One bit from base2, yet it must not match: point 2 was added without a descriptor, so base2
    // is never given to the map as a query.
    f.addPoint(14, {f.flipped(base2, 1)}, false);

    std::vector<cv::DMatch> matches;
    // The last argument is a fraction of the descriptor length: 0.2 * 256 = 51.2 bits admits
    // candidate 11 at 51 and refuses candidate 12 at 52.
    descriptors->matchMapPoints(*f.map, f.map->getKeyFrame(1, false), {10, 11, 12, 13, 14}, matches, 0.2f);
    ASSERT_EQ(matches.size(), 1u);
    // Both indices of a match are map point ids, not positions in the key frame or in the
    // candidate list.
    EXPECT_EQ(matches[0].queryIdx, 0);
    EXPECT_EQ(matches[0].trainIdx, 11);
    EXPECT_EQ(matches[0].imgIdx, -1);
    EXPECT_EQ(matches[0].distance, 51.0f);

    // A limit of exactly 52 bits (ratio 52 / 256) accepts the second.
    descriptors->matchMapPoints(*f.map, f.map->getKeyFrame(1, false), {10, 11, 12, 13, 14}, matches, 52.0f / 256.0f);
    // The limit is inclusive. 52 / 256 has an exact float value, so the product is exactly 52 and
    // the case does not hinge on rounding.
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[1].queryIdx, 1);
    EXPECT_EQ(matches[1].trainIdx, 12);
    EXPECT_EQ(matches[1].distance, 52.0f);

    // The key frame's own map points are candidates too.
    descriptors->matchMapPoints(*f.map, f.map->getKeyFrame(1, false), {1, 0}, matches, 0.2f);
    ASSERT_EQ(matches.size(), 2u);
    // The candidates were listed as 1, 0, but the matches follow the key frame's own points, so
    // point 0 is reported first, matched to itself at distance zero.
    EXPECT_EQ(matches[0].trainIdx, 0);
    EXPECT_EQ(matches[0].distance, 0.0f);
    EXPECT_EQ(matches[1].trainIdx, 1);

    // A ratio of 1 admits any distance, so the empty results here come from the lack of
    // candidates, and below from a candidate without descriptors, not from the limit.
    descriptors->matchMapPoints(*f.map, f.map->getKeyFrame(1, false), {}, matches, 1.0f);
    EXPECT_TRUE(matches.empty());
    descriptors->matchMapPoints(*f.map, f.map->getKeyFrame(1, false), {13}, matches, 1.0f);
    EXPECT_TRUE(matches.empty());
}

// Ties: among equally near candidates the first in the list wins, also when
// a later descriptor of the query point reaches the same distance again.
TEST(OrbMatching, MapPointMatchingKeepsTheFirstNearestCandidate) {
    const odometry::Parameters parameters;
    auto descriptors = slam::Descriptors::create(parameters.slam);
    MapPointMatchFixture f;
    const auto base = randomDescriptor(f.random);
    const auto other = randomDescriptor(f.random);
    // Two query descriptors, so that equal distances can arise from different ones. Candidates 20
    // and 21 are 7 bits from the first, candidate 22 is 7 bits from the second.
    f.addPoint(0, {base, other}, true);
    f.addPoint(20, {f.flipped(base, 40), f.flipped(base, 7)}, false);
    f.addPoint(21, {f.flipped(base, 7)}, false);
    f.addPoint(22, {f.flipped(other, 7)}, false);
    struct Case {
        std::vector<int> candidates;
        int expected;
    };
    // Longer lists: 19 candidates 30 ... 48 at 40 bits or more, except 39
    // and 46 at 7 bits and 48 (the last) at 6 bits when it is present.
    std::vector<int> many, reversed, withoutLast;
    for (int id = 30; id <= 48; ++id) {
        // The filler distances of 40 to 44 bits are still within the limit of 51.2, so each filler
        // would be accepted if a nearer candidate were missed.
        const int bits = id == 39 || id == 46 ? 7 : id == 48 ? 6 : 40 + id % 5;
        f.addPoint(id, {f.flipped(base, bits)}, false);
        many.push_back(id);
        if (id != 48) withoutLast.push_back(id);
    }
    // Reversing the list swaps which of the two 7-bit candidates comes first, so 46 must win
    // instead of 39. It shows that list order decides and not the id.
    reversed.assign(withoutLast.rbegin(), withoutLast.rend());
    // In {22, 21, 20} the winner is 21 although 22 comes first: the query's first descriptor
    // already finds 21 at 7 bits, and its second one only equals that with 22. A later query
    // descriptor has to be strictly nearer. The list of 19 also ends in a partly filled block of
    // eight, where 48 sits.
    const std::vector<Case> cases = {{{20, 21, 22}, 20}, {{21, 20, 22}, 21}, {{22, 21, 20}, 21}, {{22}, 22},
        {withoutLast, 39}, {reversed, 46}, {many, 48}};
    for (const Case &c : cases) {
        std::vector<cv::DMatch> matches;
        descriptors->matchMapPoints(*f.map, f.map->getKeyFrame(1, false), c.candidates, matches, 0.2f);
        ASSERT_EQ(matches.size(), 1u);
        EXPECT_EQ(matches[0].trainIdx, c.expected) << "first candidate " << c.candidates.front();
        EXPECT_EQ(matches[0].distance, c.expected == 48 ? 6.0f : 7.0f);
    }
}

TEST(OrbMatching, MapPointMatchingTakesTheWidthFromTheMap) {
    const odometry::Parameters parameters;
    auto descriptors = slam::Descriptors::create(parameters.slam);
    auto map = slam::Map::create();
    map->addKeyFrame(1);
    std::mt19937 random(23);
    slam::DescriptorObservationImpl<64> a, b;
    for (auto &byte : a.descriptor) byte = static_cast<std::uint8_t>(random() & 0xff);
    b.descriptor = a.descriptor;
    // 100 differing bits, all in the second half: within 0.2 x 512 only
    // when all 64 bytes are compared.
    for (int i = 0; i < 100; ++i) b.descriptor[static_cast<std::size_t>(32 + i / 8)] ^= static_cast<std::uint8_t>(1u << (i % 8));
    map->addMapPoint(0);
    map->addObservation(1, 0);
    // The width of 64 bytes is given only when descriptors are added. matchMapPoints() gets no
    // width, so it has to learn it from the map.
    map->addDescriptor(0, a, 64);
    map->addMapPoint(5);
    map->addDescriptor(5, b, 64);
    std::vector<cv::DMatch> matches;
    descriptors->matchMapPoints(*map, map->getKeyFrame(1, false), {5}, matches, 0.2f);
    ASSERT_EQ(matches.size(), 1u);
    // If only the first 32 bytes were compared the distance would be 0, since the two descriptors
    // agree there.
    EXPECT_EQ(matches[0].distance, 100.0f);
    // 0.19 * 512 = 97.28 bits, just below the distance of 100. The limit thus has to scale with
    // the 512 bits of the wider descriptor.
    descriptors->matchMapPoints(*map, map->getKeyFrame(1, false), {5}, matches, 0.19f);
    EXPECT_TRUE(matches.empty());
}

} // namespace

// Every form of the nearest-descriptor scan the processor runs gives the
// reference answer: the first candidate with the fewest differing bits, also
// with ties, partly filled blocks of eight and a best carried over from an
// earlier call.
TEST(OrbMatching, EveryNearestDescriptorScanFindsTheFirstNearest) {
    namespace scan = slam::descriptor_scan;
    std::mt19937_64 random(7);
    // Updates best and bestIndex in place, as the scans do, and leaves both untouched when no
    // candidate is strictly nearer than the distance carried in.
    auto reference = [](const std::vector<std::uint64_t> &query, const std::vector<std::uint64_t> &candidates,
                         std::size_t words, unsigned &best, std::size_t &bestIndex) {
        for (std::size_t i = 0; i < candidates.size() / words; ++i) {
            unsigned bits = 0;
            for (std::size_t w = 0; w < words; ++w) {
                bits += static_cast<unsigned>(std::bitset<64>(query[w] ^ candidates[i * words + w]).count());
            }
            if (bits < best) {
                best = bits;
                bestIndex = i;
            }
        }
    };
    int checked = 0;
    for (std::size_t words : {std::size_t{4}, std::size_t{8}}) {
        // The counts lie below, at and just above multiples of eight, where a scan by blocks
        // changes over to a partly filled last block.
        for (std::size_t count : {1, 7, 8, 9, 16, 19}) {
            // The largest value stands for no earlier result. 100 is beaten by the planted
            // candidates, and 0 can be beaten by none, so there the index must remain as it was.
            for (unsigned carried : {std::numeric_limits<unsigned>::max(), 100u, 0u}) {
                std::vector<std::uint64_t> query(words), candidates(words * count);
                for (auto &w : query) w = random();
                for (auto &w : candidates) w = random();
                // Two equally near candidates well below the random ones.
                const std::size_t first = count / 3, second = count - 1;
                // 0x5 and 0x3 each flip two bits, so the two candidates tie at 2 without being
                // equal. With 19 candidates they sit at 6 and 18, in different blocks, and 6 must
                // win. With a single candidate both writes hit the same place, which is still 2
                // bits away.
                for (std::size_t w = 0; w < words; ++w) {
                    candidates[first * words + w] = query[w] ^ (w == 0 ? 0x5ULL : 0);
                    candidates[second * words + w] = query[w] ^ (w == 0 ? 0x3ULL : 0);
                }
                unsigned expectedBest = carried;
                // An index of count points past the last candidate, so a scan that found nothing
                // better can be told from one that chose a candidate.
                std::size_t expectedIndex = count;
                reference(query, candidates, words, expectedBest, expectedIndex);

                std::vector<scan::WordScan> forms = {scan::WordScan::PORTABLE};
                // The form using the processor's bit count instruction may run only where it is
                // available. The portable one is always tested.
                if (scan::available(scan::WordScan::POP_COUNT)) forms.push_back(scan::WordScan::POP_COUNT);
                for (scan::WordScan form : forms) {
                    // Both values are set afresh for each form, since the scan changes them and
                    // the next form would otherwise start from its predecessor's result.
                    unsigned best = carried;
                    std::size_t bestIndex = count;
                    scan::scanWords(form, query.data(), candidates.data(), count, words, best, bestIndex);
                    EXPECT_EQ(best, expectedBest) << "form " << static_cast<int>(form) << " count " << count;
                    EXPECT_EQ(bestIndex, expectedIndex) << "form " << static_cast<int>(form) << " count " << count;
                    ++checked;
                }
                // The block layout exists for one descriptor width only, and its scan may run only
                // on processors that support it.
                if (words == scan::BLOCK_WORDS && scan::blocksAvailable()) {
                    std::vector<std::uint64_t> blocks;
                    for (std::size_t i = 0; i < count; ++i) {
                        // Candidates are appended one at a time with their running index, which
                        // determines the place in the block, so the indices must rise from 0
                        // without gaps.
                        scan::appendToBlocks(blocks, reinterpret_cast<const std::uint8_t *>(&candidates[i * words]), i);
                    }
                    unsigned best = carried;
                    std::size_t bestIndex = count;
                    // The number of candidates is passed along because the last block may be
                    // partly filled, and its unused places must not win.
                    scan::scanBlocks(query.data(), blocks.data(), count, best, bestIndex);
                    EXPECT_EQ(best, expectedBest) << "blocks, count " << count;
                    EXPECT_EQ(bestIndex, expectedIndex) << "blocks, count " << count;
                    ++checked;
                }
            }
        }
    }
    // Two widths, six counts and three carried values make 36 runs of the portable form alone. The
    // other forms add to this where the processor has them.
    EXPECT_GE(checked, 36);
}

TEST(OrbMatching, EveryDescriptorDistanceFormCountsTheDifferingBits) {
    namespace scan = slam::descriptor_scan;
    std::mt19937_64 random(11);
    std::vector<scan::WordScan> forms = {scan::WordScan::PORTABLE};
    if (scan::available(scan::WordScan::POP_COUNT)) forms.push_back(scan::WordScan::POP_COUNT);
    for (std::size_t words : {std::size_t{1}, std::size_t{4}, std::size_t{8}}) {
        // Read one byte past an aligned start: descriptors sit in the map at
        // any offset.
        std::vector<std::uint8_t> a(8 * words + 1), b(8 * words + 1);
        for (int round = 0; round < 20; ++round) {
            for (auto &x : a) x = static_cast<std::uint8_t>(random());
            for (auto &x : b) x = static_cast<std::uint8_t>(random());
            // Also the complement (every bit differs) and a copy (none does).
            if (round == 0) {
                for (std::size_t i = 0; i < a.size(); ++i) b[i] = static_cast<std::uint8_t>(~a[i]);
            }
            if (round == 1) b = a;
            unsigned expected = 0;
            // Counting starts at 1 to skip the offset byte, matching the pointers a.data() + 1 and
            // b.data() + 1 given to the function under test.
            for (std::size_t i = 1; i < a.size(); ++i) {
                expected += static_cast<unsigned>(std::bitset<8>(a[i] ^ b[i]).count());
            }
            for (scan::WordScan form : forms) {
                // The length is in 64-bit words. In round 0 the expected distance is 64 per word,
                // so 256 for four words, and in round 1 it is 0.
                EXPECT_EQ(scan::distance(form, a.data() + 1, b.data() + 1, words), expected)
                    << "form " << static_cast<int>(form) << ", " << words << " words, round " << round;
            }
        }
    }
}

} // namespace test_orb_features
