// The parameter sets that the depth-camera plugin always names ("wrapper-base",
// "oak-d", "live", with "fast-vio" on request) tune the engine for a device;
// they must not cost it its accuracy. The hand-held stereo room and the start
// of the drone flight (rotor vibration, large IMU biases) are rendered once
// and fed through the public interface with each configuration on top of the
// user's own (the room's IMU noise densities, as a calibrated device states
// them; the vibrating drone none). Every row must track from the first
// tracking output on as the defaults do, with an ATE (position and yaw
// aligned) of at most twice the defaults' plus 0.5 cm. The accelerometer
// stationarity test, which "wrapper-base" switches on, is a row of its own.

#include "support/vio_clip_run.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace test_vio_parameter_sets {

namespace {

using velmora_test::Accuracy;
using velmora_test::SyntheticClip;
using velmora_test::SyntheticClipOptions;
using velmora_test::VioRunOptions;
using velmora_test::VioRunResult;

struct RowResult {
    Accuracy accuracy;
    int outputs = 0;
    // Outputs after the first tracking one that were not tracking.
    int lostAfterStart = 0;
};

RowResult run(const SyntheticClip &clip, const std::string &configuration) {
    VioRunOptions options;
    options.extraConfiguration = configuration;
    const VioRunResult result = velmora_test::runThroughVio(clip, options);
    RowResult row;
    row.accuracy = velmora_test::alignedAccuracy(clip, result.poses);
    row.outputs = static_cast<int>(result.poses.size());
    bool started = false;
    for (const velmora_test::DeliveredPose &pose : result.poses) {
        started = started || pose.label == 2;
        if (started && pose.label != 2) ++row.lostAfterStart;
    }
    return row;
}

// The user's own configuration: the IMU's noise figures where the device
// states them.
std::string userConfiguration(const SyntheticClip &clip) {
    odometry::Parameters parameters;
    const odometry::Parameters defaults;
    clip.configure(parameters);
    std::ostringstream text;
    text.precision(17);
    const odometry::VioParameters &o = parameters.odometry;
    if (o.accelerometerNoiseStd != defaults.odometry.accelerometerNoiseStd) {
        text << "accelerometerNoiseStd: " << o.accelerometerNoiseStd << "\n"
             << "gyroscopeNoiseStd: " << o.gyroscopeNoiseStd << "\n"
             << "accelerometerBiasRandomWalk: " << o.accelerometerBiasRandomWalk << "\n"
             << "gyroscopeBiasRandomWalk: " << o.gyroscopeBiasRandomWalk << "\n";
    }
    return text.str();
}

class VioParameterSets : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Half the usual picture size at the same field of view.
        SyntheticClipOptions options;
        options.width = 320;
        options.height = 200;
        options.focalLength = 190.0;
        options.duration = 10.0;
        room = std::make_unique<SyntheticClip>(options);
        room->renderAll(2);
        // The rest on the floor with the rotors running, the take-off and
        // the first seconds at speed.
        options.trajectory = velmora_test::TrajectoryKind::FLIGHT;
        options.restDuration = 2.0;
        options.duration = 12.0;
        flight = std::make_unique<SyntheticClip>(options);
        flight->renderAll(2);
    }
    static void TearDownTestSuite() {
        room.reset();
        flight.reset();
    }

    static std::unique_ptr<SyntheticClip> room;
    static std::unique_ptr<SyntheticClip> flight;
};

std::unique_ptr<SyntheticClip> VioParameterSets::room;
std::unique_ptr<SyntheticClip> VioParameterSets::flight;

TEST_F(VioParameterSets, TheDeviceSetsKeepTheDefaultsAccuracy) {
    struct Row {
        const char *name;
        const char *configuration;
    };
    const std::vector<Row> rows = {
        {"wrapper-base", "parameterSets: [wrapper-base]\n"},
        {"oak-d", "parameterSets: [oak-d]\n"},
        {"live", "parameterSets: [live]\n"},
        {"the plugin's three", "parameterSets: [wrapper-base, oak-d, live]\n"},
        {"the plugin's three with fast-vio", "parameterSets: [wrapper-base, oak-d, live, fast-vio]\n"},
        {"the stationarity test alone", "useImuStationarityTest: true\n"},
    };
    for (const SyntheticClip *clip : {room.get(), flight.get()}) {
        const char *name = clip == room.get() ? "room" : "flight";
        const std::string user = userConfiguration(*clip);
        const RowResult defaults = run(*clip, user);
        ASSERT_GE(defaults.accuracy.firstTrackingTime, 0.0) << name;
        const double bound = 2.0 * defaults.accuracy.ate + 0.005;
        std::cout << name << ", defaults: ATE " << defaults.accuracy.ate * 100 << " cm, " << defaults.accuracy.poses
                  << " tracking outputs of " << defaults.outputs << std::endl;
        for (const Row &row : rows) {
            const RowResult r = run(*clip, user + row.configuration);
            std::cout << name << ", " << row.name << ": ATE " << r.accuracy.ate * 100 << " cm, "
                      << r.accuracy.poses << " tracking outputs of " << r.outputs << std::endl;
            ASSERT_GE(r.accuracy.firstTrackingTime, 0.0) << name << ", " << row.name;
            // Tracking begins while the device still rests or right after
            // (a set may drop the first frames, and "oak-d" holds the status
            // for a warm-up of 2 s), and is not lost after that.
            EXPECT_LE(r.accuracy.firstTrackingTime, defaults.accuracy.firstTrackingTime + 2.5)
                << name << ", " << row.name;
            EXPECT_LE(r.lostAfterStart, defaults.lostAfterStart) << name << ", " << row.name;
            EXPECT_LE(r.accuracy.ate, bound)
                << name << ", " << row.name << " (defaults " << defaults.accuracy.ate << " m)";
        }
    }
}

} // namespace

} // namespace test_vio_parameter_sets
