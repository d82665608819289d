/*
 * Exercises the fisheye camera in its four-coefficient and eighteen-coefficient forms, both
 * created through the same model number. Expected values come from the equidistant rule (radius =
 * focal length times angle), from OpenCV's fisheye projection, or from comparing two cameras that
 * differ only in their coefficients. Limits of the view, handling of odd list lengths and the
 * refusal of a rectification are covered as well.
 */
#include "tracker/camera/camera.hpp"

#include "support/camera_checks.hpp"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <cmath>

namespace test_camera_fisheye {

using camera_test::parameters;
using tracker::Camera;

namespace {

// One model number serves both forms; the length of the coefficient list decides which is built,
// and only a list of eighteen is reported back in full.
constexpr int kKannalaBrandt = 1;

TEST(FisheyeCamera, WithoutCoefficientsIsEquidistant) {
    // A single coefficient counts as none: 0.3 would visibly bend the projection, yet the same
    // equidistant values are expected for it as for the empty list.
    for (const auto &coefficients : std::vector<std::vector<double>>{{}, {0.3}, {0, 0, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << coefficients.size() << " coefficients");
        auto camera = Camera::create(parameters(300, 300, 0, 0, kKannalaBrandt, coefficients), 1000, 1000);
        Eigen::Vector3d ray;
        // With f = 300, a ray 45 degrees off the axis lands 300 * pi / 4, about 235.6 px, from the
        // principal point, which is at the origin here.
        ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(300 * M_PI / 4, 0), ray));
        EXPECT_NEAR((ray - Eigen::Vector3d(std::sin(M_PI / 4), 0, std::cos(M_PI / 4))).norm(), 0, 1e-4);
        Eigen::Vector2d pixel;
        ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(1, 0, 1), pixel));
        EXPECT_NEAR(pixel.x(), 300 * M_PI / 4, 1e-9);
        EXPECT_NEAR(pixel.y(), 0, 1e-9);

        // Just beyond 90 degrees with the default 180-degree view.
        const Eigen::Vector2d beyond(300 * (M_PI / 2 + 0.01), 0);
        // The 90-degree rim lies at 300 * pi / 2, about 471.2 px, and 0.01 rad puts the two test
        // pixels 3 px on either side of it.
        EXPECT_FALSE(camera->isValidPixel(beyond));
        EXPECT_TRUE(camera->isValidPixel(Eigen::Vector2d(300 * (M_PI / 2 - 0.01), 0)));
    }
}

TEST(FisheyeCamera, PixelBeyondTheViewStillGetsTheRimRay) {
    auto camera = Camera::create(parameters(300, 300, 0, 0, kKannalaBrandt, {}, 120), 1000, 1000);
    Eigen::Vector3d ray = Eigen::Vector3d::Zero();
    // The pixel stands for 1.5 rad, about 86 degrees, while a 120-degree view ends at 60. The call
    // returns false but still writes a ray, clamped to 60 degrees in the pixel's own direction, so
    // callers must not take a written ray as success.
    EXPECT_FALSE(camera->pixelToRay(Eigen::Vector2d(0, 300 * 1.5), ray));
    EXPECT_NEAR((ray - Eigen::Vector3d(0, std::sin(M_PI / 3), std::cos(M_PI / 3))).norm(), 0, 1e-12);
}

TEST(FisheyeCamera, PixelToNormalizedRefusesRaysBeyondNinetyDegrees) {
    auto camera = Camera::create(parameters(300, 300, 500, 500, kKannalaBrandt, {0.01, -0.002, 0.0003, -0.00002}, 220), 1000, 1000);
    // The 220-degree view reaches 110 degrees off the axis, so this pixel is still accepted
    // although its ray points backwards.
    const Eigen::Vector2d pixel(500 + 300 * 1.65, 500);
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(pixel, ray));
    ASSERT_LT(ray.z(), 0);
    Eigen::Vector2d normalized;
    // Normalised coordinates are x/z and y/z, which cannot describe a ray with negative z, so the
    // same pixel that has a ray has no normalised point.
    EXPECT_FALSE(camera->pixelToNormalized(pixel, normalized));
    ASSERT_TRUE(camera->pixelToNormalized(Eigen::Vector2d(600, 400), normalized));
}

