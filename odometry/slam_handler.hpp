#ifndef VELMORA_ODOMETRY_SLAM_HANDLER_HPP
#define VELMORA_ODOMETRY_SLAM_HANDLER_HPP

// The back end's hand-over to SLAM: once per processed frame it may pass a
// key-frame candidate on, feed the newest SLAM result back into the filter,
// ask that the next frame be kept in the window, and keep the output
// transforms of the coordinate transformer up to date. Its map points and
// their track table enter the visual update and the outputs' point features.
//
// This build has no SLAM stage: `useSlam` is refused at creation, and the
// hand-over applies nothing, asks for no key frame, has no map points and
// reports state 0. It queues the steps' lidar scans and makes the frame's
// depth and lidar clouds for a connected debug observer (see
// PointCloudHandler).
//
// Used on the back end's thread only.

#include "odometry/odometry_output.hpp"
#include "odometry/slam_map_point.hpp"
#include "tracker/tracking/tracker_control_output.hpp"

#include <memory>
#include <vector>

namespace tracker {
class Frame;
}

namespace odometry {

class CoordinateTransformer;
class DebugObserver;
class EKF;
class ExternalPoseState;
struct Parameters;
class PointCloudHandler;
struct SyncedSample;
class TrackStore;
class VioAdapter;
class VisualUpdate;

class SlamHandler {
public:
    virtual ~SlamHandler();

    // One frame that reached the hand-over, with the keep decision of the
    // window. True when a SLAM result was applied during the call; may set
    // requestKeyFrame for the next frame. externalPose (null without
    // external-pose fusion) gives a key frame its pose constraint.
    virtual bool handleFrame(EKF &filter, TrackStore &store, const VioAdapter &adapter,
        const std::vector<PointFeature> &framePointFeatures, ExternalPoseState *externalPose,
        VisualUpdate &visualUpdate, int qualityStatus,
        const SyncedSample &sample, const std::vector<tracker::Frame *> &trackingFrames,
        const TrackerControlOutput &trackerOutput, bool keep, bool &requestKeyFrame) = 0;
    // The newest SLAM result, only carried by outputs; empty before any.
    virtual std::shared_ptr<const void> getLatestSlamOutput() const = 0;
    // State of the last applied SLAM result, 0 before any.
    virtual int getSlamState() const = 0;
    virtual void connectDebugPublisher(DebugObserver *observer) = 0;
    // Map points (id, track, world position) and track id -> list index.
    virtual const std::vector<SlamMapPoint> &getMapPoints() const = 0;
    virtual const SlamTrackTable &getTrackTable() const = 0;

    // `useSlam` ends the process with a fatal message (no SLAM stage in this
    // build). The transformer and point-cloud handling are referenced.
    static std::unique_ptr<SlamHandler> create(
        const Parameters &parameters, CoordinateTransformer &transformer, PointCloudHandler &pointCloudHandler);
};

} // namespace odometry

#endif
