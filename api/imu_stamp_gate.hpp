#ifndef VELMORA_API_IMU_STAMP_GATE_HPP
#define VELMORA_API_IMU_STAMP_GATE_HPP

// Which IMU samples the engine passes on, judged by their time stamps.
//
// The filter's clock only moves forward, so a sample older than the previous
// one of its stream is refused, and so is one that is not finite. A single
// sample stamped far in the future must not become that "previous one": it
// would make every later sample of its stream look old and stop the stream
// for good. A sample further than `maxLead` seconds ahead of the newest time
// the engine knows (its own stream's last accepted sample, the other IMU
// stream's, the last camera frame's) is therefore refused as well, one by one.
//
// A clock that really jumps (a device that restarted its clock, a pause in
// the whole recording) would be refused forever by either rule, so a stream
// resynchronises: after `resynchroniseAfter` refusals in a row whose stamps
// agree among themselves (each one not before the previous refused one and
// within `maxLead` of it), the stream takes the new stamps as its time line,
// with one warning. Refusals are reported at the first and every hundredth.
//
// Safe to call from the accelerometer, gyroscope and camera threads at once.

#include <cstdint>
#include <mutex>

namespace api {

class ImuStampGate {
public:
    struct Limits {
        // Seconds a sample may lead the newest known time.
        double maxLead = 1.0;
        // Consistent refusals in a row after which a stream takes the new
        // time line; at least 1.
        int resynchroniseAfter = 50;
    };

    enum class Stream { ACCELEROMETER = 0, GYROSCOPE = 1 };

    explicit ImuStampGate(const Limits &limits);

    // Whether the sample goes on. `finiteValue`: the three components are
    // finite.
    bool admit(Stream stream, double time, bool finiteValue);

    // A camera frame's time (seconds, the caller's clock): it moves the
    // newest known time. Times that are not finite are ignored.
    void noteFrame(double time);

private:
    struct StreamState {
        bool hasAccepted = false;
        double lastAccepted = 0;
        // The run of refusals in a row, and the stamp of its last sample.
        int run = 0;
        double runLast = 0;
        std::uint64_t refused = 0;
    };

    void refuse(Stream stream, StreamState &state, double time, const char *reason);

    const Limits limits;
    std::mutex mutex;
    StreamState streams[2];
    bool hasFrame = false;
    double lastFrame = 0;
};

} // namespace api

#endif
