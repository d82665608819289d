#ifndef VELMORA_ODOMETRY_VISUAL_DEBUG_API_HPP
#define VELMORA_ODOMETRY_VISUAL_DEBUG_API_HPP

// The debug observer: an object of the host's that the odometry notifies with
// intermediate values. The odometry never reads anything back, so every
// operation does nothing unless the host overrides it; an observer overrides
// only what it wants to see. Calls come synchronously on the thread that runs
// the back end.
//
// Components keep a non-owning pointer to the observer, null until one is
// connected, and call it only when it is set.

#include "odometry/visual/camera_pose.hpp"
#include "odometry/sync/sample_sync.hpp"
#include "tracker/tracking/track_observer.hpp"

#include <velmora/types.hpp>

#include <Eigen/Core>

#include <array>
#include <memory>
#include <vector>

namespace tracker {
class FrameSet;
}

namespace slam {
class DebugPublisher;
}

namespace util {
class Colors;
struct PointCloud;
} // namespace util

namespace odometry {

class VioAdapter;

// Also the trackers' observer: tracker control hands it to the trackers,
// which report their track lists through onFeatureTracks when
// trackerDebugObserver is set.
class DebugObserver : public tracker::TrackObserver {
public:
    // Abstract, although every notification has a default: a host derives
    // its own observer.
    ~DebugObserver() override = 0;

    void onFeatureTracks(const std::vector<tracker::Feature> &) override {}

    virtual void publishTrackingStatus(velmora::TrackingStatus) {}
    // Start of a frame step.
    virtual void publishFrame(double /*time*/, const VioAdapter &, const tracker::FrameSet &) {}
    // End of a frame step.
    virtual void publishFrameEnd() {}
    // A track about to be triangulated: its (window entry, camera) pairs and
    // their normalized image coordinates.
    virtual void publishTrackObservations(
        const VioAdapter &, const std::vector<ObservationPair> &, const std::vector<Eigen::Vector2d> &) {}
    // World points: per-frame stereo points and Gauss-Newton iterates, and
    // the final triangulated point of a track.
    virtual void publishIntermediatePoint(const Eigen::Vector3f &) {}
    virtual void publishTriangulatedPoint(const Eigen::Vector3f &) {}
    // A track the visual update applied; arguments as publishTrackObservations.
    virtual void publishAcceptedTrack(
        const VioAdapter &, const std::vector<ObservationPair> &, const std::vector<Eigen::Vector2d> &) {}
    virtual void publishImuSample(double /*time*/, const Eigen::Vector3f & /*angularRate*/,
        const Eigen::Vector3f & /*specificForce*/) {}
    virtual void publishAngularVelocityAndAcceleration(
        const Eigen::Vector3f & /*angularVelocity*/, const Eigen::Vector3f & /*acceleration*/) {}
    // kind 1: a raw lidar scan; 0: any other cloud. colors may be null.
    virtual void publishPointCloud(int /*frameNumber*/, const util::PointCloud &, const util::Colors *, int /*kind*/) {}
    // Poses: position and world-to-IMU orientation (w, x, y, z).
    virtual void publishBackEndPose(double /*time*/, const Eigen::Vector3d &, const Eigen::Vector4d &) {}
    virtual void publishOutputPose(double /*time*/, const Eigen::Vector3d &, const Eigen::Vector4d &) {}
    // 4 x 4 matrices, row-major.
    virtual void publishInitializationPose(const std::array<float, 16> &) {}
    virtual void publishInitializationPoints(const std::vector<Eigen::Vector3f> &) {}
    virtual void publishSlamPose(const std::array<float, 16> &) {}
    virtual void publishVpsSample(const SampleSync::VpsSample &) {}
    virtual void beginSlamPoses() {}
    // The newest mesh of an applied SLAM result (opaque to odometry).
    virtual void publishSlamOutput(std::shared_ptr<const void> /*mesh*/) {}

    // The row-major single-precision form the pose calls above take.
    static std::array<float, 16> rowMajor(const Eigen::Matrix4d &m) {
        std::array<float, 16> values;
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) values[static_cast<std::size_t>(4 * r + c)] = static_cast<float>(m(r, c));
        }
        return values;
    }
};

inline DebugObserver::~DebugObserver() = default;

// The caller's handle; it must outlive the engine it is connected to.
struct DebugAPI {
    DebugObserver *observer = nullptr;
    // The host's opaque auto-exposure context; the engine hands it to its
    // auto-exposure controller when the handle is connected (null: none).
    void *autoExposureContext = nullptr;
    // The host's sink for the SLAM pipeline's internals (null: none). The
    // SLAM stage hands it to its pipeline only when the pipeline is created,
    // so it must be set before the first key frame reaches SLAM.
    slam::DebugPublisher *slamDebugPublisher = nullptr;

    // The argument selects the publisher's use; the engine asks with 1 (the
    // SLAM pipeline's) and there is no other.
    slam::DebugPublisher *getSlamDebugPublisher(int /*kind*/) const { return slamDebugPublisher; }
};

} // namespace odometry

#endif
