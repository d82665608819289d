// Pose optimisation of one key frame against the map: a perturbed key frame
// comes back to the truth the renderer's geometry gives; an external pose
// constraint re-optimises every key frame; a pose-only refinement follows the
// odometry link alone; the map-point and inlier minimums and the outlier
// bookkeeping, as a table.

#include "slam/optimization/pose_optimizer.hpp"

#include "slam/map/map.hpp"
#include "slam/support/bundle_scene.hpp"

#include "codegen/parameters.hpp"
#include "tracker/tracking/descriptor_observation.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

namespace test_pose_optimizer {

namespace {

double angleDegrees(const Eigen::Quaterniond &a, const Eigen::Quaterniond &b) {
    return Eigen::AngleAxisd(a.conjugate() * b).angle() * 180.0 / M_PI;
}

// Key frames 0..5 of a rendered room scene at their true poses, chained by
// odometry links that carry the true motion; every map point described once.
// The newest key frame is the one optimised.
velmora_test::BundleScene makeScene(int mapPoints = 300, bool stereo = true) {
    velmora_test::BundleSceneOptions options;
    options.stereo = stereo;
    options.keyFrames = 6;
    options.mapPoints = mapPoints;
    options.poseTranslationError = 0;
    options.poseRotationErrorDegrees = 0;
    options.pointError = 0;
    velmora_test::BundleScene scene = velmora_test::makeBundleScene(options);
    slam::Map &map = *scene.map;
    for (int k = 0; k < options.keyFrames; ++k) {
        slam::KeyFrame &keyFrame = map.getKeyFrame(k, false);
        keyFrame.pose = keyFrame.vioPose = scene.truePoses[k];
        keyFrame.hasVioPrior = true;
        if (k == 0) continue;
        slam::KeyFrameLink &link = map.getOrAddKeyFrameLink(k - 1, k);
        link.type = 1;
        link.pose = scene.truePoses[k].inverse() * scene.truePoses[k - 1];
        for (int i = 0; i < 3; ++i) {
            link.uncertainty[static_cast<std::size_t>(i * 4)] = 1e-4f;
            link.uncertainty[static_cast<std::size_t>(9 + i * 4)] = 1e-2f;
        }
    }
    for (const auto &entry : map.mapPoints()) {
        slam::DescriptorObservationImpl<32> descriptor;
        descriptor.descriptor.fill(static_cast<std::uint8_t>(entry.first));
        map.addDescriptor(entry.first, descriptor, 32);
    }
    return scene;
}

// Moves the pose by the translation (metres) and rotation (degrees) along
// fixed axes.
util::SE3 perturbed(const util::SE3 &pose, double metres, double degrees) {
    return util::SE3(pose.t + metres * Eigen::Vector3d(1, -2, 2).normalized(),
        Eigen::Quaterniond(Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d(2, 1, -1).normalized())) *
            pose.q);
}

TEST(PoseOptimizer, APerturbedKeyFrameReturnsToItsTruePose) {
    velmora_test::BundleScene scene = makeScene();
    slam::Map &map = *scene.map;
    slam::KeyFrame &keyFrame = map.getKeyFrame(5, false);
    // What the odometry reported is as wrong as the start, so only the map
    // points can bring the pose back.
    keyFrame.pose = keyFrame.vioPose = perturbed(scene.truePoses[5], 0.10, 3.0);
    odometry::Parameters parameters;
    parameters.slam.gravityPriorStd = 0;
    keyFrame.hasVioPrior = false;
    map.removeKeyFrameLink(4, 5);

    auto optimizer = slam::PoseOptimizer::create(parameters);
    ASSERT_TRUE(optimizer->optimize(map, keyFrame, false));
    EXPECT_LT((keyFrame.pose.t - scene.truePoses[5].t).norm(), 0.005);
    EXPECT_LT(angleDegrees(keyFrame.pose.q, scene.truePoses[5].q), 0.2);
    // Nothing else moved.
    for (int k = 0; k < 5; ++k) EXPECT_EQ(map.getKeyFrame(k, false).pose.t, scene.truePoses[k].t);
    for (const auto &[id, point] : map.mapPoints()) EXPECT_EQ(point.position, scene.truePoints.at(id)) << id;
    const cv::Mat image(3, 5, CV_8UC1, cv::Scalar(9));
    const cv::Mat shown = optimizer->debugImage(map, image, keyFrame);
    ASSERT_EQ(shown.size(), image.size());
    EXPECT_TRUE(std::equal(shown.begin<std::uint8_t>(), shown.end<std::uint8_t>(), image.begin<std::uint8_t>()));
}

TEST(PoseOptimizer, AnExternalPoseConstraintReoptimisesEveryKeyFrame) {
    velmora_test::BundleScene scene = makeScene();
    slam::Map &map = *scene.map;
    odometry::Parameters parameters;
    parameters.slam.useAbsolutePosePrior = true;
    // The constraint says key frame 5 lies 0.3 m along x from where the
    // chain has it, with a tight covariance.
    slam::KeyFramePrior &prior = map.addKeyFramePrior(5);
    prior.type = 1;
    prior.payload.valid = true;
    prior.payload.position = scene.truePoses[5].t + Eigen::Vector3d(0.3, 0, 0);
    prior.payload.orientation = scene.truePoses[5].q;
    prior.payload.positionCovariance = 1e-6 * Eigen::Matrix3d::Identity();
    prior.payload.orientationCovariance = 1e-6 * Eigen::Matrix3d::Identity();

    auto optimizer = slam::PoseOptimizer::create(parameters);
    // An outlier found earlier stays reported: this kind of optimisation
    // does not look at map points.
    slam::KeyFrame &keyFrame = map.getKeyFrame(5, false);
    const int someMapPoint = map.mapPoints().begin()->first;
    const std::size_t observations = map.getObservationCount(someMapPoint);
    ASSERT_TRUE(optimizer->optimize(map, keyFrame, false));
    EXPECT_GT((keyFrame.pose.t - scene.truePoses[5].t).x(), 0.2);
    // The odometry links carry the shift down the chain, the oldest key frame
    // included: every key frame moved.
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        EXPECT_GT((map.getKeyFrame(k, false).pose.t - scene.truePoses[k].t).x(), 0.2);
    }
    EXPECT_EQ(map.getObservationCount(someMapPoint), observations);
}

