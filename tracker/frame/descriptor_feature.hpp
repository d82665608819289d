#ifndef VELMORA_TRACKER_FRAME_DESCRIPTOR_FEATURE_HPP
#define VELMORA_TRACKER_FRAME_DESCRIPTOR_FEATURE_HPP

// Described key points that arrive with the frames and that the descriptor
// tracker links into tracks. Both kinds share the layout and differ only in
// the descriptor length.

#include <cstdint>

namespace tracker {

struct OrbDescriptorFeature {
    std::uint8_t descriptor[32] = {}; // 256 bits
    float x = 0;                      // pixel column in the frame's image
    float y = 0;                      // pixel row
    std::int32_t trackId = -1;        // -1: not part of a track
    float size = -1;                  // key-point size; ORB features carry -1
    // False for a feature in the image region that a lower-indexed camera
    // also sees.
    bool active = true;
};

} // namespace tracker

namespace odometry {

struct FreakDescriptorFeature {
    std::uint8_t descriptor[64] = {}; // 512 bits
    float x = 0;
    float y = 0;
    std::int32_t trackId = -1;
    float size = 0; // 0 or negative when not given
    bool active = true;
};

} // namespace odometry

#endif
