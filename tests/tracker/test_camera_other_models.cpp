// Brown-Conrady, cylindrical and omnidirectional specifics.

#include "tracker/camera/camera.hpp"

#include "support/camera_checks.hpp"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <Eigen/Geometry>

#include <cmath>

namespace test_camera_other_models {

using camera_test::parameters;
using tracker::Camera;

namespace {

// Model codes as passed to create. The camera may report another one: a pinhole record with eight
// coefficients comes back as model 2.
constexpr int kPinhole = 0;
constexpr int kBrownConrady = 2;
constexpr int kCylindrical = 3;
constexpr int kOmnidir = 4;

// Both sides get the same eight numbers in the same order, so this also pins the order of the
// coefficients to OpenCV's: k1, k2, p1, p2, k3, k4, k5, k6.
TEST(BrownConradyCamera, ProjectsLikeOpenCvRationalModel) {
    const std::vector<std::vector<double>> cases = {
        {-0.28340811, 0.07395907, 0.00019359, 1.76187114e-05, 0, 0, 0, 0},
        {0.5, 0.1, 0.001, -0.0005, 0.002, 0.8, 0.2, 0.01},
        {-0.05, 0.02, -0.002, 0.001, -0.003, 0.1, -0.02, 0.004},
    };
    const cv::Matx33d cameraMatrix(600, 0, 640, 0, 590, 360, 0, 0, 1);
    std::vector<cv::Point3d> points;
    // The points lie at depth 2 instead of 1, so a projection that forgot to divide by z would not
    // match. Slopes reach 1 sideways and about 0.6 vertically.
    for (double x = -1.0; x <= 1.0; x += 0.125)
        for (double y = -0.6; y <= 0.6; y += 0.1) points.emplace_back(x * 2, y * 2, 2.0);
    for (const auto &coefficients : cases) {
        auto camera = Camera::create(parameters(600, 590, 640, 360, kBrownConrady, coefficients), 1280, 720);
        std::vector<cv::Point2d> expected;
        // Zero rotation and translation keep the points in the camera's own frame, which is the
        // frame rayToPixel expects.
        cv::projectPoints(points, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cameraMatrix, coefficients, expected);
        for (size_t i = 0; i < points.size(); ++i) {
            Eigen::Vector2d pixel;
            ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(points[i].x, points[i].y, points[i].z), pixel));
            EXPECT_NEAR(pixel.x(), expected[i].x, 1e-6);
            EXPECT_NEAR(pixel.y(), expected[i].y, 1e-6);
        }
    }
}

// The number of coefficients outranks the model code in the record: eight of them turn a pinhole
// into model 2, and the list is reported back unchanged.
TEST(BrownConradyCamera, PinholeRecordWithEightCoefficientsIsBrownConrady) {
    const std::vector<double> coefficients = {0.1, 0.01, 0.001, 0.002, 0.003, 0.2, 0.02, 0.002};
    auto camera = Camera::create(parameters(500, 500, 320, 240, kPinhole, coefficients), 640, 480);
    const auto p = camera->getParameters();
    EXPECT_EQ(p.model, 2);
    EXPECT_EQ(p.distortionCoefficients, coefficients);
}

TEST(BrownConradyCamera, ZeroCoefficientsMakeAPinholeWithAViewCone) {
    auto brownConrady = Camera::create(parameters(500, 500, 320, 240, kBrownConrady, std::vector<double>(8, 0.0), 60), 640, 480);
    auto pinhole = Camera::create(parameters(500, 500, 320, 240, kPinhole), 640, 480);
    // All three pixels lie inside the 60-degree cone, whose rim is 500 * tan(30 degrees) = 288.7
    // pixels from the centre; the farthest, (520, 400), is 256 away.
    for (const Eigen::Vector2d &pixel : {Eigen::Vector2d(320, 240), Eigen::Vector2d(150, 100), Eigen::Vector2d(520, 400)}) {
        Eigen::Vector3d a, b;
        ASSERT_TRUE(pinhole->pixelToRay(pixel, a));
        ASSERT_TRUE(brownConrady->pixelToRay(pixel, b));
        EXPECT_NEAR((a - b).norm(), 0, 1e-12);
    }
    // 30 degrees off the axis is the rim of the cone: the ray is written but
    // refused just beyond it.
    const double rim = 500 * std::tan(M_PI / 6);
    Eigen::Vector3d ray = Eigen::Vector3d::Zero();
    EXPECT_FALSE(brownConrady->pixelToRay(Eigen::Vector2d(320 + rim + 1, 240), ray));
    // The ray started as zero, so this shows that the refused call wrote it. One pixel beyond the
    // rim is 30.09 degrees off the axis, where z is 0.865.
    EXPECT_GT(ray.z(), 0.8);
    EXPECT_TRUE(brownConrady->pixelToRay(Eigen::Vector2d(320 + rim - 1, 240), ray));
    Eigen::Vector2d pixel;
    // The rim lies at 0.5236 rad, so 0.53 falls just outside the cone and 0.51 just inside.
    EXPECT_FALSE(brownConrady->rayToPixel(Eigen::Vector3d(std::sin(0.53), 0, std::cos(0.53)), pixel));
    EXPECT_TRUE(brownConrady->rayToPixel(Eigen::Vector3d(std::sin(0.51), 0, std::cos(0.51)), pixel));
}

