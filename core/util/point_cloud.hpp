#ifndef VELMORA_CORE_UTIL_POINT_CLOUD_HPP
#define VELMORA_CORE_UTIL_POINT_CLOUD_HPP

// A point cloud shared through shared pointers: positions in metres, optional
// normals and colours (each empty or one per position, index-aligned), and
// the centroid, which the code that fills the cloud keeps current.

#include <Eigen/Core>

#include <vector>

#include "core/util/colors.hpp"

namespace util {

struct PointCloud {
    std::vector<Eigen::Vector3f> positions;
    std::vector<Eigen::Vector3f> normals;
    Colors colors;
    // Mean of the positions; zero for an empty cloud.
    Eigen::Vector3f centroid = Eigen::Vector3f::Zero();
};

} // namespace util

#endif
