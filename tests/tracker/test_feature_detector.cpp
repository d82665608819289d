#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <algorithm>
#include <functional>

#include "core/util/bitmap.hpp"
#include "support/image_synthetic.hpp"
#include "tracker/track/feature_detector.hpp"
#include "tracker/tracking/frame_visualization.hpp"

namespace test_feature_detector {

namespace {

using tracker::Feature;
using tracker::FeatureDetector;

struct Dot {
    int x, y;
    unsigned char value;
};

// Single bright pixels on black: FAST finds exactly one corner at each.
cv::Mat dotImage(int width, int height, const std::vector<Dot> &dots) {
    cv::Mat image(height, width, CV_8UC1, cv::Scalar(0));
    for (const Dot &d : dots) image.at<unsigned char>(d.y, d.x) = d.value;
    return image;
}

std::unique_ptr<util::Bitmap> wrap(cv::Mat &image) {
    return util::Bitmap::createReferenceToData(image.cols, image.rows, 1, util::DataType::UINT8,
        image.data, static_cast<int>(image.step));
}

std::vector<Feature::Point> detect(FeatureDetector &detector, cv::Mat image,
    const std::vector<Feature::Point> &existing, int minDistance)
{
    auto bitmap = wrap(image);
    std::vector<Feature::Point> out = {{-5, -5}};
    detector.detect(*bitmap, out, existing, minDistance, nullptr);
    return out;
}

struct MaskCase {
    Feature::Point existing;
    Dot dot;
    bool detected;
};

TEST(FeatureDetector, ExistingPointsBlankSquareWithExclusiveEnds) {
    odometry::TrackerParameters parameters;
    auto detector = FeatureDetector::create(640, 480, parameters, nullptr, 0);
    // D = 32 around (5.7, 400.2) blanks rows 368..431 and columns 0..36.
    const MaskCase cases[] = {
        {{5.7f, 400.2f}, {36, 390, 255}, false},
        {{5.7f, 400.2f}, {37, 390, 255}, true},
        {{5.7f, 400.2f}, {20, 367, 255}, true},
        {{5.7f, 400.2f}, {20, 368, 255}, false},
        {{5.7f, 400.2f}, {20, 431, 255}, false},
        {{5.7f, 400.2f}, {20, 432, 255}, true},
        // Points on or beyond the image edge blank nothing.
        {{0.0f, 400.0f}, {20, 390, 255}, true},
        {{640.0f, 400.0f}, {620, 400, 255}, true},
        {{639.5f, 400.0f}, {620, 400, 255}, false},
        {{300.0f, 0.0f}, {300, 20, 255}, true},
        {{300.0f, 0.5f}, {300, 20, 255}, false},
    };
    for (const MaskCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << "existing (" << c.existing.x << ", " << c.existing.y << ") dot ("
                                          << c.dot.x << ", " << c.dot.y << ")");
        const auto out = detect(*detector, dotImage(640, 480, {c.dot}), {c.existing}, 32);
        ASSERT_EQ(out.size(), c.detected ? 1u : 0u);
        if (c.detected) {
            EXPECT_EQ(out[0].x, c.dot.x);
            EXPECT_EQ(out[0].y, c.dot.y);
        }
    }
    // The blanking of one call does not stay for the next.
    EXPECT_EQ(detect(*detector, dotImage(640, 480, {{20, 400, 255}}), {}, 32).size(), 1u);
}

TEST(FeatureDetector, FastKeepsStrongestAtMinimumSpacing) {
    odometry::TrackerParameters parameters;
    auto detector = FeatureDetector::create(200, 200, parameters, nullptr, 0);
    const cv::Mat image = dotImage(200, 200, {{110, 100, 200}, {100, 100, 255}, {120, 100, 150}});
    auto spaced = detect(*detector, image, {}, 32);
    ASSERT_EQ(spaced.size(), 1u);
    EXPECT_EQ(spaced[0].x, 100);

    auto all = detect(*detector, image, {}, 0);
    ASSERT_EQ(all.size(), 3u);
    // Strongest first.
    EXPECT_EQ(all[0].x, 100);
    EXPECT_EQ(all[1].x, 110);
    EXPECT_EQ(all[2].x, 120);

    // Exactly D apart is far enough; one pixel less is not.
    EXPECT_EQ(detect(*detector, dotImage(200, 200, {{50, 50, 255}, {50, 82, 200}}), {}, 32).size(), 2u);
    EXPECT_EQ(detect(*detector, dotImage(200, 200, {{50, 50, 255}, {50, 81, 200}}), {}, 32).size(), 1u);
}

TEST(FeatureDetector, FastOutputIsCappedAtMaxTracks) {
    odometry::TrackerParameters parameters;
    parameters.maxTracks = 10;
    auto detector = FeatureDetector::create(400, 300, parameters, nullptr, 0);
    std::vector<Dot> dots;
    for (int i = 0; i < 40; ++i) dots.push_back({20 + (i % 8) * 45, 20 + (i / 8) * 50, static_cast<unsigned char>(60 + 4 * i)});
    const auto out = detect(*detector, dotImage(400, 300, dots), {}, 16);
    ASSERT_EQ(out.size(), 10u);
    // The ten brightest dots are the last ten.
    for (const auto &p : out) {
        const auto it = std::find_if(dots.begin(), dots.end(), [&](const Dot &d) { return d.x == p.x && d.y == p.y; });
        ASSERT_NE(it, dots.end());
        EXPECT_GE(it - dots.begin(), 30);
    }
}

// The FAST detector written out plainly: OpenCV's FAST under the working
// mask, a stable sort by response, and greedy spacing against every point
// accepted so far.
std::vector<Feature::Point> plainFast(const cv::Mat &image, const cv::Mat &cameraMask,
    const std::vector<Feature::Point> &existing, int minDistance, const odometry::TrackerParameters &parameters) {
    cv::Mat mask = cameraMask.clone();
    for (const Feature::Point &p : existing) {
        if (!(p.x > 0 && p.x < mask.cols && p.y > 0 && p.y < mask.rows)) continue;
        const int xi = static_cast<int>(p.x), yi = static_cast<int>(p.y);
        const int y0 = std::max(yi - minDistance, 0), y1 = std::min(yi + minDistance, mask.rows - 1);
        const int x0 = std::max(xi - minDistance, 0), x1 = std::min(xi + minDistance, mask.cols - 1);
        if (y1 > y0 && x1 > x0) mask(cv::Range(y0, y1), cv::Range(x0, x1)).setTo(0);
    }
    std::vector<cv::KeyPoint> corners;
    cv::FastFeatureDetector::create(parameters.fastThreshold, true, cv::FastFeatureDetector::TYPE_9_16)
        ->detect(image, corners, mask);
    std::stable_sort(corners.begin(), corners.end(),
        [](const cv::KeyPoint &a, const cv::KeyPoint &b) { return a.response > b.response; });
    std::vector<Feature::Point> accepted;
    for (const cv::KeyPoint &k : corners) {
        if (static_cast<int>(accepted.size()) >= parameters.maxTracks) break;
        // Without spacing every corner is free; the check is skipped so that
        // long lists of corners stay quick.
        const bool free = minDistance <= 0 ||
                          std::none_of(accepted.begin(), accepted.end(), [&](const Feature::Point &q) {
                              const float dx = k.pt.x - q.x, dy = k.pt.y - q.y;
                              return dx * dx + dy * dy <
                                     static_cast<float>(minDistance) * static_cast<float>(minDistance);
                          });
        if (free) accepted.push_back({k.pt.x, k.pt.y});
    }
    return accepted;
}

// The same points in the same order, compared exactly.
void expectSamePoints(const std::vector<Feature::Point> &found, const std::vector<Feature::Point> &expected) {
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        ASSERT_TRUE(found[i].x == expected[i].x && found[i].y == expected[i].y) << "point " << i;
    }
}

