#ifndef VELMORA_ODOMETRY_VISUAL_VISUAL_UPDATE_HPP
#define VELMORA_ODOMETRY_VISUAL_VISUAL_UPDATE_HPP

// Turns the feature tracks of the current camera frame into measurement
// updates of the filter, fuses visual-positioning (VPS) samples and feeds
// SLAM results back into the filter. Three updaters do the work, sharing the
// camera poses and projection Jacobians of camera_pose.hpp and
// visual_jacobian.hpp:
//  - the track update (track_updater.hpp): triangulated tracks, state
//    tracks and known SLAM points, gated and applied one at a time or
//    stacked;
//  - the VPS fusion (vps_updater.hpp): a sample's matches as reprojection
//    measurements of known world points;
//  - the SLAM feedback (slam_feedback_updater.hpp), by slamFeedbackMode.
// The track update and the SLAM feedback draw from one generator, seeded
// with randomSeed and never reseeded, so that their draws follow each other
// as they are made. slamFeedbackMode is read once, when the object is
// created.
//
// Runs on the back end's thread; one object per filter session.

#include "odometry/visual/observation_intake.hpp"
#include "odometry/odometry_output.hpp"
#include "odometry/sync/sample_sync.hpp"
#include "odometry/slam_records.hpp"
#include "tracker/feature.hpp"
#include "tracker/tracking/frame_visualization.hpp"

#include <map>
#include <memory>
#include <vector>

namespace tracker {
class Frame;
}

namespace odometry {

class DebugObserver;
class EKF;
struct Parameters;
class TrackStore;
class VioAdapter;

// One frame's visual-update counts, owned by the back end.
struct VisualUpdateStats {
    // Tracks that reached the Jacobian stage.
    int attempted = 0;
    // Tracks that passed the gate.
    int succeeded = 0;
    // Tracks dropped in this call (with dropRejectedTracks); the back end
    // removes them from the tracker.
    std::vector<int> rejectedTracks;
};

enum VpsFusionResult : int {
    // At least one match was applied, or the sample had no matches.
    VPS_APPLIED = 0,
    // No match was applied.
    VPS_NONE_APPLIED = 1,
    // More than 0.2 s from every window entry: discarded.
    VPS_TOO_OLD = 2,
    // vpsCameraIndex names no tracking frame (warned once per object).
    VPS_INVALID_CAMERA = 3,
};

// Per match, in the frame visualisation's vpsFlags.
// What the VPS check (odometry/visual/vps_alignment.hpp) lets through of a
// sample: the matches to apply and their noise.
struct VpsFusionOptions {
    // Normalized image units (pixels over tracking frame 0's focal length).
    double noiseStd = 0;
    // One flag per match of the sample.
    std::vector<char> use;
};

enum VpsMatchStatus : int {
    VPS_MATCH_APPLIED = 0,
    VPS_MATCH_JACOBIAN_FAILED = 1,
    VPS_MATCH_REJECTED = 2,
    // The ray does not point forward; the match is not used.
    VPS_MATCH_BACKWARD_RAY = 3,
};

// What one track update works on. The references must outlive the call.
struct VisualUpdateInput {
    EKF &filter;
    TrackStore &store;
    // Only handed to the debug observer.
    const VioAdapter &adapter;
    // The frame set's; tracking frame 0 gives the focal length.
    const std::vector<tracker::Frame *> &trackingFrames;
    // The tracker's features of the frame, which the candidates index.
    const std::vector<tracker::Feature> &features;
    // The SLAM hand-over's map points and its track table: known points with
    // fixedMap under FeedbackMode::KNOWN_POINTS and, for scoring, under
    // KNOWN_POINTS and STATE_TRACKS.
    const std::vector<slam::Slam::Result::MapPoint> &slamMapPoints;
    const MapPointIndex &slamPoints;
    // False restricts the call to tracks with a known point (state tracks,
    // SLAM points) and stacks their updates.
    bool fullUpdate = true;
    // Accepted tracks may become state tracks (extra vectors of the filter)
    // while slots are free.
    bool allowStateTracks = false;
    // When given, one diagnostics record per processed track is appended to
    // its visualUpdateTracks.
    FrameVisualization *visualization = nullptr;
};

class VisualUpdate {
public:
    using TrackDiagnostics = VisualUpdateTrack;

    // What became of the candidates, kept with visualUpdateStatistics.
    struct Statistics {
        enum Category : int {
            ACCEPTED = 0,
            TOO_FEW_FRAMES = 1,
            DROPPED_EARLIER = 2,
            TRIANGULATION_FAILED = 3,
            JACOBIAN_FAILED = 4,
            RMS_GATE = 5,
            CHI_SQUARE_GATE = 6,
            UNUSED = 7,
            OTHER = 8,
        };
        static constexpr int CATEGORY_COUNT = 9;

