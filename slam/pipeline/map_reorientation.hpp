#ifndef VELMORA_SLAM_PIPELINE_MAP_REORIENTATION_HPP
#define VELMORA_SLAM_PIPELINE_MAP_REORIENTATION_HPP

// While a new map holds only its first key frames its orientation is still
// soft: optimisation can turn the whole map away from the odometry frame.
// The early-map re-orientation turns the whole map back, as one rigid
// rotation about the first key frame's position, so that the newest key
// frame's map orientation equals its odometry orientation.

#include "core/util/se3.hpp"

namespace slam {

class Map;

// Rotates the stored map about the position of its first key frame by the
// rotation that carries the newest key frame's map orientation onto its
// odometry orientation (vioPose), unless that rotation's angle is below
// `minAngleDegrees`. True when the map was changed, which with a threshold of
// 0 is every call on a map with key frames, even for a zero rotation. False
// for a map without key frames.
bool reorientEarlyMap(Map &map, double minAngleDegrees);

// Moves every stored key frame's map pose (pose <- transform * pose; the
// odometry poses stay) and every stored map point by `transform`, which maps
// old map coordinates into new ones.
void applyMapTransform(Map &map, const util::SE3 &transform);

} // namespace slam

#endif