TEST(FisheyeCamera, FourCoefficientsProjectLikeOpenCvFisheye) {
    const std::vector<double> k = {-0.0113, 0.0473, -0.0529, 0.0160};
    auto camera = Camera::create(parameters(380.8, 380.4, 510.3, 514.3, kKannalaBrandt, k), 1024, 1024);
    const cv::Matx33d cameraMatrix(380.8, 0, 510.3, 0, 380.4, 514.3, 0, 0, 1);
    std::vector<cv::Point3d> points;
    // Angles run from 0.05 to 1.45 rad, short of 90 degrees, because OpenCV divides by z. The
    // points lie at distance 2, so the comparison also covers rays that are not unit length.
    for (double angle = 0.05; angle < 1.5; angle += 0.1)
        for (double phi = 0; phi < 2 * M_PI; phi += 0.7)
            points.emplace_back(std::sin(angle) * std::cos(phi) * 2, std::sin(angle) * std::sin(phi) * 2, std::cos(angle) * 2);
    std::vector<cv::Point2d> expected;
    cv::fisheye::projectPoints(points, expected, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cameraMatrix, k);
    for (size_t i = 0; i < points.size(); ++i) {
        Eigen::Vector2d pixel;
        ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(points[i].x, points[i].y, points[i].z), pixel));
        EXPECT_NEAR(pixel.x(), expected[i].x, 1e-6);
        EXPECT_NEAR(pixel.y(), expected[i].y, 1e-6);
    }
}

// Two or three coefficients leave the higher terms at zero.
TEST(FisheyeCamera, ShortCoefficientListsPadWithZeros) {
    auto full = Camera::create(parameters(300, 300, 320, 240, kKannalaBrandt, {0.05, -0.01, 0, 0}), 640, 480);
    for (const auto &coefficients : std::vector<std::vector<double>>{{0.05, -0.01}, {0.05, -0.01, 0}}) {
        auto shortList = Camera::create(parameters(300, 300, 320, 240, kKannalaBrandt, coefficients), 640, 480);
        // The padded list is what the camera reports, not the shorter one it was given.
        EXPECT_EQ(shortList->getParameters().distortionCoefficients, (std::vector<double>{0.05, -0.01, 0, 0}));
        for (const Eigen::Vector2d &pixel : {Eigen::Vector2d(10, 20), Eigen::Vector2d(600, 400), Eigen::Vector2d(320, 10)}) {
            Eigen::Vector3d a, b;
            ASSERT_TRUE(full->pixelToRay(pixel, a));
            ASSERT_TRUE(shortList->pixelToRay(pixel, b));
            // Exact equality is intended: after padding both cameras hold the same numbers and
            // must run the same arithmetic.
            EXPECT_EQ(a, b);
        }
    }
}

TEST(FisheyeCamera, ReportsFourCoefficientsUnlessThereAreEighteen) {
    std::vector<double> nineteen(19, 0.0);
    // Non-zero values at both ends of the first four slots show that a list of the wrong length is
    // cut to those four rather than replaced by zeros.
    nineteen[0] = 0.01;
    nineteen[3] = 0.004;
    const std::vector<double> seventeen(nineteen.begin(), nineteen.end() - 2);
    for (const auto &coefficients : {nineteen, seventeen}) {
        auto camera = Camera::create(parameters(300, 300, 320, 240, kKannalaBrandt, coefficients), 640, 480);
        const auto p = camera->getParameters();
        EXPECT_EQ(p.model, 1);
        EXPECT_EQ(p.distortionCoefficients, (std::vector<double>{0.01, 0, 0, 0.004}));
    }
    auto none = Camera::create(parameters(300, 300, 320, 240, kKannalaBrandt), 640, 480);
    EXPECT_EQ(none->getParameters().distortionCoefficients, (std::vector<double>{0, 0, 0, 0}));

    std::vector<double> eighteen(18, 0.0);
    // A value in the last slot would be lost if the list were shortened anywhere.
    eighteen[17] = 0.5;
    auto full = Camera::create(parameters(300, 300, 320, 240, kKannalaBrandt, eighteen), 640, 480);
    EXPECT_EQ(full->getParameters().distortionCoefficients, eighteen);
}

