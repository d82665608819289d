#ifndef VELMORA_REPLAY_REPLAY_PACING_HPP
#define VELMORA_REPLAY_REPLAY_PACING_HPP

// Holds a replay to the recording's clock: each record with camera frames
// is fed no earlier than its recorded time, scaled by the playback speed,
// after the first one. Records without frames are never delayed.
//
// With lead = (record time - data start) / speed - (now - wall start):
//  - lead above 1 s is a hole in the data: it is skipped, not waited out,
//    by moving the data start forward by lead x speed (the hole in data
//    seconds, so the records after it are on time again at any speed);
//  - lead in (0, 1] s is slept, against the monotonic clock;
//  - speed 0 or less never waits.
// The speed is taken once, when the first frame record is paced.

#include "odometry/input_record.hpp"

#include <memory>

// The monotonic clock the pacing reads and sleeps on; tests give their own.
class ReplayClock {
public:
    virtual ~ReplayClock();
    // Seconds; only differences count.
    virtual double now() = 0;
    // Returns once now() has reached the deadline.
    virtual void sleepUntil(double deadline) = 0;
};

// std::chrono::steady_clock, sleeping in steps of at most 10 ms.
std::shared_ptr<ReplayClock> createSteadyReplayClock();

class ReplayPacer {
public:
    explicit ReplayPacer(std::shared_ptr<ReplayClock> clock);

    // Waits as the record needs; returns the seconds waited (0 when the
    // record was not paced, did not wait, or a hole was skipped).
    // `playbackSpeed` is read only by the first frame record's call.
    double pace(const odometry::InputRecord &record, double playbackSpeed);

    ReplayClock &clock() { return *clockSource; }

private:
    std::shared_ptr<ReplayClock> clockSource;
    bool started = false;
    double dataStart = 0;
    double wallStart = 0;
    double speed = 1.0;
};

#endif
