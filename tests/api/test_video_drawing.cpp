// The video view's drawing of hand-built frame visualisations: each mode and
// overlay against a picture drawn here with OpenCV primitives from the
// drawing rules (colours, radii scaled by the picture size, draw order).

#include "api/visualization/visualization_helper.hpp"
#include "api/visualization/visualization_settings.hpp"
#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "tracker/tracking/frame_visualization.hpp"

#include "support/plain_tracker_image.hpp"
#include "visualization_test_support.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test_video_drawing {

namespace {

using Point = tracker::Feature::Point;
using velmora_test::samePicture;

// Two 640 x 480 camera regions side by side: the overlay scale
// max(640, 480) / 1280 is 0.5.
constexpr int kRegionWidth = 640;
constexpr int kRegionHeight = 480;

// Channel 0 is red and channel 2 blue, not OpenCV's usual blue-first order. The overlap and mask
// checks below count channels the same way.
const cv::Scalar kWhite(255, 255, 255), kBlack(0, 0, 0), kRed(255, 0, 0), kDarkRed(170, 0, 0);
const cv::Scalar kGreen(0, 255, 0), kBlue(0, 0, 255), kCyan(0, 255, 255), kMagenta(255, 0, 255);
const cv::Scalar kYellow(255, 255, 0), kOrange(255, 128, 0), kPink(255, 192, 203), kPurple(100, 0, 100);
const cv::Scalar kMidGrey(153, 153, 153), kDarkGrey(50, 50, 50);

// Rounds to the nearest pixel instead of truncating: 190.6 becomes 191 and 90.4 becomes 90. The
// fractional test coordinates are there to tell the two apart.
cv::Point at(double x, double y) {
    return cv::Point(cvRound(x), cvRound(y));
}

// Lines without antialiasing (LINE_8) cover whole pixels, which lets the tests compare pictures
// exactly. A thickness of -1 fills the circle.
void circle(cv::Mat &image, cv::Point centre, int radius, const cv::Scalar &color, int thickness = 1) {
    cv::circle(image, centre, radius, color, thickness, cv::LINE_8);
}

void line(cv::Mat &image, cv::Point a, cv::Point b, const cv::Scalar &color) {
    cv::line(image, a, b, color, 1, cv::LINE_8);
}

// A feature has two slots, each with a region index (-1 for none), a status and a point in that
// region's coordinates. The default age of 20 is past the fade-in, so such a feature has its full
// colour.
tracker::Feature feature(int id, std::array<int, 2> regions, std::array<std::uint32_t, 2> status,
    Point first, Point second, std::uint64_t age = 20) {
    tracker::Feature f;
    f.id = id;
    f.cameraIndex = regions;
    f.status = status;
    f.point = {first, second};
    f.age = age;
    return f;
}

// Answers the debug views by filling the target with a colour per kind.
class FakeTrackerImage : public velmora_test::PlainTrackerImage {
public:
    // Kinds 0 to 3 give 0, 40, 80 and 120 in channel 0, so a wrong kind shows as a wrong colour.
    static cv::Scalar colorOf(int kind) { return cv::Scalar(40 * kind, 10, 200); }
    void renderVisualization(cv::Mat &output, int kind) override { output.setTo(colorOf(kind)); }
};

// Holds one helper and the inputs it draws from. Tests change settings and parameters after the
// helper exists and expect the next draw to follow, so it must see their current values.
class VideoDrawingTest : public testing::Test {
protected:
    VideoDrawingTest() : helper(api_visualization_helpers::createVisualizationHelper(
                             kRegionWidth, kRegionHeight, parameters, settings)) {
        visualization.image.create(kRegionHeight, 2 * kRegionWidth, CV_8UC3);
        // Noise makes a stray or missing pixel show up, as a plain background could hide it. The
        // fixed seed gives the same picture on each run, and the upper bound of 256 is exclusive.
        cv::RNG rng(31);
        rng.fill(visualization.image, cv::RNG::UNIFORM, 0, 256);
        visualization.regions = {cv::Rect(0, 0, kRegionWidth, kRegionHeight),
            cv::Rect(kRegionWidth, 0, kRegionWidth, kRegionHeight)};
    }

    // Mode 2 with only the given overlay switched on.
    void only(bool api::VisualizationSettings::*overlay) {
        // Starts from default settings, so that an overlay chosen by an earlier call in the same
        // test does not stay on.
        settings = api::VisualizationSettings();
        settings.videoMode = 2;
        settings.*overlay = true;
    }

