/*
 * Sorts incoming samples into two queues: accepted, which popSample drains in arrival order, and
 * held, for samples too far from the reference. A normal sample empties held by discarding it, a
 * suspect beyond maxHeld by moving it to accepted. Either way that sample becomes the new
 * reference.
 */
#include "odometry/sync/imu_anomaly_filter.hpp"

#include "odometry/sync/imu_sample_sync.hpp"

#include <cstddef>
#include <deque>

namespace odometry {
namespace {

class ImuAnomalyFilterImpl : public ImuAnomalyFilter {
public:
    ImuAnomalyFilterImpl(double threshold, int maxHeld) : thresholdSquared(threshold * threshold), maxHeld(maxHeld) {}

    void addSample(double t, const Eigen::Vector3d &value) override {
        const ImuSample sample{t, value};
        const bool suspect = hasReference && (value - reference.value).squaredNorm() > thresholdSquared;
        if (suspect) {
            // With maxHeld 2, the third consecutive suspect finds two held and releases all three
            // in order. Comparing as signed lets a negative maxHeld release at once.
            if (static_cast<long>(held.size()) >= static_cast<long>(maxHeld)) {
                accepted.insert(accepted.end(), held.begin(), held.end());
                held.clear();
                accepted.push_back(sample);
            } else {
                held.push_back(sample);
            }
        } else {
            held.clear();
            accepted.push_back(sample);
        }
        if (held.empty()) {
            reference = sample;
            hasReference = true;
        }
    }

    bool popSample(double &t, Eigen::Vector3d &value) override {
        // Samples accepted earlier also wait while anything is held.
        if (!held.empty() || accepted.empty()) return false;
        t = accepted.front().time;
        value = accepted.front().value;
        accepted.pop_front();
        return true;
    }

private:
    const double thresholdSquared;
    const int maxHeld;
    ImuSample reference;
    bool hasReference = false;
    std::deque<ImuSample> accepted;
    std::deque<ImuSample> held;
};

} // namespace

ImuAnomalyFilter::~ImuAnomalyFilter() = default;

std::unique_ptr<ImuAnomalyFilter> ImuAnomalyFilter::create(double threshold, int maxHeld) {
    return std::make_unique<ImuAnomalyFilterImpl>(threshold, maxHeld);
}

} // namespace odometry
