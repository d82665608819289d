#ifndef VELMORA_ODOMETRY_VISUAL_TRACK_UPDATER_HPP
#define VELMORA_ODOMETRY_VISUAL_TRACK_UPDATER_HPP

// The track update of the visual update: turns the feature tracks of the
// current camera frame into measurement updates of the filter. For each
// candidate track, in the order of track_candidate_order.hpp, it selects the
// window entries that observe the track, takes the track's point (the
// filter's extra vector of a state track, a SLAM map point, or a fresh
// triangulation over the camera trail), builds the reprojection residual
// and Jacobian over the trail, gates the track with the filter's RMS and
// chi-square tests and applies it, one track at a time or stacked into
// fewer, taller updates. A triangulated track that passes but fails the
// same chi-square test at the applied noise is applied with each
// observation whose reprojection error the applied noise does not explain
// (beyond its 99 % quantile) weighted down to that quantile: the gate is
// wider than the applied noise, and such an observation would otherwise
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
// observation intake; one object per visual update.

#include "odometry/visual/slam_feedback_mode.hpp"
#include "odometry/visual/visual_update.hpp"

#include <memory>
#include <random>
#include <vector>

namespace odometry {

class DebugObserver;
struct Parameters;

class TrackUpdater {
public:
    // The parameters are referenced and must outlive the object; so must
    // the generator, the visual update's, shared with the SLAM feedback.
    static std::unique_ptr<TrackUpdater> create(
        const Parameters &parameters, FeedbackMode feedbackMode, std::mt19937 &generator);

    virtual ~TrackUpdater() = default;
    // Not owned; null for none.
    virtual void setDebugAPI(DebugObserver *observer) = 0;
    // As VisualUpdate::update.
    virtual void update(const VisualUpdateInput &input, std::vector<TrackCandidate> &candidates,
        std::vector<PointFeature> &outputPoints, VisualUpdateStats &stats) = 0;
    // Null unless visualUpdateStatistics is set.
    virtual const VisualUpdate::Statistics *getStatistics() const = 0;
};

} // namespace odometry

#endif
