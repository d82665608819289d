#ifndef VELMORA_WRAPPERS_OAK_EXPOSURE_CONTROL_HPP
#define VELMORA_WRAPPERS_OAK_EXPOSURE_CONTROL_HPP

// The session's side of the camera exposure loop. The engine measures the
// brightness of a frame and asks for a correction (AutoExposureOutput);
// the session finds the exposure time and sensitivity that frame was taken
// with in its history, and turns the correction into a manual exposure
// command for the device's cameras.
//
// The model behind the command: brightness grows with exposure time times
// (sensitivity - 6.9099274), the sensor's sensitivity offset. The command
// keeps the exposure time as short as the sensitivity range allows (less
// motion blur), raising the sensitivity first.

#include <velmora/auto_exposure.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace velmora {
namespace daiPlugin {
namespace internal {

struct ExposureRecord {
    // Microseconds.
    std::uint32_t exposureTime = 0;
    // ISO.
    std::uint32_t sensitivity = 0;
    // The frame time the engine was given with the frame, seconds.
    double time = 0;
};

// The exposures of the last frames handed to the engine, oldest first. The
// reader pushes while the engine's callback takes; both lock.
class ExposureHistory {
public:
    static constexpr std::size_t kCapacity = 10;

    // Drops the oldest record when kCapacity are held.
    void push(const ExposureRecord &record);
    // Forgets every record older than `time`; when the oldest one left has
    // exactly that time (the engine hands back the time it was given), takes
    // it out and returns it.
    std::optional<ExposureRecord> take(double time);

private:
    std::mutex mutex;
    std::deque<ExposureRecord> records;
};

struct ExposureCommand {
    std::uint32_t exposureTime = 0;
    std::uint32_t sensitivity = 0;
};

// The sensitivity needed at exposure time `exposureTime` (microseconds) for
// the corrected brightness, rounded to a whole number; computed in single
// precision with the brightness terms as unsigned 32-bit integers. A
// correction below the frame's brightness (a negative target) counts as 0.
float neededSensitivity(const AutoExposureOutput &correction, const ExposureRecord &frame, std::int64_t exposureTime);

// The shortest exposure time within the limits whose needed sensitivity is
// at most the maximum (found by bisection; the maximum exposure when the
// limits are crossed), with that sensitivity clamped to its limits.
ExposureCommand exposureCommand(const AutoExposureOutput &correction, const ExposureRecord &frame);

// The command for a correction of a frame in the history (taken out of it);
// none, with a warning naming the frame's time, for a frame it does not
// hold.
std::optional<ExposureCommand> exposureCommandFor(ExposureHistory &history, const AutoExposureOutput &correction);

} // namespace internal
} // namespace daiPlugin
} // namespace velmora

#endif
