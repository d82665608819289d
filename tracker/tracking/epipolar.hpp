#ifndef VELMORA_TRACKER_TRACKING_EPIPOLAR_HPP
#define VELMORA_TRACKER_TRACKING_EPIPOLAR_HPP

// Stereo match verification against the epipolar curve: the image in camera
// B of the ray of a camera-A pixel, sampled at doubling depths. Works for any
// camera model, where straight epipolar lines do not exist.

#include <vector>

#include <Eigen/Core>

#include "codegen/parameters.hpp"
#include "tracker/feature.hpp"

namespace odometry {
struct FrameVisualization;
}

namespace tracker {

class Camera;
class Frame;

// Up to 12 pixels in camera B of the ray of pixel p of camera A, from depth
// max(0.1, nearestDepth) metres doubling outwards, stopping once consecutive
// samples are less than a pixel apart or a sample does not project.
// aToB maps camera-A coordinates to camera-B coordinates. Empty when p does
// not unproject.
void computeEpipolarCurve(const Feature::Point &p, const Camera &cameraA, const Camera &cameraB,
    const Eigen::Matrix4d &aToB, float nearestDepth, std::vector<Feature::Point> &curve);

// Whether q lies within radius of a vertex or (strictly) of a segment of the
// polyline. All in float.
bool isNearPolyline(const Feature::Point &q, const std::vector<Feature::Point> &vertices, float radius);

// For each i with both statuses valid: the pair passes when target i lies near
// the epipolar curve of source i (radius stereoEpipolarMaxDistance scaled from
// 720 pixels to frame A's shorter side). A failing pair gets status 7 in
// targetStatus, and in sourceStatus too unless allowSingle. Nothing happens
// when the threshold is 0 or less.
void epipolarCheck(const std::vector<Feature::Point> &sourcePoints, const std::vector<Feature::Point> &targetPoints,
    const Frame &frameA, const Frame &frameB, std::vector<int> &sourceStatus, std::vector<int> &targetStatus,
    const odometry::Parameters &parameters, bool allowSingle, odometry::FrameVisualization *visualization,
    std::vector<Feature::Point> &curveScratch);

// Rebuilds the visualisation's epipolar lists from the pairs whose status is
// valid (all pairs when the status list is empty).
void epipolarVisualization(const std::vector<Feature::Point> &sourcePoints,
    const std::vector<Feature::Point> &targetPoints, const Frame &frameA, const Frame &frameB,
    const std::vector<int> &status, odometry::FrameVisualization &visualization, float nearestDepth);

} // namespace tracker

#endif
