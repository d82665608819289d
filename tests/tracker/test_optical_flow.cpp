/*
 * Runs optical flow and corner refinement on generated images whose true answer is known. Two
 * textures built from the same seed differ only by a chosen shift, so a point followed from the
 * first to the second must land at its source position plus that shift. The flow tests build a
 * pyramid for each image, pass source points to compute and read back parallel target and status
 * vectors. The fixture's parameter object stays shared with the flow object, which one test uses
 * to change behaviour between calls. The last test refines points near drawn wedges instead.
 */
#include <gtest/gtest.h>

#include <opencv2/features2d.hpp>

#include <cmath>

#include "core/util/bitmap.hpp"
#include "support/image_synthetic.hpp"
#include "tracker/image/image_pyramid.hpp"
#include "tracker/track/feature_detector.hpp"
#include "tracker/track/optical_flow.hpp"
#include "tracker/track/sub_pixel_adjuster.hpp"

namespace test_optical_flow {

namespace {

using tracker::Feature;
using tracker::ImagePyramid;
using tracker::OpticalFlow;

// FAST with threshold 20 and non-maximum suppression, keeping only corners at least border pixels
// inside the image. With a width of 320 and a border of 40, x values from 40 up to but not
// including 280 pass.
std::vector<Feature::Point> fastCorners(const cv::Mat &image, int border) {
    std::vector<cv::KeyPoint> keyPoints;
    cv::FAST(image, keyPoints, 20, true);
    std::vector<Feature::Point> points;
    for (const auto &k : keyPoints) {
        if (k.pt.x < border || k.pt.y < border || k.pt.x >= image.cols - border || k.pt.y >= image.rows - border) continue;
        points.push_back({k.pt.x, k.pt.y});
    }
    return points;
}

class OpticalFlowTest : public ::testing::Test {
protected:
    OpticalFlowTest()
        : pyramids(ImagePyramid::Factory::create(parameters)), flow(OpticalFlow::create(parameters)) {}

