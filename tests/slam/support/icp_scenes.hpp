#ifndef VELMORA_TESTS_SLAM_SUPPORT_ICP_SCENES_HPP
#define VELMORA_TESTS_SLAM_SUPPORT_ICP_SCENES_HPP

// Point clouds of simple man-made scenes for the alignment tests and the
// benchmark: rectangular planar patches sampled on a jittered grid, with
// Gaussian noise, in the coordinates of a key frame, each point's normal
// facing that key frame's origin (the sensor). Deterministic from a seed
// (hand-coded draws from std::mt19937, the same with every standard library).

#include "core/util/point_cloud.hpp"
#include "core/util/se3.hpp"
#include "synthetic/scene_renderer.hpp"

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

// Two key frames of the test renderer's room seen by a pinhole camera:
// every `step`-th pixel of each row and column that sees a surface gives
// the surface point in camera (key-frame) coordinates, with isotropic noise;
// no normals. The key-frame poses are the cameras' poses in the room
// (camera into room coordinates, y down) at frames 0 and `laterFrame` of the
// renderer's default hand-held trajectory.
struct RenderedViews {
    util::SE3 poseA;
    util::SE3 poseB;
    util::PointCloud cloudA;
    util::PointCloud cloudB;
};
RenderedViews renderedViews(int laterFrame = 4, int step = 1, double noiseStd = 0.002);

// A depth camera's view: every `step`-th pixel of each row and column of
// the camera at the IMU pose (in the renderer's room) that sees a surface
// gives the surface point in camera coordinates with isotropic noise, and
// the surface normal there (from the samples to the right and below, facing
// the camera); samples on an edge between surfaces, and the last row and
// column, are left out. The centroid is set.
util::PointCloud depthView(const SceneRenderer &renderer, const RigCamera &camera, const Eigen::Matrix4d &imuToWorld,
    int step, double noiseStd, std::uint32_t seed);

// The standard scenes of the alignment tests, the Open3D comparison and the
// benchmark: a corner or a rendered room seen from two key frames, B's map
// pose off by a known error in map coordinates.
struct AlignmentScene {
    const char *name;
    util::SE3 trueA;
    util::SE3 trueB;
    util::PointCloud cloudA;
    util::PointCloud cloudB;
    // Applied on the left of B's true pose to give its map pose.
    util::SE3 mapError;
};
// Patches seen from A at trueA and from B at trueA * aToB; the clouds use
// seeds options.seed and options.seed + 1.
AlignmentScene patchScene(const char *name, const std::vector<PlanePatch> &patches, const util::SE3 &trueA,
    const util::SE3 &aToB, const util::SE3 &mapError, const SampleOptions &options = SampleOptions());
// The room corner seen from inside the room, B 0.38 m and 8 degrees from A.
AlignmentScene cornerScene(const char *name, const util::SE3 &mapError, const SampleOptions &options = SampleOptions());
AlignmentScene renderedScene(const char *name, const util::SE3 &mapError);

// A rigid transform from a rotation vector (radians) and a translation.
util::SE3 poseFrom(const Eigen::Vector3d &rotationVector, const Eigen::Vector3d &translation);


} // namespace velmora_test

#endif