        // Candidates of the call in progress, and of every finished call.
        int candidates = 0;
        long long totalCandidates = 0;
        // Category -> count; keys 0 to 8 always present. The current map is
        // folded into the cumulative one at the end of each call (with the
        // candidates no category claimed counted as OTHER) and zeroed.
        std::map<int, int> current;
        std::map<int, long long> cumulative;
    };

    // The parameters are referenced and must outlive the object. A
    // slamFeedbackMode that names no mode throws std::invalid_argument.
    static std::unique_ptr<VisualUpdate> create(const Parameters &parameters);

    virtual ~VisualUpdate() = default;
    // Not owned; null for none.
    virtual void setDebugAPI(DebugObserver *observer) = 0;
    // Fuses a VPS sample: every match (a ray in the frame of tracking frame
    // vpsCameraIndex, a world point) becomes a two-row reprojection
    // measurement of the pose of the window entry nearest in time, gated at
    // vpsNoiseStd (growing by vpsGateGrowth after each rejection) and
    // applied with vpsUpdateNoiseStd, both pixels over tracking frame 0's
    // focal length. A ray that does not point forward (z <= 0) is skipped.
    // Returns a VpsFusionResult. With a visualization, its VPS lists get one
    // entry per match: the ray's pixel, the point's pixel before and after
    // the updates ((-1, -1) where the camera cannot map them) and the
    // VpsMatchStatus.
    //
    // With options, the sample's own noise replaces the two parameters (the
    // gate starts at the noise the matches are applied with, still growing
    // by vpsGateGrowth), and matches whose flag in `use` is 0 are not
    // applied (status VPS_MATCH_REJECTED).
    virtual int fuseVps(EKF &filter, TrackStore &store, const std::vector<tracker::Frame *> &trackingFrames,
        const SampleSync::VpsSample &sample, FrameVisualization *visualization,
        const VpsFusionOptions *options = nullptr) = 0;
    // Updates the filter with the frame's tracks (track_updater.hpp).
    //  - candidates: the intake's list, reordered in place;
    //  - outputPoints: emptied, then one point per usable track seen by
    //    camera 0;
    //  - stats: this call's counts.
    // An empty list of tracking frames throws std::out_of_range.
    virtual void update(const VisualUpdateInput &input, std::vector<TrackCandidate> &candidates,
        std::vector<PointFeature> &outputPoints, VisualUpdateStats &stats) = 0;
    // Feeds a SLAM result back into the filter (the hand-over calls it with
    // fixedMap or slamFeedback and slamFeedbackMode not 0); matches are the
    // result's key frames still in the window, in the result's order (newest
    // first). Nothing happens while the result's state is false. By
    // slamFeedbackMode (slam_feedback_mode.hpp):
    //  - STATE_TRACKS (4): the result's map points with an odometry track
    //    become state tracks: each takes the lowest free slot of the store's
    //    slot table (stopping when none is free) and its position becomes
    //    that extra vector of the filter;
    //  - POINTS and POINTS_STACKED (1 and 2): map points, in the tracks'
    //    seeded shuffle, become reprojection measurements of the matched
    //    window entries (camera 0) with the point as known: mode 1 measures
    //    each point in every matched key frame where SLAM's key-frame pose
    //    projects it (a point behind one of them is skipped), mode 2 at the
    //    key points that observed it in matched key frames and only points
    //    without an odometry track. Each is gated at slamFeedbackPixelStd
    //    and applied at slamFeedbackPixelLimit (pixels over tracking frame
    //    0's focal length) until slamFeedbackIterations were applied. When
    //    none was, the filter is re-anchored (EKF::resetPose) on SLAM's pose
    //    of the first match; without a match nothing happens;
    //  - POSES and ICP_POSES (5 and 6): SLAM's key-frame poses of the
    //    matches (mode 6: only the first two, only with slamPairFeedback and
    //    an ICP-corrected result, and only when they are the result's two
    //    newest key frames) become trail-pose measurements, oldest first, at
    //    least two of them. With slamRelativePoses the chain starts at the
    //    filter's own pose of the oldest and follows SLAM's relative motion
    //    from there. The update is EKF::updateTrailPose with
    //    slamAbsolutePoseUpdate, otherwise EKF::updateTrailPoseWithCovariance,
    //    at variance slamFeedbackPoseNoise; the debug observer gets
    //    beginSlamPoses and each camera-to-world pose (row-major) through
    //    publishSlamPose;
    //  - NONE and KNOWN_POINTS (0 and 3): nothing here (known points work
    //    inside update).
    // slamFeedbackIterations below 1 throws std::invalid_argument before
    // anything changes (engine building refuses it already).
    virtual void updateStateTracks(EKF &filter, TrackStore &store, const std::vector<tracker::Frame *> &trackingFrames,
        const slam::Slam::Result &result, const std::vector<SlamFrameMatch> &matches) = 0;

    // Null unless visualUpdateStatistics is set.
    virtual const Statistics *getStatistics() const = 0;
};

} // namespace odometry

#endif
