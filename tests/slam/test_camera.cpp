// SLAM camera models: every kind maps model pixels, normalized points and
// rays consistently, its Jacobians are the derivatives of its projection,
// wrapped models convert pixels exactly as their tracker camera does, and
// copies hold plain models.

#include "slam/map/camera.hpp"

#include "codegen/parameters.hpp"
#include "tracker/camera/camera.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace test_camera {

namespace {

using Model = slam::Camera::Model;

// Builds SLAM camera models of each kind, plain and wrapped around a tracker camera, and checks
// their projection, inversion, Jacobians, caching, copying and refusals. The helper functions make
// the tracker cameras and wrapped models, kinds() lists six cases as Kind rows, and each
// parameterized test calls make() for a model of its own, so it may change intrinsics in place.
// Expected values come from the row, from central differences or from the tracker camera itself.
// Tests tied to one kind or to slam::Camera follow as plain TESTs, with the process-ending
// refusals last.
std::shared_ptr<const tracker::Camera> trackerCamera(int model, std::vector<double> coefficients) {
    tracker::CameraModelParameters parameters;
    parameters.focalLengthX = 460;
    parameters.focalLengthY = 458;
    parameters.principalPointX = 370;
    parameters.principalPointY = 245;
    parameters.model = model;
    parameters.distortionCoefficients = std::move(coefficients);
    return tracker::Camera::create(parameters, 752, 480);
}

// A fisheye lens: its normalized coordinates differ clearly from its pixels.
std::shared_ptr<const tracker::Camera> fisheyeCamera() {
    return trackerCamera(static_cast<int>(tracker::CameraModel::KANNALA_BRANDT), {0.0034, 0.0007, -0.002, 0.0002});
}

// The default argument is evaluated per call, so each wrapped(kind) gets a fresh fisheye camera.
// The kind is passed on unchecked, which lets RefusedConstructions send 3 and -1 through here.
std::unique_ptr<Model> wrapped(int kind, std::shared_ptr<const tracker::Camera> camera = fisheyeCamera()) {
    odometry::Parameters parameters;
    parameters.slam.slamCameraModel = kind;
    return Model::wrapTrackerCamera(parameters.slam, std::move(camera));
}

// One row of the table behind CameraKindTest. It holds a factory instead of a model because gtest
// copies the rows and a unique_ptr cannot be copied.
struct Kind {
    std::string name;
    std::function<std::unique_ptr<Model>()> make;
    int type;
    // Values getIntrinsics() must return, in order; an empty list means the model must return a
    // null pointer.
    std::vector<double> intrinsics;
    // Model pixels to probe (image pixels or normalized coordinates).
    std::vector<Eigen::Vector2f> pixels;
    // Reprojection tolerance of pixel -> normalized -> pixel.
    double roundTripTolerance;
    // Focal-length scale of the kind (the first intrinsic or 1).
    float focalLengthScale;
};

// Test names print the case, not its bytes.
void PrintTo(const Kind &value, std::ostream *out) { *out << value.name; }

// FocalLengthScaleIsFixedAtFirstUse reads entries 1 and 2, so this list and normalizedPixels()
// each need at least three.
std::vector<Eigen::Vector2f> imagePixels() {
    return {{320, 240}, {0, 0}, {639.5f, 12.25f}, {100, 470}, {333.3f, 17.1f}};
}
std::vector<Eigen::Vector2f> normalizedPixels() {
    return {{0, 0}, {0.5f, -0.25f}, {-0.8f, 0.6f}, {0.05f, 0.9f}, {-0.3f, -0.4f}};
}

// The lambdas capture pinhole and bal by value because they run long after these locals are gone.
// Wrapped rows are probed with normalized coordinates: the lens is handled by the image
// conversions alone, so their intrinsics are neutral, such as 1, 1, 0, 0.
std::vector<Kind> kinds() {
    const std::vector<double> pinhole = {500, 480, 320, 240};
    // With these coefficients the slope of the distorted radius, 1 - 0.6 r^2 + 0.25 r^4, has the
    // negative discriminant 0.36 - 1 and never reaches zero. Each distorted radius therefore has
    // one inverse, and the probe pixels cannot hit the failures tested in BalInversionCases.
    const std::vector<double> bal = {500, -0.2, 0.05};
    return {
        {"normalized", [] { return Model::create(0, nullptr, 0); }, 0, {}, normalizedPixels(), 1e-12, 1},
        {"pinhole", [=] { return Model::create(1, pinhole.data(), 4); }, 1, pinhole, imagePixels(), 1e-9, 500},
        // A pixel reprojects within what the radius residual of 1e-4 allows
        // (the final Newton step makes it far smaller in practice).
        {"bal", [=] { return Model::create(2, bal.data(), 3); }, 2, bal, imagePixels(), 500 * 1e-4, 500},
        {"wrappedNormalized", [] { return wrapped(0); }, 0, {}, normalizedPixels(), 1e-12, 1},
        {"wrappedPinhole", [] { return wrapped(1); }, 1, {1, 1, 0, 0}, normalizedPixels(), 1e-12, 1},
        {"wrappedBal", [] { return wrapped(2); }, 2, {1, 0, 0}, normalizedPixels(), 1e-12, 1},
    };
}

class CameraKindTest : public ::testing::TestWithParam<Kind> {};

TEST_P(CameraKindTest, TypeAndIntrinsics) {
    const Kind &kind = GetParam();
    auto model = kind.make();
    EXPECT_EQ(model->getType(), kind.type);
    // Must stop the test on a mismatch, since the loop below reads this many values through a raw
    // pointer.
    ASSERT_EQ(model->getIntrinsicCount(), int(kind.intrinsics.size()));
    if (kind.intrinsics.empty()) {
        EXPECT_EQ(model->getIntrinsics(), nullptr);
    } else {
        for (std::size_t i = 0; i < kind.intrinsics.size(); ++i) {
            EXPECT_EQ(model->getIntrinsics()[i], kind.intrinsics[i]);
        }
    }
}

TEST_P(CameraKindTest, PixelNormalizedPixelRoundTrip) {
    const Kind &kind = GetParam();
    auto model = kind.make();
    for (const Eigen::Vector2f &pixel : kind.pixels) {
        SCOPED_TRACE(testing::Message() << pixel.transpose());
        Eigen::Vector2d normalized;
        ASSERT_TRUE(model->pixelToNormalized(pixel, normalized));
        Eigen::Vector2d back;
        ASSERT_TRUE(model->normalizedToPixel(normalized, back));
        EXPECT_LT((back - pixel.cast<double>()).norm(), kind.roundTripTolerance);

        // The ray is unit length and points through the normalized point.
        Eigen::Vector3d ray;
        ASSERT_TRUE(model->pixelToRay(pixel, ray));
        EXPECT_NEAR(ray.norm(), 1.0, 1e-12);
        EXPECT_NEAR(ray.x() / ray.z(), normalized.x(), 1e-12);
        EXPECT_NEAR(ray.y() / ray.z(), normalized.y(), 1e-12);

        // A point along the ray projects back to the pixel.
        Eigen::Vector2f projected;
        // Scaling the ray by 2.5 shows that the projection depends on direction, not on length.
        ASSERT_TRUE(model->projectToPixel(2.5 * ray, projected));
        // The float pixel adds its rounding.
        EXPECT_LT((projected - pixel).norm(), std::max(kind.roundTripTolerance, 1e-4));
    }
}

TEST_P(CameraKindTest, JacobiansMatchCentralDifferences) {
    const Kind &kind = GetParam();
    auto model = kind.make();
    const int count = model->getIntrinsicCount();
    // Small enough for the h^2 error of a central difference to vanish, large enough that rounding
    // of pixels in the hundreds, divided by 2h, stays below the 1e-6 tolerance.
    constexpr double h = 1e-6;
    // Reads the model's current intrinsics on each call, so the edits made further down take
    // effect. It uses EXPECT_TRUE because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    const auto project = [&](const Eigen::Vector2d &normalized) {
        Eigen::Vector2d pixel;
        EXPECT_TRUE(model->normalizedToPixel(normalized, pixel));
        return pixel;
    };
    // The origin is included because a radial derivative that divides by the radius would break
    // there.
    for (const Eigen::Vector2d &normalized : {Eigen::Vector2d(0.3, -0.2), Eigen::Vector2d(-0.7, 0.45),
             Eigen::Vector2d(0.0, 0.0), Eigen::Vector2d(1.1, 0.9)}) {
        SCOPED_TRACE(testing::Message() << normalized.transpose());
        Eigen::Vector2d pixel;
        Eigen::Matrix2d pointJacobian;
        // Any entry the model fails to write stays NaN, and a comparison with NaN is false, so the
        // check below fails. With no intrinsics the vector is empty and its pointer must not be
        // written through.
        std::vector<double> intrinsicJacobian(2 * count, std::nan(""));
        ASSERT_TRUE(model->normalizedToPixel(normalized, pixel, &pointJacobian, intrinsicJacobian.data()));
        // Exact on purpose: asking for Jacobians must not change the projected pixel.
        EXPECT_EQ(pixel, project(normalized));

        for (int axis = 0; axis < 2; ++axis) {
            const Eigen::Vector2d step = h * Eigen::Vector2d::Unit(axis);
            const Eigen::Vector2d numeric = (project(normalized + step) - project(normalized - step)) / (2 * h);
            EXPECT_LT((pointJacobian.col(axis) - numeric).norm(), 1e-6 * std::max(1.0, numeric.norm())) << axis;
        }
        double *intrinsics = model->getIntrinsics();
        for (int i = 0; i < count; ++i) {
            const double original = intrinsics[i];
            intrinsics[i] = original + h;
            const Eigen::Vector2d plus = project(normalized);
            intrinsics[i] = original - h;
            const Eigen::Vector2d minus = project(normalized);
            // Without this the next intrinsic and the remaining points would be measured on a
            // shifted model, while intrinsicJacobian was taken on the original.
            intrinsics[i] = original;
            const Eigen::Vector2d numeric = (plus - minus) / (2 * h);
            // Two values per intrinsic, the x and then the y derivative. For the second pinhole
            // intrinsic at (0.3, -0.2) these are entries 2 and 3, holding 0 and -0.2.
            const Eigen::Vector2d analytic(intrinsicJacobian[2 * i], intrinsicJacobian[2 * i + 1]);
            EXPECT_LT((analytic - numeric).norm(), 1e-6 * std::max(1.0, numeric.norm())) << "intrinsic " << i;
        }
    }
}

