// The synthetic clip's accelerometer-bias walk can be set apart from the
// clip's own: 0 keeps the simulated biases constant (what a filter can learn
// when the truth does not wander), a density makes them walk at that rate,
// and a calibrated clip hands the chosen density to the filter as its
// calibration would.

#include "support/synthetic_control_run.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace test_synthetic_clip_bias_walk {

namespace {

using velmora_test::SyntheticClip;
using velmora_test::SyntheticClipOptions;
using velmora_test::TrajectoryKind;

struct WalkCase {
    const char *name;
    TrajectoryKind trajectory;
    double walk;          // the option; negative: the clip's own
    double expectedWalk;  // the density the samples must show
    double filterWalk;    // the filter's density after configure; negative: the default
};

class SyntheticClipBiasWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(SyntheticClipBiasWalk, SamplesWalkAtTheChosenDensityAndCalibratedClipsSayIt) {
    const WalkCase &c = GetParam();
    SyntheticClipOptions options;
    options.trajectory = c.trajectory;
    options.restDuration = 2.0;
    options.duration = 20.0;
    options.accelerometerBiasWalk = c.walk;
    const SyntheticClip clip(options);
    const std::vector<velmora_test::ImuSample> &imu = clip.imu();
    ASSERT_GT(imu.size(), 1000u);

    // The RMS of the per-sample bias steps over all axes: the density over
    // the square root of the rate.
    double squares = 0;
    for (std::size_t i = 1; i < imu.size(); ++i) {
        squares += (imu[i].accelerometerBias - imu[i - 1].accelerometerBias).squaredNorm();
    }
    const double rate = 1.0 / (imu[1].time - imu[0].time);
    const double measured = std::sqrt(squares / (3.0 * double(imu.size() - 1)) * rate);
    if (c.expectedWalk == 0) {
        EXPECT_EQ(imu.front().accelerometerBias, imu.back().accelerometerBias);
    } else {
        EXPECT_NEAR(measured, c.expectedWalk, 0.05 * c.expectedWalk);
    }

    odometry::Parameters defaults;
    odometry::Parameters parameters;
    clip.configure(parameters);
    const double filterWalk = c.filterWalk >= 0 ? c.filterWalk : defaults.odometry.accelerometerBiasRandomWalk;
    EXPECT_EQ(parameters.odometry.accelerometerBiasRandomWalk, filterWalk);
}

// The EuRoC IMU's density (3e-3) is the clips' own. A vibrating IMU states no
// noise, so the flight keeps the engine's defaults whatever its truth does.
INSTANTIATE_TEST_SUITE_P(Clips, SyntheticClipBiasWalk,
    ::testing::Values(WalkCase{"FlightOwn", TrajectoryKind::FLIGHT, -1.0, 3e-3, -1.0},
        WalkCase{"FlightConstant", TrajectoryKind::FLIGHT, 0.0, 0.0, -1.0},
        WalkCase{"RoomOwn", TrajectoryKind::ROOM, -1.0, 3e-3, 3e-3},
        WalkCase{"RoomConstant", TrajectoryKind::ROOM, 0.0, 0.0, 0.0},
        WalkCase{"RoomSlow", TrajectoryKind::ROOM, 4e-4, 4e-4, 4e-4}),
    [](const ::testing::TestParamInfo<WalkCase> &info) { return std::string(info.param.name); });

} // namespace

} // namespace test_synthetic_clip_bias_walk
