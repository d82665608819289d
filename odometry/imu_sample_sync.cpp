#include "odometry/imu_sample_sync.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "odometry/sync_time_heap.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <mutex>

namespace odometry {
namespace {

class ImuSampleSyncImplementation : public ImuSampleSync {
public:
    explicit ImuSampleSyncImplementation(const Parameters &parameters) : parameters(parameters.odometry) {}

    void addFollower(double t, const Eigen::Vector3d &value) override {
        std::lock_guard<std::mutex> lock(mutex);
        add(followerQueue, followerNewestTime, t, value, "Long sample sync follower queue %zu");
    }

    void addLeader(double t, const Eigen::Vector3d &value) override {
        std::lock_guard<std::mutex> lock(mutex);
        add(leaderQueue, leaderNewestTime, t, value, "Long sample sync leader queue %zu");
    }

    bool popSynced(ImuPair &out) override {
        std::lock_guard<std::mutex> lock(mutex);
        const std::size_t leaderMinimum = std::max<std::size_t>(parameters.imuSyncQueueSize, 1);
        if (leaderQueue.size() < leaderMinimum || followerQueue.size() < 2) return false;
        const double leaderTime = leaderQueue.topTime();
        if (followerNewestTime < leaderTime) return false;

        const ImuSample leader = leaderQueue.pop();
        out.time = leader.time;
        out.gyroscope = leader.value;

        // Walk the follower samples that are earlier than the leader. The
        // earliest one stays queued when it is chosen, since the next
        // leader samples may pair with it too.
        const ImuSample *chosen = &followerQueue.top();
        ImuSample consumed;
        while (followerQueue.topTime() < leaderTime) {
            const double earlierTime = followerQueue.topTime();
            const double laterTime = followerQueue.secondTime();
            if (laterTime >= leaderTime) {
                // Straddles the leader: the nearer one, the earlier on a tie.
                if (std::abs(laterTime - leaderTime) < std::abs(earlierTime - leaderTime)) {
                    chosen = &followerQueue.second();
                } else {
                    chosen = &followerQueue.top();
                }
                break;
            }
            consumed = followerQueue.pop();
            if (followerQueue.size() <= 1) {
                // Cannot happen while the newest follower sample is at or
                // after the leader (it is never discarded), but a sample
                // must be chosen in any case.
                chosen = &consumed;
                break;
            }
            chosen = &followerQueue.top();
        }
        out.accelerometerTime = chosen->time;
        out.accelerometer = chosen->value;
        return true;
    }

private:
    void add(TimeHeap<ImuSample> &queue, double &newestTime, double t, const Eigen::Vector3d &value,
        const char *warning) {
        newestTime = queue.empty() ? t : std::max(newestTime, t);
        queue.push(t, ImuSample{t, value});
        const std::size_t limit = 2 * static_cast<std::size_t>(parameters.imuSyncQueueSize) + 500;
        if (queue.size() > limit) util::logWarn(warning, queue.size());
    }

    const VioParameters &parameters;
    std::mutex mutex;
    double leaderNewestTime = 0;
    double followerNewestTime = 0;
    TimeHeap<ImuSample> leaderQueue;
    TimeHeap<ImuSample> followerQueue;
};

} // namespace

ImuSampleSync::~ImuSampleSync() = default;

std::unique_ptr<ImuSampleSync> ImuSampleSync::create(const Parameters &parameters) {
    return std::make_unique<ImuSampleSyncImplementation>(parameters);
}

} // namespace odometry
