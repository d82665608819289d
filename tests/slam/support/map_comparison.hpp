#ifndef VELMORA_TESTS_SLAM_SUPPORT_MAP_COMPARISON_HPP
#define VELMORA_TESTS_SLAM_SUPPORT_MAP_COMPARISON_HPP

// Field-by-field comparison of two SLAM maps as the binary map file carries
// them, reporting every difference through GoogleTest.

#include "slam/map/map.hpp"

namespace velmora_test {

// Cameras (ids, placements, model types and intrinsics), map points
// (positions, descriptors), key frames (times, poses, flags, `previous` by
// id, the link from `previous`, observations in list order, loop-closure
// links, point clouds, priors). Rotations compare as rotation matrices
// within rotationTolerance; every other number must be equal.
void expectSameMaps(const slam::Map &expected, const slam::Map &actual, double rotationTolerance = 0.0);

} // namespace velmora_test

#endif
