#include "odometry/sync/sample_sync.hpp"

#include "codegen/parameters.hpp"
#include "core/util/lidar_sample.hpp"
#include "core/util/logging.hpp"
#include "core/util/process_utils.hpp"
#include "core/util/ring_buffer.hpp"
#include "odometry/sync/sync_time_heap.hpp"
#include "tracker/frame/frame_set.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace odometry {
namespace {

// Windows in which side samples attach to a step, in seconds: a sample at
// time s attaches to a step (or frame) at time t when s <= t <= s + window.
constexpr double kAltitudeWindow = 1.0;
constexpr double kLidarMaxAge = 3.0;
constexpr double kVpsWindow = 5.0;
constexpr double kGnssWindow = 0.1;
constexpr double kImuGapWarning = 0.1;
constexpr double kFrameImuOffsetWarning = 0.05;
// The frame-rate estimates look at the newest 15 timestamps.
constexpr std::size_t kRateWindow = 15;
constexpr auto kPollInterval = std::chrono::milliseconds(1);
// Failures of "vio" thread steps after the first one waiting for a caller
// are shown at the first and then every this many.
constexpr std::uint64_t kLaterFailureWarningInterval = 100;

// A frame set waiting for its step, with its visualisation record.
struct QueuedFrame {
    std::shared_ptr<tracker::FrameSet> frameSet;
    std::shared_ptr<FrameVisualization> visualization;
};

// The text of a kept exception.
std::string describe(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Queue-drop warnings appear on the first drop and then on every limit-th.
void countDrop(std::uint64_t &drops, unsigned limit, const char *warning) {
    if (drops % limit == 0) util::logWarn("%s", warning);
    ++drops;
}

template <class T>
void pushLimited(std::deque<T> &queue, T value, unsigned limit, std::uint64_t &drops, const char *warning) {
    queue.push_back(std::move(value));
    if (limit != 0 && queue.size() > limit) {
        queue.pop_front();
        countDrop(drops, limit, warning);
    }
}

template <class T>
void pushLimited(TimeHeap<T> &queue, double time, T value, unsigned limit, std::uint64_t &drops,
    const char *warning) {
    queue.push(time, std::move(value));
    if (limit != 0 && queue.size() > limit) {
        queue.pop();
        countDrop(drops, limit, warning);
    }
}

// Attaches the last queued sample whose window [time, time + window] holds t;
// when any matched, the whole queue is emptied (only the freshest sample
// matters to the estimator).
template <class T>
bool attachLatestInWindow(std::deque<T> &queue, double t, double window, T &out) {
    bool attached = false;
    for (const T &sample : queue) {
        if (sample.time <= t && t <= sample.time + window) {
            out = sample;
            attached = true;
        }
    }
    if (attached) queue.clear();
    return attached;
}

class SampleSyncImplementation : public SampleSync {
public:
    SampleSyncImplementation(const Parameters &parameters, Callback callback)
        : parameters(parameters.odometry), callback(std::move(callback)), hasThread(parameters.odometry.vioThread),
          inputFrameTimes(kRateWindow), processedFrameTimes(kRateWindow) {
        VELMORA_ASSERT(this->callback);
        if (hasThread) {
            // The thread reports whether it could apply the CPU list, so
            // that a bad list fails here, on the caller's thread.
            std::promise<void> started;
            std::future<void> startResult = started.get_future();
            thread = std::thread([this, started = std::move(started)]() mutable { run(started); });
            try {
                startResult.get();
            } catch (...) {
                thread.join();
                throw;
            }
        }
    }

    ~SampleSyncImplementation() override {
        if (thread.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stopping = true;
            }
            thread.join();
        }
        // A destructor cannot hand it on; nobody is left to call an input.
        if (threadFailure) {
            util::logWarn("A step on the \"vio\" thread failed and no input call was left to report it: %s",
                describe(threadFailure).c_str());
        }
    }

    using SampleSync::addFrame;
    void addFrame(
        std::shared_ptr<tracker::FrameSet> frameSet, std::shared_ptr<FrameVisualization> visualization) override {
        VELMORA_ASSERT(frameSet != nullptr);
        std::unique_lock<std::mutex> lock(mutex);
        // A limit of 0 would block or thin forever on an empty queue.
        const std::size_t frameLimit = std::max(parameters.maxQueuedFrames, 1u);

        if (parameters.blockingReplay && hasThread) {
            while (!stopping && frameQueue.size() >= frameLimit) {
                if (!stepPossible()) {
                    util::logWarn("dropping frame instead of blocking to avoid deadlock");
                    frameQueue.pop();
                }
                lock.unlock();
                std::this_thread::sleep_for(kPollInterval);
                lock.lock();
            }
        }

        // Compared before shifting, so a change of the time shift cannot
        // hide a repeated input time.
        if (frameSet->time == lastFrameInputTime) {
            util::logWarn("Received frame with duplicate timestamp (%f s), discarding it", frameSet->time);
            lock.unlock();
            raiseThreadFailure();
            return;
        }
        lastFrameInputTime = frameSet->time;
        frameSet->time -= timeShift;
        const double time = frameSet->time;

        if (frameQueue.size() >= frameLimit) {
            // One write, so that the lines stay together between threads.
            char offset[80] = "";
            const double d = time - newestImuTime;
            if (d > kFrameImuOffsetWarning) {
                std::snprintf(offset, sizeof(offset), "\nFrames are ahead of IMU by %.4fs", d);
            } else if (-d > kFrameImuOffsetWarning) {
                std::snprintf(offset, sizeof(offset), "\nIMU is ahead of frames by %.4fs", -d);
            }
            util::logWarn("Dropping frames!\n"
                          "VIO may be running too slow, data is being input too fast, or IMU samples are missing / "
                          "time-offset from frames. (buffer size %zu)%s",
                frameQueue.size(), offset);
            thinFrameQueue();
            ++frameDropEvents;
        }

        diagnoseInputRate(time);

        const std::uint64_t frameNumber = frameCount++;
        frameSet->frameNumber = static_cast<std::int32_t>(frameNumber);

        if (parameters.frameRateLimiter) limitFrameRate(time, frameNumber);

        frameQueue.push(time, QueuedFrame{std::move(frameSet), std::move(visualization)});
        lock.unlock();
        raiseThreadFailure();
    }

    void addImu(const ImuPair &pair) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!imuQueue.empty() && pair.time - newestImuTime > kImuGapWarning) {
                util::logWarn("Large time gap between IMU samples: %.4fs\n"
                              "Gaps in IMU data may cause frame drops and degrade VIO accuracy.",
                    pair.time - newestImuTime);
            }
            // A clock that steps back beyond the longest gap the filter
            // integrates has restarted: frames and samples still queued from
            // before are stamped on the old clock and would come out when the
            // new one reaches their stamps, as pictures of another moment.
            if (haveImuInput && lastImuInputTime - pair.time > parameters.maxImuGap) {
                const double limit = pair.time + parameters.maxImuGap;
                const std::size_t frames = dropLaterThan(frameQueue, limit);
                const std::size_t samples = dropLaterThan(imuQueue, limit);
                util::logWarn("IMU time steps back by %.3f s: dropped %zu frames and %zu IMU samples of the earlier "
                              "clock",
                    lastImuInputTime - pair.time, frames, samples);
                if (imuQueue.empty()) newestImuTime = pair.time;
            }
            haveImuInput = true;
            lastImuInputTime = pair.time;
            newestImuTime = imuQueue.empty() ? pair.time : std::max(newestImuTime, pair.time);
            imuQueue.push(pair.time, pair);
        }
        if (!hasThread) processEveryPossibleStep();
        raiseThreadFailure();
    }

    void addGnss(double time, const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pushLimited(gnssQueue, GnssSample{time, position, covariance}, parameters.maxQueuedSideSamples, gnssDrops,
                "dropping gnssSamples");
        }
        raiseThreadFailure();
    }

    void addLidar(std::shared_ptr<util::LidarSample> sample) override {
        VELMORA_ASSERT(sample != nullptr);
        {
            std::lock_guard<std::mutex> lock(mutex);
            pushLimited(lidarQueue, std::move(sample), parameters.maxQueuedLidarSamples, lidarDrops,
                "dropping lidarSamples");
        }
        raiseThreadFailure();
    }

    void addAltitude(double time, float altitude) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pushLimited(altitudeQueue, AltitudeSample{time, altitude}, parameters.maxQueuedSideSamples, altitudeDrops,
                "dropping altitudeSamples");
        }
        raiseThreadFailure();
    }

    void addVps(double time, const std::vector<velmora::CameraRayTo3DMatch> &matches) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pushLimited(vpsQueue, VpsSample{time - timeShift, matches}, parameters.maxQueuedSideSamples, vpsDrops,
                "dropping vpsSamples");
        }
        raiseThreadFailure();
    }

    void addTrigger(double time, int tag) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pushLimited(triggerQueue, time, Trigger{time, tag}, parameters.maxQueuedTriggers, triggerDrops,
                "dropping triggers");
        }
        raiseThreadFailure();
    }

    void addPose(const PoseSample &pose) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pushLimited(poseQueue, pose.time, pose, parameters.maxQueuedSideSamples, poseDrops, "dropping poseSamples");
        }
        raiseThreadFailure();
    }

    void setTimeShift(double shift) override {
        std::lock_guard<std::mutex> lock(mutex);
        timeShift = shift;
    }

    void enqueueCommand(Command command, bool wait) override {
        while (true) {
            std::unique_lock<std::mutex> lock(mutex);
            if (!pendingCommand) {
                pendingCommand = std::move(command);
                break;
            }
            lock.unlock();
            std::this_thread::sleep_for(kPollInterval);
        }
        if (!hasThread) processEveryPossibleStep();
        while (wait) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!pendingCommand) break;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
        raiseThreadFailure();
    }

