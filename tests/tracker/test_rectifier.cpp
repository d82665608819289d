// Stereo rectification: rectified cameras and the disparity-to-depth matrix on
// a synthetic rig with known geometry, the refused configurations, and row
// alignment of the real EuRoC pair.

#include "tracker/undistort/frame_rectifier.hpp"
#include "tracker/undistort/stereo_rectifier.hpp"
#include "tracker/undistort/undistorter.hpp"

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"

#include "support/camera_checks.hpp"
#include "support/euroc_rig.hpp"
#include "support/stereo_matches.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/eigen.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <random>
#include <stdexcept>

namespace test_rectifier {

using tracker::Camera;
using tracker::CameraModelParameters;
using tracker::FrameRectifier;
using tracker::FrameSet;
using tracker::StereoRectifier;
using tracker::Undistorter;

namespace {

// Builds parameters for a pinhole camera; the model is stored as a plain int, hence the cast.
CameraModelParameters pinhole(double fx, double fy, double ppx, double ppy) {
    return camera_test::parameters(fx, fy, ppx, ppy, static_cast<int>(tracker::CameraModel::PINHOLE));
}

// Applies rotation and translation of a rigid 4x4 transform without going through homogeneous
// coordinates; the bottom row is not read.
Eigen::Vector3d transformPoint(const Eigen::Matrix4d &m, const Eigen::Vector3d &p) {
    return m.topLeftCorner<3, 3>() * p + m.topRightCorner<3, 1>();
}

// A forward-looking pair 12 cm apart, the second camera slightly turned and
// raised, as a real rig's calibration would have it.
struct SyntheticRig {
    // Focal lengths and principal points differ between the two cameras, so the equal values
    // expected after rectification cannot simply be copied from the input.
    std::array<CameraModelParameters, 2> cameras = {
        pinhole(420, 425, 322, 238), pinhole(415, 418, 316, 245)};
    std::vector<Eigen::Matrix4d> imuToCameras;

    // Chains the second camera onto the first: its IMU matrix is firstToSecond times imuToFirst,
    // which fixes the relative pose whatever the first camera's mounting is.
    SyntheticRig() {
        Eigen::Matrix4d imuToFirst = Eigen::Matrix4d::Identity();
        imuToFirst.topLeftCorner<3, 3>() =
            Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, 1, 0.1).normalized()).toRotationMatrix();
        imuToFirst.topRightCorner<3, 1>() = Eigen::Vector3d(0.02, -0.05, 0.01);
        const Eigen::Matrix3d turn = (Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitY())
            * Eigen::AngleAxisd(-0.01, Eigen::Vector3d::UnitX())).toRotationMatrix();
        const Eigen::Vector3d secondPosition(0.12, 0.004, -0.002); // in the first camera's frame
        Eigen::Matrix4d firstToSecond = Eigen::Matrix4d::Identity();
        firstToSecond.topLeftCorner<3, 3>() = turn;
        // A transform to a camera at position c has translation -R * c, so that c itself maps to
        // the origin: turn * c - turn * c = 0.
        firstToSecond.topRightCorner<3, 1>() = -turn * secondPosition;
        imuToCameras = {imuToFirst, firstToSecond * imuToFirst};
    }

    Eigen::Matrix4d firstToSecond() const {
        // Undoes imuToFirst from the right, which leaves the relative pose set up in the
        // constructor up to rounding.
        return imuToCameras[1] * imuToCameras[0].inverse();
    }
};

// Default parameters with only the rectification switch turned on; the tests add their own
// settings to the returned copy.
odometry::Parameters rectifying() {
    odometry::Parameters parameters;
    parameters.tracker.useRectification = true;
    return parameters;
}

// Hands over the pixel pointer and the row step of the matrix, so the caller keeps the matrix
// alive while the bitmap is used. The data type is fixed to UINT8, so the image must have 8-bit
// channels.
std::unique_ptr<util::Bitmap> wrap(cv::Mat &image) {
    return util::Bitmap::createReferenceToData(image.cols, image.rows, image.channels(), util::DataType::UINT8,
        image.data, static_cast<int>(image.step[0]));
}

} // namespace

