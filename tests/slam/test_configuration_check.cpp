// The SLAM configuration check: settings that would stop SLAM once it runs
// are refused up front, everything else passes.

#include "slam/configuration_check.hpp"

#include "codegen/parameters.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace test_configuration_check {

namespace {

struct Case {
    const char *name;
    bool useSlam;
    bool alternativeOptimizer;
    bool optimizeIntrinsics;
    int cameraModel;
    bool stereo;
    bool secondCamera;
    bool depthFrames;
    bool landmarks;
    // Empty: allowed; else a text the refusal names.
    const char *refusal;
};

class SlamConfigurationCheck : public testing::TestWithParam<Case> {};

TEST_P(SlamConfigurationCheck, RefusesOnlyWhatCannotRun) {
    const Case &c = GetParam();
    odometry::Parameters parameters;
    parameters.slam.useSlam = c.useSlam;
    parameters.slam.useAlternativeOptimizer = c.alternativeOptimizer;
    parameters.slam.optimizeCameraIntrinsics = c.optimizeIntrinsics;
    parameters.slam.slamCameraModel = c.cameraModel;
    parameters.tracker.useStereo = c.stereo;
    parameters.slam.useSecondCamera = c.secondCamera;
    parameters.slam.useLandmarks = c.landmarks;
    slam::SlamInputDescription input;
    input.depthFrames = c.depthFrames;
    if (std::string(c.refusal).empty()) {
        EXPECT_NO_THROW(slam::checkSlamConfiguration(parameters, input));
        return;
    }
    try {
        slam::checkSlamConfiguration(parameters, input);
        FAIL() << "not refused";
    } catch (const std::invalid_argument &error) {
        EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, SlamConfigurationCheck,
    testing::Values(
        // name, slam, alternative, intrinsics, model, stereo, second camera, depth frames, landmarks, refusal
        Case{"Defaults", true, false, false, 0, true, false, false, false, ""},
        Case{"SlamOff", false, true, true, 1, true, false, true, true, ""},
        Case{"AlternativeOptimizer", true, true, false, 0, false, false, false, false, "useAlternativeOptimizer"},
        // Landmarks are refused on their own (no landmark stage in this build).
        Case{"IntrinsicsWithoutIntrinsicModel", true, false, true, 0, true, false, true, false, ""},
        Case{"IntrinsicsMono", true, false, true, 1, false, false, false, false, ""},
        Case{"IntrinsicsStereoSecondCamera", true, false, true, 2, true, true, false, false, ""},
        Case{"IntrinsicsStereoDepth", true, false, true, 1, true, false, false, false, "useSecondCamera"},
        Case{"IntrinsicsDepthFrames", true, false, true, 2, false, false, true, false, "depth frames"},
        Case{"IntrinsicsLandmarks", true, false, true, 1, true, true, false, true, "useLandmarks"}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// Switches of stages this build lacks, and a map load that would not be used
// for localisation: each refused on its own with its text, nothing refused
// while SLAM is off.
struct SwitchCase {
    const char *name;
    std::function<void(odometry::Parameters &)> set;
    // Empty: allowed.
    std::string refusal;
    // The refusal is the whole message, not only a part of it.
    bool exact;
};

class SlamSwitchCheck : public testing::TestWithParam<SwitchCase> {};

TEST_P(SlamSwitchCheck, RefusesAbsentStages) {
    const SwitchCase &c = GetParam();
    for (bool useSlam : {false, true}) {
        odometry::Parameters parameters;
        parameters.slam.useSlam = useSlam;
        c.set(parameters);
        if (c.refusal.empty() || !useSlam) {
            EXPECT_NO_THROW(slam::checkSlamConfiguration(parameters)) << "useSlam " << useSlam;
            continue;
        }
        try {
            slam::checkSlamConfiguration(parameters);
            ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument &error) {
            if (c.exact) {
                EXPECT_EQ(std::string(error.what()), c.refusal);
            } else {
                EXPECT_EQ(std::string(error.what()).rfind(c.refusal, 0), 0u) << error.what();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Switches, SlamSwitchCheck,
    testing::Values(
        SwitchCase{"Icp", [](odometry::Parameters &p) {
            p.slam.icpEnabled = true;
            p.tracker.pointCloudNormalsEnabled = true;
        },
            "icpEnabled=true but SDK built without ICP support!", true},
        SwitchCase{"AprilTags", [](odometry::Parameters &p) { p.slam.aprilTagEnabled = true; }, "aprilTagEnabled:",
            false},
        SwitchCase{"Landmarks", [](odometry::Parameters &p) { p.slam.useLandmarks = true; }, "useLandmarks:", false},
        SwitchCase{"FinalMultiway", [](odometry::Parameters &p) { p.slam.finalMultiwayRegistration = true; },
            "finalMultiwayRegistration:", false},
        SwitchCase{"MultiwayOnLoopClosure",
            [](odometry::Parameters &p) { p.slam.multiwayRegistrationOnLoopClosure = true; },
            "multiwayRegistrationOnLoopClosure:", false},
        // Built now: the pipeline meshes its map.
        SwitchCase{"DenseReconstruction", [](odometry::Parameters &p) { p.slam.denseReconstruction = true; }, "",
            false},
        SwitchCase{"MapLoadWithoutFixedMap", [](odometry::Parameters &p) { p.slam.mapLoadPath = "map.bin"; },
            "mapLoadPath requires: -fixedMap", true},
        SwitchCase{"MapLoadWithFixedMap",
            [](odometry::Parameters &p) {
                p.slam.mapLoadPath = "map.bin";
                p.slam.fixedMap = true;
            },
            "", false},
        SwitchCase{"FixedMapAlone", [](odometry::Parameters &p) { p.slam.fixedMap = true; }, "", false},
        SwitchCase{"FeedbackWithoutIterations",
            [](odometry::Parameters &p) {
                p.slam.slamFeedback = true;
                p.slam.slamFeedbackIterations = 0;
            },
            "slamFeedbackIterations must be at least 1 (it is 0)", true},
        SwitchCase{"FixedMapFeedbackWithoutIterations",
            [](odometry::Parameters &p) {
                p.slam.fixedMap = true;
                p.slam.slamFeedbackIterations = -3;
            },
            "slamFeedbackIterations must be at least 1 (it is -3)", true},
        // Nothing counts the iterations while no result is fed back.
        SwitchCase{"NoFeedbackNoIterations", [](odometry::Parameters &p) { p.slam.slamFeedbackIterations = 0; }, "",
            false},
        SwitchCase{"FeedbackModeOffNoIterations",
            [](odometry::Parameters &p) {
                p.slam.fixedMap = true;
                p.slam.slamFeedbackMode = 0;
                p.slam.slamFeedbackIterations = 0;
            },
            "", false}),
    [](const testing::TestParamInfo<SwitchCase> &info) { return std::string(info.param.name); });

} // namespace

} // namespace test_configuration_check
