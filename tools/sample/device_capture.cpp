#include "sample/device_capture.hpp"

#include "sample/png_file.hpp"

#include "tracker/camera/camera.hpp"

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace sample {

namespace {

constexpr double kDegree = M_PI / 180.0;

// Full sensor sizes, to which the device calibration refers its intrinsics.
constexpr int kMonoSensorWidth = 1280;
constexpr int kMonoSensorHeight = 800;
constexpr int kColorSensorWidth = 1920;
constexpr int kColorSensorHeight = 1080;

// One camera at the 400p sizes: intrinsics and OpenCV's rational model
// (k1, k2, p1, p2, k3, k4, k5, k6). Focal lengths of an 80 degree (mono) and
// a 69 degree (colour) horizontal view.
struct CameraDesign {
    int width;
    int height;
    double fx, fy, cx, cy;
    std::vector<double> distortion;
};

const CameraDesign kLeft{640, 400, 380.0, 379.4, 321.3, 197.8, {-0.042, 0.011, 0.0004, -0.0003, -0.0015, 0, 0, 0}};
const CameraDesign kRight{640, 400, 381.6, 381.1, 317.4, 201.9, {-0.038, 0.009, -0.0002, 0.0005, -0.001, 0, 0, 0}};
const CameraDesign kColor{640, 360, 467.3, 467.0, 318.2, 181.6, {0.021, -0.048, 0.0003, 0.0002, 0.012, 0, 0, 0}};

// A transform from small rotations about x, y, z (degrees, applied in that
// order) and a translation (metres).
Eigen::Matrix4d smallTransform(double rx, double ry, double rz, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
    transform.topLeftCorner<3, 3>() = (Eigen::AngleAxisd(rz * kDegree, Eigen::Vector3d::UnitZ()) *
        Eigen::AngleAxisd(ry * kDegree, Eigen::Vector3d::UnitY()) *
        Eigen::AngleAxisd(rx * kDegree, Eigen::Vector3d::UnitX()))
                                          .toRotationMatrix();
    transform.block<3, 1>(0, 3) = translation;
    return transform;
}

// Left camera to right camera: the right one 7.5 cm to the right, turned by
// a few tenths of a degree, as a factory-calibrated pair is.
Eigen::Matrix4d leftToRight() {
    return smallTransform(0.14, -0.22, 0.10, Eigen::Vector3d(-0.0750, 0.0002, -0.0003));
}

// Left camera to colour camera: the colour camera half way to the right one.
Eigen::Matrix4d leftToColor() {
    return smallTransform(-0.25, 0.35, -0.20, Eigen::Vector3d(-0.0375, -0.0010, 0.0005));
}

velmora_test::RigCamera makeCamera(const CameraDesign &design, double scale, const Eigen::Matrix4d &imuToCamera) {
    tracker::CameraModelParameters parameters;
    parameters.focalLengthX = design.fx * scale;
    parameters.focalLengthY = design.fy * scale;
    parameters.principalPointX = design.cx * scale;
    parameters.principalPointY = design.cy * scale;
    parameters.model = static_cast<int>(tracker::CameraModel::BROWN_CONRADY);
    parameters.distortionCoefficients = design.distortion;
    velmora_test::RigCamera camera;
    camera.width = static_cast<int>(std::lround(design.width * scale));
    camera.height = static_cast<int>(std::lround(design.height * scale));
    camera.camera = tracker::Camera::create(parameters, camera.width, camera.height);
    camera.imuToCamera = imuToCamera;
    return camera;
}

nlohmann::json matrixJson(const Eigen::Matrix3d &matrix) {
    nlohmann::json rows = nlohmann::json::array();
    for (int r = 0; r < 3; ++r) rows.push_back({matrix(r, 0), matrix(r, 1), matrix(r, 2)});
    return rows;
}

// One camera of the device calibration: intrinsics scaled to the sensor's
// full size, the 8 rational-model coefficients followed by six zeros (the
// thin-prism and tilt terms of OpenCV's 14), and the extrinsics to `to`.
nlohmann::json deviceCamera(const char *socket, const velmora_test::RigCamera &camera, int sensorWidth,
    int sensorHeight, const velmora_test::RigCamera *to, const char *toSocket) {
    const tracker::CameraModelParameters p = camera.camera->getParameters();
    const double sx = static_cast<double>(sensorWidth) / camera.width;
    const double sy = static_cast<double>(sensorHeight) / camera.height;
    Eigen::Matrix3d intrinsics = Eigen::Matrix3d::Identity();
    intrinsics(0, 0) = p.focalLengthX * sx;
    intrinsics(1, 1) = p.focalLengthY * sy;
    intrinsics(0, 2) = p.principalPointX * sx;
    intrinsics(1, 2) = p.principalPointY * sy;
    std::vector<double> coefficients = p.distortionCoefficients;
    coefficients.resize(14, 0.0);
    nlohmann::json entry = {{"socket", socket}, {"width", sensorWidth}, {"height", sensorHeight},
        {"intrinsics", matrixJson(intrinsics)}, {"distortionCoefficients", coefficients}};
    if (to) {
        const Eigen::Matrix4d cameraToCamera = to->imuToCamera * camera.imuToCamera.inverse();
        const Eigen::Vector3d centimetres = 100.0 * cameraToCamera.block<3, 1>(0, 3);
        entry["extrinsics"] = {{"toSocket", toSocket}, {"rotation", matrixJson(cameraToCamera.topLeftCorner<3, 3>())},
            {"translation", {centimetres.x(), centimetres.y(), centimetres.z()}}};
    }
    return entry;
}

} // namespace

const char *const kDeviceBoardName = "OAK-D-S2";

bool isDeviceResolution(const std::string &resolution) {
    return resolution == "400p" || resolution == "800p";
}

Eigen::Matrix4d deviceImuToLeftCamera() {
    Eigen::Matrix4d imuToLeft;
    imuToLeft << 0, 1, 0, 0.052,
        1, 0, 0, 0.013662,
        0, 0, -1, 0.0025,
        0, 0, 0, 1;
    return imuToLeft;
}

DeviceRig makeDeviceRig(const std::string &resolution) {
    if (!isDeviceResolution(resolution)) throw std::invalid_argument("unknown device resolution " + resolution);
    const double scale = resolution == "800p" ? 2.0 : 1.0;
    const Eigen::Matrix4d imuToLeft = deviceImuToLeftCamera();
    DeviceRig rig;
    rig.left = makeCamera(kLeft, scale, imuToLeft);
    rig.right = makeCamera(kRight, scale, leftToRight() * imuToLeft);
    rig.color = makeCamera(kColor, scale, leftToColor() * imuToLeft);
    return rig;
}

std::string deviceCalibrationJson(const DeviceRig &rig) {
    nlohmann::json cameras = nlohmann::json::array();
    cameras.push_back(deviceCamera("CAM_A", rig.color, kColorSensorWidth, kColorSensorHeight, &rig.left, "CAM_B"));
    cameras.push_back(deviceCamera("CAM_B", rig.left, kMonoSensorWidth, kMonoSensorHeight, &rig.right, "CAM_C"));
    cameras.push_back(deviceCamera("CAM_C", rig.right, kMonoSensorWidth, kMonoSensorHeight, nullptr, nullptr));
    const nlohmann::json calibration = {{"boardName", kDeviceBoardName}, {"cameras", cameras}};
    // Full precision, so that composing the extrinsics gives back the rig's
    // transforms to rounding.
    return calibration.dump(2) + "\n";
}

std::string writeDevicePng(const std::filesystem::path &folder, int number, const cv::Mat &image) {
    char name[32];
    std::snprintf(name, sizeof(name), "%08d.png", number);
    const std::string path = (folder / name).string();
    if (image.type() != CV_8UC3 && image.type() != CV_16UC1) {
        return "cannot write " + path + ": not an RGB or 16-bit grey picture";
    }
    return writePngFile(path, image);
}

} // namespace sample