TEST_P(CameraKindTest, ProjectionNeedsDepthOfAtLeastOneMicrometre) {
    auto model = GetParam().make();
    // A marker value: the three refused projections must leave the output as it was.
    Eigen::Vector2f pixel(-7, -7);
    EXPECT_FALSE(model->projectToPixel(Eigen::Vector3d(0, 0, 0), pixel));
    EXPECT_FALSE(model->projectToPixel(Eigen::Vector3d(0.1, 0.2, -1), pixel));
    EXPECT_FALSE(model->projectToPixel(Eigen::Vector3d(0, 0, 0.99e-6), pixel));
    EXPECT_EQ(pixel, Eigen::Vector2f(-7, -7));
    EXPECT_TRUE(model->projectToPixel(Eigen::Vector3d(0, 0, 1e-6), pixel));
}

TEST_P(CameraKindTest, FocalLengthScaleIsFixedAtFirstUse) {
    const Kind &kind = GetParam();
    auto model = kind.make();
    EXPECT_EQ(model->getFocalLengthScale(kind.pixels[1]), kind.focalLengthScale * Eigen::Matrix2f::Identity());
    // The guard avoids the null pointer of kinds without intrinsics. For the pinhole row the first
    // intrinsic becomes 550, yet the scale must stay 500, even for another pixel.
    if (model->getIntrinsicCount() > 0) model->getIntrinsics()[0] += 50;
    EXPECT_EQ(model->getFocalLengthScale(kind.pixels[2]), kind.focalLengthScale * Eigen::Matrix2f::Identity());
}

