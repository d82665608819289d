#ifndef VELMORA_ODOMETRY_VISUAL_VISUAL_UPDATE_HPP
#define VELMORA_ODOMETRY_VISUAL_VISUAL_UPDATE_HPP

// Turns the feature tracks of the current camera frame into measurement
// updates of the filter. For each candidate track, in a seeded random order
// weighted by a per-track score, it selects the window entries that observe
// the track, takes the track's point (the filter's extra vector of a state
// track, a SLAM map point, or a fresh triangulation over the camera trail),
// builds the reprojection residual and Jacobian over the trail, gates the
// track with the filter's RMS and chi-square tests and applies it, one track
// at a time or stacked into fewer, taller updates. A triangulated track that
// passes but fails the same chi-square test at the applied noise is applied
// with each observation whose reprojection error the applied noise does not
// explain (beyond its 99 % quantile) weighted down to that quantile: the gate
// is wider than the applied noise, and such an observation would otherwise
// count as a precise one. That holds while most such tracks of the last call
// that had any passed the test at the applied noise (the estimate fits the
// tracks, so a track that does not is at fault); a new object weighs nothing
// until a call has shown that.
//
// Noise and gate values are pixels divided by the focal length of tracking
// frame 0's camera. The gate widens by visualGateGrowth after every track it
// rejects, so that a frame whose estimate is off does not reject all its
// tracks. Per call at most maxTriangulationsPerUpdate triangulations and
// maxSuccessfulVisualUpdates accepted tracks (values below 1: no limit).
//
// Runs on the back end's thread, once per processed camera frame, after the
// observation intake; one object per filter session.
//
// The same object fuses visual-positioning (VPS) samples: rays of one camera
// matched to known world points, each a reprojection measurement of the
// window entry nearest to the sample's time.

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

    // The parameters are referenced and must outlive the object. The
    // generator is seeded with randomSeed and never reseeded.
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
    //
    // Updates the filter with the frame's tracks.
    //  - adapter: only handed to the debug observer;
    //  - trackingFrames: the frame set's; tracking frame 0 gives the focal
    //    length (an empty list throws std::out_of_range);
    //  - features: the tracker's features of the frame, which candidates
    //    index;
    //  - slamMapPoints and slamPoints: the SLAM hand-over's map points and
    //    its track table, used with fixedMap and slamFeedbackMode 3 (known
    //    points) and, for scoring, modes 3 and 4;
    //  - outputPoints: emptied, then one point per usable track seen by
    //    camera 0;
    //  - fullUpdate: false restricts the call to tracks with a known point
    //    (state tracks, SLAM points) and stacks their updates;
    //  - allowStateTracks: accepted tracks may become state tracks (extra
    //    vectors of the filter) while slots are free;
    //  - candidates: the intake's list, reordered in place;
    //  - stats: this call's counts;
    //  - visualization: when given, one diagnostics record per processed
    //    track is appended to its visualUpdateTracks.
    virtual void update(EKF &filter, TrackStore &store, const VioAdapter &adapter,
        const std::vector<tracker::Frame *> &trackingFrames, const std::vector<tracker::Feature> &features,
        const std::vector<slam::Slam::Result::MapPoint> &slamMapPoints, const MapPointIndex &slamPoints,
        std::vector<PointFeature> &outputPoints, bool fullUpdate, bool allowStateTracks,
        std::vector<TrackCandidate> &candidates, VisualUpdateStats &stats, FrameVisualization *visualization) = 0;
    // Feeds a SLAM result back into the filter (the hand-over calls it with
    // fixedMap or slamFeedback and slamFeedbackMode not 0); matches are the
    // result's key frames still in the window, in the result's order (newest
    // first). Nothing happens while the result's state is false. By
    // slamFeedbackMode:
    //  - 4: the result's map points with an odometry track become state
    //    tracks: each takes the lowest free slot of the store's slot table
    //    (stopping when none is free) and its position becomes that extra
    //    vector of the filter;
    //  - 1 and 2: map points, in the tracks' seeded shuffle, become
    //    reprojection measurements of the matched window entries (camera 0)
    //    with the point as known: mode 1 measures each point in every matched
    //    key frame where SLAM's key-frame pose projects it (a point behind one
    //    of them is skipped), mode 2 at the key points that observed it in
    //    matched key frames and only points without an odometry track. Each
    //    is gated at slamFeedbackPixelStd and applied at
    //    slamFeedbackPixelLimit (pixels over tracking frame 0's focal length)
    //    until slamFeedbackIterations were applied. When none was, the filter
    //    is re-anchored (EKF::resetPose) on SLAM's pose of the first match;
    //    without a match nothing happens;
    //  - 5 and 6: SLAM's key-frame poses of the matches (mode 6: only the
    //    first two, only with slamPairFeedback and an ICP-corrected result,
    //    and only when they are the result's two newest key frames) become
    //    trail-pose measurements, oldest first, at least two of them. With
    //    slamRelativePoses the chain starts at the filter's own pose of the
    //    oldest and follows SLAM's relative motion from there. The update is
    //    EKF::updateTrailPose with slamAbsolutePoseUpdate, otherwise
    //    EKF::updateTrailPoseWithCovariance, at variance
    //    slamFeedbackPoseNoise; the debug observer gets beginSlamPoses and
    //    each camera-to-world pose (row-major) through publishSlamPose;
    //  - 0 and 3: nothing here (mode 3 works inside update).
    // slamFeedbackIterations below 1 throws std::invalid_argument before
    // anything changes (engine building refuses it already).
    virtual void updateStateTracks(EKF &filter, TrackStore &store, const std::vector<tracker::Frame *> &trackingFrames,
        const slam::Slam::Result &result, const std::vector<SlamFrameMatch> &matches) = 0;

    // Null unless visualUpdateStatistics is set.
    virtual const Statistics *getStatistics() const = 0;
};

} // namespace odometry

#endif
