#ifndef VELMORA_WRAPPERS_OAK_SENSOR_RESOLUTION_HPP
#define VELMORA_WRAPPERS_OAK_SENSOR_RESOLUTION_HPP

// The sensor resolutions the plugin asks of the device's cameras, by the
// texts of the configuration, with their picture sizes. The device pipeline
// sets them on the camera nodes; the calibration conversion reads the
// intrinsics at the same sizes. An unknown text is a runtime error
// "Velmora SDK:  error: ...".

#include <string>

namespace velmora {
namespace daiPlugin {

struct MonoResolution {
    // The depthai value, as its path below the module (for depthaiValue).
    const char *value;
    int width;
    int height;
};

// "400p": 640 x 400, "800p": 1280 x 800.
MonoResolution monoResolution(const std::string &inputResolution);

struct ColorResolution {
    const char *value;
    int sensorWidth;
    int sensorHeight;
    // The colour preview: as high as the mono pictures, with the colour
    // sensor's 16:9 shape.
    int previewWidth;
    int previewHeight;
};

// "1080p": 1920 x 1080, "4K": 3840 x 2160; the preview is 640 x 360 for mono
// pictures 400 high and 1280 x 720 for 800. Another mono height prints a
// warning and fails.
ColorResolution colorResolution(const std::string &resolution, int monoHeight);

} // namespace daiPlugin
} // namespace velmora

#endif
