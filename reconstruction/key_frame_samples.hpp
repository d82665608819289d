#ifndef VELMORA_RECONSTRUCTION_KEY_FRAME_SAMPLES_HPP
#define VELMORA_RECONSTRUCTION_KEY_FRAME_SAMPLES_HPP

// The surface samples of one key frame: its point cloud's points in world
// coordinates, with the ray from the camera, the normal and the colour.

#include "codegen/parameters.hpp"
#include "reconstruction/sample_octree.hpp"

#include <velmora/mapping.hpp>

#include <Eigen/Core>

namespace reconstruction {

// Appends a sample for every point of the cloud (camera coordinates) whose
// world position x = cameraToWorld (p, 1) lies between meshMinDistance and
// meshMaxDistance of cameraPosition, both bounds included (points that are
// not numbers are dropped). The normal is -(R n) for a cloud with normals (R
// the rotation of cameraToWorld, n facing the camera; not renormalised),
// else the ray direction. Colours are the cloud's bytes / 255; with
// coloredPointsOnly a black point of a cloud with colours is dropped. The
// key frame id of every sample is 0.
void appendKeyFrameSamples(const velmora::mapping::PointCloud &cloud, const Eigen::Matrix4f &cameraToWorld,
    const Eigen::Vector3f &cameraPosition, const odometry::SlamParameters &parameters, Samples &samples);

} // namespace reconstruction

#endif
