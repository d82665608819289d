// Cameras built from the calibration of the EuRoC clip see a point in front
// of the rig in both images, where stereo geometry puts it.

#include "tracker/camera/camera.hpp"

#include "support/test_data.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <Eigen/Dense>

#include <fstream>
#include <sstream>

using tracker::Camera;

namespace {

struct CalibratedCamera {
    std::unique_ptr<Camera> camera;
    Eigen::Matrix4d imuToCamera;
    int width = 0;
    int height = 0;
};

// sensor.yaml: intrinsics [fu, fv, cu, cv], radial-tangential coefficients
// [k1, k2, p1, p2], and T_BS, the camera-to-body (IMU) transform.
CalibratedCamera loadCamera(const std::string &path) {
    std::ifstream file(path);
    EXPECT_TRUE(file.good()) << path;
    std::stringstream text;
    std::string line;
    while (std::getline(file, line)) {
        // The OpenCV-style "%YAML:1.0" directive is not standard YAML.
        if (line.rfind("%YAML", 0) == 0) continue;
        text << line << "\n";
    }
    const YAML::Node node = YAML::Load(text.str());
    const auto intrinsics = node["intrinsics"].as<std::vector<double>>();
    const auto distortion = node["distortion_coefficients"].as<std::vector<double>>();
    const auto resolution = node["resolution"].as<std::vector<int>>();
    const auto bodyFromCamera = node["T_BS"]["data"].as<std::vector<double>>();
    EXPECT_EQ(node["distortion_model"].as<std::string>(), "radial-tangential");
    EXPECT_EQ(intrinsics.size(), 4u);
    EXPECT_EQ(distortion.size(), 4u);
    EXPECT_EQ(resolution.size(), 2u);
    EXPECT_EQ(bodyFromCamera.size(), 16u);

    tracker::CameraModelParameters parameters;
    parameters.focalLengthX = intrinsics.at(0);
    parameters.focalLengthY = intrinsics.at(1);
    parameters.principalPointX = intrinsics.at(2);
    parameters.principalPointY = intrinsics.at(3);
    parameters.model = static_cast<int>(tracker::CameraModel::BROWN_CONRADY);
    parameters.distortionCoefficients = {distortion.at(0), distortion.at(1), distortion.at(2), distortion.at(3), 0, 0, 0, 0};

    CalibratedCamera result;
    result.width = resolution.at(0);
    result.height = resolution.at(1);
    result.camera = Camera::create(parameters, result.width, result.height);
    Eigen::Matrix4d cameraToImu;
    for (int i = 0; i < 16; ++i) cameraToImu(i / 4, i % 4) = bodyFromCamera.at(i);
    result.imuToCamera = cameraToImu.inverse();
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
    const CalibratedCamera left = loadCamera(euroc + "/cam0/sensor.yaml");
    const CalibratedCamera right = loadCamera(euroc + "/cam1/sensor.yaml");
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
