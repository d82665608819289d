#ifndef VELMORA_CORE_UTIL_POINT_NORMAL_HPP
#define VELMORA_CORE_UTIL_POINT_NORMAL_HPP

// Surface normal of a point of a depth map or lidar scan from its small
// neighbourhood, shared by the depth-image and lidar point clouds.

#include <Eigen/Core>

#include <vector>

namespace util {

// `neighbourhood` holds the point itself and its neighbours, in the sensor's
// frame (the sensor at the origin). The normal is the direction of least
// spread: the left singular vector of the smallest singular value of the
// scatter matrix about the mean, all in single precision. It is turned to
// face the sensor (normal . point <= 0) and normalised. False, leaving
// `normal` untouched, with fewer than 5 points: four neighbours are the
// fewest that tell a surface from a line.
bool estimatePointNormal(
    const std::vector<Eigen::Vector3f> &neighbourhood, const Eigen::Vector3f &point, Eigen::Vector3f &normal);

} // namespace util

#endif
