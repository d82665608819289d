#include "tracker/camera/camera.hpp"

#include "support/camera_checks.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>

namespace test_camera_overlap {

using camera_test::parameters;
using tracker::Camera;

namespace {

Eigen::Matrix4d transform(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = rotation;
    m.topRightCorner<3, 1>() = translation;
    return m;
}

struct Rectangle {
    float xMin = -1, yMin = -1, xMax = -1, yMax = -1;
};

bool overlap(const Camera &a, const Eigen::Matrix4d &imuToA, const Camera &b, const Eigen::Matrix4d &imuToB,
    float depth, Rectangle &r) {
    return tracker::estimateFrameOverlap(a, 640, 480, imuToA, b, 640, 480, imuToB, depth, r.xMin, r.yMin, r.xMax, r.yMax);
}

TEST(FrameOverlap, StereoPairAtDistanceLosesTheParallaxStrip) {
    auto camera = Camera::create(parameters(500, 500, 320, 240, 0), 640, 480);
    const Eigen::Matrix4d imuToLeft = Eigen::Matrix4d::Identity();
    // The right camera sits 0.1 m to the right of the left one.
    const Eigen::Matrix4d imuToRight = transform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.1, 0, 0));
    Rectangle r;
    ASSERT_TRUE(overlap(*camera, imuToLeft, *camera, imuToRight, 50, r));
    // The left image's left edge falls just outside the right image; its
    // right edge lands 500 * 0.1 / z pixels short of the right border, with z
    // the depth along the axis of a point 50 m along the edge ray.
    const double z = 50 * std::cos(std::atan(320.0 / 500));
    EXPECT_FLOAT_EQ(r.xMin, 0);
    EXPECT_NEAR(r.xMax, 640 - 500 * 0.1 / z, 1e-3);
    EXPECT_FLOAT_EQ(r.yMin, 0);
    EXPECT_FLOAT_EQ(r.yMax, 480);

    // The other way round the strip is on the left.
    ASSERT_TRUE(overlap(*camera, imuToRight, *camera, imuToLeft, 50, r));
    EXPECT_NEAR(r.xMin, 500 * 0.1 / z, 1e-3);
    EXPECT_FLOAT_EQ(r.xMax, 640);
}

TEST(FrameOverlap, NegativeDepthUsesDirectionsOnly) {
    auto camera = Camera::create(parameters(500, 500, 320, 240, 0), 640, 480);
    const double yaw = 0.3;
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitY()).toRotationMatrix();
    // A large translation must not matter without a depth.
    const Eigen::Matrix4d imuToB = transform(rotation, Eigen::Vector3d(5, 2, -3));
    Rectangle r;
    ASSERT_TRUE(overlap(*camera, Eigen::Matrix4d::Identity(), *camera, imuToB, -1, r));
    EXPECT_NEAR(r.xMin, 320 + 500 * std::tan(yaw - std::atan(320.0 / 500)), 1e-3);
    EXPECT_FLOAT_EQ(r.xMax, 640);
    EXPECT_FLOAT_EQ(r.yMin, 0);
    EXPECT_FLOAT_EQ(r.yMax, 480);
}

TEST(FrameOverlap, ViewsFacingAwayDoNotOverlap) {
    auto camera = Camera::create(parameters(500, 500, 320, 240, 0), 640, 480);
    const Eigen::Matrix3d backwards = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix();
    Rectangle r;
    EXPECT_FALSE(overlap(*camera, Eigen::Matrix4d::Identity(), *camera, transform(backwards, Eigen::Vector3d::Zero()), 10, r));
    EXPECT_FLOAT_EQ(r.xMin, 0);
    EXPECT_FLOAT_EQ(r.yMin, 0);
    EXPECT_FLOAT_EQ(r.xMax, 640);
    EXPECT_FLOAT_EQ(r.yMax, 480);
}

TEST(FrameOverlap, PixelsWithoutARayGiveNoEdge) {
    // The cylinder's edge columns lie outside its 60-degree view and produce
    // no ray; only the top and bottom midpoints (heights -0.24 and 0.24)
    // land in the pinhole's image.
    auto cylinder = Camera::create(parameters(200, 1000, 320, 240, 3, {}, 60), 640, 480);
    auto pinhole = Camera::create(parameters(500, 500, 320, 240, 0), 640, 480);
    Rectangle r;
    ASSERT_TRUE(overlap(*cylinder, Eigen::Matrix4d::Identity(), *pinhole, Eigen::Matrix4d::Identity(), 10, r));
    EXPECT_FLOAT_EQ(r.xMin, 0);
    EXPECT_FLOAT_EQ(r.xMax, 640);
    EXPECT_NEAR(r.yMin, 240 - 500 * 0.24, 1e-3);
    EXPECT_NEAR(r.yMax, 240 + 500 * 0.24, 1e-3);
}

} // namespace

} // namespace test_camera_overlap
