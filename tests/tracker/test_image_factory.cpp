// The image factory: grey conversion and undistortion of single images, the
// rectified EuRoC stereo pair with a stereo depth map checked against
// triangulated corners, the image operations, and the refused inputs.

#include "tracker/undistort/image_factory.hpp"

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/undistort/stereo_rectifier.hpp"
#include "tracker/undistort/undistorter.hpp"

#include "support/euroc_rig.hpp"
#include "support/stereo_matches.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <stdexcept>

namespace test_image_factory {

using tracker::Camera;
using tracker::CameraModelParameters;
using tracker::Image;

namespace {

// The focal lengths differ, and the principal point lies 1 px right of and 2 px above the centre
// (160, 120) of a 320x240 frame, so mixing up the axes or assuming a centred camera would change
// the results.
CameraModelParameters distortedCamera() {
    CameraModelParameters p;
    p.focalLengthX = 300;
    p.focalLengthY = 302;
    p.principalPointX = 161;
    p.principalPointY = 118;
    p.model = static_cast<int>(tracker::CameraModel::BROWN_CONRADY);
    p.distortionCoefficients = {-0.2, 0.05, 0.001, -0.001, 0, 0, 0, 0};
    return p;
}

// The fixed seed gives the same pixels on each run for the same type and seed. The blur, whose
// kernel size follows from sigma 1.5 because the size is zero, turns single-pixel noise into
// smooth blobs that have usable gradients for corner detection and flow. The size matches the
// 320x240 camera of the fixture.
cv::Mat texture(int type, int seed = 5) {
    cv::Mat image(240, 320, type);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(0, 0), 1.5);
    return image;
}

// Passes on the matrix's own data pointer and row stride, not a copy, so the matrix has to stay
// alive and keep its buffer for as long as the bitmap is used.
std::unique_ptr<util::Bitmap> wrap(cv::Mat &image) {
    return util::Bitmap::createReferenceToData(image.cols, image.rows, image.channels(),
        util::cvDepthToDataType(image.depth()), image.data, static_cast<int>(image.step[0]));
}

// Casting to a reference throws std::bad_cast if the factory made some other kind of image, so a
// wrong type ends the test instead of being read as a matrix. Keep the image alive while the
// returned reference is in use.
const cv::Mat &matrixOf(const Image &image) {
    return dynamic_cast<const tracker::CpuImage &>(image).getImageMatrix();
}

// Single-camera factories over a 320x240 distorted camera.
class ImageFactoryTest : public testing::Test {
protected:
    // Writes the two flags into the shared parameters and then builds from them. A test that needs
    // another setting must change it before this call, as the one with rectifiedImageWidth does.
    // Each call yields a separate factory.
    std::unique_ptr<Image::Factory> factory(bool rectify) {
        parameters.tracker.useStereo = false;
        parameters.tracker.useRectification = rectify;
        return Image::Factory::create(parameters);
    }

    odometry::Parameters parameters;
    std::shared_ptr<const Camera> camera = Camera::create(distortedCamera(), 320, 240);
    std::vector<Eigen::Matrix4d> matrices = {Eigen::Matrix4d::Identity()};
};

} // namespace

// Index 3 is accepted although only one matrix is given: without undistortion the index is just
// carried into the image. createImageForCamera, tested further down, is stricter.
TEST_F(ImageFactoryTest, GreyInputWithoutUndistortionIsCopiedIntoAPooledBuffer) {
    const auto imageFactory = factory(false);
    cv::Mat grey = texture(CV_8UC1);
    auto bitmap = wrap(grey);
    const std::unique_ptr<Image> image = imageFactory->createImage(*bitmap, camera, 3, matrices);
    EXPECT_EQ(image->cameraIndex, 3);
    EXPECT_EQ(image->width, 320);
    EXPECT_EQ(image->height, 240);
    EXPECT_TRUE(image->hasBitmap());
    EXPECT_FALSE(image->isPreTracked());
    EXPECT_TRUE(image->supportsEpipolarCheck(1.0f));
    EXPECT_EQ(image->getFrameCamera(), camera);
    EXPECT_EQ(image->getSharedRgbBitmap(), nullptr);
    EXPECT_FALSE(image->hasDepthBitmap());
    ASSERT_NE(image->getBitmap(), nullptr);
    // The pixel memory differs from the input's while the contents are equal, so the image does
    // not depend on the caller's buffer after creation.
    EXPECT_NE(image->getBitmap()->getDataReadOnly(), bitmap->getDataReadOnly());
    EXPECT_EQ(image->getSharedBitmap().get(), image->getBitmap());
    EXPECT_EQ(cv::norm(image->getBitmap()->getMat(), grey, cv::NORM_INF), 0.0);
    // The matrix is a view of the bitmap, not a copy.
    EXPECT_EQ(matrixOf(*image).data, image->getBitmap()->getDataReadOnly());
}