TEST(StereoRectifier, RectifiedCamerasShareRowsAndTriangulate) {
    const SyntheticRig rig;
    struct Case {
        // Principal point offsets as multiples of the focal length, as the check on the principal
        // point difference below shows.
        float shiftX, shiftY;
        // With 0 the output keeps the input width of 640; any other value sets the width, and the
        // height follows the aspect ratio.
        int rectifiedImageWidth;
        float focalScale;
        // Expected output size. For a width of 500 the height is 480 * 500 / 640 = 375.
        int width, height;
    };
    const Case cases[] = {
        {0.0f, 0.0f, 0, 1.0f, 640, 480},
        {0.1f, 0.0f, 0, 1.0f, 640, 480},
        {-0.05f, 0.02f, 320, 1.0f, 320, 240},
        {0.0f, 0.0f, 500, 0.8f, 500, 375},
    };
    // The fixed seed makes the points repeatable. The generator lives outside the loop, so each
    // case continues the sequence with other points.
    std::mt19937 random(3);
    std::uniform_real_distribution<double> lateral(-1.0, 1.0);
    std::uniform_real_distribution<double> depth(0.5, 15.0);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "shift " << c.shiftX << "," << c.shiftY << " width "
                                        << c.rectifiedImageWidth << " scale " << c.focalScale);
        odometry::Parameters parameters = rectifying();
        parameters.tracker.rectifiedPrincipalPointOffsetX = c.shiftX;
        parameters.tracker.rectifiedPrincipalPointOffsetY = c.shiftY;
        parameters.tracker.rectifiedImageWidth = c.rectifiedImageWidth;
        parameters.tracker.rectifiedFocalLengthScale = c.focalScale;
        const std::unique_ptr<StereoRectifier> rectifier =
            StereoRectifier::create(640, 480, rig.cameras, rig.imuToCameras, parameters);
        const auto cameras = rectifier->getCameras();
        ASSERT_NE(cameras[0], nullptr);
        ASSERT_NE(cameras[1], nullptr);

        const CameraModelParameters first = cameras[0]->getParameters();
        const CameraModelParameters second = cameras[1]->getParameters();
        // Equal vertical focal lengths and vertical principal points are what lets a scene point
        // fall on the same row in both images.
        EXPECT_DOUBLE_EQ(first.focalLengthX, second.focalLengthX);
        EXPECT_DOUBLE_EQ(first.focalLengthY, second.focalLengthY);
        EXPECT_DOUBLE_EQ(first.principalPointY, second.principalPointY);
        // The horizontal offset is applied with opposite signs to the two cameras. With an offset
        // of 0.1 and a focal length of 400, the principal points would lie 2 * 0.1 * 400 = 80
        // pixels apart.
        EXPECT_NEAR(first.principalPointX - second.principalPointX, 2.0 * c.shiftX * first.focalLengthX, 1e-9);
        for (const auto &camera : cameras) {
            int width = 0, height = 0;
            camera->getImageSize(width, height);
            EXPECT_EQ(width, c.width);
            EXPECT_EQ(height, c.height);
        }

        const Eigen::Matrix4d firstToSecond = rig.firstToSecond();
        const Eigen::Matrix4d Q = rectifier->getDisparityToDepth();
        int seen = 0;
        for (int i = 0; i < 200; ++i) {
            const double z = depth(random);
            // The sideways range grows with depth, to at most 0.5 z and 0.4 z, so near and far
            // points cover the same range of viewing directions.
            const Eigen::Vector3d point(lateral(random) * z * 0.5, lateral(random) * z * 0.4, z);
            Eigen::Vector2d left, right;
            // Rectified cameras take rays of their physical cameras.
            ASSERT_TRUE(cameras[0]->rayToPixel(point, left));
            // The point is given in the first camera's physical frame and has to be moved into the
            // second's before projecting. The rectifying rotation is part of the camera model
            // itself.
            ASSERT_TRUE(cameras[1]->rayToPixel(transformPoint(firstToSecond, point), right));
            EXPECT_NEAR(left.y(), right.y(), 1e-6);
            const double disparity = left.x() - right.x();
            // Q takes (x, y, disparity, 1) with disparity as left minus right. In the shifted case
            // the disparity includes the principal point difference, and Q has to account for it
            // for the point to come out right.
            const Eigen::Vector4d h = Q * Eigen::Vector4d(left.x(), left.y(), disparity, 1.0);
            // The result is homogeneous; dividing by the fourth component gives metric
            // coordinates.
            const Eigen::Vector3d triangulated = h.head<3>() / h(3);
            // For a fixed disparity error the depth error grows with the square of the depth, so
            // the tolerance does too: 1e-3 at z = 10, but 2.5e-6 at z = 0.5.
            EXPECT_LT((triangulated - point).norm(), 1e-5 * z * z) << point.transpose();
            ++seen;
        }
        EXPECT_EQ(seen, 200);
    }
}

