/*
 * Checks that the conversions between the public velmora types and the Eigen and tracker types
 * keep element order and signs, and that cameras project as their intrinsics say. Expected values
 * are worked by hand or come from the internal rotation helpers, so a swapped row and column or a
 * wrong quaternion order shows as a wrong number. The camera tests go from intrinsics to a camera
 * and on to pixels and rays, first over a fake model, then through buildPinhole and CameraPose.
 * Copied values are mostly compared exactly, computed ones with a tolerance.
 */
#include "api/conversions.hpp"
#include "core/util/rotation.hpp"
#include "tracker/camera/camera_impl.hpp"

#include "fake_tracker_camera.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

namespace test_conversions {

TEST(ApiConversions, QuaternionOrderAndInverseRotation) {
    // The one negative component sits at index 1, so a conversion that took x, y, z, w order would
    // put -0.5 into y or leave it out of x.
    const Eigen::Vector4d q(0.5, -0.5, 0.5, 0.5); // w, x, y, z
    const velmora::Quaternion api = api::toApiQuaternion(q);
    EXPECT_EQ(api.x, -0.5);
    EXPECT_EQ(api.y, 0.5);
    EXPECT_EQ(api.z, 0.5);
    EXPECT_EQ(api.w, 0.5);
    EXPECT_EQ(api::fromApiQuaternion(api), q);

    // The internal quaternion is world-to-local; the public pose is its
    // conjugate, so the public matrix is R(q) transposed.
    const Eigen::Vector4d worldToLocal = util::rotationMatrixToQuaternion(
        Eigen::AngleAxisd(0.8, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix());
    const velmora::Pose pose = api::poseFromInverseRotation(3.5, Eigen::Vector3d(1, 2, 3), worldToLocal);
    EXPECT_EQ(pose.time, 3.5);
    EXPECT_EQ(pose.position.z, 3);
    EXPECT_EQ(pose.orientation.w, worldToLocal(0));
    EXPECT_EQ(pose.orientation.x, -worldToLocal(1));
    const Eigen::Matrix4d m = api::poseToMatrix(pose);
    // The extra parentheses around topLeftCorner keep the comma of its template arguments from
    // splitting the macro's arguments.
    EXPECT_TRUE((m.topLeftCorner<3, 3>()).isApprox(util::quaternionToRotationMatrix(worldToLocal).transpose(), 1e-14));
    EXPECT_TRUE(m.isApprox(util::poseToTransform(Eigen::Vector3d(1, 2, 3), worldToLocal), 1e-14));
    EXPECT_EQ(api::matrixToArray4(m), pose.asMatrix());
}

TEST(ApiConversions, MatricesKeepRowAndColumn) {
    Eigen::Matrix3d m3;
    m3 << 1, 2, 3, 4, 5, 6, 7, 8, 9;
    const velmora::Matrix3d a3 = api::matrixToArray3(m3);
    EXPECT_EQ(a3[0][2], 3);
    EXPECT_EQ(a3[2][0], 7);
    EXPECT_EQ(api::arrayToMatrix3(a3), m3);

    Eigen::Matrix4d m4;
    // Each element holds 4 * row + column, so (1, 3) is 7 and (3, 1) is 13; a transposed copy
    // would exchange the two.
    for (int i = 0; i < 16; ++i) m4(i / 4, i % 4) = i;
    const velmora::Matrix4d a4 = api::matrixToArray4(m4);
    EXPECT_EQ(a4[1][3], 7);
    EXPECT_EQ(a4[3][1], 13);
    EXPECT_EQ(api::arrayToMatrix4(a4), m4);
}

TEST(ApiConversions, OpenGlProjectionOfTheWorkedExample) {
    Eigen::Matrix3d K;
    K << 500, 0, 320.5, 0, 510, 240.25, 0, 0, 1;
    const Eigen::Matrix4d P = tracker::intrinsicsToOpenGlProjection(K, 640, 480, 0.1, 100);
    Eigen::Matrix4d expected;
    // The entries are 2 * 500 / 640, 2 * 320.5 / 640 - 1, -2 * 510 / 480 and 1 - 2 * 240.25 / 480;
    // the depth row is (f + n) / (f - n) and -2 * f * n / (f - n) with n = 0.1 and f = 100. The
    // last row copies +z into w, because the camera looks along +z.
    expected << 1.5625, 0, 0.0015625, 0,
        0, -2.125, -0.00104166666666666667, 0,
        0, 0, 100.1 / 99.9, -20.0 / 99.9,
        0, 0, 1, 0;
    EXPECT_LT((P - expected).cwiseAbs().maxCoeff(), 1e-12) << P;
    EXPECT_NEAR(P(2, 2), 1.002002002, 1e-9);
    EXPECT_NEAR(P(2, 3), -0.2002002002, 1e-9);

    // Pixel (u, v) at depth n lands on device (2u/W - 1, 1 - 2v/H, -1).
    const Eigen::Vector4d clip = P * Eigen::Vector4d((0 - 320.5) / 500 * 0.1, (0 - 240.25) / 510 * 0.1, 0.1, 1);
    EXPECT_NEAR(clip(0) / clip(3), -1, 1e-12);
    EXPECT_NEAR(clip(1) / clip(3), 1, 1e-12);
    EXPECT_NEAR(clip(2) / clip(3), -1, 1e-12);
}

TEST(ApiCameraImpl, ForwardsToTheTrackerModel) {
    auto model = std::make_shared<FakeTrackerCamera>(500, 510, 320.5, 240.25, 640, 480);
    const tracker::CameraImpl camera(model);

    const velmora::Matrix4d P = camera.getProjectionMatrixOpenGL(0.1, 100);
    EXPECT_NEAR(P[0][0], 1.5625, 1e-12);
    EXPECT_NEAR(P[1][2], -0.00104166666666666667, 1e-12);
    EXPECT_NEAR(P[2][3], -0.2002002002, 1e-9);
    EXPECT_EQ(P[3][2], 1);

    const velmora::Matrix3d K = camera.getIntrinsicMatrix();
    const velmora::Matrix3d expectedK = {{{500, 0, 320.5}, {0, 510, 240.25}, {0, 0, 1}}};
    EXPECT_EQ(K, expectedK);

    velmora::Vector3d ray;
    ASSERT_TRUE(camera.pixelToRay({320.5f, 240.25f}, ray));
    EXPECT_NEAR(ray.z, 1, 1e-12);
    velmora::PixelCoordinates pixel;
    // Dividing by the depth of 2 gives (0.05, -0.1), which lands on pixel (345.5, 189.25).
    ASSERT_TRUE(camera.rayToPixel({0.1, -0.2, 2}, pixel));
    EXPECT_FLOAT_EQ(pixel.x, float(500 * 0.05 + 320.5));
    EXPECT_FLOAT_EQ(pixel.y, float(510 * -0.1 + 240.25));

    // Failures keep what the model left: here, the caller's values.
    velmora::PixelCoordinates kept{7, 8};
    EXPECT_FALSE(camera.rayToPixel({0, 0, -1}, kept));
    EXPECT_EQ(kept.x, 7);
    EXPECT_EQ(kept.y, 8);
    velmora::Vector3d keptRay{1, 2, 3};
    // The column -1 lies left of the image, so the model refuses it and the ray keeps its values.
    EXPECT_FALSE(camera.pixelToRay({-1, 0}, keptRay));
    EXPECT_EQ(keptRay.y, 2);
}

TEST(ApiConversions, CallerFeaturesBecomeTrackRecords) {
    const velmora::StereoFeature stereo[] = {{7, {10, 20}, {30, 40}}, {8, {1, 2}, {3, 4}}};
    // Five records go in and two must come out: the conversion sets the size of the vector instead
    // of appending to it.
    std::vector<tracker::Feature> features(5);
    api::stereoToPointFeatures(stereo, 2, features);
    ASSERT_EQ(features.size(), 2u);
    const tracker::Feature &f = features[0];
    EXPECT_EQ(f.id, 7);
    EXPECT_EQ(f.point[0].x, 10);
    EXPECT_EQ(f.point[0].y, 20);
    EXPECT_EQ(f.point[1].x, 30);
    EXPECT_EQ(f.point[1].y, 40);
    EXPECT_EQ(f.cameraIndex[0], -1);
    EXPECT_EQ(f.cameraIndex[1], -1);
    EXPECT_EQ(f.status[0], 0u);
    EXPECT_EQ(f.status[1], 0u);
    EXPECT_EQ(f.depth, -1);
    EXPECT_EQ(f.age, 0u);
    EXPECT_EQ(f.frameNumber, -1);
    EXPECT_EQ(f.keypointIndex[0], -1);
    EXPECT_EQ(features[1].id, 8);

    const velmora::MonocularFeature mono[] = {{3, {5.5f, 6.5f}}};
    // The vector still holds the stereo records, so the second point must be reset to -1 here, not
    // left at (30, 40).
    api::monocularToPointFeatures(mono, 1, features);
    ASSERT_EQ(features.size(), 1u);
    EXPECT_EQ(features[0].id, 3);
    EXPECT_EQ(features[0].point[0].x, 5.5f);
    EXPECT_EQ(features[0].point[1].x, -1);
    EXPECT_EQ(features[0].point[1].y, -1);

    // With a count of zero the null array must not be read, and the earlier record must go.
    api::monocularToPointFeatures(nullptr, 0, features);
    EXPECT_TRUE(features.empty());
}

TEST(ApiCameraImpl, BuildPinholeWorkedExample) {
    // K with a skew entry and a non-unit bottom row: only fx, fy, ppx, ppy
    // are read.
    const velmora::Matrix3d K = {{{500, 3, 320.5}, {0, 510, 240.25}, {0.5, 0, 2}}};
    const std::unique_ptr<velmora::Camera> camera = velmora::Camera::buildPinhole(K, 640, 480);
    const velmora::Matrix3d expectedK = {{{500, 0, 320.5}, {0, 510, 240.25}, {0, 0, 1}}};
    EXPECT_EQ(camera->getIntrinsicMatrix(), expectedK);

    const velmora::Matrix4d P = camera->getProjectionMatrixOpenGL(0.1, 100);
    const double expected[4][4] = {
        {1.5625, 0, 0.0015625, 0},
        {0, -2.125, -0.00104166666666666667, 0},
        {0, 0, 1.002002002002002, -0.2002002002002002},
        {0, 0, 1, 0},
    };
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(P[r][c], expected[r][c], 1e-12) << r << "," << c;

    // Principal point: the optical axis; a point in front projects back.
    velmora::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay({320.5f, 240.25f}, ray));
    EXPECT_NEAR(ray.x, 0, 1e-12);
    EXPECT_NEAR(ray.z, 1, 1e-12);
    velmora::PixelCoordinates pixel;
    // The point divides to (0.1, -0.05), giving pixel (370.5, 214.75). The tolerance of 1e-4
    // leaves room for rounding to float pixels.
    ASSERT_TRUE(camera->rayToPixel({0.2, -0.1, 2}, pixel));
    EXPECT_NEAR(pixel.x, 500 * 0.1 + 320.5, 1e-4);
    EXPECT_NEAR(pixel.y, 510 * -0.05 + 240.25, 1e-4);
    EXPECT_FALSE(camera->rayToPixel({0, 0, -1}, pixel));
}

TEST(ApiCameraImpl, CameraPoseProjectionThroughAPinholeCamera) {
    const velmora::Matrix3d K = {{{400, 0, 320}, {0, 400, 240}, {0, 0, 1}}};
    velmora::CameraPose cameraPose;
    cameraPose.camera = velmora::Camera::buildPinhole(K, 640, 480);
    // Camera at (0, 0, -5) looking along world +z (identity rotation).
    cameraPose.pose.position = {0, 0, -5};
    velmora::PixelCoordinates pixel;
    // Relative to the camera the point is (1, 0.5, 10), so its ray is (0.1, 0.05, 1) and the pixel
    // is (360, 260). That pixel is the input of pixelToWorld below, hence the ASSERT.
    ASSERT_TRUE(cameraPose.worldToPixel({1, 0.5, 5}, pixel));
    EXPECT_NEAR(pixel.x, 320 + 400 * 0.1, 1e-4);
    EXPECT_NEAR(pixel.y, 240 + 400 * 0.05, 1e-4);

    velmora::Vector3d origin, ray;
    ASSERT_TRUE(cameraPose.pixelToWorld(pixel, origin, ray));
    EXPECT_EQ(origin.z, -5);
    // The world ray points at the world point.
    EXPECT_NEAR(ray.x / ray.z, 0.1, 1e-6);
    // Comparing ratios checks the direction without fixing the length of the ray.
    EXPECT_NEAR(ray.y / ray.z, 0.05, 1e-6);
    EXPECT_FALSE(cameraPose.worldToPixel({0, 0, -10}, pixel)); // behind
}

} // namespace test_conversions
