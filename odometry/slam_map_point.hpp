#ifndef VELMORA_ODOMETRY_SLAM_MAP_POINT_HPP
#define VELMORA_ODOMETRY_SLAM_MAP_POINT_HPP

// The SLAM hand-over's list of map points as the odometry sees them, and its
// table from odometry track ids into that list.

#include <absl/container/flat_hash_map.h>
#include <Eigen/Core>

#include <cstddef>

namespace odometry {

struct SlamMapPoint {
    int id = -1;
    // The odometry track the point came from, -1 for none.
    int trackId = -1;
    // World frame.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// Track id -> index of the track's map point in the hand-over's list.
using SlamTrackTable = absl::flat_hash_map<int, std::size_t>;

} // namespace odometry

#endif
