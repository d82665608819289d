// Adverse input through odometry control on the rendered clip (stereo and
// mono, default parameters, no "vio" thread): a reset, a frozen or black
// camera, IMU dropouts, clock jumps, a halved frame rate, a start in motion
// and frame times that are not numbers. Whatever happens, an output labelled
// tracking is never far from the truth (after aligning position and yaw on
// the tracking outputs before the event), and the filter stays finite.
#include "support/synthetic_control_run.hpp"

#include "odometry/session/back_end.hpp"
#include "odometry/session/control.hpp"
#include "support/rendered_frame_sets.hpp"
#include "tracker/frame/frame_set.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace test_control_faults {

namespace {

using velmora_test::SyntheticClip;
using velmora_test::SyntheticClipOptions;

// Event time on the clip's own (true) clock, in full motion.
constexpr double kEvent = 5.0;

struct Fault {
    const char *name;
    // Camera shows the picture of the event time for this long (s).
    double frozen = 0;
    // Camera sees nothing for this long (s).
    double black = 0;
    // IMU samples missing for this long (s).
    double imuDropout = 0;
    // Every time stamp from the event on is moved by this much (s).
    double clockJump = 0;
    bool halveFrameRate = false;
    bool forcedReset = false;
    bool nanFrameTime = false;
    // Feeding starts at the event (in motion): no outputs before it.
    bool startInMotion = false;
};

struct Delivered {
    double trueTime = 0;
    int label = 0;
    Eigen::Vector3d position;
    bool finite = true;
};

struct FaultRun {
    std::vector<Delivered> outputs;
    bool stateFinite = true;
};

FaultRun feed(const SyntheticClip &clip, const odometry::Parameters &parameters, const Fault &fault) {
    FaultRun run;
    const int eventFrame = static_cast<int>(std::lround(kEvent * clip.options().frameRate));
    bool jumped = false;
    const auto callback = [&](const odometry::Output &out) {
        Delivered d;
        // Once an output of a frame after the jump came, the stamps are on
        // the jumped clock (a frame queued before a backward jump comes out
        // later, with the pose of its stamp's time on the new clock).
        if (out.tag >= eventFrame) jumped = true;
        d.trueTime = jumped ? out.time - fault.clockJump : out.time;
        d.label = out.label;
        d.position = out.position;
        d.finite = out.position.allFinite() && out.orientation.allFinite() && out.velocity.allFinite();
        run.outputs.push_back(d);
    };
    velmora_test::RigFrameSets frameSets(clip.rig(), parameters);
    std::unique_ptr<odometry::Control> control = odometry::Control::create(parameters, callback);
    const std::vector<velmora_test::ImuSample> &imu = clip.imu();
    const double start = fault.startInMotion ? kEvent : 0.0;
    std::size_t next = 0;
    const auto feedImuUpTo = [&](double t) {
        for (; next < imu.size() && imu[next].time <= t; ++next) {
            const double time = imu[next].time;
            if (time < start) continue;
            if (time >= kEvent && time < kEvent + fault.imuDropout) continue;
            const double offset = time >= kEvent ? fault.clockJump : 0.0;
            control->addGyro(time + offset, imu[next].gyroscope);
            control->addAcc(time + offset, imu[next].accelerometer);
        }
    };
    const int frozenFrame = eventFrame;
    bool resetDone = false;
    for (int k = 0; k < clip.frameCount(); ++k) {
        const double t = clip.frameTime(k);
        const bool after = t >= kEvent - 1e-9;
        if (t >= start - 1e-9 && !(fault.halveFrameRate && after && k % 2 == 1)) {
            std::vector<cv::Mat> images = clip.frame(k);
            if (after && t < kEvent + fault.frozen) images = clip.frame(frozenFrame);
            if (after && t < kEvent + fault.black) {
                // New pictures: the clip's own stay untouched for the next rows.
                for (cv::Mat &image : images) image = cv::Mat(image.size(), image.type(), cv::Scalar(0));
            }
            double time = t + (after ? fault.clockJump : 0.0);
            if (fault.nanFrameTime && k == frozenFrame) time = std::numeric_limits<double>::quiet_NaN();
            control->addFrameSet(frameSets.make(images, time, k));
        }
        if (fault.forcedReset && after && !resetDone) {
            // Without a "vio" thread the input thread is the processing one.
            control->resetBackEnd(true);
            resetDone = true;
        }
        const double end = k + 1 < clip.frameCount() ? clip.frameTime(k + 1) : t + 1.0;
        feedImuUpTo(end - 1e-9);
    }
    control->enqueueAndWaitVisualizationHelper([&](const odometry::BackEnd &backEnd) {
        run.stateFinite = backEnd.copyCovariance().allFinite() && backEnd.getOrientation().allFinite() &&
            backEnd.getLastGoodPosition().allFinite();
    });
    return run;
}

// How far the device moved between two true times: what no sensor saw
// while the odometry could not track may show up as an offset after it.
double travelled(const SyntheticClip &clip, double from, double to) {
    double distance = 0;
    Eigen::Vector3d previous = clip.truth(from).position;
    for (double t = from + 0.05; t <= to; t += 0.05) {
        const Eigen::Vector3d p = clip.truth(t).position;
        distance += (p - previous).norm();
        previous = p;
    }
    return distance;
}

class ControlFaultsTest : public testing::TestWithParam<bool> {};

TEST_P(ControlFaultsTest, TrackingOutputsStayCloseToTheTruth) {
    SyntheticClipOptions options;
    options.stereo = GetParam();
    options.duration = 14.0;
    SyntheticClip clip(options);
    clip.renderAll(2);
    odometry::Parameters parameters;
    clip.configure(parameters);
    parameters.odometry.vioThread = false;
    const double bound = options.stereo ? 0.10 : 0.25;

    const std::vector<Fault> faults = {
        {"no fault"},
        {"forced reset", 0, 0, 0, 0, false, true},
        {"frozen camera 2 s", 2.0},
        {"black frames 3 s", 0, 3.0},
        {"black frames 7 s", 0, 7.0},
        {"IMU dropout 1 s", 0, 0, 1.0},
        // After a jump of the clock the filter restarts from the last good
        // pose. Forward, the jump looks like a gap in the data, so the
        // velocity starts open; backward, it starts from the velocity it had.
        {"timestamp jump +5 s", 0, 0, 0, 5.0},
        {"timestamp jump -2 s", 0, 0, 0, -2.0},
        {"frame rate halved", 0, 0, 0, 0, true},
        {"start in motion", 0, 0, 0, 0, false, false, false, true},
        {"NaN frame time", 0, 0, 0, 0, false, false, true},
    };
    for (const Fault &fault : faults) {
        SCOPED_TRACE(fault.name);
        const FaultRun run = feed(clip, parameters, fault);
        EXPECT_TRUE(run.stateFinite);
        std::vector<Eigen::Vector3d> estimate, truth;
        for (const Delivered &d : run.outputs) {
            EXPECT_TRUE(d.finite) << "at " << d.trueTime;
            const double alignEnd = fault.startInMotion ? kEvent + 5.0 : kEvent;
            if (d.label != 2 || d.trueTime >= alignEnd) continue;
            estimate.push_back(d.position);
            truth.push_back(clip.truth(d.trueTime).position);
        }
        EXPECT_GE(estimate.size(), 20u) << "too few tracking outputs to align on";
        if (estimate.size() < 20u) continue;
        double yaw = 0;
        Eigen::Vector3d translation;
        velmora_test::alignPositionAndYaw(estimate, truth, yaw, translation);
        const Eigen::Matrix3d rotation = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();

        // The motion over the stretch the sensors did not cover (an IMU
        // dropout; a black or frozen camera with the IMU alone) may remain
        // as an offset after the odometry was reset keeping its pose.
        const double blind = std::max({fault.imuDropout, fault.black, fault.frozen});
        const double allowance = blind > 0 ? travelled(clip, kEvent, kEvent + blind) : 0.0;
        double worst = 0;
        double worstTime = 0;
        int trackingAfter = 0;
        for (const Delivered &d : run.outputs) {
            if (d.label != 2) continue;
            const double error = (rotation * d.position + translation - clip.truth(d.trueTime).position).norm();
            if (d.trueTime >= kEvent) ++trackingAfter;
            if (error > worst) worstTime = d.trueTime;
            worst = std::max(worst, error);
        }
        EXPECT_LT(worst, bound + allowance) << "worst tracking output at " << worstTime;
        std::cout << (options.stereo ? "stereo, " : "mono, ") << fault.name << ": worst tracking error "
                  << worst * 100 << " cm (allowed " << (bound + allowance) * 100 << " cm), " << trackingAfter
                  << " tracking outputs after the event" << std::endl;
        // The faults are over long before the clip ends: tracking returns.
        EXPECT_GT(trackingAfter, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, ControlFaultsTest, testing::Values(true, false),
    [](const testing::TestParamInfo<bool> &info) { return std::string(info.param ? "stereo" : "mono"); });

} // namespace

} // namespace test_control_faults
