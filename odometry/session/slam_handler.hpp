#ifndef VELMORA_ODOMETRY_SESSION_SLAM_HANDLER_HPP
#define VELMORA_ODOMETRY_SESSION_SLAM_HANDLER_HPP

// The back end's hand-over to SLAM, called once per processed frame.
//
// With useSlam it decides which frames become key-frame candidates (every
// keyframeCandidateInterval-th frame while tracking, or every frame), holds
// each candidate back for delayFrames frames so that the filter refines the
// poses around it, then packs it with the filter's camera trail (newest
// first, with the conditional covariance of each step as its motion
// uncertainty, in physical units rather than the filter's scaled ones), the
// queued lidar points and an external-pose or GNSS constraint, and hands it
// to the SLAM stage. delayFrames + waitForResultsFrames frames after the
// candidate its result is taken up (blockingSlamResults: waiting for it;
// otherwise only once it is ready) and applied: SLAM feedback into the
// filter (fixedMap or slamFeedback), the alignment of the odometry world to
// the SLAM map (kept while it moves the camera centre by
// slamAlignmentUpdateDistance or less), the newest mesh and the map points in
// the odometry world.
//
// The hand-over never decides which frames the odometry's window keeps: it
// remembers the odometry pose of each candidate's frame (refreshed while the
// frame is in the window, the last estimate once the trail thinning dropped
// it), and SLAM's link to the previous candidate and the alignment of a
// result go through that pose where the window no longer has the frame.
// Without SLAM feedback the filter's estimates are the same with and without
// SLAM.
//
// Without useSlam it only makes the frame's depth cloud and, while a debug
// observer is connected, the newest lidar scan's cloud.
//
// A hand-over outlives resets of the back end (it lives in the session's
// resources): a new back end goes on with it after restartOdometry.
//
// Used on the back end's thread only. An exception thrown by the SLAM
// pipeline arrives with its result and is rethrown from handleFrame.

#include "odometry/slam_records.hpp"
#include "tracker/tracking/tracker_control_output.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace tracker {
class Frame;
}

namespace odometry {

class CoordinateTransformer;
struct DebugAPI;
class EKF;
class EKFVioAdapter;
class ExternalPoseState;
class GnssState;
struct Parameters;
class PointCloudHandler;
struct SessionResources;
struct SyncedSample;
class TrackStore;
class VisualUpdate;

// Candidates and pending results together never exceed this many: the input
// pool and the SLAM stage's result pools hold 100 objects each, whatever
// maxPendingSlamFrames allows.
constexpr std::size_t kMaxSlamInputsInFlight = 90;

// Throws std::invalid_argument "Invalid SLAM config: odometry.cameraTrailLength
// (%d) <= slam.delayFrames (%d) + slam.waitForResultsFrames (%d) + 1" when
// useSlam is set and the trail cannot hold a candidate until its result is
// due. Engine building calls it before anything runs.
void checkSlamTrailBudget(const Parameters &parameters);

class SlamHandler {
public:
    virtual ~SlamHandler();

    // One frame step with at least one tracking frame, after the visual
    // update and after the track store took the frame. keepFlag is the
    // session's trail-keep decision for this step; becameCandidate is
    // written (true when this frame became a key-frame candidate) and feeds
    // the session's next decision. externalPose and gnss may be null.
    // Returns true when a SLAM result was applied in this call.
    virtual bool handleFrame(EKF &filter, TrackStore &store, EKFVioAdapter &adapter, ExternalPoseState *externalPose,
        GnssState *gnss, VisualUpdate &visualUpdate, int trackingLabel, const SyncedSample &sample,
        const std::vector<tracker::Frame *> &trackingFrames, const TrackerControlOutput &trackerOutput,
        bool keepFlag, bool &becameCandidate) = 0;
    // Map points of the last applied result with positions in the odometry
    // world, and the index of those that came from an odometry track.
    virtual const std::vector<slam::Slam::Result::MapPoint> &getMapPoints() const = 0;
    virtual const MapPointIndex &getMapPointIndex() const = 0;
    // The newest mesh of an applied result; empty before any.
    virtual std::shared_ptr<const void> getLatestSlamOutput() const = 0;
    // The state of the last applied result, false before any.
    virtual bool getSlamState() const = 0;
    // The handle must outlive the hand-over; its SLAM debug publisher (when
    // it has one) goes to the SLAM stage, which hands it to the pipeline only
    // when the pipeline is created by the first candidate.
    virtual void connectDebugPublisher(DebugAPI *debugAPI) = 0;
    // The back end was reset and a new one goes on with this hand-over (its
    // SLAM map and the alignment of the outputs to it): candidates not yet
    // sent and the map points fed back belong to the old odometry (its
    // tracks) and go; the next candidate sent tells SLAM that the odometry
    // restarted.
    virtual void restartOdometry() = 0;

    // With useSlam the SLAM stage comes from the resources' SLAM factory
    // (fatal without one: the engine always hands one down) and the trail
    // budget is checked (checkSlamTrailBudget). The resources, transformer
    // and point-cloud handler are referenced.
    static std::unique_ptr<SlamHandler> create(
        SessionResources &resources, CoordinateTransformer &transformer, PointCloudHandler &pointCloudHandler);
};

} // namespace odometry

#endif
