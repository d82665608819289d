/*
 * Checks the pose and camera-pose conversions against Eigen, which serves as the independent
 * reference. Small helpers copy matrices and quaternions between the two libraries, and samplePose
 * supplies one general rotation with a position that doubles hold exactly. TestCamera stands
 * behind CameraPose with simple pinhole arithmetic, so expected pixels and rays can be worked out
 * by hand. A pixel goes through the camera to a ray and then through the pose into the world; the
 * way back runs in reverse.
 */
#include <velmora/camera.hpp>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>

namespace test_pose {

namespace {

// Pinhole test double: fx = fy = 100, principal point (50, 40); pixels with
// negative x have no ray (the ray is still written, as some models do).
class TestCamera : public velmora::Camera {
public:
    bool pixelToRay(const velmora::PixelCoordinates &pixel, velmora::Vector3d &ray) const override {
        ray = {(pixel.x - 50) / 100.0, (pixel.y - 40) / 100.0, 1.0};
        return pixel.x >= 0;
    }
    bool rayToPixel(const velmora::Vector3d &ray, velmora::PixelCoordinates &pixel) const override {
        // Rays in or behind the camera plane are refused before the division by z, and the pixel
        // is left unwritten.
        if (ray.z <= 0) return false;
        // Pixels are stored as float, which is why the round-trip test allows 1e-4 rather than a
        // double-precision tolerance.
        pixel = {float(100 * ray.x / ray.z + 50), float(100 * ray.y / ray.z + 40)};
        return true;
    }
    velmora::Matrix3d getIntrinsicMatrix() const override { return {{{100, 0, 50}, {0, 100, 40}, {0, 0, 1}}}; }
    velmora::Matrix4d getProjectionMatrixOpenGL(double, double) const override { return {}; }
};

// Copies element by element through [row][column], so the result does not depend on Eigen's own
// column-major storage.
Eigen::Matrix4d toEigen(const velmora::Matrix4d &m) {
    Eigen::Matrix4d out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out(r, c) = m[r][c];
    return out;
}

velmora::Quaternion fromEigen(const Eigen::Quaterniond &q) {
    // The order here is x, y, z, w, whereas Eigen's four-scalar constructor takes w first. Mixing
    // the two gives a different rotation without any compile error.
    return {q.x(), q.y(), q.z(), q.w()};
}

// The three coordinates differ in size and sign, so a swapped or negated axis shows up. At 2
// radians the trace is 1 + 2 cos 2, about 0.17, still positive.
velmora::Pose samplePose() {
    velmora::Pose pose;
    pose.time = 4.25;
    pose.position = {1, -2, 0.5};
    pose.orientation = fromEigen(Eigen::Quaterniond(Eigen::AngleAxisd(2.0, Eigen::Vector3d(1, 2, -1).normalized())));
    return pose;
}

} // namespace

TEST(Pose, AsMatrixPlacesRotationAndPosition) {
    velmora::Pose pose;
    pose.position = {1, 2, 3};
    pose.orientation = {0, 0, 0, 1};
    Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
    expected.col(3) << 1, 2, 3, 1;
    // Exact comparison works because the identity quaternion and small integers involve no
    // rounding.
    EXPECT_EQ(toEigen(pose.asMatrix()), expected);

    // Not normalised: squared norm 4 scales the rotation block.
    pose.orientation = {0, 0, 0, 2};
    EXPECT_EQ(Eigen::Matrix3d(toEigen(pose.asMatrix()).topLeftCorner<3, 3>()), Eigen::Matrix3d(4 * Eigen::Matrix3d::Identity()));

    // Same as Eigen's rotation for a unit quaternion, row-major layout.
    const velmora::Pose p = samplePose();
    const Eigen::Quaterniond q(p.orientation.w, p.orientation.x, p.orientation.y, p.orientation.z);
    const velmora::Matrix4d m = p.asMatrix();
    EXPECT_TRUE((toEigen(m).topLeftCorner<3, 3>()).isApprox(q.toRotationMatrix(), 1e-14));
    EXPECT_EQ(m[0][3], 1);
    EXPECT_EQ(m[1][3], -2);
    EXPECT_EQ(m[2][3], 0.5);
    EXPECT_EQ(m[3][0], 0);
    EXPECT_EQ(m[3][3], 1);
}

TEST(Pose, FromMatrixRecoversPoseUpToQuaternionSign) {
    const velmora::Pose p = samplePose();
    velmora::Matrix4d m = p.asMatrix();
    m[3] = {7, 8, 9, 10}; // the bottom row is not read
    const velmora::Pose back = velmora::Pose::fromMatrix(9.5, m);
    EXPECT_EQ(back.time, 9.5);
    EXPECT_EQ(back.position.x, 1);
    EXPECT_EQ(back.position.y, -2);
    EXPECT_EQ(back.position.z, 0.5);
    const Eigen::Vector4d got(back.orientation.x, back.orientation.y, back.orientation.z, back.orientation.w);
    const Eigen::Vector4d want(p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w);
    // q and -q describe the same rotation, so either sign is accepted.
    EXPECT_TRUE(got.isApprox(want, 1e-12) || got.isApprox(-want, 1e-12));

    // With a positive trace the result has w > 0, whatever sign produced it.
    velmora::Pose negated;
    // Here w starts as cos 0.15, about 0.99, and is then negated. The matrix is quadratic in the
    // quaternion and does not change, so the conversion has to bring back the positive sign.
    negated.orientation = fromEigen(Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY())));
    negated.orientation = {-negated.orientation.x, -negated.orientation.y, -negated.orientation.z, -negated.orientation.w};
    EXPECT_GT(velmora::Pose::fromMatrix(0, negated.asMatrix()).orientation.w, 0);
}

