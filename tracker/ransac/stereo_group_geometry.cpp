/*
 * Provides the camera lookup, the relative transform of a pair and the triangulation that the
 * RANSAC stages build on.
 */
#include "tracker/ransac/stereo_group_geometry.hpp"

#include <Eigen/LU>

#include "core/util/logging.hpp"
#include "tracker/geometry/triangulation.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"

namespace tracker {

const Camera &cameraOf(const Frame &frame) {
    VELMORA_ASSERT(frame.camera != nullptr);
    return *frame.camera;
}

Eigen::Matrix4d secondToFirstCamera(const Frame &frameA, const Frame &frameB) {
    // Goes from camera B to the IMU by the inverse, then from the IMU to camera A.
    return frameA.getImuToCamera() * frameB.getImuToCamera().inverse();
}

bool triangulateStereoPixels(const Frame &frameA, const Frame &frameB, const Eigen::Matrix4d &bToA,
    const Feature::Point &pixelA, const Feature::Point &pixelB, Eigen::Vector3d &point) {
    Eigen::Vector2d normalizedA;
    Eigen::Vector2d normalizedB;
    if (!cameraOf(frameA).pixelToNormalized(toVector(pixelA), normalizedA)) return false;
    if (!cameraOf(frameB).pixelToNormalized(toVector(pixelB), normalizedB)) return false;
    Eigen::Vector3d inverseDepth;
    if (!odometry::triangulateStereoPoint(normalizedA, normalizedB, bToA, inverseDepth)) return false;
    // The triangulation yields (x/z, y/z, 1/z). For (0.1, -0.2, 0.5) the depth is 2 and the point
    // is (0.2, -0.4, 2).
    const double depth = 1.0 / inverseDepth.z();
    // Written as a negation so that NaN is rejected along with negative depths.
    if (!(depth > 0)) return false;
    point = Eigen::Vector3d(inverseDepth.x() * depth, inverseDepth.y() * depth, depth);
    return true;
}

} // namespace tracker