// One factory sees only grey input and supplies the expected pixels, the other sees only colour.
// An exact match while undistorting means that the result equals converting to grey first and
// remapping afterwards. The conversion codes fix the channel order as RGB, not BGR.
TEST_F(ImageFactoryTest, ColourIsConvertedToGreyAlsoWhenUndistorting) {
    for (bool rectify : {false, true}) {
        SCOPED_TRACE(rectify ? "undistorting" : "plain");
        const auto imageFactory = factory(rectify);
        const auto reference = factory(rectify);
        cv::Mat colour = texture(CV_8UC3);
        cv::Mat rgba, grey;
        cv::cvtColor(colour, rgba, cv::COLOR_RGB2RGBA);
        cv::cvtColor(colour, grey, cv::COLOR_RGB2GRAY);
        auto greyBitmap = wrap(grey);
        const std::unique_ptr<Image> expected = reference->createImage(*greyBitmap, camera, 0, matrices);
        // The channel count goes 3, 4, 3 within one factory, so a conversion set up for the first
        // image must not be reused blindly for the next.
        for (cv::Mat *input : {&colour, &rgba, &colour}) {
            auto bitmap = wrap(*input);
            const std::unique_ptr<Image> image = imageFactory->createImage(*bitmap, camera, 0, matrices);
            EXPECT_EQ(image->getBitmap()->getChannelCount(), 1);
            EXPECT_EQ(cv::norm(matrixOf(*image), matrixOf(*expected), cv::NORM_INF), 0.0) << input->channels();
        }
    }
}

TEST_F(ImageFactoryTest, UndistortedImagesCarryTheTargetCamera) {
    // Has to be set before factory() reads the parameters. Half the input width gives half the
    // height as well: 240 * 160 / 320 = 120.
    parameters.tracker.rectifiedImageWidth = 160;
    const auto imageFactory = factory(true);
    cv::Mat grey = texture(CV_8UC1);
    auto bitmap = wrap(grey);
    const std::unique_ptr<Image> image = imageFactory->createImage(*bitmap, camera, 0, matrices);
    EXPECT_EQ(image->width, 160);
    EXPECT_EQ(image->height, 120);
    const std::shared_ptr<const Camera> target = image->getFrameCamera();
    ASSERT_NE(target, nullptr);
    // Undistorted pixels no longer fit the input camera, so the image must carry a different one,
    // whose empty coefficient list marks it as free of distortion.
    EXPECT_NE(target, camera);
    EXPECT_TRUE(target->getParameters().distortionCoefficients.empty());

    // The same pixels as an undistorter made from the same parameters.
    std::unique_ptr<tracker::Undistorter> undistorter = tracker::Undistorter::createFromParameters(
        320, 240, static_cast<float>(camera->getFocalLength()), parameters.tracker);
    const cv::Mat direct = undistorter->undistort(*bitmap, camera).bitmap->getMat();
    EXPECT_EQ(cv::norm(matrixOf(*image), direct, cv::NORM_INF), 0.0);

    // A grey stream given a colour image later still yields grey images.
    cv::Mat colour;
    // Copies the grey value into three equal channels. Converting back gives the same value, so
    // the earlier grey result still serves as an exact reference.
    cv::cvtColor(grey, colour, cv::COLOR_GRAY2RGB);
    auto colourBitmap = wrap(colour);
    const std::unique_ptr<Image> fromColour = imageFactory->createImage(*colourBitmap, camera, 0, matrices);
    EXPECT_EQ(cv::norm(matrixOf(*fromColour), direct, cv::NORM_INF), 0.0);
}

