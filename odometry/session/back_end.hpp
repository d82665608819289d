#ifndef VELMORA_ODOMETRY_SESSION_BACK_END_HPP
#define VELMORA_ODOMETRY_SESSION_BACK_END_HPP

// The estimator that odometry control drives with one synchronised sample at
// a time. Control owns exactly one back end and replaces it when tracking
// does not start or is lost (recreateBackEnd), carrying the pose over when it
// asks to.
//
// Every operation runs on the thread that runs the synchronisation steps
// (the "vio" thread or the input caller's); the back end takes no locks.

#include "odometry/odometry_output.hpp"
#include "odometry/sync/sample_sync.hpp"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <string>

namespace odometry {

struct DebugAPI;
struct Parameters;
class SlamFactory;

class BackEndBase {
public:
    virtual ~BackEndBase();
};

class BackEnd : public BackEndBase {
public:
    virtual void lockBiases() = 0;
    virtual void conditionOnLastPose() = 0;
    // The handle is kept (by reference) across resets of the back end: it
    // must outlive the engine.
    virtual void connectDebugAPI(DebugAPI &debugAPI) = 0;
    virtual std::string getDebugStatus() const = 0;
    // One synchronised sample; fills `out` when it produces an output.
    // 0: no output, 1: an output, 2: an output and a SLAM result was applied.
    virtual int processSyncedSample(SyncedSample &sample, Output &out) = 0;
    // Only after the first processed sample.
    virtual void addPoseSample(const SampleSync::PoseSample &sample) = 0;
    // The output for time t (a trigger time when atTrigger) in the output
    // frame.
    virtual void computeOutput(double t, Output &out, bool atTrigger) = 0;
    // A pose carried over from the previous back end: applied (position and
    // heading) when the filter starts. The filter then moves on from there
    // with the device; it is not shifted back to it later.
    virtual void setInitialPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) = 0;
    // False (t = -1) until the filter has a time.
    virtual bool getTime(double &t) const = 0;
    // Camera-IMU time shift, seconds.
    virtual double getTimeShift() const = 0;
    // Position at the last sample at which tracking was good.
    virtual Eigen::Vector3d getLastGoodPosition() const = 0;
    // World-to-IMU, w, x, y, z.
    virtual Eigen::Vector4d getOrientation() const = 0;
    virtual Eigen::MatrixXd copyCovariance() const = 0;
    // Index where the track vectors of the state begin (the state size
    // without them).
    virtual int getTrackStateStart() const = 0;
    // Inertial state and covariance in the output frame.
    virtual void copyOutputState(Eigen::VectorXd &state, Eigen::MatrixXd &covariance) const = 0;
    // True when the back end, though it lost tracking, can go on by its IMU
    // alone (a stretch without usable pictures), so that control need not
    // reset it: its clock is intact, its state finite and its own position
    // uncertainty within lostResetPositionStd. A reset would restart from
    // the pose of the last good frame, which the device has long left.
    virtual bool canRideOutLoss() const { return false; }
};

// Throws std::invalid_argument ("Not built with support: ...") when the
// parameters ask for the next-generation back end (`useNextGenBackEnd`): its
// estimator is not part of this build, and a back end without it would have
// nothing to step. Building an engine checks this before anything is written
// or started; createBackEnd checks it for every other caller. The session of
// that back end (odometry/session/next_gen_session.hpp) runs only with an estimator a
// caller supplies.
void refuseUnbuiltBackEnd(const Parameters &parameters);

// The back end of the parameters: the filter session, after
// refuseUnbuiltBackEnd. With useSlam its SLAM stage comes from the factory
// (not owned; it must outlive every back end made from it, including those
// that recreateBackEnd makes).
std::unique_ptr<BackEnd> createBackEnd(const Parameters &parameters, SlamFactory *slamFactory = nullptr);
// A fresh back end that takes over the old one's lasting resources (pools,
// debug handle); the old one is destroyed.
std::unique_ptr<BackEnd> recreateBackEnd(const Parameters &parameters, std::unique_ptr<BackEnd> previous);

} // namespace odometry

#endif
