#ifndef VELMORA_TESTS_TRACKER_SUPPORT_CAMERA_CHECKS_HPP
#define VELMORA_TESTS_TRACKER_SUPPORT_CAMERA_CHECKS_HPP

// Checks shared by the camera model tests.

#include "tracker/camera/camera.hpp"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace camera_test {

tracker::CameraModelParameters parameters(double fx, double fy, double ppx, double ppy, int model,
    std::vector<double> coefficients = {}, float fieldOfView = 180);

struct RoundTripStats {
    int accepted = 0; // pixels that unprojected
    int refused = 0;  // pixels that pixelToRay refused
    double worstPixelError = 0;
};

// Unprojects a step x step grid of pixels covering the image and projects
// every accepted ray back; records failures (non-unit ray, refused
// projection, pixel error above the tolerance) as test failures.
// Undistorted pinhole with fx = fy = f and the principal point at the image
// centre.
std::shared_ptr<const tracker::Camera> centredPinhole(double f, int width, int height);

RoundTripStats checkRoundTripGrid(const tracker::Camera &camera, int step, double tolerance);

// Compares the analytic 2x3 Jacobian of rayToPixel with central differences
// at the given ray (scaled to a non-unit length on purpose).
void checkJacobian(const tracker::Camera &camera, const Eigen::Vector3d &ray, double tolerance);

} // namespace camera_test

#endif
