/*
 * Turns a pose history and the latest output into one picture, working on copies of the trails and
 * styles so that its time shifts and alignment do not reach the handler. drawPoseView rebases the
 * times, lets alignTrail bring the trails into one frame, then chooses the windows and passes a
 * Scene and three Panels to drawPanel. A Panel converts metres to pixels for the small drawing
 * helpers. The order matters: alignment changes the positions the windows are computed from, and
 * it hides source 0 for the rest of the call when a GNSS track is the reference.
 */
#include "api/visualization/pose_view.hpp"

#include "api/visualization/pose_history.hpp"
#include "api/visualization/visualized_output.hpp"
#include "core/util/logging.hpp"

#include <velmora/vio_output.hpp>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>

namespace api_visualization_helpers {
namespace {

using Histories = std::map<int, std::vector<velmora::Pose>>;

const cv::Scalar kMidGrey(153, 153, 153);
const cv::Scalar kDarkGrey(50, 50, 50);
const cv::Scalar kBlack(0, 0, 0);
const cv::Scalar kWhite(255, 255, 255);
const cv::Scalar kRed(255, 0, 0);

// Panel margin in pixels on every side.
constexpr double kMargin = 20;
constexpr double kHeadingLength = 30;
// Trail points closer than this (squared pixels) to the last joined point
// are skipped.
constexpr double kMinTrailStepSquared = 16;

bool isAllZero(const velmora::Quaternion &q) {
    return q.x == 0 && q.y == 0 && q.z == 0 && q.w == 0;
}

// Eigen's constructor takes w first, while the pose quaternion lists it last. Normalizing keeps a
// quaternion that is slightly off unit length from scaling the result. Callers test isAllZero
// first, because a zero quaternion describes no rotation.
Eigen::Matrix3d rotationOf(const velmora::Quaternion &q) {
    return Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized().toRotationMatrix();
}

double coordinate(const velmora::Vector3d &v, int axis) {
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
}

double coordinate(const Eigen::Vector3d &v, int axis) {
    return v(axis);
}

// One panel: its place in the target, the plotted axes (0 x, 1 y, 2 z; a
// horizontal, b vertical) and the window it shows, in metres.
struct Panel {
    cv::Rect area;
    int a = 0;
    int b = 1;
    double x0 = 0, x1 = 0, y0 = 0, y1 = 0;

    double rx() const { return x1 - x0; }
    double ry() const { return y1 - y0; }
    // The smaller ratio serves both axes, so the whole window fits and a metre has the same length
    // in both directions. The extents are divisors and must not be zero; drawPoseView makes its
    // windows at least 2 m wide.
    double scale() const { return std::min((area.width - 2 * kMargin) / rx(), (area.height - 2 * kMargin) / ry()); }

    // Pixel position within the panel (not rounded); screen y grows
    // downwards.
    cv::Point2d map(double va, double vb) const {
        const double s = scale();
        // The axis with room to spare is centred. For a 440 x 240 area and a window of 10 x 4 m,
        // 400 x 200 pixels are usable and the scale is min(40, 50) = 40. The 4 m take 160 pixels,
        // so 20 remain above and below, and the top left window corner (x0, y1) lands on (20, 40).
        const double x = s * va + ((area.width - 2 * kMargin) - rx() * s) / 2 - s * x0 + kMargin;
        const double y = s * y1 + ((area.height - 2 * kMargin) - ry() * s) / 2 + kMargin - s * vb;
        return {x, y};
    }
    cv::Point2d map(const velmora::Vector3d &p) const { return map(coordinate(p, a), coordinate(p, b)); }