TEST(CameraPose, WorldToCameraIsTheInverseOfCameraToWorld) {
    // The matrix and position getters need only the pose, so a null camera is enough.
    velmora::CameraPose cameraPose{samplePose(), nullptr};
    EXPECT_EQ(toEigen(cameraPose.getCameraToWorldMatrix()), toEigen(cameraPose.pose.asMatrix()));
    const Eigen::Matrix4d product = toEigen(cameraPose.getWorldToCameraMatrix()) * toEigen(cameraPose.getCameraToWorldMatrix());
    EXPECT_TRUE(product.isApprox(Eigen::Matrix4d::Identity(), 1e-12));
    EXPECT_EQ(cameraPose.getPosition().y, -2);

    // A general inverse: a scaled rotation (non-unit quaternion) still inverts.
    cameraPose.pose.orientation = {0, 0, 0, 2};
    const Eigen::Matrix4d scaled = toEigen(cameraPose.getWorldToCameraMatrix()) * toEigen(cameraPose.getCameraToWorldMatrix());
    // With w = 2 the rotation block is 4I, so its inverse must hold I/4. Inverting by
    // transposition would give 16I in the product.
    EXPECT_TRUE(scaled.isApprox(Eigen::Matrix4d::Identity(), 1e-12));
}

TEST(CameraPose, PixelToWorldAndBackThroughTheCamera) {
    velmora::CameraPose cameraPose{samplePose(), std::make_shared<TestCamera>()};
    const velmora::PixelCoordinates pixel{70, 10};
    velmora::Vector3d origin, ray;
    // Fatal on failure, because the steps below use origin and ray.
    ASSERT_TRUE(cameraPose.pixelToWorld(pixel, origin, ray));
    EXPECT_EQ(origin.x, 1);
    EXPECT_EQ(origin.z, 0.5);
    // The ray is the camera ray (0.2, -0.3, 1) rotated, not normalised.
    EXPECT_NEAR(std::sqrt(ray.x * ray.x + ray.y * ray.y + ray.z * ray.z), std::sqrt(0.04 + 0.09 + 1), 1e-12);

    // A point along the ray projects back onto the pixel.
    const velmora::Vector3d point{origin.x + 3 * ray.x, origin.y + 3 * ray.y, origin.z + 3 * ray.z};
    velmora::PixelCoordinates back;
    ASSERT_TRUE(cameraPose.worldToPixel(point, back));
    EXPECT_NEAR(back.x, 70, 1e-4);
    EXPECT_NEAR(back.y, 10, 1e-4);

    // Behind the camera: no pixel.
    const velmora::Vector3d behind{origin.x - ray.x, origin.y - ray.y, origin.z - ray.z};
    EXPECT_FALSE(cameraPose.worldToPixel(behind, back));
}

TEST(CameraPose, RejectedPixelStillWritesOriginAndRotatedRay) {
    velmora::CameraPose cameraPose{samplePose(), std::make_shared<TestCamera>()};
    // The nines differ from the pose position, so the checks below prove that origin was
    // overwritten although the call returned false.
    velmora::Vector3d origin{9, 9, 9}, ray;
    EXPECT_FALSE(cameraPose.pixelToWorld({-5, 40}, origin, ray));
    EXPECT_EQ(origin.x, 1);
    EXPECT_EQ(origin.y, -2);
    EXPECT_EQ(origin.z, 0.5);
    const Eigen::Matrix3d R = toEigen(cameraPose.pose.asMatrix()).topLeftCorner<3, 3>();
    // Pixel (-5, 40) gives the camera ray ((-5 - 50) / 100, 0, 1) = (-0.55, 0, 1).
    const Eigen::Vector3d expected = R * Eigen::Vector3d(-0.55, 0, 1);
    EXPECT_NEAR(ray.x, expected.x(), 1e-12);
    EXPECT_NEAR(ray.y, expected.y(), 1e-12);
    EXPECT_NEAR(ray.z, expected.z(), 1e-12);

    // Without a camera both directions report failure instead of dereferencing the null pointer.
    velmora::CameraPose noCamera{samplePose(), nullptr};
    EXPECT_FALSE(noCamera.pixelToWorld({1, 1}, origin, ray));
    velmora::PixelCoordinates pixel;
    EXPECT_FALSE(noCamera.worldToPixel({0, 0, 10}, pixel));
}

} // namespace test_pose