TEST_F(ImageFactoryTest, ImageOperations) {
    const auto imageFactory = factory(false);
    cv::Mat first = texture(CV_8UC1, 1);
    cv::Mat shifted = first.clone();
    // The second frame is the first moved 2 px right and 1 px down.
    const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, 2, 0, 1, 1);
    // Without WARP_INVERSE_MAP the matrix maps source to destination, so a corner at (100, 50)
    // reappears at (102, 51). The shift is a whole number of pixels, so interpolation does not
    // alter the values; just the uncovered left and top strips are filled by reflection.
    cv::warpAffine(first, shifted, move, first.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    auto firstBitmap = wrap(first);
    auto shiftedBitmap = wrap(shifted);
    const std::unique_ptr<Image> a = imageFactory->createImage(*firstBitmap, camera, 0, matrices);
    // Same pixels in a second image object: differsFrom has to compare contents and not merely
    // identity.
    const std::unique_ptr<Image> again = imageFactory->createImage(*firstBitmap, camera, 0, matrices);
    const std::unique_ptr<Image> b = imageFactory->createImage(*shiftedBitmap, camera, 0, matrices);

    EXPECT_FALSE(a->differsFrom(*a));
    EXPECT_FALSE(again->differsFrom(*a));
    EXPECT_TRUE(b->differsFrom(*a));

    std::vector<tracker::Feature::Point> corners;
    a->detectFeatures({}, 10, corners, nullptr);
    ASSERT_GT(corners.size(), 20u);
    // Sub-pixel refinement moves corners off the integer grid.
    EXPECT_TRUE(std::any_of(corners.begin(), corners.end(),
        [](const tracker::Feature::Point &p) { return p.x != std::floor(p.x) || p.y != std::floor(p.y); }));

    std::vector<tracker::Feature::Point> tracked;
    std::vector<int> status;
    // Called on the later image with the earlier one as argument: corners are positions in a, and
    // tracked receives their positions in b, index by index.
    b->computeOpticalFlow(*a, corners, tracked, status, false, -1);
    ASSERT_EQ(tracked.size(), corners.size());
    int valid = 0;
    for (size_t i = 0; i < corners.size(); ++i) {
        if (status[i] != 1) continue;
        const float x = corners[i].x, y = corners[i].y;
        // Leaves out a 15 px margin (305 = 320 - 15, 225 = 240 - 15), where the flow window can
        // reach reflected pixels that did not move with the rest.
        if (x < 15 || y < 15 || x > 305 || y > 225) continue;
        ++valid;
        EXPECT_NEAR(tracked[i].x - x, 2.0f, 0.1f);
        EXPECT_NEAR(tracked[i].y - y, 1.0f, 0.1f);
    }
    // Without this lower bound the loop would pass even if each corner had been skipped and no
    // motion compared.
    EXPECT_GT(valid, 10);

    // No pyramid view before the pyramid exists for this image.
    cv::Mat view;
    // A new image is needed because a and b have already been through detection or flow, which
    // need the pyramid.
    const std::unique_ptr<Image> fresh = imageFactory->createImage(*firstBitmap, camera, 0, matrices);
    fresh->renderVisualization(view, 0);
    EXPECT_TRUE(view.empty());
    // These modes also leave the view untouched and do not fail. Mode 2 draws something once
    // stereo depth has been computed, as the EuRoC test below shows.
    fresh->renderVisualization(view, 2);
    fresh->renderVisualization(view, 7);
    EXPECT_TRUE(view.empty());
}

// A bad index raises an exception that a caller can catch, unlike the refused inputs below, which
// end the process.
TEST_F(ImageFactoryTest, CameraIndexBeyondThePairIsALookupError) {
    const auto imageFactory = factory(false);
    cv::Mat grey = texture(CV_8UC1);
    auto bitmap = wrap(grey);
    EXPECT_THROW(imageFactory->createImageForCamera(*bitmap, camera, 2, matrices), std::out_of_range);
}

using ImageFactoryDeathTest = ImageFactoryTest;