TEST(BrownConradyCamera, FullViewProjectsEveryForwardRay) {
    auto camera = Camera::create(parameters(500, 500, 320, 240, kBrownConrady, std::vector<double>(8, 0.0)), 640, 480);
    Eigen::Vector2d pixel;
    // With the full view there is no cone short of 90 degrees: the smallest positive z is enough,
    // while z = 0 is refused.
    EXPECT_TRUE(camera->rayToPixel(Eigen::Vector3d(1, 1, 1e-9), pixel));
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(1, 1, 0), pixel));
}

TEST(CylindricalCamera, ColumnsAreAnglesAroundTheVerticalAxis) {
    auto camera = Camera::create(parameters(200, 200, 320, 240, kCylindrical, {1, 2, 3}), 640, 480);
    EXPECT_EQ(camera->getParameters().model, 3);
    // The three coefficients passed above are dropped, not refused and not reported.
    EXPECT_TRUE(camera->getParameters().distortionCoefficients.empty());
    for (double alpha : {-1.2, -0.4, 0.0, 0.9}) {
        // Columns are linear in the angle, 200 pixels per radian: -1.2 rad gives column 80 and 0.9
        // rad gives 500. Row 240 is the horizon, so these rays have no y.
        const Eigen::Vector2d pixel(320 + 200 * alpha, 240);
        Eigen::Vector3d ray;
        ASSERT_TRUE(camera->pixelToRay(pixel, ray));
        EXPECT_NEAR((ray - Eigen::Vector3d(std::sin(alpha), 0, std::cos(alpha))).norm(), 0, 1e-12);
        Eigen::Vector2d back;
        ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(std::sin(alpha), 0, std::cos(alpha)), back));
        EXPECT_NEAR((back - pixel).norm(), 0, 1e-9);
    }
    // Rows are heights per unit horizontal distance.
    Eigen::Vector2d pixel;
    // The horizontal distance of this ray is 2, so its height is 0.5 / 2 = 0.25 and its row 240 +
    // 50 = 290.
    ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(0, 0.5, 2), pixel));
    EXPECT_NEAR(pixel.y(), 240 + 200 * 0.25, 1e-9);
    // Straight up the axis there is no column.
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(0, 1, 0), pixel));
}

TEST(CylindricalCamera, ValidPixelsNeedTheImageAndTheView) {
    auto camera = Camera::create(parameters(100, 100, 320, 240, kCylindrical, {}, 180), 640, 480);
    // Column -1 is 3.21 rad off the axis, beyond 90 degrees; with a longer
    // focal length and a wider view it is inside the view but outside the
    // image.
    EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(-1, 240)));
    // At 150 pixels per radian column -1 is 321 / 150 = 2.14 rad off the axis, within the half
    // view of 3.14, so only the image border can refuse it.
    auto wide = Camera::create(parameters(150, 150, 320, 240, kCylindrical, {}, 360), 640, 480);
    Eigen::Vector3d ray;
    // pixelToRay checks the view alone; isValidPixel asks for the image bounds as well.
    EXPECT_TRUE(wide->pixelToRay(Eigen::Vector2d(-1, 240), ray));
    EXPECT_FALSE(wide->isValidPixel(Eigen::Vector2d(-1, 240)));
    EXPECT_TRUE(wide->isValidPixel(Eigen::Vector2d(0, 240)));
    // The opposite case: column 479.1 is well inside the 640 columns but 0.02 rad beyond the
    // 90-degree limit.
    EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(320 + 100 * (M_PI / 2 + 0.02), 240)));
    EXPECT_TRUE(camera->isValidPixel(Eigen::Vector2d(320 + 100 * (M_PI / 2 - 0.02), 240)));
}

// Unlike the pinhole, which replaces a rotation this close to identity by the identity, the
// cylinder must keep the matrix exactly, hence the comparison without tolerance.
TEST(CylindricalCamera, KeepsAnyRectification) {
    Eigen::Matrix3d almost = Eigen::Matrix3d::Identity();
    almost(0, 1) = 1e-9;
    auto camera = Camera::create(parameters(200, 200, 320, 240, kCylindrical), 640, 480, &almost);
    EXPECT_EQ(camera->getRectification(), almost);
}

