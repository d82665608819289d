#ifndef VELMORA_WRAPPERS_OAK_DEVICE_CALIBRATION_HPP
#define VELMORA_WRAPPERS_OAK_DEVICE_CALIBRATION_HPP

// The calibration stored on a depthai device, turned into the engine's
// calibration.json text when a session starts, with what the session needs
// besides: the colour camera's pose relative to the primary camera, its
// intrinsics and distortion, and the picture sizes.
//
// The device holds no IMU-to-camera transform: it comes from the Pipeline's
// imuToCameraLeft when that is set (its element [3][3] is not zero), else
// from a table of board types by the board name the device reports.
//
// Every device call is a Python call (depthai_calls.hpp) made with the
// interpreter lock held by the caller; an error raised there propagates as
// that Python error. What the device returns is checked before use: a
// matrix must be a sequence of rows of numbers of the expected shape, and
// every number finite as a 32-bit float; otherwise a runtime error
// "Velmora SDK:  error: ..." names the call. An element that is not a
// number is pybind11::cast_error, naming the call too. The resolution
// errors are those of sensor_resolution.hpp.

#include "configuration.hpp"

#include <velmora/types.hpp>

#include <Eigen/Core>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace velmora {
namespace daiPlugin {

struct ImageSize {
    int width = 0;
    int height = 0;
};

struct DeviceCalibration {
    // calibration.json: "cameras" (the tracking cameras, primary first),
    // "auxiliary" (the colour camera, unless it tracks) and "imuToGnss"
    // (when configured), as one line without whitespace.
    std::string calibrationJson;
    // Colour camera to primary camera, translation in metres; the identity
    // when the colour camera is the tracking camera.
    Eigen::Matrix4d colorToPrimary = Eigen::Matrix4d::Identity();
    // [[fx, 0, ppx], [0, fy, ppy], [0, 0, 1]] at colorSize.
    Eigen::Matrix3d colorIntrinsics = Eigen::Matrix3d::Identity();
    // As the device returns them.
    std::vector<float> colorDistortion;
    ImageSize monoSize;
    // The depthai sensor resolution values, as paths below the depthai
    // module (for depthaiValue), so that the record holds no Python object.
    std::string monoResolution;
    ImageSize colorSensorSize;
    std::string colorResolution;
    // The colour preview size when the colour camera tracks, else the
    // colour sensor's size.
    ImageSize colorSize;
    // Depth picture units to metres.
    double depthScale = 0.001;
};

// Reads the device's calibration (device.readCalibration()) for a session
// with this configuration. imuToCameraLeft is the Pipeline's.
DeviceCalibration convertDeviceCalibration(const Configuration &configuration, const Matrix4d &imuToCameraLeft,
    const pybind11::object &device);

} // namespace daiPlugin
} // namespace velmora

#endif
