/*
 * Tests an estimator that explains ray correspondences between two views by one rotation. Random
 * rays are turned by a known rotation, some are disturbed or replaced, and the mask (1 for an
 * inlier, 4 for an outlier) and the inlier count are compared with what the construction implies.
 * The random engine belongs to each test and is passed by reference, so its state afterwards also
 * shows how many draws the estimator took.
 */
#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "codegen/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/ransac/rot_ransac.hpp"

namespace test_rot_ransac {

namespace {

using tracker::Feature;

// Pixel (x, y) is the direction at azimuth x and elevation y, in degrees, so
// tests can place rays at exact angles, including behind the camera.
class SphericalCamera : public tracker::Camera {
public:
    // Azimuth turns from +z towards +x and elevation lifts towards +y: (0, 0) gives (0, 0, 1) and
    // (90, 0) gives (1, 0, 0). The result has unit length.
    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override {
        const double az = pixel.x() * M_PI / 180.0;
        const double el = pixel.y() * M_PI / 180.0;
        ray = Eigen::Vector3d(std::cos(el) * std::sin(az), std::sin(el), std::cos(el) * std::cos(az));
        return true;
    }
    bool isValidPixel(const Eigen::Vector2d &) const override { return true; }
    // The ray is normalised first because asin needs the y of a unit vector. atan2 keeps the sign
    // of z, so directions behind the camera get azimuths beyond 90 degrees. The matrix argument is
    // ignored.
    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel, Eigen::Matrix<double, 2, 3> *) const override {
        const Eigen::Vector3d r = ray.normalized();
        pixel = Eigen::Vector2d(std::atan2(r.x(), r.z()), std::asin(r.y())) * 180.0 / M_PI;
        return true;
    }
    double getFocalLength() const override { return 1; }
    void getImageSize(int &width, int &height) const override { width = height = 360; }
    tracker::CameraModelParameters getParameters() const override { return {}; }
    Eigen::Matrix3d getRectification() const override { return Eigen::Matrix3d::Identity(); }
};

Feature::Point toPoint(const Eigen::Vector2d &p) { return {static_cast<float>(p.x()), static_cast<float>(p.y())}; }

struct Correspondences {
    std::vector<Feature::Point> previous;
    std::vector<Feature::Point> current;
};

// Rays spread over the front hemisphere, each carried by `rotation`.
Correspondences rotated(const tracker::Camera &camera, const Eigen::Matrix3d &rotation, int count, unsigned seed) {
    std::mt19937 engine(seed);
    Correspondences c;
    for (int i = 0; i < count; ++i) {
        // Steps of a tenth of a degree, azimuth -30.0 to 29.9 and elevation -20.0 to 19.9. An
        // engine output of 1234 gives 1234 % 600 = 34, hence azimuth -26.6.
        const Eigen::Vector2d p(static_cast<double>(engine() % 600) / 10.0 - 30.0,
            static_cast<double>(engine() % 400) / 10.0 - 20.0);
        Eigen::Vector3d ray;
        camera.pixelToRay(p, ray);
        Eigen::Vector2d q;
        camera.rayToPixel(rotation * ray, q);
        c.previous.push_back(toPoint(p));
        c.current.push_back(toPoint(q));
    }
    return c;
}

class RotRansacTest : public ::testing::Test {
protected:
    // Creates a new estimator on each call, so a change a test makes to `parameters` takes effect
    // in its next run. The mask must be sized to the correspondences beforehand; it starts at 0,
    // which is neither of the expected values.
    std::vector<std::int32_t> run(const Correspondences &c, std::size_t &inliers, std::mt19937 &engine) {
        auto ransac = tracker::RotRansac::create(parameters);
        std::vector<std::int32_t> mask(c.previous.size(), 0);
        ransac->estimate(c.previous, c.current, camera, camera, mask, inliers, engine);
        return mask;
    }
    odometry::Parameters parameters;
    SphericalCamera camera;
    // 0.05 rad is about 2.9 degrees, far above the 0.1 degree threshold, so the identity cannot
    // pass as a solution.
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.2, 1.0, 0.1).normalized()).toRotationMatrix();
};

TEST_F(RotRansacTest, SeparatesOutliersOfAPureRotation) {
    Correspondences c = rotated(camera, rotation, 60, 3);
    std::vector<bool> outlier(60, false);
    // Marks 0, 5, ..., 55: 12 outliers, which leaves the 48 inliers expected below.
    for (int i = 0; i < 60; i += 5) {
        c.current[i].x += 2.0f; // two degrees off
        outlier[i] = true;
    }
    std::mt19937 engine(4649);
    std::size_t inliers = 0;
    const auto mask = run(c, inliers, engine);
    EXPECT_EQ(inliers, 48u);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(mask[i], outlier[i] ? 4 : 1) << i;
}