TEST(FeatureDetector, FastMatchesThePlainDetectorOverASequence) {
    struct Case {
        int width, height;
        int maxTracks;
        int minDistance;
        int fastThreshold;
        bool cameraMask;
    };
    const Case cases[] = {
        {640, 480, 200, 32, 10, false},
        {640, 480, 5000, 3, 10, true},
        {640, 480, 100000, 1, 5, false},
        {533, 400, 150, 2, 20, true},
        {177, 133, 60, 7, 10, false},
        {64, 48, 1000, 0, 1, false},
        {320, 240, 40, 0, 10, false},
        {300, 200, 0, 10, 10, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << ", maxTracks " << c.maxTracks
                                          << ", distance " << c.minDistance << ", threshold " << c.fastThreshold);
        odometry::TrackerParameters parameters;
        parameters.maxTracks = c.maxTracks;
        parameters.fastThreshold = c.fastThreshold;
        cv::Mat cameraMask(c.height, c.width, CV_8UC1, cv::Scalar(1));
        if (c.cameraMask) cameraMask(cv::Rect(c.width / 3, 0, c.width / 4, c.height / 2)).setTo(0);
        auto detector = FeatureDetector::create(c.width, c.height, parameters, &cameraMask, 0);
        // One detector through a sequence: what an earlier image left behind
        // must not change the next result, whether the next image has
        // stronger corners (the same image, a shifted one), much weaker ones
        // (low contrast) or none (flat).
        const cv::Mat textured = velmora_test::makeTexturedImage(c.width, c.height, 5);
        cv::Mat lowContrast;
        textured.convertTo(lowContrast, CV_8UC1, 0.25, 90.0);
        const cv::Mat images[] = {textured, textured, lowContrast, textured,
            velmora_test::makeTexturedImage(c.width, c.height, 9, 3.5, -2.0),
            cv::Mat(c.height, c.width, CV_8UC1, cv::Scalar(40)), textured};
        const std::vector<Feature::Point> existing = {{c.width * 0.5f, c.height * 0.5f}, {10.3f, 12.8f},
            {c.width - 4.5f, c.height - 20.0f}};
        int step = 0;
        for (const cv::Mat &image : images) {
            for (const auto &points : {std::vector<Feature::Point>(), existing}) {
                SCOPED_TRACE(::testing::Message() << "image " << step << ", " << points.size() << " existing");
                const auto expected = plainFast(image, cameraMask, points, c.minDistance, parameters);
                const auto found = detect(*detector, image, points, c.minDistance);
                ASSERT_NO_FATAL_FAILURE(expectSamePoints(found, expected));
            }
            ++step;
        }
    }
}

