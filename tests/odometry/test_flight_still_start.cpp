// A drone waiting on the floor with its rotors running: the IMU vibrates and
// its gyroscope carries a bias of several degrees per second, yet the device
// does not turn. The estimated heading may turn no more than the true one
// (within half a degree) over that rest: a filter that integrated the biased,
// vibrating gyroscope would turn by degrees before the take-off, and that
// heading error would then stay for the whole flight.

#include "support/synthetic_control_run.hpp"
#include "core/util/rotation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace test_flight_still_start {

namespace {

using velmora_test::DeliveredPose;
using velmora_test::SyntheticClip;
using velmora_test::SyntheticClipOptions;
using velmora_test::TrajectoryKind;

constexpr double kRest = 2.0; // seconds on the floor before the take-off

// Turn about the world's up axis from a to b (both IMU-to-world), degrees.
double headingChangeDegrees(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
    const Eigen::Matrix3d turn = b * a.transpose();
    return std::atan2(turn(1, 0) - turn(0, 1), turn(0, 0) + turn(1, 1)) * 180.0 / M_PI;
}

class FlightStillStart : public ::testing::TestWithParam<bool> {};

TEST_P(FlightStillStart, HeadingTurnsNoMoreThanTheTruthWhileOnTheFloor) {
    SyntheticClipOptions options;
    options.trajectory = TrajectoryKind::FLIGHT;
    options.stereo = GetParam();
    options.restDuration = kRest;
    options.duration = kRest + 0.5;
    SyntheticClip clip(options);
    clip.renderAll(3);
    odometry::Parameters parameters;
    clip.configure(parameters);
    parameters.odometry.vioThread = false;
    const std::vector<DeliveredPose> poses = velmora_test::runThroughControl(clip, parameters);

    // The outputs of the rest, from the first one on (the filter starts at
    // rest, so its first output already holds its start heading).
    std::vector<const DeliveredPose *> rest;
    for (const DeliveredPose &pose : poses) {
        if (pose.time <= kRest) rest.push_back(&pose);
    }
    ASSERT_GE(rest.size(), 20u) << "too few outputs while on the floor";
    ASSERT_GE(rest.back()->time - rest.front()->time, 1.0);

    // The filter's orientation is world-to-IMU.
    const auto estimated = [](const DeliveredPose &pose) {
        return Eigen::Matrix3d(util::quaternionToRotationMatrix(pose.orientation.normalized()).transpose());
    };
    const Eigen::Matrix3d estimatedStart = estimated(*rest.front());
    const Eigen::Matrix3d trueStart = clip.truth(rest.front()->time).imuToWorld;
    double largest = 0;
    double turn = 0, truthTurn = 0;
    for (const DeliveredPose *pose : rest) {
        turn = headingChangeDegrees(estimatedStart, estimated(*pose));
        truthTurn = headingChangeDegrees(trueStart, clip.truth(pose->time).imuToWorld);
        largest = std::max(largest, std::abs(turn - truthTurn));
    }
    std::printf("%s: heading turned %.4f degrees over %.2f s on the floor, the truth %.4f; largest gap %.4f\n",
        options.stereo ? "stereo" : "mono", turn, rest.back()->time - rest.front()->time, truthTurn, largest);
    EXPECT_LE(largest, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Clips, FlightStillStart, ::testing::Values(true, false),
    [](const ::testing::TestParamInfo<bool> &info) { return std::string(info.param ? "stereo" : "mono"); });

} // namespace

} // namespace test_flight_still_start
