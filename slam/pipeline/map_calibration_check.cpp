/*
 * Matches the cameras of a loaded map with the running ones by position and throws at the first
 * quantity that differs too much. Focal lengths and principal point are compared per camera, then
 * the baseline once from the first two cameras of both sides. A normal return means that no
 * compared value was out of tolerance; the map is only read.
 */
#include "slam/pipeline/map_calibration_check.hpp"

#include "slam/map/map.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"

#include <Eigen/Core>
#include <Eigen/LU>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace slam {
namespace {

// Cameras of a loaded map start at this id (the map file's reader moves them
// there).
constexpr int kLoadedCameraIds = 1000000;
// Below this a baseline difference is calibration noise whatever the
// baseline.
constexpr double kBaselineFloorMetres = 0.002;

// The format must take exactly one double; text beyond 63 characters is cut off.
std::string number(double value, const char *format) {
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

[[noreturn]] void refuse(const std::string &path, const std::string &what, const std::string &inMap,
    const std::string &running) {
    throw std::invalid_argument("the map " + path + " was made with another camera calibration: " + what + " " +
                                inMap + " in the map, " + running +
                                " in the running calibration; make a new map with this calibration");
}

} // namespace

void checkLoadedMapCalibration(
    const Map &map, const std::vector<tracker::Frame *> &trackingFrames, const std::string &path) {
    // The position in this list, not the id, pairs a stored camera with a tracking frame.
    std::vector<const Camera *> stored;
    for (const auto &[id, camera] : map.cameras()) {
        if (id >= kLoadedCameraIds) stored.push_back(&camera);
    }
    for (std::size_t i = 0; i < stored.size() && i < trackingFrames.size(); ++i) {
        // Without a calibration, only the baseline check below can still refuse this camera.
        if (!stored[i]->calibration) continue;
        const Camera::Calibration &inMap = *stored[i]->calibration;
        const tracker::CameraModelParameters running = trackingFrames[i]->camera->getParameters();
        const std::string camera = "camera " + std::to_string(i) + " ";
        const std::pair<double, double> focalLengths[] = {
            {inMap.focalLengthX, running.focalLengthX}, {inMap.focalLengthY, running.focalLengthY}};
        for (const auto &[mapValue, runningValue] : focalLengths) {
            // Relative to the running value: at 500 px the limit is 10 px, so 509 passes and 511
            // is refused.
            if (std::abs(mapValue - runningValue) > kMapCalibrationTolerance * std::abs(runningValue)) {
                refuse(path, camera + "focal length", number(mapValue, "%.1f px"), number(runningValue, "%.1f px"));
            }
        }
        const Eigen::Vector2d mapCentre(inMap.principalPointX, inMap.principalPointY);
        const Eigen::Vector2d runningCentre(running.principalPointX, running.principalPointY);
        // The shift is a straight-line distance: with a focal length of 500 px, offsets of 6 and 9
        // px give about 10.8 px and exceed the limit of 10.
        if ((mapCentre - runningCentre).norm() > kMapCalibrationTolerance * std::abs(running.focalLengthX)) {
            refuse(path, camera + "principal point",
                number(mapCentre.x(), "(%.1f") + number(mapCentre.y(), ", %.1f) px"),
                number(runningCentre.x(), "(%.1f") + number(runningCentre.y(), ", %.1f) px"));
        }
    }
    if (stored.size() >= 2 && trackingFrames.size() >= 2) {
        // keyFrameToCamera of the first camera is the identity: the second
        // camera's translation is the baseline.
        const double inMap = (stored[1]->keyFrameToCamera * stored[0]->keyFrameToCamera.inverse()).t.norm();
        const Eigen::Matrix4d firstToSecond =
            trackingFrames[1]->getImuToCamera() * trackingFrames[0]->getImuToCamera().inverse();
        const double running = firstToSecond.block<3, 1>(0, 3).norm();
        // The floor rules for baselines under 0.1 m: at 0.06 m, 2 percent is 0.0012 m, so 0.002 m
        // is allowed; at 0.2 m the limit is 0.004 m.
        const double allowed = std::max(kBaselineFloorMetres, kMapCalibrationTolerance * running);
        if (std::abs(inMap - running) > allowed) {
            refuse(path, "stereo baseline", number(100.0 * inMap, "%.2f cm"), number(100.0 * running, "%.2f cm"));
        }
    }
}

} // namespace slam
