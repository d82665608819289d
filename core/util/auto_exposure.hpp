#ifndef VELMORA_CORE_UTIL_AUTO_EXPOSURE_HPP
#define VELMORA_CORE_UTIL_AUTO_EXPOSURE_HPP

#include <velmora/auto_exposure.hpp>
#include <velmora/bitmap.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace util {

// The auto-exposure parameters of the VIO configuration, under their
// configuration names and with their defaults.
struct AutoExposureParameters {
    unsigned aeTargetBrightness = 127; // 0 to 255
    unsigned aeTolerance = 10;         // no correction within this distance of the target
    float aeIntegralTime = 5.0f;       // seconds; 0 or less: no integral term
    float aeMinInterval = 0.15f;       // seconds between measured frames
    unsigned aeStride = 5;             // sampling step in pixels, both directions
    unsigned aeMargin = 10;            // border in pixels left out on every side
    float aeDampingFactor = 1.0f;      // overall gain, 0.1 to 1.0
    unsigned aeMinExposureTime = 1000;
    unsigned aeMaxExposureTime = 30000;
    unsigned aeMinSensitivity = 100;
    unsigned aeMaxSensitivity = 800;
};

// Measures the mean brightness of camera frames and, while it lies outside
// the tolerance band around the target, hands a proportional-integral
// brightness correction to the callback, synchronously on the calling thread.
// At most one frame per aeMinInterval is measured; the first frame only
// starts the clock. Not thread-safe: one frame at a time.
class AutoExposure {
public:
    // Keeps a reference to `parameters` (read at every update), so they must
    // outlive the controller. The callback may be empty. Invalid parameters
    // (target above 255, damping outside [0.1, 1.0], zero stride) are fatal.
    static std::unique_ptr<AutoExposure> create(const AutoExposureParameters &parameters,
        const std::function<void(const velmora::AutoExposureOutput &)> &callback);

    // `time` in seconds; `bytesPerRow` 0 means packed rows. Only 8-bit
    // formats (GRAY, RGB, BGR, RGBA, BGRA) are supported; others are fatal.
    virtual void update(double time, int width, int height, const std::uint8_t *data,
        velmora::ColorFormat colorFormat, int bytesPerRow, int tag) = 0;

    // True once a measured frame was within the tolerance band; never reset.
    virtual bool hasAdjusted() const = 0;

    // Opaque pointer kept for the caller (a debug hook); not used here.
    virtual void setContext(void *context) = 0;

    virtual ~AutoExposure();
};

} // namespace util

#endif
