/*
 * Admits or refuses IMU samples by weighing each stamp against three remembered times: the
 * stream's own last accepted one, the other stream's and the newest camera frame's. One mutex
 * covers all of this state, so the two sensor threads and the camera thread see each other's
 * progress. A refused stamp still feeds its stream's run, which is how a lasting clock jump is
 * told from a stray sample.
 */
#include "api/imu_stamp_gate.hpp"

#include "core/util/logging.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace api {
namespace {

// Refused samples are reported at the first and then every this many.
constexpr std::uint64_t kRefusalWarningInterval = 100;

const char *streamName(ImuStampGate::Stream stream) {
    return stream == ImuStampGate::Stream::GYROSCOPE ? "gyroscope" : "accelerometer";
}

} // namespace

ImuStampGate::ImuStampGate(const Limits &limits) : limits(limits) {
    VELMORA_ASSERT(limits.resynchroniseAfter >= 1 && limits.maxLead >= 0);
}

bool ImuStampGate::admit(Stream stream, double time, bool finiteValue) {
    std::lock_guard<std::mutex> lock(mutex);
    StreamState &own = streams[static_cast<int>(stream)];
    if (!std::isfinite(time) || !finiteValue) {
        // Says nothing about the clock: the run neither grows nor ends.
        refuse(stream, own, time, "time or value is not finite");
        return false;
    }
    const StreamState &other = streams[1 - static_cast<int>(stream)];
    bool hasNewest = false;
    double newest = 0;
    // The first known time replaces the initial 0 instead of being compared with it, so clocks
    // with negative times work too. With nothing known, the lead test is off and the first sample
    // sets the time line.
    for (const auto &[known, value] : {std::pair<bool, double>{own.hasAccepted, own.lastAccepted},
             std::pair<bool, double>{other.hasAccepted, other.lastAccepted},
             std::pair<bool, double>{hasFrame, lastFrame}}) {
        if (!known) continue;
        newest = hasNewest ? std::max(newest, value) : value;
        hasNewest = true;
    }
    // Equal times are harmless repeats.
    const bool older = own.hasAccepted && time < own.lastAccepted;
    const bool farAhead = hasNewest && time > newest + limits.maxLead;
    if (!older && !farAhead) {
        own.hasAccepted = true;
        own.lastAccepted = time;
        own.run = 0;
        return true;
    }

    // With the default limits and a last accepted time of 10 s, a sample at 500 s starts a run of
    // 1 and one at 500.005 s makes it 2; the 50th is admitted.
    const bool continuesRun = own.run > 0 && time >= own.runLast && time - own.runLast <= limits.maxLead;
    own.run = continuesRun ? own.run + 1 : 1;
    own.runLast = time;
    if (own.run >= limits.resynchroniseAfter) {
        util::logWarn("The %s stream's times jumped (to %f s); after %d samples in a row on the new times, it "
                      "continues from them.",
            streamName(stream), time, own.run);
        own.lastAccepted = time;
        own.run = 0;
        return true;
    }
    refuse(stream, own, time,
        older ? "older than the previous one" : "too far ahead of the other inputs");
    return false;
}

void ImuStampGate::noteFrame(double time) {
    if (!std::isfinite(time)) return;
    std::lock_guard<std::mutex> lock(mutex);
    lastFrame = hasFrame ? std::max(lastFrame, time) : time;
    hasFrame = true;
}

// The caller must hold the mutex.
void ImuStampGate::refuse(Stream stream, StreamState &state, double time, const char *reason) {
    if (state.refused % kRefusalWarningInterval == 0) {
        util::logWarn("Ignoring %s sample at %f s: %s (%llu such samples so far)", streamName(stream), time, reason,
            static_cast<unsigned long long>(state.refused + 1));
    }
    ++state.refused;
}

} // namespace api
