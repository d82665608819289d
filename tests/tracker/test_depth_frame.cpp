/*
 * Checks how depth, as a raw 16-bit bitmap or as a disparity map, becomes points, distances and
 * point clouds in the camera's frame, and how a stereo pair is turned into such depth. A depth
 * frame is used in a fixed order: create, setDepth for geometry and cameras, setDepthBitmap for
 * the data, then queries; a new setDepth drops the bitmap and empties the cloud. Point queries
 * return the squared distance and getDistanceAt the plain one, and both use a negative value for
 * missing depth. The second half builds a synthetic rectified pair and lets the factory compute
 * the depth.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>

#include "core/util/bitmap.hpp"
#include "core/util/point_cloud.hpp"
#include "support/image_synthetic.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/stereo_disparity.hpp"
#include "support/camera_checks.hpp"

namespace test_depth_frame {

namespace {

using tracker::Camera;
using tracker::DepthFrame;

// The expected values in the tests rely on the principal point being at half the width and height,
// for example (320, 240) for 640 by 480.
std::shared_ptr<const Camera> pinhole(double f, int width, int height) {
    return camera_test::centredPinhole(f, width, height);
}

// Fills the whole bitmap with one raw value. Metres come from the scale given to setDepth: 2000 *
// 0.001 = 2 m.
std::shared_ptr<util::Bitmap> depthBitmap(int width, int height, int raw) {
    std::shared_ptr<util::Bitmap> b = util::Bitmap::create(width, height, 1, util::DataType::UINT16);
    b->getMat().setTo(cv::Scalar(raw));
    return b;
}

// The bitmap must be 16-bit, since at<> does not convert. Note the order: at takes the row first,
// so y comes before x.
void setRaw(util::Bitmap &bitmap, int x, int y, int raw) {
    bitmap.getMat().at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(raw);
}

// Not normalised: z is 1, so multiplying by a depth gives the point at that depth along the axis,
// not at that distance from the camera.
Eigen::Vector3d pinholeRay(double f, double cx, double cy, double x, double y) {
    return Eigen::Vector3d((x - cx) / f, (y - cy) / f, 1.0);
}

class DepthFrameTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so a test may change these parameters without
    // affecting the others.
    odometry::Parameters parameters;
    const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
};

TEST_F(DepthFrameTest, AlignedDepthGivesPointsAlongRays) {
    auto camera = pinhole(500, 640, 480);
    auto frame = DepthFrame::create(parameters);
    EXPECT_FALSE(frame->hasDepthBitmap());
    frame->setDepth(640, 480, 0.001, true, camera, camera, &identity, nullptr);
    auto bitmap = depthBitmap(640, 480, 2000);
    setRaw(*bitmap, 10, 20, 0);
    frame->setDepthBitmap(bitmap, nullptr);
    EXPECT_TRUE(frame->hasDepthBitmap());
    EXPECT_EQ(frame->getSharedDepthBitmap(), bitmap);
    EXPECT_EQ(frame->getDepthScale(), 0.001);
    EXPECT_EQ(frame->getCamera(), camera);

    Eigen::Vector3f p;
    // The return value is the squared distance, here 2 * 2 = 4. The pixel is the principal point,
    // so x must be 0.
    EXPECT_FLOAT_EQ(frame->unprojectPixel(320, 240, p), 4.0f);
    EXPECT_FLOAT_EQ(p.z(), 2.0f);
    EXPECT_FLOAT_EQ(p.x(), 0.0f);

    // The ray goes through the fractional position: the point is (-0.877, 0.644, 2), with a
    // squared length of 5.184.
    const Eigen::Vector3d expected = pinholeRay(500, 320, 240, 100.7, 400.9) * 2.0;
    Eigen::Vector3d q;
    const float r = frame->unprojectAt(Eigen::Vector2f(100.7f, 400.9f), q);
    EXPECT_NEAR(r, expected.squaredNorm(), 1e-4);
    EXPECT_NEAR((q - expected).norm(), 0.0, 1e-5);
    // Distance along the ray, not depth along the axis: the square root of 5.184 is 2.277,
    // although the bitmap says 2 m.
    EXPECT_NEAR(frame->getDistanceAt(Eigen::Vector2f(100.7f, 400.9f)), expected.norm(), 1e-5);

    // A raw depth of 0 carries no depth: -1, never 0.
    EXPECT_EQ(frame->unprojectPixel(10, 20, p), -1.0f);
    // The position (10.5, 20.5) still falls in pixel (10, 20), the one that was set to 0.
    EXPECT_EQ(frame->getDistanceAt(Eigen::Vector2f(10.5f, 20.5f)), -1.0f);
    // Outside the bitmap reads as 0.
    EXPECT_EQ(frame->getDepthAt(640, 0, p), -1.0f);
    EXPECT_EQ(frame->getDistanceAt(Eigen::Vector2f(-3.0f, 5.0f)), -1.0f);
    // A NaN must be caught before it is turned into a pixel index, as that conversion is undefined
    // in C++.
    EXPECT_EQ(frame->getDistanceAt(Eigen::Vector2f(NAN, 5.0f)), -1.0f);
}

// A point of aligned raw depth lies on the ray of the pixel asked about,
// with the depth of the whole pixel it falls in: columns 100 and 101 hold
// 2 m and 3 m, rows are all alike.
TEST_F(DepthFrameTest, AlignedPointsStayOnTheirOwnRay) {
    auto camera = pinhole(500, 640, 480);
    auto frame = DepthFrame::create(parameters);
    frame->setDepth(640, 480, 0.001, true, camera, camera, &identity, nullptr);
    auto bitmap = depthBitmap(640, 480, 2000);
    bitmap->getMat().col(101).setTo(cv::Scalar(3000));
    frame->setDepthBitmap(bitmap, nullptr);
    // Fractions are cut off, not rounded: 100.99 still reads column 100 and must give 2 m, where
    // rounding would pick the 3 m of column 101.
    const struct {
        Eigen::Vector2f pixel;
        double z;
    } cases[] = {
        {{100.0f, 50.0f}, 2.0},
        {{100.25f, 50.5f}, 2.0},
        {{100.5f, 50.75f}, 2.0},
        {{100.99f, 51.99f}, 2.0},
        {{101.0f, 300.0f}, 3.0},
        {{101.6f, 300.4f}, 3.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pixel.transpose());
        Eigen::Vector3d point;
        ASSERT_GT(frame->unprojectAt(c.pixel, point), 0);
        // The jump from 2 m to 3 m would show at once if the lookup blended neighbouring columns.
        EXPECT_NEAR(point.z(), c.z, 1e-6);
        // Projected back, the point lands on the pixel it was asked for.
        EXPECT_NEAR(500 * point.x() / point.z() + 320, c.pixel.x(), 1e-3);
        EXPECT_NEAR(500 * point.y() / point.z() + 240, c.pixel.y(), 1e-3);
        EXPECT_NEAR(frame->getDistanceAt(c.pixel), point.norm(), 1e-5);
    }
}

TEST_F(DepthFrameTest, SmallerAlignedBitmapIsScaled) {
    auto camera = pinhole(500, 640, 480);
    auto frame = DepthFrame::create(parameters);
    frame->setDepth(640, 480, 0.001, true, camera, camera, &identity, nullptr);
    auto bitmap = depthBitmap(320, 240, 0);
    // The rest of the bitmap is 0, so reading any other pixel would give -1 instead of a point.
    setRaw(*bitmap, 319, 239, 3000);
    frame->setDepthBitmap(bitmap, nullptr);

    Eigen::Vector3f p;
    // Frame pixel (639, 479) reads bitmap pixel (319, 239) along its own ray.
    ASSERT_GT(frame->unprojectPixel(639, 479, p), 0);
    // The bitmap has half the frame's size, so 639 and 479 are halved and cut to 319 and 239. The
    // ray keeps the frame's own pixel: 319 / 500 * 3 = 1.914.
    EXPECT_NEAR(p.x(), (639 - 320) / 500.0 * 3, 1e-5);
    EXPECT_NEAR(p.y(), (479 - 240) / 500.0 * 3, 1e-5);
    EXPECT_NEAR(p.z(), 3.0, 1e-6);
    // Bitmap pixel (319, 239) is seen through frame pixel (638, 478).
    ASSERT_GT(frame->getDepthAt(319, 239, p), 0);
    // getDepthAt takes bitmap coordinates and doubles them: 319 becomes 638, which gives x = 318 /
    // 500 * 3 = 1.908, slightly less than above.
    EXPECT_NEAR(p.x(), (638 - 320) / 500.0 * 3, 1e-5);
    EXPECT_NEAR(p.y(), (478 - 240) / 500.0 * 3, 1e-5);
}

TEST_F(DepthFrameTest, UnalignedDepthIsFoundAlongTheRay) {
    // The depth camera sits 10 cm to the right; both see a plane at 2 m.
    auto camera = pinhole(300, 320, 240);
    auto depthCamera = pinhole(300, 320, 240);
    Eigen::Matrix4d imuToDepthCamera = Eigen::Matrix4d::Identity();
    // The matrix maps points from the IMU to the depth camera, so a camera 0.1 m to the right has
    // a translation of -0.1.
    imuToDepthCamera(0, 3) = -0.1;
    auto frame = DepthFrame::create(parameters);
    frame->setDepth(320, 240, 0.001, false, camera, depthCamera, &identity, &imuToDepthCamera);
    frame->setDepthBitmap(depthBitmap(320, 240, 2000), nullptr);
    EXPECT_EQ(frame->getSecondCamera(), depthCamera);

    // At 2 m the two images are shifted by 300 * 0.1 / 2 = 15 pixels, so the point seen at column
    // 200 is found at column 185 of the depth image. The plane has one depth throughout, so the
    // expected point is simply the ray times 2.
    for (const Eigen::Vector2f &pixel : {Eigen::Vector2f(200, 130), Eigen::Vector2f(160, 120), Eigen::Vector2f(40.5f, 200)}) {
        SCOPED_TRACE(pixel.transpose());
        const Eigen::Vector3d expected = pinholeRay(300, 160, 120, pixel.x(), pixel.y()) * 2.0;
        Eigen::Vector3d point;
        const float r = frame->unprojectAt(pixel, point);
        ASSERT_GT(r, 0);
        // The crossing is accepted within 2 percent of the depth, while the direction of the point
        // is held to a much tighter limit below.
        EXPECT_NEAR(point.z(), 2.0, 0.02 * 2.0);
        EXPECT_NEAR(std::sqrt(r), expected.norm(), 0.02 * expected.norm());
        EXPECT_NEAR(frame->getDistanceAt(pixel), expected.norm(), 0.02 * expected.norm());
        // The point lies on the query ray.
        EXPECT_NEAR(point.normalized().dot(expected.normalized()), 1.0, 1e-9);
    }

    // No depth anywhere: no crossing.
    frame->setDepth(320, 240, 0.001, false, camera, depthCamera, &identity, &imuToDepthCamera);
    frame->setDepthBitmap(depthBitmap(320, 240, 0), nullptr);
    EXPECT_EQ(frame->getDistanceAt(Eigen::Vector2f(200, 130)), -1.0f);
}

TEST_F(DepthFrameTest, RaySegmentThatDoesNotProjectHasNoDepth) {
    // The depth camera is 1 m ahead: the near end of the search segment lies
    // behind it. That reads as "no depth" (negative), not as 0 m.
    auto camera = pinhole(300, 320, 240);
    Eigen::Matrix4d ahead = Eigen::Matrix4d::Identity();
    // A point at depth z has depth z - 1 for the second camera, so whatever is nearer than 1 m
    // lies behind it.
    ahead(2, 3) = -1.0;
    auto frame = DepthFrame::create(parameters);
    frame->setDepth(320, 240, 0.001, false, camera, camera, &identity, &ahead);
    frame->setDepthBitmap(depthBitmap(320, 240, 2000), nullptr);
    Eigen::Vector3d point;
    EXPECT_LT(frame->unprojectAt(Eigen::Vector2f(160, 120), point), 0.0f);
    EXPECT_LT(frame->getDistanceAt(Eigen::Vector2f(160, 120)), 0.0f);
}

TEST_F(DepthFrameTest, PointCloudLimitsAreExclusive) {
    auto camera = pinhole(500, 640, 480);
    struct Case {
        int raw;
        size_t points;
    };
    // Defaults: 0.2 m to 20 m, both excluded.
    for (const Case c : {Case{200, 0}, Case{201, 1}, Case{19999, 1}, Case{20000, 0}}) {
        SCOPED_TRACE(c.raw);
        auto frame = DepthFrame::create(parameters);
        frame->setDepth(640, 480, 0.001, true, camera, camera, &identity, nullptr);
        auto bitmap = depthBitmap(640, 480, 0);
        // The pixel has to lie on the grid the cloud samples, every fifth column and row: 320 = 64
        // * 5 and 240 = 48 * 5. At (321, 240) the point would never be seen.
        setRaw(*bitmap, 320, 240, c.raw);
        frame->setDepthBitmap(bitmap, nullptr);
        const util::PointCloud &cloud = frame->getPointCloud();
        EXPECT_EQ(cloud.positions.size(), c.points);
        EXPECT_TRUE(cloud.normals.empty());
        // An empty cloud must have a zero centroid, not the NaN of a division by zero points.
        if (c.points == 1) EXPECT_EQ(cloud.centroid, cloud.positions[0]);
        else EXPECT_EQ(cloud.centroid, Eigen::Vector3f::Zero());
    }
}

TEST_F(DepthFrameTest, PointCloudIsCachedUntilNextSetDepth) {
    auto camera = pinhole(500, 640, 480);
    auto frame = DepthFrame::create(parameters);
    frame->setDepth(640, 480, 0.001, true, camera, camera, &identity, nullptr);
    auto bitmap = depthBitmap(640, 480, 1000);
    frame->setDepthBitmap(bitmap, nullptr);
    // Kept as a reference on purpose: later checks compare addresses to show that the frame reuses
    // one cloud object. A caller who holds it sees its contents change.
    util::PointCloud &cloud = frame->getPointCloud();
    // Every 5th pixel in both directions.
    EXPECT_EQ(cloud.positions.size(), 128u * 96u);
    EXPECT_NEAR(cloud.centroid.z(), 1.0f, 1e-6);
    // The sampled columns run from 0 to 635, so their mean is 317.5 and not the centre 320.
    EXPECT_NEAR(cloud.centroid.x(), (317.5 - 320) / 500.0, 1e-5);

    // Later bitmap writes do not refresh the cached cloud.
    bitmap->getMat().setTo(cv::Scalar(0));
    EXPECT_EQ(&frame->getPointCloud(), &cloud);
    EXPECT_EQ(cloud.positions.size(), 128u * 96u);

    frame->setDepth(640, 480, 0.001, true, camera, camera, &identity, nullptr);
    // setDepth empties the cloud straight away, before anyone asks for it again, and the reference
    // held here sees that.
    EXPECT_TRUE(cloud.positions.empty());
    EXPECT_FALSE(frame->hasDepthBitmap());
    frame->setDepthBitmap(depthBitmap(640, 480, 500), nullptr);
    EXPECT_EQ(&frame->getPointCloud(), &cloud);
    EXPECT_EQ(cloud.positions.size(), 128u * 96u);
    EXPECT_NEAR(cloud.centroid.z(), 0.5f, 1e-6);
}

// Stereo depth arrives after the depth frame was set up: a cloud asked for
// before it (empty) is not what the depth then gives.
TEST_F(DepthFrameTest, PointCloudAskedForBeforeTheDepthIsRebuiltWithIt) {
    auto camera = pinhole(500, 640, 480);
    auto frame = DepthFrame::create(parameters);
    frame->setDepth(640, 480, 0.001, true, camera, camera, &identity, nullptr);
    // Asking this early builds an empty cloud. It must not count as the cached result once the
    // bitmap arrives, even though setDepth is not called again.
    util::PointCloud &cloud = frame->getPointCloud();
    EXPECT_TRUE(cloud.positions.empty());
    frame->setDepthBitmap(depthBitmap(640, 480, 2000), nullptr);
    EXPECT_EQ(&frame->getPointCloud(), &cloud);
    EXPECT_EQ(cloud.positions.size(), 128u * 96u);
    EXPECT_NEAR(cloud.centroid.z(), 2.0f, 1e-6);
}

TEST_F(DepthFrameTest, NormalsFaceTheCameraAndNeedFourNeighbours) {
    // Without this flag the cloud carries no normals, as PointCloudLimitsAreExclusive expects, and
    // points need no neighbours.
    parameters.tracker.pointCloudNormalsEnabled = true;
    auto camera = pinhole(500, 640, 480);
    auto frame = DepthFrame::create(parameters);
    frame->setDepth(640, 480, 0.001, true, camera, camera, &identity, nullptr);
    auto bitmap = depthBitmap(640, 480, 1000);
    // The grid pixel (320, 240) loses one of its four neighbours.
    setRaw(*bitmap, 321, 240, 0);
    // The grid pixel (100, 100) keeps four, but one is too far away.
    setRaw(*bitmap, 100, 99, 1500);
    frame->setDepthBitmap(bitmap, nullptr);
    const util::PointCloud &cloud = frame->getPointCloud();
    // Border pixels lack neighbours: x = 0 and y = 0 rows and columns are dropped.
    const size_t interior = 127u * 95u;
    // The full grid has 128 by 96 points. Only its first column and row touch the border, since
    // the last ones, 635 and 475, still have neighbours; that leaves 127 * 95 = 12065. The two
    // disturbed points go as well, which leaves 12063. The altered pixels themselves are not on
    // the grid.
    EXPECT_EQ(cloud.positions.size(), interior - 2);
    ASSERT_EQ(cloud.normals.size(), cloud.positions.size());
    // A stride of 97 samples the cloud instead of checking all 12063 normals. The camera looks
    // along +z, so a plane facing it has a normal of z = -1.
    for (size_t i = 0; i < cloud.normals.size(); i += 97) {
        EXPECT_NEAR(cloud.normals[i].z(), -1.0f, 1e-4);
        EXPECT_NEAR(cloud.normals[i].norm(), 1.0f, 1e-5);
    }
}

TEST_F(DepthFrameTest, DisparitySamplerProvidesDepth) {
    // The matrix turns (x, y, disparity, 1) into homogeneous coordinates: z is 100 and w is
    // disparity / 0.1. For 5 pixels w is 50, so the depth is 100 / 50 = 2 m.
    Eigen::Matrix4d q = Eigen::Matrix4d::Zero();
    q(0, 0) = 1;
    q(0, 3) = -32;
    q(1, 1) = 1;
    q(1, 3) = -24;
    q(2, 3) = 100;      // focal length
    q(3, 2) = 1 / 0.1;  // baseline 0.1 m
    auto stereo = tracker::StereoDisparity::create(64, 48, q);
    auto camera = pinhole(100, 64, 48);
    auto frame = DepthFrame::create(parameters);
    frame->setDepth(64, 48, 1.0, true, camera, camera, &identity, nullptr);
    // A sampler without a disparity map is allowed and simply has no depth to give.
    frame->setDepthBitmap(nullptr, stereo.get());
    EXPECT_EQ(frame->getDistanceAt(Eigen::Vector2f(10, 10)), -1.0f);

    std::shared_ptr<util::Bitmap> map = util::Bitmap::create(64, 48, 1, util::DataType::INT16);
    // Disparities are stored as fixed-point numbers with 16 steps per pixel, so 5 pixels are
    // written as 80.
    map->getMat().setTo(cv::Scalar(5 * 16)); // 5 px: 2 m
    frame->setDepthBitmap(map, stereo.get());
    Eigen::Vector3f p;
    ASSERT_GT(frame->unprojectPixel(32, 24, p), 0);
    EXPECT_NEAR(p.z(), 2.0f, 1e-5);
    EXPECT_NEAR(frame->getDistanceAt(Eigen::Vector2f(32.5f, 24.5f)), 2.0f, 1e-5);
    Eigen::Vector3d point;
    // Here the point lies on the ray of the whole pixel (32, 24), unlike aligned raw depth: the
    // fractional ray would give 4.0006, outside the tolerance.
    EXPECT_NEAR(frame->unprojectAt(Eigen::Vector2f(32.9f, 24.9f), point), 4.0f, 1e-4);
    // Every fifth pixel again, counted from 0: columns 0 to 60 make 13, rows 0 to 45 make 10.
    EXPECT_EQ(frame->getPointCloud().positions.size(), 13u * 10u);
}

TEST_F(DepthFrameTest, PointQueriesWithoutBitmapHaveNoDepth) {
    auto camera = pinhole(500, 64, 48);
    auto frame = DepthFrame::create(parameters);
    frame->setDepth(64, 48, 0.001, true, camera, camera, &identity, nullptr);
    Eigen::Vector3f p;
    Eigen::Vector3d q;
    // setDepth alone is enough to ask questions: the queries answer -1 and the cloud is empty
    // instead of failing on the missing bitmap.
    EXPECT_EQ(frame->unprojectPixel(3, 3, p), -1.0f);
    EXPECT_EQ(frame->getDepthAt(3, 3, p), -1.0f);
    EXPECT_EQ(frame->unprojectAt(Eigen::Vector2f(3, 3), q), -1.0f);
    EXPECT_EQ(frame->getDistanceAt(Eigen::Vector2f(3, 3)), -1.0f);
    EXPECT_TRUE(frame->getPointCloud().positions.empty());
}

TEST(DepthFrameDeathTest, EightBitDepthIsRefused) {
    odometry::Parameters parameters;
    auto camera = pinhole(500, 64, 48);
    auto frame = DepthFrame::create(parameters);
    const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
    // The frame is set up fully first, so that the type of the bitmap is the one thing left to
    // refuse.
    frame->setDepth(64, 48, 0.001, true, camera, camera, &identity, nullptr);
    std::shared_ptr<util::Bitmap> grey = util::Bitmap::create(64, 48, 1, util::DataType::UINT8);
    EXPECT_DEATH(frame->setDepthBitmap(grey, nullptr), "Velmora ERROR: x:");
}

} // namespace

namespace {

// A rectified stereo pair looking at a textured plane 2.2 m away.
class DepthFrameFactoryTest : public ::testing::Test {
protected:
    static constexpr int kWidth = 320, kHeight = 240;
    // Together these give a disparity of 300 * 0.12 / 2.2 = 16.36 pixels, the same across the
    // plane.
    static constexpr double kFocal = 300, kBaseline = 0.12, kDepth = 2.2;

    DepthFrameFactoryTest() {
        set.resizeFrames(2);
        const double disparity = kFocal * kBaseline / kDepth;
        velmora_test::TextureOptions texture;
        texture.density = 40;
        texture.minSide = 2;
        texture.maxSide = 16;
        images[0] = velmora_test::makeTexturedImage(kWidth, kHeight, 41, 0, 0, texture);
        // The same arguments as for the left image except for the shift, so both show one texture,
        // 16.36 pixels apart.
        images[1] = velmora_test::makeTexturedImage(kWidth, kHeight, 41, -disparity, 0, texture);
        for (int i = 0; i < 2; ++i) {
            // The bitmap does not own its pixels but points into images[i], so the image must be
            // filled before this and must not be reallocated afterwards. The row step is passed
            // along because rows may be padded.
            set.frames[i]->bitmap = util::Bitmap::createReferenceToData(kWidth, kHeight, 1, util::DataType::UINT8,
                images[i].data, static_cast<int>(images[i].step));
        }
        Eigen::Matrix4d right = Eigen::Matrix4d::Identity();
        // A translation of -0.12 puts the right camera 0.12 m to the right of the left one.
        right(0, 3) = -kBaseline;
        config = tracker::FrameSetConfig::create();
        config->configure(set, {Eigen::Matrix4d::Identity(), right}, {}, tracker::FrameSetConfig::Options());
        set.frames[0]->camera = pinhole(kFocal, kWidth, kHeight);
        // With these entries depth = focal length * baseline / disparity, so 16.36 pixels lead
        // back to 2.2 m. The factory reads the matrix from the left frame.
        Eigen::Matrix4d &q = set.frames[0]->disparityToDepth;
        q.setZero();
        q(0, 0) = q(1, 1) = 1;
        q(0, 3) = -kWidth / 2.0;
        q(1, 3) = -kHeight / 2.0;
        q(2, 3) = kFocal;
        q(3, 2) = 1 / kBaseline;
    }

    // The pointers are borrowed from the set and stay valid only as long as it holds these frames.
    std::vector<tracker::Frame *> frames() { return {set.frames[0].get(), set.frames[1].get()}; }

    odometry::Parameters parameters;
    // Declared before the set on purpose of lifetime: members are destroyed in reverse order, so
    // the bitmaps that point into these images go first.
    cv::Mat images[2];
    tracker::FrameSet set;
    std::shared_ptr<tracker::FrameSetConfig> config;
};

TEST_F(DepthFrameFactoryTest, StereoPairGetsDisparityDepth) {
    auto factory = tracker::DepthFrameFactory::create(parameters);
    factory->computeStereoDepth(frames());
    // Holding a shared pointer keeps this depth frame alive, so the comparison at the end cannot
    // be fooled by a new object at the same address.
    const auto depth = set.frames[0]->depthFrame;
    ASSERT_NE(depth, nullptr);
    EXPECT_FALSE(set.frames[1]->depthFrame);
    EXPECT_TRUE(depth->hasDepthBitmap());
    EXPECT_EQ(depth->getCamera(), set.frames[0]->camera);
    int good = 0, total = 0;
    for (int y = 30; y < kHeight - 30; y += 10) {
        // The left margin is wider because the left edge of the left image has no partner in the
        // right one. The window gives 18 rows of 20 samples, 360 in all, of which more than 342
        // must be right.
        for (int x = 100; x < kWidth - 20; x += 10) {
            ++total;
            // Distance grows away from the centre: at (100, 30) the ray is 318.9 / 300 times as
            // long as the axis, so 2.2 m of depth become 2.34 m.
            const double expected = kDepth * std::hypot(x - kWidth / 2.0, y - kHeight / 2.0, kFocal) / kFocal;
            // Missing depth reads as -1 and therefore counts as a miss, so holes in the disparity
            // map lower the score too.
            if (std::fabs(depth->getDistanceAt(Eigen::Vector2f(x, y)) - expected) < 0.02 * expected) ++good;
        }
    }
    EXPECT_GT(good, 0.95 * total) << good << " of " << total;

    // A frame that already has depth is left alone.
    factory->computeStereoDepth(frames());
    EXPECT_EQ(set.frames[0]->depthFrame, depth);
}

TEST_F(DepthFrameFactoryTest, MissingInputsChangeNothing) {
    auto factory = tracker::DepthFrameFactory::create(parameters);
    factory->computeStereoDepth({set.frames[0].get()});
    EXPECT_FALSE(set.frames[0]->depthFrame);

    // Each input is put back before the next one is removed, so that only one is missing at a
    // time. An all-zero matrix stands for a frame without stereo calibration.
    const Eigen::Matrix4d q = set.frames[0]->disparityToDepth;
    set.frames[0]->disparityToDepth.setZero();
    factory->computeStereoDepth(frames());
    EXPECT_FALSE(set.frames[0]->depthFrame);
    set.frames[0]->disparityToDepth = q;

    auto bitmap = set.frames[1]->bitmap;
    set.frames[1]->bitmap.reset();
    factory->computeStereoDepth(frames());
    EXPECT_FALSE(set.frames[0]->depthFrame);
    set.frames[1]->bitmap = bitmap;

    factory->computeStereoDepth(frames());
    // Shows that the fixture was complete all along and that the attempts before left nothing
    // behind that blocks a later one.
    EXPECT_TRUE(set.frames[0]->depthFrame);
}

} // namespace

} // namespace test_depth_frame