    // 1 up to 11 m, else the smallest power of ten u with the extent at
    // most 11 u.
    long long scaleUnit() const {
        const double extent = std::max(rx(), ry());
        long long unit = 1;
        if (extent <= 11) return unit;
        // An extent of 12 m stays at 10, and 250 m exceeds 110 and moves on to 100. Beyond 11 m
        // the scale bar therefore spans between about a eleventh and ten elevenths of the larger
        // extent.
        unit = 10;
        while (extent > 11.0 * static_cast<double>(unit)) unit *= 10;
        return unit;
    }
};

cv::Point pixel(const cv::Point2d &p) {
    return cv::Point(cvRound(p.x), cvRound(p.y));
}

void line(cv::Mat &target, const cv::Point2d &a, const cv::Point2d &b, const cv::Scalar &color, int thickness) {
    cv::line(target, pixel(a), pixel(b), color, thickness, cv::LINE_8);
}

void headingLine(cv::Mat &target, const Panel &panel, const cv::Point2d &p, const velmora::Quaternion &q,
    const cv::Scalar &color, int thickness) {
    if (isAllZero(q)) return;
    // The heading is the pose's local z axis in world coordinates, projected onto the panel's two
    // axes. The line shortens as that axis leaves the panel's plane: pointing straight up it
    // vanishes in an x-y panel and has its full 30 pixels in an x-z panel.
    const Eigen::Vector3d c = rotationOf(q) * Eigen::Vector3d::UnitZ();
    const cv::Point2d end(p.x + kHeadingLength * coordinate(c, panel.a), p.y - kHeadingLength * coordinate(c, panel.b));
    line(target, p, end, color, thickness);
}

// The corners are offsets in pixels, not metres, so the symbol keeps its size at any zoom. With
// the identity orientation it is a 15 x 30 rectangle in an x-y panel and a flat 15 pixel line in
// an x-z panel. A pose without orientation, such as a GNSS fix, gets a circle instead.
void deviceOutline(cv::Mat &target, const Panel &panel, const cv::Point2d &p, const velmora::Quaternion &q,
    const cv::Scalar &color) {
    if (isAllZero(q)) {
        cv::circle(target, pixel(p), 10, color, 1, cv::LINE_8);
        return;
    }
    // A 15 x 30 pixel device, turned with the pose.
    const Eigen::Vector3d corners[4] = {{7.5, 15, 0}, {7.5, -15, 0}, {-7.5, -15, 0}, {-7.5, 15, 0}};
    const Eigen::Matrix3d rotation = rotationOf(q);
    cv::Point2d points[4];
    for (int k = 0; k < 4; ++k) {
        const Eigen::Vector3d c = rotation * corners[k];
        points[k] = cv::Point2d(p.x + coordinate(c, panel.a), p.y - coordinate(c, panel.b));
    }
    for (int k = 0; k < 4; ++k) line(target, points[k], points[(k + 1) % 4], color, 1);
}

void covarianceEllipse(cv::Mat &target, const Panel &panel, const cv::Point2d &p, const velmora::Matrix3d &covariance) {
    // The panel's two axes select the 2 x 2 block of the covariance, so the x-z panel shows the
    // vertical uncertainty. The matrix header below wraps this local array without copying it.
    const double block[4] = {covariance[panel.a][panel.a], covariance[panel.a][panel.b], covariance[panel.b][panel.a],
        covariance[panel.b][panel.b]};
    cv::Mat values, vectors;
    // Largest eigenvalue first.
    cv::eigen(cv::Mat(2, 2, CV_64F, const_cast<double *>(block)), values, vectors);
    const double s = panel.scale();
    // The square roots of the eigenvalues are standard deviations, which makes this a one-sigma
    // ellipse. Rounding can leave a tiny negative eigenvalue, which is clamped before the root.
    // Variances of 4 and 1 square metres at 10 pixels per metre give half axes of 20 and 10
    // pixels.
    const double l1 = std::max(0.0, values.at<double>(0));
    const double l2 = std::max(0.0, values.at<double>(1));
    // OpenCV stores eigenvectors as rows, so row 0 is the direction of the larger half axis.
    const double e1 = vectors.at<double>(0, 0);
    const double e2 = vectors.at<double>(0, 1);
    const double a1 = std::sqrt(l1) * s;
    const double a2 = std::sqrt(l2) * s;
    // Infinity has no int value, so such an ellipse is left out before the casts below.
    if (!std::isfinite(a1) || !std::isfinite(a2)) return;
    // OpenCV's angles turn clockwise on the screen because y grows downwards, hence the minus
    // sign. A main axis along (1, 1) gives -45 degrees and is drawn rising to the right.
    const double angle = -std::atan2(e2, e1) * 180.0 / M_PI;
    cv::ellipse(target, pixel(p), cv::Size(static_cast<int>(a1), static_cast<int>(a2)), angle, 0, 360, kMidGrey, 1,
        cv::LINE_8);
}

// The trail, skipping points within 4 pixels of the last joined one.
void trail(cv::Mat &target, const Panel &panel, const std::vector<velmora::Pose> &poses, const cv::Scalar &color,
    int thickness) {
    // Needs a non-empty trail, which drawPanel checks before the call.
    cv::Point2d last = panel.map(poses.front().position);
    for (std::size_t k = 1; k < poses.size(); ++k) {
        const cv::Point2d p = panel.map(poses[k].position);
        const cv::Point2d d = p - last;
        // The last joined point stays where it is while points are skipped, so slow motion adds up
        // instead of being lost. With points 3 pixels apart on a straight line, the first is
        // skipped (9 <= 16) and the second is joined (36 > 16).
        if (d.x * d.x + d.y * d.y <= kMinTrailStepSquared) continue;
        line(target, last, p, color, thickness);
        last = p;
    }
}

cv::Scalar colorOf(const api::PoseTrailStyle &style) {
    return cv::Scalar(style.color[0], style.color[1], style.color[2], style.color[3]);
}

cv::Scalar pointFeatureColor(int kind) {
    switch (kind) {
    case 0: return kMidGrey;
    case 2: return cv::Scalar(0, 128, 0);
    case 3: return cv::Scalar(180, 190, 128);
    case 4: return cv::Scalar(170, 0, 0);
    case 5: return cv::Scalar(0, 0, 255);
    default: return kBlack;
    }
}

// The pose of a trail at time t: its first sample not earlier, else its
// first sample.
const velmora::Pose &poseAt(const std::vector<velmora::Pose> &poses, double t) {
    for (const velmora::Pose &pose : poses) {
        if (pose.time >= t) return pose;
    }
    return poses.front();
}

// What the three panels share during one call of drawPoseView. The references point to that
// function's local copies and to the caller's output, so a Scene must not outlive the call. The
// current time counts from source 0's first pose, like the times in the histories, once source 0
// has poses.
struct Scene {
    const Histories &histories;
    const api::PoseTrailStyles &styles;
    const velmora::VioOutput &output;
    double currentTime = 0;
    int thickness = 1;