// Masks that leave open anything from nothing to everything, in pieces of
// every size down to single pixels, on and beside the image's edges. The
// detector must give exactly the plain detector's list, order included:
// with no spacing and no cap that is every corner under the mask, strongest
// first and ties in row-major order.
TEST(FeatureDetector, FastUnderAnyMaskMatchesThePlainDetector) {
    using MaskMaker = std::function<void(cv::Mat &)>;
    struct Case {
        const char *name;
        int width, height;
        // Null for a detector without a camera mask.
        MaskMaker mask;
        std::vector<Feature::Point> existing;
        int minDistance;
    };
    const auto closed = [](cv::Mat &m) { m.setTo(0); };
    const auto open = [](cv::Mat &) {};
    const auto noise = [](double openShare) {
        return [openShare](cv::Mat &m) {
            cv::Mat draw(m.size(), CV_32F);
            cv::RNG rng(17);
            rng.fill(draw, cv::RNG::UNIFORM, 0.0, 1.0);
            const cv::Mat chosen = draw < openShare;
            m.setTo(0);
            m.setTo(1, chosen);
        };
    };
    // Open pixels only at and next to the edges and corners of the image.
    const auto edges = [](cv::Mat &m) {
        m.setTo(0);
        for (int d : {0, 3, 4, 5}) {
            m.row(d).setTo(1);
            m.row(m.rows - 1 - d).setTo(1);
            m.col(d).setTo(1);
            m.col(m.cols - 1 - d).setTo(1);
        }
    };
    // Small open rectangles and single pixels scattered over a closed mask,
    // some closer to each other than FAST's neighbourhood.
    const auto islands = [](cv::Mat &m) {
        m.setTo(0);
        for (int i = 0; i < 60; ++i) {
            const int x = (i * 97) % m.cols, y = (i * 61) % m.rows;
            const int w = 1 + (i * 7) % 23, h = 1 + (i * 5) % 29;
            m(cv::Rect(x, y, w, h) & cv::Rect(0, 0, m.cols, m.rows)).setTo(1);
        }
    };
    // A grid of tracks as the tracker leaves them, squares reaching over
    // every edge.
    std::vector<Feature::Point> grid;
    for (int i = 0; i < 150; ++i) grid.push_back({3.5f + (i % 15) * 45.3f, 1.5f + (i / 15) * 53.7f});
    const Case cases[] = {
        {"closed", 320, 240, closed, {}, 0},
        {"open", 320, 240, open, {}, 0},
        {"open, odd size", 177, 133, open, {}, 0},
        {"edges", 320, 240, edges, {}, 0},
        {"edges, tiny", 11, 9, edges, {}, 0},
        {"islands", 640, 480, islands, {}, 0},
        {"sparse noise", 320, 240, noise(0.02), {}, 0},
        {"dense noise", 320, 240, noise(0.6), {}, 0},
        {"left half", 300, 200, [](cv::Mat &m) { m.colRange(150, 300).setTo(0); }, {}, 0},
        {"top rows", 300, 200, [](cv::Mat &m) { m.rowRange(5, 200).setTo(0); }, {}, 0},
        {"tracks", 640, 480, nullptr, grid, 8},
        {"tracks and islands", 640, 480, islands, grid, 3},
        {"tracks cover all", 640, 480, nullptr, grid, 60},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::TrackerParameters parameters;
        parameters.maxTracks = 1000000;
        parameters.fastThreshold = 5;
        cv::Mat cameraMask(c.height, c.width, CV_8UC1, cv::Scalar(1));
        if (c.mask) c.mask(cameraMask);
        auto detector = FeatureDetector::create(c.width, c.height, parameters, c.mask ? &cameraMask : nullptr, 0);
        // Smooth texture with few corners, and pixel noise where nearly
        // every pixel competes with its neighbours in the suppression.
        cv::Mat pixelNoise(c.height, c.width, CV_8UC1);
        cv::RNG(5).fill(pixelNoise, cv::RNG::UNIFORM, 0, 256);
        for (const cv::Mat &image : {velmora_test::makeTexturedImage(c.width, c.height, 5), pixelNoise}) {
            const auto expected = plainFast(image, cameraMask, c.existing, c.minDistance, parameters);
            const auto found = detect(*detector, image, c.existing, c.minDistance);
            ASSERT_NO_FATAL_FAILURE(expectSamePoints(found, expected));
        }
    }
}

