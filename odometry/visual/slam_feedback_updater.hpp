#ifndef VELMORA_ODOMETRY_VISUAL_SLAM_FEEDBACK_UPDATER_HPP
#define VELMORA_ODOMETRY_VISUAL_SLAM_FEEDBACK_UPDATER_HPP

// The SLAM feedback of the visual update: a SLAM result brought into the
// filter by the feedback mode, as state tracks, as reprojection
// measurements of map points (known_point_measurement.hpp), or as trail-pose
// measurements of SLAM's key-frame poses. What
// VisualUpdate::updateStateTracks documents; the known points of
// FeedbackMode::KNOWN_POINTS are the track update's.
//
// Runs on the back end's thread inside the SLAM hand-over; one object per
// visual update.

#include "odometry/slam_records.hpp"
#include "odometry/visual/slam_feedback_mode.hpp"

#include <memory>
#include <random>
#include <vector>

namespace tracker {
class Frame;
}

namespace odometry {

class DebugObserver;
class EKF;
struct Parameters;
class TrackStore;

class SlamFeedbackUpdater {
public:
    // The parameters are referenced and must outlive the object; so must
    // the generator, the visual update's, which map points are shuffled
    // with (the same sequence the track update draws from).
    static std::unique_ptr<SlamFeedbackUpdater> create(
        const Parameters &parameters, FeedbackMode mode, std::mt19937 &generator);

    virtual ~SlamFeedbackUpdater() = default;
    // Not owned; null for none.
    virtual void setDebugAPI(DebugObserver *observer) = 0;
    // As VisualUpdate::updateStateTracks.
    virtual void update(EKF &filter, TrackStore &store, const std::vector<tracker::Frame *> &trackingFrames,
        const slam::Slam::Result &result, const std::vector<SlamFrameMatch> &matches) = 0;
};

} // namespace odometry

#endif