TEST(StereoRectifier, CylindricalTargetsKeepTheRectification) {
    const SyntheticRig rig;
    odometry::Parameters parameters = rectifying();
    parameters.tracker.rectifyToCylindrical = true;
    // The rectifier is a temporary that ends with this statement, so the cameras it returns have
    // to outlive it.
    const auto cameras = StereoRectifier::create(640, 480, rig.cameras, rig.imuToCameras, parameters)->getCameras();
    odometry::Parameters plainParameters = rectifying();
    // The same rig with pinhole targets serves as the reference for the cylindrical cameras.
    const auto plain = StereoRectifier::create(640, 480, rig.cameras, rig.imuToCameras, plainParameters)->getCameras();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(cameras[i]->getParameters().model, static_cast<int>(tracker::CameraModel::CYLINDRICAL));
        EXPECT_LT((cameras[i]->getRectification() - plain[i]->getRectification()).norm(), 1e-12);
        // The principal point looks along the rectified axis in both models.
        const CameraModelParameters p = cameras[i]->getParameters();
        Eigen::Vector3d cylinderRay, pinholeRay;
        // The cylindrical camera's principal point is used for both cameras, so the rays agree
        // only if the two models place that pixel in the same direction.
        ASSERT_TRUE(cameras[i]->pixelToRay(Eigen::Vector2d(p.principalPointX, p.principalPointY), cylinderRay));
        ASSERT_TRUE(plain[i]->pixelToRay(Eigen::Vector2d(p.principalPointX, p.principalPointY), pinholeRay));
        EXPECT_LT((cylinderRay - pinholeRay).norm(), 1e-9);
    }
}

TEST(StereoRectifier, TooFewCameraMatricesIsALookupError) {
    const SyntheticRig rig;
    // One matrix for two cameras must end in an exception the caller can catch, unlike the refused
    // configurations of the death test, which end the process.
    const std::vector<Eigen::Matrix4d> one = {rig.imuToCameras[0]};
    EXPECT_THROW(StereoRectifier::create(640, 480, rig.cameras, one, rectifying()), std::out_of_range);
}

TEST(StereoRectifierDeathTest, RefusesPairsWithoutStereoGeometry) {
    // The threadsafe style starts the test program anew for each death check instead of only
    // forking, and the child runs this test from its beginning up to that check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SyntheticRig rig;
    // Identical matrices put both cameras in the same place, so the baseline is zero and disparity
    // would carry no depth.
    const std::vector<Eigen::Matrix4d> same = {rig.imuToCameras[0], rig.imuToCameras[0]};
    // The pattern is a regular expression matched against the child's error output, hence the
    // escaped full stop.
    EXPECT_DEATH(StereoRectifier::create(640, 480, rig.cameras, same, rectifying()),
        "Velmora ERROR: Stereo rectifier requires non-zero translation between cameras\\.");
    // Without the stereo switch the second camera matrix would be all zero.
    odometry::Parameters mono = rectifying();
    mono.tracker.useStereo = false;
    EXPECT_DEATH(StereoRectifier::create(640, 480, rig.cameras, rig.imuToCameras, mono),
        "Velmora ERROR: Stereo rectification needs useStereo");
}

