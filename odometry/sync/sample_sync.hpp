#ifndef VELMORA_ODOMETRY_SYNC_SAMPLE_SYNC_HPP
#define VELMORA_ODOMETRY_SYNC_SAMPLE_SYNC_HPP

// Puts every input of the odometry into one time order. Each step takes the
// earliest paired IMU sample, attaches the earliest waiting frame set when
// that frame is nearer in time to this pair than to the next one, attaches
// side samples that fall into fixed windows, and hands the result with the
// external poses and triggers that became due to the callback. Steps run on
// a thread of their own named "vio" (`vioThread`) or, without it, inside
// addImu and enqueueCommand of the caller, one caller at a time.
//
// A step that throws is dropped. Without the "vio" thread its exception
// leaves the input call that ran the step; on the thread it is kept and the
// next input call (any add operation or enqueueCommand, after it queued its
// input) raises it to its caller, once; one still kept at destruction is
// written as a warning.
//
// Frame and VPS times are moved onto the IMU clock by subtracting the
// camera-IMU time shift when they are added.

#include "odometry/sync/imu_sample_sync.hpp"

#include <velmora/types.hpp>

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <vector>

namespace tracker {
class FrameSet;
}

namespace util {
struct LidarSample;
}

namespace odometry {

struct FrameVisualization;
struct Parameters;
struct SyncedSample;

class SampleSync {
public:
    struct GnssSample {
        double time = 0;
        // Local east-north-up position (metres) converted from the fix by
        // the API layer, with its covariance.
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    };

    struct AltitudeSample {
        double time = 0;
        float altitude = 0; // metres
    };

    struct VpsSample {
        double time = 0; // already on the IMU clock (time shift applied)
        std::vector<velmora::CameraRayTo3DMatch> matches;
    };

    // An external absolute pose.
    struct PoseSample {
        double time = 0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0); // w, x, y, z
        Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
        double orientationVariance = 0;
    };

    // A time at which the caller asked for an output, with the caller's tag.
    struct Trigger {
        double time = 0;
        int tag = 0;
    };

    // Called once per synchronised sample, in time order and never
    // concurrently with itself. The pose and trigger lists are valid only
    // during the call. Returning true once lets triggers flow from then on.
    using Callback =
        std::function<bool(SyncedSample &, const std::vector<PoseSample> &, const std::vector<Trigger> &)>;
    // Runs between steps on the processing thread, under the synchroniser's
    // lock: it must not call back into the synchroniser.
    using Command = std::function<void()>;

    virtual ~SampleSync();

    // The frame set's time is replaced by its time on the IMU clock and its
    // frame number is written here. Its visualisation record (may be null)
    // goes with it to the step that processes it.
    virtual void addFrame(
        std::shared_ptr<tracker::FrameSet> frameSet, std::shared_ptr<FrameVisualization> visualization) = 0;
    // Without a visualisation record.
    void addFrame(std::shared_ptr<tracker::FrameSet> frameSet) { addFrame(std::move(frameSet), nullptr); }
    // Without the "vio" thread, runs every step that became possible.
    virtual void addImu(const ImuPair &pair) = 0;
    virtual void addGnss(double time, const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance) = 0;
    virtual void addLidar(std::shared_ptr<util::LidarSample> sample) = 0;
    virtual void addAltitude(double time, float altitude) = 0;
    virtual void addVps(double time, const std::vector<velmora::CameraRayTo3DMatch> &matches) = 0;
    virtual void addTrigger(double time, int tag) = 0;
    virtual void addPose(const PoseSample &pose) = 0;
    // Applies to frame sets and VPS samples added afterwards.
    virtual void setTimeShift(double shift) = 0;
    // Posts a one-shot command that runs before the next step attempt (at
    // once inside this call without the "vio" thread). Waits while another
    // command is pending; with wait, returns only after it ran.
    virtual void enqueueCommand(Command command, bool wait) = 0;

    // Keeps a reference to the parameters, which must outlive the
    // synchroniser. Starts the "vio" thread when `vioThread` is set. A CPU list in
    // `cpuAffinity` that is not a list of numbers throws std::invalid_argument
    // (std::out_of_range for a number too large) from here.
    static std::unique_ptr<SampleSync> create(const Parameters &parameters, Callback callback);
};

// One synchronisation step; starts with no frame, every flag false and empty
// lists. The callback may modify it.
struct SyncedSample {
    ImuPair imu; // its time is the time of the step
    std::shared_ptr<tracker::FrameSet> frameSet;
    // The frame set's visualisation record, filled by tracking and the
    // session; null without a frame set or when nothing is visualised.
    std::shared_ptr<FrameVisualization> visualization;
    bool hasGnss = false;
    SampleSync::GnssSample gnss;
    bool hasAltitude = false;
    SampleSync::AltitudeSample altitude;
    bool hasVps = false;
    SampleSync::VpsSample vps;
    std::vector<std::shared_ptr<util::LidarSample>> lidar; // oldest first
};

} // namespace odometry

#endif