INSTANTIATE_TEST_SUITE_P(Kinds, CameraKindTest, ::testing::ValuesIn(kinds()),
    [](const testing::TestParamInfo<Kind> &info) { return info.param.name; });

TEST(SlamCamera, PinholeInversion) {
    const double intrinsics[] = {500, 500, 320, 240};
    auto model = Model::create(1, intrinsics, 4);
    Eigen::Vector2d normalized;
    ASSERT_TRUE(model->pixelToNormalized(Eigen::Vector2f(320, 240), normalized));
    EXPECT_EQ(normalized, Eigen::Vector2d(0, 0));
    // (820 - 320) / 500 = 1, exact in floating point.
    ASSERT_TRUE(model->pixelToNormalized(Eigen::Vector2f(820, 240), normalized));
    EXPECT_EQ(normalized, Eigen::Vector2d(1, 0));

    // Each axis is tested alone, and 0.5e-6 shows that a focal length close to zero is refused as
    // well as zero itself.
    for (const auto &degenerate : {std::vector<double>{0, 500, 320, 240}, std::vector<double>{500, 0.5e-6, 320, 240}}) {
        auto flat = Model::create(1, degenerate.data(), 4);
        normalized = Eigen::Vector2d(9, 9);
        EXPECT_FALSE(flat->pixelToNormalized(Eigen::Vector2f(320, 240), normalized));
        Eigen::Vector3d ray(9, 9, 9);
        EXPECT_FALSE(flat->pixelToRay(Eigen::Vector2f(320, 240), ray));
        EXPECT_EQ(ray, Eigen::Vector3d(9, 9, 9));
    }
}

