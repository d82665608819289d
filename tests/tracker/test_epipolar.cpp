// Epipolar curves, the near-polyline test and the epipolar check of stereo
// pairs, on hand-placed points.

#include <memory>
#include <vector>

#include <Eigen/LU>
#include <gtest/gtest.h>

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "support/camera_checks.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/tracking/epipolar.hpp"
#include "tracker/tracking/frame_visualization.hpp"

namespace test_epipolar {

namespace {

using tracker::Feature;
using Point = Feature::Point;

TEST(NearPolyline, VertexAndSegmentTests) {
    struct Case {
        const char *what;
        Point q;
        std::vector<Point> vertices;
        float radius;
        bool expected;
    };
    const std::vector<Point> single = {{10, 10}};
    const std::vector<Point> segment = {{0, 0}, {10, 0}};
    const Case cases[] = {
        // One vertex: a plain distance test, strictly inside the radius.
        {"single vertex, inside", {11, 10}, single, 2, true},
        {"single vertex, on the radius", {12, 10}, single, 2, false},
        {"single vertex, diagonal inside", {11.4f, 11.4f}, single, 2, true},
        {"single vertex, beyond", {13, 10}, single, 2, false},
        {"no vertices", {0, 0}, {}, 100, false},
        // A segment: its interior within the radius, measured at right angles.
        {"segment interior", {5, 0.5f}, segment, 1, true},
        {"segment interior, on the radius", {5, 1}, segment, 1, false},
        {"segment interior, beyond", {5, 1.5f}, segment, 1, false},
        // Past either end only the end vertex can accept the point.
        {"before the start, near the vertex", {-0.5f, 0}, segment, 1, true},
        {"past the end, near the vertex", {10.5f, 0}, segment, 1, true},
        {"past the end, on the line but beyond the vertex", {11.5f, 0}, segment, 1, false},
        {"past the end, off the line", {10.8f, 0.8f}, segment, 1, false},
        // A bend: the point is near the second segment only.
        {"second segment of a bend", {10.5f, 5}, {{0, 0}, {10, 0}, {10, 10}}, 1, true},
        {"inside the bend, far from both", {5, 5}, {{0, 0}, {10, 0}, {10, 10}}, 1, false},
    };
    for (const Case &c : cases) EXPECT_EQ(tracker::isNearPolyline(c.q, c.vertices, c.radius), c.expected) << c.what;
}

// Two pinhole cameras of the same size and focal length, the second 10 cm to
// the right of the first: the epipolar curve of a pixel of the first camera
// lies on the same row of the second, to its left.
class EpipolarCheckTest : public testing::Test {
protected:
    void build(int width, int height) {
        const auto camera = camera_test::centredPinhole(kFocal, width, height);
        frameSet = std::make_unique<tracker::FrameSet>();
        frameSet->resizeFrames(2);
        for (auto &frame : frameSet->frames) {
            frame->camera = camera;
            frame->bitmap = util::Bitmap::create(width, height, 1, util::DataType::UINT8);
        }
        Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
        second(0, 3) = -kBaseline;
        tracker::FrameSetConfig::Options options;
        options.overlapMode = tracker::OVERLAP_NONE;
        config = tracker::FrameSetConfig::create();
        config->configure(*frameSet, {Eigen::Matrix4d::Identity(), second}, {}, options);
    }

    // Runs the check on one pair, both statuses valid; returns them after.
    std::pair<int, int> check(Point source, Point target, bool allowSingle) {
        std::vector<int> sourceStatus = {1}, targetStatus = {1};
        tracker::epipolarCheck({source}, {target}, *frameSet->frames[0], *frameSet->frames[1], sourceStatus,
            targetStatus, parameters, allowSingle, nullptr, scratch);
        return {sourceStatus[0], targetStatus[0]};
    }

