/*
 * Checks the synthetic scene renderer for repeatability and for agreement between its images and
 * its geometric queries. Images are compared across seeds, then scene points found with
 * pixelToWorld are followed with projectVisible into another camera and a later pose, and finally
 * depth maps are compared pixel by pixel with single rays cast through intersect. The RGB-D
 * tracker tests take their expected positions from the same queries, so an error here would also
 * distort their results.
 */
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <Eigen/Geometry>

#include "support/scene_renderer.hpp"
#include "synthetic/scene_random.hpp"
#include "tracker/camera/camera.hpp"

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
    // With noise switched on, the equality below also requires the noise to follow from the seed.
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
            // NORM_INF is the largest difference of any pixel, so 0 means identical images. The L1
            // sum on the next line only has to show that some pixel differs.
            EXPECT_EQ(cv::norm(first[k].images[c], second[k].images[c], cv::NORM_INF), 0.0);
            EXPECT_GT(cv::norm(first[k].images[c], other[k].images[c], cv::NORM_L1), 0.0);
            // Textured everywhere: no flat or black image.
            cv::Scalar mean, stddev;
            cv::meanStdDev(first[k].images[c], mean, stddev);
            EXPECT_GT(stddev[0], 20.0);
            // The comparison makes a mask that is non-zero where the image is black, so a count of
            // 0 means no black pixel.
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
    // The grid has 6 rows and 9 columns, 54 points with two comparisons each. Points hidden from
    // the other camera or the next pose are skipped, and the final count needs at least 21 of them
    // to remain.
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
            // Disparity is focal length times baseline over depth: at 4 m, 200 * 0.1 / 4 = 5
            // pixels to the left.
            EXPECT_LT(stereo.x(), x);
            const float source = sequence[0].images[0].at<std::uint8_t>(y, x);
            const auto sample = [](const cv::Mat &image, const Eigen::Vector2d &p) {
                return static_cast<float>(image.at<std::uint8_t>(static_cast<int>(std::lround(p.y())),
                    static_cast<int>(std::lround(p.x()))));
            };
            // The first comparison changes the camera at the same pose, the second changes the
            // pose with the same camera, so the errors of both end up in one average.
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
    // Scaling `world` further down moves it away from the world origin, so it stays on the same
    // pixel's ray only while the camera centre is at that origin. Another pose would need the
    // point extended from the camera centre instead.
    const Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    Eigen::Vector3d world;
    ASSERT_TRUE(renderer.pixelToWorld(rig[0], pose, Eigen::Vector2d(80, 60), world));
    Eigen::Vector2d pixel;
    // The point lies on a surface, which must not count as hiding it.
    EXPECT_TRUE(renderer.projectVisible(rig[0], pose, world, pixel));
    EXPECT_NEAR(pixel.x(), 80, 1e-6);
    // Behind the wall the ray hit first.
    EXPECT_FALSE(renderer.projectVisible(rig[0], pose, world * 1.5, pixel));
}

