/*
 * Builds cameras for the camera model tests and holds a projection up against its own inverse and
 * its own derivative. The grid check goes from pixel to ray and back, failing the running test on
 * a mismatch and also returning its counts. The Jacobian check starts from a ray instead and
 * returns void, which gtest's ASSERT macros require.
 */
#include "camera_checks.hpp"

#include <cmath>

namespace camera_test {

tracker::CameraModelParameters parameters(double fx, double fy, double ppx, double ppy, int model,
    std::vector<double> coefficients, float fieldOfView) {
    tracker::CameraModelParameters p;
    p.focalLengthX = fx;
    p.focalLengthY = fy;
    p.principalPointX = ppx;
    p.principalPointY = ppy;
    p.model = model;
    p.distortionCoefficients = std::move(coefficients);
    p.fieldOfView = fieldOfView;
    return p;
}

RoundTripStats checkRoundTripGrid(const tracker::Camera &camera, int step, double tolerance) {
    int width = 0, height = 0;
    camera.getImageSize(width, height);
    RoundTripStats stats;
    for (int y = 0; y < height; y += step) {
        for (int x = 0; x < width; x += step) {
            // Unequal fractions keep the samples off whole pixels yet inside the image: x stays at
            // or below width - 0.75, y at or below height - 0.25.
            const Eigen::Vector2d pixel(x + 0.25, y + 0.75);
            Eigen::Vector3d ray;
            if (!camera.pixelToRay(pixel, ray)) {
                // A refusal is only counted, so a caller that expects full coverage has to test
                // the counts itself.
                ++stats.refused;
                continue;
            }
            ++stats.accepted;
            EXPECT_NEAR(ray.norm(), 1.0, 1e-9) << "pixel " << pixel.transpose();
            // Starts far outside the image, so a projection that reports success without writing a
            // pixel shows up as a huge error.
            Eigen::Vector2d back(-1e9, -1e9);
            // Any positive length must project the same way.
            const bool projected = camera.rayToPixel(2.5 * ray, back);
            EXPECT_TRUE(projected) << "pixel " << pixel.transpose() << " ray " << ray.transpose();
            if (!projected) continue;
            const double error = (back - pixel).norm();
            stats.worstPixelError = std::max(stats.worstPixelError, error);
            EXPECT_LT(error, tolerance) << "pixel " << pixel.transpose() << " came back as " << back.transpose();
        }
    }
    return stats;
}

void checkJacobian(const tracker::Camera &camera, const Eigen::Vector3d &ray, double tolerance) {
    Eigen::Vector2d pixel;
    Eigen::Matrix<double, 2, 3> analytic;
    ASSERT_TRUE(camera.rayToPixel(ray, pixel, &analytic));
    Eigen::Vector2d pixelWithout;
    ASSERT_TRUE(camera.rayToPixel(ray, pixelWithout));
    EXPECT_EQ(pixel, pixelWithout) << "asking for the Jacobian changed the pixel";
    // The step grows with the ray, which keeps the relative disturbance the same: a ray of length
    // 2 is moved by 2e-6 each way.
    const double h = 1e-6 * ray.norm();
    for (int i = 0; i < 3; ++i) {
        Eigen::Vector3d plus = ray, minus = ray;
        plus(i) += h;
        minus(i) -= h;
        Eigen::Vector2d pixelPlus, pixelMinus;
        ASSERT_TRUE(camera.rayToPixel(plus, pixelPlus));
        ASSERT_TRUE(camera.rayToPixel(minus, pixelMinus));
        const Eigen::Vector2d numeric = (pixelPlus - pixelMinus) / (2 * h);
        EXPECT_NEAR(analytic(0, i), numeric.x(), tolerance) << "d pixel.x / d ray(" << i << ") at " << ray.transpose();
        EXPECT_NEAR(analytic(1, i), numeric.y(), tolerance) << "d pixel.y / d ray(" << i << ") at " << ray.transpose();
    }
}

std::shared_ptr<const tracker::Camera> centredPinhole(double f, int width, int height) {
    return tracker::Camera::create(
        parameters(f, f, width / 2.0, height / 2.0, static_cast<int>(tracker::CameraModel::PINHOLE)), width, height);
}

} // namespace camera_test