// Frame sets of the synthetic rig: `withImage[i]` says whether frame i has an
// image (a textured 640x480 grey bitmap) and a camera. Frames beyond the rig
// reuse the second camera.
class FrameRectifierTest : public testing::Test {
protected:
    FrameRectifierTest() {
        cv::Mat pattern(480, 640, CV_8UC1);
        // The upper bound of randu is exclusive, so the values cover 0 to 255.
        cv::randu(pattern, 0, 256);
        // With a kernel size of (0, 0) OpenCV derives the kernel from the sigma of 2 pixels.
        cv::GaussianBlur(pattern, pattern, cv::Size(0, 0), 2.0);
        // Shares the buffer of the local pattern by reference counting, so the pixels outlive the
        // constructor.
        texture = pattern;
        imuToCameras = rig.imuToCameras;
        // A third frame gets the second camera's pose, in line with fill, which gives it the
        // second camera's parameters.
        imuToCameras.push_back(rig.imuToCameras[1]);
    }

    // Brings the set to exactly one frame per entry of withImage and resets each of them, so it
    // can be called again on a set that has already been rectified.
    void fill(FrameSet &set, const std::vector<bool> &withImage) {
        set.resizeFrames(withImage.size());
        for (size_t i = 0; i < withImage.size(); ++i) {
            tracker::Frame &frame = *set.frames[i];
            frame.clear();
            if (!withImage[i]) {
                // A frame without an image still gets a size but neither bitmap nor camera.
                frame.setWidth(640);
                frame.setHeight(480);
                continue;
            }
            // Points into the texture member, which therefore has to outlive the frame sets. The
            // rows of a freshly allocated matrix follow each other without gaps.
            frame.bitmap = util::Bitmap::createReferenceToData(640, 480, 1, util::DataType::UINT8, texture.data, 0);
            // The index is capped at 1, so frame 0 uses the first camera and any later frame the
            // second.
            frame.camera = Camera::create(rig.cameras[std::min<size_t>(i, 1)], 640, 480);
        }
    }

    // Configures the set so that the frame getters can be read.
    void configure(FrameSet &set) {
        std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
        tracker::FrameSetConfig::Options options;
        options.overlapMode = tracker::OVERLAP_NONE;
        std::vector<Eigen::Matrix4d> matrices = imuToCameras;
        // One matrix is needed per frame, derived ones included. With five frames the three known
        // matrices are kept and entries 3 and 4 become identity.
        matrices.resize(set.frames.size(), Eigen::Matrix4d::Identity());
        config->configure(set, matrices, {}, options);
        // The set holds on to the configuration, so the frame getters can still use it after this
        // function returns.
        set.config = config;
    }

    SyntheticRig rig;
    cv::Mat texture;
    std::vector<Eigen::Matrix4d> imuToCameras;
};

TEST_F(FrameRectifierTest, SingleImageGetsOneUndistortedFrame) {
    odometry::Parameters parameters = rectifying();
    parameters.tracker.rectifiedImageWidth = 320;
    FrameSet set;
    // The image sits in the second frame; the first has none.
    fill(set, {false, true});
    const std::unique_ptr<FrameRectifier> rectifier = FrameRectifier::create(set, imuToCameras, parameters);
    // Twice: the second set already has the derived frame, which is refilled.
    for (int round = 0; round < 2; ++round) {
        // Starts each round from the two input frames.
        fill(set, {false, true});
        rectifier->rectify(set, imuToCameras);
        // Two input frames plus one derived frame; a second derived frame added in round two would
        // make it four.
        ASSERT_EQ(set.frames.size(), 3u);
        const tracker::Frame &derived = *set.frames[2];
        ASSERT_NE(derived.bitmap, nullptr);
        EXPECT_EQ(derived.bitmap->getWidth(), 320);
        EXPECT_EQ(derived.bitmap->getHeight(), 240);
        ASSERT_NE(derived.camera, nullptr);
        EXPECT_EQ(derived.camera->getParameters().model, static_cast<int>(tracker::CameraModel::PINHOLE));
        // Half the width means half the focal length: 320 / 640 = 0.5.
        EXPECT_NEAR(derived.camera->getFocalLength(), 0.5 * set.frames[1]->camera->getFocalLength(), 1e-3);
        // A single image has no disparity, so the matrix stays zero on every frame.
        for (const auto &frame : set.frames) EXPECT_TRUE(frame->disparityToDepth.isZero());
        configure(set);
        EXPECT_TRUE(derived.isDerived());
        // The source index counts frames, not images: the only image sits in frame 1.
        EXPECT_EQ(derived.getSourceIndex(), 1);
        EXPECT_TRUE(derived.getImuToCamera().isApprox(imuToCameras[1]));
        EXPECT_FALSE(set.frames[1]->isDerived());
    }
}

