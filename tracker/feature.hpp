#ifndef VELMORA_TRACKER_FEATURE_HPP
#define VELMORA_TRACKER_FEATURE_HPP

#include <array>
#include <cstdint>

namespace tracker {

// The record in which trackers report one feature track: up to two
// observations (slot 0 and 1) in the tracking frames of the current frame
// set. The defaults are those of a freshly detected record.
struct Feature {
    struct Point {
        float x = 0;
        float y = 0;
    };

    std::int32_t id = -1;
    // Index of the tracking frame holding each observation; -1 = none.
    std::array<std::int32_t, 2> cameraIndex = {-1, -1};
    // Status code of each observation; 0 = no observation.
    std::array<std::uint32_t, 2> status = {0, 0};
    // Pixel of each observation; (-1, -1) when unset.
    std::array<Point, 2> point = {{{-1, -1}, {-1, -1}}};
    // Metres along the ray of observation 0; -1 = no depth.
    float depth = -1;
    std::uint64_t age = 0;
    // Frame number of the frame set that last updated the record.
    std::int32_t frameNumber = -1;
    std::array<std::int32_t, 2> keypointIndex = {-1, -1};
};

} // namespace tracker

#endif
