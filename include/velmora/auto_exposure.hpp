#ifndef VELMORA_AUTO_EXPOSURE_HPP
#define VELMORA_AUTO_EXPOSURE_HPP

#include <cstdint>

namespace velmora {

// A brightness correction from the auto-exposure controller, handed to the
// caller's callback while a frame's mean brightness is outside the tolerance
// band around the target. The receiver finds the frame's exposure time and
// sensitivity by `time` and picks a new exposure time within the limits so
// that the sensitivity stays within its limits.
struct AutoExposureOutput {
    // Correction in brightness units, -255 to 255; positive means brighter.
    int brightnessChange = 0;
    // Measured mean brightness of the frame, truncated.
    std::uint8_t brightness = 0;
    // The configured limits, passed through.
    int minExposureTime = 0;
    int maxExposureTime = 0;
    int minSensitivity = 0;
    int maxSensitivity = 0;
    // Time and tag of the measured frame, as given with it.
    double time = 0;
    int tag = 0;
};

} // namespace velmora

#endif
