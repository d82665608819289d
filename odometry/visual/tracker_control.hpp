#ifndef VELMORA_ODOMETRY_VISUAL_TRACKER_CONTROL_HPP
#define VELMORA_ODOMETRY_VISUAL_TRACKER_CONTROL_HPP

// Runs the feature tracker on each frame set for the back end: the
// descriptor tracker on frame sets whose features arrive described (ORB,
// FREAK), the optical-flow tracker on image frames, both with a prediction
// hook that places each tracked feature where the filter expects it in the
// next frame or in the other camera; computes the camera-overlap rectangles
// once; and judges from
// the tracked features' viewing rays whether the view has moved or stayed
// still (key-frame decisions, zero-velocity updates).
//
// Runs on the back end's thread.

#include "tracker/feature.hpp"
#include "tracker/tracking/tracker_control_output.hpp"

#include <absl/container/flat_hash_map.h>
#include <Eigen/Core>

#include <functional>
#include <memory>
#include <vector>

namespace tracker {
class FrameSet;
class Tracker;
} // namespace tracker

namespace odometry {

class DebugObserver;
struct FrameVisualization;
struct Parameters;
class VioAdapter;

class TrackerControl {
public:
    using Output = TrackerControlOutput;
    // Makes the optical-flow tracker on first use; the default is
    // tracker::Tracker::create. (The descriptor tracker is always
    // tracker::DescriptorTracker.)
    using TrackerFactory = std::function<std::unique_ptr<tracker::Tracker>(const Parameters &)>;

    // The parameters are referenced and must outlive tracker control.
    static std::unique_ptr<TrackerControl> create(const Parameters &parameters);
    static std::unique_ptr<TrackerControl> create(const Parameters &parameters, TrackerFactory flowTrackerFactory);

    virtual ~TrackerControl() = default;
    // Tracks the frame set and fills out (its tracker results are emptied
    // first) and, when a visualisation record is given, tracking's part of
    // it: overlaps, flow predictions and the tracked features. The frame set
    // needs at least one tracking frame.
    virtual void apply(const VioAdapter &adapter, const std::shared_ptr<tracker::FrameSet> &frameSet,
        FrameVisualization *visualization, Output &out) = 0;
    // Without a visualisation record.
    void apply(const VioAdapter &adapter, const std::shared_ptr<tracker::FrameSet> &frameSet, Output &out) {
        apply(adapter, frameSet, nullptr, out);
    }
    // Forwarded to the optical-flow tracker when it exists (the descriptor
    // tracker is not told).
    virtual void removeTrack(int trackId) = 0;
    // Not owned; null clears it. Handed on to the trackers as their observer.
    virtual void setDebugAPI(DebugObserver *observer) = 0;
};

// Unit viewing rays of the tracked features, one map per tracking frame:
// track id -> ray in that camera's frame.
using TrackRays = std::vector<absl::flat_hash_map<int, Eigen::Vector3f>>;

// The still-view test of tracker control: true when enough tracks are seen
// in both views and enough of them kept their ray. Tracks are matched per
// camera; a ray is unchanged when it turned by at most
// visualStationarityMaxAngle degrees. False without a reference, when fewer
// than maxTracks x visualStationarityMinTrackRatio tracks match, or when the
// current view has cameras the reference lacks. Single precision throughout,
// so with the defaults 31 matched tracks are needed (the bound is 30.000002).
bool isViewUnchanged(const TrackRays &reference, const TrackRays &current, const Parameters &parameters);

// The trackers' prediction hook over the estimator. Frame-set age 0 is the
// current frame set, anything else the previous one.
//  - Not tracking: a point is carried into the other camera of the current
//    frame set at predictionDepth metres along its ray; over time it stays.
//  - Tracking: the track's world point (stored or, without useStereo,
//    triangulated), else the point predictionDepth metres along the ray from
//    the source pose, projected with the target pose.
// A point whose ray or projection fails keeps its pixel. The adapter and
// parameters are referenced by the hook.
tracker::FeaturePredictionHook makeFeaturePredictionHook(const VioAdapter &adapter, const Parameters &parameters);

} // namespace odometry

#endif
