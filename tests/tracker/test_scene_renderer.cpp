#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "support/scene_renderer.hpp"

namespace test_scene_renderer {

namespace {

using velmora_test::makePinholeRig;
using velmora_test::makeTrajectory;
using velmora_test::SceneOptions;
using velmora_test::SceneRenderer;
using velmora_test::TrajectoryOptions;

TEST(SceneRendererTest, SameSeedSameImagesOtherSeedOtherImages) {
    const auto rig = makePinholeRig(160, 120, 100.0, 0.1);
    TrajectoryOptions trajectoryOptions;
    trajectoryOptions.frameCount = 3;
    const auto trajectory = makeTrajectory(trajectoryOptions);
    SceneOptions options;
    options.imageNoiseStd = 2.0;
    const auto first = SceneRenderer(options).renderSequence(rig, trajectory);
    const auto second = SceneRenderer(options).renderSequence(rig, trajectory);
    options.seed = 2;
    const auto other = SceneRenderer(options).renderSequence(rig, trajectory);
    ASSERT_EQ(first.size(), 3u);
    for (std::size_t k = 0; k < first.size(); ++k) {
        ASSERT_EQ(first[k].images.size(), 2u);
        EXPECT_EQ(first[k].time, trajectory[k].time);
        EXPECT_EQ(first[k].imuToWorld, trajectory[k].imuToWorld);
        for (int c = 0; c < 2; ++c) {
            EXPECT_EQ(cv::norm(first[k].images[c], second[k].images[c], cv::NORM_INF), 0.0);
            EXPECT_GT(cv::norm(first[k].images[c], other[k].images[c], cv::NORM_L1), 0.0);
            // Textured everywhere: no flat or black image.
            cv::Scalar mean, stddev;
            cv::meanStdDev(first[k].images[c], mean, stddev);
            EXPECT_GT(stddev[0], 20.0);
            EXPECT_EQ(cv::countNonZero(first[k].images[c] == 0), 0);
        }
    }
}

TEST(SceneRendererTest, GroundTruthGeometryAgreesWithTheImages) {
    // A scene point found through one camera projects into the other camera
    // and the next pose where the images show the same texture.
    const auto rig = makePinholeRig(320, 240, 200.0, 0.1);
    TrajectoryOptions trajectoryOptions;
    trajectoryOptions.frameCount = 2;
    const auto trajectory = makeTrajectory(trajectoryOptions);
    const SceneRenderer renderer;
    const auto sequence = renderer.renderSequence(rig, trajectory);
    int checked = 0;
    double totalDifference = 0;
    for (int y = 30; y < 210; y += 30) {
        for (int x = 30; x < 290; x += 30) {
            Eigen::Vector3d world;
            ASSERT_TRUE(renderer.pixelToWorld(rig[0], trajectory[0].imuToWorld, Eigen::Vector2d(x, y), world));
            Eigen::Vector2d stereo;
            Eigen::Vector2d next;
            if (!renderer.projectVisible(rig[1], trajectory[0].imuToWorld, world, stereo)) continue;
            if (!renderer.projectVisible(rig[0], trajectory[1].imuToWorld, world, next)) continue;
            // Rectified rig: same row, positive disparity.
            EXPECT_NEAR(stereo.y(), y, 1e-6);
            EXPECT_LT(stereo.x(), x);
            const float source = sequence[0].images[0].at<std::uint8_t>(y, x);
            const auto sample = [](const cv::Mat &image, const Eigen::Vector2d &p) {
                return static_cast<float>(image.at<std::uint8_t>(static_cast<int>(std::lround(p.y())),
                    static_cast<int>(std::lround(p.x()))));
            };
            totalDifference += std::abs(sample(sequence[0].images[1], stereo) - source);
            totalDifference += std::abs(sample(sequence[1].images[0], next) - source);
            checked += 2;
        }
    }
    ASSERT_GT(checked, 40);
    // Nearest-pixel samples of a blurred texture: close, not exact.
    EXPECT_LT(totalDifference / checked, 12.0);
}

TEST(SceneRendererTest, HiddenPointsAreNotVisible) {
    const auto rig = makePinholeRig(160, 120, 100.0);
    const SceneRenderer renderer;
    const Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    Eigen::Vector3d world;
    ASSERT_TRUE(renderer.pixelToWorld(rig[0], pose, Eigen::Vector2d(80, 60), world));
    Eigen::Vector2d pixel;
    EXPECT_TRUE(renderer.projectVisible(rig[0], pose, world, pixel));
    EXPECT_NEAR(pixel.x(), 80, 1e-6);
    // Behind the wall the ray hit first.
    EXPECT_FALSE(renderer.projectVisible(rig[0], pose, world * 1.5, pixel));
}

} // namespace

} // namespace test_scene_renderer
