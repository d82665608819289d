/*
 * Verifies stereo pairs by projecting the source pixel's ray into the target camera as a short
 * polyline and testing how far the target pixel lies from it. epipolarCheck does this for whole
 * lists and marks failing pairs in the status lists, while epipolarVisualization uses the same
 * sampling only to record curves for drawing. Nothing is kept between calls; results go into lists
 * that the caller owns.
 */
#include "tracker/tracking/epipolar.hpp"

#include <algorithm>

#include <Eigen/LU>

#include "core/util/logging.hpp"
#include "tracker/tracking/frame_visualization.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"

namespace tracker {
namespace {

// Doubling from 0.1 m, the twelfth sample lies at 0.1 * 2^11 = 204.8 m.
constexpr std::size_t kMaxCurvePoints = 12;
// The reference image size of stereoEpipolarMaxDistance.
constexpr float kEpipolarReferencePixels = 720.0f;

const Camera &cameraOf(const Frame &frame) {
    VELMORA_ASSERT(frame.camera != nullptr);
    return *frame.camera;
}

// Camera-A coordinates to camera-B coordinates.
Eigen::Matrix4d aToB(const Frame &frameA, const Frame &frameB) {
    // Read from right to left: the inverse takes camera A to the IMU, and the other matrix takes
    // the IMU to camera B.
    return frameB.getImuToCamera() * frameA.getImuToCamera().inverse();
}

} // namespace

void computeEpipolarCurve(const Feature::Point &p, const Camera &cameraA, const Camera &cameraB,
    const Eigen::Matrix4d &aToB, float nearestDepth, std::vector<Feature::Point> &curve) {
    curve.clear();
    curve.reserve(kMaxCurvePoints);
    Eigen::Vector3d ray;
    if (!cameraA.pixelToRay(Eigen::Vector2d(p.x, p.y), ray)) return;
    // The lower bound also keeps the loop going outwards, since a depth of 0 would stay 0 when
    // doubled.
    float depth = std::max(0.1f, nearestDepth);
    Feature::Point previous = p;
    for (std::size_t k = 0; k < kMaxCurvePoints; ++k) {
        const Eigen::Vector3d point = aToB.topLeftCorner<3, 3>() * (static_cast<double>(depth) * ray) +
            aToB.block<3, 1>(0, 3);
        Eigen::Vector2d pixel;
        // Ends the curve at the first depth that does not project. If that is the nearest one, the
        // curve stays empty.
        if (!cameraB.rayToPixel(point, pixel)) break;
        const Feature::Point sample{static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
        curve.push_back(sample);
        const float dx = sample.x - previous.x;
        const float dy = sample.y - previous.y;
        // Far samples converge to the image of the ray's direction.
        if (curve.size() >= 2 && dx * dx + dy * dy < 1.0f) break;
        depth *= 2.0f;
        previous = sample;
    }
}

bool isNearPolyline(const Feature::Point &q, const std::vector<Feature::Point> &vertices, float radius) {
    const float r2 = radius * radius;
    // Walks from the far end to the near one. The test happens before the decrement, so the
    // unsigned index ends cleanly at 0 and an empty list skips the loop.
    for (std::size_t k = vertices.size(); k-- > 0;) {
        const Feature::Point &v = vertices[k];
        const float qx = q.x - v.x;
        const float qy = q.y - v.y;
        if (qx * qx + qy * qy < r2) return true;
        if (k + 1 < vertices.size()) {
            const float sx = vertices[k + 1].x - v.x;
            const float sy = vertices[k + 1].y - v.y;
            // Position of the foot point along the segment. For v = (0, 0), next vertex (10, 0)
            // and q = (4, 3), t = 40 / 100 = 0.4 and the squared distance is 9. Coinciding
            // vertices give 0 / 0, a NaN that fails both comparisons below, leaving the vertex
            // test to decide.
            const float t = (qx * sx + qy * sy) / (sx * sx + sy * sy);
            if (t > 0.0f && t < 1.0f) {
                const float ex = qx - t * sx;
                const float ey = qy - t * sy;
                if (ex * ex + ey * ey < r2) return true;
            }
        }
    }
    return false;
}

void epipolarCheck(const std::vector<Feature::Point> &sourcePoints, const std::vector<Feature::Point> &targetPoints,
    const Frame &frameA, const Frame &frameB, std::vector<int> &sourceStatus, std::vector<int> &targetStatus,
    const odometry::Parameters &parameters, bool allowSingle, odometry::FrameVisualization *visualization,
    std::vector<Feature::Point> &curveScratch) {
    const float threshold = parameters.tracker.stereoEpipolarMaxDistance;
    if (threshold <= 0) return;
    // A threshold of 10 on a frame whose shorter side is 360 gives 360 * 10 / 720 = 5 pixels.
    const float radius =
        static_cast<float>(std::min(frameA.getWidth(), frameA.getHeight())) * threshold / kEpipolarReferencePixels;
    const Eigen::Matrix4d transform = aToB(frameA, frameB);
    const auto nearestDepth = static_cast<float>(parameters.odometry.minTriangulationDistance);
    const bool record = visualization && parameters.tracker.stereoMatchingVisualization == 3;
    for (std::size_t i = 0; i < sourcePoints.size(); ++i) {
        if (!isValidTrackStatus(sourceStatus[i]) || !isValidTrackStatus(targetStatus[i])) continue;
        computeEpipolarCurve(
            sourcePoints[i], cameraOf(frameA), cameraOf(frameB), transform, nearestDepth, curveScratch);
        // An empty curve counts as a failure, so a source pixel that cannot be projected rejects
        // the pair.
        if (!curveScratch.empty() && isNearPolyline(targetPoints[i], curveScratch, radius)) continue;
        if (record) {
            // Appends without clearing, so failures from several calls add up in the lists.
            visualization->epipolarSources.push_back(sourcePoints[i]);
            visualization->epipolarTargets.push_back(targetPoints[i]);
            visualization->epipolarCurves.push_back(curveScratch);
        }
        targetStatus[i] = TRACK_EPIPOLAR_FAILED;
        // With allowSingle the source keeps its valid status and can go on as a single-camera
        // observation.
        if (!allowSingle) sourceStatus[i] = TRACK_EPIPOLAR_FAILED;
    }
}

void epipolarVisualization(const std::vector<Feature::Point> &sourcePoints,
    const std::vector<Feature::Point> &targetPoints, const Frame &frameA, const Frame &frameB,
    const std::vector<int> &status, odometry::FrameVisualization &visualization, float nearestDepth) {
    visualization.epipolarSources.clear();
    visualization.epipolarTargets.clear();
    visualization.epipolarCurves.clear();
    const Eigen::Matrix4d transform = aToB(frameA, frameB);
    std::vector<Feature::Point> curve;
    for (std::size_t i = 0; i < sourcePoints.size(); ++i) {
        if (!status.empty() && !isValidTrackStatus(status[i])) continue;
        computeEpipolarCurve(sourcePoints[i], cameraOf(frameA), cameraOf(frameB), transform, nearestDepth, curve);
        visualization.epipolarSources.push_back(sourcePoints[i]);
        visualization.epipolarTargets.push_back(targetPoints[i]);
        // Pushed even when empty, to keep the three lists parallel.
        visualization.epipolarCurves.push_back(curve);
    }
}

} // namespace tracker