private:
    // Under the mutex.
    bool stepPossible() const {
        if (imuQueue.size() < 2) return false;
        if (imuQueue.topTime() > newestImuTime - static_cast<double>(parameters.imuProcessingDelay)) return false;
        if (!parameters.useVisualUpdate) return true;
        if (waitingForFirstFrame() && imuQueue.size() > static_cast<std::size_t>(parameters.imuQueueBeforeFirstFrame)) {
            return true;
        }
        if (imuBufferFull()) return true;
        if (frameQueue.empty()) return false;
        return newestImuTime >= frameQueue.topTime();
    }

    bool waitingForFirstFrame() const { return frameCount == 0 && parameters.imuQueueBeforeFirstFrame >= 0; }

    bool imuBufferFull() const {
        return parameters.maxQueuedImuSamples > 0 && imuQueue.size() >= parameters.maxQueuedImuSamples;
    }

    // Removes the records stamped later than `limit`; returns how many.
    template <class T>
    static std::size_t dropLaterThan(TimeHeap<T> &queue, double limit) {
        std::vector<std::pair<double, T>> kept;
        kept.reserve(queue.size());
        std::size_t dropped = 0;
        while (!queue.empty()) {
            const double time = queue.topTime();
            T value = queue.pop();
            if (time > limit) {
                ++dropped;
            } else {
                kept.emplace_back(time, std::move(value));
            }
        }
        for (auto &[time, value] : kept) queue.push(time, std::move(value));
        return dropped;
    }

    // Keeps every second frame in time order, starting with the earliest.
    void thinFrameQueue() {
        std::vector<std::pair<double, QueuedFrame>> frames;
        frames.reserve(frameQueue.size());
        while (!frameQueue.empty()) {
            const double time = frameQueue.topTime();
            frames.emplace_back(time, frameQueue.pop());
        }
        for (std::size_t i = 0; i < frames.size(); i += 2) frameQueue.push(frames[i].first, std::move(frames[i].second));
    }

    // Input that runs well ahead of the wall clock while frames are being
    // dropped points at a replay without pacing.
    void diagnoseInputRate(double time) {
        const double now = monotonicSeconds();
        if (frameCount == 0) {
            firstFrameTime = time;
            firstFrameClockTime = now;
            return;
        }
        if (frameDropEvents == 0 || tooFastWarned || frameCount % 5 != 0) return;
        const double clockSpan = now - firstFrameClockTime;
        if (clockSpan <= 0) return;
        const double ratio = (time - firstFrameTime) / clockSpan;
        if (ratio > 2.0) {
            util::logWarn("Data is likely being input too fast to VIO (ratio %.2f), causing frames to be dropped.\n"
                          "If you are playing back data from the disk, please add delay between inputs, or set the "
                          "parameter `blockingReplay: True` or `vioThread: False` to make VIO API calls blocking.",
                ratio);
            tooFastWarned = true;
        }
    }

    // Drops queued frames at the rate by which processing falls behind
    // input: with a fraction f of frames too many, every ceil(1/f)-th input
    // removes one (f padded by 10 %).
    void limitFrameRate(double time, std::uint64_t frameNumber) {
        inputFrameTimes.push(time);
        if (frameQueue.size() <= 2) return;
        const float inputRate = inputFrameTimes.estimateRate();
        const float processedRate = processedFrameTimes.estimateRate();
        if (!(inputRate > 0 && processedRate > 0)) return;
        float excess = 1.0f - processedRate / inputRate;
        excess = static_cast<float>(excess * 1.1);
        if (!(excess > 0)) return;
        const float interval = std::ceil(1.0f / excess);
        // A vanishing excess gives an interval beyond int; such frames are
        // never dropped in practice, and the conversion must stay defined.
        const std::uint64_t k = interval < static_cast<float>(INT_MAX) ? static_cast<std::uint64_t>(interval)
                                                                        : static_cast<std::uint64_t>(INT_MAX);
        if (frameNumber % k == 0 && !frameQueue.empty()) {
            frameQueue.pop();
            util::logWarn("Dropping frames! VIO is running too slow or data is being input too fast. (warning from "
                          "frame rate limiter)");
        }
    }

    // Returns whether a step was taken; sample and the due lists are then
    // filled. Runs a pending command first in any case.
    bool takeStep(SyncedSample &sample, bool &triggersWereEnabled) {
        std::lock_guard<std::mutex> lock(mutex);
        duePoses.clear();
        dueTriggers.clear();
        triggersWereEnabled = triggersEnabled;

        if (pendingCommand) {
            // Emptied before running: a command that throws must not run a
            // second time. Nobody can look at the slot before the lock is
            // released, which is after the command ran; on the "vio" thread
            // its exception is kept under the same lock, so a caller waiting
            // for the empty slot finds it.
            Command command = std::move(pendingCommand);
            pendingCommand = nullptr;
            if (hasThread) {
                try {
                    command();
                } catch (...) {
                    keepThreadFailureLocked(std::current_exception());
                }
            } else {
                command();
            }
        }

        if (!stepPossible()) return false;

        if (imuBufferFull()) {
            countDrop(imuBufferWarnings, parameters.maxQueuedImuSamples,
                "IMU buffer max size exceeded, not waiting for more frames");
        }

        sample.imu = imuQueue.pop();
        const double t = sample.imu.time;

        // Before the first frame only the newest pairs are kept.
        if (waitingForFirstFrame() && imuQueue.size() >= static_cast<std::size_t>(parameters.imuQueueBeforeFirstFrame)) {
            return false;
        }

        sample.hasAltitude = attachLatestInWindow(altitudeQueue, t, kAltitudeWindow, sample.altitude);

        // The stepping rules keep at least one more pair queued, so the
        // next pair's time is known: the frame rides the nearer pair (the
        // later one on a tie).
        if (!frameQueue.empty()) {
            const double frameTime = frameQueue.topTime();
            const double nextTime = imuQueue.topTime();
            if (std::abs(frameTime - nextTime) > std::abs(frameTime - t)) {
                QueuedFrame frame = frameQueue.pop();
                sample.frameSet = std::move(frame.frameSet);
                sample.visualization = std::move(frame.visualization);
            }
        }

        if (sample.frameSet) {
            const double g = sample.frameSet->time;
            for (auto it = lidarQueue.begin(); it != lidarQueue.end();) {
                const double lidarTime = (*it)->time;
                if (lidarTime > t) {
                    ++it;
                    continue;
                }
                if (t <= lidarTime + kLidarMaxAge) {
                    sample.lidar.push_back(std::move(*it));
                } else {
                    util::logWarn("discarding lidar sample at %f", lidarTime);
                }
                it = lidarQueue.erase(it);
            }
            sample.hasVps = attachLatestInWindow(vpsQueue, g, kVpsWindow, sample.vps);
            sample.hasGnss = attachLatestInWindow(gnssQueue, g, kGnssWindow, sample.gnss);
            while (!poseQueue.empty() && poseQueue.topTime() <= g) duePoses.push_back(poseQueue.pop());
        }

        while (triggersEnabled && !triggerQueue.empty() && triggerQueue.topTime() <= t) {
            dueTriggers.push_back(triggerQueue.pop());
        }

        if (parameters.frameRateLimiter && sample.frameSet) processedFrameTimes.push(t);
        return true;
    }

    bool processOneStep() {
        SyncedSample sample;
        bool triggersWereEnabled = false;
        if (!takeStep(sample, triggersWereEnabled)) return false;
        const bool result = callback(sample, duePoses, dueTriggers);
        if (result && !triggersWereEnabled) {
            std::lock_guard<std::mutex> lock(mutex);
            triggersEnabled = true;
        }
        return true;
    }

    // Without the "vio" thread, steps run in whichever input call completed
    // them; calls from several threads (IMU, camera, commands) take turns.
    void processEveryPossibleStep() {
        std::lock_guard<std::mutex> lock(stepMutex);
        while (processOneStep()) {
        }
    }

    void run(std::promise<void> &started) {
        pthread_setname_np(pthread_self(), "vio");
        try {
            util::setCpuAffinity(parameters.cpuAffinity);
        } catch (...) {
            started.set_exception(std::current_exception());
            return;
        }
        started.set_value();
        while (true) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping) break;
            }
            // A step that throws is dropped, as it would be in an input call
            // without this thread; its exception waits for the next input
            // call, which raises it to the caller (see raiseThreadFailure).
            bool stepped = true;
            try {
                stepped = processOneStep();
            } catch (...) {
                keepThreadFailure(std::current_exception());
            }
            if (!stepped) std::this_thread::sleep_for(kPollInterval);
        }
    }

    void keepThreadFailure(std::exception_ptr failure) {
        std::lock_guard<std::mutex> lock(mutex);
        keepThreadFailureLocked(std::move(failure));
    }

    // Under the mutex.
    void keepThreadFailureLocked(std::exception_ptr failure) {
        if (!threadFailure) {
            threadFailure = std::move(failure);
            return;
        }
        // The first one reaches the caller; later ones are only counted and
        // shown now and then, so a step that fails every time cannot flood
        // the log.
        if (laterFailures % kLaterFailureWarningInterval == 0) {
            util::logWarn("Another step on the \"vio\" thread failed before the first failure was reported: %s",
                describe(failure).c_str());
        }
        ++laterFailures;
    }

    // Rethrows, once, the exception of a failed step on the "vio" thread.
    void raiseThreadFailure() {
        std::exception_ptr failure;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!threadFailure) return;
            failure = std::move(threadFailure);
            threadFailure = nullptr;
            laterFailures = 0;
        }
        std::rethrow_exception(failure);
    }

    const VioParameters &parameters;
    const Callback callback;
    const bool hasThread;

    std::mutex mutex;
    // The exception of the first step on the "vio" thread that failed since
    // an input call last reported one, and the count of failures after it.
    std::exception_ptr threadFailure;
    std::uint64_t laterFailures = 0;
    // Held while steps run on an input thread; never taken under `mutex`.
    std::mutex stepMutex;
    bool stopping = false;
    bool triggersEnabled = false;
    Command pendingCommand;
    double timeShift = 0;
    std::uint64_t frameCount = 0;
    double newestImuTime = -1.0;
    // The time of the latest IMU pair given, processed or not.
    bool haveImuInput = false;
    double lastImuInputTime = 0;
    double lastFrameInputTime = std::numeric_limits<double>::min();

    bool tooFastWarned = false;
    std::uint64_t frameDropEvents = 0;
    double firstFrameTime = -1.0;
    double firstFrameClockTime = -1.0;

    std::uint64_t lidarDrops = 0;
    std::uint64_t poseDrops = 0;
    std::uint64_t gnssDrops = 0;
    std::uint64_t altitudeDrops = 0;
    std::uint64_t vpsDrops = 0;
    std::uint64_t triggerDrops = 0;
    std::uint64_t imuBufferWarnings = 0;

    std::deque<GnssSample> gnssQueue;
    std::deque<std::shared_ptr<util::LidarSample>> lidarQueue;
    std::deque<AltitudeSample> altitudeQueue;
    std::deque<VpsSample> vpsQueue;
    TimeHeap<ImuPair> imuQueue;
    TimeHeap<QueuedFrame> frameQueue;
    TimeHeap<Trigger> triggerQueue;
    TimeHeap<PoseSample> poseQueue;

    util::RingBuffer inputFrameTimes;
    util::RingBuffer processedFrameTimes;

    // Used only by the thread that runs the steps.
    std::vector<PoseSample> duePoses;
    std::vector<Trigger> dueTriggers;

    // Last, so that everything the thread uses exists when it starts.
    std::thread thread;
};

} // namespace

SampleSync::~SampleSync() = default;

std::unique_ptr<SampleSync> SampleSync::create(const Parameters &parameters, Callback callback) {
    return std::make_unique<SampleSyncImplementation>(parameters, std::move(callback));
}

} // namespace odometry
