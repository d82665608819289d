// Arbitrary bytes as a calibration.json text, taken as far as an engine takes
// it before its first frame. The reader and the build's check must either
// refuse the text with an exception or accept a document that keeps its
// promises: camera model numbers the camera factory knows, lidars of distinct
// models; and then the engine's calibration object, every camera model (at
// the calibrated width or 640 pixels, with the principal point the engine
// would use) and the inverse transforms of the output assembly must come out
// without an abort and finite. Any crash, sanitizer report, other exception
// or broken promise is a finding.

#include "api/calibration.hpp"
#include "api/calibration_json.hpp"
#include "codegen/parameters.hpp"
#include "tracker/camera/camera.hpp"

#include <Eigen/LU>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void checkDocument(const api::CalibrationDocument &document) {
    for (const api::CameraCalibration &camera : document.cameras) {
        const int model = camera.modelParameters.model;
        check(model == 0 || model == 1 || model == 2 || model == 4);
        check(camera.modelParameters.fieldOfView == 180.0f);
    }
    for (size_t i = 0; i < document.lidars.size(); ++i) {
        for (size_t j = 0; j < i; ++j) check(document.lidars[i].model != document.lidars[j].model);
    }
    if (document.wideAngle) {
        bool wideCamera = false;
        for (size_t i = 0; i < document.cameras.size() && i < 2; ++i) {
            wideCamera = wideCamera || document.cameras[i].modelParameters.model == 1
                || document.cameras[i].modelParameters.model == 4;
        }
        check(wideCamera);
    }
}

// What the engine makes of an accepted document before its first frame.
void useDocument(api::CalibrationDocument document) {
    odometry::Parameters parameters;
    std::vector<api::CameraCalibration> cameras;
    api::applyCalibrationDocument(std::move(document), parameters, cameras);
    const std::vector<double> scaleFactors = api::computeIntrinsicScaleFactors(cameras, -1, {}, {});
    const std::unique_ptr<api::Calibration> calibration = api::Calibration::create(cameras, scaleFactors, parameters);
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const int index = static_cast<int>(i);
        const api::CameraCalibration record = calibration->getCameraCalibration(index);
        // The image size is the caller's; the calibrated width when it gives
        // one that a frame could have.
        const int width = record.imageWidth > 0 && record.imageWidth <= 8192 ? record.imageWidth : 640;
        const int height = 480;
        tracker::CameraModelParameters model = record.modelParameters;
        if (model.principalPointX < 0) model.principalPointX = width * 0.5;
        if (model.principalPointY < 0) model.principalPointY = height * 0.5;
        const std::unique_ptr<tracker::Camera> camera = tracker::Camera::create(model, width, height);
        for (const Eigen::Vector2d &pixel : {Eigen::Vector2d(0, 0), Eigen::Vector2d(width * 0.5, height * 0.5),
                 Eigen::Vector2d(width - 1, height - 1)}) {
            Eigen::Vector3d ray;
            if (camera->pixelToRay(pixel, ray)) {
                Eigen::Vector2d back;
                camera->rayToPixel(ray, back);
            }
        }
        // The camera-to-output transform of the engine's camera tables.
        check((parameters.imuToOutput * calibration->getImuToCamera(index).inverse()).allFinite());
    }
    // The output assembly inverts IMU-to-output times a rigid world-to-IMU.
    check(parameters.imuToOutput.inverse().allFinite());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    try {
        api::CalibrationDocument document = api::parseCalibrationDocument(text);
        checkDocument(document);
        if (document.cameras.empty()) return 0;
        api::checkCalibrationDocument(document);
        useDocument(std::move(document));
    } catch (const nlohmann::json::exception &) {
        // Values of the wrong JSON kind.
    } catch (const std::runtime_error &) {
        // Refused texts.
    }
    return 0;
}
