#ifndef VELMORA_ODOMETRY_POINT_CLOUD_HANDLER_HPP
#define VELMORA_ODOMETRY_POINT_CLOUD_HANDLER_HPP

// The depth and point services beside the filter in the back end: the
// stereo depth map of a frame set, depths of the tracker's features sampled
// from that map, the output's point features (track points in the world
// frame), their publication to a connected debug observer, and the
// projection of SLAM map points into the tracking cameras for the frame
// visualisation.
//
// The estimator is read through two small seams that the back end fills from
// its VIO adapter, after updating the adapter's camera records for the
// current tracking frames:
//  - WorldToCamera: the world-to-camera matrix of the filter's current pose
//    for a camera's IMU-to-camera matrix (the adapter's current camera pose);
//  - FeaturePoint: a track's world point within the configured distance
//    limits, without triangulating (the adapter's feature point with limits
//    and no triangulation); false when the track has none.
//
// Used on the back end's thread only; scratch buffers make it non-re-entrant.

#include "odometry/odometry_output.hpp"
#include "tracker/feature.hpp"

#include <absl/functional/function_ref.h>
#include <Eigen/Core>

#include <memory>
#include <vector>

namespace tracker {
class Camera;
class Frame;
class FrameSet;
} // namespace tracker

namespace odometry {

class DebugObserver;
class TrackStore;
struct Parameters;

class PointCloudHandler {
public:
    using WorldToCamera = absl::FunctionRef<Eigen::Matrix4d(const Eigen::Matrix4d &imuToCamera)>;
    using FeaturePoint = absl::FunctionRef<bool(int trackId, Eigen::Vector3d &worldPoint)>;

    virtual ~PointCloudHandler();

    // The stereo depth map of the frame set: from its first whole-set image
    // and the second beside it when it has both, otherwise from its first
    // two tracking frames (a rectified pair with a disparity-to-depth
    // matrix; anything else is left without depth).
    virtual void computeStereoDepth(tracker::FrameSet &frameSet) = 0;

    // With stereoDepthForTracks, rectified images (useRectification or
    // inputsRectified) and at least two tracking frames: computes the stereo
    // depth and gives every feature tracked in this frame set (first
    // observation valid) the distance along its ray at its first-camera
    // pixel, negative where the map has none. Other features keep their
    // depth.
    virtual void computeFeatureDepths(tracker::FrameSet &frameSet, const std::vector<tracker::Frame *> &trackingFrames,
        std::vector<tracker::Feature> &features) = 0;

    // Refills `out` with one point feature (status 1) per track that entry 0
    // of the track store sees in camera 0, whose pixel the camera model
    // unprojects and which has a world point; tracks without a stored point
    // are never triangulated here. Sorted by track id. `worldToCamera` is
    // tracking frame 0's world-to-camera matrix, `camera` its camera. With a
    // debug observer the points are published as a cloud in that camera,
    // coloured from the frame set's first image (tracking frame 0's image
    // when it has none).
    virtual void computePointFeatures(const Eigen::Matrix4d &worldToCamera, FeaturePoint featurePoint,
        const TrackStore &trackStore, const tracker::Camera &camera,
        const std::vector<tracker::Frame *> &trackingFrames, const tracker::FrameSet &frameSet,
        std::vector<PointFeature> &out) = 0;

    // Null disconnects; the observer must outlive its connection.
    virtual void setDebugAPI(DebugObserver *debug) = 0;

    // The parameters are referenced and must outlive the handler.
    static std::unique_ptr<PointCloudHandler> create(const Parameters &parameters);
};

// Projects world points (SLAM map points) into every tracking camera:
// perFrame gets one list per tracking frame, each with one pixel per point in
// point order, (-1, -1) where the camera model refuses the point (behind the
// camera, outside its field of view).
void projectMapPoints(PointCloudHandler::WorldToCamera worldToCamera,
    const std::vector<tracker::Frame *> &trackingFrames, const std::vector<Eigen::Vector3d> &mapPoints,
    std::vector<std::vector<tracker::Feature::Point>> &perFrame);

} // namespace odometry

#endif
