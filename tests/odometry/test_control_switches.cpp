// More measurements must not break the odometry: on the rendered clip
// (stereo and mono, through odometry control), more tracks per visual update,
// no limit at all, any triangulation limit and other accelerometer-bias
// priors each track the whole clip, without divergence or reset, and stay
// within a few times the defaults' error. (These switches once took the
// stereo error from 2 cm to half a metre.)
#include "support/synthetic_control_run.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace test_control_switches {

namespace {

using velmora_test::Accuracy;
using velmora_test::SyntheticClip;
using velmora_test::SyntheticClipOptions;

struct Switch {
    const char *name;
    std::function<void(odometry::VioParameters &)> apply;
};

class ControlSwitchesTest : public testing::TestWithParam<bool> {};

TEST_P(ControlSwitchesTest, NoSwitchBreaksTheFilter) {
    SyntheticClipOptions options;
    options.stereo = GetParam();
    options.duration = 14.0;
    SyntheticClip clip(options);
    clip.renderAll(3);
    odometry::Parameters defaults;
    clip.configure(defaults);
    defaults.odometry.vioThread = false;

    const auto run = [&](const Switch &s) {
        odometry::Parameters parameters = defaults;
        if (s.apply) s.apply(parameters.odometry);
        const Accuracy accuracy = velmora_test::alignedAccuracy(clip, velmora_test::runThroughControl(clip, parameters));
        std::cout << (options.stereo ? "stereo, " : "mono, ") << s.name << ": ATE " << accuracy.ate * 100
                  << " cm over " << accuracy.poses << " poses" << std::endl;
        return accuracy;
    };
    const Accuracy reference = run({"defaults", {}});
    ASSERT_GE(reference.firstTrackingTime, 0.0);

    const std::vector<Switch> switches = {
        {"20 tracks per update", [](odometry::VioParameters &p) { p.maxSuccessfulVisualUpdates = 20; }},
        {"no limits",
            [](odometry::VioParameters &p) {
                p.maxSuccessfulVisualUpdates = 0;
                p.maxTriangulationsPerUpdate = 0;
            }},
        {"triangulation limit 1", [](odometry::VioParameters &p) { p.maxTriangulationsPerUpdate = 1; }},
        {"triangulation limit 3", [](odometry::VioParameters &p) { p.maxTriangulationsPerUpdate = 3; }},
        {"triangulation limit 10", [](odometry::VioParameters &p) { p.maxTriangulationsPerUpdate = 10; }},
        {"accelerometer-bias prior 0.01", [](odometry::VioParameters &p) { p.initialAccelerometerBiasStd = 0.01; }},
        {"accelerometer-bias prior 0.1", [](odometry::VioParameters &p) { p.initialAccelerometerBiasStd = 0.1; }},
    };
    for (const Switch &s : switches) {
        SCOPED_TRACE(s.name);
        const Accuracy accuracy = run(s);
        // Every output from the first tracking one on is tracking, as with
        // the defaults: no divergence, no reset.
        EXPECT_EQ(accuracy.firstTrackingTime, reference.firstTrackingTime);
        EXPECT_EQ(accuracy.poses, reference.poses);
        // Different measurements give a different error, but of the same
        // size: a diverging filter is metres off.
        EXPECT_LT(accuracy.ate, 4.0 * reference.ate + 0.01);
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, ControlSwitchesTest, testing::Values(true, false),
    [](const testing::TestParamInfo<bool> &info) { return std::string(info.param ? "stereo" : "mono"); });

} // namespace

} // namespace test_control_switches