TEST_F(FrameRectifierTest, StereoPairGetsTwoRectifiedFrames) {
    const odometry::Parameters parameters = rectifying();
    // Built directly from the same rig and parameters, this gives the expected matrix and cameras
    // for the derived frames.
    const std::unique_ptr<StereoRectifier> reference =
        StereoRectifier::create(640, 480, rig.cameras, rig.imuToCameras, parameters);
    FrameSet set;
    // A third image is left alone.
    fill(set, {true, true, true});
    // The addresses are remembered so that the test can tell an untouched third frame from one
    // refilled with equal content.
    const util::Bitmap *third = set.frames[2]->bitmap.get();
    const Camera *thirdCamera = set.frames[2]->camera.get();
    const std::unique_ptr<FrameRectifier> rectifier = FrameRectifier::create(set, imuToCameras, parameters);
    rectifier->rectify(set, imuToCameras);
    // Three input frames plus one rectified frame for each image of the pair, appended at indices
    // 3 and 4.
    ASSERT_EQ(set.frames.size(), 5u);
    EXPECT_EQ(set.frames[2]->bitmap.get(), third);
    EXPECT_EQ(set.frames[2]->camera.get(), thirdCamera);
    EXPECT_TRUE(set.frames[3]->disparityToDepth.isApprox(reference->getDisparityToDepth()));
    // Frame 3, the rectified first image, is the only one to carry the matrix; its partner in
    // frame 4 and the inputs keep zero.
    for (size_t i : {0u, 1u, 2u, 4u}) EXPECT_TRUE(set.frames[i]->disparityToDepth.isZero()) << i;
    for (int k = 0; k < 2; ++k) {
        const tracker::Frame &derived = *set.frames[3 + k];
        ASSERT_NE(derived.camera, nullptr);
        const CameraModelParameters got = derived.camera->getParameters();
        const CameraModelParameters want = reference->getCameras()[k]->getParameters();
        EXPECT_DOUBLE_EQ(got.focalLengthX, want.focalLengthX);
        EXPECT_DOUBLE_EQ(got.principalPointX, want.principalPointX);
        EXPECT_DOUBLE_EQ(got.principalPointY, want.principalPointY);
        EXPECT_TRUE(derived.camera->getRectification().isApprox(reference->getCameras()[k]->getRectification()));
        EXPECT_EQ(derived.bitmap->getWidth(), 640);
    }
    configure(set);
    EXPECT_EQ(set.frames[3]->getSourceIndex(), 0);
    EXPECT_EQ(set.frames[4]->getSourceIndex(), 1);
    // configure gave frame 4 an identity matrix of its own, so a match with matrix 1 shows that a
    // derived frame reports the pose of its source.
    EXPECT_TRUE(set.frames[4]->getImuToCamera().isApprox(imuToCameras[1]));
}

TEST_F(FrameRectifierTest, AlreadyRectifiedPairOnlyGetsTheMatrix) {
    odometry::Parameters parameters;
    // Here useRectification is left at its default and only inputsRectified is set, both for the
    // reference and for the frame rectifier.
    parameters.tracker.inputsRectified = true;
    const std::unique_ptr<StereoRectifier> reference =
        StereoRectifier::create(640, 480, rig.cameras, rig.imuToCameras, parameters);
    FrameSet set;
    fill(set, {true, true});
    const std::unique_ptr<FrameRectifier> rectifier = FrameRectifier::create(set, imuToCameras, parameters);
    rectifier->rectify(set, imuToCameras);
    // The images are already usable as they are, so no frames are derived and the matrix goes
    // straight onto input frame 0.
    ASSERT_EQ(set.frames.size(), 2u);
    EXPECT_TRUE(set.frames[0]->disparityToDepth.isApprox(reference->getDisparityToDepth()));
    EXPECT_TRUE(set.frames[1]->disparityToDepth.isZero());
}

