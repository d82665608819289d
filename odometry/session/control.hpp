#ifndef VELMORA_ODOMETRY_SESSION_CONTROL_HPP
#define VELMORA_ODOMETRY_SESSION_CONTROL_HPP

// The single entry of the odometry below the API layer. Control pairs the
// IMU streams (through the optional anomaly filters), puts every input into
// time order with the sample synchroniser, runs the back end once per
// synchronised sample, decides which outputs reach the caller, resets the
// back end when tracking does not start or is lost, feeds the estimated
// camera-IMU time shift back into frame timing, and runs commands on the
// thread that runs the back end.
//
// Delivery of frame outputs, by the tracking label the back end reports
// (the status is that of the stored label, which a later 0 does not clear):
//   outputAlways, or status TRACKING        -> delivered
//   reported INIT                           -> only with outputWhileInitializing
//   reported LOST_TRACKING                  -> with outputWhenLost, else once
//                                              right after tracking
//   otherwise                               -> not delivered
// and only with outputAtFrames. Resets (at most one per step): no tracking
// yet resetTimeout seconds after the first output (resetIfNotInitialized,
// pose not kept); lost (resetWhenLost, pose kept); back to 0 after tracking
// and late (pose kept). Every trigger time that a step reaches gives an
// output of the current pose (interpolated between trail poses when the
// trigger lies between them) with the trigger's tag.
//
// With useFrontend, the front end (odometry/session/front_end.hpp) gets every IMU
// pair, every back-end output with its publish flag (as delivered above,
// except that a lost output right after tracking is not published), the
// time shift, the triggers and, with outputAtFrames, every frame time with
// the frame set's visualisation record; its answers reach the callback
// through pollOutputs, on the polling thread.
//
// Threads: the input operations may come from the API's input threads (one
// thread at a time per IMU stream); the back end, the output callback and
// the commands run on the thread that runs the synchronisation steps (the
// "vio" thread with vioThread, else the input call that completed a step;
// steps of calls on different threads take turns, and IMU pairs reach the
// synchroniser in order). The callback must therefore accept calls from
// another thread.

#include "odometry/session/back_end.hpp"
#include "odometry/sync/sample_sync.hpp"
#include "tracker/frame/frame_set.hpp"

#include <velmora/types.hpp>

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace util {
struct LidarSample;
}

namespace odometry {

struct DebugAPI;
struct Parameters;
class SlamFactory;

class Control {
public:
    using OutputCallback = std::function<void(const Output &)>;
    // Makes the back end: called with no back end at creation and with the
    // current one when control resets it.
    using BackEndFactory = std::function<std::unique_ptr<BackEnd>(std::unique_ptr<BackEnd> previous)>;

    virtual ~Control();
    // Commands, run between steps on the processing thread without waiting.
    virtual void lockBiases() = 0;
    virtual void conditionOnLastPose() = 0;
    // A handle without observer keeps the previous observer. The handle must
    // outlive control.
    virtual void connectDebugAPI(DebugAPI &debugAPI) = 0;
    // The back end's status line, read on the processing thread (waits for
    // the step in progress).
    virtual std::string getDebugStatus() = 0;
    // Replaces the back end; with keepPose the new one starts at the old
    // one's last good position and heading. Processing thread only.
    virtual void resetBackEnd(bool keepPose) = 0;
    virtual void addGyro(double time, const Eigen::Vector3d &angularVelocity) = 0;
    virtual void addAcc(double time, const Eigen::Vector3d &acceleration) = 0;
    virtual void addGnss(double time, const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance) = 0;
    virtual void addLidar(std::shared_ptr<util::LidarSample> sample) = 0;
    // With relativeAltitude, altitudes are taken relative to the first one.
    virtual void addAltitude(double time, float altitude) = 0;
    virtual void addVps(double time, const std::vector<velmora::CameraRayTo3DMatch> &matches) = 0;
    virtual void addAbsolutePose(const SampleSync::PoseSample &pose) = 0;
    // Delivers the front end's answers; nothing without one. Called after
    // every input call.
    virtual void pollOutputs() = 0;
    // The frame set with its visualisation record (an empty pointer when
    // nothing is visualised), which comes back filled in the frame's output.
    virtual void addFrameSet(
        std::shared_ptr<tracker::FrameSet> frameSet, tracker::FrameVisualizationPtr visualization) = 0;
    // Without a visualisation record.
    void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) {
        addFrameSet(std::move(frameSet), tracker::noFrameVisualization());
    }
    virtual void addTrigger(double time, int tag) = 0;
    // Runs the function with the back end on the processing thread and
    // returns once it ran. The function must not be empty.
    virtual void enqueueAndWaitVisualizationHelper(const std::function<void(const BackEnd &)> &function) = 0;

    // The parameters are referenced and must outlive control; the callback
    // must not be empty. The SLAM factory (not owned, may be null while
    // useSlam is off) makes the back ends' SLAM stages and must outlive
    // control.
    static std::unique_ptr<Control> create(
        const Parameters &parameters, const OutputCallback &outputCallback, SlamFactory *slamFactory = nullptr);
    // The same with the back ends made by `backEndFactory`.
    static std::unique_ptr<Control> create(
        const Parameters &parameters, const OutputCallback &outputCallback, BackEndFactory backEndFactory);
};

} // namespace odometry

#endif