// Each looped statement builds its own factory and first passes an image that is accepted, so the
// second call is the one that must be refused. The process ends in a child, which leaves the
// objects here intact for the next check.
TEST_F(ImageFactoryDeathTest, RefusedInputs) {
    // This style starts the test binary anew for each death check instead of merely forking, which
    // matters when a library may already have started threads. The lines above a check therefore
    // run again in its child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cv::Mat grey = texture(CV_8UC1);
    cv::Mat colour = texture(CV_8UC3);
    // Each bad input breaks one rule and keeps the others: this one has the right size and depth
    // but two channels, the next is only too large, and the last is only 16 bits deep.
    cv::Mat twoChannel(240, 320, CV_8UC2, cv::Scalar(3, 4));
    cv::Mat larger(480, 640, CV_8UC1, cv::Scalar(9));
    cv::Mat deep(240, 320, CV_16UC1, cv::Scalar(9));
    auto greyBitmap = wrap(grey);
    auto colourBitmap = wrap(colour);
    auto twoChannelBitmap = wrap(twoChannel);
    auto largerBitmap = wrap(larger);
    auto deepBitmap = wrap(deep);

    for (bool rectify : {false, true}) {
        EXPECT_DEATH(
            {
                auto f = factory(rectify);
                f->createImage(*colourBitmap, camera, 0, matrices);
                f->createImage(*twoChannelBitmap, camera, 0, matrices);
            },
            "Velmora ERROR: Input image has unsupported amount of channels");
        // The first image fixes the input size for the life of the factory, with or without
        // undistortion.
        EXPECT_DEATH(
            {
                auto f = factory(rectify);
                f->createImage(*greyBitmap, camera, 0, matrices);
                f->createImage(*largerBitmap, camera, 0, matrices);
            },
            "Velmora ERROR: Image factory input is 640x480 but the first image was 320x240");
        EXPECT_DEATH(
            {
                auto f = factory(rectify);
                f->createImage(*greyBitmap, camera, 0, matrices);
                f->createImage(*deepBitmap, camera, 0, matrices);
            },
            "Velmora ERROR: Image factory input must have 8-bit unsigned channels");
    }
    auto f = factory(false);
    const std::unique_ptr<Image> image = f->createImage(*greyBitmap, camera, 0, matrices);
    // The expected text is a regular expression, so the parentheses need escaping to match
    // literally.
    EXPECT_DEATH(image->getDepthScale(),
        "Velmora ERROR: Depth image not supported. Check that getSharedDepthBitmap\\(\\) exists first");
    cv::Mat view;
    // Mode 1 is fatal, whereas modes 0, 2 and 7 return quietly when there is nothing to draw.
    EXPECT_DEATH(image->renderVisualization(view, 1), "Velmora ERROR: not supported");
    // Stereo depth is only defined for rectified images.
    EXPECT_DEATH(image->computeStereoDepth(*image), "Velmora ERROR: x:[0-9]+");
}

// The EuRoC pair through a rectifying factory.
class ImageFactoryEuroc : public testing::Test {
protected:
    // Builds the chain in order: calibration and pixels, then cameras and bitmaps, then the
    // factory and the image pair. A fatal assertion here keeps the test body from running, so the
    // tests can rely on both images.
    void SetUp() override {
        mav0 = velmora_test::eurocDataPath();
        VELMORA_REQUIRE_DATA_AT(mav0, "EuRoC sample data");
        for (int i = 0; i < 2; ++i) {
            calibration[i] = velmora_test::loadEurocCamera(mav0, i);
            ASSERT_GT(calibration[i].width, 0);
            input[i] = velmora_test::loadEurocFirstImage(mav0, i);
            ASSERT_FALSE(input[i].empty());
            cameras[i] = Camera::create(calibration[i].parameters, calibration[i].width, calibration[i].height);
            // The bitmap points into input[i]. Since that is a fixture member declared before the
            // bitmaps, the pixels outlive them.
            bitmaps[i] = wrap(input[i]);
        }
        // The order must match the cameras: entry 0 belongs to the first image and entry 1 to the
        // second. The depth test derives the baseline from the same two entries.
        matrices = {calibration[0].imuToCamera, calibration[1].imuToCamera};
        parameters.tracker.useRectification = true;
        factory = Image::Factory::create(parameters);
        images = factory->createStereoImages(*bitmaps[0], *bitmaps[1], cameras[0], cameras[1], matrices);
    }

    std::string mav0;
    std::array<velmora_test::EurocCamera, 2> calibration;
    std::array<cv::Mat, 2> input;
    std::array<std::shared_ptr<const Camera>, 2> cameras;
    std::array<std::unique_ptr<util::Bitmap>, 2> bitmaps;
    std::vector<Eigen::Matrix4d> matrices;
    odometry::Parameters parameters;
    std::unique_ptr<Image::Factory> factory;
    // Declared after the factory, so the images are destroyed before the factory that made them.
    std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> images;
};

TEST_F(ImageFactoryEuroc, StereoPairBecomesRectifiedGreyImages) {
    // A second rectifier made from the same calibration and parameters tells which rotation and
    // principal point the cameras attached to the images should have.
    const auto reference = tracker::StereoRectifier::create(calibration[0].width, calibration[0].height,
        {calibration[0].parameters, calibration[1].parameters}, matrices, parameters);
    const std::array<const Image *, 2> pair = {images.first.get(), images.second.get()};
    for (int i = 0; i < 2; ++i) {
        const Image &image = *pair[i];
        EXPECT_EQ(image.cameraIndex, i);
        EXPECT_EQ(image.width, 752);
        EXPECT_EQ(image.height, 480);
        EXPECT_EQ(matrixOf(image).type(), CV_8UC1);
        const std::shared_ptr<const Camera> camera = image.getFrameCamera();
        ASSERT_NE(camera, nullptr);
        EXPECT_TRUE(camera->getRectification().isApprox(reference->getCameras()[i]->getRectification()));
        EXPECT_DOUBLE_EQ(camera->getParameters().principalPointX,
            reference->getCameras()[i]->getParameters().principalPointX);
    }
}