TEST(OmnidirCamera, WithoutMirrorOrDistortionIsAPinholeInsideItsCone) {
    auto omnidir = Camera::create(parameters(500, 500, 320, 240, kOmnidir, {0, 0, 0, 0, 0, 0}, 120), 640, 480);
    auto pinhole = Camera::create(parameters(500, 500, 320, 240, kPinhole), 640, 480);
    // The widest ray, (1, 1, 1), is 54.7 degrees off the axis and so still inside the 60-degree
    // half view.
    for (const Eigen::Vector3d &ray : {Eigen::Vector3d(0.1, 0.2, 1), Eigen::Vector3d(-0.5, 0.3, 2), Eigen::Vector3d(1, 1, 1)}) {
        Eigen::Vector2d a, b;
        ASSERT_TRUE(pinhole->rayToPixel(ray, a));
        ASSERT_TRUE(omnidir->rayToPixel(ray, b));
        EXPECT_NEAR((a - b).norm(), 0, 1e-9);
    }
    Eigen::Vector2d pixel(-3, -3);
    EXPECT_FALSE(omnidir->rayToPixel(Eigen::Vector3d(2, 0, 1), pixel)); // 63 degrees off the axis
    EXPECT_EQ(pixel, Eigen::Vector2d(-3, -3));
}

TEST(OmnidirCamera, SkewAndMirrorParameterShapeTheProjection) {
    const double xi = 0.7, skew = 2.0;
    auto camera = Camera::create(parameters(300, 310, 320, 240, kOmnidir, {0, 0, skew, xi, 0, 0}), 640, 480);
    const Eigen::Vector3d ray(0.3, -0.4, 0.5);
    const Eigen::Vector3d unit = ray.normalized();
    // The ray is scaled to unit length, then divided by z + xi. Here the unit z is 0.707, so the
    // divisor is 1.407 and (mx, my) = (0.3015, -0.4020). The skew adds 2 * my to the column only,
    // which gives pixel (409.65, 115.37).
    const double mx = unit.x() / (unit.z() + xi), my = unit.y() / (unit.z() + xi);
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera->rayToPixel(ray, pixel));
    EXPECT_NEAR(pixel.x(), 300 * mx + skew * my + 320, 1e-9);
    EXPECT_NEAR(pixel.y(), 310 * my + 240, 1e-9);
    const auto p = camera->getParameters();
    EXPECT_EQ(p.model, 4);
    EXPECT_EQ(p.distortionCoefficients, (std::vector<double>{0, 0, skew, xi, 0, 0}));
}

TEST(OmnidirCamera, TinyRaysDoNotProject) {
    auto camera = Camera::create(parameters(300, 300, 320, 240, kOmnidir, {0, 0, 0, 0.5, 0, 0}), 640, 480);
    Eigen::Vector2d pixel;
    // The length of the ray matters here, not just its direction: the cut-off lies somewhere
    // between 1e-6 and 1e-4.
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(0, 0, 1e-6), pixel));
    EXPECT_TRUE(camera->rayToPixel(Eigen::Vector3d(0, 0, 1e-4), pixel));
}

TEST(OmnidirCamera, RayInTheImagePlaneWithoutMirrorIsRefused) {
    auto camera = Camera::create(parameters(300, 300, 320, 240, kOmnidir, {0, 0, 0, 0, 0, 0}), 640, 480);
    Eigen::Vector2d pixel(1, 1);
    // With z = 0 and a mirror parameter of 0 the divisor z + xi is zero, so there is no pixel to
    // give.
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(1, 0, 0), pixel));
    EXPECT_EQ(pixel, Eigen::Vector2d(1, 1));
}

using CameraModelDeathTest = testing::Test;

// EXPECT_DEATH runs its statement in a child process, so an abort in create ends the child and the
// test goes on to the next record.
TEST_F(CameraModelDeathTest, RefusesBrokenRecords) {
    const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
    const char *assertion = "Velmora ERROR: x:[0-9]+";
    EXPECT_DEATH(Camera::create(parameters(500, 500, 320, 240, kBrownConrady, std::vector<double>(7, 0.0)), 640, 480), assertion);
    // An identity rectification would change nothing, yet it is refused: the mere presence of the
    // pointer counts. The next line shows that a pinhole record turned into Brown-Conrady falls
    // under the same rule.
    EXPECT_DEATH(Camera::create(parameters(500, 500, 320, 240, kBrownConrady, std::vector<double>(8, 0.0)), 640, 480, &identity), assertion);
    EXPECT_DEATH(Camera::create(parameters(500, 500, 320, 240, kPinhole, std::vector<double>(8, 0.0)), 640, 480, &identity), assertion);
    // The fourth coefficient, the mirror parameter, is refused at 1.2 and at -0.1, while the tests
    // above use values from 0 to 0.9. The record after these two fails on its length, five
    // coefficients instead of six.
    EXPECT_DEATH(Camera::create(parameters(500, 500, 320, 240, kOmnidir, {0, 0, 0, 1.2, 0, 0}), 640, 480), assertion);
    EXPECT_DEATH(Camera::create(parameters(500, 500, 320, 240, kOmnidir, {0, 0, 0, -0.1, 0, 0}), 640, 480), assertion);
    EXPECT_DEATH(Camera::create(parameters(500, 500, 320, 240, kOmnidir, {0, 0, 0, 0.5, 0}), 640, 480), assertion);
    EXPECT_DEATH(Camera::create(parameters(500, 500, 320, 240, kOmnidir, {0, 0, 0, 0.5, 0, 0}), 640, 480, &identity), assertion);
}

} // namespace

} // namespace test_camera_other_models