TEST_F(FrameRectifierTest, FrameIndexBeyondTheMatricesIsALookupError) {
    FrameSet set;
    fill(set, {true, true});
    const std::vector<Eigen::Matrix4d> one = {imuToCameras[0]};
    // With two images the matrix of frame 1 is already needed on creation.
    EXPECT_THROW(FrameRectifier::create(set, one, rectifying()), std::out_of_range);
    fill(set, {false, true});
    const std::unique_ptr<FrameRectifier> mono = FrameRectifier::create(set, imuToCameras, rectifying());
    // With one image, creation succeeds on the full list, and the shorter list given to rectify
    // must still be caught there because the image sits in frame 1.
    EXPECT_THROW(mono->rectify(set, one), std::out_of_range);
}

using FrameRectifierDeathTest = FrameRectifierTest;

TEST_F(FrameRectifierDeathTest, RefusesBrokenLayouts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FrameSet set;
    fill(set, {true, true});
    // Created for a pair, the rectifier expects images in the same two frames in later sets.
    const std::unique_ptr<FrameRectifier> rectifier = FrameRectifier::create(set, imuToCameras, rectifying());
    // A later set without one of the pair's images.
    fill(set, {true, false});
    EXPECT_DEATH(rectifier->rectify(set, imuToCameras), "Velmora ERROR: Frame rectifier: frame 1 of this frame set has no image");
    // A single camera cannot be undistorted and already rectified at once.
    odometry::Parameters both = rectifying();
    both.tracker.inputsRectified = true;
    fill(set, {true});
    // The pattern leaves the number open, so it matches whatever digits follow the prefix.
    EXPECT_DEATH(FrameRectifier::create(set, imuToCameras, both), "Velmora ERROR: x:[0-9]+");
}

// The EuRoC pair rectified through the rectified cameras and undistorters.
class StereoRectifierEuroc : public testing::Test {
protected:
    void SetUp() override {
        mav0 = velmora_test::eurocDataPath();
        // Has to come before the loading calls, which read from this path.
        VELMORA_REQUIRE_DATA_AT(mav0, "EuRoC sample data");
        calibration = {velmora_test::loadEurocCamera(mav0, 0), velmora_test::loadEurocCamera(mav0, 1)};
        // A width of zero means there is no usable calibration. A fatal failure in SetUp keeps
        // GoogleTest from running the test body.
        ASSERT_GT(calibration[0].width, 0);
        ASSERT_GT(calibration[1].width, 0);
        const velmora_test::EurocCamera &first = calibration[0];
        // The first camera's image size is used for both cameras, here and for the undistorters
        // below.
        rectifier = StereoRectifier::create(first.width, first.height,
            {calibration[0].parameters, calibration[1].parameters},
            {calibration[0].imuToCamera, calibration[1].imuToCamera}, parameters);
        for (int i = 0; i < 2; ++i) {
            input[i] = velmora_test::loadEurocFirstImage(mav0, i);
            ASSERT_FALSE(input[i].empty());
            // Each undistorter targets the rectified camera with its own index, so both outputs
            // share the rows of the common rectified geometry.
            undistorters[i] = Undistorter::create(first.width, first.height, rectifier->getCameras()[i], parameters.tracker);
            // This bitmap lasts for one loop round only, while the pixels behind it belong to the
            // input member.
            auto bitmap = wrap(input[i]);
            results[i] = undistorters[i]->undistort(*bitmap,
                Camera::create(calibration[i].parameters, calibration[i].width, calibration[i].height));
            // The result is stored in a member first, so the bitmap behind this matrix stays alive
            // during the tests.
            rectified[i] = results[i].bitmap->getMat();
        }
    }

    odometry::Parameters parameters = rectifying();
    std::string mav0;
    std::array<velmora_test::EurocCamera, 2> calibration;
    std::unique_ptr<StereoRectifier> rectifier;
    std::array<cv::Mat, 2> input;
    std::array<std::unique_ptr<Undistorter>, 2> undistorters;
    std::array<Undistorter::Result, 2> results;
    std::array<cv::Mat, 2> rectified;
};

