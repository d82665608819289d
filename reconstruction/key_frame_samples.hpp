#ifndef VELMORA_RECONSTRUCTION_KEY_FRAME_SAMPLES_HPP
#define VELMORA_RECONSTRUCTION_KEY_FRAME_SAMPLES_HPP

// The surface samples of one key frame: its point cloud's points in world
// coordinates, with the ray from the camera, the normal and the colour.

#include "codegen/parameters.hpp"
#include "reconstruction/sample_octree.hpp"

#include <velmora/mapping.hpp>

#include <Eigen/Core>

#include <cstdint>

namespace reconstruction {

// Appends a sample for every point of the cloud (camera coordinates) whose
// world position x = cameraToWorld (p, 1) lies between meshMinDistance and
// meshMaxDistance of cameraPosition, both bounds included (points that are
// not numbers are dropped). The normal is -(R n) for a cloud with normals (R
// the rotation of cameraToWorld, n facing the camera; not renormalised),
// else the ray direction. Colours are the cloud's bytes / 255; with
// coloredPointsOnly a black point of a cloud with colours is dropped.
//
// With a colour view (texturing), a coloured point that the view's camera
// projects into its image (0 <= x < width, 0 <= y < height) carries the
// view's key frame id; any other coloured point loses its colour (and is
// dropped under coloredPointsOnly). Without a colour view, or for clouds
// without colours, every sample's key frame id is 0.
struct SampleColorView {
    std::int32_t keyFrameId = 0;
    // The camera of the key frame's registered colour image (the point
    // cloud's coordinates are its camera coordinates); null when none is.
    const velmora::Camera *camera = nullptr;
    int width = -1;
    int height = -1;
};

void appendKeyFrameSamples(const velmora::mapping::PointCloud &cloud, const Eigen::Matrix4f &cameraToWorld,
    const Eigen::Vector3f &cameraPosition, const odometry::SlamParameters &parameters, Samples &samples,
    const SampleColorView *colorView = nullptr);

} // namespace reconstruction

#endif