    bool isVisible(int id) const {
        auto it = styles.bySource.find(id);
        return it != styles.bySource.end() && it->second.visible;
    }
    const std::vector<velmora::Pose> &samples(int id) const {
        // An empty static trail lets a source without history be returned by reference like the
        // others.
        static const std::vector<velmora::Pose> none;
        auto it = histories.find(id);
        return it == histories.end() ? none : it->second;
    }
    bool anyVisible() const {
        for (const auto &[id, style] : styles.bySource) {
            if (style.visible) return true;
        }
        return false;
    }
};

void drawPanel(cv::Mat &target, const Panel &panel, const Scene &scene) {
    if (!scene.anyVisible()) return;
    // This header shares the target's pixels but has its own origin and bounds, so the positions
    // from Panel::map fit directly and drawing is clipped to the panel.
    cv::Mat area = target(panel.area);
    const velmora::VioOutput &output = scene.output;
    const bool ownVisible = scene.isVisible(0);

    // The output's own trail, pose and point features are plotted without any alignment. That fits
    // because source 0 is not moved when it is the reference, and is hidden when a GNSS track is.
    if (ownVisible) {
        const std::vector<velmora::Pose> &poseTrail = output.poseTrail;
        for (std::size_t k = 1; k < poseTrail.size(); ++k) {
            line(area, panel.map(poseTrail[k - 1].position), panel.map(poseTrail[k].position), kRed, 1);
        }
        for (const velmora::Pose &pose : poseTrail) {
            headingLine(area, panel, panel.map(pose.position), pose.orientation, kMidGrey, 1);
        }
    }

    // Descending ids, so that the engine's own track ends on top.
    for (auto it = scene.styles.bySource.rbegin(); it != scene.styles.bySource.rend(); ++it) {
        const int id = it->first;
        const api::PoseTrailStyle &style = it->second;
        const std::vector<velmora::Pose> &poses = scene.samples(id);
        if (!style.visible || poses.empty()) continue;
        const cv::Scalar color = colorOf(style);
        trail(area, panel, poses, color, scene.thickness);
        // Source 0 gets its marker further down, from the latest output instead of a history
        // sample.
        if (id == 0) continue;
        const velmora::Pose &current = poseAt(poses, scene.currentTime);
        const cv::Point2d p = panel.map(current.position);
        headingLine(area, panel, p, current.orientation, color, scene.thickness);
        deviceOutline(area, panel, p, current.orientation, color);
        if (id == 2 && output.globalPose) covarianceEllipse(area, panel, p, output.globalPose->enuPositionCovariance);
    }

    if (ownVisible && !scene.samples(0).empty()) {
        const cv::Point2d p = panel.map(output.pose.position);
        covarianceEllipse(area, panel, p, output.positionCovariance);
        headingLine(area, panel, p, output.pose.orientation, kWhite, scene.thickness);
        deviceOutline(area, panel, p, output.pose.orientation, kBlack);
    }

    const long long unit = panel.scaleUnit();
    const double x = area.cols - 2 * kMargin;
    const double yCentre = (area.rows - 2 * kMargin) / 2 + kMargin;
    // Half the length of the scale unit in pixels, so the bar measures one unit from end to end:
    // 10 m at 8 pixels per metre make a bar of 80 pixels.
    const double half = static_cast<double>(unit) * panel.scale() / 2;
    line(area, {x, yCentre - half}, {x, yCentre + half}, kBlack, 1);
    line(area, {x - 10, yCentre - half}, {x + 10, yCentre - half}, kBlack, 1);
    line(area, {x - 10, yCentre + half}, {x + 10, yCentre + half}, kBlack, 1);
    // A bar without a number stands for 1 m.
    if (unit >= 10) {
        cv::putText(area, std::to_string(unit), pixel({x, yCentre}), cv::FONT_HERSHEY_PLAIN, 1.0, kBlack, 1,
            cv::LINE_8);
    }

    if (ownVisible) {
        for (const velmora::PointFeature &feature : output.pointFeatures) {
            const int radius = feature.kind == 5 ? 0 : 2;
            cv::circle(area, pixel(panel.map(feature.position)), radius, pointFeatureColor(feature.kind), 1,
                cv::LINE_8);
        }
    }
}

void drawBiasBars(cv::Mat &target, int top, const api::ImuBiasMeans &biases, int thickness) {
    struct Group {
        int x;
        velmora::Vector3d mean;
        velmora::Vector3d reference;
        double factor;
        cv::Scalar color;
    };
    const Group groups[3] = {
        {10, biases.accelerometerAdditive, {0, 0, 0}, 1000, cv::Scalar(0, 0, 255)},
        {20, biases.accelerometerTransform, {1, 1, 1}, 20000, cv::Scalar(0, 255, 0)},
        {30, biases.gyroscopeAdditive, {0, 0, 0}, 5000, cv::Scalar(255, 0, 0)},
    };
    for (const Group &group : groups) {
        for (int j = 0; j < 3; ++j) {
            // Bars show the deviation from an ideal sensor, 0 for additive terms and 1 for the
            // transform, enlarged to a visible size. An additive accelerometer bias of 0.05 gives
            // 50 pixels and a transform mean of 1.002 gives 40. Positive values extend downwards
            // from the top row, negative ones upwards.
            const double value = (coordinate(group.mean, j) - coordinate(group.reference, j)) * group.factor;
            if (!std::isfinite(value)) continue;
            const double x = group.x + 3 * j;
            line(target, {x, static_cast<double>(top)}, {x, top + value}, group.color, thickness);
        }
    }
}

} // namespace

void alignTrail(std::vector<velmora::Pose> &source, const std::vector<velmora::Pose> &reference) {
    if (source.empty() || reference.empty()) return;
    const double begin = std::max(source.front().time, reference.front().time);
    const double end = std::min(source.back().time, reference.back().time);
    std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> pairs; // (reference, source)
    auto firstNotEarlier = source.begin();
    for (const velmora::Pose &r : reference) {
        if (!(r.time > begin && r.time < end)) continue;
        firstNotEarlier = std::lower_bound(firstNotEarlier, source.end(), r.time,
            [](const velmora::Pose &pose, double t) { return pose.time < t; });
        if (firstNotEarlier == source.end()) break;
        const velmora::Vector3d &p = r.position;
        const velmora::Vector3d &q = firstNotEarlier->position;
        pairs.push_back({Eigen::Vector3d(p.x, p.y, p.z), Eigen::Vector3d(q.x, q.y, q.z)});
    }
    if (pairs.empty()) return;

    Eigen::Vector3d referenceCentroid = Eigen::Vector3d::Zero();
    Eigen::Vector3d sourceCentroid = Eigen::Vector3d::Zero();
    for (const auto &[r, s] : pairs) {
        referenceCentroid += r;
        sourceCentroid += s;
    }
    referenceCentroid /= static_cast<double>(pairs.size());
    sourceCentroid /= static_cast<double>(pairs.size());

    // Mean direction of the per-pair angles arg((r - cR) / (s - cS)) in the
    // horizontal plane; a pair at a centroid has no direction.
    double sumSin = 0;
    double sumCos = 0;
    int used = 0;
    for (const auto &[r, s] : pairs) {
        const Eigen::Vector2d dr = (r - referenceCentroid).head<2>();
        const Eigen::Vector2d ds = (s - sourceCentroid).head<2>();
        const double norm = ds.squaredNorm();
        // Complex division of the horizontal offsets, whose argument is the turn from source to
        // reference: dr = (0, 1) and ds = (1, 0) give re = 0, im = 1 and so 90 degrees
        // counterclockwise. A source point on its centroid makes the norm zero, and the non-finite
        // quotient is skipped.
        const double re = (dr.x() * ds.x() + dr.y() * ds.y()) / norm;
        const double im = (dr.y() * ds.x() - dr.x() * ds.y()) / norm;
        if (!std::isfinite(re) || !std::isfinite(im)) continue;
        const double angle = std::atan2(im, re);
        // Directions are averaged instead of angles, so that the wrap at 180 degrees does no harm:
        // 179 and -179 average to a half turn, not to 0.
        sumSin += std::sin(angle);
        sumCos += std::cos(angle);
        ++used;
    }
    // A single pair coincides with its own centroids and yields no angle, which leaves a pure
    // shift.
    const double angle = used > 0 ? std::atan2(sumSin / used, sumCos / used) : 0.0;
    const Eigen::Quaterniond turn(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()));
    const Eigen::Matrix3d rotation = turn.toRotationMatrix();

