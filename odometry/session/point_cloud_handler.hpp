#ifndef VELMORA_ODOMETRY_SESSION_POINT_CLOUD_HANDLER_HPP
#define VELMORA_ODOMETRY_SESSION_POINT_CLOUD_HANDLER_HPP

// The depth and point services beside the filter in the back end: the
// stereo depth map of a frame set, depths of the tracker's features sampled
// from that map, the coloured point cloud of a frame's depth map, the
// motion-compensated point cloud of a lidar scan, the output's point
// features (track points in the world frame), the publication of these
// clouds to a connected debug observer, and the projection of SLAM map
// points into the tracking cameras for the frame visualisation.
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
// The lidar cloud reads the filter's trail through the VIO adapter itself.
//
// Used on the back end's thread only; scratch buffers make it non-re-entrant.

#include "odometry/odometry_output.hpp"
#include "tracker/feature.hpp"

#include <absl/functional/function_ref.h>
#include <Eigen/Core>

#include <memory>
#include <vector>

namespace util {
struct LidarSample;
struct PointCloud;
} // namespace util

namespace tracker {
class Camera;
class Frame;
class FrameSet;
} // namespace tracker

namespace odometry {

class DebugObserver;
class TrackStore;
class VioAdapter;
struct Parameters;

class PointCloudHandler {
public:
    using WorldToCamera = absl::FunctionRef<Eigen::Matrix4d(const Eigen::Matrix4d &imuToCamera)>;
    using FeaturePoint = absl::FunctionRef<bool(int trackId, Eigen::Vector3d &worldPoint)>;

    // Queued lidar scans, oldest first.
    using LidarSamples = std::vector<std::shared_ptr<util::LidarSample>>;

    virtual ~PointCloudHandler();

    // Refills `out` from one lidar scan, in the frame of `target`.
    //
    // Scans first leave the front of `samples`: with a negative time all but
    // the newest, otherwise those that ended before `time` while another
    // follows. The front scan is then taken unless it has no points or the
    // trail is empty (it stays queued), and removed once processed.
    //
    // Points are kept every lidarStride-th column (a Hesai PandarXT-32 scan is
    // read as 32 rings of 2000 columns, index column * 32 + ring; other kinds
    // as one ring), when valid, within stereoPointCloudMinDepth and
    // stereoPointCloudMaxDepth of the sensor (limits below or at 0 are off)
    // and outside the excluded sector (lidarExcludedSector: start and end
    // azimuth in degrees and a radius in metres; fewer than three values: no
    // sector). With pointCloudNormalsEnabled (Hesai only) each point gets the
    // normal of its grid neighbourhood and is dropped when it has none.
    // Every point is moved with the device's pose at its own capture time:
    // world point = IMU-to-world(t) * lidarToImu * scan point, the pose
    // interpolated along the trail (linearly in position, by the shorter arc
    // in orientation) once per 0.5 ms of scan time, then mapped by `target`
    // (for instance a camera's world-to-camera matrix). Points before the
    // oldest trail pose are dropped; the scan is cut, with the warning "Lidar
    // times past current pose time", where it passes the filter's current
    // time. Output points follow their capture times; with
    // lidarIntensityColors each is grey by its intensity.
    //
    // With a debug observer the cloud is published (kind 0) and then the raw
    // scan, every point placed with the trail pose nearest to `time` (kind 1).
    //
    // A scan of a kind calibration.json has no imuToLidar for is removed and
    // std::runtime_error thrown.
    virtual void computeLidarPointCloud(const VioAdapter &adapter, LidarSamples &samples, util::PointCloud &out,
        unsigned frameNumber, double time, const Eigen::Matrix4d &target) = 0;

    // With computeStereoPointCloud: colours the point cloud of the frame set's
    // depth (its first whole-set image's, else tracking frame 0's depth
    // frame) from the colour picture beside it (the image's colour frame or
    // grey image, or tracking frame 0's bitmap), projecting each point with
    // tracking frame 0's camera. Points that do not project into the picture
    // are black. The colours are stored in the depth frame's own cloud and,
    // with a debug observer, the cloud is published (kind 0); without depth
    // an empty cloud is published. Throws std::out_of_range without tracking
    // frames.
    virtual void computeDepthPointCloud(
        tracker::FrameSet &frameSet, const std::vector<tracker::Frame *> &trackingFrames) = 0;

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

    // The parameters are referenced and must outlive the handler. With
    // useLidar and pointCloudNormalsEnabled, a calibrated lidar of a kind
    // other than Hesai PandarXT-32 throws std::invalid_argument: normals need
    // the Hesai scan grid.
    static std::unique_ptr<PointCloudHandler> create(const Parameters &parameters);
};

// Refuses, with std::invalid_argument naming the switch at fault, depth and
// point-cloud switches that could only run without effect:
// keyframeStereoDepth without useStereo; keyframeStereoDepth or
// stereoDepthForTracks without rectified images (useRectification or
// inputsRectified), as block matching searches along image rows; and
// keyframeStereoDepth or computeStereoPointCloud without useSlam, as both
// serve SLAM key frames. Engine building calls it before anything runs.
void checkPointCloudSwitches(const Parameters &parameters);

// Projects world points (SLAM map points) into every tracking camera:
// perFrame gets one list per tracking frame, each with one pixel per point in
// point order, (-1, -1) where the camera model refuses the point (behind the
// camera, outside its field of view).
void projectMapPoints(PointCloudHandler::WorldToCamera worldToCamera,
    const std::vector<tracker::Frame *> &trackingFrames, const std::vector<Eigen::Vector3d> &mapPoints,
    std::vector<std::vector<tracker::Feature::Point>> &perFrame);

} // namespace odometry

#endif
