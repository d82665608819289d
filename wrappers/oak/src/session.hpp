#ifndef VELMORA_WRAPPERS_OAK_SESSION_HPP
#define VELMORA_WRAPPERS_OAK_SESSION_HPP

// A running VIO session on one depthai device, made by
// Pipeline::startSession once the caller has started the device with the
// Pipeline's depthai pipeline. It converts the device's calibration, builds
// the engine from it and the Pipeline's configuration text, and reads the
// device on a thread of its own ("daiReader"): IMU packets and the frame
// groups of the queue synchronisation go to the engine, each device message
// to the caller's hooks first. The engine's outputs wait in a queue for
// getOutput and waitForOutput. With useVioAutoExposure the engine's
// brightness corrections become manual exposure commands on the device's
// camera-control stream.
//
// Threads and the interpreter lock. The reader holds the lock while it
// reads the device and calls hooks, and releases it around every engine
// input; the exposure commands take it on the engine thread that asks for
// them. waitForOutput and close release it while they wait, and so do the
// inputs the caller forwards (addTrigger, addAbsolutePose, addGnss), which
// wait for the reader's engine call. Everything else runs with the caller's
// lock.
//
// Errors. Starting fails with the error of the part that failed (a Python
// error of a depthai call as that error, a calibration, USB or engine error
// as a C++ exception) and leaves nothing running. An error that ends the
// reader (a Python error while reading or in a hook, a picture of the wrong
// size, an engine error), and the first error of a callback on an engine
// thread, is written as a warning and kept: the outputs queued before it
// stay readable, then the next getOutput or waitForOutput raises it, once;
// close raises it when neither did. The process never ends because of one.

#include "pipeline.hpp"

#include <velmora/camera.hpp>
#include <velmora/types.hpp>
#include <velmora/vio_output.hpp>

#include <memory>

namespace velmora {
namespace daiPlugin {

class Session {
public:
    // An output or a kept error waits.
    virtual bool hasOutput() = 0;
    // The oldest output, or an empty pointer when none waits; a kept error
    // that is due is raised instead.
    virtual std::shared_ptr<const VioOutput> getOutput() = 0;
    // Waits for the next output and returns it; raises a kept error that is
    // due, "terminated during waitForOutput (not safe)" when the session is
    // (or gets) closed, and an error saying so when the reader has ended and
    // no output will come any more.
    virtual std::shared_ptr<const VioOutput> waitForOutput() = 0;
    // Always raises "Session::work() is DEPRECATED".
    virtual bool work() = 0;
    // Forwarded to the engine; after close they raise "the session is
    // closed".
    virtual void addTrigger(double time, int tag) = 0;
    virtual void addAbsolutePose(const Pose &pose, const Matrix3d &positionCovariance, double orientationVariance) = 0;
    virtual void addGnss(double time, const WgsCoordinates &coordinates, const Matrix3d &positionCovariance) = 0;
    // The colour camera's pose at an output: the primary camera's pose
    // composed with the colour camera's position relative to it, with the
    // colour camera's pinhole intrinsics.
    virtual CameraPose getRgbCameraPose(const VioOutput &output) = 0;
    // Closes the session first when it is open.
    virtual ~Session();
    // Stops the reader, drops the queued outputs, wakes every waitForOutput
    // and destroys the engine. Then raises, once, the kept error that no
    // getOutput or waitForOutput raised yet, or else the first error of a
    // callback while the engine shut down (its final mapping output). May
    // be called again, from any thread; called by a hook, the reader stops
    // after the hook and destroys the engine itself.
    virtual void close() = 0;
};

// Closes every session that is still open and waits for the readers of
// sessions destroyed by their own hooks: the Python module's exit handler
// calls it before the interpreter finalises, when the readers can still take
// the interpreter lock to finish. Called with the lock held.
void closeOpenSessions();

} // namespace daiPlugin
} // namespace velmora

#endif