    for (velmora::Pose &pose : source) {
        const Eigen::Vector3d p(pose.position.x, pose.position.y, pose.position.z);
        // Height is shifted along with the horizontal position, but tilt and scale stay as they
        // were.
        const Eigen::Vector3d moved = rotation * (p - sourceCentroid) + referenceCentroid;
        pose.position = {moved.x(), moved.y(), moved.z()};
        if (isAllZero(pose.orientation)) continue;
        const velmora::Quaternion &q = pose.orientation;
        // The turn is multiplied from the left because it acts in world coordinates, as it does on
        // the positions.
        const Eigen::Quaterniond turned = turn * Eigen::Quaterniond(q.w, q.x, q.y, q.z);
        pose.orientation = {turned.x(), turned.y(), turned.z(), turned.w()};
    }
}

void drawPoseView(cv::Mat &target, const velmora::VioOutput *latest, api::PoseHistoryHandler &history, bool thickLines) {
    if (!latest) return;
    Histories histories = history.getHistories();
    api::PoseTrailStyles styles = history.getStyles();
    if (histories.find(0) == histories.end()) util::fatal("Pose view: the pose history has no source 0.");
    auto ownStyle = styles.bySource.find(0);
    if (ownStyle == styles.bySource.end()) util::fatal("Pose view: the pose history has no style for source 0.");
    // Alignment may hide source 0 for this drawing. The saved flag is put back before the styles
    // are written, so the hiding does not last.
    const bool ownVisibleBefore = ownStyle->second.visible;
    bool writeBack = false;

    // Captures by reference, so it also reflects later changes to the styles: once source 0 is
    // hidden below, it drops out of the alignment, the box and the choice of the followed source.
    auto visibleWithSamples = [&](int id) {
        auto style = styles.bySource.find(id);
        auto poses = histories.find(id);
        return style != styles.bySource.end() && style->second.visible && poses != histories.end() &&
               !poses->second.empty();
    };

    const std::vector<velmora::Pose> &own = histories[0];
    if (!own.empty()) {
        // Copied before the loop, because the loop shifts source 0's own times too. If source 0
        // starts at 100 s, an external pose from 98 s ends up at -2 s.
        const double t0 = own.front().time;
        for (auto &[id, poses] : histories) {
            if (poses.empty()) continue;
            auto style = styles.bySource.find(id);
            if (style != styles.bySource.end() && !style->second.present) {
                style->second.present = true;
                writeBack = true;
            }
            for (velmora::Pose &pose : poses) pose.time -= t0;
        }
        // Creates an empty trail for each styled source that has none. The reference `own` stays
        // valid, since inserting into a std::map does not move other elements.
        for (const auto &[id, style] : styles.bySource) histories[id];

        const velmora::Vector3d &first = own.front().position;
        const velmora::Vector3d &last = own.back().position;
        const double dx = last.x - first.x, dy = last.y - first.y, dz = last.z - first.z;
        // A direction needs some motion: more than 1 m between the first and last pose, or more
        // than 5 s of track. Once realigned is set this test no longer matters, but the alignment
        // itself is repeated per drawing, because the copies arrive unaligned.
        const bool established = dx * dx + dy * dy + dz * dz > 1 || own.back().time - own.front().time > 5;

        if (!styles.realignmentDisabled && (styles.realigned || established)) {
            int reference = -1;
            if (visibleWithSamples(2)) {
                // RTK fixes (8) are preferred over plain GPS (7) when both are visible and have
                // samples.
                for (int gnss : {8, 7}) {
                    if (histories[gnss].empty()) continue;
                    // A style with colour 0, no label, visible, not present.
                    api::PoseTrailStyle &style = styles.bySource[gnss];
                    if (!style.visible) continue;
                    reference = gnss;
                    break;
                }
            }
            std::vector<int> toAlign;
            if (reference >= 0) {
                // The GNSS-fused track stands in for the engine's.
                styles.bySource[0].visible = false;
                for (const auto &[id, poses] : histories) {
                    // Source 2 stays in place, as its positions are already east-north-up like the
                    // fixes.
                    if (id != 2 && visibleWithSamples(id)) toAlign.push_back(id);
                }
            } else {
                reference = 0;
                for (const auto &[id, poses] : histories) {
                    if (visibleWithSamples(id)) toAlign.push_back(id);
                }
            }
            if (!styles.realigned) writeBack = true;
            styles.realigned = true;
            for (int id : toAlign) {
                if (id != reference) alignTrail(histories[id], histories[reference]);
            }
        }
    }

    const int W = target.cols;
    const int H = target.rows;
    // With H = 600 the top panel covers rows 0 to 299 and the bottom panels rows 400 to 599. The
    // bias bars start at row 200.
    const int T = 2 * H / 3;
    target.setTo(kMidGrey);

    // The box around every visible source, 1 m wider on each side.
    double minX = std::numeric_limits<double>::infinity(), maxX = -minX, minY = minX, maxY = -minX;
    bool ranges = false;
    for (const auto &[id, poses] : histories) {
        if (!visibleWithSamples(id)) continue;
        ranges = true;
        for (const velmora::Pose &pose : poses) {
            minX = std::min(minX, pose.position.x);
            maxX = std::max(maxX, pose.position.x);
            minY = std::min(minY, pose.position.y);
            maxY = std::max(maxY, pose.position.y);
        }
    }
    // Without a visible sample the box is still infinite and there is no source to follow, so the
    // panels are skipped; the separators and bias bars are drawn regardless.
    if (ranges) {
        // The extra metre also keeps the window from collapsing when there is a single point.
        minX -= 1, maxX += 1, minY -= 1, maxY += 1;
        // Side of the two following windows: a twentieth of the box's larger side but at least 3
        // m. A 100 m box gives 5 m, a 40 m box gives 3 m.
        const double followStep = std::max(3.0, std::max(maxX - minX, maxY - minY) / 20);
        std::optional<int> followed;
        for (int id : {0, 2}) {
            if (!followed && visibleWithSamples(id)) followed = id;
        }
        // Falls back to the lowest visible id. One exists, because the box above was built from
        // the same condition.
        for (const auto &[id, poses] : histories) {
            if (!followed && visibleWithSamples(id)) followed = id;
        }
        const velmora::Pose &current = histories[*followed].back();

        Scene scene{histories, styles, *latest, current.time, 1 + (thickLines ? 1 : 0)};
        const double half = followStep / 2;
        Panel top{cv::Rect(0, 0, W, H / 2), 0, 1, minX, maxX, minY, maxY};
        Panel bottomLeft{cv::Rect(0, T, W / 2, H - T), 0, 1, current.position.x - half, current.position.x + half,
            current.position.y - half, current.position.y + half};
        Panel bottomRight{cv::Rect(W / 2, T, W / 2, H - T), 0, 2, current.position.x - half, current.position.x + half,
            current.position.z - half, current.position.z + half};
        for (const Panel *panel : {&top, &bottomLeft, &bottomRight}) drawPanel(target, *panel, scene);
    }
    const double middle = W / 2;
    line(target, {middle, static_cast<double>(H)}, {middle, static_cast<double>(T)}, kDarkGrey, 1);
    line(target, {static_cast<double>(W), static_cast<double>(T)}, {0, static_cast<double>(T)}, kDarkGrey, 1);
    drawBiasBars(target, T / 2, api::biasMeansOf(*latest), 1 + (thickLines ? 1 : 0));

    styles.bySource[0].visible = ownVisibleBefore;
    if (writeBack) history.setStyles(styles);
}

} // namespace api_visualization_helpers