    cv::Mat draw() {
        std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createEmpty();
        helper->draw(visualization, *bitmap);
        // The bitmap is destroyed on return, so the pixels are copied out first.
        return bitmap->getMat().clone();
    }

    // Assigning a cv::Mat shares its pixels. Without the clone, drawing the expected picture would
    // change the input as well.
    cv::Mat copy() const { return visualization.image.clone(); }

    // The result is a view that shares pixels with the picture: drawing into it uses the region's
    // own coordinates, lands in the whole picture and is clipped at the region's edges.
    static cv::Mat region(cv::Mat &picture, int x) {
        return picture(cv::Rect(x, 0, kRegionWidth, kRegionHeight));
    }

    // Settings and parameters are declared before the helper because members are built in this
    // order, and the constructor passes both to it.
    odometry::Parameters parameters;
    api::VisualizationSettings settings;
    std::unique_ptr<api_visualization_helpers::VisualizationHelper> helper;
    odometry::FrameVisualization visualization;
};

// A frame visualisation with something for every overlay.
void fillEverything(odometry::FrameVisualization &v) {
    // Each overlay gets at least one item that would change pixels if it were drawn, so an
    // unchanged picture means that the overlay was skipped and not just that it had no data.
    v.features = {feature(1, {0, 1}, {1, 1}, {100, 100}, {80, 100})};
    v.corners = {{{90, 90}}, {{70, 95}}};
    v.featureCorner = {0};
    v.segments = {{0, 10, 10, 50, 60}};
    v.trackHistories[1] = {{100, 100}, {110, 104}};
    v.previousTracks = {feature(1, {0, 1}, {1, 1}, {96, 98}, {76, 98})};
    v.currentTracks = v.features;
    v.predictions = {{{1, {98, 99}}}, {}};
    v.epipolarSources = {{100, 100}};
    v.epipolarTargets = {{80, 100}};
    v.epipolarCurves = {{{60, 100}, {120, 101}}};
    // Even an all-zero mask would show: where the mask is 0, the overlay raises channel 0 by 128.
    v.detectionMasks = {cv::Mat::zeros(kRegionHeight, kRegionWidth, CV_8UC1), cv::Mat()};
    v.overlapAreas = std::make_shared<std::vector<tracker::OverlapRect>>(
        std::vector<tracker::OverlapRect>{{0, 1, 10, 10, 200, 200}});
    odometry::VisualUpdateTrack track;
    track.history[0] = {100, 100, 104, 102};
    track.estimate[0] = {101, 101, 105, 103};
    v.visualUpdateTracks = {track};
    v.vpsProjected = {{300, 300}};
    v.vpsFirst = {{310, 305}};
    v.vpsSecond = {{305, 310}};
    v.vpsFlags = {0};
}

TEST_F(VideoDrawingTest, ModesWithoutOverlaysLeaveThePictureAsCopied) {
    fillEverything(visualization);
    for (int mode : {0, 1, 5, 9}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        // The values follow the order of the struct's members: the mode, then the overlay
        // switches. A member appended to the struct later would silently take its default here.
        settings = api::VisualizationSettings{mode, true, true, true, true, true, true, true, true, true, true, true,
            true};
        EXPECT_TRUE(samePicture(draw(), copy()));
    }
    settings = api::VisualizationSettings();
    EXPECT_TRUE(samePicture(draw(), copy())) << "mode 2 with every overlay off";
}

TEST_F(VideoDrawingTest, DrawingReplacesWhatTheBitmapHeld) {
    // A small one-channel float bitmap differs from the result in size, channel count and type, so
    // all three have to be replaced.
    std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createZeroed(30, 20, 1, util::DataType::FLOAT32);
    helper->draw(visualization, *bitmap);
    EXPECT_TRUE(samePicture(bitmap->getMat(), copy()));
}

TEST_F(VideoDrawingTest, FeaturesCornersAndSegments) {
    only(&api::VisualizationSettings::showCorners);
    // Stereo features (both statuses 1 or 2) are magenta, one-camera ones
    // green; ages fade them in from mid grey.
    struct Case {
        std::uint64_t age;
        cv::Scalar stereo;
        cv::Scalar mono;
    };
    // From age 1 to 11 the colour moves from mid grey to full in ten steps. Age 6 is halfway: (153
    // + 255) / 2 = 204 and (153 + 0) / 2 = 76.5. Age 0 gets the full colour at once and is not
    // part of the fade.
    const Case ages[] = {
        {0, kMagenta, kGreen},
        {1, kMidGrey, kMidGrey},
        {6, cv::Scalar(204, 76.5, 204), cv::Scalar(76.5, 204, 76.5)},
        {11, kMagenta, kGreen},
        {40, kMagenta, kGreen},
    };
    for (std::size_t k = 0; k < std::size(ages); ++k) {
        const float y = 50.0f + 60.0f * static_cast<float>(k);
        visualization.features.push_back(feature(10 + static_cast<int>(k), {0, 1}, {1, 2}, {100, y}, {90.4f, y}, ages[k].age));
        // Status 3 in the second slot makes this a one-camera feature. Only its first slot is
        // drawn, hence no circle at x = 290 on the right.
        visualization.features.push_back(feature(20 + static_cast<int>(k), {0, 1}, {1, 3}, {300, y}, {290, y}, ages[k].age));
    }
    // Status 0 in the first slot: only the second slot is drawn; its colour
    // is green (not both tracked).
    visualization.features.push_back(feature(30, {0, 1}, {0, 1}, {500, 400}, {510, 410}, 40));
    visualization.corners = {{{95, 45}, {400, 400}}, {{85, 110}}};
    // The first feature is linked to corner 0 of region 0 (and, in its
    // second slot, to corner 0 of region 1).
    visualization.featureCorner = {0, -1};
    visualization.segments = {{0, 10, 20, 200, 30}, {1, 15, 25, 100, 35}};

    // The order below is part of the check: segments lie under corners, corners under features,
    // and a yellow link is drawn before the circle it leads to.
    cv::Mat expected = copy();
    line(expected, at(10, 20), at(200, 30), kMagenta);
    line(expected, at(15 + kRegionWidth, 25), at(100 + kRegionWidth, 35), kMagenta);
    cv::Mat left = region(expected, 0), right = region(expected, kRegionWidth);
    circle(left, at(95, 45), 2, kOrange, -1);
    circle(left, at(400, 400), 2, kOrange, -1);
    circle(right, at(85, 110), 2, kOrange, -1);
    const int radius = 3; // round(6 x 0.5)
    for (std::size_t k = 0; k < std::size(ages); ++k) {
        const double y = 50.0 + 60.0 * static_cast<double>(k);
        if (k == 0) line(left, at(95, 45), at(100, y), kYellow);
        circle(left, at(100, y), radius, ages[k].stereo);
        if (k == 0) line(right, at(85, 110), at(90.4, y), kYellow);
        circle(right, at(90.4, y), radius, ages[k].stereo);
        circle(left, at(300, y), radius, ages[k].mono);
    }
    circle(right, at(510, 410), radius, kGreen);
    EXPECT_TRUE(samePicture(draw(), expected));
}

TEST_F(VideoDrawingTest, SmallRegionsGetTheSmallestRadii) {
    // 320 x 200 regions: scale 0.25, corner radius 1, feature radius
    // max(1, round(1.5)) = 2.
    auto small = api_visualization_helpers::createVisualizationHelper(320, 200, parameters, settings);
    // The small helper was built with the same settings object, so this switch applies to it too.
    only(&api::VisualizationSettings::showCorners);
    visualization.regions = {cv::Rect(0, 0, 320, 200), cv::Rect(320, 0, 320, 200)};
    // The second slot has no region and status 0, so nothing is drawn for it.
    visualization.features = {feature(1, {0, -1}, {1, 0}, {50, 60}, {-1, -1}, 0)};
    visualization.corners = {{{20, 30}}};
    cv::Mat expected = copy();
    circle(expected, at(20, 30), 1, kOrange, -1);
    circle(expected, at(50, 60), 2, kGreen);
    std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createEmpty();
    small->draw(visualization, *bitmap);
    EXPECT_TRUE(samePicture(bitmap->getMat(), expected));
}

TEST_F(VideoDrawingTest, TrackHistories) {
    // Consecutive points are joined and the first point gets the circle of double radius. The
    // history with a single point therefore shows just that circle.
    visualization.trackHistories[4] = {{200, 100}, {190.6f, 103}, {180, 110}};
    visualization.trackHistories[9] = {{400, 300}};
    struct Case {
        const char *name;
        bool all;
        bool depthView;
    };
    for (const Case &c : {Case{"tracks", false, false}, Case{"all tracks", true, false}, Case{"depth view", false, true}}) {
        SCOPED_TRACE(c.name);
        only(c.all ? &api::VisualizationSettings::showAllTracks : &api::VisualizationSettings::showTracks);
        parameters.tracker.visualizeDepth = c.depthView;
        // With the depth view the histories belong to region 0, which here
        // lies on the right.
        if (c.depthView) std::swap(visualization.regions[0], visualization.regions[1]);
        cv::Mat expected = copy();
        cv::Mat target = c.depthView ? region(expected, kRegionWidth) : expected;
        // r = max(1, round(3 x max(rows, columns) / 1280)) of the target.
        const int r = c.depthView ? 2 : 3;
        line(target, at(200, 100), at(190.6, 103), kWhite);
        circle(target, at(190.6, 103), r, kWhite);
        line(target, at(190.6, 103), at(180, 110), kWhite);
        circle(target, at(180, 110), r, kWhite);
        circle(target, at(200, 100), 2 * r, kWhite);
        circle(target, at(400, 300), 2 * r, kWhite);
        EXPECT_TRUE(samePicture(draw(), expected));
    }
}

TEST_F(VideoDrawingTest, OpticalFlowByStatus) {
    only(&api::VisualizationSettings::showOpticalFlow);
    // Indexed by status. Entry 0 only fills the place, as status 0 is not drawn.
    const cv::Scalar colors[] = {kBlack, kWhite, kBlack, kCyan, kGreen, kRed, kDarkRed, kMagenta, kPink, kBlack};
    for (std::uint32_t status = 0; status <= 9; ++status) {
        const float y = 20.0f + 40.0f * static_cast<float>(status);
        // The previous status is 1 throughout, so the expected colours depend on the current
        // status alone.
        visualization.previousTracks.push_back(feature(static_cast<int>(status), {0, 1}, {1, 1}, {100, y}, {300, y}));
        visualization.currentTracks.push_back(
            feature(static_cast<int>(status), {0, 1}, {status, status}, {110, y + 5}, {310, y + 5}));
    }
    // No previous position, and no second camera.
    visualization.previousTracks.push_back(feature(20, {0, 1}, {1, 1}, {-1, -1}, {500, 450}));
    visualization.currentTracks.push_back(feature(20, {0, -1}, {1, 1}, {50, 450}, {510, 455}));

    cv::Mat expected = copy();
    // The flow circles follow the region's height, 480 / 120 = 4, not the overlay scale of 0.5
    // used for features.
    const int r = 4; // region-0 height / 120
    for (std::uint32_t status = 1; status <= 9; ++status) {
        const double y = 20.0 + 40.0 * static_cast<double>(status);
        for (int x : {0, kRegionWidth}) {
            cv::Mat target = region(expected, x);
            const double px = x == 0 ? 100 : 300;
            line(target, at(px, y), at(px + 10, y + 5), colors[status]);
            circle(target, at(px + 10, y + 5), r, colors[status]);
        }
    }
    EXPECT_TRUE(samePicture(draw(), expected));
}

TEST_F(VideoDrawingTest, FlowPredictionsOfTheChosenCamera) {
    only(&api::VisualizationSettings::showFlowPrediction);
    visualization.previousTracks = {feature(1, {0, 1}, {1, 1}, {100, 100}, {300, 100}),
        feature(2, {0, 1}, {1, 1}, {100, 200}, {300, 200}), feature(3, {0, 1}, {1, 1}, {100, 300}, {300, 300})};
    // Track 2 has status 0 in its second slot and track 3 no region in its first, so each is drawn
    // in one region only. Track 3's prediction for region 0 must therefore not appear either.
    visualization.currentTracks = {feature(1, {0, 1}, {1, 1}, {110, 104}, {310, 104}),
        feature(2, {0, 1}, {1, 0}, {110, 204}, {310, 204}), feature(3, {-1, 1}, {1, 1}, {110, 304}, {310, 304})};
    // Track 2 has no prediction in region 0; region 1 has one for track 1.
    visualization.predictions = {{{1, {105.5f, 101}}, {3, {105, 301}}}, {{1, {305, 101}}}};
    // The camera number counts from 1: 1 picks the predictions of region 0 and 2 those of region
    // 1. With 3 there is no such region, and only the red flow remains.
    for (int camera : {1, 2, 3}) {
        SCOPED_TRACE("prediction camera " + std::to_string(camera));
        parameters.tracker.opticalFlowVisualization = camera;
        cv::Mat expected = copy();
        cv::Mat left = region(expected, 0), right = region(expected, kRegionWidth);
        const int r = 4;
        line(left, at(100, 100), at(110, 104), kRed);
        circle(left, at(110, 104), r, kRed);
        if (camera == 1) {
            // The white prediction starts at the same previous point as the red flow and is drawn
            // after it, so it wins where both cover a pixel.
            line(left, at(100, 100), at(105.5, 101), kWhite);
            circle(left, at(105.5, 101), r, kWhite);
        }
        line(right, at(300, 100), at(310, 104), kRed);
        circle(right, at(310, 104), r, kRed);
        if (camera == 2) {
            line(right, at(300, 100), at(305, 101), kWhite);
            circle(right, at(305, 101), r, kWhite);
        }
        line(left, at(100, 200), at(110, 204), kRed);
        circle(left, at(110, 204), r, kRed);
        line(right, at(300, 300), at(310, 304), kRed);
        circle(right, at(310, 304), r, kRed);
        EXPECT_TRUE(samePicture(draw(), expected));
    }
}

// A point list drawn as the rules say: lines between present points from the
// first (none when it is absent), each in its later point's colour, then
// circles, the first present point's large.
void drawList(cv::Mat &target, const std::vector<double> &xy, const std::vector<cv::Scalar> &colors, bool linesFromFirst,
    int small, int large) {
    // Holds the index of the latest present point, so a line skips over absent ones, which are
    // stored as (0, 0). Colours are indexed by position in the whole list, absent points included.
    int last = -1;
    for (std::size_t k = 0; k < xy.size() / 2; ++k) {
        if (xy[2 * k] == 0 && xy[2 * k + 1] == 0) continue;
        if (last >= 0 && linesFromFirst) line(target, at(xy[2 * last], xy[2 * last + 1]), at(xy[2 * k], xy[2 * k + 1]), colors[k]);
        last = static_cast<int>(k);
    }
    // A second pass puts the circles on top of all lines. The large one goes to the first present
    // point, which need not be the first in the list.
    bool first = true;
    for (std::size_t k = 0; k < xy.size() / 2; ++k) {
        if (xy[2 * k] == 0 && xy[2 * k + 1] == 0) continue;
        circle(target, at(xy[2 * k], xy[2 * k + 1]), first ? large : small, colors[k]);
        first = false;
    }
}

TEST_F(VideoDrawingTest, VisualUpdateTracks) {
    only(&api::VisualizationSettings::showVisualUpdates);
    auto track = [](int stage, int result, bool accepted, bool dropped, int selection, double y) {
        odometry::VisualUpdateTrack t;
        t.stage = static_cast<std::uint8_t>(stage);
        t.result = result;
        t.accepted = accepted;
        t.dropped = dropped;
        t.selection = selection;
        // Three observations as x, y pairs. The estimate is shifted by (2, 1), so that the two
        // lists can be told apart in the picture.
        t.history[0] = {50, y, 60, y + 2, 70, y + 4};
        t.estimate[0] = {52, y + 1, 62, y + 3, 72, y + 5};
        t.region = {0, -1};
        return t;
    };
    struct Case {
        odometry::VisualUpdateTrack track;
        cv::Scalar history;
    };
    // The rows show which value decides. Stage 1 gives green whatever the rest says; otherwise a
    // non-zero result gives dark grey even if accepted. With result 0, a track that is not
    // accepted is blue, one both accepted and dropped purple, and an accepted one green with
    // selection 2 and black with selection 1.
    std::vector<Case> cases = {
        {track(1, 1, false, true, 2, 20), kGreen},
        {track(0, 1, true, false, 2, 60), kDarkGrey},
        {track(0, 0, false, true, 2, 100), kBlue},
        {track(0, 0, true, true, 2, 140), kPurple},
        {track(0, 0, true, false, 2, 180), kGreen},
        {track(0, 0, true, false, 1, 220), kBlack},
    };
    // Stage 2: the estimate in dark red and nothing else.
    odometry::VisualUpdateTrack failed = track(2, 0, true, false, 2, 260);
    // Selection 0 on two cameras: black where the other camera observed the
    // same window entry, orange where not; its history starts absent, so it
    // gets circles but no lines.
    odometry::VisualUpdateTrack twoCameras = track(0, 0, true, false, 0, 300);
    // Both histories have four window entries. Camera 0 observed entries 1, 2 and 3, camera 1
    // entries 0 and 2, so only entry 2 is common to both. Unlike the history, the estimate of
    // camera 1 leaves absent entries out and holds two points.
    twoCameras.history[0] = {0, 0, 60, 302, 70, 304, 80, 306};
    twoCameras.estimate[0] = {};
    twoCameras.history[1] = {40, 300, 0, 0, 45, 304, 0, 0};
    twoCameras.estimate[1] = {41, 301, 46, 305};
    twoCameras.region = {0, 1};
    for (const Case &c : cases) visualization.visualUpdateTracks.push_back(c.track);
    visualization.visualUpdateTracks.push_back(failed);
    visualization.visualUpdateTracks.push_back(twoCameras);

    cv::Mat expected = copy();
    cv::Mat left = region(expected, 0), right = region(expected, kRegionWidth);
    // Radii of a 640 x 480 region: small max(1, round(2)), large max(2, round(5)).
    const int small = 2, large = 5;
    for (const Case &c : cases) {
        // The estimate goes first, because the history has to cover it where they overlap.
        drawList(left, c.track.estimate[0], std::vector<cv::Scalar>(3, kWhite), true, small, large);
        drawList(left, c.track.history[0], std::vector<cv::Scalar>(3, c.history), true, small, large);
    }
    drawList(left, failed.estimate[0], std::vector<cv::Scalar>(3, kDarkRed), true, small, large);
    // Entries 1 and 3 are orange because camera 1 lacks them; entry 2 is black. Entry 0 is absent,
    // so its colour is not used.
    drawList(left, twoCameras.history[0], {kBlack, kOrange, kBlack, kOrange}, false, small, large);
    drawList(right, twoCameras.estimate[1], std::vector<cv::Scalar>(2, kWhite), true, small, large);
    // Entry 0 is present here, so lines are drawn: a black one from (40, 300) to (45, 304),
    // skipping the absent entry 1.
    drawList(right, twoCameras.history[1], {kOrange, kBlack, kBlack, kBlack}, true, small, large);
    EXPECT_TRUE(samePicture(draw(), expected));
}

TEST_F(VideoDrawingTest, FirstTwentyEpipolarFeatures) {
    only(&api::VisualizationSettings::showEpipolarCurves);
    const cv::Scalar palette[20] = {{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0},
        {255, 0, 255}, {0, 255, 255}, {128, 0, 0}, {0, 128, 0}, {0, 0, 128}, {128, 255, 0}, {128, 0, 255},
        {255, 128, 0}, {0, 128, 255}, {255, 0, 128}, {0, 255, 128}, {128, 255, 255}, {255, 128, 255},
        {255, 255, 128}};
    // 25 features against a limit of 20: the last five must leave no trace.
    for (int i = 0; i < 25; ++i) {
        const float y = 15.0f + 18.0f * static_cast<float>(i);
        visualization.epipolarSources.push_back({100.0f + static_cast<float>(i), y});
        visualization.epipolarTargets.push_back({90.0f + static_cast<float>(i), y + 1});
        visualization.epipolarCurves.push_back({{50, y}, {90, y + 1}, {130.4f, y + 2}});
    }
    // Outside the first camera's region, and outside the second's rows.
    visualization.epipolarSources[3] = {kRegionWidth + 5.0f, 60};
    visualization.epipolarTargets[5] = {90, kRegionHeight + 1.0f};
    // A curve of one point draws no segment.
    visualization.epipolarCurves[7] = {{50, 141}};

    cv::Mat expected = copy();
    for (int i = 0; i < 20; ++i) {
        // A dropped feature still uses up its number: the ones after it keep their palette
        // colours, and no 21st feature moves up.
        if (i == 3 || i == 5) continue;
        const Point &left = visualization.epipolarSources[i];
        const Point &right = visualization.epipolarTargets[i];
        circle(expected, at(left.x, left.y), 6, palette[i], 2);
        circle(expected, at(right.x + kRegionWidth, right.y), 6, palette[i], 2);
        const auto &curve = visualization.epipolarCurves[i];
        for (std::size_t k = 0; k + 1 < curve.size(); ++k) {
            // Curve points are relative to the second region and therefore shifted by 640. Each
            // segment marks its start with a small square, so the last point of a curve has none.
            const cv::Point a = at(curve[k].x + kRegionWidth, curve[k].y);
            line(expected, a, at(curve[k + 1].x + kRegionWidth, curve[k + 1].y), palette[i]);
            cv::rectangle(expected, a - cv::Point(1, 1), a + cv::Point(1, 1), palette[i], 1, cv::LINE_8);
        }
    }
    EXPECT_TRUE(samePicture(draw(), expected));
}

TEST_F(VideoDrawingTest, VpsPoints) {
    only(&api::VisualizationSettings::showVps);
    visualization.vpsCamera = 1;
    // The four lists run in parallel, one entry per point. Coordinates are relative to the region
    // of vpsCamera, here the right one.
    visualization.vpsProjected = {{100, 100}, {200, 200}, {700, 100}, {300, 300}};
    visualization.vpsFirst = {{110, 105}, {210, 190}, {0, 0}, {0, 310}};
    visualization.vpsSecond = {{105, 110}, {190, 210}, {0, 0}, {640, 320}};
    // The non-zero flag of the second point turns both of its rays black instead of red and green.
    visualization.vpsFlags = {0, 2, 0, 0};
    cv::Mat expected = copy();
    cv::Mat target = region(expected, kRegionWidth);
    // The white circle has to follow the black ring, whose thickness of 2 reaches into its pixels.
    auto projected = [&](double x, double y) {
        circle(target, at(x, y), 4, kBlack, 2);
        circle(target, at(x, y), 3, kWhite);
    };
    auto ray = [&](double x, double y, double px, double py, const cv::Scalar &color) {
        line(target, at(x, y), at(px, py), color);
        circle(target, at(x, y), 3, color);
    };
    projected(100, 100);
    ray(110, 105, 100, 100, kRed);
    ray(105, 110, 100, 100, kGreen);
    projected(200, 200);
    ray(210, 190, 200, 200, kBlack);
    ray(190, 210, 200, 200, kBlack);
    // (700, 100) lies outside the 640-wide region: nothing. For the last
    // point, x = 0 is outside (0, w] and x = 640 inside.
    projected(300, 300);
    ray(640, 320, 300, 300, kGreen);
    EXPECT_TRUE(samePicture(draw(), expected));

    visualization.vpsCamera = 2;
    EXPECT_TRUE(samePicture(draw(), copy())) << "a VPS camera without region draws nothing";
}

TEST_F(VideoDrawingTest, OverlapAreasAndDetectionMasks) {
    // Default settings are in mode 2, the mode that draws overlays, so the two switches are
    // enough.
    settings = api::VisualizationSettings();
    settings.showOverlap = true;
    settings.showDetectionMask = true;
    visualization.overlapAreas = std::make_shared<std::vector<tracker::OverlapRect>>(std::vector<tracker::OverlapRect>{
        {2, 1, 10.7f, 20.2f, 200.9f, 120.5f}, {5, 0, 30, 40, 30, 90}});
    // Three mask values cover the formula used below, pixel + 128 - 128 x mask. A 1 leaves the
    // pixel as it is, a 0 adds 128, and 255 goes far below zero and ends at 0. The second mask is
    // empty, so region 1 gets no mask at all.
    cv::Mat mask = cv::Mat::ones(kRegionHeight, kRegionWidth, CV_8UC1);
    mask(cv::Rect(0, 0, 50, 40)).setTo(0);
    mask(cv::Rect(100, 100, 20, 20)).setTo(255);
    visualization.detectionMasks = {mask, cv::Mat()};

    cv::Mat expected = copy();
    // Overlap of colour 2 in region 1: (640 + 10, 20, 190, 100) after
    // truncation; channel 2 becomes value / 2 + 128. The second area is empty.
    const cv::Rect area(kRegionWidth + 10, 20, 190, 100);
    for (int y = area.y; y < area.y + area.height; ++y) {
        for (int x = area.x; x < area.x + area.width; ++x) {
            cv::Vec3b &pixel = expected.at<cv::Vec3b>(y, x);
            // Dividing by 2.0 keeps the half: 255 gives 255.5, which rounds to 256 and is held at
            // 255.
            pixel[2] = cv::saturate_cast<std::uint8_t>(pixel[2] / 2.0 + 128);
        }
    }
    for (int y = 0; y < kRegionHeight; ++y) {
        for (int x = 0; x < kRegionWidth; ++x) {
            cv::Vec3b &pixel = expected.at<cv::Vec3b>(y, x);
            pixel[0] = cv::saturate_cast<std::uint8_t>(pixel[0] + 128 - 128 * mask.at<std::uint8_t>(y, x));
        }
    }
    EXPECT_TRUE(samePicture(draw(), expected));
}

TEST_F(VideoDrawingTest, TrackerDebugViews) {
    visualization.trackerImage = std::make_shared<FakeTrackerImage>();
    // One-camera feature of age 0: full green at once, without the fade from grey.
    visualization.features = {feature(1, {0, -1}, {1, 0}, {100, 100}, {-1, -1}, 0)};
    odometry::VisualUpdateTrack track;
    track.history[0] = {200, 200, 210, 204};
    track.estimate[0] = {201, 201, 211, 205};
    // This observation in the second slot must not appear, as the debug views draw slot 0 only.
    track.history[1] = {300, 300};
    track.region = {0, 1};
    track.selection = 2;
    track.accepted = true;
    visualization.visualUpdateTracks = {track};
    struct Case {
        int mode;
        int kind;
        bool depthView;
    };
    // Modes 3, 4, 6 and 7 ask the tracker image for kinds 0 to 3; mode 5 is not a debug view. One
    // mode below 6 and one above are repeated with the depth view.
    const Case cases[] = {{3, 0, false}, {4, 1, false}, {6, 2, false}, {7, 3, false}, {3, 0, true}, {7, 3, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.depthView ? " with the depth view" : ""));
        settings = api::VisualizationSettings();
        settings.videoMode = c.mode;
        parameters.tracker.visualizeDepth = c.depthView;
        cv::Mat expected = copy();
        // With the depth view the debug view fills region 0 only.
        cv::Mat primary = c.depthView ? region(expected, 0) : expected;
        // Filling replaces the picture's pixels, so the features and tracks have to come after it.
        primary.setTo(FakeTrackerImage::colorOf(c.kind));
        if (c.mode >= 6) {
            // The feature radius stays 3 with and without the depth view, since it comes from the
            // region size given to the helper. The track radii below change with the target: 4 and
            // 10 on the whole picture, 2 and 5 on one region.
            circle(primary, at(100, 100), 3, kGreen);
            // Slot 0 of every visual-update track, on the primary target:
            // radii from its size.
            const int small = c.depthView ? 2 : std::max(1, cvRound(4.0 * 1280 / 1280));
            const int large = c.depthView ? 5 : std::max(2, cvRound(10.0 * 1280 / 1280));
            drawList(primary, track.estimate[0], {kWhite, kWhite}, true, small, large);
            drawList(primary, track.history[0], {kGreen, kGreen}, true, small, large);
        }
        EXPECT_TRUE(samePicture(draw(), expected));
    }
}

