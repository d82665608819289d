#ifndef VELMORA_API_AUTO_EXPOSURE_HPP
#define VELMORA_API_AUTO_EXPOSURE_HPP

#include <velmora/auto_exposure.hpp>
#include <velmora/bitmap.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace odometry {
struct Parameters;
}

namespace util {

// Measures the mean brightness of camera frames and, while it lies outside
// the tolerance band around the target, hands a proportional-integral
// brightness correction to the callback, synchronously on the calling thread.
// At most one frame per aeMinInterval is measured; the first frame only
// starts the clock. Not thread-safe: one frame at a time.
class AutoExposure {
public:
    // Keeps a reference to the VIO part of `parameters` (the ae* fields, read
    // at every update), so the record must outlive the controller. The
    // callback may be empty. Invalid parameters (target above 255, damping
    // outside [0.1, 1.0] or NaN, zero stride) throw std::invalid_argument
    // with the message naming the parameter.
    static std::unique_ptr<AutoExposure> create(const odometry::Parameters &parameters,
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