TEST(SlamCamera, BalInversionCases) {
    struct Case {
        const char *name;
        std::vector<double> intrinsics;
        Eigen::Vector2f pixel;
        bool result;
        // Kept apart from result because a failed inversion may still have written its output, as
        // in noConvergence.
        bool written;
        Eigen::Vector2d expected; // when written and not NaN
    };
    const double nan = std::nan("");
    // The pixel divided by the focal length gives the distorted point: 50 / 200 = 0.25 and -30 /
    // 200 = -0.15 without distortion. In vanishingDerivative the radius is 1, so 1 + 3 * (-1/3) *
    // 1 = 0. In noConvergence, r - 0.2 r^3 peaks at about 0.86, near r = 1.29, so radius 2 has no
    // positive solution.
    const std::vector<Case> cases = {
        {"centre", {500, -0.2, 0.05}, {0, 0}, true, true, {0, 0}},
        {"noDistortion", {200, 0, 0}, {50, -30}, true, true, {0.25, -0.15}},
        {"zeroFocalLength", {0.5e-6, 0.1, 0}, {50, -30}, false, false, {nan, nan}},
        // 1 + 3 k1 r^2 vanishes at the first step.
        {"vanishingDerivative", {100, -1.0 / 3.0, 0}, {100, 0}, false, false, {nan, nan}},
        // The distorted radius 2 lies above the polynomial's maximum: Newton
        // wanders for all 20 steps; the last iterate is still written.
        {"noConvergence", {100, -0.2, 0}, {200, 0}, false, true, {nan, nan}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto model = Model::create(2, c.intrinsics.data(), 3);
        const Eigen::Vector2d sentinel(123, 456);
        Eigen::Vector2d normalized = sentinel;
        EXPECT_EQ(model->pixelToNormalized(c.pixel, normalized), c.result);
        EXPECT_EQ(normalized != sentinel, c.written);
        if (c.written && !std::isnan(c.expected.x())) {
            EXPECT_LT((normalized - c.expected).norm(), 1e-15);
        }
    }
}

// Starts from normalized points, so the error is measured in normalized units instead of pixels.
// The slope 1 - 0.75 r^2 + 0.3 r^4 stays positive, so the inverse is unique across the grid.
TEST(SlamCamera, BalRoundTripWithinResidualTolerance) {
    const double intrinsics[] = {450, -0.25, 0.06};
    auto model = Model::create(2, intrinsics, 3);
    for (double x = -0.9; x <= 0.9; x += 0.15) {
        for (double y = -0.6; y <= 0.6; y += 0.2) {
            const Eigen::Vector2d normalized(x, y);
            Eigen::Vector2d pixel, back;
            ASSERT_TRUE(model->normalizedToPixel(normalized, pixel));
            ASSERT_TRUE(model->pixelToNormalized(pixel.cast<float>(), back)) << x << " " << y;
            // The radius residual bound plus the float pixel.
            EXPECT_LT((back - normalized).norm(), 1e-4) << x << " " << y;
        }
    }
}

TEST(SlamCamera, WrappedConversionsEqualTrackerCamera) {
    const auto brownConrady = trackerCamera(static_cast<int>(tracker::CameraModel::BROWN_CONRADY),
        {-0.28, 0.074, 0.0002, 0.00002, 0, 0, 0, 0});
    for (const auto &camera : {fisheyeCamera(), brownConrady}) {
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(testing::Message() << "kind " << kind);
            auto model = wrapped(kind, camera);
            // The grid reaches beyond the 752 x 480 image on each side, so the tracker camera's
            // answers for outside pixels are compared too.
            for (float x = -40; x < 800; x += 57.5f) {
                for (float y = -30; y < 520; y += 41.25f) {
                    const Eigen::Vector2f image(x, y);
                    Eigen::Vector2d expectedNormalized;
                    const bool expectedOk = camera->pixelToNormalized(image.cast<double>(), expectedNormalized);
                    Eigen::Vector2f modelPixel(-9, -9);
                    ASSERT_EQ(model->imageToModelPixel(image, modelPixel), expectedOk) << x << " " << y;
                    if (!expectedOk) continue;
                    EXPECT_EQ(modelPixel, expectedNormalized.cast<float>());

                    // Built from the rounded float model pixel, because that is all
                    // modelToImagePixel receives. Another way of normalizing could differ in the
                    // last bits, and the comparison below is exact.
                    const Eigen::Vector3d ray =
                        Eigen::Vector3d(modelPixel.x(), modelPixel.y(), 1) / std::sqrt(1.0 + modelPixel.squaredNorm());
                    Eigen::Vector2d expectedImage;
                    const bool projects = camera->rayToPixel(ray, expectedImage);
                    Eigen::Vector2f imageBack(-9, -9);
                    ASSERT_EQ(model->modelToImagePixel(modelPixel, imageBack), projects);
                    if (projects) {
                        EXPECT_EQ(imageBack, expectedImage.cast<float>());
                    }
                }
            }
            // Behind the lens: the tracker camera's refusal passes through.
            Eigen::Vector2d refusedPixel;
            // This ray lies about 89 degrees off the axis. The expected answer is whatever the
            // tracker camera returns for the lens, not a fixed false.
            const bool trackerProjects = camera->rayToPixel(Eigen::Vector3d(50, 0, 1).normalized(), refusedPixel);
            Eigen::Vector2f untouched(-9, -9);
            EXPECT_EQ(model->modelToImagePixel(Eigen::Vector2f(50, 0), untouched), trackerProjects);
        }
    }
}