TEST(PoseOptimizer, PoseOnlyFollowsTheOdometryLink) {
    velmora_test::BundleScene scene = makeScene(0);
    slam::Map &map = *scene.map;
    ASSERT_EQ(map.mapPointCount(), 0u);
    slam::KeyFrame &keyFrame = map.getKeyFrame(5, false);
    // The odometry pose (and its prior) disagree with the link, which an ICP
    // alignment has just rewritten: the link wins, since the prior is off.
    keyFrame.pose = keyFrame.vioPose = perturbed(scene.truePoses[5], 0.05, 1.0);
    odometry::Parameters parameters;
    parameters.slam.gravityPriorStd = 0;
    auto optimizer = slam::PoseOptimizer::create(parameters);
    ASSERT_TRUE(optimizer->optimize(map, keyFrame, true));
    const util::SE3 expected = scene.truePoses[4] * map.getKeyFrameLink(4, 5).pose.inverse();
    EXPECT_LT((keyFrame.pose.t - expected.t).norm(), 1e-6);
    EXPECT_LT(angleDegrees(keyFrame.pose.q, expected.q), 1e-5);
    // The stored flag is untouched: only the scratch copy dropped it.
    EXPECT_TRUE(keyFrame.hasVioPrior);
}

TEST(PoseOptimizer, MinimumsAndOutliers) {
    struct Case {
        const char *name;
        // Map points of the scene (each seen by two key frames or more).
        int mapPoints;
        // Key points of key frame 5 moved far off, on the first map points.
        int corrupted;
        bool poseOnly;
        bool visualKeyFrameStage;
        bool success;
    };
    // Defaults: at least 10 map points and 10 inliers.
    const std::vector<Case> cases = {
        {"9 usable map points fail before solving", 9, 0, false, true, false},
        {"10 usable map points are enough", 10, 0, false, true, true},
        {"without the visual stage no map point is needed", 9, 0, false, false, true},
        {"pose only skips the minimum", 9, 0, true, true, true},
        {"outliers leave 8 inliers: removed, and the refinement fails", 12, 4, false, true, false},
        {"outliers leave 26 inliers: removed, and the refinement succeeds", 30, 4, false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One camera: one residual, and one inlier at most, per observation.
        velmora_test::BundleScene scene = makeScene(200, false);
        slam::Map &map = *scene.map;
        slam::KeyFrame &keyFrame = map.getKeyFrame(5, false);
        // Keep the first map points key frame 5 sees; drop every other.
        std::vector<int> seen(map.getMapPointIdsOfKeyFrame(5));
        ASSERT_GE(int(seen.size()), c.mapPoints);
        absl::flat_hash_set<int> dropped;
        for (const auto &[id, point] : map.mapPoints()) {
            if (std::find(seen.begin(), seen.begin() + c.mapPoints, id) == seen.begin() + c.mapPoints) dropped.insert(id);
        }
        map.removeMapPoints(dropped, false);
        // A point of key frame 5 without descriptors does not count.
        const int undescribed = 900000;
        map.addMapPoint(undescribed).position = scene.truePoses[5].transformPoint(Eigen::Vector3d(0, 0, 3));
        for (int k : {4, 5}) map.addObservation(k, undescribed).keyPoints.push_back({0, 0.0f, 0.0f});
        std::vector<int> corrupted(seen.begin(), seen.begin() + c.corrupted);
        for (const int id : corrupted) {
            for (auto &keyPoint : map.getObservation(5, id).keyPoints) keyPoint.x += 0.2f;
        }
        const util::SE3 start = perturbed(scene.truePoses[5], 0.02, 0.5);
        keyFrame.pose = start;

        odometry::Parameters parameters;
        parameters.slam.visualKeyFrameStage = c.visualKeyFrameStage;
        auto optimizer = slam::PoseOptimizer::create(parameters);
        EXPECT_EQ(optimizer->optimize(map, keyFrame, c.poseOnly), c.success);
        if (!c.success) {
            EXPECT_EQ(keyFrame.pose.toMatrix(), start.toMatrix());
        }
        for (const int id : corrupted) {
            EXPECT_TRUE(optimizer->isOutlier(id)) << id;
            EXPECT_FALSE(map.hasObservation(5, id)) << id;
        }
        for (int i = c.corrupted; i < c.mapPoints; ++i) {
            EXPECT_FALSE(optimizer->isOutlier(seen[i])) << seen[i];
            EXPECT_TRUE(map.hasObservation(5, seen[i])) << seen[i];
        }
        EXPECT_FALSE(optimizer->reservedCheck(seen[0]));
    }
}

TEST(PoseOptimizer, OutliersAreKeptUntilTheNextRefinementWithMapPoints) {
    velmora_test::BundleScene scene = makeScene(200);
    slam::Map &map = *scene.map;
    slam::KeyFrame &keyFrame = map.getKeyFrame(5, false);
    const int id = map.getMapPointIdsOfKeyFrame(5).front();
    for (auto &keyPoint : map.getObservation(5, id).keyPoints) keyPoint.y -= 0.3f;
    const odometry::Parameters parameters;
    auto optimizer = slam::PoseOptimizer::create(parameters);
    ASSERT_TRUE(optimizer->optimize(map, keyFrame, false));
    ASSERT_TRUE(optimizer->isOutlier(id));
    ASSERT_TRUE(optimizer->optimize(map, keyFrame, true));
    EXPECT_TRUE(optimizer->isOutlier(id));
    ASSERT_TRUE(optimizer->optimize(map, keyFrame, false));
    EXPECT_FALSE(optimizer->isOutlier(id));
}

} // namespace

} // namespace test_pose_optimizer
