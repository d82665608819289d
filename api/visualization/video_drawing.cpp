/*
 * Draws the debug layers of the video view into a picture, chosen by the video mode in the
 * settings. drawVideoOverlays is the entry: mode 2 stacks the switched-on overlays in a fixed
 * order, while modes 3, 4, 6 and 7 let the tracker image render itself, the last two adding
 * features and visual update tracks on top. Overlay data mostly comes in the coordinates of one
 * camera's region, so the helpers look the region up with regionAt and draw through subImage,
 * whose result shares the picture's pixels. Nothing is kept between calls; the result depends on
 * the arguments and the pixels already in the picture.
 */
#include "api/visualization/video_drawing.hpp"

#include "api/visualization/visualization_settings.hpp"
#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "tracker/image/image.hpp"
#include "tracker/tracking/frame_visualization.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace api_visualization_helpers {
namespace {

using Point = tracker::Feature::Point;

const cv::Scalar kWhite(255, 255, 255);
const cv::Scalar kBlack(0, 0, 0);
const cv::Scalar kRed(255, 0, 0);
const cv::Scalar kDarkRed(170, 0, 0);
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kBlue(0, 0, 255);
const cv::Scalar kCyan(0, 255, 255);
const cv::Scalar kMagenta(255, 0, 255);
const cv::Scalar kYellow(255, 255, 0);
const cv::Scalar kOrange(255, 128, 0);
const cv::Scalar kPink(255, 192, 203);
const cv::Scalar kPurple(100, 0, 100);
const cv::Scalar kMidGrey(153, 153, 153);
const cv::Scalar kDarkGrey(50, 50, 50);

// Epipolar feature i is drawn in colour i.
const cv::Scalar kFeaturePalette[20] = {
    {255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255},
    {255, 255, 0}, {255, 0, 255}, {0, 255, 255}, {128, 0, 0}, {0, 128, 0},
    {0, 0, 128}, {128, 255, 0}, {128, 0, 255}, {255, 128, 0}, {0, 128, 255},
    {255, 0, 128}, {0, 255, 128}, {128, 255, 255}, {255, 128, 255}, {255, 255, 128},
};

cv::Point pixel(double x, double y) {
    return cv::Point(cvRound(x), cvRound(y));
}

cv::Point pixel(const Point &p) {
    return pixel(p.x, p.y);
}

// Drawing into an empty picture (an empty region) draws nothing.
void line(cv::Mat &target, cv::Point a, cv::Point b, const cv::Scalar &color, int thickness = 1) {
    if (!target.empty()) cv::line(target, a, b, color, thickness, cv::LINE_8);
}

void circle(cv::Mat &target, cv::Point center, int radius, const cv::Scalar &color, int thickness = 1) {
    if (!target.empty()) cv::circle(target, center, radius, color, thickness, cv::LINE_8);
}

// Checked list access for indices that come from other data. The returned reference points into
// the list, so it lasts only as long as the list is unchanged.
template <class T>
const T &entry(const std::vector<T> &list, long long index, const char *what) {
    if (index < 0 || static_cast<unsigned long long>(index) >= list.size()) {
        util::fatal("Frame visualization: %s %lld out of range (%zu entries).", what, index, list.size());
    }
    return list[static_cast<std::size_t>(index)];
}

// Takes a signed index so that a camera index of -1 reaches the range check and is reported as -1.
const cv::Rect &regionAt(const odometry::FrameVisualization &v, long long index) {
    return entry(v.regions, index, "region");
}

// The part of `target` at `region`, cut to the target; empty when the region
// starts outside it.
cv::Mat subImage(cv::Mat &target, const cv::Rect &region) {
    const cv::Rect clipped = region & cv::Rect(0, 0, target.cols, target.rows);
    // A region cut at its left or top edge would get a new origin and shift its drawing: with
    // region x = -10, point 15 belongs at picture column 5 but would land on 15. One that
    // overhangs on the right or bottom keeps its origin and is just shortened.
    if (clipped.empty() || clipped.x != region.x || clipped.y != region.y) return cv::Mat();
    // This is a view without a pixel copy, so drawing into it changes the target.
    return target(clipped);
}

bool isValidStatus(std::uint32_t status) {
    return tracker::isValidTrackStatus(status);
}

// Mixes `color` with mid grey: a track is grey in its first frame and has
// its own colour from its eleventh on; age 0 (not counted) keeps the colour.
cv::Scalar ageColor(const cv::Scalar &color, std::uint64_t age) {
    if (age < 1) return color;
    // Age 6 gives f = 0.5, which turns green (0, 255, 0) into (76.5, 204, 76.5).
    const double f = std::min(1.0, static_cast<double>(age - 1) / 10.0);
    return color * f + kMidGrey * (1.0 - f);
}

// Statuses without a case share black with status 2. The caller drops TRACK_NO_OBSERVATION before
// asking for a colour.
cv::Scalar opticalFlowColor(std::uint32_t status) {
    switch (status) {
    case 1: return kWhite;
    case 2: return kBlack;
    case 3: return kCyan;
    case 4: return kGreen;
    case 5: return kRed;
    case 6: return kDarkRed;
    case 7: return kMagenta;
    case 8: return kPink;
    default: return kBlack;
    }
}

// Tints the part of otherCamera's region that overlaps with another camera, using one colour
// channel to tell which camera that is. The rectangle is relative to otherCamera's region, so the
// region's corner is added first.
void drawOverlapAreas(cv::Mat &target, const odometry::FrameVisualization &v) {
    if (!v.overlapAreas) return;
    const cv::Rect bounds(0, 0, target.cols, target.rows);
    for (const tracker::OverlapRect &overlap : *v.overlapAreas) {
        const cv::Rect &region = regionAt(v, static_cast<long long>(overlap.otherCamera));
        const int x = static_cast<int>(region.x + overlap.xMin);
        const int y = static_cast<int>(region.y + overlap.yMin);
        const int width = static_cast<int>(overlap.xMax - overlap.xMin);
        const int height = static_cast<int>(overlap.yMax - overlap.yMin);
        // Inverted or empty rectangles are dropped before a cv::Rect is built from them.
        if (width <= 0 || height <= 0) continue;
        // Taking a view that reaches outside the picture is an error in OpenCV, so the area is
        // clipped first.
        const cv::Rect area = cv::Rect(x, y, width, height) & bounds;
        if (area.empty()) continue;
        cv::Mat pixels = target(area);
        std::vector<cv::Mat> channels;
        cv::split(pixels, channels);
        // Cameras 0, 1 and 2 take the first, second and third channel, and camera 3 starts over
        // with the first. A fourth channel is left alone, and a grey picture shows the tint of
        // cameras 0, 3 and so on.
        const std::size_t channel = overlap.camera % 3;
        if (channel >= channels.size()) continue;
        // Half the value plus 128: the camera's colour is brightened there.
        channels[channel].convertTo(channels[channel], -1, 0.5, 128);
        // The split channels are copies, so they must be merged back. Size and type are unchanged,
        // which makes merge write into the target's own pixels. Rectangles that overlap on the
        // same channel add up: a value of 100 becomes 178, then 217.
        cv::merge(channels, pixels);
    }
}

// Mask i belongs to region i. A non-empty mask without a region is fatal, whereas an empty mask is
// skipped before the region is looked up.
void drawDetectionMasks(cv::Mat &target, const odometry::FrameVisualization &v) {
    for (std::size_t i = 0; i < v.detectionMasks.size(); ++i) {
        const cv::Mat &mask = v.detectionMasks[i];
        if (mask.empty()) continue;
        VELMORA_ASSERT(mask.type() == CV_8UC1);
        cv::Mat region = subImage(target, regionAt(v, static_cast<long long>(i)));
        // Mask and region may differ in size; the common top left part is used. An empty region
        // gives zero rows, so the loop does not run.
        const int rows = std::min(region.rows, mask.rows);
        const int cols = std::min(region.cols, mask.cols);
        const int channels = region.channels();
        for (int y = 0; y < rows; ++y) {
            std::uint8_t *row = region.ptr<std::uint8_t>(y);
            const std::uint8_t *m = mask.ptr<std::uint8_t>(y);
            for (int x = 0; x < cols; ++x) {
                // Masked-out pixels (0) light up, allowed pixels (1) stay.
                const int value = row[x * channels] + 128 - 128 * m[x];
                // Just the first channel changes. With mask 0 a value of 100 becomes 228 and 200
                // is held at 255; with mask 1 both stay. Masks must hold 0 or 1, since a mask
                // value of 255 would push the channel down to 0.
                row[x * channels] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
            }
        }
    }
}

// Draws in the coordinates of the given target, with no region lookup, which is why the caller
// picks the part of the picture to pass. The radius is 3 for a longer side of 1280 and 2 for 640
// (1.5 rounded to even).
void drawTrackHistories(cv::Mat &target, const odometry::FrameVisualization &v) {
    const int radius = std::max(1, cvRound(3.0 * std::max(target.rows, target.cols) / 1280.0));
    // Every listed track is one of the newest frame's, so all are active
    // and drawn in white, whether or not inactive tracks were asked for.
    for (const auto &[id, points] : v.trackHistories) {
        (void)id;
        if (points.empty()) continue;
        for (std::size_t k = 1; k < points.size(); ++k) {
            line(target, pixel(points[k - 1]), pixel(points[k]), kWhite);
            circle(target, pixel(points[k]), radius, kWhite);
        }
        // The list's first point gets the double-size circle, also when it is the sole point and
        // no line was drawn.
        circle(target, pixel(points[0]), 2 * radius, kWhite);
    }
}

// Draws the measured motion in red from the previous to the current position, and the predicted
// motion in white from the same start, so the gap between the two ends is the prediction error.
// Needs region 0 even when there are no tracks.
void drawFlowPredictions(cv::Mat &target, const odometry::FrameVisualization &v, int predictionCamera) {
    const int radius = std::max(1, regionAt(v, 0).height / 120);
    // With a value other than 1 or 2 the slot is -1, which matches no j, and just the red lines
    // are drawn.
    const int predictionSlot = predictionCamera == 1 ? 0 : predictionCamera == 2 ? 1 : -1;
    for (std::size_t i = 0; i < v.currentTracks.size(); ++i) {
        const tracker::Feature &current = v.currentTracks[i];
        // Current and previous tracks are paired by position in their lists, so a shorter previous
        // list is fatal.
        const tracker::Feature &previous = entry(v.previousTracks, static_cast<long long>(i), "previous track");
        for (int j = 0; j < 2; ++j) {
            const int regionIndex = current.cameraIndex[j];
            if (regionIndex < 0 || current.status[j] == tracker::TRACK_NO_OBSERVATION) continue;
            cv::Mat region = subImage(target, regionAt(v, regionIndex));
            line(region, pixel(previous.point[j]), pixel(current.point[j]), kRed);
            circle(region, pixel(current.point[j]), radius, kRed);
            // Fewer prediction tables than regions is allowed and means no white line. The cast is
            // valid because negative region indices were skipped above.
            if (j != predictionSlot || static_cast<std::size_t>(regionIndex) >= v.predictions.size()) continue;
            const auto &predictions = v.predictions[static_cast<std::size_t>(regionIndex)];
            // Predictions are keyed by track id rather than list position, and a track without one
            // is normal.
            auto predicted = predictions.find(previous.id);
            if (predicted == predictions.end()) continue;
            line(region, pixel(previous.point[j]), pixel(predicted->second), kWhite);
            circle(region, pixel(predicted->second), radius, kWhite);
        }
    }
}

// Same pairing as in drawFlowPredictions, but the colour shows the outcome of the tracking. Failed
// tracks are drawn too, as long as their status is not TRACK_NO_OBSERVATION.
void drawOpticalFlow(cv::Mat &target, const odometry::FrameVisualization &v) {
    const int radius = std::max(1, regionAt(v, 0).height / 120);
    for (std::size_t i = 0; i < v.currentTracks.size(); ++i) {
        const tracker::Feature &current = v.currentTracks[i];
        const tracker::Feature &previous = entry(v.previousTracks, static_cast<long long>(i), "previous track");
        for (int j = 0; j < 2; ++j) {
            const int regionIndex = current.cameraIndex[j];
            const std::uint32_t status = current.status[j];
            if (regionIndex < 0 || status == tracker::TRACK_NO_OBSERVATION) continue;
            // (-1, -1): the track had no position in the previous frame.
            if (previous.point[j].x == -1.0f && previous.point[j].y == -1.0f) continue;
            cv::Mat region = subImage(target, regionAt(v, regionIndex));
            const cv::Scalar color = opticalFlowColor(status);
            line(region, pixel(previous.point[j]), pixel(current.point[j]), color);
            circle(region, pixel(current.point[j]), radius, color);
        }
    }
}

// Detected corners (projected map points), their links to the features and
// the features themselves.
void drawCornersAndFeatures(cv::Mat &target, const odometry::FrameVisualization &v) {
    const cv::Rect &region0 = regionAt(v, 0);
    // Sizes are given for a region whose longer side is 1280 pixels and shrink or grow with it: at
    // 640 the scale is 0.5 and the feature radius 3.
    const double scale = std::max(region0.width, region0.height) / 1280.0;

    for (const odometry::VisualizationSegment &segment : v.segments) {
        // Region 1 is looked up for camera 1's segments alone, so a picture with a single region
        // works as long as it has none of them.
        const double shift = segment.camera == 1 ? regionAt(v, 1).x : 0;
        line(target, pixel(segment.x1 + shift, segment.y1), pixel(segment.x2 + shift, segment.y2), kMagenta);
    }

    const int cornerRadius = scale >= 0.5 ? 2 : 1;
    for (std::size_t r = 0; r < std::min<std::size_t>(2, v.regions.size()); ++r) {
        if (r >= v.corners.size()) break;
        cv::Mat region = subImage(target, v.regions[r]);
        for (const Point &corner : v.corners[r]) circle(region, pixel(corner), cornerRadius, kOrange, cv::FILLED);
    }

    const int radius = std::max(1, cvRound(6.0 * scale));
    for (std::size_t i = 0; i < v.features.size(); ++i) {
        const tracker::Feature &feature = v.features[i];
        // Magenta marks a feature valid in both slots, green one valid in a single slot. A feature
        // valid in neither gets a colour here but is not drawn.
        const cv::Scalar base = isValidStatus(feature.status[0]) && isValidStatus(feature.status[1]) ? kMagenta : kGreen;
        const cv::Scalar color = ageColor(base, feature.age);
        for (int j = 0; j < 2; ++j) {
            if (!isValidStatus(feature.status[j])) continue;
            const int regionIndex = feature.cameraIndex[j];
            cv::Mat region = subImage(target, regionAt(v, regionIndex));
            // featureCorner runs parallel to features but may be shorter; a missing entry or -1
            // means no corner belongs to the feature. The same corner index is used in the corner
            // list of each slot's camera.
            if (i < v.featureCorner.size() && v.featureCorner[i] != -1) {
                const auto &corners = entry(v.corners, regionIndex, "corner list");
                const Point &corner = entry(corners, v.featureCorner[i], "corner");
                // Drawn before the circle, so the feature's circle stays on top of its link.
                line(region, pixel(corner), pixel(feature.point[j]), kYellow);
            }
            circle(region, pixel(feature.point[j]), radius, color);
        }
    }
}

// Lines join each present point to the last present point before it (none
// when the first point is absent), each in its later point's colour; then
// every present point gets a circle, the first a large one. (0, 0) marks an
// absent point.
template <class ColorOf>
void drawPointList(cv::Mat &target, const std::vector<double> &xy, ColorOf colorOf, int smallRadius, int largeRadius) {
    // The list is flat, x then y for each point; an odd value at the end is ignored.
    const std::size_t n = xy.size() / 2;
    auto present = [&](std::size_t k) { return !(xy[2 * k] == 0.0 && xy[2 * k + 1] == 0.0); };
    auto at = [&](std::size_t k) { return pixel(xy[2 * k], xy[2 * k + 1]); };
    if (n == 0) return;
    if (present(0)) {
        std::size_t last = 0;
        for (std::size_t k = 1; k < n; ++k) {
            if (!present(k)) continue;
            // The list 10, 10, 0, 0, 30, 10 gives one line, from (10, 10) to (30, 10), in the
            // colour of k = 2.
            line(target, at(last), at(k), colorOf(k));
            last = k;
        }
    }
    // A second pass puts the circles over the finished lines. The large circle goes to the first
    // present point, so it moves to k = 1 when point 0 is absent.
    bool first = true;
    for (std::size_t k = 0; k < n; ++k) {
        if (!present(k)) continue;
        circle(target, at(k), first ? largeRadius : smallRadius, colorOf(k));
        first = false;
    }
}

// Draws one camera's side of a track: first the estimate, then the history over it. The target
// must already be that camera's part of the picture, because the points are used unshifted.
void drawVisualUpdateSlot(cv::Mat &target, const odometry::VisualUpdateTrack &track, int slot) {
    const double scale = std::max(target.rows, target.cols) / 1280.0;
    // A longer side of 1280 gives radii 4 and 10. At 320 they are 1 and 2, and the lower limits
    // keep the two sizes apart in smaller pictures.
    const int smallRadius = std::max(1, cvRound(4.0 * scale));
    const int largeRadius = std::max(2, cvRound(10.0 * scale));

    const cv::Scalar estimateColor = track.stage >= 2 ? kDarkRed : kWhite;
    drawPointList(target, track.estimate[slot], [&](std::size_t) { return estimateColor; }, smallRadius, largeRadius);
    // A track that failed triangulation has no history worth showing.
    if (track.stage >= 2) return;

    const std::vector<double> &other = track.history[1 - slot];
    auto otherHasObservation = [&](std::size_t k) {
        // The other slot's list may be shorter or empty; a point beyond its end counts as not
        // observed there.
        return 2 * k + 1 < other.size() && !(other[2 * k] == 0.0 && other[2 * k + 1] == 0.0);
    };
    // The first matching test decides, so their order is part of the meaning: a track in stage 1
    // is green whatever its result, and an accepted track that was dropped is purple. Only the
    // last test depends on k, so it alone can give one track points of different colours.
    auto historyColor = [&](std::size_t k) {
        if (track.stage == 1) return kGreen;
        if (track.result != 0) return kDarkGrey;
        if (!track.accepted) return kBlue;
        if (track.dropped) return kPurple;
        if (track.selection == 2) return kGreen;
        if (track.selection != 0) return kBlack;
        return otherHasObservation(k) ? kBlack : kOrange;
    };
    drawPointList(target, track.history[slot], historyColor, smallRadius, largeRadius);
}

// The first region is required, and a negative index there is fatal. A negative second index is
// the regular mark of a track without a second camera.
void drawVisualUpdates(cv::Mat &target, const odometry::FrameVisualization &v) {
    for (const odometry::VisualUpdateTrack &track : v.visualUpdateTracks) {
        cv::Mat first = subImage(target, regionAt(v, track.region[0]));
        drawVisualUpdateSlot(first, track, 0);
        if (track.region[1] < 0) continue;
        cv::Mat second = subImage(target, regionAt(v, track.region[1]));
        drawVisualUpdateSlot(second, track, 1);
    }
}

// Shows up to 20 feature pairs: a circle at the feature in the first image, one at its match in
// the second and the curve between regions in the same colour. Both regions must exist.
void drawEpipolarCurves(cv::Mat &target, const odometry::FrameVisualization &v) {
    const cv::Rect &region0 = regionAt(v, 0);
    const cv::Rect &region1 = regionAt(v, 1);
    const float x1 = static_cast<float>(region1.x);
    // The limit of 20 is the size of kFeaturePalette, which is indexed by i below; change them
    // together.
    const std::size_t count = std::min<std::size_t>(20, v.epipolarSources.size());
    for (std::size_t i = 0; i < count; ++i) {
        const Point &left = v.epipolarSources[i];
        const Point &right = entry(v.epipolarTargets, static_cast<long long>(i), "epipolar target");
        // Written as a negated range test so that NaN coordinates are skipped as well.
        if (!(left.x >= 0 && left.x < x1 && left.y >= 0 && left.y < region0.height)) continue;
        if (!(right.x >= 0 && right.x < target.cols && right.y >= 0 && right.y < region1.height)) continue;
        const cv::Scalar &color = kFeaturePalette[i];
        circle(target, pixel(left), 6, color, 2);
        // Match and curve points are relative to region 1, so its left edge is added: with x1 =
        // 640, column 100 is drawn at 740.
        circle(target, pixel(right.x + x1, right.y), 6, color, 2);
        // A pair without a curve still keeps its two circles.
        if (i >= v.epipolarCurves.size()) continue;
        const std::vector<Point> &curve = v.epipolarCurves[i];
        // Comparing k + 1 with the size avoids the wrap-around of size() - 1 for an empty curve.
        // Each segment marks its start with a 3 by 3 square, so the last point has none.
        for (std::size_t k = 0; k + 1 < curve.size(); ++k) {
            const cv::Point a = pixel(curve[k].x + x1, curve[k].y);
            const cv::Point b = pixel(curve[k + 1].x + x1, curve[k + 1].y);
            line(target, a, b, color);
            if (!target.empty()) cv::rectangle(target, a - cv::Point(1, 1), a + cv::Point(1, 1), color, 1, cv::LINE_8);
        }
    }
}

void drawVps(cv::Mat &target, const odometry::FrameVisualization &v) {
    // A VPS camera without a region means nothing to draw, unlike the fatal error of regionAt.
    if (v.vpsCamera >= v.regions.size()) return;
    const cv::Rect &bounds = v.regions[v.vpsCamera];
    cv::Mat region = subImage(target, bounds);
    const float w = static_cast<float>(bounds.width);
    const float h = static_cast<float>(bounds.height);
    for (std::size_t i = 0; i < v.vpsProjected.size(); ++i) {
        const Point &projected = v.vpsProjected[i];
        if (!(projected.x >= 0 && projected.x < w && projected.y >= 0 && projected.y < h)) continue;
        // The thick black circle under the white one keeps the mark visible on light and dark
        // pixels.
        circle(region, pixel(projected), 4, kBlack, 2);
        circle(region, pixel(projected), 3, kWhite);
        // Matches the update did not apply are drawn in black.
        const bool notApplied = entry(v.vpsFlags, static_cast<long long>(i), "VPS flag") != 0;
        const Point &first = entry(v.vpsFirst, static_cast<long long>(i), "VPS point");
        const Point &second = entry(v.vpsSecond, static_cast<long long>(i), "VPS point");
        const cv::Scalar firstColor = notApplied ? kBlack : kRed;
        // Zero is excluded here, so a (0, 0) entry draws no line; the second point is tested the
        // same way.
        if (first.x > 0 && first.x <= w && first.y > 0 && first.y <= h) {
            line(region, pixel(first), pixel(projected), firstColor);
            circle(region, pixel(first), 3, firstColor);
        }
        const cv::Scalar secondColor = notApplied ? kBlack : kGreen;
        if (second.x > 0 && second.x <= w && second.y > 0 && second.y <= h) {
            line(region, pixel(second), pixel(projected), secondColor);
            circle(region, pixel(second), 3, secondColor);
        }
    }
}

// The visualisation is const, but the image it points to is not, which allows the callers to run
// renderVisualization on it.
tracker::Image &trackerImageOf(const odometry::FrameVisualization &v, int mode) {
    if (!v.trackerImage) util::fatal("Video mode %d draws the tracker image, but the frame has none.", mode);
    return *v.trackerImage;
}

} // namespace