TEST(SceneRendererTest, EveryDepthPixelIsItsRayCastAgainstEverySurface) {
    // A render skips surfaces that whole blocks of pixels cannot see; each
    // pixel must still be what its own ray finds among all surfaces
    // (intersect), also for rays beyond 90 degrees, centres on or next to a
    // surface's plane and centres outside the room.
    const auto makeCamera = [](int model, double focalLength, std::vector<double> distortion, float fieldOfView) {
        tracker::CameraModelParameters parameters;
        parameters.focalLengthX = focalLength;
        parameters.focalLengthY = focalLength;
        parameters.principalPointX = 47.5;
        parameters.principalPointY = 35.0;
        parameters.model = model;
        parameters.distortionCoefficients = std::move(distortion);
        parameters.fieldOfView = fieldOfView;
        velmora_test::RigCamera camera;
        camera.camera = tracker::Camera::create(parameters, 96, 72);
        camera.width = 96;
        camera.height = 72;
        return camera;
    };
    // At the image's side edges the pinholes look about 31 and 73 degrees off the axis (atan of 48
    // / 80 and 48 / 15). The fisheye model adds rays that point backwards.
    const velmora_test::RigCamera cameras[] = {
        makePinholeRig(96, 72, 80.0)[0],
        makePinholeRig(96, 72, 15.0)[0],
        makeCamera(static_cast<int>(tracker::CameraModel::KANNALA_BRANDT), 18.0, {0.01, -0.005, 0.001, 0.0}, 230),
    };
    SceneOptions options;
    options.seed = 7;
    options.panelCount = 6;
    velmora_test::SceneDecal decal;
    decal.size = 0.3;
    decal.image = cv::Mat(4, 4, CV_8UC1, cv::Scalar(200));
    // Puts the decal 2 mm in front of the wall at z = 6, two depth units, so that mistaking one
    // surface for the other changes the depth where the wall is seen head-on.
    decal.decalToRoom.block<3, 1>(0, 3) = Eigen::Vector3d(0.5, 0.0, 6.0 - 0.002);
    options.decals.push_back(decal);
    const SceneRenderer renderer(options);
    velmora_test::SceneRandom random(11);
    // The room spans |x| <= 5, |y| <= 2.5, |z| <= 6.
    const Eigen::Vector3d centres[] = {
        {0, 0, 0}, {0.3, -0.2, 6.0 - 1e-7}, {5.0, 0.1, 0.2}, {1.0, 2.5, -3.0}, {0.5, 0.0, 6.0 - 0.002},
        {0.65, 0.15, 5.99}, {9.0, 1.0, 2.0}, {0.0, -7.0, 15.0}, {4.99999, 2.49999, 5.99999},
    };
    constexpr double kMetresPerUnit = 1e-3;
    int compared = 0;
    for (const Eigen::Vector3d &centre : centres) {
        for (int turn = 0; turn < 4; ++turn) {
            Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
            // The last turn keeps the axes, so that pixel rays run along walls.
            if (turn < 3) pose.topLeftCorner<3, 3>() = random.rotation();
            // The random rotations are drawn in loop order from one seeded source, so reordering
            // the centres or turns changes the poses tested.
            pose.block<3, 1>(0, 3) = centre;
            for (const velmora_test::RigCamera &camera : cameras) {
                const cv::Mat depth = renderer.renderDepth(camera, pose, kMetresPerUnit);
                const Eigen::Matrix4d toWorld = velmora_test::cameraToWorld(camera, pose);
                const Eigen::Matrix3d rotation = toWorld.topLeftCorner<3, 3>();
                for (int y = 0; y < camera.height; ++y) {
                    for (int x = 0; x < camera.width; ++x) {
                        Eigen::Vector3d ray;
                        std::uint16_t expected = 0;
                        double distance;
                        // A pixel without a ray, or whose ray hits nothing, keeps the expected
                        // value 0.
                        if (camera.camera->pixelToRay(Eigen::Vector2d(x, y), ray) &&
                            renderer.intersect(toWorld.block<3, 1>(0, 3), (rotation * ray).normalized(), distance)) {
                            // `distance` runs along the unit ray, but a depth map stores the part
                            // along the optical axis, hence the factor z / norm. For a ray (3, 0,
                            // 4) and a distance of 5 m this is 5 * 4 / 5 = 4 m, or 4000 units.
                            const double units = std::round(distance * ray.z() / ray.norm() / kMetresPerUnit);
                            // Rays beyond 90 degrees have negative z and give negative units, and
                            // a depth of 70 m would give 70000, too large for 16 bits. Both are
                            // expected as 0.
                            if (units > 0 && units <= 65535) expected = static_cast<std::uint16_t>(units);
                        }
                        // Equality is exact, so the renderer must round to the same unit as the
                        // line above.
                        ASSERT_EQ(depth.at<std::uint16_t>(y, x), expected)
                            << "pixel " << x << ", " << y << " from " << centre.transpose() << ", turn " << turn;
                        compared += expected > 0;
                    }
                }
            }
        }
    }
    // Most rays see a surface in range.
    EXPECT_GT(compared, 9 * 4 * 3 * 96 * 72 / 3);
}

} // namespace

} // namespace test_scene_renderer