    static constexpr double kFocal = 400.0;
    static constexpr double kBaseline = 0.1;
    odometry::Parameters parameters;
    std::unique_ptr<tracker::FrameSet> frameSet;
    std::shared_ptr<tracker::FrameSetConfig> config;
    std::vector<Point> scratch;
};

TEST_F(EpipolarCheckTest, CurveRunsAlongTheRowTowardsInfinity) {
    build(640, 480);
    std::vector<Point> curve;
    const Eigen::Matrix4d aToB = frameSet->frames[1]->getImuToCamera() * frameSet->frames[0]->getImuToCamera().inverse();
    // The principal point, whose ray is the optical axis: distance along the
    // ray is depth. Nearest depth 0.25 m gives a disparity of
    // 400 x 0.1 / 0.25 = 160 px; each doubling of the depth halves it, and
    // the curve ends with the first sample within a pixel of the one before.
    tracker::computeEpipolarCurve({320, 240}, *frameSet->frames[0]->camera, *frameSet->frames[1]->camera, aToB, 0.25f,
        curve);
    const std::vector<float> expectedX = {160, 240, 280, 300, 310, 315, 317.5f, 318.75f, 319.375f};
    ASSERT_EQ(curve.size(), expectedX.size());
    for (std::size_t i = 0; i < curve.size(); ++i) {
        EXPECT_NEAR(curve[i].x, expectedX[i], 1e-3) << i;
        EXPECT_NEAR(curve[i].y, 240, 1e-3) << i;
    }
    // A nearest depth below 0.1 m starts at 0.1 m.
    tracker::computeEpipolarCurve({320, 240}, *frameSet->frames[0]->camera, *frameSet->frames[1]->camera, aToB, 0.01f,
        curve);
    ASSERT_FALSE(curve.empty());
    EXPECT_NEAR(curve[0].x, 320 - 400, 1e-3);
}

TEST_F(EpipolarCheckTest, PairsOffTheCurveFail) {
    // Radius 5 px for a 720-pixel short side: 3.33 px on 640 x 480.
    build(640, 480);
    struct Case {
        const char *what;
        Point target;
        bool passes;
    };
    const Case cases[] = {
        {"on the curve", {300, 240}, true},
        {"between two samples", {305, 240}, true},
        {"3 px off the row", {305, 243}, true},
        {"3.5 px off the row", {305, 243.5f}, false},
        {"nearer than the nearest depth", {100, 240}, false},
        {"to the right: negative disparity", {330, 240}, false},
    };
    for (const Case &c : cases) {
        const auto [single, both] = std::pair{check({320, 240}, c.target, true), check({320, 240}, c.target, false)};
        if (c.passes) {
            EXPECT_EQ(single, (std::pair<int, int>{1, 1})) << c.what;
            EXPECT_EQ(both, (std::pair<int, int>{1, 1})) << c.what;
        } else {
            // With single-camera observations allowed only the second one
            // fails; otherwise the whole track does.
            EXPECT_EQ(single, (std::pair<int, int>{1, 7})) << c.what;
            EXPECT_EQ(both, (std::pair<int, int>{7, 7})) << c.what;
        }
    }
}

TEST_F(EpipolarCheckTest, RadiusScalesWithTheShorterSide) {
    build(1280, 720); // exactly the configured 5 px
    // The curve of the principal point has a sample at (620, 360).
    EXPECT_EQ(check({640, 360}, {620, 364.9f}, false), (std::pair<int, int>{1, 1}));
    EXPECT_EQ(check({640, 360}, {620, 365.1f}, false), (std::pair<int, int>{7, 7}));
    parameters.tracker.stereoEpipolarMaxDistance = 10;
    EXPECT_EQ(check({640, 360}, {620, 369.9f}, false), (std::pair<int, int>{1, 1}));
    // 0 or less switches the check off.
    parameters.tracker.stereoEpipolarMaxDistance = 0;
    EXPECT_EQ(check({640, 360}, {620, 460}, false), (std::pair<int, int>{1, 1}));
}

TEST_F(EpipolarCheckTest, OnlyPairsWithBothStatusesValidAreChecked) {
    build(640, 480);
    const std::vector<Point> sources = {{320, 240}, {320, 240}, {320, 240}, {320, 240}};
    const std::vector<Point> targets = {{300, 250}, {300, 250}, {300, 250}, {300, 250}};
    std::vector<int> sourceStatus = {1, 3, 2, 1};
    std::vector<int> targetStatus = {1, 1, 2, 6};
    odometry::FrameVisualization visualization;
    parameters.tracker.stereoMatchingVisualization = 3;
    tracker::epipolarCheck(sources, targets, *frameSet->frames[0], *frameSet->frames[1], sourceStatus, targetStatus,
        parameters, false, &visualization, scratch);
    EXPECT_EQ(sourceStatus, (std::vector<int>{7, 3, 7, 1}));
    EXPECT_EQ(targetStatus, (std::vector<int>{7, 1, 7, 6}));
    // Rejected candidates are kept with their curves for the visualisation.
    ASSERT_EQ(visualization.epipolarSources.size(), 2u);
    ASSERT_EQ(visualization.epipolarCurves.size(), 2u);
    EXPECT_EQ(visualization.epipolarTargets[1].y, 250);
    EXPECT_GE(visualization.epipolarCurves[0].size(), 2u);
}

} // namespace

} // namespace test_epipolar
