/*
 * Pins down the pinhole camera: its mapping between pixels and rays, its optional radial
 * distortion and rectification, and the records that create refuses. Most tests build a camera,
 * send pixels or rays through it and compare with values worked out by hand, with a second camera
 * or with OpenCV's projectPoints. Rays come back with unit length in the physical camera's frame,
 * so a rectification shows up as a rotation of the plain camera's rays. Calls that refuse a ray
 * must leave their outputs as they were, which the tests check by filling them with marker values
 * first.
 */
#include "tracker/camera/camera.hpp"

#include "support/camera_checks.hpp"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <Eigen/Geometry>

#include <cmath>

namespace test_camera_pinhole {

using camera_test::parameters;
using tracker::Camera;

namespace {

constexpr int kPinhole = 0;

// The reference camera for hand calculation: a pixel offset of 500 from (320, 240) is a slope of
// 1. Each call gives the caller a new camera.
std::unique_ptr<Camera> plainPinhole() {
    return Camera::create(parameters(500, 500, 320, 240, kPinhole), 640, 480);
}

TEST(PinholeCamera, MapsPixelToRayAndBack) {
    auto camera = plainPinhole();
    Eigen::Vector3d ray;
    // Column 820 lies outside the 640-pixel image, and the pixel still gets a ray: (820 - 320) /
    // 500 = 1, which is 45 degrees to the right. The image size plays no part in the mapping, only
    // in isValidPixel.
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(820, 240), ray));
    EXPECT_TRUE(ray.isApprox(Eigen::Vector3d(1, 0, 1) / std::sqrt(2.0), 1e-12)) << ray.transpose();

    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(1, 0, 1), pixel));
    EXPECT_NEAR(pixel.x(), 820, 1e-9);
    EXPECT_NEAR(pixel.y(), 240, 1e-9);
    EXPECT_DOUBLE_EQ(camera->getFocalLength(), 500);

    int width = 0, height = 0;
    camera->getImageSize(width, height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
}

TEST(PinholeCamera, FocalLengthIsTheMeanOfBothAxes) {
    auto camera = Camera::create(parameters(400, 600, 320, 240, kPinhole), 640, 480);
    EXPECT_DOUBLE_EQ(camera->getFocalLength(), 500);
}

TEST(PinholeCamera, RoundTripsAGridWithAndWithoutDistortion) {
    // The first two lists both mean no distortion: an empty list and a single zero are accepted
    // alike. The other two bend the image in opposite directions.
    const std::vector<std::vector<double>> distortions = {
        {}, {0.0}, {-0.28, 0.07, 0.0}, {0.1, -0.02, 0.003}};
    for (const auto &coefficients : distortions) {
        SCOPED_TRACE(testing::Message() << coefficients.size() << " coefficients");
        auto camera = Camera::create(parameters(458, 457, 367, 248, kPinhole, coefficients), 752, 480);
        const auto stats = camera_test::checkRoundTripGrid(*camera, 16, 1e-3);
        EXPECT_EQ(stats.refused, 0) << "the pinhole never refuses a pixel";
        EXPECT_GT(stats.accepted, 1000);
    }
}

TEST(PinholeCamera, RefusesRaysBehindTheCamera) {
    auto camera = Camera::create(parameters(500, 500, 320, 240, kPinhole, {0.1, 0.01, 0.0}), 640, 480);
    // Covers z below zero, exactly zero and barely below zero. The camera has distortion, so the
    // refusal is tested on the distorted path.
    for (const Eigen::Vector3d &ray : {Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0.3, -0.2, -0.01)}) {
        Eigen::Vector2d pixel(7, 8);
        // The Jacobian is an output too, and a refusal must leave it alone just like the pixel.
        Eigen::Matrix<double, 2, 3> jacobian = Eigen::Matrix<double, 2, 3>::Constant(3);
        EXPECT_FALSE(camera->rayToPixel(ray, pixel, &jacobian)) << ray.transpose();
        EXPECT_EQ(pixel, Eigen::Vector2d(7, 8));
        EXPECT_EQ(jacobian, (Eigen::Matrix<double, 2, 3>::Constant(3)));
    }
}

