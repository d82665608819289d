#ifndef VELMORA_ODOMETRY_VISUAL_VIO_ADAPTER_HPP
#define VELMORA_ODOMETRY_VISUAL_VIO_ADAPTER_HPP

// The read-only view of the estimator that the components around the filter
// use: where the current and recent cameras are, the recent trail poses and
// their times, which past frame is nearest to a time, and where a feature
// track's point lies in the world.
//
// Indices:
//  - trail index (getTrail*): 0 the newest trail pose, -1 the filter's
//    current pose;
//  - past frame i (getFrameId): the frame of trail pose i, window entry i + 1
//    of the track store.
// Pose matrices, for a filter position p and world-to-IMU orientation q
// (w, x, y, z, used as stored):
//   IMU-to-world    = [R(q)^T | p]
//   camera-to-world = IMU-to-world * imuToCamera^-1   (general 4x4 inverse)
//   world-to-camera = imuToCamera * [R(q) | -R(q) p]
// where imuToCamera maps IMU coordinates into the camera's.
//
// Used only on the thread that runs the back end.

#include <Eigen/Core>

namespace odometry {

struct Parameters;

class VioAdapter {
public:
    // Whether the estimator has a pose worth predicting from.
    virtual bool isTracking() const = 0;
    // Camera-to-world of the current pose and of trail pose 0.
    virtual Eigen::Matrix4d getCurrentCameraMatrix(const Eigen::Matrix4d &imuToCamera) const = 0;
    virtual Eigen::Matrix4d getTrailCameraMatrix(const Eigen::Matrix4d &imuToCamera) const = 0;
    // World-to-camera of the current pose and of trail pose 0; the identity
    // while the orientation is all zeros (not yet initialised).
    virtual Eigen::Matrix4d getCurrentCameraPose(const Eigen::Matrix4d &imuToCamera) const = 0;
    virtual Eigen::Matrix4d getTrailCameraPose(const Eigen::Matrix4d &imuToCamera) const = 0;
    // World point of a feature track: its stored point, or else (with
    // allowTriangulation) a two-view triangulation at least
    // minTriangulatedDistance metres from the camera; then the distance
    // limits (each switched off when not positive). False, leaving point
    // untouched, when there is none.
    virtual bool getFeaturePoint(int trackId, bool allowTriangulation, double minTriangulatedDistance,
        double minDistance, double maxDistance, Eigen::Vector3d &point) const = 0;
    virtual int getPastFrameCount() const = 0;
    virtual Eigen::Vector3d getTrailPosition(int trailIndex) const = 0;
    // w, x, y, z, world-to-IMU.
    virtual Eigen::Vector4d getTrailOrientation(int trailIndex) const = 0;
    // Seconds.
    virtual double getTrailTime(int trailIndex) const = 0;
    // Frame id of past frame i; outside the window throws std::out_of_range.
    virtual int getFrameId(int pastFrame) const = 0;
    // Trail index of the frame nearest in time to t (the newer one on equal
    // distance); -1 for the current frame or an empty window.
    virtual int findTrailIndex(double t) const = 0;
    virtual ~VioAdapter() = default;

    // getFeaturePoint with the configured limits (minTriangulationDistance,
    // maxTriangulationDistance); triangulation only without useStereo and
    // unless noTriangulation.
    static bool getFeaturePointWithinLimits(const VioAdapter &adapter, int trackId, const Parameters &parameters,
        bool noTriangulation, Eigen::Vector3d &point);
};

} // namespace odometry

#endif
