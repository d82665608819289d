// The pose view: alignment of other sources onto the engine's track, the
// panels' scale bars, trail thinning, glyphs, point features, and what is
// drawn without visible sources.

#include "api/visualization/pose_history.hpp"
#include "api/visualization/pose_view.hpp"
#include "core/util/gnss_converter.hpp"

#include "visualization_test_support.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace test_pose_view {

namespace {

using velmora_test::samePicture;

constexpr int kWidth = 500;
constexpr int kHeight = 1000;
const cv::Scalar kMidGrey(153, 153, 153), kDarkGrey(50, 50, 50), kBlack(0, 0, 0);

velmora::Pose pose(double time, const Eigen::Vector3d &p, const Eigen::Quaterniond &q = Eigen::Quaterniond::Identity()) {
    velmora::Pose result;
    result.time = time;
    result.position = {p.x(), p.y(), p.z()};
    result.orientation = {q.x(), q.y(), q.z(), q.w()};
    return result;
}

Eigen::Vector3d position(const velmora::Pose &pose) {
    return {pose.position.x, pose.position.y, pose.position.z};
}

// A curved walk of 40 s: clearly established (more than 1 m and 5 s).
std::vector<velmora::Pose> walk() {
    std::vector<velmora::Pose> poses;
    for (int i = 0; i <= 80; ++i) {
        const double t = 0.5 * i;
        const Eigen::Quaterniond q(Eigen::AngleAxisd(0.05 * t, Eigen::Vector3d::UnitZ()));
        poses.push_back(pose(100 + t, {0.3 * t + 0.37, 2 * std::sin(0.1 * t) - 0.21, 0.01 * t + 0.13}, q));
    }
    return poses;
}

class PoseViewTest : public testing::Test {
protected:
    PoseViewTest() : history(api::PoseHistoryHandler::create()), converter(util::GnssConverter::create()) {}

    // Feeds the poses as outputs and draws after the last one.
    cv::Mat drawAfter(const std::vector<velmora::Pose> &own, bool thick = false) {
        for (const velmora::Pose &p : own) {
            latest = std::make_shared<velmora_test::TestOutput>();
            latest->pose = p;
            latest->biasMeans = biases;
            latest->pointFeatures = pointFeatures;
            history->addOutput(*latest, *converter);
        }
        return draw(thick);
    }

    cv::Mat draw(bool thick = false) {
        cv::Mat target = cv::Mat::zeros(kHeight, kWidth, CV_8UC3);
        api_visualization_helpers::drawPoseView(target, latest.get(), *history, thick);
        return target;
    }

