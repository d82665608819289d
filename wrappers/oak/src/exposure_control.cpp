/*
 * Remembers the exposure each recent frame was taken with and turns a brightness correction for
 * such a frame into a manual exposure command. exposureCommandFor finds the frame by its exact
 * time, then exposureCommand searches the exposure range with neededSensitivity as its test. Only
 * ExposureHistory holds state, and both its methods lock its mutex.
 */
#include "exposure_control.hpp"

#include "sdk_error.hpp"

#include <algorithm>
#include <cmath>

namespace velmora {
namespace daiPlugin {
namespace internal {

namespace {

// The sensor's sensitivity offset: a picture at this sensitivity is black.
constexpr float kSensitivityOffset = 6.9099274f;

} // namespace

void ExposureHistory::push(const ExposureRecord &record) {
    std::lock_guard<std::mutex> lock(mutex);
    if (records.size() >= kCapacity) records.pop_front();
    records.push_back(record);
}

// With records at 1.0, 1.5 and 2.0, take(1.5) drops the first, returns the second and leaves the
// third. If the front record is newer than the time asked for, it stays for a later call.
std::optional<ExposureRecord> ExposureHistory::take(double time) {
    std::lock_guard<std::mutex> lock(mutex);
    while (!records.empty() && records.front().time < time) records.pop_front();
    if (records.empty() || records.front().time != time) return std::nullopt;
    const ExposureRecord record = records.front();
    records.pop_front();
    return record;
}

float neededSensitivity(const AutoExposureOutput &correction, const ExposureRecord &frame, std::int64_t exposureTime) {
    const int target = correction.brightnessChange + int(correction.brightness);
    const std::uint32_t targetBrightness = target < 0 ? 0u : std::uint32_t(target);
    const std::uint32_t exposed = std::uint32_t(correction.brightness) * std::uint32_t(exposureTime);
    // The 0.1 keeps the divisor above zero when the brightness is 0. For brightness 100, a change
    // of 20 and a frame taken at exposure 10000 and sensitivity 100, an exposure of 5000 needs
    // about 93.09 * 2.4 + 6.91, rounded to 230.
    const float needed = (float(frame.sensitivity) - kSensitivityOffset) * float(frame.exposureTime) *
            float(targetBrightness) / (float(exposed) + 0.1f) +
        kSensitivityOffset;
    return std::round(needed);
}

ExposureCommand exposureCommand(const AutoExposureOutput &correction, const ExposureRecord &frame) {
    const std::int64_t minExposure = correction.minExposureTime;
    const std::int64_t maxExposure = correction.maxExposureTime;
    const float minSensitivity = float(correction.minSensitivity);
    const float maxSensitivity = float(correction.maxSensitivity);

    std::int64_t exposure = maxExposure;
    if (minExposure <= maxExposure) {
        // The needed sensitivity falls as the exposure grows: the first
        // exposure whose sensitivity fits under the maximum.
        std::int64_t lo = minExposure;
        std::int64_t hi = maxExposure;
        while (hi >= lo) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            const float needed = neededSensitivity(correction, frame, mid);
            if (needed < minSensitivity || needed <= maxSensitivity) {
                hi = mid - 1;
            } else {
                lo = mid + 1;
            }
        }
        // If even the longest exposure needs too much sensitivity, lo ends at maxExposure + 1 and
        // is brought back to maxExposure.
        exposure = lo < minExposure ? minExposure : (lo <= maxExposure ? lo : maxExposure);
    }
    float sensitivity = neededSensitivity(correction, frame, exposure);
    // The upper limit is applied last, so it wins if the two limits are crossed.
    sensitivity = std::min(std::max(sensitivity, minSensitivity), maxSensitivity);

    ExposureCommand command;
    command.exposureTime = std::uint32_t(exposure);
    // Limits below zero would make a negative command; the device takes
    // unsigned values.
    command.sensitivity = sensitivity > 0.0f ? std::uint32_t(sensitivity) : 0u;
    return command;
}

std::optional<ExposureCommand> exposureCommandFor(ExposureHistory &history, const AutoExposureOutput &correction) {
    const std::optional<ExposureRecord> frame = history.take(correction.time);
    if (!frame) {
        sdkWarning("Could not get exposure time and gain for image with timestamp=%f", correction.time);
        return std::nullopt;
    }
    return exposureCommand(correction, *frame);
}

} // namespace internal
} // namespace daiPlugin
} // namespace velmora
