/*
 * Checks the base classes of tracker images: the data shared between images, the depth frame
 * behind each image, and the defaults of the plain interface. Tests build the shared data from
 * IMU-to-camera matrices, construct images on it, and attach a constant depth map to the image's
 * depth frame where depth is needed. Results are compared with values that follow by hand from
 * focal length, baseline and depth.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <set>
#include <stdexcept>

#include "core/util/bitmap.hpp"
#include "core/util/point_cloud.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/image.hpp"
#include "support/camera_checks.hpp"
#include "support/plain_tracker_image.hpp"

namespace test_tracker_image {

namespace {

using tracker::Camera;
using tracker::Feature;
using tracker::ImageWithDepthMap;

std::shared_ptr<const Camera> pinhole(double f, int width, int height) {
    return camera_test::centredPinhole(f, width, height);
}

// The smallest concrete image over the shared base classes.
class TestImage : public ImageWithDepthMap {
public:
    using ImageWithDepthMap::ImageWithDepthMap;
    void detectFeatures(const std::vector<Feature::Point> &, int, std::vector<Feature::Point> &,
        odometry::FrameVisualization *) override {}
    void computeOpticalFlow(Image &, const std::vector<Feature::Point> &, std::vector<Feature::Point> &,
        std::vector<int> &, bool, int) override {}
    bool hasBitmap() const override { return false; }
    bool isPreTracked() const override { return false; }
    bool supportsEpipolarCheck(float) const override { return false; }
    bool differsFrom(Image &) override { return true; }
    util::Bitmap *getBitmap() override { return nullptr; }
    void renderVisualization(cv::Mat &, int) override {}
    const cv::Mat &getImageMatrix() const override { return matrix; }
    cv::Mat matrix;
};

// An image kind without depth: only the interface defaults.
using PlainImage = velmora_test::PlainTrackerImage;

// Depth is stored as raw 16-bit units; the image's depth scale turns them into metres, so 1500 at
// scale 0.001 reads as 1.5.
std::shared_ptr<util::Bitmap> constantDepth(int width, int height, int raw) {
    std::shared_ptr<util::Bitmap> b = util::Bitmap::create(width, height, 1, util::DataType::UINT16);
    b->getMat().setTo(cv::Scalar(raw));
    return b;
}

TEST(TrackerImage, SharedDataRelatesTheTwoCameras) {
    odometry::Parameters parameters;
    Eigen::Matrix4d first = Eigen::Matrix4d::Identity();
    first(0, 3) = 0.3;
    Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
    second(0, 3) = 0.2;
    ImageWithDepthMap::SharedDataBase shared(parameters, {first, second});
    // Second times inverse of first: the x offsets give 0.2 - 0.3 = -0.1.
    EXPECT_NEAR(shared.secondFromFirst(0, 3), -0.1, 1e-12);
    EXPECT_TRUE((shared.secondFromFirst * shared.firstFromSecond).isIdentity(1e-12));

    // With a single camera there is no pair to relate, and both transforms must stay identity.
    ImageWithDepthMap::SharedDataBase mono(parameters, {first});
    EXPECT_TRUE(mono.secondFromFirst.isIdentity());
    EXPECT_TRUE(mono.firstFromSecond.isIdentity());
}

TEST(TrackerImage, NewImageForwardsToItsDepthFrame) {
    odometry::Parameters parameters;
    ImageWithDepthMap::SharedDataBase shared(parameters, {Eigen::Matrix4d::Identity()});
    auto camera = pinhole(300, 320, 240);
    TestImage image(320, 240, 1, camera, nullptr, 0.001, true, shared);
    EXPECT_EQ(image.width, 320);
    EXPECT_EQ(image.height, 240);
    EXPECT_EQ(image.cameraIndex, 1);
    EXPECT_EQ(image.getSharedRgbBitmap(), nullptr);
    EXPECT_EQ(image.getFrameCamera(), camera);
    // Without a separate depth camera the depth is seen by the camera itself.
    EXPECT_EQ(image.getSecondCamera(), camera);
    EXPECT_FALSE(image.hasDepthBitmap());
    EXPECT_EQ(image.getSharedDepthBitmap(), nullptr);
    EXPECT_EQ(image.getDepthScale(), 0.001);
    ASSERT_NE(image.getDepthFrame(), nullptr);

    std::shared_ptr<util::Bitmap> rgb = util::Bitmap::create(4, 4, 3, util::DataType::UINT8);
    image.setRgbBitmap(rgb);
    EXPECT_EQ(image.getSharedRgbBitmap(), rgb);

    auto depth = constantDepth(320, 240, 1500);
    // Setting the bitmap on the depth frame is enough for the image to report it, because the
    // image's depth queries go through that frame.
    image.getDepthFrame()->setDepthBitmap(depth, nullptr);
    EXPECT_TRUE(image.hasDepthBitmap());
    EXPECT_EQ(image.getSharedDepthBitmap(), depth);
    EXPECT_NEAR(image.getDistanceAt(Eigen::Vector2f(160, 120)), 1.5f, 1e-6);
    Eigen::Vector3f p;
    // Both calls return a squared value: at the image centre the point lies on the optical axis at
    // 1.5 m, and 1.5 * 1.5 = 2.25. The distance query above returns plain metres.
    EXPECT_NEAR(image.unprojectPixel(160, 120, p), 2.25f, 1e-5);
    EXPECT_NEAR(image.getDepthAt(160, 120, p), 2.25f, 1e-5);
    // The cloud is sampled at every fifth pixel each way: 320 / 5 = 64 and 240 / 5 = 48.
    EXPECT_EQ(image.getPointCloud().positions.size(), 64u * 48u);
}

TEST(TrackerImage, DepthFramesReturnToThePool) {
    odometry::Parameters parameters;
    ImageWithDepthMap::SharedDataBase shared(parameters, {Eigen::Matrix4d::Identity()});
    auto camera = pinhole(300, 32, 24);
    // Kept only as an address to compare; it is not dereferenced after the image is gone.
    const tracker::DepthFrame *first;
    {
        TestImage image(32, 24, 0, camera, nullptr, 1.0, true, shared);
        first = image.getDepthFrame().get();
    }
    std::set<const tracker::DepthFrame *> seen;
    // Each temporary image dies at the end of its statement and gives its depth frame back before
    // the next one is made.
    for (int i = 0; i < 7; ++i) seen.insert(TestImage(32, 24, 0, camera, nullptr, 1.0, true, shared).getDepthFrame().get());
    // Seven images may use at most five distinct frames, so at least two are served by reuse.
    // Which frame the pool hands out is left open: the first one comes round again, or five others
    // were used.
    EXPECT_LE(seen.size(), 5u);
    EXPECT_TRUE(seen.count(first) == 1 || seen.size() == 5u);
}

TEST(TrackerImage, EmptyCameraMatrixListIsOutOfRange) {
    odometry::Parameters parameters;
    ImageWithDepthMap::SharedDataBase shared(parameters, {});
    auto camera = pinhole(300, 32, 24);
    // The shared data accepts an empty list; it is the image constructor that throws, when it
    // looks up the matrix for its camera index.
    EXPECT_THROW(TestImage(32, 24, 0, camera, nullptr, 1.0, true, shared), std::out_of_range);
}

TEST(TrackerImage, ReprojectToSecondCameraUsesDepth) {
    odometry::Parameters parameters;
    // Camera 1 is 10 cm to the right of camera 0.
    Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
    // The matrix maps IMU to camera coordinates, so a camera placed at x = +0.1 has a translation
    // of -0.1.
    second(0, 3) = -0.1;
    ImageWithDepthMap::SharedDataBase shared(parameters, {Eigen::Matrix4d::Identity(), second});
    auto camera = pinhole(300, 320, 240);
    auto secondCamera = pinhole(300, 320, 240);
    // Depth registered to camera 0 (aligned), 2 m everywhere except a hole.
    TestImage image(320, 240, 0, camera, secondCamera, 0.001, true, shared);
    auto depth = constantDepth(320, 240, 2000);
    // Indexed by row, then column: the hole is at x = 40, y = 50, the pixel that holds the second
    // point (40.5, 50.5).
    depth->getMat().at<std::uint16_t>(50, 40) = 0;
    image.getDepthFrame()->setDepthBitmap(depth, nullptr);

    const std::vector<Feature::Point> points = {{200, 130}, {40.5f, 50.5f}, {160, 120}};
    // Output and status start with wrong sizes and stale values, to show that the call replaces
    // them and does not append.
    std::vector<Feature::Point> out = {{9, 9}};
    std::vector<int> status = {7, 7, 7, 7};
    image.reprojectToSecondCamera(points, out, status);
    ASSERT_EQ(out.size(), 3u);
    ASSERT_EQ(status, (std::vector<int>{tracker::TRACK_VALID, tracker::TRACK_LOST, tracker::TRACK_VALID}));
    // Disparity f * B / Z = 300 * 0.1 / 2 = 15 px to the left.
    EXPECT_NEAR(out[0].x, 185.0f, 1e-3);
    EXPECT_NEAR(out[0].y, 130.0f, 1e-3);
    // A point without depth is marked lost but keeps its input coordinates, so the output stays
    // index-aligned with the input.
    EXPECT_EQ(out[1].x, 40.5f);
    EXPECT_EQ(out[1].y, 50.5f);
    EXPECT_NEAR(out[2].x, 145.0f, 1e-3);
}

TEST(TrackerImage, CopyDepthImagePoolsCopies) {
    odometry::Parameters parameters;
    ImageWithDepthMap::SharedDataBase shared(parameters, {Eigen::Matrix4d::Identity()});
    auto source = constantDepth(16, 8, 1234);
    auto copy = shared.copyDepthImage(*source);
    EXPECT_NE(copy.get(), source.get());
    EXPECT_EQ(copy->getWidth(), 16);
    EXPECT_EQ(copy->getDataType(), util::DataType::UINT16);
    EXPECT_EQ(cv::norm(copy->getMat(), source->getMat(), cv::NORM_INF), 0.0);
    // Overwriting the source must not show in the copy, which proves that the pixels are not
    // shared.
    source->getMat().setTo(cv::Scalar(1));
    EXPECT_EQ(copy->getMat().at<std::uint16_t>(3, 3), 1234);
    // A later image of another size is still copied whole.
    auto larger = constantDepth(32, 16, 7);
    // The first copy is still held here, so this one needs a buffer of its own. Its last pixel,
    // row 15 and column 31, is checked below to catch a copy cut to the earlier 16 x 8 size.
    auto copy2 = shared.copyDepthImage(*larger);
    EXPECT_EQ(copy2->getWidth(), 32);
    EXPECT_EQ(copy2->getMat().at<std::uint16_t>(15, 31), 7);
}

TEST(TrackerImageDeathTest, InterfaceDefaultsWithoutSupportAreFatal) {
    PlainImage image;
    EXPECT_FALSE(image.hasDepthBitmap());
    EXPECT_EQ(image.getSharedDepthBitmap(), nullptr);
    EXPECT_EQ(image.getSecondCamera(), nullptr);
    EXPECT_EQ(image.getSharedRgbBitmap(), nullptr);
    // The default does nothing and must return normally, unlike the calls below.
    image.computeStereoDepth(image);
    // Death checks run the call in a child process, so the same image can be used for the next
    // one.
    EXPECT_DEATH(image.getSharedBitmap(), "Velmora ERROR: This image type doesn't support bitmap!\n");
    // The expected text is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(image.getDepthScale(),
        "Velmora ERROR: Depth image not supported. Check that getSharedDepthBitmap\\(\\) exists first\n");
    EXPECT_DEATH(image.getPointCloud(), "Velmora ERROR: x:[0-9]+\n");
}

} // namespace

} // namespace test_tracker_image
