#ifndef VELMORA_TESTS_SLAM_SUPPORT_RANDOM_SLAM_MAP_HPP
#define VELMORA_TESTS_SLAM_SUPPORT_RANDOM_SLAM_MAP_HPP

// Random SLAM maps whose observations agree with their geometry, for tests
// of the map's files and slices. Deterministic for a seed.
//
// Cameras 0 and 1 are pinhole cameras of a stereo pair (camera 1 placed
// 0.1 m to the side, slightly turned). Key frames form one chain through
// `previous`, each linked to the one before, with poses turned and moved a
// little from one to the next. Every map point lies in front of the key
// frame that made it and is observed by it and some of the following key
// frames: the key points are the projections into the cameras that see it
// (camera 0 first), the depth is the point's distance from the first key
// point's camera centre (or none).

#include "slam/map/map.hpp"

#include <Eigen/Geometry>

#include <cstdint>
#include <memory>

namespace velmora_test {

struct RandomSlamMapOptions {
    int keyFrames = 8;
    int mapPoints = 60;
    // Up to this many descriptors per map point (some get none).
    int maxDescriptorsPerPoint = 3;
    // 32 or 64.
    int descriptorBytes = 32;
    // A loop-closure link from the newest key frame to the oldest and one
    // between two others, with weights in (0, 1).
    bool loopClosures = true;
    // Type-1 priors on some key frames, type-2 priors on others.
    bool priors = true;
    // A point cloud on every other key frame, with colours and normals on
    // some of them.
    bool pointClouds = false;
    // Every rotation (key frames, camera placements, links, priors) is one
    // whose matrix and quaternion convert into each other exactly: half turns
    // about the axes and third turns about the cube's diagonals.
    bool exactRotations = false;
};

std::unique_ptr<slam::Map> makeRandomSlamMap(std::uint32_t seed, const RandomSlamMapOptions &options = {});

// The pinhole intrinsics (fx, fy, cx, cy) the random maps give camera id.
Eigen::Vector4d randomSlamMapIntrinsics(int cameraId);

// util::SE3 as an Eigen isometry, for reference computations that do not
// go through util::SE3's own composition.
Eigen::Isometry3d toIsometry(const util::SE3 &pose);

} // namespace velmora_test

#endif
