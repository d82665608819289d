// Undistortion of camera streams into ideal target cameras: target camera
// construction, resampling against OpenCV on the real EuRoC image, and the
// rules for later images of a stream.

#include "tracker/undistort/undistorter.hpp"

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "tracker/camera/camera.hpp"

#include "support/camera_checks.hpp"
#include "support/euroc_rig.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>

namespace test_undistorter {

using tracker::Camera;
using tracker::CameraModelParameters;
using tracker::Undistorter;

namespace {

// One focal length serves both axes. The model is stored as an int, hence the cast.
CameraModelParameters pinhole(double f, double ppx, double ppy) {
    return camera_test::parameters(f, f, ppx, ppy, static_cast<int>(tracker::CameraModel::PINHOLE));
}

// Undistorter creation gives null while useRectification is off, so tests that need an undistorter
// start from these settings.
odometry::TrackerParameters rectifying() {
    odometry::TrackerParameters parameters;
    parameters.useRectification = true;
    return parameters;
}

// Smooth random texture, so that bilinear resampling is meaningful.
cv::Mat texture(int width, int height, int type = CV_8UC1, int seed = 7) {
    cv::Mat image(height, width, type);
    // The seed is fixed, so equal arguments give equal images on every run.
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(0, 0), 2.0);
    return image;
}

// Passes on the Mat's own pixel pointer, so the Mat has to stay alive as long as the bitmap is
// used. The row step goes along because a view into a wider image has rows further apart than its
// width.
std::unique_ptr<util::Bitmap> wrap(cv::Mat &image) {
    const int channels = image.channels();
    return util::Bitmap::createReferenceToData(image.cols, image.rows, channels,
        util::cvDepthToDataType(image.depth()), image.data, static_cast<int>(image.step[0]));
}

cv::Mat asMat(const util::Bitmap &bitmap) {
    return bitmap.getMat();
}

} // namespace

// Of the four flag pairs, only rectification switched on with raw input makes an undistorter. The
// others give null, not an error.
TEST(UndistorterCreation, CreateNeedsRectificationOfRawInput) {
    std::shared_ptr<const Camera> target = Camera::create(pinhole(300, 320, 240), 640, 480);
    struct Case {
        bool useRectification;
        bool inputsRectified;
        bool made;
    };
    for (const Case &c : {Case{false, false, false}, Case{true, true, false}, Case{false, true, false},
             Case{true, false, true}}) {
        odometry::TrackerParameters parameters;
        parameters.useRectification = c.useRectification;
        parameters.inputsRectified = c.inputsRectified;
        // No image is resampled here, so the 1x1 source size need not match the 640x480 target.
        std::unique_ptr<Undistorter> undistorter = Undistorter::create(1, 1, target, parameters);
        EXPECT_EQ(undistorter != nullptr, c.made) << c.useRectification << " " << c.inputsRectified;
        if (undistorter) {
            EXPECT_EQ(&undistorter->getCamera(), target.get());
        }
    }
    odometry::TrackerParameters off;
    EXPECT_EQ(Undistorter::createFromParameters(640, 480, 300.0f, off), nullptr);
}

// With rectifiedImageWidth 0 the source size is kept. Otherwise the scale is 320 / 640 = 0.5,
// which turns focal length 300 into 150 and height 480 into 240. The focal length scale then
// changes the focal length alone: 150 x 0.8 = 120.
TEST(UndistorterCreation, TargetCameraFromParameters) {
    struct Case {
        int rectifiedImageWidth;
        float focalScale;
        bool cylindrical;
        int width, height;
        double focal, ppx, ppy;
    };
    const Case cases[] = {
        {0, 1.0f, false, 640, 480, 300.0, 320.0, 240.0},
        {320, 1.0f, false, 320, 240, 150.0, 160.0, 120.0},
        {320, 0.8f, false, 320, 240, 120.0, 160.0, 120.0},
        // 481 x 0.5 = 240.5 rounds up.
        {320, 1.0f, true, 320, 241, 150.0, 160.0, 120.5},
    };
    for (const Case &c : cases) {
        odometry::TrackerParameters parameters = rectifying();
        parameters.rectifiedImageWidth = c.rectifiedImageWidth;
        parameters.rectifiedFocalLengthScale = c.focalScale;
        parameters.rectifyToCylindrical = c.cylindrical;
        // The odd height shows that the principal point comes from the rounded size: 241 / 2 =
        // 120.5, whereas 240.5 / 2 would be 120.25.
        const int sourceHeight = c.cylindrical ? 481 : 480;
        std::unique_ptr<Undistorter> undistorter = Undistorter::createFromParameters(640, sourceHeight, 300.0f, parameters);
        ASSERT_NE(undistorter, nullptr);
        int width = 0, height = 0;
        undistorter->getCamera().getImageSize(width, height);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        const CameraModelParameters target = undistorter->getCamera().getParameters();
        // 0.8f is not exactly 0.8, so the focal length gets a tolerance. The principal points are
        // halves of whole pixel counts and must match exactly.
        EXPECT_NEAR(target.focalLengthX, c.focal, 1e-4);
        EXPECT_NEAR(target.focalLengthY, c.focal, 1e-4);
        EXPECT_DOUBLE_EQ(target.principalPointX, c.ppx);
        EXPECT_DOUBLE_EQ(target.principalPointY, c.ppy);
        EXPECT_EQ(target.model, static_cast<int>(c.cylindrical ? tracker::CameraModel::CYLINDRICAL
                                                               : tracker::CameraModel::PINHOLE));
        EXPECT_TRUE(target.distortionCoefficients.empty());
    }
}

