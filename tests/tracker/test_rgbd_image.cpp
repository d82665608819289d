// RGB-D images: a colour image with a depth map serves the tracker as a
// stereo pair whose second image is found through the depth.

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/LU>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "support/frame_builders.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/scene_renderer.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/rgbd_image.hpp"
#include "tracker/tracking/tracker.hpp"
#include "tracker/tracking/tracker_control_output.hpp"

namespace test_rgbd_image {

namespace {

using frame_test::bitmapOf;
using tracker::Feature;
using tracker::Image;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 420.0;
constexpr double kBaseline = 0.1;
constexpr double kMetresPerDepthUnit = 0.001;

class RGBDImageTest : public ::testing::Test {
protected:
    odometry::Parameters parameters;
    const velmora_test::SceneRenderer renderer;
    const std::vector<velmora_test::RigCamera> rig = velmora_test::makePinholeRig(kWidth, kHeight, kFocal, kBaseline);
};

// With one camera the lifted point is seen where it was lifted from: on the
// primary position's own ray, whatever part of a pixel it falls on.
TEST_F(RGBDImageTest, AlignedDepthWithOneCameraGivesThePrimaryPosition) {
    auto factory = Image::RGBDFactory::create(parameters, {rig[0].imuToCamera});
    const cv::Mat colour(kHeight, kWidth, CV_8UC1, cv::Scalar(90));
    cv::Mat depth(kHeight, kWidth, CV_16UC1, cv::Scalar(2500));
    depth(cv::Rect(300, 100, 10, 10)).setTo(cv::Scalar(0));
    auto images = factory->createImages(
        rig[0].camera, *bitmapOf(colour), nullptr, *bitmapOf(depth), kMetresPerDepthUnit, {rig[0].imuToCamera});
    Image &primary = *images.first;
    Image &secondary = *images.second;
    EXPECT_EQ(primary.cameraIndex, 0);
    EXPECT_EQ(secondary.cameraIndex, 1);
    EXPECT_TRUE(primary.hasBitmap());
    EXPECT_FALSE(secondary.hasBitmap());
    EXPECT_TRUE(primary.hasDepthBitmap());
    EXPECT_FALSE(secondary.hasDepthBitmap());
    EXPECT_EQ(secondary.getSecondCamera(), rig[0].camera);
    EXPECT_NEAR(primary.getDistanceAt({319.5f, 239.5f}), 2.5, 1e-5);

    const std::vector<Feature::Point> points = {{100.4f, 50.7f}, {12.99f, 400.01f}, {305.5f, 105.5f}};
    std::vector<Feature::Point> out;
    std::vector<int> status;
    secondary.computeOpticalFlow(primary, points, out, status, false, -1);
    ASSERT_EQ(status, (std::vector<int>{1, 1, 3}));
    EXPECT_NEAR(out[0].x, 100.4, 1e-3);
    EXPECT_NEAR(out[0].y, 50.7, 1e-3);
    EXPECT_NEAR(out[1].x, 12.99, 1e-3);
    EXPECT_NEAR(out[1].y, 400.01, 1e-3);
    // No depth there: the primary position, lost.
    EXPECT_EQ(out[2].x, 305.5f);
    EXPECT_EQ(out[2].y, 105.5f);

    // Both images show the colour pixels; the secondary keeps them when the
    // primary is released first.
    const cv::Mat view = dynamic_cast<tracker::CpuImage &>(secondary).getImageMatrix();
    images.first.reset();
    EXPECT_EQ(dynamic_cast<tracker::CpuImage &>(secondary).getImageMatrix().at<std::uint8_t>(5, 5), 90);
    EXPECT_EQ(secondary.getBitmap()->getWidth(), kWidth);
    EXPECT_EQ(view.data, dynamic_cast<tracker::CpuImage &>(secondary).getImageMatrix().data);

    std::vector<Feature::Point> detected;
    EXPECT_DEATH(secondary.detectFeatures({}, 10, detected, nullptr), "");
}

TEST_F(RGBDImageTest, CallersDepthBufferMayBeReusedAtOnce) {
    auto factory = Image::RGBDFactory::create(parameters, {rig[0].imuToCamera});
    const cv::Mat colour(kHeight, kWidth, CV_8UC1, cv::Scalar(90));
    const std::shared_ptr<util::Bitmap> depth = bitmapOf(cv::Mat(kHeight, kWidth, CV_16UC1, cv::Scalar(1500)));
    auto images = factory->createImages(
        rig[0].camera, *bitmapOf(colour), nullptr, *depth, kMetresPerDepthUnit, {rig[0].imuToCamera});
    depth->getMat().setTo(cv::Scalar(0));
    EXPECT_NEAR(images.first->getDistanceAt({319.5f, 239.5f}), 1.5, 1e-5);
}

// The tracker on RGB-D frame sets of a rendered clip. The second image's
// positions are checked against the scene: for a depth map registered to
// the colour image, against the scene point seen at the whole pixel the
// depth is read at; for a depth camera of its own, against the scene point
// seen at the feature itself.
TEST_F(RGBDImageTest, TrackerFindsSecondImagePositionsThroughTheDepth) {
    velmora_test::TrajectoryOptions options;
    options.frameCount = 10;
    const auto trajectory = velmora_test::makeTrajectory(options);
    for (const bool registered : {true, false}) {
        SCOPED_TRACE(registered ? "registered depth" : "depth camera");
        velmora_test::RigFrameSets frameSets(rig, parameters);
        const std::vector<Eigen::Matrix4d> matrices = frameSets.imuToCameras();
        auto factory = Image::RGBDFactory::create(parameters, matrices);
        auto tracker = tracker::Tracker::create(parameters);
        std::vector<double> errors;
        std::size_t lost = 0;
        std::size_t hidden = 0;
        for (std::size_t k = 0; k < trajectory.size(); ++k) {
            const Eigen::Matrix4d &pose = trajectory[k].imuToWorld;
            const cv::Mat colour = renderer.render(rig[0], pose);
            const cv::Mat depth = renderer.renderDepth(registered ? rig[0] : rig[1], pose, kMetresPerDepthUnit);
            auto pair = factory->createImages(rig[0].camera, *bitmapOf(colour), registered ? nullptr : rig[1].camera,
                *bitmapOf(depth), kMetresPerDepthUnit, matrices);
            const std::vector<std::shared_ptr<Image>> images = {std::move(pair.first), std::move(pair.second)};
            odometry::TrackerControlOutput output;
            tracker->track(
                frameSets.input(frameSets.makeFromImages(images, trajectory[k].time, static_cast<int>(k))), output);
            const Eigen::Matrix4d worldToSecond = velmora_test::cameraToWorld(rig[1], pose).inverse();
            for (const Feature &f : output.features) {
                if (!f.isStereo()) {
                    ++lost;
                    continue;
                }
                const Eigen::Vector2d position(f.point[0].x, f.point[0].y);
                Eigen::Vector3d world;
                if (registered) {
                    // Registered depth is read at the whole pixel the
                    // position lies in: the point on the position's own ray
                    // at the depth of the scene seen there.
                    const Eigen::Vector2d whole(std::floor(position.x()), std::floor(position.y()));
                    ASSERT_TRUE(renderer.pixelToWorld(rig[0], pose, whole, world));
                    const Eigen::Matrix4d cameraToWorld = velmora_test::cameraToWorld(rig[0], pose);
                    const Eigen::Matrix4d worldToFirst = cameraToWorld.inverse();
                    const double z = (worldToFirst.topLeftCorner<3, 3>() * world + worldToFirst.block<3, 1>(0, 3)).z();
                    Eigen::Vector3d ray;
                    ASSERT_TRUE(rig[0].camera->pixelToRay(position, ray));
                    world = cameraToWorld.topLeftCorner<3, 3>() * (ray * (z / ray.z())) +
                        cameraToWorld.block<3, 1>(0, 3);
                } else {
                    ASSERT_TRUE(renderer.pixelToWorld(rig[0], pose, position, world));
                }
                Eigen::Vector2d visible;
                // A depth camera cannot give the depth of what it does not
                // see (the lift then lands on the occluding surface).
                if (!registered && !renderer.projectVisible(rig[1], pose, world, visible)) {
                    ++hidden;
                    continue;
                }
                const Eigen::Vector3d inSecond =
                    worldToSecond.topLeftCorner<3, 3>() * world + worldToSecond.block<3, 1>(0, 3);
                Eigen::Vector2d expected;
                ASSERT_TRUE(rig[1].camera->rayToPixel(inSecond, expected));
                errors.push_back(std::hypot(f.point[1].x - expected.x(), f.point[1].y - expected.y()));
            }
        }
        ASSERT_GT(errors.size(), 1000u);
        std::sort(errors.begin(), errors.end());
        if (registered) {
            EXPECT_LT(errors.back(), 0.05);
        } else {
            // The search along the depth camera's epipolar line stops at the
            // first crossing of the ray, which next to a depth edge can be
            // the edge itself: 2 of about 1500 points here.
            EXPECT_LT(errors[errors.size() / 2], 0.05);
            EXPECT_LT(errors[errors.size() * 995 / 1000], 1.0);
        }
    }
}

} // namespace

} // namespace test_rgbd_image
