/*
 * Builds inputs stamped with a chosen time and flattens what a SampleSync callback receives into
 * plain values that tests can compare and print. A Recorder hands out the callback; each call goes
 * through toStep, which copies times and a few payload values out of the sample, poses and
 * triggers, and the resulting Step is appended to the recorder's list. The query methods then read
 * that list in emission order. Absent inputs show up as a time of -1, so the queries rely on test
 * times being zero or later.
 */
#ifndef VELMORA_TESTS_ODOMETRY_SYNC_TEST_SUPPORT_HPP
#define VELMORA_TESTS_ODOMETRY_SYNC_TEST_SUPPORT_HPP

// What the synchronisation tests feed in and what they record of each
// emitted sample.

#include "codegen/parameters.hpp"
#include "core/util/lidar_sample.hpp"
#include "odometry/sync/sample_sync.hpp"
#include "tracker/frame/frame_set.hpp"

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

namespace sync_test {

inline odometry::Parameters parametersWithoutThread() {
    odometry::Parameters parameters;
    parameters.odometry.vioThread = false;
    return parameters;
}

inline std::shared_ptr<tracker::FrameSet> frameAt(double time) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->time = time;
    return frameSet;
}

// The gyroscope's x component repeats the time, so pairs with different times also differ in their
// readings: pairAt(2.5) reads (2.5, 0, 0).
inline odometry::ImuPair pairAt(double time) {
    odometry::ImuPair pair;
    pair.time = time;
    pair.accelerometerTime = time;
    pair.gyroscope = Eigen::Vector3d(time, 0, 0);
    pair.accelerometer = Eigen::Vector3d(0, 0, 9.81);
    return pair;
}

inline std::shared_ptr<util::LidarSample> lidarAt(double time) {
    auto sample = std::make_shared<util::LidarSample>();
    sample->time = time;
    sample->endTime = time + 0.1;
    return sample;
}

inline odometry::SampleSync::PoseSample poseAt(double time) {
    odometry::SampleSync::PoseSample pose;
    pose.time = time;
    pose.position = Eigen::Vector3d(time, 1, 2);
    return pose;
}

// One emitted step, by value.
struct Step {
    double imuTime = 0;
    // Stays -1 when the sample has no frame set; a real frame at a negative time would be skipped
    // by Recorder::frameTimes().
    double frameTime = -1; // -1: no frame
    int frameNumber = -1;
    double altitudeTime = -1;
    float altitude = 0;
    std::vector<double> lidarTimes;
    double vpsTime = -1;
    std::size_t vpsMatches = 0;
    double gnssTime = -1;
    std::vector<double> poseTimes;
    std::vector<double> triggerTimes;
    std::vector<int> triggerTags;

    // Compares doubles exactly, which works because toStep copies values without arithmetic; an
    // expected time must be the same double as the input's, not merely close to it.
    bool operator==(const Step &o) const {
        return imuTime == o.imuTime && frameTime == o.frameTime && frameNumber == o.frameNumber &&
               altitudeTime == o.altitudeTime && altitude == o.altitude && lidarTimes == o.lidarTimes &&
               vpsTime == o.vpsTime && vpsMatches == o.vpsMatches && gnssTime == o.gnssTime &&
               poseTimes == o.poseTimes && triggerTimes == o.triggerTimes && triggerTags == o.triggerTags;
    }
};

// Lists are printed as their sizes, and the altitude value, VPS match count and trigger tags are
// left out, so two unequal steps can print the same text.
inline std::ostream &operator<<(std::ostream &out, const Step &s) {
    out << "{imu " << s.imuTime << ", frame " << s.frameTime << " #" << s.frameNumber << ", altitude "
        << s.altitudeTime << ", lidar " << s.lidarTimes.size() << ", vps " << s.vpsTime << ", gnss " << s.gnssTime
        << ", poses " << s.poseTimes.size() << ", triggers " << s.triggerTimes.size() << "}";
    return out;
}

inline Step toStep(const odometry::SyncedSample &sample, const std::vector<odometry::SampleSync::PoseSample> &poses,
    const std::vector<odometry::SampleSync::Trigger> &triggers) {
    Step step;
    step.imuTime = sample.imu.time;
    if (sample.frameSet) {
        step.frameTime = sample.frameSet->time;
        step.frameNumber = sample.frameSet->frameNumber;
    }
    if (sample.hasAltitude) {
        step.altitudeTime = sample.altitude.time;
        step.altitude = sample.altitude.altitude;
    }
    for (const auto &lidar : sample.lidar) step.lidarTimes.push_back(lidar->time);
    if (sample.hasVps) {
        step.vpsTime = sample.vps.time;
        step.vpsMatches = sample.vps.matches.size();
    }
    if (sample.hasGnss) step.gnssTime = sample.gnss.time;
    for (const auto &pose : poses) step.poseTimes.push_back(pose.time);
    // Times and tags are pushed together, so index i in both lists refers to the same trigger.
    for (const auto &trigger : triggers) {
        step.triggerTimes.push_back(trigger.time);
        step.triggerTags.push_back(trigger.tag);
    }
    return step;
}

// Records every step; the callback's result comes from `result` (given the
// 0-based step index), true by default.
struct Recorder {
    std::vector<Step> steps;
    std::function<bool(std::size_t)> result = [](std::size_t) { return true; };

    // The returned callback holds a pointer to this recorder, which must therefore outlive it and
    // stay at the same address.
    odometry::SampleSync::Callback callback() {
        return [this](odometry::SyncedSample &sample, const std::vector<odometry::SampleSync::PoseSample> &poses,
                   const std::vector<odometry::SampleSync::Trigger> &triggers) {
            steps.push_back(toStep(sample, poses, triggers));
            // The step is stored before `result` runs, so the first call passes index 0 and
            // `result` can already read steps[0].
            return result(steps.size() - 1);
        };
    }

    std::vector<double> imuTimes() const {
        std::vector<double> times;
        for (const Step &s : steps) times.push_back(s.imuTime);
        return times;
    }

    // Frame times of the steps that carry one.
    std::vector<double> frameTimes() const {
        std::vector<double> times;
        for (const Step &s : steps) {
            if (s.frameTime >= 0) times.push_back(s.frameTime);
        }
        return times;
    }

    // Returns the first exact match, or null if there is none; the pointer goes stale once another
    // step is recorded, since the vector may reallocate.
    const Step *stepWithFrame(double frameTime) const {
        for (const Step &s : steps) {
            if (s.frameTime == frameTime) return &s;
        }
        return nullptr;
    }
};

} // namespace sync_test

#endif