TEST(UndistorterResampling, IdenticalCamerasCopyTheImage) {
    // Same model on both sides: every target pixel samples its own source
    // pixel with (nearly) full weight. The last row and column cannot start a
    // 2x2 block and are black; the round trip through a ray may land just
    // off an integer, which can also blacken the outermost other rows and
    // columns.
    std::shared_ptr<const Camera> camera = Camera::create(pinhole(300, 160, 120), 320, 240);
    std::unique_ptr<Undistorter> undistorter = Undistorter::create(320, 240, camera, rectifying());
    cv::Mat image = texture(320, 240);
    auto bitmap = wrap(image);
    const Undistorter::Result result = undistorter->undistort(*bitmap, camera);
    ASSERT_NE(result.bitmap, nullptr);
    EXPECT_EQ(result.camera.get(), camera.get());
    const cv::Mat output = asMat(*result.bitmap);
    ASSERT_EQ(output.size(), image.size());
    // Keeps columns 1 to 317 and rows 1 to 237, which leaves out one line at the near edges and
    // two at the far ones.
    const cv::Rect inner(1, 1, 317, 237);
    // One grey level is allowed because weights slightly off 1 mix in a trace of the neighbouring
    // pixels.
    EXPECT_LE(cv::norm(output(inner), image(inner), cv::NORM_INF), 1.0);
    EXPECT_EQ(cv::countNonZero(output.col(319)), 0);
    EXPECT_EQ(cv::countNonZero(output.row(239)), 0);
}

TEST(UndistorterResampling, UnprojectableTargetPixelsAreBlack) {
    // Target rotated 60 degrees about the vertical axis against a source that
    // looks straight ahead; with a 45-degree half view, target columns beyond
    // 90 degrees from the source axis see behind the source camera.
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(60.0 * M_PI / 180.0, Eigen::Vector3d::UnitY()).toRotationMatrix();
    // 99.5 is the middle of pixels 0 to 199, so the view reaches atan(0.995), about 44.9 degrees,
    // to each side. The target columns therefore look from about 15 to 105 degrees off the source
    // axis.
    std::shared_ptr<const Camera> target = Camera::create(pinhole(100, 99.5, 99.5), 200, 200, &rotation);
    std::shared_ptr<const Camera> source = Camera::create(pinhole(100, 99.5, 99.5), 200, 200);
    std::unique_ptr<Undistorter> undistorter = Undistorter::create(200, 200, target, rectifying());
    // White everywhere, so a non-zero output pixel means that a source pixel was found for it.
    cv::Mat white(200, 200, CV_8UC1, cv::Scalar(255));
    auto bitmap = wrap(white);
    const cv::Mat output = asMat(*undistorter->undistort(*bitmap, source).bitmap);
    // Column x looks at 60 + atan((x - 99.5) / 100) degrees from the source
    // axis; source pixels exist up to 45 degrees.
    for (int x = 0; x < 200; ++x) {
        const double angle = 60.0 + std::atan((x - 99.5) / 100.0) * 180.0 / M_PI;
        // Only the middle 160 rows are counted, since the outer ones leave the source image sooner
        // than the column angle suggests: at 40 degrees, row 0 falls about 122 pixels above the
        // source centre, where only 99.5 exist.
        const int lit = cv::countNonZero(output.col(x).rowRange(20, 180));
        // Columns between 40 and 46 degrees are left unchecked: the source edge lies near 44.9,
        // and a column there can be lit in part.
        if (angle < 40.0) {
            EXPECT_EQ(lit, 160) << "column " << x;
        } else if (angle > 46.0) {
            EXPECT_EQ(lit, 0) << "column " << x;
        }
    }
    EXPECT_GT(cv::countNonZero(output), 0);
}

