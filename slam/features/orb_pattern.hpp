#ifndef VELMORA_SLAM_FEATURES_ORB_PATTERN_HPP
#define VELMORA_SLAM_FEATURES_ORB_PATTERN_HPP

// The sampling pattern of the 256-bit ORB descriptor on a 31-pixel patch:
// 256 point pairs (x1, y1, x2, y2), integer offsets in [-13, 12] from the key
// point, x to the right and y down before the key point's rotation. Bit i of
// a descriptor is 1 when the patch is darker at the first point of pair i
// than at the second; pair i gives bit i % 8 of byte i / 8.
//
// Stored maps hold descriptors made with this table in this order, so the
// table never changes.

#include <array>
#include <cstdint>

namespace slam {

using OrbPointPair = std::array<std::int8_t, 4>;

// The 256 pairs in descriptor-bit order.
const std::array<OrbPointPair, 256> &orbSamplingPattern();

} // namespace slam

#endif
