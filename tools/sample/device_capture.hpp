#ifndef VELMORA_TOOLS_SAMPLE_DEVICE_CAPTURE_HPP
#define VELMORA_TOOLS_SAMPLE_DEVICE_CAPTURE_HPP

// The rig of the sample's device capture: the textured room as a stereo
// depth camera of the OAK-D Series 2 kind sees it. Two grey mono cameras
// (left on socket CAM_B, right on CAM_C, 7.5 cm apart, neither exactly
// parallel to the other nor free of lens distortion, as a real pair leaves
// the factory) and a colour camera between them (CAM_A) whose pictures have
// the size of the device's colour preview. The IMU sits where the device's
// board table puts it: imuToCamera of the left camera is the "OAK-D-S2"
// matrix, so a plugin reading the board name finds the true extrinsics.
//
// The device calibration is written in the device's own units: intrinsics
// at each sensor's full resolution (mono 1280 x 800, colour 1920 x 1080;
// scaled to a smaller image by the ratio of widths and of heights), the 14
// coefficients of OpenCV's distortion model and camera-to-camera extrinsics
// with translations in centimetres.

#include "synthetic/scene_renderer.hpp"

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace sample {

// The mono resolutions of the device: "400p" (640 x 400) and "800p"
// (1280 x 800).
bool isDeviceResolution(const std::string &resolution);

struct DeviceRig {
    velmora_test::RigCamera left;
    velmora_test::RigCamera right;
    // At the colour preview size that goes with the mono resolution:
    // 640 x 360 for 400p, 1280 x 720 for 800p.
    velmora_test::RigCamera color;
};

// The rig at a mono resolution; an unknown one is std::invalid_argument.
DeviceRig makeDeviceRig(const std::string &resolution);

// IMU to left camera of an "OAK-D-S2" board; also the body-to-IMU mounting
// of the device capture's trajectory, whose body frame is the left camera's.
Eigen::Matrix4d deviceImuToLeftCamera();

// The board name written into the device calibration.
extern const char *const kDeviceBoardName;

// device_calibration.json: {"boardName", "cameras": [{"socket", "width",
// "height", "intrinsics" (3 x 3), "distortionCoefficients" (14),
// "extrinsics": {"toSocket", "rotation" (3 x 3), "translation" (cm)}}]},
// the colour camera's extrinsics going to the left camera, the left's to the
// right; the right camera has none.
std::string deviceCalibrationJson(const DeviceRig &rig);

// Writes "<folder>/<8-digit number>.png" from an 8-bit RGB (CV_8UC3, red
// first) or a 16-bit grey (CV_16UC1) picture; an error text, empty on success.
std::string writeDevicePng(const std::filesystem::path &folder, int number, const cv::Mat &image);

} // namespace sample

#endif
