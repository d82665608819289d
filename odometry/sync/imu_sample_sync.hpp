#ifndef VELMORA_ODOMETRY_SYNC_IMU_SAMPLE_SYNC_HPP
#define VELMORA_ODOMETRY_SYNC_IMU_SAMPLE_SYNC_HPP

// Pairs every gyroscope sample with the accelerometer sample nearest to it in
// time. The gyroscope stream leads (one pair per gyroscope sample); the
// accelerometer stream follows. Both may arrive out of order and from
// different threads. A time that steps back on either stream by more than
// maxImuGap is a restarted clock: the samples of both streams still queued
// and stamped later than the new time plus maxImuGap are dropped, with a
// warning.

#include <Eigen/Core>

#include <memory>

namespace odometry {

struct Parameters;

// One gyroscope (rad/s) or accelerometer (m/s^2) reading.
struct ImuSample {
    double time = 0; // seconds
    Eigen::Vector3d value = Eigen::Vector3d::Zero();
};

struct ImuPair {
    double time = 0; // the gyroscope sample's time: the time of the pair
    double accelerometerTime = 0;
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();     // rad/s
    Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero(); // m/s^2
};

// Every operation locks, so the two streams may be added from different
// threads. Samples still queued at destruction are dropped.
class ImuSampleSync {
public:
    virtual ~ImuSampleSync();
    // Accelerometer sample.
    virtual void addFollower(double t, const Eigen::Vector3d &value) = 0;
    // Gyroscope sample.
    virtual void addLeader(double t, const Eigen::Vector3d &value) = 0;
    // Forms one pair when enough samples are queued: the earliest gyroscope
    // sample once `imuSyncQueueSize` of them wait and an accelerometer sample
    // at or after its time exists. The chosen accelerometer sample stays
    // queued for the next gyroscope samples; older ones are discarded.
    virtual bool popSynced(ImuPair &out) = 0;

    // Keeps a reference to the parameters.
    static std::unique_ptr<ImuSampleSync> create(const Parameters &parameters);
};

} // namespace odometry

#endif
