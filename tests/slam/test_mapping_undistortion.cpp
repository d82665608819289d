// Undistortion of mapping frames: which cameras keep their frames, the
// sampling map against OpenCV's undistortion maps, and the resampled images.
#include "slam/mapping/frame_set_wrapper.hpp"
#include "slam/mapping/undistorter.hpp"

#include "slam/support/mapping_frames.hpp"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace test_mapping_undistortion {

namespace {

using velmora_test::mappingFrame;
using velmora_test::publicCamera;
using velmora_test::trackerCamera;

// Both sides are even, so the centre (w >> 1, h >> 1) is (160, 120) without rounding. The first
// test passes exactly these numbers as principal point; a change of size has to be carried over
// there.
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// Both lists go unchanged to the camera under test and to OpenCV, so they must keep OpenCV's
// order: four fisheye terms here, and k1, k2, p1, p2, k3 to k6 below. The three trailing zeros
// there leave the denominator of the rational model at one.
const std::vector<double> kFisheyeCoefficients = {-0.012, 0.045, -0.041, 0.008};
const std::vector<double> kBrownConradyCoefficients = {-0.28, 0.08, 0.0012, -0.0007, -0.011, 0, 0, 0};

// The seed fixes the content, so a failure can be repeated.
cv::Mat randomImage(int type, unsigned seed) {
    cv::Mat image(kHeight, kWidth, type);
    cv::RNG rng(seed);
    // The upper bound of a uniform fill is exclusive, so 65536 and 256 cover the full range of
    // 16-bit and 8-bit pixels. The 16-bit image stays rough: it is checked for exact source
    // values, and unlike neighbours make a wrongly picked pixel show.
    rng.fill(image, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256);
    // Smooth it so that bilinear sampling has something to interpolate.
    if (CV_MAT_DEPTH(type) == CV_8U) cv::GaussianBlur(image, image, cv::Size(5, 5), 1.5);
    return image;
}

TEST(MappingUndistortion, CentredEqualFocalCamerasKeepTheirFrames) {
    // Principal point exactly at (w >> 1, h >> 1), fx == fy: whatever the
    // distortion, the frame is returned as it is.
    const auto wrapper = velmora_test::emptyWrapper();
    // Each model number is paired with coefficients of its own kind, and model 0 has none. Strong
    // distortion on a centred camera shows that the decision rests on the intrinsics alone.
    const std::pair<int, std::vector<double>> models[] = {
        {0, {}}, {1, kFisheyeCoefficients}, {2, kBrownConradyCoefficients}};
    for (const auto &model : models) {
        SCOPED_TRACE(model.first);
        const auto frame = mappingFrame(publicCamera(trackerCamera(model.first, 200, 200, 160, 120, kWidth, kHeight,
                                            model.second)),
            randomImage(CV_8UC1, 1));
        EXPECT_EQ(wrapper->getUndistortedFrame(frame), frame);
    }
    // Half a pixel off, or unequal focal lengths: undistorted.
    for (const auto &intrinsics : {std::vector<double>{200, 200, 159.5, 120}, std::vector<double>{200, 201, 160, 120}}) {
        const auto frame = mappingFrame(
            publicCamera(trackerCamera(0, intrinsics[0], intrinsics[1], intrinsics[2], intrinsics[3], kWidth, kHeight)),
            randomImage(CV_8UC1, 2));
        // This states only that a different frame comes back. What it contains is checked in the
        // next test.
        EXPECT_NE(wrapper->getUndistortedFrame(frame), frame);
    }
}

// One camera given to both sides of the comparison. The model number also picks the OpenCV
// function in openCvMaps: 1 takes the fisheye one, other values the standard one, so the
// coefficients must suit that choice.
struct DistortingCamera {
    const char *name;
    int model;
    double fx, fy, cx, cy;
    std::vector<double> coefficients;
};

// OpenCV's undistortion map into the target camera's intrinsics.
void openCvMaps(const DistortingCamera &c, const velmora::Matrix3d &target, cv::Mat &mapX, cv::Mat &mapY) {
    // K describes the distorted source and P the target. With the identity as rotation, the maps
    // hold, for each target pixel, the source position to read, which is the same direction as
    // sourcePosition().
    const cv::Matx33d K(c.fx, 0, c.cx, 0, c.fy, c.cy, 0, 0, 1);
    const cv::Matx33d P(target[0][0], target[0][1], target[0][2], target[1][0], target[1][1], target[1][2],
        target[2][0], target[2][1], target[2][2]);
    if (c.model == 1) {
        cv::fisheye::initUndistortRectifyMap(K, cv::Mat(c.coefficients), cv::Matx33d::eye(), P,
            cv::Size(kWidth, kHeight), CV_32FC1, mapX, mapY);
    } else {
        cv::initUndistortRectifyMap(K, cv::Mat(c.coefficients), cv::Matx33d::eye(), P, cv::Size(kWidth, kHeight),
            CV_32FC1, mapX, mapY);
    }
}

TEST(MappingUndistortion, SamplingMapMatchesOpenCvAndImagesFollowIt) {
    const DistortingCamera cameras[] = {
        {"Kannala-Brandt", 1, 210, 205, 163.2, 118.7, kFisheyeCoefficients},
        {"Brown-Conrady", 2, 300, 302, 158, 123, kBrownConradyCoefficients},
    };
    for (const DistortingCamera &c : cameras) {
        SCOPED_TRACE(c.name);
        const auto camera = publicCamera(trackerCamera(c.model, c.fx, c.fy, c.cx, c.cy, kWidth, kHeight, c.coefficients));
        const auto undistorter = slam::Undistorter::create(camera, kWidth, kHeight);
        // Both cameras are off centre and have unequal focal lengths, and either is enough to need
        // undistortion. Without it the comparisons below would have no subject, hence the
        // assertion.
        ASSERT_TRUE(undistorter->needsUndistortion());

        // The target: a distortion-free pinhole, centred, equal focal lengths.
        const auto target = undistorter->getUndistortedCamera();
        const velmora::Matrix3d K = target->getIntrinsicMatrix();
        EXPECT_EQ(K[0][0], K[1][1]);
        EXPECT_EQ(K[0][2], kWidth >> 1);
        EXPECT_EQ(K[1][2], kHeight >> 1);
        // The target focal length is the mean of the two source ones times the scale: 0.5 * (210 +
        // 205) = 207.5 before scaling for the first camera, 301 for the second.
        EXPECT_NEAR(K[0][0], 0.5 * (c.fx + c.fy) * undistorter->getScale(), 1e-9);
        const tracker::CameraModelParameters model = velmora_test::modelOf(target)->getParameters();
        EXPECT_EQ(model.model, 0);
        EXPECT_TRUE(model.distortionCoefficients.empty());

        cv::Mat cvX, cvY;
        openCvMaps(c, K, cvX, cvY);
        // The positions are kept as float maps because cv::remap takes them in this form for the
        // image check further down.
        cv::Mat mapX(kHeight, kWidth, CV_32FC1), mapY(kHeight, kWidth, CV_32FC1);
        int compared = 0, withSource = 0;
        double worst = 0;
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const util::ImageRemap::Point p = undistorter->sourcePosition(x, y);
                mapX.at<float>(y, x) = p.x;
                mapY.at<float>(y, x) = p.y;
                const float ox = cvX.at<float>(y, x), oy = cvY.at<float>(y, x);
                // Counted from our own map, with the last pixel centre included: x may reach 319
                // and y 239. At least 97 percent, more than 74496 of the 76800 target pixels, must
                // qualify.
                if (p.x >= 0 && p.y >= 0 && p.x <= kWidth - 1 && p.y <= kHeight - 1) ++withSource;
                // Target pixels that OpenCV maps outside the source are left out of the error, as
                // there is nothing to sample there.
                if (ox < 0 || oy < 0 || ox > kWidth - 1 || oy > kHeight - 1) continue;
                ++compared;
                worst = std::max(worst, std::hypot(double(p.x) - ox, double(p.y) - oy));
            }
        }
        EXPECT_LT(worst, 0.05);
        // Guards the error bound above, which would hold trivially if few pixels were compared:
        // more than 69120 must have been.
        EXPECT_GT(compared, kWidth * kHeight * 9 / 10);
        // The scale keeps the target image inside the source's well-covered
        // area: nearly every target pixel has a source.
        EXPECT_GT(withSource, kWidth * kHeight * 97 / 100) << "scale " << undistorter->getScale();

