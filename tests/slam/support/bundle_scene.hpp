#ifndef VELMORA_TESTS_SLAM_SUPPORT_BUNDLE_SCENE_HPP
#define VELMORA_TESTS_SLAM_SUPPORT_BUNDLE_SCENE_HPP

// SLAM maps for bundle adjustment made from the test renderer's geometry:
// key frames along one of its hand-held room trajectories, map points on its
// surfaces, an observation wherever the renderer says a point is visible
// (SceneRenderer::projectVisible), key points with Gaussian pixel noise, and
// the poses and points moved away from the truth by fixed amounts in seeded
// directions. Deterministic for a seed; free of GoogleTest (the benchmarks
// use it too).
//
// Map frame: the renderer's world turned so that z points up (the renderer's
// y points down). Cameras use the normalized model (type 0), as the SLAM
// cameras wrapped around tracker cameras do by default, so key points are
// normalized image coordinates; one pixel is 1 / focalLength of them.
// Camera 0 is the key frame's frame; with stereo, camera 1 sits `baseline`
// metres to its right and every point it sees gets a second key point in the
// same observation (no depth constraint).

#include "slam/map/map.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace velmora_test {

struct BundleSceneOptions {
    std::uint32_t seed = 1;
    int keyFrames = 10;
    // Map points kept (those seen by at least two key frames), at most.
    int mapPoints = 500;
    bool stereo = true;
    double baseline = 0.1;
    double focalLength = 400.0;
    // Seconds between key frames along the trajectory.
    double keyFrameInterval = 0.25;
    // Feature tracks end: a point is observed by at most this many key
    // frames, the first ones that see it (0: by every key frame that sees
    // it, which in the closed room is most of them).
    int maxObservingKeyFrames = 0;
    // Standard deviation of the key points, pixels.
    double pixelNoise = 0.5;
    // Every key frame is moved by exactly this much (metres, degrees) ...
    double poseTranslationError = 0.05;
    double poseRotationErrorDegrees = 2.0;
    // ... and every map point by this many metres, in seeded directions.
    double pointError = 0.10;
};

struct BundleScene {
    std::unique_ptr<slam::Map> map;
    // By key-frame id (0, 1, ...): key frame into map.
    std::vector<util::SE3> truePoses;
    // By map-point id.
    std::map<int, Eigen::Vector3d> truePoints;
    double focalLength = 0;
};

BundleScene makeBundleScene(const BundleSceneOptions &options);

// Root mean square over every key point of the map of the distance, in
// pixels of the given focal length, between the key point and the projection
// of its map point (per image coordinate).
double rmsReprojectionErrorPixels(const slam::Map &map, double focalLength);

} // namespace velmora_test

#endif
