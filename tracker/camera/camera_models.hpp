#ifndef VELMORA_TRACKER_CAMERA_CAMERA_MODELS_HPP
#define VELMORA_TRACKER_CAMERA_CAMERA_MODELS_HPP

// Per-model factories behind tracker::Camera::create. Each model's class is
// private to its own source file.

#include "tracker/camera/camera.hpp"

#include <memory>

namespace tracker {

std::unique_ptr<Camera> createPinholeCamera(const CameraModelParameters &parameters, int width, int height,
    const Eigen::Matrix3d *rectification);
// FisheyeCamera, or FullKannalaBrandtCamera for exactly 18 coefficients.
std::unique_ptr<Camera> createKannalaBrandtCamera(const CameraModelParameters &parameters, int width, int height,
    const Eigen::Matrix3d *rectification);
std::unique_ptr<Camera> createBrownConradyCamera(const CameraModelParameters &parameters, int width, int height,
    const Eigen::Matrix3d *rectification);
std::unique_ptr<Camera> createCylindricalCamera(const CameraModelParameters &parameters, int width, int height,
    const Eigen::Matrix3d *rectification);
std::unique_ptr<Camera> createOmnidirCamera(const CameraModelParameters &parameters, int width, int height,
    const Eigen::Matrix3d *rectification);

} // namespace tracker

#endif
