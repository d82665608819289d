// Poses at trigger times through the public interface: the rendered stereo
// room with its simulated IMU, fed with 100 Hz triggers to an engine whose
// odometry answers them from its front end.

#include "odometry/support/synthetic_control_run.hpp"

#include <velmora/vio.hpp>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace test_vio_front_end {

namespace {

using velmora_test::SyntheticClip;
using velmora_test::SyntheticClipOptions;

// Trigger tags start here; frame answers carry the frame number.
constexpr int kTriggerTags = 100000;

struct Answer {
    int tag;
    double time;
    bool tracking;
    Eigen::Vector3d position;
};

class FrontEndVioTest : public testing::TestWithParam<bool> {};

// Every trigger from the start of tracking on is answered once, in order,
// and every answer lies within 2 cm of the truth once position and yaw are
// aligned. (The odometry's own drift grows past that bound later in the
// clip, with or without the front end, so the run is kept short.)
TEST_P(FrontEndVioTest, EveryTriggerIsAnsweredOnceInOrderNearTheTruth) {
    SyntheticClipOptions clipOptions;
    clipOptions.duration = 6.0;
    SyntheticClip clip(clipOptions);
    clip.renderAll(2);
    const std::string yaml = std::string("useStereo: true\n") + "targetFrameRate: 20\n" + "gravityMagnitude: 9.81\n"
        + "useFrontend: true\n" + "vioThread: " + (GetParam() ? "true" : "false") + "\n" + "blockingReplay: true\n"
        + "dropOldestOutputs: false\n"
        // Fed far faster than real time, the "vio" thread would fall up to a
        // full frame queue (half a second) behind, and the answers would be
        // dead-reckoned that far; a short queue keeps it as close to the
        // input as a live device's.
        + "maxQueuedFrames: 2\n";
    std::unique_ptr<velmora::Vio> vio =
        velmora::Vio::builder().setCalibrationJSON(clip.calibrationJson()).setConfigurationYAML(yaml).build();

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Answer> answers;
    vio->setOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) {
        const velmora::Vector3d &p = output->pose.position;
        std::lock_guard<std::mutex> lock(mutex);
        answers.push_back({output->tag, output->pose.time, output->status == velmora::TrackingStatus::TRACKING,
            Eigen::Vector3d(p.x, p.y, p.z)});
        arrived.notify_all();
    });

    const std::vector<velmora_test::ImuSample> &imu = clip.imu();
    // Triggers while frames come, the IMU half a second longer so that the
    // last ones can be answered.
    const int frames = clip.frameCount() - 12;
    const double lastTriggerTime = clip.frameTime(frames - 1);
    int nextTrigger = 1;
    int lastTag = 0;
    std::size_t next = 0;
    for (int k = 0; k <= frames; ++k) {
        const double until = k < frames ? clip.frameTime(k) : lastTriggerTime + 0.5;
        for (; next < imu.size() && imu[next].time <= until; ++next) {
            const velmora_test::ImuSample &s = imu[next];
            for (; nextTrigger / 100.0 <= std::min(s.time, lastTriggerTime); ++nextTrigger) {
                lastTag = kTriggerTags + nextTrigger;
                vio->addTrigger(nextTrigger / 100.0, lastTag);
            }
            vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
            vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
        }
        if (k == frames) break;
        const std::vector<cv::Mat> &images = clip.frame(k);
        vio->addStereoFrames(clip.frameTime(k), clipOptions.width, clipOptions.height, images[0].data, images[1].data,
            velmora::ColorFormat::GRAY, k);
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        const bool last = arrived.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::any_of(answers.begin(), answers.end(), [&](const Answer &a) { return a.tag == lastTag; });
        });
        ASSERT_TRUE(last) << "the last trigger was not answered";
    }
    vio.reset();

    std::vector<Answer> triggers;
    int frameAnswers = 0;
    for (const Answer &a : answers) {
        if (a.tag >= kTriggerTags) {
            triggers.push_back(a);
        } else {
            ++frameAnswers;
        }
    }
    ASSERT_FALSE(triggers.empty());
    // Answers start once the odometry tracks and then go on without a gap.
    const int first = triggers.front().tag - kTriggerTags;
    EXPECT_LT(first / 100.0, 4.0);
    for (std::size_t i = 0; i < triggers.size(); ++i) {
        ASSERT_EQ(triggers[i].tag, kTriggerTags + first + static_cast<int>(i));
        EXPECT_DOUBLE_EQ(triggers[i].time, (first + static_cast<int>(i)) / 100.0);
        EXPECT_TRUE(triggers[i].tracking);
    }
    EXPECT_EQ(triggers.back().tag, lastTag);
    EXPECT_GT(frameAnswers, 0);

    std::vector<Eigen::Vector3d> estimate, truth;
    for (const Answer &a : triggers) {
        estimate.push_back(a.position);
        truth.push_back(clip.truth(a.time).position);
    }
    double yaw = 0;
    Eigen::Vector3d translation;
    velmora_test::alignPositionAndYaw(estimate, truth, yaw, translation);
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    double worst = 0, sum = 0;
    for (std::size_t i = 0; i < estimate.size(); ++i) {
        const double error = (rotation * estimate[i] + translation - truth[i]).norm();
        worst = std::max(worst, error);
        sum += error * error;
    }
    const double rms = std::sqrt(sum / static_cast<double>(estimate.size()));
    std::cout << "trigger answers: " << triggers.size() << " from " << first / 100.0 << " s, largest error "
              << worst * 100 << " cm, RMS " << rms * 100 << " cm" << std::endl;
    RecordProperty("largestErrorCentimetres", std::to_string(worst * 100));
    EXPECT_LT(worst, 0.02);
}

INSTANTIATE_TEST_SUITE_P(Threads, FrontEndVioTest, testing::Values(false, true),
    [](const testing::TestParamInfo<bool> &info) { return info.param ? "VioThread" : "CallerThread"; });

} // namespace

} // namespace test_vio_front_end
