// The tracker's frame preparation on its own: camera parameters from the
// given and calibrated intrinsics, cameras made and published once per index
// (or on request anew), the frame sets of one layout sharing one
// configuration, their frames describing their images, and a frame set
// back in its pool letting go of its images.

#include "tracker/frame/frame_preparation.hpp"

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/camera_impl.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/image/image.hpp"

#include <velmora/input_frame.hpp>
#include <velmora/types.hpp>

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace test_frame_preparation_steps {

using tracker::CameraModelParameters;
using tracker::FramePreparation;

namespace {

// The image centre of this size is (160, 120), which the expected principal points below rely on.
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// Serves as the calibration callback of every preparation made here. The focal lengths differ per
// index, 300 and 302 for camera 0 but 301 and 303 for camera 1, so a test can tell whose
// calibration was taken.
CameraModelParameters calibrated(int cameraIndex) {
    CameraModelParameters p;
    p.focalLengthX = 300 + cameraIndex;
    p.focalLengthY = 302 + cameraIndex;
    // No principal point: the image centre is taken.
    p.model = static_cast<int>(tracker::CameraModel::PINHOLE);
    return p;
}

// Seeded noise, so the same seed gives the same picture on each run. The upper bound 256 is
// exclusive, and the empty kernel size lets OpenCV derive it from the sigma of 1.5.
cv::Mat texture(int seed) {
    cv::Mat image(kHeight, kWidth, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(0, 0), 1.5);
    return image;
}

// The bitmap refers to the matrix's pixels and owns none of them, so the matrix must outlive it.
// The row step is passed in bytes, which keeps padded rows readable.
std::unique_ptr<util::Bitmap> wrap(cv::Mat &image) {
    return util::Bitmap::createReferenceToData(
        image.cols, image.rows, 1, util::DataType::UINT8, image.data, static_cast<int>(image.step[0]));
}

// Holds the parameters, the camera poses and a log of publications. A preparation gets a pointer
// to the parameters and a callback into the log, so it must not outlive the fixture.
class FramePreparationTest : public testing::Test {
protected:
    FramePreparationTest() {
        parameters.tracker.useStereo = true;
        Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
        // A shift of -0.1 from IMU to camera puts the second camera at x = +0.1 in IMU
        // coordinates.
        second(0, 3) = -0.1;
        imuToCameras = {Eigen::Matrix4d::Identity(), second};
        parameters.imuToOutput = Eigen::Matrix4d::Identity();
        // A shift along y, the axis the cameras don't use, shows up separately in a product of the
        // two transforms.
        parameters.imuToOutput(1, 3) = 0.5;
    }

    // Builds a fresh preparation from the fixture's current values. Tests that change a parameter
    // do so before calling this.
    std::unique_ptr<FramePreparation> make() {
        FramePreparation::Setup setup;
        setup.parameters = &parameters;
        setup.calibratedModel = calibrated;
        setup.imuToCameras = imuToCameras;
        setup.rollingShutters.resize(imuToCameras.size());
        // Records each publication. The entries are copied as shared pointers, so published
        // cameras stay alive until the fixture goes. The second argument isn't examined by these
        // tests.
        setup.publishCameras = [this](const std::vector<std::shared_ptr<const tracker::CameraImpl>> &entries,
                                   const std::vector<std::shared_ptr<const tracker::CameraImpl>> &,
                                   const std::vector<Eigen::Matrix4d> &cameraToOutput) {
            published.push_back({entries, cameraToOutput});
        };
        return FramePreparation::create(std::move(setup));
    }

    // What one call of the callback delivered. Both vectors are indexed by camera, and an entry is
    // null for a camera that hasn't been made yet.
    struct Publication {
        std::vector<std::shared_ptr<const tracker::CameraImpl>> entries;
        std::vector<Eigen::Matrix4d> cameraToOutput;
    };

    odometry::Parameters parameters;
    std::vector<Eigen::Matrix4d> imuToCameras;
    std::vector<Publication> published;
};

} // namespace

// Focal lengths and principal point are resolved independently: each pair comes from the given
// values if present, else from the calibration, and a missing principal point falls back to the
// image centre.
TEST_F(FramePreparationTest, CameraParametersTakeTheGivenIntrinsicsOverTheCalibratedOnes) {
    struct Case {
        const char *name;
        // The order is focal length x and y, then principal point x and y. A value of -1 counts as
        // not given, and so does a default-constructed object.
        util::CameraParameters given;
        int cameraIndex;
        bool upsideDown;
        CameraModelParameters expected;
    };
    const auto expect = [](double fx, double fy, double px, double py) {
        CameraModelParameters p;
        p.focalLengthX = fx;
        p.focalLengthY = fy;
        p.principalPointX = px;
        p.principalPointY = py;
        return p;
    };
    // For the mirrored case the point (150, 110) in a 320 x 240 image becomes (320 - 150, 240 -
    // 110) = (170, 130). The flag concerns camera 1 alone, so the same input at index 0 stays as
    // it is.
    const std::vector<Case> cases = {
        {"nothing given: calibrated focal lengths, image centre", {}, 0, false, expect(300, 302, 160, 120)},
        {"all given", {250, 251, 150, 110}, 0, false, expect(250, 251, 150, 110)},
        {"focal lengths given", {250, 251, -1, -1}, 1, false, expect(250, 251, 160, 120)},
        {"second camera upside down: principal point mirrored", {-1, -1, 150, 110}, 1, true,
            expect(301, 303, 170, 130)},
        {"first camera upside down: unchanged", {-1, -1, 150, 110}, 0, true, expect(300, 302, 150, 110)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The flag is set before the preparation is made, so each case runs on a preparation that
        // has seen no other value.
        parameters.tracker.secondCameraUpsideDown = c.upsideDown;
        const auto preparation = make();
        const CameraModelParameters p = preparation->resolveCameraParameters(c.given, kWidth, kHeight, c.cameraIndex);
        EXPECT_EQ(p.focalLengthX, c.expected.focalLengthX);
        EXPECT_EQ(p.focalLengthY, c.expected.focalLengthY);
        EXPECT_EQ(p.principalPointX, c.expected.principalPointX);
        EXPECT_EQ(p.principalPointY, c.expected.principalPointY);
    }
}

// The returned camera is cached by index, and the callback runs when a camera is made, not when it
// is looked up.
TEST_F(FramePreparationTest, CamerasAreMadeAndPublishedOncePerIndexUnlessRemade) {
    const auto preparation = make();
    // Camera 1 is requested while camera 0 doesn't exist. The publication still has two entries,
    // with a null in place 0, so positions keep matching camera indices.
    const auto first = preparation->calibratedCamera(1, kWidth, kHeight);
    ASSERT_EQ(published.size(), 1u);
    ASSERT_EQ(published[0].entries.size(), 2u);
    EXPECT_EQ(published[0].entries[0], nullptr);
    EXPECT_EQ(published[0].entries[1]->camera, first);
    // The output frame seen from camera 1: imuToOutput times cameraToImu.
    const Eigen::Matrix4d expected = parameters.imuToOutput * imuToCameras[1].inverse();
    // With the fixture's poses the translation is (0.1, 0.5, 0): 0.1 from the inverted camera
    // shift and 0.5 from the output shift. The comparison is approximate because a matrix inverse
    // is involved.
    EXPECT_TRUE(published[0].cameraToOutput[1].isApprox(expected));

    // A second request returns the same object and leaves the publication count at 1.
    EXPECT_EQ(preparation->calibratedCamera(1, kWidth, kHeight), first);
    EXPECT_EQ(published.size(), 1u);

    CameraModelParameters other = calibrated(1);
    other.focalLengthX = 200;
    other.principalPointX = 100;
    other.principalPointY = 100;
    // The last argument demands a new camera although index 1 already has one. The focal length of
    // 200 differs from the calibrated 301, which proves that the new parameters were used.
    const auto remade = preparation->camera(1, other, kWidth, kHeight, true);
    EXPECT_NE(remade, first);
    EXPECT_EQ(remade->getParameters().focalLengthX, 200);
    EXPECT_EQ(published.size(), 2u);
}

// Configurations are compared by pointer: equal contents in separate objects would not pass.
TEST_F(FramePreparationTest, FrameSetsOfOneLayoutShareTheirConfiguration) {
    const auto preparation = make();
    cv::Mat leftPixels = texture(1);
    cv::Mat rightPixels = texture(2);
    const auto left = wrap(leftPixels);
    const auto right = wrap(rightPixels);
    const auto leftCamera = preparation->calibratedCamera(0, kWidth, kHeight);
    const auto rightCamera = preparation->calibratedCamera(1, kWidth, kHeight);

    std::vector<std::shared_ptr<tracker::FrameSet>> sets;
    for (int i = 0; i < 3; ++i) {
        // The time is the same expression as in the check below, so exact comparison of the
        // doubles is sound.
        auto frameSet = preparation->nextFrameSet(0.1 * i, i);
        preparation->makeStereoImages(*frameSet, *left, *right, leftCamera, rightCamera);
        preparation->finish(*frameSet);
        ASSERT_EQ(frameSet->frames.size(), 2u);
        for (std::size_t c = 0; c < 2; ++c) {
            ASSERT_TRUE(frameSet->images[c]);
            // The frame must carry the camera its image reports, which need not be the object
            // passed in when the image was made.
            EXPECT_EQ(frameSet->frames[c]->camera, frameSet->images[c]->getFrameCamera());
            EXPECT_EQ(frameSet->frames[c]->getWidth(), kWidth);
            EXPECT_EQ(frameSet->frames[c]->getHeight(), kHeight);
        }
        EXPECT_EQ(frameSet->time, 0.1 * i);
        EXPECT_EQ(frameSet->index, i);
        // Holding every set keeps it out of the pool, so the three rounds use three distinct sets
        // and the shared configuration isn't just one recycled object.
        sets.push_back(frameSet);
    }
    ASSERT_TRUE(sets[0]->config);
    EXPECT_EQ(sets[1]->config, sets[0]->config);
    EXPECT_EQ(sets[2]->config, sets[0]->config);
}

// Fills a set in two ways, releases it, and then looks at the object resting in the pool.
TEST_F(FramePreparationTest, AFrameSetBackInItsPoolHoldsNoImages) {
    cv::Mat leftPixels = texture(1);
    cv::Mat rightPixels = texture(2);
    const auto left = wrap(leftPixels);
    const auto right = wrap(rightPixels);
    std::vector<velmora::InputFrame> inputFrames(2);
    for (std::size_t c = 0; c < 2; ++c) {
        const cv::Mat &pixels = c == 0 ? leftPixels : rightPixels;
        // Only addresses are stored, so the two matrices must live as long as any frame set filled
        // from this input.
        inputFrames[c].data = pixels.data;
        inputFrames[c].width = pixels.cols;
        inputFrames[c].height = pixels.rows;
        inputFrames[c].stride = static_cast<int>(pixels.step[0]);
        inputFrames[c].colorFormat = velmora::ColorFormat::GRAY;
    }
    velmora::InputFrameSet input;
    input.frames = inputFrames.data();
    input.count = inputFrames.size();

    using Fill = std::function<std::shared_ptr<tracker::FrameSet>(FramePreparation &)>;
    // Each fill returns a set that isn't finished yet; the loop does that step for both.
    struct Case {
        const char *name;
        Fill fill;
    };
    const std::vector<Case> cases = {
        {"tracker images of a stereo pair",
            [&](FramePreparation &preparation) {
                auto frameSet = preparation.nextFrameSet(0.0, 0);
                preparation.makeStereoImages(*frameSet, *left, *right, preparation.calibratedCamera(0, kWidth, kHeight),
                    preparation.calibratedCamera(1, kWidth, kHeight));
                return frameSet;
            }},
        {"frames with the caller's bitmaps",
            [&](FramePreparation &preparation) {
                // With -1 both input frames are taken, as the frame count of 2 checked at the end
                // confirms.
                auto frameSet = preparation.nextFrameSet(input, -1);
                preparation.prepareFrames(*frameSet);
                return frameSet;
            }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One layout per preparation: its configuration only ever grows.
        const auto preparation = make();
        std::shared_ptr<tracker::FrameSet> frameSet = c.fill(*preparation);
        preparation->finish(*frameSet);
        // Weak pointers to void can watch images and bitmaps in one list without keeping them
        // alive. An owning pointer here would defeat the expiry checks.
        std::vector<std::weak_ptr<const void>> pictures;
        for (const auto &image : frameSet->images) {
            if (image) pictures.push_back(image);
        }
        for (const auto &frame : frameSet->frames) {
            if (frame->bitmap) pictures.push_back(frame->bitmap);
        }
        // Without this guard an empty list would let the expiry loops pass without checking
        // anything.
        ASSERT_FALSE(pictures.empty());

        // A caller that still holds the frame set keeps it whole.
        std::shared_ptr<tracker::FrameSet> kept = frameSet;
        // One of two owners lets go, so nothing may be returned to the pool yet.
        frameSet.reset();
        for (const auto &picture : pictures) EXPECT_FALSE(picture.expired());

        // The pool keeps the object for the next input, not its pictures.
        const tracker::FrameSet *idle = kept.get();
        kept.reset();
        for (const auto &picture : pictures) EXPECT_TRUE(picture.expired());
        for (const auto &image : idle->images) EXPECT_EQ(image, nullptr);
        // The frame objects themselves stay for reuse; just their contents are dropped.
        ASSERT_EQ(idle->frames.size(), 2u);
        for (const auto &frame : idle->frames) {
            EXPECT_EQ(frame->bitmap, nullptr);
            EXPECT_EQ(frame->depthBitmap, nullptr);
            EXPECT_EQ(frame->depthFrame, nullptr);
            EXPECT_EQ(frame->pyramid, nullptr);
        }
    }
}

} // namespace test_frame_preparation_steps