    std::unique_ptr<api::PoseHistoryHandler> history;
    std::unique_ptr<util::GnssConverter> converter;
    std::shared_ptr<velmora_test::TestOutput> latest;
    api::ImuBiasMeans biases;
    std::vector<velmora::PointFeature> pointFeatures;
};

// The panel mapping: window [x0, x1] x [y0, y1] into a w x h panel with a
// 20-pixel margin, screen y downwards.
struct Mapping {
    double w, h, x0, x1, y0, y1;
    double scale() const { return std::min((w - 40) / (x1 - x0), (h - 40) / (y1 - y0)); }
    cv::Point2d operator()(double a, double b) const {
        const double s = scale();
        return {s * a + ((w - 40) - (x1 - x0) * s) / 2 - s * x0 + 20, s * y1 + ((h - 40) - (y1 - y0) * s) / 2 + 20 - s * b};
    }
};

cv::Point rounded(const cv::Point2d &p) {
    return {cvRound(p.x), cvRound(p.y)};
}

// Whether the picture already holds the circle: drawing it again changes
// nothing.
testing::AssertionResult holdsCircle(const cv::Mat &picture, cv::Point centre, int radius, const cv::Scalar &color) {
    cv::Mat redrawn = picture.clone();
    cv::circle(redrawn, centre, radius, color, 1, cv::LINE_8);
    return samePicture(picture, redrawn);
}

int differingPixels(const cv::Mat &a, const cv::Mat &b) {
    cv::Mat difference, perPixel;
    cv::absdiff(a, b, difference);
    cv::reduce(difference.reshape(1, difference.rows * difference.cols), perPixel, 1, cv::REDUCE_MAX);
    return cv::countNonZero(perPixel);
}

TEST(PoseAlignment, TurnedAndShiftedTrackIsBroughtBack) {
    const std::vector<velmora::Pose> reference = walk();
    const Eigen::AngleAxisd turn(M_PI / 2, Eigen::Vector3d::UnitZ());
    const Eigen::Vector3d shift(5, -3, 0.5);
    std::vector<velmora::Pose> source;
    for (const velmora::Pose &r : reference) {
        const Eigen::Quaterniond q(r.orientation.w, r.orientation.x, r.orientation.y, r.orientation.z);
        source.push_back(pose(r.time, turn * position(r) + shift, Eigen::Quaterniond(turn) * q));
    }
    // A sample without orientation keeps an all-zero one.
    source[10].orientation = {0, 0, 0, 0};
    api_visualization_helpers::alignTrail(source, reference);
    for (std::size_t i = 0; i < source.size(); ++i) {
        EXPECT_LT((position(source[i]) - position(reference[i])).norm(), 1e-9) << i;
        if (i == 10) {
            EXPECT_EQ(source[i].orientation.w, 0);
            continue;
        }
        const Eigen::Quaterniond q(source[i].orientation.w, source[i].orientation.x, source[i].orientation.y,
            source[i].orientation.z);
        const Eigen::Quaterniond r(reference[i].orientation.w, reference[i].orientation.x,
            reference[i].orientation.y, reference[i].orientation.z);
        EXPECT_LT(q.angularDistance(r), 1e-9) << i;
    }
}

TEST(PoseAlignment, SourcesWithoutCommonTimeStay) {
    const std::vector<velmora::Pose> reference = walk();
    std::vector<velmora::Pose> source = walk();
    for (velmora::Pose &p : source) {
        p.time += 1000;
        p.position.x += 7;
    }
    const std::vector<velmora::Pose> before = source;
    api_visualization_helpers::alignTrail(source, reference);
    for (std::size_t i = 0; i < source.size(); ++i) EXPECT_EQ(source[i].position.x, before[i].position.x);
    // Only the end points in common: no time strictly inside both.
    source = {pose(140, {1, 2, 3}), pose(150, {4, 5, 6})};
    api_visualization_helpers::alignTrail(source, reference);
    EXPECT_EQ(source[0].position.x, 1);
}

TEST_F(PoseViewTest, ReferenceTrackIsDrawnOnTheEnginesTrack) {
    const std::vector<velmora::Pose> own = walk();
    const Eigen::AngleAxisd turn(M_PI / 2, Eigen::Vector3d::UnitZ());
    std::vector<velmora::Pose> turned;
    for (const velmora::Pose &p : own) {
        turned.push_back(pose(p.time, turn * position(p) + Eigen::Vector3d(5, -3, 0), Eigen::Quaterniond(turn)));
    }
    std::vector<velmora::Pose> same;
    for (const velmora::Pose &p : own) same.push_back(pose(p.time, position(p)));

    // A source without common time stays where it is; its corners span the
    // box, so that both drawings share their scales exactly.
    const std::vector<velmora::Pose> corners = {pose(10, {-20, -20, -1}), pose(11, {30, 30, 1})};
    // Without its last sample the reference source's current pose is its
    // first one, off the panels' centres: a device outline at a centre has
    // corners at exact half pixels.
    turned.pop_back();
    same.pop_back();

    history->setPoses(1, same);
    history->setPoses(15, corners);
    const cv::Mat expected = drawAfter(own);
    EXPECT_TRUE(history->getStyles().realigned);
    EXPECT_TRUE(history->isPresent(0));
    EXPECT_TRUE(history->isPresent(1));
    EXPECT_FALSE(history->isPresent(5));

    // Aligned positions differ from the engine's by rounding errors (about
    // 1e-15 m), which move a pixel only where a point falls on an exact half
    // pixel; a track left where it was changes hundreds.
    history = api::PoseHistoryHandler::create();
    history->setPoses(1, turned);
    history->setPoses(15, corners);
    EXPECT_LT(differingPixels(drawAfter(own), expected), 20);
    // The history itself keeps the recorded track as it was.
    EXPECT_EQ(history->getPoses(1)[3].position.x, turned[3].position.x);

    // With realignment disabled the turned track is drawn where it is.
    history = api::PoseHistoryHandler::create();
    history->setPoses(1, turned);
    history->setPoses(15, corners);
    history->setRealignmentDisabled(true);
    EXPECT_GT(differingPixels(drawAfter(own), expected), 200);
    EXPECT_FALSE(history->getStyles().realigned);
}

TEST_F(PoseViewTest, ScaleBarUnitAndLabel) {
    struct Case {
        double extent;
        int unit;
        const char *label;
    };
    for (const Case &c : {Case{5, 1, nullptr}, Case{50, 10, "10"}, Case{200, 100, "100"}}) {
        SCOPED_TRACE("extent " + std::to_string(c.extent));
        history = api::PoseHistoryHandler::create();
        // A straight track north; the box is 2 m wide and extent + 2 m high.
        std::vector<velmora::Pose> own;
        for (int i = 0; i <= 100; ++i) own.push_back(pose(i, {0, c.extent * i / 100.0, 0}));
        const cv::Mat picture = drawAfter(own);

        // Top panel: 500 x 500, centre line y = 250, bar at x = 460.
        const Mapping top{kWidth, kHeight / 2.0, -1, 1, -1, c.extent + 1};
        const double half = c.unit * top.scale() / 2;
        cv::Mat expected(100, 60, CV_8UC3, kMidGrey);
        const cv::Point2d origin(440, 200);
        auto local = [&](double x, double y) { return rounded(cv::Point2d(x, y) - origin); };
        cv::line(expected, local(460, 250 - half), local(460, 250 + half), kBlack, 1, cv::LINE_8);
        cv::line(expected, local(450, 250 - half), local(470, 250 - half), kBlack, 1, cv::LINE_8);
        cv::line(expected, local(450, 250 + half), local(470, 250 + half), kBlack, 1, cv::LINE_8);
        if (c.label) cv::putText(expected, c.label, local(460, 250), cv::FONT_HERSHEY_PLAIN, 1.0, kBlack, 1, cv::LINE_8);
        EXPECT_TRUE(samePicture(picture(cv::Rect(440, 200, 60, 100)), expected));

        // Bottom left: 250 x 334 at row 666, following the current position
        // with a window of max(3, box side / 20) metres: a unit of 1 and no
        // label; bar at x = 210, centre line y = 167.
        const double step = std::max(3.0, (c.extent + 2) / 20);
        const double followHalf = (250 - 40) / step / 2;
        cv::Mat follow(100, 60, CV_8UC3, kMidGrey);
        auto inFollow = [&](double x, double y) { return rounded(cv::Point2d(x - 190, y - 117)); };
        cv::line(follow, inFollow(210, 167 - followHalf), inFollow(210, 167 + followHalf), kBlack, 1, cv::LINE_8);
        cv::line(follow, inFollow(200, 167 - followHalf), inFollow(220, 167 - followHalf), kBlack, 1, cv::LINE_8);
        cv::line(follow, inFollow(200, 167 + followHalf), inFollow(220, 167 + followHalf), kBlack, 1, cv::LINE_8);
        EXPECT_TRUE(samePicture(picture(cv::Rect(190, 666 + 117, 60, 100)), follow));
    }
}

TEST_F(PoseViewTest, SamplesWithin4PixelsAreSkipped) {
    // Joined points 1 m apart (38 pixels in the top panel), with samples a
    // centimetre off each (under half a pixel) in between.
    std::vector<velmora::Pose> sparse, dense;
    for (int i = 0; i <= 10; ++i) {
        sparse.push_back(pose(i, {double(i), 0.3 * i, 0}));
        dense.push_back(pose(i, {double(i), 0.3 * i, 0}));
        if (i < 10) dense.push_back(pose(i + 0.5, {i + 0.01, 0.3 * i + 0.01, 0}));
    }
    const cv::Mat expected = drawAfter(sparse);
    history = api::PoseHistoryHandler::create();
    EXPECT_TRUE(samePicture(drawAfter(dense), expected));

    // A stationary device draws no trail at all: the same as one sample.
    std::vector<velmora::Pose> still;
    for (int i = 0; i < 50; ++i) still.push_back(pose(i * 0.2, {2, 3, 1}));
    history = api::PoseHistoryHandler::create();
    const cv::Mat stationary = drawAfter(still);
    history = api::PoseHistoryHandler::create();
    EXPECT_TRUE(samePicture(drawAfter({still.back()}), stationary));
}

TEST_F(PoseViewTest, GlyphsAndPointFeatures) {
    // The engine goes from (0, 0) to (10, 0) in 10 s; ground truth has one
    // sample at (5, 3) without orientation; external poses one at (2, 3)
    // with an orientation.
    std::vector<velmora::Pose> own;
    for (int i = 0; i <= 10; ++i) own.push_back(pose(i, {double(i), 0, 0}));
    velmora::Pose unoriented = pose(5, {5, 3, 0});
    unoriented.orientation = {0, 0, 0, 0};
    history->setPoses(1, {unoriented});
    history->setPoses(5, {pose(5, {2, 3, 0}, Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX())))});
    history->setRealignmentDisabled(true);
    pointFeatures = {{1, {7, 2, 0}, 5}, {2, {8, 2, 0}, 2}};
    const cv::Mat picture = drawAfter(own);

    // Top panel window: x -1..11, y -1..4.
    const Mapping top{kWidth, kHeight / 2.0, -1, 11, -1, 4};
    EXPECT_TRUE(holdsCircle(picture, rounded(top(5, 3)), 10, cv::Scalar(255, 165, 0)));
    EXPECT_FALSE(holdsCircle(picture, rounded(top(2, 3)), 10, cv::Scalar(0, 255, 0)));
    // A status-5 feature is a single dot; the feature after it keeps radius 2.
    const cv::Point dot = rounded(top(7, 2));
    EXPECT_EQ(picture.at<cv::Vec3b>(dot), cv::Vec3b(0, 0, 255));
    EXPECT_FALSE(holdsCircle(picture, dot, 2, cv::Scalar(0, 0, 255)));
    EXPECT_TRUE(holdsCircle(picture, rounded(top(8, 2)), 2, cv::Scalar(0, 128, 0)));
}

