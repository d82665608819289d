#ifndef VELMORA_TESTS_SLAM_SUPPORT_ICP_SCENES_HPP
#define VELMORA_TESTS_SLAM_SUPPORT_ICP_SCENES_HPP

// Point clouds of simple man-made scenes for the alignment tests and the
// benchmark: rectangular planar patches sampled on a jittered grid, with
// Gaussian noise, in the coordinates of a key frame, each point's normal
// facing that key frame's origin (the sensor). Deterministic from a seed
// (hand-coded draws from std::mt19937, the same with every standard library).

#include "core/util/point_cloud.hpp"
#include "core/util/se3.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace velmora_test {

// The patch origin + a u + b v for a, b in [0, 1]; the normal is u x v.
struct PlanePatch {
    Eigen::Vector3d origin;
    Eigen::Vector3d u;
    Eigen::Vector3d v;
};

// A room corner at the world origin: the floor z = 0 and the walls x = 0
// and y = 0, each `size` metres square, z up.
std::vector<PlanePatch> roomCorner(double size = 2.0);

// A corridor along x: the floor z = 0 (2 m wide) and the walls y = -1 and
// y = +1 (1.5 m high), `length` metres long from x = 0. Nothing fixes a
// position along x.
std::vector<PlanePatch> corridor(double length = 4.0);

struct SampleOptions {
    // Grid spacing on every patch, metres; each sample is jittered uniformly
    // within its grid cell.
    double spacing = 0.04;
    // Standard deviation of the isotropic position noise, metres.
    double noiseStd = 0.002;
    std::uint32_t seed = 1;
    bool withNormals = true;
};

// The patches in the coordinates of a key frame whose pose (key frame into
// world) is keyFrameToWorld.
util::PointCloud samplePatches(const std::vector<PlanePatch> &patches, const util::SE3 &keyFrameToWorld,
    const SampleOptions &options = SampleOptions());

// A rigid transform from a rotation vector (radians) and a translation.
util::SE3 poseFrom(const Eigen::Vector3d &rotationVector, const Eigen::Vector3d &translation);


} // namespace velmora_test

#endif
