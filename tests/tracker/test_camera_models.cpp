// Properties every camera model must have: pixels round-trip through rays,
// the model refuses what lies outside its view, and the Jacobian of
// rayToPixel is the derivative of the projection.

#include "tracker/camera/camera.hpp"

#include "support/camera_checks.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <string>

namespace test_camera_models {

using camera_test::parameters;
using tracker::Camera;

namespace {

// One row of the table that drives the tests below. expectedModel is the code getParameters must
// report, and it also tells the view test whether the row is a cylinder.
struct ModelCase {
    // Becomes the suffix of the generated test name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    std::string name;
    tracker::CameraModelParameters parameters;
    int width;
    int height;
    int expectedModel;
    bool someRefused; // the grid reaches beyond the model's view
    // When set, makeCamera passes a rotation to create. Rows of models 2 and 4 must leave it
    // false, because create aborts for them on a rectification, even an identity one.
    bool rectified = false;
};

// Coefficients of a real wide-angle lens in the generic model: the radial
// polynomial plus small asymmetric terms.
const std::vector<double> kFullKannalaBrandt = {
    -0.012, 0.004, -0.0009, 0.0001,  // k1..k4
    0.002, -0.001, 0.0002,           // l1..l3
    0.0015, -0.0005, 0.0001,         // m1..m3
    0.3, -0.2, 0.1, 0.05,            // i1..i4
    -0.25, 0.15, 0.08, -0.04};       // j1..j4

// someRefused follows from the numbers in a row. With 200 pixels per radian the 120-degree
// cylinder sees 200 * 1.047 = 209 columns on each side of 320, so the outer ones are refused; the
// 200-degree one would reach 349, past both borders, so none is. A change of focal length, size or
// view can flip the flag.
std::vector<ModelCase> modelCases() {
    return {
        {"pinhole", parameters(458, 457, 367, 248, 0), 752, 480, 0, false},
        {"pinholeRadial", parameters(458, 457, 367, 248, 0, {-0.28, 0.074, 0.001}), 752, 480, 0, false},
        {"pinholeRectified", parameters(458, 457, 367, 248, 0), 752, 480, 0, false, true},
        {"fisheyeNoDistortion", parameters(200, 200, 320, 240, 1, {}, 150), 640, 480, 1, true},
        {"fisheyeZeroCoefficients", parameters(200, 200, 320, 240, 1, {0, 0, 0, 0}), 640, 480, 1, true},
        {"fisheye", parameters(190.97, 190.97, 254.93, 256.89, 1, {0.0034, 0.0007, -0.0020, 0.0002}, 170), 512, 512, 1, true},
        {"fisheyeNarrowView", parameters(250, 250, 320, 240, 1, {-0.01, 0.02, -0.004, 0.0003}, 100), 640, 480, 1, true},
        {"fullKannalaBrandt", parameters(190, 191, 255, 256, 1, kFullKannalaBrandt), 512, 512, 1, true},
        {"fullKannalaBrandtNarrow", parameters(190, 191, 255, 256, 1, kFullKannalaBrandt, 120), 512, 512, 1, true},
        {"brownConrady", parameters(458, 457, 367, 248, 2, {-0.28, 0.074, 0.0002, 0.00002, 0, 0, 0, 0}), 752, 480, 2, false},
        {"brownConradyRational", parameters(600, 600, 640, 360, 2, {0.5, 0.1, 0.001, -0.0005, 0.002, 0.8, 0.2, 0.01}), 1280, 720, 2, false},
        {"brownConradyNarrowView", parameters(300, 300, 320, 240, 2, {0, 0, 0, 0, 0, 0, 0, 0}, 90), 640, 480, 2, true},
        {"cylindrical", parameters(200, 200, 320, 240, 3, {}, 120), 640, 480, 3, true},
        {"cylindricalRectified", parameters(200, 200, 320, 240, 3, {}, 200), 640, 480, 3, false, true},
        {"omnidir", parameters(300, 298, 320, 240, 4, {-0.1, 0.02, 0.5, 0.8, 0.001, -0.001}), 640, 480, 4, true},
        {"omnidirNarrowView", parameters(150, 150, 320, 240, 4, {0, 0, 0, 0.9, 0, 0}, 160), 640, 480, 4, true},
        {"omnidirPinhole", parameters(300, 300, 320, 240, 4, {0, 0, 0, 0, 0, 0}, 100), 640, 480, 4, true},
    };
}

// AngleAxisd needs a unit axis, hence normalized(); otherwise the matrix would not be a rotation.
Eigen::Matrix3d someRotation() {
    return Eigen::AngleAxisd(0.15, Eigen::Vector3d(0.2, 1, -0.3).normalized()).toRotationMatrix();
}

// A null pointer asks for no rectification. Each test builds its own camera here, so nothing
// carries over from one test to another.
std::unique_ptr<Camera> makeCamera(const ModelCase &c) {
    const Eigen::Matrix3d rotation = someRotation();
    return Camera::create(c.parameters, c.width, c.height, c.rectified ? &rotation : nullptr);
}

// GoogleTest finds this through argument-dependent lookup, so it must stay in ModelCase's
// namespace; without it, failures would show the parameter as raw bytes.
void PrintTo(const ModelCase &c, std::ostream *os) {
    *os << c.name;
}

class CameraModelTest : public testing::TestWithParam<ModelCase> {};

TEST_P(CameraModelTest, ReportsModelAndSize) {
    const auto &c = GetParam();
    auto camera = makeCamera(c);
    EXPECT_EQ(camera->getParameters().model, c.expectedModel);
    // The reported view is 180 whatever the row asked for: fisheyeNarrowView is created with 100
    // and must still report 180.
    EXPECT_EQ(camera->getParameters().fieldOfView, 180);
    int width = 0, height = 0;
    camera->getImageSize(width, height);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_DOUBLE_EQ(camera->getFocalLength(), (c.parameters.focalLengthX + c.parameters.focalLengthY) / 2);
}

TEST_P(CameraModelTest, PixelsRoundTripThroughRays) {
    const auto &c = GetParam();
    auto camera = makeCamera(c);
    const auto stats = camera_test::checkRoundTripGrid(*camera, 8, 2e-3);
    // Without this floor a model that refused nearly all pixels could pass with almost no round
    // trip checked.
    EXPECT_GT(stats.accepted, 500);
    if (c.someRefused) {
        EXPECT_GT(stats.refused, 0) << "the grid reaches beyond the view; some pixels must be refused";
    } else {
        EXPECT_EQ(stats.refused, 0);
    }
}

// Rays outside the view cone or behind the camera must be refused, leaving
// the output untouched; rays inside it project to valid image positions.
TEST_P(CameraModelTest, RefusesRaysOutsideItsView) {
    const auto &c = GetParam();
    auto camera = makeCamera(c);
    // Angles below are measured from the model's axis, while rayToPixel takes rays in the physical
    // camera's frame, so each ray is rotated by this matrix first.
    const Eigen::Matrix3d toPhysical = camera->getRectification();
    const bool cylinder = c.expectedModel == 3;
    const double halfAngle = c.parameters.fieldOfView / 2 * M_PI / 180;
    int refused = 0;
    for (double angle = 0; angle < M_PI; angle += 0.05) {
        for (double phi = 0; phi < 2 * M_PI; phi += 0.3) {
            // Direction at `angle` from the model's optical axis.
            const Eigen::Vector3d modelRay(std::sin(angle) * std::cos(phi), std::sin(angle) * std::sin(phi), std::cos(angle));
            const Eigen::Vector3d ray = toPhysical * modelRay;
            Eigen::Vector2d pixel(-7, -7);
            const bool projected = camera->rayToPixel(ray, pixel);
            if (!projected) {
                ++refused;
                EXPECT_EQ(pixel, Eigen::Vector2d(-7, -7));
            }
            if (cylinder) continue; // the cylinder has no cone: it projects all around the axis
            if (modelRay.z() <= 0) {
                EXPECT_FALSE(projected) << c.name << " projected a ray behind the camera: " << modelRay.transpose();
            } else if (angle > halfAngle + 1e-9) {
                EXPECT_FALSE(projected) << c.name << " projected a ray outside its view: " << modelRay.transpose();
            } else if (angle < halfAngle - 1e-9 && angle < M_PI / 2 - 0.06) {
                // The two margins leave rays on the rim and close to 90 degrees unjudged. With a
                // half angle of 90 degrees the limit is 1.571 - 0.06 = 1.511 rad, so the step at
                // 1.50 must project and the one at 1.55 may go either way.
                EXPECT_TRUE(projected) << c.name << " refused a ray inside its view: " << modelRay.transpose();
            }
        }
    }
    if (cylinder) {
        // Only the cylinder's axis itself has no angle.
        Eigen::Vector2d pixel(-7, -7);
        // Neither vector has a horizontal part, so no angle around the axis exists for them. The
        // second one also covers the opposite direction and a tiny length.
        EXPECT_FALSE(camera->rayToPixel(toPhysical * Eigen::Vector3d(0, 1, 0), pixel));
        EXPECT_FALSE(camera->rayToPixel(toPhysical * Eigen::Vector3d(0, -1e-7, 0), pixel));
        EXPECT_EQ(pixel, Eigen::Vector2d(-7, -7));
    } else {
        EXPECT_GT(refused, 0);
    }
}

TEST_P(CameraModelTest, JacobianMatchesFiniteDifferences) {
    const auto &c = GetParam();
    auto camera = makeCamera(c);
    const Eigen::Matrix3d toPhysical = camera->getRectification();
    // The widest of these rays, (0.4, 0.4, 1), is 29.5 degrees off the axis, inside the narrowest
    // cone of the table (45 degrees to each side), so the same rays serve all rows.
    for (const Eigen::Vector3d &modelRay : {Eigen::Vector3d(0.1, -0.2, 2.0), Eigen::Vector3d(-0.3, 0.25, 1.2),
             Eigen::Vector3d(0.02, 0.01, 3.0), Eigen::Vector3d(0.4, 0.4, 1.0)}) {
        SCOPED_TRACE(c.name);
        camera_test::checkJacobian(*camera, toPhysical * modelRay, 1e-3);
    }
}

TEST_P(CameraModelTest, PrincipalPointLooksAlongTheAxis) {
    const auto &c = GetParam();
    auto camera = makeCamera(c);
    // The model's axis, in the physical camera's frame.
    const Eigen::Vector3d axis = camera->getRectification() * Eigen::Vector3d(0, 0, 1);
    const Eigen::Vector2d principalPoint(c.parameters.principalPointX, c.parameters.principalPointY);
    Eigen::Vector3d ray;
    // Holds for the distorted rows too: distortion must vanish at the centre, asymmetric terms
    // included.
    ASSERT_TRUE(camera->pixelToRay(principalPoint, ray));
    EXPECT_NEAR((ray - axis).norm(), 0, 1e-9);
    Eigen::Vector2d pixel;
    // The factor 4 checks that the ray's direction decides the pixel and its length does not.
    ASSERT_TRUE(camera->rayToPixel(4 * axis, pixel));
    EXPECT_NEAR((pixel - principalPoint).norm(), 0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(AllModels, CameraModelTest, testing::ValuesIn(modelCases()),
    [](const testing::TestParamInfo<ModelCase> &info) { return info.param.name; });

} // namespace

} // namespace test_camera_models