// The first camera of the stream decides the mapping. A later one with another focal length draws
// a warning and one with a moved principal point does not, but the output pixels are the same in
// both cases.
TEST(UndistorterStream, LaterCamerasDoNotChangeTheTable) {
    std::shared_ptr<const Camera> target = Camera::create(pinhole(280, 160, 120), 320, 240);
    CameraModelParameters first = pinhole(300, 160, 120);
    first.model = static_cast<int>(tracker::CameraModel::BROWN_CONRADY);
    first.distortionCoefficients = {-0.2, 0.05, 0, 0, 0, 0, 0, 0};
    CameraModelParameters shifted = first;
    // A rebuilt table would sample 10 pixels to the side, which the exact comparison below would
    // catch.
    shifted.principalPointX += 10;
    CameraModelParameters longer = first;
    // Only the X focal length grows, by 2, so the mean over both axes grows by 1, in line with the
    // "diff 1" of the expected warning.
    longer.focalLengthX += 2;
    std::shared_ptr<const Camera> firstCamera = Camera::create(first, 320, 240);

    std::unique_ptr<Undistorter> undistorter = Undistorter::create(320, 240, target, rectifying());
    cv::Mat image = texture(320, 240);
    auto bitmap = wrap(image);
    const Undistorter::Result reference = undistorter->undistort(*bitmap, firstCamera);
    const cv::Mat referencePixels = asMat(*reference.bitmap).clone();

    // The capture has to start before the call, and reading the captured text ends it, so each
    // call gets its own pair.
    testing::internal::CaptureStderr();
    const Undistorter::Result sameFocal = undistorter->undistort(*bitmap, Camera::create(shifted, 320, 240));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(cv::norm(asMat(*sameFocal.bitmap), referencePixels, cv::NORM_INF), 0.0);
    // Both results are alive, so the pool handed out two buffers.
    EXPECT_NE(sameFocal.bitmap.get(), reference.bitmap.get());

    testing::internal::CaptureStderr();
    const Undistorter::Result otherFocal = undistorter->undistort(*bitmap, Camera::create(longer, 320, 240));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Velmora WARN: Per-frame camera parameters ignored in undistortion (diff 1)\n");
    EXPECT_EQ(cv::norm(asMat(*otherFocal.bitmap), referencePixels, cv::NORM_INF), 0.0);
    // The result names the target camera, whichever camera came with the image.
    EXPECT_EQ(otherFocal.camera.get(), target.get());
}

TEST(UndistorterStream, FirstImageFixesTheChannelCount) {
    std::shared_ptr<const Camera> camera = Camera::create(pinhole(300, 160, 120), 320, 240);
    std::unique_ptr<Undistorter> undistorter = Undistorter::create(320, 240, camera, rectifying());
    cv::Mat colour = texture(320, 240, CV_8UC3);
    auto bitmap = wrap(colour);
    // The first pass sets the stream to three channels and the other two are ordinary frames.
    // Colour has to stay colour in both.
    for (int i = 0; i < 3; ++i) {
        const Undistorter::Result result = undistorter->undistort(*bitmap, camera);
        EXPECT_EQ(result.bitmap->getChannelCount(), 3);
        EXPECT_EQ(result.bitmap->getDataType(), util::DataType::UINT8);
        const cv::Rect inner(1, 1, 317, 237);
        EXPECT_LE(cv::norm(asMat(*result.bitmap)(inner), colour(inner), cv::NORM_INF), 1.0);
    }
}