TEST_F(RotRansacTest, ThresholdIsTheAngleBetweenRotatedAndCurrentRay) {
    // Identity rotation for the bulk; probes just inside and outside 0.1 deg,
    // and one reversed ray.
    Correspondences c = rotated(camera, Eigen::Matrix3d::Identity(), 20, 5);
    // The probes get indices 20, 21 and 22. At elevation 0 a pixel difference is the angle itself,
    // so 0.08 and 0.12 degrees lie just either side of the threshold.
    c.previous.push_back({10.0f, 0.0f});
    c.current.push_back({10.08f, 0.0f});
    c.previous.push_back({-5.0f, 0.0f});
    c.current.push_back({-5.0f, 0.12f});
    c.previous.push_back({0.0f, 0.0f});
    // Opposite rays have an angle of 180 degrees, whose sine is 0; a test on the sine alone would
    // accept this pair.
    c.current.push_back({180.0f, 0.0f});
    std::mt19937 engine(1);
    std::size_t inliers = 0;
    const auto mask = run(c, inliers, engine);
    EXPECT_EQ(inliers, 21u);
    EXPECT_EQ(mask[20], 1);
    EXPECT_EQ(mask[21], 4);
    EXPECT_EQ(mask[22], 4);
}

TEST_F(RotRansacTest, StopsAtTheFirstSampleThatExplainsEverything) {
    // Two consistent correspondences: the loop ends at the first draw with
    // a != b, having taken two engine outputs per iteration.
    const Correspondences c = rotated(camera, rotation, 2, 7);
    std::mt19937 engine(11);
    std::mt19937 reference(11);
    int draws = 0;
    // Replays the estimator's draws on a twin engine. Outputs 7 and 9 would both pick index 1 and
    // be rejected, since a rotation needs two different rays; 4 and 3 would then pick 0 and 1 and
    // end the loop with draws = 4.
    while (true) {
        const auto a = reference() % 2;
        const auto b = reference() % 2;
        draws += 2;
        if (a != b) break;
    }
    std::size_t inliers = 0;
    const auto mask = run(c, inliers, engine);
    EXPECT_EQ(inliers, 2u);
    EXPECT_EQ(mask, (std::vector<std::int32_t>{1, 1}));
    std::mt19937 expected(11);
    expected.discard(draws);
    // Engines compare by their whole state, so one draw too many or too few fails.
    EXPECT_EQ(engine, expected);
}

TEST_F(RotRansacTest, InitialSampleDecidesWithoutIterations) {
    // Correspondences 0 and 1 follow one rotation, the rest another: with no
    // iterations the initial sample (0, 1) wins, otherwise the majority.
    Correspondences c = rotated(camera, rotation.transpose(), 2, 13);
    const Correspondences rest = rotated(camera, rotation, 8, 17);
    c.previous.insert(c.previous.end(), rest.previous.begin(), rest.previous.end());
    c.current.insert(c.current.end(), rest.current.begin(), rest.current.end());
    const std::vector<std::int32_t> firstTwo = {1, 1, 4, 4, 4, 4, 4, 4, 4, 4};
    const std::vector<std::int32_t> majority = {4, 4, 1, 1, 1, 1, 1, 1, 1, 1};

    std::size_t inliers = 0;
    std::mt19937 engine(5);
    EXPECT_EQ(run(c, inliers, engine), majority);
    EXPECT_EQ(inliers, 8u);

    parameters.tracker.rotationRansacIterations = 0;
    std::mt19937 untouched(5);
    EXPECT_EQ(run(c, inliers, untouched), firstTwo);
    EXPECT_EQ(inliers, 2u);
    // The initial sample is fixed, so without iterations the engine must not advance at all.
    EXPECT_EQ(untouched, std::mt19937(5));
}

TEST_F(RotRansacTest, UnprojectableRaysAreOutliersAndRunsRepeat) {
    Correspondences c = rotated(camera, rotation, 30, 19);
    // The NaN spreads into the ray while pixelToRay still returns true, so the estimator gets no
    // warning from the return value.
    c.current[4].x = std::nanf("");
    std::size_t first = 0;
    std::size_t second = 0;
    std::mt19937 engine1(8);
    std::mt19937 engine2(8);
    const auto mask1 = run(c, first, engine1);
    const auto mask2 = run(c, second, engine2);
    EXPECT_EQ(mask1[4], 4);
    EXPECT_EQ(first, 29u);
    EXPECT_EQ(mask1, mask2);
    // Equal masks and equal engine states together show that the result depends on the passed
    // engine and not on state kept between runs.
    EXPECT_EQ(engine1, engine2);
}

} // namespace

} // namespace test_rot_ransac
