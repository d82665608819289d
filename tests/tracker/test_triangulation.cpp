/*
 * Checks stereo triangulation from normalised image coordinates, with camera pairs built by a
 * small helper whose transform takes second-camera points into the first camera. The result is
 * held as x/z, y/z and 1/z in the first camera, so the tests compare against ratios and inverse
 * depths, not metric points. Known geometry comes first, then inputs that must be refused, then
 * the derivative and covariance outputs.
 */
#include <cmath>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "tracker/geometry/triangulation.hpp"

namespace test_triangulation {

namespace {

Eigen::Matrix4d secondToFirst(const Eigen::Vector3d &translation, const Eigen::Matrix3d &rotation = Eigen::Matrix3d::Identity()) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = rotation;
    m.block<3, 1>(0, 3) = translation;
    return m;
}

TEST(TriangulateStereoPointTest, IntersectsRaysInFrontOfBothCameras) {
    Eigen::Vector3d point;
    // The second ray starts at x = 0.1 and moves -0.05 per unit of depth, so it meets the first
    // camera's axis at depth 0.1 / 0.05 = 2, an inverse depth of 0.5.
    ASSERT_TRUE(odometry::triangulateStereoPoint(
        Eigen::Vector2d(0, 0), Eigen::Vector2d(-0.05, 0), secondToFirst({0.1, 0, 0}), point));
    EXPECT_NEAR(point.x(), 0.0, 1e-12);
    EXPECT_NEAR(point.y(), 0.0, 1e-12);
    EXPECT_NEAR(point.z(), 0.5, 1e-12);

    // A general point seen from a rotated, shifted second camera.
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.1, Eigen::Vector3d(0.3, 1, 0.2).normalized()).toRotationMatrix();
    const Eigen::Vector3d t(0.12, -0.01, 0.02);
    const Eigen::Vector3d p1(0.4, -0.3, 3.0);
    // Inverse of p1 = R p2 + t, because the transform passed below maps the second camera into the
    // first.
    const Eigen::Vector3d p2 = rotation.transpose() * (p1 - t);
    ASSERT_TRUE(odometry::triangulateStereoPoint(
        p1.head<2>() / p1.z(), p2.head<2>() / p2.z(), secondToFirst(t, rotation), point));
    EXPECT_NEAR(point.x(), p1.x() / p1.z(), 1e-9);
    EXPECT_NEAR(point.y(), p1.y() / p1.z(), 1e-9);
    EXPECT_NEAR(point.z(), 1.0 / p1.z(), 1e-9);
}

TEST(TriangulateStereoPointTest, RefusesDegenerateGeometry) {
    // A marker value: a refused call must leave the output as it was.
    Eigen::Vector3d point(7, 7, 7);
    // Rays meeting behind the cameras.
    EXPECT_FALSE(odometry::triangulateStereoPoint(
        Eigen::Vector2d(0, 0), Eigen::Vector2d(-0.05, 0), secondToFirst({-0.1, 0, 0}), point));
    // Parallel rays.
    EXPECT_FALSE(odometry::triangulateStereoPoint(
        Eigen::Vector2d(0.1, 0.2), Eigen::Vector2d(0.1, 0.2), secondToFirst({0.1, 0, 0}), point));
    // Cameras 0.5 mm apart.
    EXPECT_FALSE(odometry::triangulateStereoPoint(
        Eigen::Vector2d(0, 0), Eigen::Vector2d(-0.0001, 0), secondToFirst({0.0005, 0, 0}), point));
    EXPECT_EQ(point, Eigen::Vector3d(7, 7, 7));
    // 1.1 mm apart is enough.
    EXPECT_TRUE(odometry::triangulateStereoPoint(
        Eigen::Vector2d(0, 0), Eigen::Vector2d(-0.0011, 0), secondToFirst({0.0011, 0, 0}), point));
    EXPECT_NEAR(point.z(), 1.0, 1e-9);
}

TEST(TriangulateStereoPointTest, JacobianMatchesFiniteDifferencesAndCovarianceIsJJt) {
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.05, Eigen::Vector3d(0, 1, 0.3).normalized()).toRotationMatrix();
    const Eigen::Matrix4d transform = secondToFirst({0.1, 0.005, -0.01}, rotation);
    const Eigen::Vector2d n1(0.21, -0.13);
    const Eigen::Vector2d n2(0.15, -0.12);
    Eigen::Vector3d plain;
    Eigen::Vector3d point;
    Eigen::Matrix3d covariance;
    Eigen::Matrix<double, 3, 4> jacobian;
    ASSERT_TRUE(odometry::triangulateStereoPoint(n1, n2, transform, plain));
    ASSERT_TRUE(odometry::triangulateStereoPoint(n1, n2, transform, point, &covariance, &jacobian));
    EXPECT_TRUE(point.isApprox(plain, 1e-14));
    // J times its transpose is what unit, uncorrelated noise on the four input coordinates gives.
    EXPECT_TRUE(covariance.isApprox(jacobian * jacobian.transpose(), 1e-12));

    const double h = 1e-7;
    for (int k = 0; k < 4; ++k) {
        // Rebuilt on each pass, so only coordinate k is disturbed. The order here is the
        // Jacobian's column order.
        Eigen::Vector4d inputs(n1.x(), n1.y(), n2.x(), n2.y());
        Eigen::Vector3d plus;
        Eigen::Vector3d minus;
        inputs(k) += h;
        ASSERT_TRUE(odometry::triangulateStereoPoint(inputs.head<2>(), inputs.tail<2>(), transform, plus));
        // The value already sits at +h, so going down by 2h lands on -h for the central
        // difference.
        inputs(k) -= 2 * h;
        ASSERT_TRUE(odometry::triangulateStereoPoint(inputs.head<2>(), inputs.tail<2>(), transform, minus));
        const Eigen::Vector3d numeric = (plus - minus) / (2 * h);
        EXPECT_TRUE(jacobian.col(k).isApprox(numeric, 1e-6)) << k << "\n" << jacobian.col(k) << "\n" << numeric;
    }
}

} // namespace

} // namespace test_triangulation
