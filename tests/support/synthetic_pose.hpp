#ifndef VELMORA_TESTS_SUPPORT_SYNTHETIC_POSE_HPP
#define VELMORA_TESTS_SUPPORT_SYNTHETIC_POSE_HPP

// Deterministic synthetic camera scenes for pose estimation tests and
// benchmarks. Draws are made by hand from a seeded MT19937 so the scenes are
// the same with every standard library.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "synthetic/scene_random.hpp"
#include "theia/absolute_pose.hpp"
#include "theia/relative_pose.hpp"

namespace velmora_test {

// An absolute-pose scene: world points in front of the camera, their
// normalized image points, and (for the outliers) image points replaced by
// random ones.
struct AbsolutePoseScene {
    Eigen::Matrix3d worldToCameraRotation;
    Eigen::Vector3d worldToCameraTranslation; // camera point = R X + t
    std::vector<Eigen::Vector2d> features;
    std::vector<Eigen::Vector3d> worldPoints;
    std::vector<Eigen::Vector3d> cameraPoints;
    std::vector<bool> isInlier;

    Eigen::Vector3d cameraCentre() const { return -worldToCameraRotation.transpose() * worldToCameraTranslation; }
};

inline AbsolutePoseScene makeAbsolutePoseScene(std::uint32_t seed, int count, double outlierFraction = 0.0) {
    SceneRandom random(seed);
    AbsolutePoseScene scene;
    scene.worldToCameraRotation = random.rotation();
    scene.worldToCameraTranslation = Eigen::Vector3d(random.uniform(-2, 2), random.uniform(-2, 2), random.uniform(-2, 2));
    const int numOutliers = static_cast<int>(std::lround(count * outlierFraction));
    for (int i = 0; i < count; ++i) {
        const Eigen::Vector2d feature(random.uniform(-0.6, 0.6), random.uniform(-0.45, 0.45));
        const double depth = random.uniform(2.0, 8.0);
        const Eigen::Vector3d cameraPoint = depth * Eigen::Vector3d(feature.x(), feature.y(), 1.0);
        const Eigen::Vector3d worldPoint =
            scene.worldToCameraRotation.transpose() * (cameraPoint - scene.worldToCameraTranslation);
        scene.features.push_back(feature);
        scene.worldPoints.push_back(worldPoint);
        scene.cameraPoints.push_back(cameraPoint);
        scene.isInlier.push_back(true);
    }
    // Outliers spread over the list so that no sampler sees them in a block.
    for (int k = 0; k < numOutliers; ++k) {
        const int i = static_cast<int>(static_cast<double>(k) * count / numOutliers);
        Eigen::Vector2d wrong;
        do {
            wrong = Eigen::Vector2d(random.uniform(-0.6, 0.6), random.uniform(-0.45, 0.45));
        } while ((wrong - scene.features[i]).norm() < 0.05);
        scene.features[i] = wrong;
        scene.isInlier[i] = false;
    }
    return scene;
}

// A two-view scene: the second camera at unit distance from the first, points
// in front of both, normalized image points in both views.
struct RelativePoseScene {
    Eigen::Matrix3d rotation;  // first-view frame to second-view frame
    Eigen::Vector3d position;  // second camera centre in the first-view frame, unit length
    std::vector<Eigen::Vector2d> features1;
    std::vector<Eigen::Vector2d> features2;
    std::vector<bool> isInlier;

    Eigen::Matrix3d essentialMatrix() const {
        const Eigen::Vector3d t = -rotation * position;
        Eigen::Matrix3d skew;
        skew << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
        return skew * rotation;
    }
};

inline RelativePoseScene makeRelativePoseScene(std::uint32_t seed, int count, double outlierFraction = 0.0) {
    SceneRandom random(seed);
    RelativePoseScene scene;
    scene.rotation = random.rotation(0.4);
    scene.position = random.unitVector();
    while (std::abs(scene.position.z()) > 0.8) scene.position = random.unitVector();
    const int numOutliers = static_cast<int>(std::lround(count * outlierFraction));
    while (static_cast<int>(scene.features1.size()) < count) {
        const Eigen::Vector2d feature1(random.uniform(-0.6, 0.6), random.uniform(-0.45, 0.45));
        const double depth = random.uniform(3.0, 10.0);
        const Eigen::Vector3d point = depth * Eigen::Vector3d(feature1.x(), feature1.y(), 1.0);
        const Eigen::Vector3d second = scene.rotation * (point - scene.position);
        if (second.z() < 1.0) continue;
        scene.features1.push_back(feature1);
        scene.features2.push_back(second.head<2>() / second.z());
        scene.isInlier.push_back(true);
    }
    for (int k = 0; k < numOutliers; ++k) {
        const int i = static_cast<int>(static_cast<double>(k) * count / numOutliers);
        scene.features2[i] = Eigen::Vector2d(random.uniform(-0.6, 0.6), random.uniform(-0.45, 0.45));
        scene.isInlier[i] = false;
    }
    return scene;
}

// Indices of the data the scene kept as inliers, ascending, as the robust
// estimators report them.
inline std::vector<std::int32_t> inlierIndices(const std::vector<bool> &isInlier) {
    std::vector<std::int32_t> indices;
    for (size_t i = 0; i < isInlier.size(); ++i) {
        if (isInlier[i]) indices.push_back(static_cast<std::int32_t>(i));
    }
    return indices;
}

inline std::vector<theia::FeatureCorrespondence2D3D> correspondences(const AbsolutePoseScene &scene) {
    std::vector<theia::FeatureCorrespondence2D3D> data;
    for (size_t i = 0; i < scene.features.size(); ++i) data.push_back({scene.features[i], scene.worldPoints[i]});
    return data;
}

inline std::vector<theia::FeatureCorrespondence> correspondences(const RelativePoseScene &scene) {
    std::vector<theia::FeatureCorrespondence> data;
    for (size_t i = 0; i < scene.features1.size(); ++i) data.push_back({scene.features1[i], scene.features2[i]});
    return data;
}

} // namespace velmora_test

#endif