// With only the radial polynomial the generic model is the four-coefficient
// fisheye.
TEST(FullKannalaBrandtCamera, RadialPartEqualsTheFisheyeModel) {
    const std::vector<double> k = {-0.0113, 0.0473, -0.0529, 0.0160};
    std::vector<double> eighteen(18, 0.0);
    std::copy(k.begin(), k.end(), eighteen.begin());
    auto fisheye = Camera::create(parameters(380.8, 380.4, 510.3, 514.3, kKannalaBrandt, k), 1024, 1024);
    auto full = Camera::create(parameters(380.8, 380.4, 510.3, 514.3, kKannalaBrandt, eighteen), 1024, 1024);
    for (double angle = 0.01; angle < M_PI / 2; angle += 0.1) {
        // 0.6 and -0.8 form a unit direction, so the ray has length 1 without normalising and can
        // be compared directly with the unprojected ones.
        const Eigen::Vector3d ray(std::sin(angle) * 0.6, std::sin(angle) * -0.8, std::cos(angle));
        Eigen::Vector2d a, b;
        ASSERT_TRUE(fisheye->rayToPixel(ray, a));
        ASSERT_TRUE(full->rayToPixel(ray, b));
        EXPECT_NEAR((a - b).norm(), 0, 1e-9) << "angle " << angle;
        Eigen::Vector3d rayA, rayB;
        // Both cameras unproject the same pixel, which keeps their inverses comparable; the
        // four-coefficient one is allowed ten times the error.
        ASSERT_TRUE(fisheye->pixelToRay(a, rayA));
        ASSERT_TRUE(full->pixelToRay(a, rayB));
        EXPECT_NEAR((rayA - ray).norm(), 0, 1e-4);
        EXPECT_NEAR((rayB - ray).norm(), 0, 1e-5);
    }
}

TEST(FullKannalaBrandtCamera, AsymmetricTermsMoveThePixel) {
    std::vector<double> radialOnly(18, 0.0), asymmetric(18, 0.0);
    radialOnly[0] = asymmetric[0] = 0.02;
    asymmetric[4] = 0.01; // l1
    asymmetric[10] = 1.0; // i1: radial shift proportional to cos phi
    asymmetric[7] = 0.02; // m1
    asymmetric[15] = 1.0; // j2: tangential shift proportional to sin phi
    auto a = Camera::create(parameters(300, 300, 320, 240, kKannalaBrandt, radialOnly), 640, 480);
    auto b = Camera::create(parameters(300, 300, 320, 240, kKannalaBrandt, asymmetric), 640, 480);
    const double theta = 0.5;
    Eigen::Vector2d pa, pb;
    // Along +x: cos phi = 1, sin phi = 0, so only the radial term acts.
    ASSERT_TRUE(a->rayToPixel(Eigen::Vector3d(std::sin(theta), 0, std::cos(theta)), pa));
    ASSERT_TRUE(b->rayToPixel(Eigen::Vector3d(std::sin(theta), 0, std::cos(theta)), pb));
    // The expected shift is 300 * 0.01 * 0.5 = 1.5 px. The shared radial coefficient cancels in
    // the difference.
    EXPECT_NEAR(pb.x() - pa.x(), 300 * 0.01 * theta, 1e-9);
    EXPECT_NEAR(pb.y() - pa.y(), 0, 1e-9);
    // Along +y: the tangential term pushes towards -x.
    ASSERT_TRUE(a->rayToPixel(Eigen::Vector3d(0, std::sin(theta), std::cos(theta)), pa));
    ASSERT_TRUE(b->rayToPixel(Eigen::Vector3d(0, std::sin(theta), std::cos(theta)), pb));
    // Here cos phi = 0 removes the radial term, and the tangential direction (-sin phi, cos phi)
    // is (-1, 0), giving -300 * 0.02 * 0.5 = -3 px in x and nothing in y.
    EXPECT_NEAR(pb.x() - pa.x(), -300 * 0.02 * theta, 1e-9);
    EXPECT_NEAR(pb.y() - pa.y(), 0, 1e-9);
}