TEST_F(StereoRectifierEuroc, ImagesAgreeWithOpenCvRemapping) {
    // OpenCV's undistortion with the input calibration and the rectified
    // cameras' matrices and rotations.
    for (int i = 0; i < 2; ++i) {
        const CameraModelParameters &p = calibration[i].parameters;
        const cv::Matx33d K(p.focalLengthX, 0, p.principalPointX, 0, p.focalLengthY, p.principalPointY, 0, 0, 1);
        // Four coefficients are what OpenCV reads as two radial terms followed by two tangential
        // ones.
        const std::vector<double> distortion(p.distortionCoefficients.begin(), p.distortionCoefficients.begin() + 4);
        const CameraModelParameters r = rectifier->getCameras()[i]->getParameters();
        const cv::Matx33d rectifiedK(r.focalLengthX, 0, r.principalPointX, 0, r.focalLengthY, r.principalPointY, 0, 0, 1);
        cv::Mat physicalToRectified;
        // OpenCV expects the rotation from the physical to the rectified camera, while
        // getRectification gives the opposite direction; for a rotation the transpose is the
        // inverse.
        cv::eigen2cv(Eigen::Matrix3d(rectifier->getCameras()[i]->getRectification().transpose()), physicalToRectified);
        cv::Mat mapX, mapY, expected;
        // For every rectified pixel the maps hold the position in the input image from which it is
        // sampled.
        cv::initUndistortRectifyMap(K, distortion, physicalToRectified, rectifiedK, input[i].size(), CV_32FC1, mapX, mapY);
        cv::remap(input[i], expected, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
        // Compares only pixels sampled at least 2 pixels inside the input, where the treatment of
        // the border plays no part. For an input 640 pixels wide, mapX has to lie between 2 and
        // 637.
        cv::Mat inside = (mapX >= 2) & (mapY >= 2) & (mapX <= input[i].cols - 3) & (mapY <= input[i].rows - 3);
        cv::Mat difference;
        cv::absdiff(expected, rectified[i], difference);
        // The limit applies to the mean over the mask: less than one grey level on average, while
        // single pixels may differ by more.
        EXPECT_LT(cv::mean(difference, inside)[0], 1.0) << "camera " << i;
    }
}

TEST_F(StereoRectifierEuroc, MatchedCornersShareRows) {
    // Works on the rectified images, so any row difference of a true match comes from calibration,
    // remapping or corner accuracy.
    const auto matches = stereo_test::matchCorners(rectified[0], rectified[1]);
    std::vector<double> rowDifferences;
    const Eigen::Matrix4d Q = rectifier->getDisparityToDepth();
    for (const auto &[left, right] : matches) {
        const double disparity = left.x - right.x;
        // The second camera sits to the right of the first.
        EXPECT_GT(disparity, 0.0);
        rowDifferences.push_back(std::abs(left.y - right.y));
        // The room of the clip: everything lies within a few metres.
        const Eigen::Vector4d h = Q * Eigen::Vector4d(left.x, left.y, disparity, 1.0);
        // Uses the same column, row and disparity order as the synthetic test, here with measured
        // corners instead of projected points.
        const Eigen::Vector3d point = h.head<3>() / h(3);
        EXPECT_GT(point.z(), 0.3);
        EXPECT_LT(point.norm(), 20.0);
    }
    // Fatal, because the median and the share below index and divide by this list and would be
    // meaningless with few or no matches.
    ASSERT_GE(rowDifferences.size(), 40u);
    // Both the median lookup and the binary search below need ascending order.
    std::sort(rowDifferences.begin(), rowDifferences.end());
    // Corners on occlusion boundaries are different scene points in the two
    // views and may sit off the row; the rest lie on it to matching accuracy.
    const double median = rowDifferences[rowDifferences.size() / 2];
    // upper_bound points just past the last value up to 0.5, so its distance from the start counts
    // those values. With 47 of 50 differences at or below 0.5 the share is 0.94.
    const double within = double(std::upper_bound(rowDifferences.begin(), rowDifferences.end(), 0.5)
        - rowDifferences.begin()) / double(rowDifferences.size());
    // The measured values go into the test report as well, so a drift can be seen there while the
    // limits still hold.
    RecordProperty("matches", static_cast<int>(rowDifferences.size()));
    RecordProperty("medianRowDifference", std::to_string(median));
    RecordProperty("shareWithinHalfPixel", std::to_string(within));
    EXPECT_LT(median, 0.2);
    EXPECT_GE(within, 0.9);
}

} // namespace test_rectifier
