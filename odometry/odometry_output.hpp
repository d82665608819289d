#ifndef VELMORA_ODOMETRY_ODOMETRY_OUTPUT_HPP
#define VELMORA_ODOMETRY_ODOMETRY_OUTPUT_HPP

// The odometry back end's result for one point in time, from which the API
// layer makes the public VioOutput.
//
// Frames and conventions: positions and velocities are in the world frame;
// `orientation` is the filter's world-to-IMU quaternion (w, x, y, z), so the
// IMU's local-to-world rotation is its conjugate; the angular velocity is
// the world-frame rotation rate of the IMU (the rotation vector of
// conj(current) * previous per second), which is what the API's lever-arm
// terms expect.
//
// The record is copied by value; a copy shares the point-feature and
// pose-trail lists (they come from pools and are reused once nobody refers
// to them), so whoever attaches a list clears it before filling it.

#include "odometry/absolute_input_counts.hpp"

#include <velmora/types.hpp>

#include <Eigen/Core>

#include <memory>
#include <utility>
#include <vector>

namespace odometry {

struct EnuVioOutput;
struct FrameVisualization;

// One feature point of an output.
struct PointFeature {
    int id = -1;
    // What the point is: 1 triangulated track, 2 track kept in the filter
    // state, 3 SLAM map point, 4 a track the visual gate rejected.
    int status = 0;
    // Pixel of the newest observation in the first camera; -1 when none.
    float u = -1.0f;
    float v = -1.0f;
    Eigen::Vector3d position = Eigen::Vector3d::Zero(); // world frame, m
};

struct Output {
    // One pose of the trail; a new entry is all zeros.
    struct PoseTrailPose {
        double time = 0;
        int frameId = 0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        // World-to-IMU, w first, like `orientation`.
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    };
    using PoseTrail = std::vector<PoseTrailPose>;
    using PointFeatures = std::vector<PointFeature>;

    // Time of the synchronised IMU sample that carried the frame, or a
    // trigger time (s).
    double time = 0;
    // The trigger's tag for an output made at a trigger, the frame set's
    // index for one made at a frame.
    int tag = 0;
    // Focal length of the tracking camera in pixels; -1 until the visual
    // observation intake sets it.
    float focalLength = -1.0f;
    bool stationaryVisual = false;
    bool stationaryImu = false;
    // Back-end tracking label: 0 and 1 initialising, 2 tracking, 3 lost
    // (see toTrackingStatus).
    int label = 0;
    // Present while GNSS fusion gives a pose for this output.
    std::shared_ptr<const EnuVioOutput> gnssOutput;
    // The absolute inputs the back end has applied and refused so far.
    AbsoluteInputCounts absoluteInputs;
    Eigen::Vector3f angularVelocity = Eigen::Vector3f::Zero(); // rad/s, world frame
    // Written only by the front end from its prediction (m/s^2, world frame).
    Eigen::Vector3f acceleration = Eigen::Vector3f::Zero();
    std::shared_ptr<PointFeatures> pointFeatures;
    std::shared_ptr<FrameVisualization> frameVisualization;
    // The newest SLAM result; this layer only carries it, so its type is the
    // SLAM layer's business.
    std::shared_ptr<const void> slamOutput;
    // Recent camera-trail poses, newest first.
    std::shared_ptr<PoseTrail> poseTrail;
    // Time and frame id of the current pose as a trail pose.
    double poseTime = -1.0;
    int frameId = -1;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // All zeros (no pose) until filled.
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    // Covariances and variances in physical units: m^2, (m/s)^2, (rad/s)^2,
    // (m/s^2)^2 (not the filter's scaled values).
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();
    Eigen::Vector3d gyroscopeAdditiveBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerAdditiveBias = Eigen::Vector3d::Zero();
    // Diagonal of the accelerometer scale transform.
    Eigen::Vector3d accelerometerTransform = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeAdditiveBiasVariance = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerAdditiveBiasVariance = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerTransformVariance = Eigen::Vector3d::Zero();

    Eigen::Vector3d getPosition() const { return position; }
    void setPosition(const Eigen::Vector3d &p) { position = p; }
    Eigen::Vector4d getOrientation() const { return orientation; }
    void setOrientation(const Eigen::Vector4d &q) { orientation = q; }
    Eigen::Vector3d getVelocity() const { return velocity; }
    void setVelocity(const Eigen::Vector3d &v) { velocity = v; }
    Eigen::Matrix3d getPositionCovariance() const { return positionCovariance; }
    Eigen::Matrix3d getVelocityCovariance() const { return velocityCovariance; }
    Eigen::Vector3d getGyroscopeAdditiveBias() const { return gyroscopeAdditiveBias; }
    Eigen::Vector3d getAccelerometerAdditiveBias() const { return accelerometerAdditiveBias; }
    Eigen::Vector3d getAccelerometerTransform() const { return accelerometerTransform; }
    Eigen::Vector3d getGyroscopeAdditiveBiasVariance() const { return gyroscopeAdditiveBiasVariance; }
    Eigen::Vector3d getAccelerometerAdditiveBiasVariance() const { return accelerometerAdditiveBiasVariance; }
    Eigen::Vector3d getAccelerometerTransformVariance() const { return accelerometerTransformVariance; }
    int getFrameId() const { return frameId; }
    PoseTrailPose getCurrentPoseTrailPose() const;

    void setPoseTrail(std::shared_ptr<PoseTrail> trail) { poseTrail = std::move(trail); }
    // 0 when no trail list is attached.
    int getPoseTrailSize() const;
    // Entry i of the trail; std::out_of_range ("invalid vector subscript") for
    // an index outside the list, or when no list is attached.
    double getPoseTrailTime(int i) const;
    int getPoseTrailFrameId(int i) const;
    Eigen::Vector3d getPoseTrailPosition(int i) const;
    Eigen::Vector4d getPoseTrailOrientation(int i) const;
    // Grows the attached list to at least index + 1 entries (new ones all
    // zero) and writes time, position and orientation into its last entry,
    // keeping that entry's frame id. Nothing happens without a list; a
    // negative index is out of range.
    void setPoseTrailPose(int index, double t, const Eigen::Vector3d &p, const Eigen::Vector4d &q);

private:
    const PoseTrailPose &trailEntry(int i) const;
};

// Labels 0 and 1 give INIT, 2 TRACKING, 3 LOST_TRACKING; any other label is
// fatal ("invalid label").
velmora::TrackingStatus toTrackingStatus(int label);

} // namespace odometry

#endif
