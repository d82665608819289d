#ifndef VELMORA_TRACKER_TRACKING_TRACK_OBSERVER_HPP
#define VELMORA_TRACKER_TRACKING_TRACK_OBSERVER_HPP

#include <vector>

#include "tracker/feature.hpp"

namespace tracker {

// Receives the trackers' track lists for debugging, synchronously on the
// tracking thread, when trackerDebugObserver is set. Not owned by the
// trackers.
class TrackObserver {
public:
    virtual ~TrackObserver() = default;
    virtual void onFeatureTracks(const std::vector<Feature> &tracks) = 0;
};

} // namespace tracker

#endif