TEST(SlamCamera, CopyHoldsAPlainModel) {
    slam::Camera source;
    source.id = 3;
    source.keyFrameToCamera = util::SE3(Eigen::Vector3d(0.1, -0.02, 0.003),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d(1, 2, 3).normalized())));
    source.model = wrapped(1);

    slam::Camera copy;
    // The destination already holds a model of another type, so copyTo has to replace it, not
    // merely fill an empty one.
    copy.model = Model::create(0, nullptr, 0);
    source.copyTo(copy);
    EXPECT_EQ(copy.id, 3);
    EXPECT_EQ(copy.keyFrameToCamera.t, source.keyFrameToCamera.t);
    EXPECT_EQ(copy.keyFrameToCamera.q.coeffs(), source.keyFrameToCamera.q.coeffs());
    ASSERT_NE(copy.model, nullptr);
    EXPECT_EQ(copy.model->getType(), 1);
    ASSERT_EQ(copy.model->getIntrinsicCount(), 4);
    EXPECT_EQ(Eigen::Map<const Eigen::Vector4d>(copy.model->getIntrinsics()), Eigen::Vector4d(1, 1, 0, 0));
    // A pinhole model's pixels are image pixels: no tracker camera any more.
    const Eigen::Vector2f pixel(0.3f, -0.2f);
    Eigen::Vector2f converted;
    ASSERT_TRUE(copy.model->modelToImagePixel(pixel, converted));
    EXPECT_EQ(converted, pixel);
    ASSERT_TRUE(copy.model->imageToModelPixel(pixel, converted));
    EXPECT_EQ(converted, pixel);
    // The source keeps its wrapped model.
    ASSERT_TRUE(source.model->modelToImagePixel(pixel, converted));
    // The fisheye principal point is (370, 245), so the source still maps this small coordinate
    // hundreds of pixels away.
    EXPECT_NE(converted, pixel);
}