TEST(FeatureDetector, FixedMaskExcludesRegions) {
    odometry::TrackerParameters parameters;
    cv::Mat mask(200, 300, CV_8UC1, cv::Scalar(255));
    mask.colRange(0, 150).setTo(cv::Scalar(0));
    auto detector = FeatureDetector::create(300, 200, parameters, &mask, 1);
    const cv::Mat image = velmora_test::makeTexturedImage(300, 200, 21);
    const auto out = detect(*detector, image, {}, 5);
    ASSERT_GT(out.size(), 20u);
    for (const auto &p : out) EXPECT_GE(p.x, 150.0f);
    // The caller's mask is copied: changing it later has no effect.
    mask.setTo(cv::Scalar(255));
    for (const auto &p : detect(*detector, image, {}, 5)) EXPECT_GE(p.x, 150.0f);
}

// Zero pixels of a mask as (row, column) bounding box; the mask must hold
// exactly that rectangle of zeros.
void expectZeroRectangle(const cv::Mat &mask, int row0, int row1, int col0, int col1) {
    ASSERT_EQ(mask.type(), CV_8UC1);
    int zeros = 0;
    for (int y = 0; y < mask.rows; ++y) {
        for (int x = 0; x < mask.cols; ++x) {
            const bool inside = row0 <= y && y < row1 && col0 <= x && x < col1;
            if (mask.at<unsigned char>(y, x) == 0) ++zeros;
            if (inside != (mask.at<unsigned char>(y, x) == 0)) {
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << int(mask.at<unsigned char>(y, x));
                return;
            }
        }
    }
    EXPECT_EQ(zeros, (row1 - row0) * (col1 - col0));
}

TEST(FeatureDetector, StoredMaskShowsThatCallsExclusionSquares) {
    for (const char *kind : {"FAST", "GFTT"}) {
        SCOPED_TRACE(kind);
        odometry::TrackerParameters parameters;
        parameters.featureDetector = kind;
        parameters.visualizeDetectionMask = true;
        // The camera's own mask keeps the right edge column free of features.
        cv::Mat cameraMask(480, 640, CV_8UC1, cv::Scalar(1));
        cameraMask.col(639).setTo(0);
        auto detector = FeatureDetector::create(640, 480, parameters, &cameraMask, 2);
        cv::Mat image = velmora_test::makeTexturedImage(640, 480, 3);
        auto bitmap = wrap(image);
        odometry::FrameVisualization visualization;
        std::vector<Feature::Point> out;

        // D = 32 around (5.7, 400.2): rows 368..431, columns 0..36.
        detector->detect(*bitmap, out, {{5.7f, 400.2f}}, 32, &visualization);
        ASSERT_EQ(visualization.detectionMasks.size(), 3u);
        EXPECT_TRUE(visualization.detectionMasks[0].empty());
        cv::Mat stored = visualization.detectionMasks[2].clone();
        ASSERT_EQ(stored.size(), cv::Size(640, 480));
        EXPECT_EQ(stored.at<unsigned char>(0, 639), 0);
        stored.col(639).setTo(1);
        expectZeroRectangle(stored, 368, 432, 0, 37);

        // The next call stores its own squares, not the union, and the
        // first call's matrix is left as it was.
        const cv::Mat first = visualization.detectionMasks[2];
        detector->detect(*bitmap, out, {{320.0f, 100.0f}}, 10, &visualization);
        stored = visualization.detectionMasks[2].clone();
        stored.col(639).setTo(1);
        expectZeroRectangle(stored, 90, 110, 310, 330);
        EXPECT_EQ(first.at<unsigned char>(400, 10), 0);
    }
}

