/*
 * Builds one JSON object per rig camera and joins them by hand inside a fixed outer frame, with
 * the model name derived from the camera's parameters.
 */
#include "synthetic/rig_calibration.hpp"

#include "tracker/camera/camera.hpp"

#include <nlohmann/json.hpp>

namespace velmora_test {

namespace {

std::string modelName(const tracker::CameraModelParameters &parameters) {
    switch (static_cast<tracker::CameraModel>(parameters.model)) {
    case tracker::CameraModel::BROWN_CONRADY:
        return "brown-conrady";
    case tracker::CameraModel::KANNALA_BRANDT:
        // Only the coefficient count tells the two variants apart: 18 selects the first, and every
        // other count, even zero, the second.
        return parameters.distortionCoefficients.size() == 18 ? "kannala-brandt18" : "kannala-brandt4";
    case tracker::CameraModel::OMNIDIR:
        return "omnidir";
    default:
        return "pinhole";
    }
}

} // namespace

std::string rigCalibrationJson(const std::vector<RigCamera> &rig) {
    // One camera per line: readable, and still short.
    std::string text = "{\n  \"cameras\": [";
    for (const RigCamera &camera : rig) {
        const tracker::CameraModelParameters p = camera.camera->getParameters();
        nlohmann::json imuToCamera = nlohmann::json::array();
        // Nested rows, so the translation is the fourth number of rows 0 to 2.
        for (int r = 0; r < 4; ++r) {
            imuToCamera.push_back({camera.imuToCamera(r, 0), camera.imuToCamera(r, 1), camera.imuToCamera(r, 2),
                camera.imuToCamera(r, 3)});
        }
        nlohmann::json entry = {{"model", modelName(p)}, {"focalLengthX", p.focalLengthX},
            {"focalLengthY", p.focalLengthY}, {"principalPointX", p.principalPointX},
            {"principalPointY", p.principalPointY}, {"imageWidth", camera.width}, {"imageHeight", camera.height},
            {"imuToCamera", imuToCamera}};
        if (!p.distortionCoefficients.empty()) entry["distortionCoefficients"] = p.distortionCoefficients;
        // Comparing addresses finds the first camera, which works only while the loop variable is
        // a reference; later entries bring their own leading comma, so none trails the last.
        text += (&camera == &rig.front() ? "\n    " : ",\n    ") + entry.dump();
    }
    // An empty rig still gives valid JSON, with an empty array.
    return text + "\n  ]\n}";
}

} // namespace velmora_test
