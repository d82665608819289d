#include "odometry/sync/imu_sample_sync.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "odometry/sync/sync_time_heap.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <vector>

namespace odometry {
namespace {

class ImuSampleSyncImplementation : public ImuSampleSync {
public:
    explicit ImuSampleSyncImplementation(const Parameters &parameters) : parameters(parameters.odometry) {}

    void addFollower(double t, const Eigen::Vector3d &value) override {
        std::lock_guard<std::mutex> lock(mutex);
        restartIfClockStepsBack(followerInput, t, "accelerometer");
        add(followerQueue, followerNewestTime, t, value, "Long sample sync follower queue %zu");
    }

    void addLeader(double t, const Eigen::Vector3d &value) override {
        std::lock_guard<std::mutex> lock(mutex);
        restartIfClockStepsBack(leaderInput, t, "gyroscope");
        add(leaderQueue, leaderNewestTime, t, value, "Long sample sync leader queue %zu");
    }

    bool popSynced(ImuPair &out) override {
        std::lock_guard<std::mutex> lock(mutex);
        const std::size_t leaderMinimum = std::max<std::size_t>(parameters.imuSyncQueueSize, 1);
        if (leaderQueue.size() < leaderMinimum || followerQueue.size() < 2) return false;
        if (followerNewestTime < leaderQueue.topTime()) return false;
        pairEarliestLeader(out);
        return true;
    }

private:
    // The latest time given on one stream.
    struct StreamInput {
        bool seen = false;
        double time = 0;
    };

    // Both streams run on the device's one clock. When a stream's time steps
    // back by more than the longest gap the filter integrates, that clock
    // has restarted: the samples of either stream still queued from before
    // carry stamps of the earlier clock, and left in the heaps they would be
    // paired with, and later come out among, the new clock's samples once it
    // reaches their stamps (readings of another moment, interleaved). They
    // go now; the filter sees the jump in the pairs' times. (Paired out at
    // once instead, they would reach the synchroniser before the new clock
    // does, which then attaches a frame of the new clock to them.)
    void restartIfClockStepsBack(StreamInput &input, double t, const char *stream) {
        const double maxGap = parameters.maxImuGap;
        if (input.seen && input.time - t > maxGap) {
            const double limit = t + maxGap;
            const std::size_t dropped = dropLaterThan(leaderQueue, leaderNewestTime, limit) +
                dropLaterThan(followerQueue, followerNewestTime, limit);
            if (dropped > 0) {
                util::logWarn("%s time steps back by %.3f s: dropped %zu unpaired IMU samples of the earlier clock",
                    stream, input.time - t, dropped);
            }
        }
        input.seen = true;
        input.time = t;
    }

    // Pairs the earliest leader sample with the nearest follower sample;
    // the follower queue holds at least two samples.
    void pairEarliestLeader(ImuPair &out) {
        const double leaderTime = leaderQueue.topTime();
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
    }

    // Removes the samples stamped later than `limit`; the queue's newest
    // time follows what stays. Returns how many went.
    static std::size_t dropLaterThan(TimeHeap<ImuSample> &queue, double &newestTime, double limit) {
        std::vector<ImuSample> kept;
        kept.reserve(queue.size());
        std::size_t dropped = 0;
        while (!queue.empty()) {
            ImuSample sample = queue.pop();
            if (sample.time > limit) {
                ++dropped;
            } else {
                kept.push_back(sample);
            }
        }
        for (const ImuSample &sample : kept) {
            newestTime = queue.empty() ? sample.time : std::max(newestTime, sample.time);
            queue.push(sample.time, sample);
        }
        return dropped;
    }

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
    StreamInput leaderInput;
    StreamInput followerInput;
    TimeHeap<ImuSample> leaderQueue;
    TimeHeap<ImuSample> followerQueue;
};

} // namespace

ImuSampleSync::~ImuSampleSync() = default;

std::unique_ptr<ImuSampleSync> ImuSampleSync::create(const Parameters &parameters) {
    return std::make_unique<ImuSampleSyncImplementation>(parameters);
}

} // namespace odometry
