#ifndef VELMORA_ODOMETRY_SESSION_COORDINATE_TRANSFORMER_HPP
#define VELMORA_ODOMETRY_SESSION_COORDINATE_TRANSFORMER_HPP

// Maps the filter's estimate (the odometry frame) into the output frame of
// the back end's outputs. The SLAM hand-over keeps two transforms up to
// date, so that outputs follow the SLAM map once SLAM corrects the odometry:
//  - poseTransform: a pose T (IMU-to-world, 4 x 4) is output as
//    poseTransform^-1 T;
//  - pointTransform: a point p is output as pointTransform (p, 1).
// Both are the identity until set; with the identity, outputs carry the
// filter's values unchanged (no round trip through matrices).
//
// The pose, its covariance and the inertial state are mapped through a
// filter of its own (one trail pose) that is overwritten from the main
// filter at every output, so the covariance follows the change of frame the
// way the filter's own resetPose moves it.
//
// Used on the back end's thread only.

#include "odometry/odometry_output.hpp"
#include "odometry/session/slam_handler.hpp"
#include "odometry/slam_records.hpp"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace odometry {

class EKF;
struct Parameters;
class TrackStore;

class CoordinateTransformer {
public:
    virtual ~CoordinateTransformer();

    // IMU-to-camera matrix of tracking frame 0, written at every frame; the
    // output's pose trail needs it.
    virtual void setImuToCamera(const Eigen::Matrix4d &imuToCamera) = 0;
    virtual bool isImuToCameraKnown() const = 0;
    // Written only by the SLAM hand-over.
    virtual void setPoseTransform(const Eigen::Matrix4d &poseTransform) = 0;
    virtual void setPointTransform(const Eigen::Matrix4d &pointTransform) = 0;
    virtual const Eigen::Matrix4d &getPoseTransform() const = 0;
    virtual const Eigen::Matrix4d &getPointTransform() const = 0;

    // Fills the pose part of an output for time t in the output frame: time,
    // the estimate of the main filter (position, orientation, velocity,
    // covariances, biases), the pose trail from the main filter's trail and
    // the store's entries (trail pose i with the time and id of entry i + 1),
    // and the motion at t:
    //  - atTrigger with t before the filter's time: the pose interpolated
    //    between the two trail poses (or the newest one and the current pose)
    //    around t, with their angular velocity; t older than the whole trail
    //    keeps the current pose;
    //  - otherwise, with two or more trail entries, the angular velocity from
    //    trail entry 1 to the current pose.
    // A non-empty trail needs the IMU-to-camera matrix and a filter time
    // (fatal assertions otherwise). Velocity and covariances are never
    // interpolated. The covariances and bias variances are in physical
    // units (the filter's divided by covarianceScale^2).
    virtual void computeOutput(double t, Output &out, bool atTrigger, const EKF &filter, const TrackStore &store) = 0;

    // The output's point features: SLAM map points first (those whose track
    // is last seen by a camera other than 0 are left out; pixel (-1, -1) when
    // the track has no recent observation; id -mapPointId for a point without
    // track), then the frame's own points whose track is no map point; every
    // position mapped by pointTransform. `out` is cleared first.
    virtual void fillPointFeatures(std::vector<PointFeature> &out, const std::vector<slam::Slam::Result::MapPoint> &slamMapPoints,
        const MapPointIndex &slamTracks, const TrackStore &store,
        const std::vector<PointFeature> &framePointFeatures) const = 0;

    // Inertial state and covariance of the one-pose filter: the estimate in
    // the output frame as of the last computeOutput.
    virtual void copyOutputState(Eigen::VectorXd &state, Eigen::MatrixXd &covariance) const = 0;

    // Keeps its own copy of the parameters (for the one-pose filter).
    static std::unique_ptr<CoordinateTransformer> create(const Parameters &parameters);
};

// Copies the filter's estimate into `out`: velocity, covariances, biases and
// their variances, position and orientation; the trail poses 1, 2, ... that
// have a track-store entry behind them (trail pose i is the frame of window
// entry i + 1, whose id and time the entry carries), newest first, into
// `trail` (cleared first) which then becomes the output's trail; and the
// angular velocity between trail pose 0 and the current pose over the time
// between window entries 1 and 0 (zero with fewer than two entries or no
// time between them). Leaves time, tag, label, flags, point features and the
// GNSS output alone. A null `trail` leaves the output without a trail.
void fillOutputFromEkf(Output &out, const EKF &filter, const TrackStore &store, std::shared_ptr<Output::PoseTrail> trail);

} // namespace odometry

#endif
