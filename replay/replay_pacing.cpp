/*
 * Delays frame records until their scaled recording time is due on a ReplayClock, with the first
 * frame record fixing both time origins and the speed.
 */
#include "replay/replay_pacing.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

ReplayClock::~ReplayClock() = default;

namespace {

class SteadyReplayClock : public ReplayClock {
public:
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    void sleepUntil(double deadline) override {
        // Short steps keep the wake-up close to the deadline even when one
        // sleep overshoots; a loop on the clock rules out waking early.
        for (double remaining = deadline - now(); remaining > 0; remaining = deadline - now()) {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(remaining, 0.01)));
        }
    }
};

} // namespace

std::shared_ptr<ReplayClock> createSteadyReplayClock() {
    return std::make_shared<SteadyReplayClock>();
}

ReplayPacer::ReplayPacer(std::shared_ptr<ReplayClock> clock) : clockSource(std::move(clock)) {}

double ReplayPacer::pace(const odometry::InputRecord &record, double playbackSpeed) {
    if (!record.frames) return 0;
    const double now = clockSource->now();
    if (!started) {
        started = true;
        dataStart = record.time;
        wallStart = now;
        speed = playbackSpeed;
    }
    // Also keeps the division below from a zero speed.
    if (speed <= 0) return 0;
    const double lead = (record.time - dataStart) / speed - (now - wallStart);
    if (lead > 1.0) {
        // At speed 2 a lead of 3 s moves the start by 6 data seconds, which brings this record's
        // lead to exactly 0.
        dataStart += lead * speed;
        return 0;
    }
    if (lead <= 0) return 0;
    // The deadline is on the clock's own scale, so it is built from the reading that gave the
    // lead.
    clockSource->sleepUntil(now + lead);
    return lead;
}