TEST(FullKannalaBrandtCamera, LimitsTheViewAndSkipsDistortionOnTheAxis) {
    std::vector<double> coefficients(18, 0.0);
    coefficients[0] = 0.05;
    coefficients[4] = 0.1;
    coefficients[10] = 1.0;
    auto camera = Camera::create(parameters(300, 310, 320, 240, kKannalaBrandt, coefficients, 120), 640, 480);
    const double halfAngle = M_PI / 3;
    // An impossible pixel, so the check after the refused projection can tell that the output was
    // left untouched.
    Eigen::Vector2d pixel(-1, -1);
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(std::sin(halfAngle + 1e-6), 0, std::cos(halfAngle + 1e-6)), pixel));
    EXPECT_EQ(pixel, Eigen::Vector2d(-1, -1));
    EXPECT_TRUE(camera->rayToPixel(Eigen::Vector3d(std::sin(halfAngle - 1e-6), 0, std::cos(halfAngle - 1e-6)), pixel));

    // Within 1e-6 of the axis the point is taken as is: pixel = f * (x, y) + pp.
    ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(5e-7, -3e-7, 1), pixel));
    // The asymmetric term alone would move x by more than 1e-5 px at this distance, so a tolerance
    // of 1e-12 proves that it was skipped. Different focal lengths would expose swapped axes.
    EXPECT_NEAR(pixel.x(), 320 + 300 * 5e-7, 1e-12);
    EXPECT_NEAR(pixel.y(), 240 - 310 * 3e-7, 1e-12);
}

// Wide lenses put pixels at normalised radii beyond 1 well inside their
// view; they must unproject too.
TEST(FullKannalaBrandtCamera, UnprojectsPixelsBeyondUnitNormalisedRadius) {
    std::vector<double> coefficients(18, 0.0);
    coefficients[0] = -0.01;
    auto camera = Camera::create(parameters(200, 200, 320, 240, kKannalaBrandt, coefficients), 640, 480);
    const double angle = 1.3; // about 75 degrees off the axis
    const Eigen::Vector3d ray(std::sin(angle), 0, std::cos(angle));
    Eigen::Vector2d pixel;
    ASSERT_TRUE(camera->rayToPixel(ray, pixel));
    // The distorted radius is 1.3 - 0.01 * 1.3^3, about 1.278, so the pixel lies near x = 575.6,
    // still inside the image. The assertion guards the premise of the test.
    ASSERT_GT((pixel.x() - 320) / 200, 1.0);
    Eigen::Vector3d back;
    ASSERT_TRUE(camera->pixelToRay(pixel, back));
    EXPECT_NEAR((back - ray).norm(), 0, 1e-5);
    EXPECT_TRUE(camera->isValidPixel(pixel));
}

using KannalaBrandtDeathTest = testing::Test;

TEST_F(KannalaBrandtDeathTest, RefusesARectification) {
    const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
    // Even an identity rotation must end the process, for the short and the full coefficient list
    // alike. EXPECT_DEATH runs the call in a child process and matches the message on its stderr.
    EXPECT_DEATH(Camera::create(parameters(300, 300, 320, 240, kKannalaBrandt, {0, 0, 0, 0}), 640, 480, &identity),
        "Velmora ERROR: x:[0-9]+");
    EXPECT_DEATH(Camera::create(parameters(300, 300, 320, 240, kKannalaBrandt, std::vector<double>(18, 0.0)), 640, 480, &identity),
        "Velmora ERROR: x:[0-9]+");
}

} // namespace

} // namespace test_camera_fisheye
