/*
 * Maps configuration texts to depthai value paths and pixel sizes by exact, case-sensitive
 * comparison, keeping no state; the heights the mono lookup can return are the two the colour
 * lookup accepts.
 */
#include "sensor_resolution.hpp"

#include "sdk_error.hpp"

namespace velmora {
namespace daiPlugin {

MonoResolution monoResolution(const std::string &inputResolution) {
    if (inputResolution == "400p") return {"MonoCameraProperties.SensorResolution.THE_400_P", 640, 400};
    if (inputResolution == "800p") return {"MonoCameraProperties.SensorResolution.THE_800_P", 1280, 800};
    throw sdkError("invalid or unsupported mono input resolution %s", inputResolution.c_str());
}

ColorResolution colorResolution(const std::string &resolution, int monoHeight) {
    ColorResolution result{};
    if (resolution == "1080p") {
        // The preview stays 0 x 0 here, since it depends on the mono height alone.
        result = {"ColorCameraProperties.SensorResolution.THE_1080_P", 1920, 1080, 0, 0};
    } else if (resolution == "4K") {
        result = {"ColorCameraProperties.SensorResolution.THE_4_K", 3840, 2160, 0, 0};
    } else {
        throw sdkError("invalid or unsupported color input resolution %s", resolution.c_str());
    }
    // The preview takes the mono width, not its height: 640 * 9 / 16 gives 360 rows beside 400.
    if (monoHeight == 400) {
        result.previewWidth = 640;
        result.previewHeight = 360;
    } else if (monoHeight == 800) {
        result.previewWidth = 1280;
        result.previewHeight = 720;
    } else {
        // The error text omits the height, so only this warning reports it.
        sdkWarning("unsuitable mono height %d", monoHeight);
        throw sdkError("cannot find suitable color resolution");
    }
    return result;
}

} // namespace daiPlugin
} // namespace velmora
