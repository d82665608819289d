// Depth alignment of mapping frames: a rendered depth map seen from another
// camera against the test's own projection, the splat size, the nearest
// surface, and the depth frame itself for targets on its own camera.
#include "slam/mapping/aligner.hpp"
#include "slam/mapping/frame_set_wrapper.hpp"

#include "slam/support/mapping_frames.hpp"
#include "support/scene_renderer.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

namespace test_mapping_alignment {

namespace {

using velmora_test::mappingFrame;
using velmora_test::publicCamera;
using velmora_test::trackerCamera;

// Depth units of 1/1024 m: depths and their products with the scale are
// exact in single precision, so hand-made cases come out exactly.
constexpr double kBinaryScale = 1.0 / 1024.0;

struct Pinhole {
    double f, cx, cy;
    int width, height;
};

// The depth map projected into the target by the test: each sample's point
// (pinhole back-projection), moved by the two camera-to-world poses, its
// target pixel truncated, its target depth in units truncated, written over
// (2 rx + 1) x (2 ry + 1) pixels, nearest wins.
cv::Mat projectByHand(const cv::Mat &depth, const Pinhole &d, const Eigen::Matrix4d &depthToWorld, const Pinhole &t,
    const Eigen::Matrix4d &targetToWorld, double scale) {
    const Eigen::Matrix4d depthToTarget = targetToWorld.inverse() * depthToWorld;
    const int rx = std::max(0, int(double(t.width) / d.width - 0.01));
    const int ry = std::max(0, int(double(t.height) / d.height - 0.01));
    cv::Mat out(t.height, t.width, CV_16UC1, cv::Scalar(0));
    for (int j = 0; j < depth.rows; ++j) {
        for (int i = 0; i < depth.cols; ++i) {
            const double z = depth.at<std::uint16_t>(j, i) * scale;
            if (z == 0) continue;
            const Eigen::Vector3d p =
                (depthToTarget * Eigen::Vector4d((i - d.cx) / d.f * z, (j - d.cy) / d.f * z, z, 1)).head<3>();
            if (p.z() <= 0) continue;
            const double u = t.f * p.x() / p.z() + t.cx, v = t.f * p.y() / p.z() + t.cy;
            if (!(u > -1 && v > -1 && u < t.width && v < t.height)) continue;
            const double units = std::trunc(p.z() / scale);
            if (units < 1 || units > 65535) continue;
            for (int y = std::max(0, int(v) - ry); y <= std::min(t.height - 1, int(v) + ry); ++y) {
                for (int x = std::max(0, int(u) - rx); x <= std::min(t.width - 1, int(u) + rx); ++x) {
                    std::uint16_t &value = out.at<std::uint16_t>(y, x);
                    if (value == 0 || value > units) value = static_cast<std::uint16_t>(units);
                }
            }
        }
    }
    return out;
}

std::shared_ptr<const velmora::Camera> pinholeCamera(const Pinhole &p) {
    return publicCamera(trackerCamera(0, p.f, p.f, p.cx, p.cy, p.width, p.height));
}

// A wrapper whose depth frame is given.
std::shared_ptr<slam::FrameSetWrapper> withDepth(std::shared_ptr<velmora::mapping::Frame> depthFrame) {
    auto wrapper = velmora_test::emptyWrapper();
    wrapper->depthFrame = std::move(depthFrame);
    return wrapper;
}

const velmora::mapping::Frame &checkedTargetFrame(
    const std::shared_ptr<velmora::mapping::Frame> &aligned, const velmora::mapping::Frame &target) {
    EXPECT_EQ(aligned->cameraPose.camera, target.cameraPose.camera);
    EXPECT_EQ(aligned->cameraPose.pose.position.x, target.cameraPose.pose.position.x);
    EXPECT_EQ(aligned->cameraPose.pose.orientation.y, target.cameraPose.pose.orientation.y);
    EXPECT_EQ(aligned->image->getColorFormat(), velmora::ColorFormat::GRAY16);
    EXPECT_EQ(aligned->image->getWidth(), target.image->getWidth());
    EXPECT_EQ(aligned->image->getHeight(), target.image->getHeight());
    return *aligned;
}

cv::Mat pixelsOf(const velmora::mapping::Frame &frame) {
    const velmora::Bitmap &image = *frame.image;
    return cv::Mat(image.getHeight(), image.getWidth(), CV_16UC1,
        const_cast<std::uint8_t *>(image.getDataReadOnly())).clone();
}

TEST(MappingAlignment, RenderedDepthSeenFromAnotherCamera) {
    // The room seen by a 160 x 120 depth camera and, 6 cm to its right and
    // turned 4 degrees, a 320 x 240 colour camera: each depth sample covers
    // 3 x 3 target pixels.
    const Pinhole depth{120, 79.5, 59.5, 160, 120};
    const Pinhole target{250, 158.25, 121.5, 320, 240};
    velmora_test::RigCamera depthRig;
    depthRig.camera = trackerCamera(0, depth.f, depth.f, depth.cx, depth.cy, depth.width, depth.height);
    depthRig.width = depth.width;
    depthRig.height = depth.height;
    const velmora_test::SceneRenderer renderer;
    const Eigen::Matrix4d imuToWorld = velmora_test::makeTrajectory().front().imuToWorld;
    const double scale = 0.001;
    const cv::Mat depthMap = renderer.renderDepth(depthRig, imuToWorld, scale);

    const Eigen::Matrix4d depthToWorld = imuToWorld;
    Eigen::Matrix4d targetToDepth = Eigen::Matrix4d::Identity();
    targetToDepth.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.07, Eigen::Vector3d::UnitY()).toRotationMatrix();
    targetToDepth.block<3, 1>(0, 3) = Eigen::Vector3d(0.06, 0.01, -0.02);
    const Eigen::Matrix4d targetToWorld = depthToWorld * targetToDepth;