    // Declared first because members are initialised in declaration order and both create calls
    // take it. It must also outlive flow, which reads it again at every compute.
    odometry::TrackerParameters parameters;
    std::unique_ptr<ImagePyramid::Factory> pyramids;
    std::unique_ptr<OpticalFlow> flow;
};

// Displacement in pixels of the image content from the first to the second image; negative y moves
// it up.
struct Shift {
    double x, y;
};

class OpticalFlowShiftTest : public OpticalFlowTest, public ::testing::WithParamInterface<Shift> {};

TEST_P(OpticalFlowShiftTest, FollowsSubPixelShift) {
    const Shift shift = GetParam();
    cv::Mat first = velmora_test::makeTexturedImage(752, 480, 11);
    const cv::Mat second = velmora_test::makeTexturedImage(752, 480, 11, shift.x, shift.y);
    auto a = pyramids->createPyramid(first);
    auto b = pyramids->createPyramid(second);
    // The tracker's own detection: the strongest FAST corners, 32 px apart.
    auto detector = tracker::FeatureDetector::create(752, 480, parameters, nullptr, 0);
    auto bitmap = util::Bitmap::createReferenceToData(752, 480, 1, util::DataType::UINT8, first.data,
        static_cast<int>(first.step));
    std::vector<Feature::Point> source;
    detector->detect(*bitmap, source, {}, 32, nullptr);
    ASSERT_GT(source.size(), 150u);

    std::vector<Feature::Point> target;
    std::vector<int> status;
    flow->compute(*a, *b, source, target, status, false);
    ASSERT_EQ(target.size(), source.size());
    ASSERT_EQ(status.size(), source.size());
    // Corners whose window leaves the second image cannot be followed; the
    // rest must be.
    const float margin = 8;
    size_t followable = 0, accurate = 0;
    for (size_t i = 0; i < source.size(); ++i) {
        const double tx = source[i].x + shift.x, ty = source[i].y + shift.y;
        // Judged by the true position, not the returned one, so a bad result cannot remove itself
        // from the count. With a shift of 12.6, a corner at x = 735 should land at 747.6, past 752
        // - 8 = 744, and is skipped.
        if (tx < margin || ty < margin || tx >= 752 - margin || ty >= 480 - margin) continue;
        ++followable;
        if (status[i] == tracker::TRACK_VALID && std::hypot(target[i].x - tx, target[i].y - ty) < 0.05) ++accurate;
    }
    // Keeps the ratio below meaningful: if most corners were skipped, a handful of good ones could
    // pass the test.
    ASSERT_GT(followable, 0.9 * source.size());
    EXPECT_GE(accurate, 0.95 * followable) << accurate << " of " << followable;
}

INSTANTIATE_TEST_SUITE_P(Shifts, OpticalFlowShiftTest,
    ::testing::Values(Shift{0.3, 0.0}, Shift{-1.37, 0.62}, Shift{4.25, -3.8}, Shift{12.6, 7.1}));

TEST_F(OpticalFlowTest, InitialFlowStartsFromGivenEstimates) {
    const cv::Mat first = velmora_test::makeTexturedImage(320, 240, 12);
    const cv::Mat second = velmora_test::makeTexturedImage(320, 240, 12, 30.4, -20.2);
    auto a = pyramids->createPyramid(first);
    auto b = pyramids->createPyramid(second);
    // The border of 40 exceeds both shift components, so every true target stays inside: x below
    // 280 ends below 310.4, y from 40 ends at 19.8 or more.
    const auto source = fastCorners(first, 40);
    ASSERT_GT(source.size(), 20u);
    std::vector<Feature::Point> target;
    // The estimates leave only (0.4, -0.2) px of the (30.4, -20.2) shift to be found.
    for (const auto &p : source) target.push_back({p.x + 30.0f, p.y - 20.0f});
    std::vector<int> status;
    flow->compute(*a, *b, source, target, status, true);
    size_t accurate = 0;
    for (size_t i = 0; i < source.size(); ++i) {
        if (status[i] == tracker::TRACK_VALID
            && std::hypot(target[i].x - source[i].x - 30.4, target[i].y - source[i].y + 20.2) < 0.05) ++accurate;
    }
    EXPECT_GE(accurate, 0.9 * source.size());
}

TEST_F(OpticalFlowTest, NoSourcePointsGiveEmptyResults) {
    auto a = pyramids->createPyramid(velmora_test::makeTexturedImage(64, 48, 13));
    // Stale entries of differing lengths, so the test fails if compute returns early without
    // clearing its outputs.
    std::vector<Feature::Point> target = {{1, 2}, {3, 4}};
    std::vector<int> status = {1, 1, 1};
    flow->compute(*a, *a, {}, target, status, false);
    EXPECT_TRUE(target.empty());
    EXPECT_TRUE(status.empty());
}

TEST_F(OpticalFlowTest, ResultsOutsideTheImageHaveStatusOutOfImage) {
    const int width = 200, height = 150;
    const cv::Mat first = velmora_test::makeTexturedImage(width, height, 14);
    const cv::Mat second = velmora_test::makeTexturedImage(width, height, 14, -9.0, 0.0);
    auto a = pyramids->createPyramid(first);
    auto b = pyramids->createPyramid(second);
    std::vector<Feature::Point> source;
    for (float y = 10; y < height - 10; y += 7) {
        // Nine columns, x = 1 to 13. Moved left by 9 px, the six columns up to x = 8.5 truly end
        // at negative x and the other three stay inside.
        for (float x = 1; x < 14; x += 1.5f) source.push_back({x, y});
    }
    // Estimates that OpenCV cannot refine: far outside on both sides.
    source.push_back({100, 75});
    source.push_back({100, 75});
    std::vector<Feature::Point> target(source.size());
    // Leaves out the last two points, whose estimates are set separately below.
    for (size_t i = 0; i + 2 < source.size(); ++i) target[i] = {source[i].x - 9.0f, source[i].y};
    target[source.size() - 2] = {-500, 75};
    target[source.size() - 1] = {width + 500.0f, 75};
    std::vector<int> status;
    flow->compute(*a, *b, source, target, status, true);
    int outside = 0;
    for (size_t i = 0; i < source.size(); ++i) {
        const auto &q = target[i];
        // Written as a negated inside test so that a NaN coordinate also counts as outside.
        const bool isOutside = !(q.x >= 0 && q.x < width && q.y >= 0 && q.y < height);
        SCOPED_TRACE(i);
        if (isOutside) {
            ++outside;
            EXPECT_EQ(status[i], tracker::TRACK_OUT_OF_IMAGE);
        } else {
            EXPECT_TRUE(status[i] == tracker::TRACK_VALID || status[i] == tracker::TRACK_LOST);
        }
    }
    // More than the two far estimates alone can supply, so points from the left edge must have
    // left the image too.
    EXPECT_GT(outside, 10);
    EXPECT_EQ(status[source.size() - 2], tracker::TRACK_OUT_OF_IMAGE);
    EXPECT_EQ(status[source.size() - 1], tracker::TRACK_OUT_OF_IMAGE);
}

// Without any gradient the motion cannot be determined, so points are lost even though both images
// are the same and the true motion is zero.
TEST_F(OpticalFlowTest, FlatImageLosesPoints) {
    const cv::Mat flat(120, 160, CV_8UC1, cv::Scalar(90));
    auto a = pyramids->createPyramid(flat);
    std::vector<Feature::Point> target;
    std::vector<int> status;
    flow->compute(*a, *a, {{80, 60}, {30.5f, 40.25f}}, target, status, false);
    EXPECT_EQ(status, (std::vector<int>{tracker::TRACK_LOST, tracker::TRACK_LOST}));
}

TEST_F(OpticalFlowTest, IterationOverrideAppliesOnlyToOverridingCalls) {
    const cv::Mat first = velmora_test::makeTexturedImage(320, 240, 15);
    const cv::Mat second = velmora_test::makeTexturedImage(320, 240, 15, 3.3, 2.7);
    auto a = pyramids->createPyramid(first);
    auto b = pyramids->createPyramid(second);
    const auto source = fastCorners(first, 20);
    ASSERT_GT(source.size(), 20u);

    // Flattens the targets to plain floats so that whole runs compare exactly, with no tolerance.
    // An iterations value of -1 or 0 means no override.
    auto run = [&](OpticalFlow &f, int iterations) {
        std::vector<Feature::Point> target;
        std::vector<int> status;
        f.compute(*a, *b, source, target, status, false, iterations);
        std::vector<float> flat;
        for (const auto &p : target) {
            flat.push_back(p.x);
            flat.push_back(p.y);
        }
        return flat;
    };
    // Must be taken before the shared parameters change below, since later calls without an
    // override would use the new limit.
    const auto reference = run(*flow, -1);
    const auto oneIteration = run(*flow, 1);
    // Shows that the limit matters for this shift; otherwise the equalities below would prove
    // nothing.
    EXPECT_NE(reference, oneIteration);
    // A call without override goes back to the shared parameters.
    EXPECT_EQ(run(*flow, 0), reference);

    parameters.opticalFlowMaxIterations = 1;
    auto fresh = OpticalFlow::create(parameters);
    EXPECT_EQ(run(*fresh, -1), oneIteration);
    // The referenced parameters are read at every call.
    EXPECT_EQ(run(*flow, -1), oneIteration);
}

// Bright wedges opening downwards from the given apexes, each cut off 20 px
// from its apex; cornerSubPix places a point near a wedge at its apex.
cv::Mat wedgeImage(const std::vector<cv::Point2d> &apexes) {
    cv::Mat canvas(80, 100, CV_8UC1);
    for (int y = 0; y < canvas.rows; ++y) {
        for (int x = 0; x < canvas.cols; ++x) {
            double inside = 0;
            for (const auto &a : apexes) {
                if (std::hypot(x - a.x, y - a.y) > 20) continue;
                // Signed distance to the nearer edge of a right-angled wedge, positive inside. For
                // apex (20.3, 45.6), pixel (20, 50) gives (4.4 - 0.3) / 1.414 = 2.9 and a grey
                // value of about 200; a pixel exactly on an edge gives 125.
                const double d = ((y - a.y) - std::fabs(x - a.x)) / std::sqrt(2.0);
                // The tanh blurs the edge over a few pixels, which lets the apex lie between
                // pixels. Taking the maximum keeps overlapping wedges within 50 to 200.
                inside = std::max(inside, 0.5 * (1 + std::tanh(d)));
            }
            canvas.at<unsigned char>(y, x) = cv::saturate_cast<unsigned char>(50 + 150 * inside);
        }
    }
    return canvas;
}

TEST(SubPixelAdjuster, RefinesCornersAndKeepsThoseThatLeaveTheImage) {
    odometry::TrackerParameters parameters;
    auto adjuster = tracker::SubPixelAdjuster::create(parameters);
    // The first apex lies above the image: refinement would move its point to y < 0.
    const cv::Mat image = wedgeImage({{50.3, -1.0}, {20.3, 45.6}});
    std::vector<Feature::Point> points = {{50, 3}, {20, 48}};
    adjuster->adjust(image, points);
    // Exact comparison: a rejected refinement must restore the input position, not clamp it to the
    // image edge.
    EXPECT_EQ(points[0].x, 50.0f);
    EXPECT_EQ(points[0].y, 3.0f);
    EXPECT_NEAR(points[1].x, 20.3, 0.1);
    EXPECT_NEAR(points[1].y, 45.6, 0.1);
    EXPECT_NE(points[1].x, 20.0f);

    std::vector<Feature::Point> empty;
    adjuster->adjust(image, empty);
    EXPECT_TRUE(empty.empty());
}

} // namespace

} // namespace test_optical_flow
