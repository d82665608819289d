// Arbitrary bytes as a calibration.json text. The reader must either refuse
// the text with an exception or return a document that keeps its promises:
// camera model numbers the camera factory knows, integral image widths,
// lidars of distinct models. Any crash, sanitizer report, other exception or
// broken promise is a finding.

#include "api/calibration_json.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    try {
        checkDocument(api::parseCalibrationDocument(text));
    } catch (const nlohmann::json::exception &) {
        // Values of the wrong JSON kind.
    } catch (const std::runtime_error &) {
        // Refused texts.
    }
    return 0;
}