// Checks the depth map against distances obtained another way: corners are matched between the two
// rectified images, triangulated through the camera models, and compared with getDistanceAt at the
// same pixel.
TEST_F(ImageFactoryEuroc, DepthMapAgreesWithTriangulatedCorners) {
    Image &first = *images.first;
    Image &second = *images.second;
    first.computeStereoDepth(second);
    ASSERT_TRUE(first.hasDepthBitmap());
    const std::shared_ptr<util::Bitmap> depth = first.getSharedDepthBitmap();
    // A second request keeps the depth already computed.
    first.computeStereoDepth(second);
    // The same pointer, not just equal contents, shows that no new map was made and that holders
    // of the first one still share it.
    EXPECT_EQ(first.getSharedDepthBitmap(), depth);

    // Corners triangulated from the two rectified cameras' rays (physical
    // camera frames) and the calibrated baseline, independently of the
    // disparity-to-depth matrix.
    const std::shared_ptr<const Camera> left = first.getFrameCamera();
    const std::shared_ptr<const Camera> right = second.getFrameCamera();
    // Goes from the second camera to the IMU and on to the first camera. Its last column is
    // therefore the second camera's centre seen from the first, which serves as the origin of ray
    // B.
    const Eigen::Matrix4d secondToFirst = matrices[0] * matrices[1].inverse();
    const auto matches = stereo_test::matchCorners(matrixOf(first), matrixOf(second));
    ASSERT_GE(matches.size(), 40u);
    std::vector<double> relativeErrors;
    for (const auto &[a, b] : matches) {
        Eigen::Vector3d rayA, rayB;
        ASSERT_TRUE(left->pixelToRay(Eigen::Vector2d(a.x, a.y), rayA));
        ASSERT_TRUE(right->pixelToRay(Eigen::Vector2d(b.x, b.y), rayB));
        // Turns ray B into the first camera's axes so that both rays can be combined; ray A starts
        // at the origin there.
        rayB = secondToFirst.topLeftCorner<3, 3>() * rayB;
        const Eigen::Vector3d originB = secondToFirst.topRightCorner<3, 1>();
        // Midpoint of the closest points of the two rays.
        Eigen::Matrix<double, 3, 2> A;
        // Solves s0 * rayA - s1 * rayB = originB in the least-squares sense, three equations for
        // two lengths. With originB (0.1, 0, 0), rayA (0, 0, 1) and rayB (-0.05, 0, 1) both
        // lengths are 2, and the point is (0, 0, 2).
        A << rayA, -rayB;
        const Eigen::Vector2d s = A.colPivHouseholderQr().solve(originB);
        // A length of zero or less puts the closest point at or behind a camera, which a correct
        // match cannot do, so the pair is dropped.
        if (s(0) <= 0 || s(1) <= 0) continue;
        const Eigen::Vector3d point = 0.5 * (s(0) * rayA + originB + s(1) * rayB);
        // Compared with the norm of the point, so this is the distance along the ray and not the z
        // coordinate: a point at (3, 0, 4) counts as 5, not 4.
        const float distance = first.getDistanceAt(Eigen::Vector2f(a.x, a.y));
        if (distance <= 0) continue; // no block-matching result here
        relativeErrors.push_back(std::abs(distance - point.norm()) / point.norm());
    }
    ASSERT_GE(relativeErrors.size(), 25u);
    std::sort(relativeErrors.begin(), relativeErrors.end());
    const double median = relativeErrors[relativeErrors.size() / 2];
    // Multiplying before dividing keeps the integer index exact enough and below the size: 25
    // errors give index 20 here and 12 for the median.
    const double percentile80 = relativeErrors[relativeErrors.size() * 8 / 10];
    // These values go into the test report and have no effect on whether the test passes.
    RecordProperty("depthComparisons", static_cast<int>(relativeErrors.size()));
    RecordProperty("medianRelativeDepthError", std::to_string(median));
    RecordProperty("percentile80RelativeDepthError", std::to_string(percentile80));
    // Bounding the median and the 80th percentile instead of the maximum lets up to a fifth of the
    // comparisons be outliers, such as wrong corner matches.
    EXPECT_LT(median, 0.02);
    EXPECT_LT(percentile80, 0.05);

    // Disparity and depth views cover the image.
    cv::Mat view;
    first.renderVisualization(view, 2);
    EXPECT_EQ(view.size(), cv::Size(752, 480));
    EXPECT_EQ(view.type(), CV_8UC4);
    first.renderVisualization(view, 3);
    EXPECT_EQ(view.size(), cv::Size(752, 480));
}

} // namespace test_image_factory
