#ifndef VELMORA_ODOMETRY_SESSION_EXTERNAL_POSE_STATE_HPP
#define VELMORA_ODOMETRY_SESSION_EXTERNAL_POSE_STATE_HPP

// Absolute device poses from an outside positioning system. The state keeps
// the newest of them (at most ten, in time order), aligns the filter to the
// first usable one (its position and heading; roll and pitch stay the
// filter's, which gravity observes better than most positioning systems do)
// and afterwards feeds their positions to the filter as position
// measurements. The alignment adds the first pose's own uncertainty to the
// estimate (world_frame_uncertainty.hpp), so that later poses can correct
// it; a later pose must pass the innovation test (innovation_gate.hpp), and
// a run of refused poses long enough to mean that the outside frame moved
// aligns afresh. The SLAM hand-over takes the sample nearest to a key frame
// and turns it into a pose constraint.
//
// Frames: a sample's orientation is device-to-world (w, x, y, z), as the
// caller gave it; the filter's orientations are world-to-IMU. The device is
// the IMU (the API layer has already moved the caller's output-frame pose).
//
// Runs on the back end's thread; no locks.

#include "odometry/absolute_input_counts.hpp"
#include "odometry/external_pose_constraint.hpp"
#include "odometry/sync/sample_sync.hpp"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace tracker {
class Frame;
}

namespace odometry {

class EKF;
struct Parameters;
class TrackStore;
class VioAdapter;

class ExternalPoseState {
public:
    // Keeps a reference to the parameters, which must outlive the state.
    static std::unique_ptr<ExternalPoseState> create(const Parameters &parameters);

    virtual ~ExternalPoseState();
    // Stores the sample and, with a filter and externalPoseUpdateFilter,
    // applies it to the filter pose of the window entry nearest in time:
    // while not aligned (or always, with externalPoseAlwaysReset) as a pose
    // reset to the sample's position and heading, otherwise as a position
    // update with covariance externalPoseNoiseScale^2 times the sample's
    // (the motion between the sample's time and its entry's carried by the
    // current velocity), when it passes the innovation test.
    // Refused (counted, warned about once): a sample with a number that is
    // not finite or a covariance that is not one.
    // Dropped silently: a sample older than the newest stored one, one
    // whose horizontal uncertainty exceeds externalPoseMaxUncertainty (when
    // positive), one nearest to the window's oldest entry, and every sample
    // once aligned with resetExternalPoseOnVps.
    virtual void addSample(const SampleSync::PoseSample &sample, EKF *filter, const TrackStore &store) = 0;
    // The filter has been reset to an external pose.
    virtual bool isAligned() const = 0;
    // Clears the aligned flag and drops every stored sample.
    virtual void reset() = 0;
    // The stored sample nearest to t, removed together with every older one
    // (odometry/sync/nearest_sample.hpp); null when none is stored.
    virtual std::unique_ptr<SampleSync::PoseSample> takeNearestSample(double t) = 0;
    // What became of the samples that reached the filter.
    virtual const AbsoluteInputCount &getCounts() const = 0;
};

// Square root of the Frobenius norm of the covariance's horizontal (x, y)
// block: a length in metres when the covariance is in square metres.
double horizontalUncertainty(const Eigen::Matrix3d &covariance);

// The constraint a key frame carries for the sample (or, with fromGnss, a
// GNSS fix in the same record, which has no orientation).
//
// The sample's time x is bracketed in the adapter's trail (trail index -1
// the current pose, then the past frames newest first): with useTrailTime
// the bracket's newer member gives the constraint's time T, without it T is
// the current pose's time throughout. A sample later than T or older than
// every past frame gives an invalid record.
//
// Unless fromGnss or externalPoseOrientationConstraint is off, the sample's
// pose is carried from x to the bracket's newer pose along the odometry (the
// pose at x interpolated linearly and by slerp between the bracket's poses)
// and, without useTrailTime, moved from the IMU to tracking frame 0's
// camera; its orientation variance, scaled, fills the orientation
// covariance. Otherwise the position is the sample's own and the
// orientation variance infinite. The position covariance is the sample's
// times the squared noise scale (gnssNoiseScale or externalPoseNoiseScale).
// trackingFrames is read only for a constraint with orientation without
// useTrailTime; an empty list then throws std::out_of_range.
ExternalPoseConstraint makeExternalPoseConstraint(const SampleSync::PoseSample &sample, const VioAdapter &adapter,
    bool useTrailTime, bool fromGnss, const std::vector<tracker::Frame *> &trackingFrames,
    const Parameters &parameters);

} // namespace odometry

#endif