TEST(FeatureDetector, MaskIsNotStoredWithoutTheSwitch) {
    odometry::TrackerParameters parameters;
    ASSERT_FALSE(parameters.visualizeDetectionMask);
    auto detector = FeatureDetector::create(64, 48, parameters, nullptr, 0);
    cv::Mat image = velmora_test::makeTexturedImage(64, 48, 3);
    auto bitmap = wrap(image);
    odometry::FrameVisualization visualization;
    std::vector<Feature::Point> out;
    detector->detect(*bitmap, out, {{20.0f, 20.0f}}, 5, &visualization);
    EXPECT_TRUE(visualization.detectionMasks.empty());
    // The switch is read when the detector is made.
    parameters.visualizeDetectionMask = true;
    detector->detect(*bitmap, out, {{20.0f, 20.0f}}, 5, &visualization);
    EXPECT_TRUE(visualization.detectionMasks.empty());
}

TEST(FeatureDetector, FlatImageGivesNoPoints) {
    odometry::TrackerParameters parameters;
    for (const char *kind : {"FAST", "GFTT"}) {
        parameters.featureDetector = kind;
        auto detector = FeatureDetector::create(100, 80, parameters, nullptr, 0);
        EXPECT_TRUE(detect(*detector, cv::Mat(80, 100, CV_8UC1, cv::Scalar(77)), {}, 10).empty()) << kind;
    }
}

TEST(FeatureDetector, GfttSpacingScalesWithShortImageSide) {
    odometry::TrackerParameters parameters;
    parameters.featureDetector = "GFTT";
    // 640x480: 480 / 720 * 50 = 33.3 px; 1280x720: exactly 50 px.
    auto small = FeatureDetector::create(640, 480, parameters, nullptr, 0);
    auto large = FeatureDetector::create(1280, 720, parameters, nullptr, 0);
    const std::vector<Dot> pair = {{200, 200, 255}, {240, 200, 255}};
    EXPECT_EQ(detect(*small, dotImage(640, 480, pair), {}, 0).size(), 2u);
    EXPECT_EQ(detect(*large, dotImage(1280, 720, pair), {}, 0).size(), 1u);
    const std::vector<Dot> wide = {{200, 200, 255}, {256, 200, 255}};
    EXPECT_EQ(detect(*large, dotImage(1280, 720, wide), {}, 0).size(), 2u);
}

TEST(FeatureDetector, GfttRespectsExistingPoints) {
    odometry::TrackerParameters parameters;
    parameters.featureDetector = "GFTT";
    auto detector = FeatureDetector::create(640, 480, parameters, nullptr, 0);
    const cv::Mat image = dotImage(640, 480, {{100, 100, 255}, {400, 300, 255}});
    const auto out = detect(*detector, image, {{110, 110}}, 32);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].x, 400, 1.0);
    EXPECT_NEAR(out[0].y, 300, 1.0);
}

TEST(FeatureDetector, CapabilityQueryIsFalse) {
    odometry::TrackerParameters parameters;
    EXPECT_FALSE(FeatureDetector::create(64, 48, parameters, nullptr, 0)->supportsMaskRendering());
    EXPECT_FALSE(FeatureDetector::createCustomFast(64, 48, parameters, nullptr, 0)->supportsMaskRendering());
}

TEST(FeatureDetectorDeathTest, UnknownDetectorAndUnsupportedOperationAreFatal) {
    odometry::TrackerParameters parameters;
    parameters.featureDetector = "fast";
    EXPECT_DEATH(FeatureDetector::create(64, 48, parameters, nullptr, 0),
        "Velmora ERROR: invalid feature detector fast\n");
    parameters.featureDetector = "FAST ";
    EXPECT_DEATH(FeatureDetector::create(64, 48, parameters, nullptr, 0), "invalid feature detector FAST ");
    parameters.featureDetector = "FAST";
    auto detector = FeatureDetector::create(64, 48, parameters, nullptr, 0);
    cv::Mat out;
    EXPECT_DEATH(detector->renderMask(out), "Velmora ERROR: not supported\n");
}

} // namespace

} // namespace test_feature_detector