TEST_F(PoseViewTest, WithoutVisibleSourcesOnlySeparatorsAndBars) {
    biases.accelerometerAdditive = {0.01, -0.02, 0};
    biases.accelerometerTransform = {1.001, 0.999, 1};
    biases.gyroscopeAdditive = {0.002, 0, -0.004};
    const api::PoseTrailStyles styles = history->getStyles();
    for (const auto &[id, style] : styles.bySource) {
        if (id != 11) history->setVisible(id, false);
    }
    history->setVisible(11, false);
    history->setPoses(1, walk());
    for (bool thick : {false, true}) {
        SCOPED_TRACE(thick ? "thick" : "thin");
        cv::Mat expected(kHeight, kWidth, CV_8UC3, kMidGrey);
        const int t = 666;
        cv::line(expected, {250, 1000}, {250, t}, kDarkGrey, 1, cv::LINE_8);
        cv::line(expected, {500, t}, {0, t}, kDarkGrey, 1, cv::LINE_8);
        const int width = thick ? 2 : 1;
        const int y = t / 2;
        // (mean - reference) x factor per axis, at x + 3 j.
        const struct {
            int x;
            int values[3];
            cv::Scalar color;
        } bars[] = {{10, {10, -20, 0}, {0, 0, 255}}, {20, {20, -20, 0}, {0, 255, 0}}, {30, {10, 0, -20}, {255, 0, 0}}};
        for (const auto &group : bars) {
            for (int j = 0; j < 3; ++j) {
                cv::line(expected, {group.x + 3 * j, y}, {group.x + 3 * j, y + group.values[j]}, group.color, width,
                    cv::LINE_8);
            }
        }
        EXPECT_TRUE(samePicture(drawAfter(walk(), thick), expected));
    }
}

// Outputs arrive on the thread that delivers them while the caller draws
// and switches sources on and off: the history's lock keeps them apart.
TEST_F(PoseViewTest, OutputsFromAnotherThreadWhileDrawing) {
    history->setPoses(1, walk());
    latest = velmora_test::outputAt(0, 0, 0, 0);
    std::thread delivery([&] {
        for (int i = 0; i < 3000; ++i) history->addOutput(*velmora_test::outputAt(0.01 * i, 0.01 * i, 0, 0), *converter);
    });
    for (int i = 0; i < 30; ++i) {
        history->setVisible(1, i % 2 == 0);
        draw();
    }
    delivery.join();
    EXPECT_EQ(history->getPoses(0).size(), 3000u);
}

TEST_F(PoseViewTest, NothingBeforeTheFirstOutput) {
    history->setPoses(1, walk());
    cv::Mat target(kHeight, kWidth, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat before = target.clone();
    api_visualization_helpers::drawPoseView(target, nullptr, *history, false);
    EXPECT_TRUE(samePicture(target, before));
}

} // namespace

} // namespace test_pose_view
