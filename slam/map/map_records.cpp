/*
 * Turns one depth measurement into a map position by taking a pixel through the camera's ray, the
 * camera and the key frame.
 */
#include "slam/map/map_records.hpp"

#include "core/util/logging.hpp"
#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"

namespace slam {
namespace {

// Assertion code of an observation unprojected without key points.
constexpr int NO_KEY_POINTS_ASSERTION = 17;

} // namespace

bool KeyFrameObservation::unprojectWithDepth(
    const util::SE3 &keyFramePose, const Map &map, Eigen::Vector3d &out) const {
    if (depth < 0) return false;
    if (keyPoints.empty()) util::fatal("x:%d", NO_KEY_POINTS_ASSERTION);
    const KeyPoint &keyPoint = keyPoints.front();
    const Camera &camera = map.getCamera(keyPoint.cameraId);
    VELMORA_ASSERT(camera.model != nullptr);
    Eigen::Vector3d ray;
    if (!camera.model->pixelToRay(Eigen::Vector2f(keyPoint.x, keyPoint.y), ray)) return false;
    const Eigen::Vector3d inCamera = double(depth) * ray;
    // out is written here and nowhere earlier, after each refusal, so a caller can pass a live
    // position and keep its old value when the result is false.
    out = keyFramePose.transformPoint(camera.keyFrameToCamera.inverse().transformPoint(inCamera));
    return true;
}

} // namespace slam