    const auto depthFrame = mappingFrame(pinholeCamera(depth), depthMap, depthToWorld, scale);
    const auto targetFrame =
        mappingFrame(pinholeCamera(target), cv::Mat(target.height, target.width, CV_8UC3), targetToWorld);
    const auto aligned = withDepth(depthFrame)->getAlignedDepthFrame(targetFrame);
    const cv::Mat ours = pixelsOf(checkedTargetFrame(aligned, *targetFrame));
    EXPECT_EQ(aligned->depthScale, scale);

    const cv::Mat expected = projectByHand(depthMap, depth, depthToWorld, target, targetToWorld, scale);
    int written = 0, presence = 0, values = 0;
    for (int y = 0; y < target.height; ++y) {
        for (int x = 0; x < target.width; ++x) {
            const int o = ours.at<std::uint16_t>(y, x), e = expected.at<std::uint16_t>(y, x);
            if (e != 0) ++written;
            if ((o == 0) != (e == 0)) {
                ++presence;
            } else if (std::abs(o - e) > 1) {
                ++values;
            }
        }
    }
    // Single-precision depths may cut one unit lower, and a pixel whose
    // projection lies on a pixel border may land one pixel over.
    EXPECT_GT(written, target.width * target.height / 2);
    EXPECT_LT(presence, written / 1000) << presence << " of " << written;
    EXPECT_LT(values, written / 1000) << values << " of " << written;
}

TEST(MappingAlignment, SplatsNearestSurfacesAndSixteenBitLimit) {
    const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
    struct Sample {
        int x, y;
        std::uint16_t value;
    };
    struct Case {
        const char *name;
        Pinhole depth, target;
        Eigen::Vector3d targetOffset; // target centre in depth-camera coordinates
        std::vector<Sample> samples;
        std::vector<Sample> expected; // every other target pixel is 0
    };
    const Case cases[] = {
        // Target pixel (u, v) = depth pixel / 2: four samples per pixel,
        // each pixel keeps the smallest.
        {"four samples per pixel, nearest wins", {4, 2, 2, 4, 4}, {2, 1, 1, 2, 2}, {0, 0, 0},
            {{0, 0, 900}, {1, 0, 700}, {0, 1, 800}, {1, 1, 950}, {2, 2, 300}, {3, 3, 200}},
            {{0, 0, 700}, {1, 1, 200}}},
        // 640 x 480 into 1280 x 960: one sample covers 3 x 3 pixels.
        {"one sample over 3 x 3", {500, 320, 240, 640, 480}, {1000, 640, 480, 1280, 960}, {0, 0, 0},
            {{320, 240, 2048}},
            {{639, 479, 2048}, {640, 479, 2048}, {641, 479, 2048}, {639, 480, 2048}, {640, 480, 2048},
                {641, 480, 2048}, {639, 481, 2048}, {640, 481, 2048}, {641, 481, 2048}}},
        // A target 10 m behind: 60000 units (58.6 m) become 70240, which 16
        // bits cannot hold, and the sample is left out; 1024 units (1 m)
        // become 11264.
        {"beyond 16 bits left out", {4, 2, 2, 4, 4}, {4, 2, 2, 4, 4}, {0, 0, -10},
            {{2, 2, 60000}, {1, 1, 1024}}, {{1, 1, 11264}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat depthMap(c.depth.height, c.depth.width, CV_16UC1, cv::Scalar(0));
        for (const Sample &s : c.samples) depthMap.at<std::uint16_t>(s.y, s.x) = s.value;
        Eigen::Matrix4d targetToWorld = identity;
        targetToWorld.block<3, 1>(0, 3) = c.targetOffset;
        const auto wrapper = withDepth(mappingFrame(pinholeCamera(c.depth), depthMap, identity, kBinaryScale));
        const auto target =
            mappingFrame(pinholeCamera(c.target), cv::Mat(c.target.height, c.target.width, CV_8UC1), targetToWorld);
        const cv::Mat ours = pixelsOf(checkedTargetFrame(wrapper->getAlignedDepthFrame(target), *target));
        cv::Mat expected(c.target.height, c.target.width, CV_16UC1, cv::Scalar(0));
        for (const Sample &s : c.expected) expected.at<std::uint16_t>(s.y, s.x) = s.value;
        EXPECT_EQ(cv::norm(ours, expected, cv::NORM_INF), 0.0);
        // The test's own projection agrees.
        EXPECT_EQ(cv::norm(projectByHand(depthMap, c.depth, identity, c.target, targetToWorld, kBinaryScale), expected,
                      cv::NORM_INF),
            0.0);
    }
}

TEST(MappingAlignment, DepthOnThePrimaryCamera) {
    // A registered depth map: targets on the primary camera get the depth
    // frame itself; a target on another camera gets a new frame, and the
    // aligner for that camera is made once.
    const Pinhole pinhole{20, 8, 6, 16, 12};
    auto wrapper = velmora_test::emptyWrapper();
    const auto primaryCamera = pinholeCamera(pinhole);
    wrapper->primaryFrame = mappingFrame(primaryCamera, cv::Mat(12, 16, CV_8UC1, cv::Scalar(1)));
    wrapper->rgbFrame = mappingFrame(primaryCamera, cv::Mat(12, 16, CV_8UC3, cv::Scalar(1, 2, 3)));
    wrapper->depthFrame = mappingFrame(primaryCamera, cv::Mat(12, 16, CV_16UC1, cv::Scalar(1024)),
        Eigen::Matrix4d::Identity(), kBinaryScale);
    wrapper->secondaryFrame = mappingFrame(pinholeCamera(pinhole), cv::Mat(12, 16, CV_8UC1, cv::Scalar(2)));

    // Without the flag, even the primary camera's frames are aligned anew.
    EXPECT_NE(wrapper->getAlignedDepthFrame(wrapper->rgbFrame), wrapper->depthFrame);
    EXPECT_EQ(wrapper->alignerCache->size(), 1u);

    wrapper->depthAlignedToPrimary = true;
    EXPECT_EQ(wrapper->getAlignedDepthFrame(wrapper->rgbFrame), wrapper->depthFrame);
    EXPECT_EQ(wrapper->getAlignedDepthFrame(wrapper->primaryFrame), wrapper->depthFrame);
    const auto aligned = wrapper->getAlignedDepthFrame(wrapper->secondaryFrame);
    EXPECT_NE(aligned, wrapper->depthFrame);
    EXPECT_EQ(aligned->cameraPose.camera, wrapper->secondaryFrame->cameraPose.camera);
    EXPECT_EQ(aligned->depthScale, kBinaryScale);
    // Same camera, same pose: the depth comes through unchanged.
    EXPECT_EQ(cv::norm(pixelsOf(*aligned), cv::Mat(12, 16, CV_16UC1, cv::Scalar(1024)), cv::NORM_INF), 0.0);
    wrapper->getAlignedDepthFrame(wrapper->secondaryFrame);
    EXPECT_EQ(wrapper->alignerCache->size(), 2u);
}

} // namespace

} // namespace test_mapping_alignment
