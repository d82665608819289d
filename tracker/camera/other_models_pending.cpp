/*
 * Each factory here stands in for one camera model by passing the requested model number to
 * util::fatal, so no camera object is built. The size and rectification parameters stay unnamed
 * because nothing reads them.
 */
#include "core/util/logging.hpp"
#include "tracker/camera/camera_models.hpp"

// Models still being written; they refuse clearly instead of misbehaving.
namespace tracker {

// The body has no return statement, so it depends on util::fatal not coming back.
std::unique_ptr<Camera> createKannalaBrandtCamera(const CameraModelParameters &p, int, int, const Eigen::Matrix3d *) {
    util::fatal("camera model %d is not implemented yet", p.model);
}
std::unique_ptr<Camera> createBrownConradyCamera(const CameraModelParameters &p, int, int, const Eigen::Matrix3d *) {
    util::fatal("camera model %d is not implemented yet", p.model);
}
std::unique_ptr<Camera> createCylindricalCamera(const CameraModelParameters &p, int, int, const Eigen::Matrix3d *) {
    util::fatal("camera model %d is not implemented yet", p.model);
}
std::unique_ptr<Camera> createOmnidirCamera(const CameraModelParameters &p, int, int, const Eigen::Matrix3d *) {
    util::fatal("camera model %d is not implemented yet", p.model);
}

} // namespace tracker