TEST(UndistorterStream, ColourImagesOfAGreyStreamAreConvertedToGrey) {
    std::shared_ptr<const Camera> target = Camera::create(pinhole(250, 160, 120), 320, 240);
    std::shared_ptr<const Camera> source = Camera::create(pinhole(300, 160, 120), 320, 240);
    std::unique_ptr<Undistorter> undistorter = Undistorter::create(320, 240, target, rectifying());

    cv::Mat colour = texture(320, 240, CV_8UC3);
    cv::Mat grey;
    // Channel order matters: the three channels have different weights, so reading them as BGR
    // would give other grey values.
    cv::cvtColor(colour, grey, cv::COLOR_RGB2GRAY);
    auto greyBitmap = wrap(grey);
    // This call makes the stream single-channel, so the colour inputs below must be converted. The
    // clone keeps the expected pixels apart from the buffers of later calls.
    const cv::Mat expected = asMat(*undistorter->undistort(*greyBitmap, source).bitmap).clone();

    cv::Mat rgba;
    cv::cvtColor(colour, rgba, cv::COLOR_RGB2RGBA);
    for (cv::Mat *input : {&colour, &rgba}) {
        auto bitmap = wrap(*input);
        const Undistorter::Result result = undistorter->undistort(*bitmap, source);
        EXPECT_EQ(result.bitmap->getChannelCount(), 1);
        // An exact match needs the conversion before the resampling: greying resampled colours
        // would round at another point and could differ by a level. The alpha channel must have no
        // effect.
        EXPECT_EQ(cv::norm(asMat(*result.bitmap), expected, cv::NORM_INF), 0.0) << input->channels();
    }
}

TEST(UndistorterStream, RowsWithAStrideAreReadAsRows) {
    std::shared_ptr<const Camera> target = Camera::create(pinhole(250, 160, 120), 320, 240);
    std::shared_ptr<const Camera> source = Camera::create(pinhole(300, 160, 120), 320, 240);
    cv::Mat image = texture(320, 240);
    // Each row ends in 80 white padding pixels. Code that took the rows as 320 bytes apart would
    // read the padding as image and drift by 80 pixels a row.
    cv::Mat wide(240, 400, CV_8UC1, cv::Scalar(255));
    image.copyTo(wide.colRange(0, 320));
    cv::Mat view = wide.colRange(0, 320);
    // With a continuous view the test would pass without exercising the stride.
    ASSERT_FALSE(view.isContinuous());

    // Two undistorters, so that the strided bitmap is also tried as the first image of a stream.
    std::unique_ptr<Undistorter> packed = Undistorter::create(320, 240, target, rectifying());
    std::unique_ptr<Undistorter> strided = Undistorter::create(320, 240, target, rectifying());
    auto packedBitmap = wrap(image);
    auto stridedBitmap = wrap(view);
    const cv::Mat expected = asMat(*packed->undistort(*packedBitmap, source).bitmap);
    // Twice: the first call fixes the stream, the second is an ordinary frame.
    for (int i = 0; i < 2; ++i) {
        const Undistorter::Result result = strided->undistort(*stridedBitmap, source);
        EXPECT_EQ(cv::norm(asMat(*result.bitmap), expected, cv::NORM_INF), 0.0);
    }
}

TEST(UndistorterDeathTest, RefusesWhatItCannotResample) {
    // This style runs the test binary again for each death check instead of only forking, which
    // matters when a library may have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::shared_ptr<const Camera> camera = Camera::create(pinhole(300, 160, 120), 320, 240);
    cv::Mat grey = texture(320, 240);
    cv::Mat colour = texture(320, 240, CV_8UC3);
    cv::Mat larger = texture(640, 480);
    cv::Mat twoChannel(240, 320, CV_8UC2, cv::Scalar(1, 2));
    cv::Mat deep(240, 320, CV_16UC1, cv::Scalar(1000));
    auto greyBitmap = wrap(grey);
    auto colourBitmap = wrap(colour);
    auto largerBitmap = wrap(larger);
    auto twoChannelBitmap = wrap(twoChannel);
    auto deepBitmap = wrap(deep);

    // Starts a new stream each time. In the mixed pairs the first image must be accepted, so that
    // the death comes from the second.
    const auto run = [&](const util::Bitmap &first, const util::Bitmap &second) {
        std::unique_ptr<Undistorter> undistorter = Undistorter::create(320, 240, camera, rectifying());
        undistorter->undistort(first, camera);
        undistorter->undistort(second, camera);
    };
    EXPECT_DEATH(run(*greyBitmap, *largerBitmap),
        "Velmora ERROR: Undistorter input is 640x480 but its stream started with 320x240 images");
    EXPECT_DEATH(run(*greyBitmap, *twoChannelBitmap),
        "Velmora ERROR: Undistorter input has 2 channels but its stream started with 1-channel images");
    // The conversion goes one way: a grey stream takes colour images, but a colour stream does not
    // take grey ones.
    EXPECT_DEATH(run(*colourBitmap, *greyBitmap),
        "Velmora ERROR: Undistorter input has 1 channels but its stream started with 3-channel images");
    EXPECT_DEATH(run(*greyBitmap, *deepBitmap), "Velmora ERROR: Undistorter supports 8-bit images only");
    // The depth is checked on the first image of a stream too.
    EXPECT_DEATH(run(*deepBitmap, *deepBitmap), "Velmora ERROR: Undistorter supports 8-bit images only");

    odometry::TrackerParameters both = rectifying();
    both.inputsRectified = true;
    // For this same pair of flags create returns null, while createFromParameters ends the
    // process.
    EXPECT_DEATH(Undistorter::createFromParameters(320, 240, 300.0f, both), "Velmora ERROR: x:[0-9]+");
}