// The radial model is OpenCV's (k1, k2, 0, 0, k3) model.
TEST(PinholeCamera, ProjectsLikeOpenCv) {
    const std::vector<double> k = {-0.28340811, 0.07395907, 0.0013};
    auto camera = Camera::create(parameters(458.654, 457.296, 367.215, 248.375, kPinhole, k), 752, 480);
    const cv::Matx33d cameraMatrix(458.654, 0, 367.215, 0, 457.296, 248.375, 0, 0, 1);
    // OpenCV's third and fourth places hold the tangential terms, so k3 has to move to the fifth.
    const std::vector<double> distCoeffs = {k[0], k[1], 0, 0, k[2]};

    std::vector<cv::Point3d> points;
    // All points lie at depth 3 with slopes of up to about 1 and 0.6, so the comparison covers the
    // division by depth as well as the distortion.
    for (double x = -1.0; x <= 1.0; x += 0.1)
        for (double y = -0.6; y <= 0.6; y += 0.1) points.emplace_back(x * 3, y * 3, 3.0);
    std::vector<cv::Point2d> expected;
    cv::projectPoints(points, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cameraMatrix, distCoeffs, expected);
    for (size_t i = 0; i < points.size(); ++i) {
        Eigen::Vector2d pixel;
        ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(points[i].x, points[i].y, points[i].z), pixel));
        EXPECT_NEAR(pixel.x(), expected[i].x, 1e-6);
        EXPECT_NEAR(pixel.y(), expected[i].y, 1e-6);
    }
}

TEST(PinholeCamera, JacobianMatchesFiniteDifferences) {
    auto distorted = Camera::create(parameters(458, 457, 367, 248, kPinhole, {-0.28, 0.07, 0.001}), 752, 480);
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.3, 1, 0.1).normalized()).toRotationMatrix();
    // Through the rotation the derivative by the physical ray differs from the one by the model
    // ray; a Jacobian that left out the rectification would fail here.
    auto rectified = Camera::create(parameters(458, 457, 367, 248, kPinhole), 752, 480, &rotation);
    for (const Eigen::Vector3d &ray : {Eigen::Vector3d(0.1, -0.2, 2.0), Eigen::Vector3d(-0.5, 0.3, 1.2), Eigen::Vector3d(0, 0, 1)}) {
        camera_test::checkJacobian(*distorted, ray, 1e-3);
        camera_test::checkJacobian(*rectified, ray, 1e-3);
    }
}

TEST(PinholeCamera, SingleZeroCoefficientMeansNoDistortion) {
    auto plain = plainPinhole();
    auto zero = Camera::create(parameters(500, 500, 320, 240, kPinhole, {0.0}), 640, 480);
    // The last pixel is far outside the image, where even a slight distortion would show.
    for (const Eigen::Vector2d &pixel : {Eigen::Vector2d(0, 0), Eigen::Vector2d(639.5, 10), Eigen::Vector2d(1000, -300)}) {
        Eigen::Vector3d a, b;
        ASSERT_TRUE(plain->pixelToRay(pixel, a));
        ASSERT_TRUE(zero->pixelToRay(pixel, b));
        // Compared without tolerance: the single zero must lead to the very same result, not just
        // a close one.
        EXPECT_EQ(a, b);
    }
    // The zero has no effect but is reported as it was given, not as an empty list.
    EXPECT_EQ(zero->getParameters().distortionCoefficients, std::vector<double>{0.0});
}

TEST(PinholeCamera, RectificationRotatesRays) {
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()).toRotationMatrix();
    auto rectified = Camera::create(parameters(500, 500, 320, 240, kPinhole), 640, 480, &rotation);
    auto plain = plainPinhole();
    EXPECT_TRUE(rectified->getRectification().isApprox(rotation));

    const Eigen::Vector2d pixel(100, 400);
    Eigen::Vector3d modelRay, physicalRay;
    ASSERT_TRUE(plain->pixelToRay(pixel, modelRay));
    ASSERT_TRUE(rectified->pixelToRay(pixel, physicalRay));
    // The rectification maps model rays to physical ones, so it multiplies from the left.
    // rayToPixel has to apply its inverse, which the way back below checks.
    EXPECT_TRUE(physicalRay.isApprox(rotation * modelRay, 1e-12));

    Eigen::Vector2d back;
    ASSERT_TRUE(rectified->rayToPixel(physicalRay, back));
    EXPECT_NEAR((back - pixel).norm(), 0, 1e-9);
    camera_test::checkRoundTripGrid(*rectified, 20, 1e-6);
}