TEST_F(VideoDrawingTest, DebugViewWithoutTrackerImageIsFatal) {
    settings.videoMode = 3;
    // The fixture sets no tracker image, so a debug mode has nothing to ask and aborts with a
    // message. The draw runs in a child process, which keeps this one alive.
    EXPECT_DEATH(draw(), "Velmora ERROR: .*tracker image");
}

TEST_F(VideoDrawingTest, IndicesOutsideTheirListsAreFatal) {
    only(&api::VisualizationSettings::showCorners);
    visualization.features = {feature(1, {2, -1}, {1, 0}, {10, 10}, {-1, -1})};
    EXPECT_DEATH(draw(), "Velmora ERROR: .*region 2 out of range");
    // The feature gets a valid region again, so that the next abort comes from the corner index: 3
    // in a list of one.
    visualization.features = {feature(1, {0, -1}, {1, 0}, {10, 10}, {-1, -1})};
    visualization.corners = {{{5, 5}}};
    visualization.featureCorner = {3};
    EXPECT_DEATH(draw(), "Velmora ERROR: .*corner 3 out of range");
    only(&api::VisualizationSettings::showEpipolarCurves);
    // Epipolar targets belong to region 1. With that region removed, a single pair of points is
    // enough to reach the range check.
    visualization.regions.pop_back();
    visualization.epipolarSources = {{1, 1}};
    visualization.epipolarTargets = {{1, 1}};
    EXPECT_DEATH(draw(), "Velmora ERROR: .*region 1 out of range");
}

} // namespace

} // namespace test_video_drawing
