#ifndef VELMORA_TRACKER_TRACKING_TRACKER_CONTROL_OUTPUT_HPP
#define VELMORA_TRACKER_TRACKING_TRACKER_CONTROL_OUTPUT_HPP

// The record the trackers fill for odometry's tracker control, once per frame
// set. Tracker control empties the tracker-filled members before each call and
// sets the three view-motion members after it.

#include <vector>

#include "tracker/feature.hpp"
#include "tracker/tracking/stereo_track_descriptor_store.hpp"

namespace odometry {

struct TrackerControlOutput {
    std::vector<tracker::Feature> features;
    // Filled by the descriptor tracker, one view record per feature.
    slam::StereoTrackDescriptorStore descriptors;

    // Set by tracker control, not by the trackers. moved: the tracked
    // features' viewing rays changed since the reference view. stationary:
    // they have not changed for at least visualStationaryDuration.
    // frameInterval: seconds since the previous frame set, 0 for the first.
    bool moved = false;
    bool stationary = false;
    double frameInterval = 0;
};

} // namespace odometry

#endif
