#ifndef VELMORA_TRACKER_TRACKING_TRACKER_CONTROL_OUTPUT_HPP
#define VELMORA_TRACKER_TRACKING_TRACKER_CONTROL_OUTPUT_HPP

// The record the trackers fill for odometry's tracker control, once per frame
// set. Tracker control empties the tracker-filled members before each call and
// sets the three view-motion members after it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tracker/feature.hpp"

namespace odometry {

struct TrackerControlOutput {
    struct DescriptorReference {
        // Per camera slot: whether the feature has a described key point there,
        // and its index into descriptorKeyPoints.
        std::array<bool, 2> present = {false, false};
        std::array<std::size_t, 2> index = {0, 0};
    };

    std::vector<tracker::Feature> features;
    // 0, or 32 (ORB) / 64 (FREAK) once a descriptor is written.
    std::size_t descriptorSize = 0;
    // The five header floats of each described key point.
    std::vector<std::array<float, 5>> descriptorKeyPoints;
    // descriptorSize bytes per key point.
    std::vector<std::uint8_t> descriptorData;
    // One per feature.
    std::vector<DescriptorReference> descriptorReferences;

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
