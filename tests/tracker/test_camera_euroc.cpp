// Cameras built from the calibration of the EuRoC clip see a point in front
// of the rig in both images, where stereo geometry puts it.

#include "tracker/camera/camera.hpp"

#include "support/euroc_rig.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

namespace test_camera_euroc {


using tracker::Camera;

namespace {

struct CalibratedCamera {
    std::unique_ptr<Camera> camera;
    Eigen::Matrix4d imuToCamera;
    int width = 0;
    int height = 0;
};

CalibratedCamera loadCamera(const std::string &mav0, int index) {
    const velmora_test::EurocCamera euroc = velmora_test::loadEurocCamera(mav0, index);
    EXPECT_GT(euroc.width, 0) << "unreadable sensor.yaml of camera " << index;
    CalibratedCamera result;
    result.width = euroc.width;
    result.height = euroc.height;
    result.imuToCamera = euroc.imuToCamera;
    if (euroc.width > 0) result.camera = Camera::create(euroc.parameters, euroc.width, euroc.height);
    return result;
}

Eigen::Vector3d transformPoint(const Eigen::Matrix4d &m, const Eigen::Vector3d &p) {
    return m.topLeftCorner<3, 3>() * p + m.topRightCorner<3, 1>();
}

bool insideImage(const CalibratedCamera &c, const Eigen::Vector2d &pixel) {
    return pixel.x() >= 0 && pixel.x() < c.width && pixel.y() >= 0 && pixel.y() < c.height;
}

TEST(EurocCameras, StereoPointIsSeenByBothCameras) {
    VELMORA_REQUIRE_EUROC(euroc);
    const CalibratedCamera left = loadCamera(euroc, 0);
    const CalibratedCamera right = loadCamera(euroc, 1);
    ASSERT_EQ(left.width, 752);
    ASSERT_EQ(left.height, 480);
    const Eigen::Matrix4d leftToRight = right.imuToCamera * left.imuToCamera.inverse();
    const double baseline = leftToRight.topRightCorner<3, 1>().norm();
    EXPECT_NEAR(baseline, 0.11, 0.005);
    // cam1 is the right camera: the left camera's centre lies at -x in it.
    EXPECT_LT(leftToRight(0, 3), 0);

    for (const Eigen::Vector2d &leftPixel : {Eigen::Vector2d(376, 240), Eigen::Vector2d(150, 100), Eigen::Vector2d(600, 400)}) {
        std::vector<double> depths = {1.5, 4.0, 12.0};
        std::vector<Eigen::Vector2d> rightPixels;
        for (double depth : depths) {
            SCOPED_TRACE(testing::Message() << "pixel " << leftPixel.transpose() << " depth " << depth);
            Eigen::Vector3d ray;
            ASSERT_TRUE(left.camera->pixelToRay(leftPixel, ray));
            const Eigen::Vector3d pointLeft = ray / ray.z() * depth;
            Eigen::Vector2d reprojected;
            ASSERT_TRUE(left.camera->rayToPixel(pointLeft, reprojected));
            EXPECT_LT((reprojected - leftPixel).norm(), 1e-3);

            const Eigen::Vector3d pointRight = transformPoint(leftToRight, pointLeft);
            Eigen::Vector2d rightPixel;
            ASSERT_TRUE(right.camera->rayToPixel(pointRight, rightPixel));
            EXPECT_TRUE(insideImage(right, rightPixel)) << rightPixel.transpose();
            EXPECT_TRUE(right.camera->isValidPixel(rightPixel));
            // The rig is not rectified (principal points differ by about 13
            // pixels, small relative rotation) but nearly fronto-parallel.
            EXPECT_NEAR(rightPixel.y(), leftPixel.y(), 25.0);
            rightPixels.push_back(rightPixel);

            // Triangulating the two rays (midpoint of their closest approach)
            // recovers the point.
            Eigen::Vector3d rightRay;
            ASSERT_TRUE(right.camera->pixelToRay(rightPixel, rightRay));
            const Eigen::Matrix3d rightToLeftRotation = leftToRight.topLeftCorner<3, 3>().transpose();
            const Eigen::Vector3d rightCentre = -rightToLeftRotation * leftToRight.topRightCorner<3, 1>();
            const Eigen::Vector3d d1 = ray, d2 = rightToLeftRotation * rightRay;
            Eigen::Matrix2d a;
            a << d1.dot(d1), -d1.dot(d2), d1.dot(d2), -d2.dot(d2);
            const Eigen::Vector2d b(d1.dot(rightCentre), d2.dot(rightCentre));
            const Eigen::Vector2d t = a.inverse() * b;
            const Eigen::Vector3d triangulated = 0.5 * (t(0) * d1 + rightCentre + t(1) * d2);
            EXPECT_LT((triangulated - pointLeft).norm(), 1e-3 * depth) << triangulated.transpose();
        }
        // Parallax: moving the point from 12 m to 1.5 m shifts it leftwards in
        // the right camera by about baseline * (1/1.5 - 1/12) in undistorted
        // normalised coordinates, and hardly at all vertically.
        Eigen::Vector2d nearPoint, farPoint;
        ASSERT_TRUE(right.camera->pixelToNormalized(rightPixels[0], nearPoint));
        ASSERT_TRUE(right.camera->pixelToNormalized(rightPixels[2], farPoint));
        const double expectedShift = baseline * (1 / depths[0] - 1 / depths[2]);
        EXPECT_NEAR(farPoint.x() - nearPoint.x(), expectedShift, 0.05 * expectedShift) << "pixel " << leftPixel.transpose();
        EXPECT_NEAR(farPoint.y(), nearPoint.y(), 0.1 * expectedShift);
    }

    // Far away both cameras see almost the same scene.
    float xMin, yMin, xMax, yMax;
    ASSERT_TRUE(tracker::estimateFrameOverlap(*left.camera, left.width, left.height, left.imuToCamera,
        *right.camera, right.width, right.height, right.imuToCamera, 50, xMin, yMin, xMax, yMax));
    EXPECT_LT(xMin, 40);
    EXPECT_GT(xMax, 700);
    EXPECT_LT(yMin, 20);
    EXPECT_GT(yMax, 460);
}

} // namespace

} // namespace test_camera_euroc
