#ifndef VELMORA_ODOMETRY_SYNC_IMU_ANOMALY_FILTER_HPP
#define VELMORA_ODOMETRY_SYNC_IMU_ANOMALY_FILTER_HPP

// Holds back isolated spikes in one IMU stream. A sample farther than the
// threshold (Euclidean) from the last sample accepted while nothing was held
// is suspect; up to maxHeld consecutive suspects are held back and discarded
// as a spike when a normal sample follows, while one more suspect releases
// them all (the change is real). Works on the order of arrival, not on times.
//
// No lock: one filter serves one stream and is called from that stream's
// input thread.

#include <Eigen/Core>

#include <memory>

namespace odometry {

class ImuAnomalyFilter {
public:
    virtual ~ImuAnomalyFilter();
    virtual void addSample(double t, const Eigen::Vector3d &value) = 0;
    // The next released sample; false while suspects are held or nothing
    // waits.
    virtual bool popSample(double &t, Eigen::Vector3d &value) = 0;

    // threshold in the stream's units (rad/s or m/s^2). maxHeld <= 0
    // releases every sample at once.
    static std::unique_ptr<ImuAnomalyFilter> create(double threshold, int maxHeld);
};

} // namespace odometry

#endif
