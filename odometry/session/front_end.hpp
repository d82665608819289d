#ifndef VELMORA_ODOMETRY_SESSION_FRONT_END_HPP
#define VELMORA_ODOMETRY_SESSION_FRONT_END_HPP

// Poses at requested times. The back end publishes one output per processed
// frame, and late; the front end keeps the newest back-end output it has
// applied, dead-reckons from that output's state with the IMU samples that
// arrived since, and answers every request (a trigger time, or a frame time)
// with one output: a copy of the applied back-end output whose time, pose,
// velocity, angular velocity and acceleration are the dead-reckoned ones at
// the requested time. Optionally the jump that a newer back-end output
// causes is blended out over a while.
//
// This is odometry's pose predictor, not the caller's feature tracker that
// the public interface calls a frontend (velmora::Frontend).
//
// Rules:
//  - A back-end output o is applied once the newest IMU sample is later than
//    o's time by more than frontendOutputDelay. Requests older than the
//    previously applied output (before the first output: older than it) are
//    then dropped silently; requests older than o are answered from the
//    previous dead reckoning before o replaces it.
//  - Nothing is emitted before the first output is applied. From then on
//    each request is answered once, in time order (equal times in arrival
//    order), as soon as an IMU sample at or after its time exists. Its pose
//    is the dead-reckoned state at the last sample strictly before the
//    requested time (no extrapolation), or the applied output's own state
//    when there is none; the output carries the requested time.
//  - Answers are delivered while the applied output is published, and once
//    more right after publishing stops.
//  - A frame request takes the frame's visualisation record; a request at the
//    same time answered later gets none.
//  - A request at a time that is not finite is ignored.
//
// Dead reckoning (zero-order hold on the sample's readings, from the state at
// the previous sample; q is the world-to-IMU quaternion w, x, y, z, R(q) maps
// world vectors into the IMU frame; world z up, gravity (0, 0, -g)):
//    w = gyro - gyro bias                       (IMU frame)
//    q <- exp(-dt/2 L(0, w)) q                  (4x4 matrix exponential)
//    p <- p + dt v                              (velocity before the step)
//    a  = R(q)^T (acc - acc bias) + gravity     (world frame)
//    v <- v + dt a
//
// Threads: addImu, addFrame, addTrigger and pollOutput come from the
// caller's input thread, addOutput and setTimeShift from the thread that
// runs the back end. An input mutex guards the state and an output mutex
// the answered outputs (taken in that order); the time shift is atomic, as
// addFrame reads it without the input mutex.

#include <memory>

namespace odometry {

struct FrameVisualization;
struct ImuPair;
struct Output;
struct Parameters;

class FrontEnd {
public:
    // The frame set's owned visualisation record (the creator's deleter
    // travels with it); may be empty.
    using Visualization = std::unique_ptr<FrameVisualization, void (*)(FrameVisualization *)>;

    virtual ~FrontEnd();
    // One IMU pair: its (gyroscope) time, gyroscope and accelerometer
    // readings. Appended in arrival order.
    virtual void addImu(const ImuPair &sample) = 0;
    // A back-end output with the publish flag control decided for it.
    virtual void addOutput(const Output &output, bool publish) = 0;
    // Camera-IMU time shift in seconds: frame requests are made at frame
    // time minus this.
    virtual void setTimeShift(double seconds) = 0;
    // A request at the frame's (shifted) time, tagged with the frame set's
    // index; the visualisation goes with the answer.
    virtual void addFrame(double frameTime, int frameSetIndex, Visualization visualization) = 0;
    virtual void addTrigger(double time, int tag) = 0;
    // Moves the oldest answered output into `out`; false when none waits.
    virtual bool pollOutput(Output &out) = 0;

    // Keeps its own copy of the parameters.
    static std::unique_ptr<FrontEnd> create(const Parameters &parameters);
};

} // namespace odometry

#endif
