#ifndef VELMORA_ODOMETRY_SESSION_NEXT_GEN_SESSION_HPP
#define VELMORA_ODOMETRY_SESSION_NEXT_GEN_SESSION_HPP

// The next-generation back end: the same auxiliary work as the filter
// session (tracker control, point clouds, external-pose and GNSS samples,
// tracking quality) around an estimator outside this system, reached through
// NextGenEstimator. This build contains no such estimator: the default
// factory yields none (and refuses `useSlam` with "Not built with support"),
// so engines refuse `useNextGenBackEnd` when they are built; the session
// itself runs with an estimator a caller supplies.
//
// Without an estimator every sample produces nothing (one warning). Trigger
// outputs are refused with a warning and leave the output as it was. The
// operations that need a filter (bias locking, conditioning, covariance,
// state copies) have none: the first two do nothing, the covariance is 0x0,
// the track state starts at 0 and the state copies are empty.
//
// Runs on the back end's thread; no locks.

#include "odometry/session/back_end.hpp"
#include "odometry/external_pose_constraint.hpp"
#include "tracker/tracking/tracker_control_output.hpp"

#include "core/util/point_cloud.hpp"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <vector>

namespace tracker {
class Frame;
class FrameSet;
} // namespace tracker

namespace odometry {

// What the estimator receives for a sample: the frame set (absent for an
// IMU-only sample) with its tracks, the external constraint nearest to the
// frame time, and the lidar points of the queued scans.
struct NextGenFrameInput {
    std::shared_ptr<tracker::FrameSet> frameSet;
    // The frame set's index; -1 before the first frame.
    int frameNumber = -1;
    TrackerControlOutput trackerOutput;
    // Absent (invalid) when neither an external pose nor a GNSS fix was near.
    ExternalPoseConstraint constraint;
    bool hasLidar = false;
    util::PointCloud lidarPointCloud;
    std::vector<tracker::Frame *> trackingFrames;
};

class NextGenEstimator {
public:
    struct ImuStep {
        double time = 0;
        Eigen::Vector3f gyroscope = Eigen::Vector3f::Zero();     // rad/s
        Eigen::Vector3f accelerometer = Eigen::Vector3f::Zero(); // m/s^2
        // The pose to start from (world-to-IMU w, x, y, z; the identity when
        // none was set).
        Eigen::Vector3d initialPosition = Eigen::Vector3d::Zero();
        Eigen::Vector4d initialOrientation = Eigen::Vector4d(1, 0, 0, 0);
        bool hasFrame = false;
    };

    virtual ~NextGenEstimator();
    // False when nothing more is to be done for the sample; otherwise true
    // with the predicted pose (world-to-IMU orientation w, x, y, z).
    virtual bool imuStep(const ImuStep &step, Eigen::Vector3d &position, Eigen::Vector4d &orientation) = 0;
    // True when it filled the output.
    virtual bool frameStep(const NextGenFrameInput &input, Output &out) = 0;
};

// Called once, with the first sample; may return none.
using NextGenEstimatorFactory = std::function<std::unique_ptr<NextGenEstimator>(const Parameters &)>;

// The factory of this build: no estimator; `useSlam` is a fatal error
// ("Not built with support").
std::unique_ptr<NextGenEstimator> createUnsupportedNextGenEstimator(const Parameters &parameters);

// A session over fresh resources. The parameters must outlive it.
std::unique_ptr<BackEnd> createNextGenSession(
    const Parameters &parameters, NextGenEstimatorFactory factory = createUnsupportedNextGenEstimator);
// A new session that keeps the old next-generation session's lasting state
// (initial pose, queues, newest output, debug handle); a back end of another
// kind gives fresh resources. The old one is destroyed.
std::unique_ptr<BackEnd> recreateNextGenSession(const Parameters &parameters, std::unique_ptr<BackEnd> previous,
    NextGenEstimatorFactory factory = createUnsupportedNextGenEstimator);

} // namespace odometry

#endif