TEST(SlamCamera, FocalLengthCacheKeepsTheFirstValueAndCopiesStartAfresh) {
    const double intrinsics[] = {400, 400, 320, 240};
    slam::Camera camera;
    camera.model = Model::create(1, intrinsics, 4);
    const Eigen::Vector2f pixel(10, 20);
    EXPECT_EQ(camera.model->getFocalLengthScale(pixel), 400 * Eigen::Matrix2f::Identity());
    camera.model->getIntrinsics()[0] = 450;
    EXPECT_EQ(camera.model->getFocalLengthScale(pixel), 400 * Eigen::Matrix2f::Identity());

    slam::Camera copy;
    camera.copyTo(copy);
    // The copy takes the current intrinsic, 450, and not the 400 cached in the source.
    EXPECT_EQ(copy.model->getFocalLengthScale(pixel), 450 * Eigen::Matrix2f::Identity());
}

TEST(SlamCameraDeathTest, RefusedConstructions) {
    const double four[] = {1, 2, 3, 4};
    const double three[] = {1, 2, 3};
    EXPECT_DEATH(Model::create(3, nullptr, 0), "^Velmora ERROR: not implemented\n$");
    EXPECT_DEATH(Model::create(-1, nullptr, 0), "^Velmora ERROR: not implemented\n$");
    // The count must match the kind exactly: four values for a pinhole, three for bal and none for
    // the normalized kind.
    EXPECT_DEATH(Model::create(1, three, 3), "^Velmora ERROR: x:29\n$");
    EXPECT_DEATH(Model::create(2, four, 4), "^Velmora ERROR: x:29\n$");
    EXPECT_DEATH(Model::create(0, three, 1), "^Velmora ERROR: x:29\n$");
    EXPECT_DEATH(wrapped(3), "^Velmora ERROR: not supported\n$");
    EXPECT_DEATH(wrapped(-1), "^Velmora ERROR: not supported\n$");

    auto normalized = Model::create(0, nullptr, 0);
    Eigen::Vector2f pixel;
    // Unlike the pinhole copy above, which returns its pixels unchanged, a plain normalized model
    // refuses both image conversions.
    EXPECT_DEATH(normalized->modelToImagePixel(Eigen::Vector2f(1, 2), pixel), "^Velmora ERROR: not implemented\n$");
    EXPECT_DEATH(normalized->imageToModelPixel(Eigen::Vector2f(1, 2), pixel), "^Velmora ERROR: not implemented\n$");

    slam::Camera withoutModel;
    slam::Camera destination;
    EXPECT_DEATH(withoutModel.copyTo(destination), "^Velmora ERROR: x:[0-9]+\n$");
}

} // namespace

} // namespace test_camera