TEST(UndistorterEuroc, MatchesOpenCvUndistortion) {
    VELMORA_REQUIRE_EUROC(euroc);
    const velmora_test::EurocCamera calibration = velmora_test::loadEurocCamera(euroc, 0);
    cv::Mat image = velmora_test::loadEurocFirstImage(euroc, 0);
    ASSERT_GT(calibration.width, 0);
    ASSERT_EQ(image.cols, calibration.width);
    ASSERT_EQ(image.rows, calibration.height);
    std::shared_ptr<const Camera> source = Camera::create(calibration.parameters, calibration.width, calibration.height);

    odometry::TrackerParameters parameters = rectifying();
    std::unique_ptr<Undistorter> undistorter = Undistorter::createFromParameters(
        image.cols, image.rows, static_cast<float>(source->getFocalLength()), parameters);
    ASSERT_NE(undistorter, nullptr);
    auto bitmap = wrap(image);
    const cv::Mat output = asMat(*undistorter->undistort(*bitmap, source).bitmap);

    const CameraModelParameters &p = calibration.parameters;
    const cv::Matx33d K(p.focalLengthX, 0, p.principalPointX, 0, p.focalLengthY, p.principalPointY, 0, 0, 1);
    // OpenCV reads four values as k1, k2, p1, p2. The calibration must hold at least that many for
    // begin() + 4 to be valid.
    const std::vector<double> distortion(p.distortionCoefficients.begin(), p.distortionCoefficients.begin() + 4);
    // Read back from the undistorter, so both sides resample into the same target whatever the
    // parameters led to.
    const CameraModelParameters t = undistorter->getCamera().getParameters();
    const cv::Matx33d targetK(t.focalLengthX, 0, t.principalPointX, 0, t.focalLengthY, t.principalPointY, 0, 0, 1);
    cv::Mat mapX, mapY, expected;
    // No rectifying rotation is given, so OpenCV takes the identity. The maps have the source
    // image's size, which the undistorter's output must share for absdiff below.
    cv::initUndistortRectifyMap(K, distortion, cv::noArray(), targetK, image.size(), CV_32FC1, mapX, mapY);
    cv::remap(image, expected, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));

    // Away from the border: not near the target image's edge, and sampling
    // well inside the source image (where neither side meets the black
    // outside).
    const int margin = 4;
    cv::Mat mask = cv::Mat::zeros(image.size(), CV_8UC1);
    for (int y = margin; y < image.rows - margin; ++y) {
        for (int x = margin; x < image.cols - margin; ++x) {
            const float sx = mapX.at<float>(y, x), sy = mapY.at<float>(y, x);
            // Keeps samples at least two pixels inside. With 640 columns, sx runs from 2 to 637,
            // so the 2x2 block read ends at column 638 at the latest.
            if (sx >= 2 && sy >= 2 && sx <= image.cols - 3 && sy <= image.rows - 3) mask.at<uchar>(y, x) = 1;
        }
    }
    // Without this, a mask with few or no pixels would let the mean and maximum checks pass on
    // almost nothing.
    ASSERT_GT(cv::countNonZero(mask), image.total() / 2);
    cv::Mat difference;
    cv::absdiff(output, expected, difference);
    const double meanDifference = cv::mean(difference, mask)[0];
    EXPECT_LT(meanDifference, 1.0);
    RecordProperty("meanAbsoluteDifference", std::to_string(meanDifference));
    double worst = 0;
    cv::minMaxLoc(difference, nullptr, &worst, nullptr, nullptr, mask);
    // cv::remap rounds sample positions to 1/32 pixel, so single pixels on steep edges may differ
    // by several levels even when the mapping agrees. The mean above is the tighter check.
    EXPECT_LE(worst, 8.0);
}

} // namespace test_undistorter