void drawVideoOverlays(cv::Mat &target, const odometry::FrameVisualization &v,
    const api::VisualizationSettings &settings, const odometry::Parameters &parameters) {
    const int mode = settings.videoMode;
    if (mode == 1) return;
    // With depth views, the tracks and the tracker's debug views belong to
    // camera 0's region rather than the whole picture.
    cv::Mat primary = target;
    // Assigning a cv::Mat shares its pixels, so drawing into primary shows up in target. This
    // lookup makes region 0 a requirement for every mode but 1 when visualizeDepth is set.
    if (parameters.tracker.visualizeDepth) primary = subImage(target, regionAt(v, 0));

    switch (mode) {
    case 2:
        // Later overlays cover earlier ones. The two tints change existing pixel values and so
        // come before lines and circles, whose colours they would otherwise alter.
        if (settings.showOverlap) drawOverlapAreas(target, v);
        if (settings.showDetectionMask) drawDetectionMasks(target, v);
        if (settings.showTracks || settings.showAllTracks) drawTrackHistories(primary, v);
        if (settings.showFlowPrediction) drawFlowPredictions(target, v, parameters.tracker.opticalFlowVisualization);
        if (settings.showOpticalFlow) drawOpticalFlow(target, v);
        if (settings.showCorners) drawCornersAndFeatures(target, v);
        if (settings.showVisualUpdates) drawVisualUpdates(target, v);
        if (settings.showEpipolarCurves) drawEpipolarCurves(target, v);
        if (settings.showVps) drawVps(target, v);
        break;
    case 3:
        trackerImageOf(v, mode).renderVisualization(primary, 0);
        break;
    case 4:
        trackerImageOf(v, mode).renderVisualization(primary, 1);
        break;
    case 6:
    case 7:
        // The tracker image is rendered first so that features and tracks lie over it.
        trackerImageOf(v, mode).renderVisualization(primary, mode == 6 ? 2 : 3);
        // Regions are now cut against primary: one that starts outside it gives an empty part, and
        // its corners and features are not drawn.
        drawCornersAndFeatures(primary, v);
        // Just the first camera's side is drawn, directly in primary's coordinates without looking
        // at the track's region.
        for (const odometry::VisualUpdateTrack &track : v.visualUpdateTracks) drawVisualUpdateSlot(primary, track, 0);
        break;
    default:
        break;
    }
}

} // namespace api_visualization_helpers