TEST(PinholeCamera, IgnoresRectificationCloseToIdentity) {
    Eigen::Matrix3d almost = Eigen::Matrix3d::Identity();
    almost(0, 1) = 1e-9;
    auto camera = Camera::create(parameters(500, 500, 320, 240, kPinhole), 640, 480, &almost);
    // A deviation of 1e-9 is dropped, and the camera reports the exact identity instead of the
    // matrix it was given.
    EXPECT_EQ(camera->getRectification(), Eigen::Matrix3d::Identity());
}

// Pixel centres have whole coordinates, so the valid range reaches half a pixel beyond the first
// and last centre with both ends excluded: x lies between -0.5 and 639.5, y between -0.5 and
// 479.5.
TEST(PinholeCamera, ValidPixelsRoundToTheNearestPixelCentre) {
    auto camera = plainPinhole();
    EXPECT_TRUE(camera->isValidPixel(Eigen::Vector2d(-0.4, 0)));
    EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(-0.5, 0)));
    EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(639.5, 0)));
    EXPECT_TRUE(camera->isValidPixel(Eigen::Vector2d(639.49, 479.49)));
    EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(10, 479.5)));
}

TEST(PinholeCamera, ParametersReportTheModelAndDefaultFieldOfView) {
    auto camera = Camera::create(parameters(510, 490, 300, 200, kPinhole, {0.1, 0.2, 0.3}, 90), 640, 480);
    const auto p = camera->getParameters();
    EXPECT_EQ(p.focalLengthX, 510);
    EXPECT_EQ(p.focalLengthY, 490);
    EXPECT_EQ(p.principalPointX, 300);
    EXPECT_EQ(p.principalPointY, 200);
    EXPECT_EQ(p.model, 0);
    EXPECT_EQ(p.distortionCoefficients, (std::vector<double>{0.1, 0.2, 0.3}));
    // The record asked for 90 degrees; the pinhole has no view limit of its own and reports 180.
    EXPECT_EQ(p.fieldOfView, 180);
}

TEST(CameraPixelToNormalized, DividesByDepth) {
    auto camera = plainPinhole();
    Eigen::Vector2d normalized;
    ASSERT_TRUE(camera->pixelToNormalized(Eigen::Vector2d(570, 115), normalized));
    // (570 - 320) / 500 = 0.5 and (115 - 240) / 500 = -0.25: the ray's length cancels out in the
    // division by z.
    EXPECT_NEAR(normalized.x(), 0.5, 1e-12);
    EXPECT_NEAR(normalized.y(), -0.25, 1e-12);
}

TEST(CameraPixelToNormalized, RefusesRaysThatDoNotLookForward) {
    // A rectification turning the view sideways makes some pixels' rays
    // point backwards in the physical camera.
    const Eigen::Matrix3d sideways = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY()).toRotationMatrix();
    auto camera = Camera::create(parameters(500, 500, 320, 240, kPinhole), 640, 480, &sideways);
    Eigen::Vector2d normalized(5, 5);
    Eigen::Vector3d ray;
    // A quarter turn about y makes the physical z equal to minus the model's x. Column 600 has a
    // model slope of 280 / 500 = 0.56, so its ray points backwards, as do those of all columns
    // right of 320.
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(600, 240), ray));
    // Guards the premise: if the ray looked forward, the refusal below would test nothing.
    ASSERT_LE(ray.z(), 0);
    EXPECT_FALSE(camera->pixelToNormalized(Eigen::Vector2d(600, 240), normalized));
    EXPECT_EQ(normalized, Eigen::Vector2d(5, 5));
}

using CameraFactoryDeathTest = testing::Test;

TEST_F(CameraFactoryDeathTest, RefusesUnknownModelsAndBadCoefficientLists) {
    EXPECT_DEATH(Camera::create(parameters(500, 500, 320, 240, 7), 640, 480),
        "Velmora ERROR: unrecognized camera model 7");
    EXPECT_DEATH(Camera::create(parameters(500, 500, 320, 240, -1), 640, 480),
        "unrecognized camera model -1");
    // The length of the list decides, not just its values: four zeros are refused although they
    // would distort nothing. A single coefficient passes only when it is zero.
    for (const auto &coefficients : std::vector<std::vector<double>>{{0.1}, {0.1, 0.2}, {0, 0, 0, 0}, {1, 2, 3, 4, 5}}) {
        EXPECT_DEATH(Camera::create(parameters(500, 500, 320, 240, kPinhole, coefficients), 640, 480),
            "Velmora ERROR: x:[0-9]+")
            << coefficients.size() << " coefficients";
    }
}

} // namespace

} // namespace test_camera_pinhole