        // Images: size, format and pose kept; 8-bit bilinear, 16-bit nearest.
        const auto wrapper = velmora_test::emptyWrapper();
        Eigen::Matrix4d cameraToWorld = Eigen::Matrix4d::Identity();
        // A translation with three different components, so that a pose which is reset or has its
        // axes swapped does not pass as kept.
        cameraToWorld.block<3, 1>(0, 3) = Eigen::Vector3d(1, -2, 0.5);
        for (int type : {CV_8UC1, CV_8UC3, CV_16UC1}) {
            SCOPED_TRACE(type);
            const cv::Mat source = randomImage(type, 7 + type);
            // Only the 16-bit image gets a positive depth scale. The -1 of the others must come
            // through unchanged as well.
            const auto frame = mappingFrame(camera, source, cameraToWorld, type == CV_16UC1 ? 0.001 : -1.0);
            const auto undistorted = wrapper->getUndistortedFrame(frame);
            ASSERT_NE(undistorted, frame);
            EXPECT_EQ(undistorted->image->getWidth(), kWidth);
            EXPECT_EQ(undistorted->image->getHeight(), kHeight);
            EXPECT_EQ(undistorted->image->getColorFormat(), frame->image->getColorFormat());
            EXPECT_EQ(undistorted->cameraPose.pose.position.x, 1);
            EXPECT_EQ(undistorted->cameraPose.pose.orientation.w, frame->cameraPose.pose.orientation.w);
            EXPECT_EQ(undistorted->cameraPose.pose.time, frame->cameraPose.pose.time);
            EXPECT_EQ(undistorted->depthScale, frame->depthScale);
            const velmora::Matrix3d undistortedK = undistorted->cameraPose.camera->getIntrinsicMatrix();
            // The wrapper builds its target camera without the undistorter made above, so equality
            // here is what allows mapX and mapY to be used for its images.
            EXPECT_EQ(undistortedK, K);

            // A view of the frame's pixels, not a copy: the frame must outlive it. No row step is
            // given, so the rows are read as following each other without padding. The cast is
            // there because cv::Mat takes a non-const pointer.
            const cv::Mat out(kHeight, kWidth, type, const_cast<std::uint8_t *>(undistorted->image->getDataReadOnly()));
            cv::Mat reference;
            // The reference uses our own map rather than OpenCV's, so that differences in the map
            // do not mix with differences in the interpolation.
            cv::remap(source, reference, mapX, mapY, type == CV_16UC1 ? cv::INTER_NEAREST : cv::INTER_LINEAR);
            int checked = 0, nearestMismatches = 0;
            double worstGrey = 0;
            for (int y = 0; y < kHeight; ++y) {
                for (int x = 0; x < kWidth; ++x) {
                    // A 2x2 block starts at the truncated position, so that position must stay
                    // below the last column and row: 318.7 reads columns 318 and 319, while 319.0
                    // would need column 320. The condition is written as a negation so that NaN
                    // also counts as outside.
                    const float sx = mapX.at<float>(y, x), sy = mapY.at<float>(y, x);
                    // Pixels whose 2x2 source block lies inside the image.
                    if (!(sx >= 0 && sy >= 0 && sx < kWidth - 1 && sy < kHeight - 1)) {
                        // Target pixels without a full source block must be zero in each byte,
                        // which is one, three or two bytes per pixel for the three types.
                        for (int b = 0; b < static_cast<int>(out.elemSize()); ++b) {
                            ASSERT_EQ(out.ptr<std::uint8_t>(y)[x * out.elemSize() + b], 0) << x << "," << y;
                        }
                        continue;
                    }
                    ++checked;
                    if (type == CV_16UC1) {
                        // The source pixel at the truncated position.
                        const std::uint16_t expected = source.at<std::uint16_t>(int(sy), int(sx));
                        // Mismatches are counted and judged once after the loop, which keeps a
                        // general error from printing thousands of failures. Truncation means that
                        // 10.9 reads column 10, not 11.
                        if (out.at<std::uint16_t>(y, x) != expected) ++nearestMismatches;
                    } else {
                        for (int ch = 0; ch < out.channels(); ++ch) {
                            const double difference = std::abs(double(out.ptr<std::uint8_t>(y)[x * out.channels() + ch]) -
                                reference.ptr<std::uint8_t>(y)[x * out.channels() + ch]);
                            worstGrey = std::max(worstGrey, difference);
                        }
                    }
                }
            }
            EXPECT_GT(checked, kWidth * kHeight * 9 / 10);
            EXPECT_EQ(nearestMismatches, 0);
            // 8-bit weights summing to 255 against OpenCV's finer ones.
            EXPECT_LE(worstGrey, 2.0);
        }
    }
}

} // namespace

} // namespace test_mapping_undistortion
