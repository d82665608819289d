#ifndef VELMORA_TRACKER_TRACKING_TRACKER_HPP
#define VELMORA_TRACKER_TRACKING_TRACKER_HPP

// The optical-flow feature tracker: follows sparse point features through the
// frame sets of one camera rig, keeps the number of tracks bounded and the
// tracks spaced apart, removes outliers, and reports the surviving tracks
// once per frame set.

#include <memory>

#include "codegen/parameters.hpp"
#include "tracker/tracking/tracker_control_output.hpp"
#include "tracker/feature.hpp"

namespace tracker {

class TrackObserver;

class Tracker {
public:
    // The parameters are referenced and must outlive the tracker.
    static std::unique_ptr<Tracker> create(const odometry::Parameters &parameters);

    // Processes one frame set and fills output.features with the tracks
    // propagated into it (new detections are first reported one frame set
    // later). The first frame set that has camera or image frames fixes the
    // worker; the rig must not change afterwards.
    virtual void track(const TrackerInput &input, odometry::TrackerControlOutput &output) = 0;
    // The track is erased at the start of the next track call; unknown ids
    // are ignored.
    virtual void removeTrack(int id) = 0;
    // Not owned; null clears it.
    virtual void setObserver(TrackObserver *observer) = 0;
    virtual ~Tracker() = default;
};

} // namespace tracker

#endif
