// The SLAM configuration check: settings that would stop SLAM once it runs
// are refused up front, everything else passes.

#include "slam/pipeline/configuration_check.hpp"

#include "codegen/parameters.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_configuration_check {

namespace {

// Feeds parameter sets to checkSlamConfiguration and checkSlamFiles and compares the outcome with
// a table: no exception, or a std::invalid_argument with the listed text. Each row starts from
// default odometry::Parameters and applies its own settings, so rows do not influence one another.
// Case rows cover combinations around intrinsic optimization, SwitchCase rows change parameters
// through a function and run with SLAM off and on, and the file test needs real files in a scratch
// folder. An exception of another type is not caught and fails the test.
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
    // Landmarks come from AprilTags.
    parameters.slam.aprilTagEnabled = c.landmarks;
    // The default size is refused once tags are enabled, so a positive one is needed for
    // IntrinsicsLandmarks to reach the refusal it is about.
    parameters.slam.aprilTagSize = 0.2f;
    // Whether depth frames arrive is a property of the input and not a parameter, so it is passed
    // separately.
    slam::SlamInputDescription input;
    input.depthFrames = c.depthFrames;
    if (std::string(c.refusal).empty()) {
        EXPECT_NO_THROW(slam::checkSlamConfiguration(parameters, input));
        return;
    }
    try {
        slam::checkSlamConfiguration(parameters, input);
        // FAIL() records the failure and returns from the test, so the catch block below does not
        // see it.
        FAIL() << "not refused";
    } catch (const std::invalid_argument &error) {
        EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
    }
}

// Rows work in contrast. SlamOff combines several settings that are refused elsewhere and passes
// because SLAM is off. IntrinsicsWithoutIntrinsicModel has depth frames but camera model 0, so
// there are no intrinsics to optimize and it passes, while IntrinsicsDepthFrames with model 2 is
// refused. Stereo with intrinsics passes with the second camera and is refused without it.
INSTANTIATE_TEST_SUITE_P(Settings, SlamConfigurationCheck,
    testing::Values(
        // name, slam, alternative, intrinsics, model, stereo, second camera, depth frames, landmarks, refusal
        Case{"Defaults", true, false, false, 0, true, false, false, false, ""},
        Case{"SlamOff", false, true, true, 1, true, false, true, true, ""},
        Case{"AlternativeOptimizer", true, true, false, 0, false, false, false, false, "useAlternativeOptimizer"},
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
    // Applied to default parameters after useSlam has been set, so a row must leave useSlam alone
    // for the loop over both values to mean anything.
    std::function<void(odometry::Parameters &)> set;
    // Empty: allowed.
    std::string refusal;
    // The refusal is the whole message, not only a part of it.
    bool exact;
};

class SlamSwitchCheck : public testing::TestWithParam<SwitchCase> {};

TEST_P(SlamSwitchCheck, RefusesAbsentStages) {
    const SwitchCase &c = GetParam();
    // Each row also runs with SLAM off, where even the refused settings must pass.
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
            // ADD_FAILURE does not return, so the loop goes on to its end.
            ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument &error) {
            if (c.exact) {
                EXPECT_EQ(std::string(error.what()), c.refusal);
            } else {
                // With start position 0, rfind can only match at the beginning: it returns 0 if
                // the message starts with the text and npos otherwise. A match further in does not
                // count.
                EXPECT_EQ(std::string(error.what()).rfind(c.refusal, 0), 0u) << error.what();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Switches, SlamSwitchCheck,
    testing::Values(
        SwitchCase{"Icp", [](odometry::Parameters &p) {
            p.slam.icpEnabled = true;
            // The one difference from IcpWithoutNormals, which is refused for lacking it.
            p.tracker.pointCloudNormalsEnabled = true;
        },
            "", false},
        SwitchCase{"IcpWithoutNormals", [](odometry::Parameters &p) { p.slam.icpEnabled = true; },
            "Point to plane error minimizer requires normals: -pointCloudNormalsEnabled", true},
        // Landmarks come only from AprilTags; tags of a size that is not
        // positive are refused up front.
        SwitchCase{"LandmarksWithoutAprilTags", [](odometry::Parameters &p) { p.slam.useLandmarks = true; },
            "useLandmarks requires: -aprilTagEnabled", false},
        SwitchCase{"AprilTagsWithoutSize", [](odometry::Parameters &p) { p.slam.aprilTagEnabled = true; },
            "Invalid aprilTagSize: -1.000000", true},
        SwitchCase{"LandmarksWithAprilTags",
            [](odometry::Parameters &p) {
                p.slam.useLandmarks = true;
                p.slam.aprilTagEnabled = true;
                // Any positive size will do here; AprilTagsWithoutSize shows the default of -1
                // being refused.
                p.slam.aprilTagSize = 0.16f;
            },
            "", false},
        SwitchCase{"FinalMultiway", [](odometry::Parameters &p) { p.slam.finalMultiwayRegistration = true; }, "",
            false},
        SwitchCase{"MultiwayOnLoopClosure",
            [](odometry::Parameters &p) { p.slam.multiwayRegistrationOnLoopClosure = true; }, "", false},
        // Built now: the pipeline meshes its map.
        SwitchCase{"DenseReconstruction", [](odometry::Parameters &p) { p.slam.denseReconstruction = true; }, "",
            false},
        SwitchCase{"MapLoadWithoutFixedMap", [](odometry::Parameters &p) { p.slam.mapLoadPath = "map.bin"; },
            "mapLoadPath requires: -fixedMap", true},
        SwitchCase{"MapLoadWithFixedMap",
            [](odometry::Parameters &p) {
                p.slam.mapLoadPath = "map.bin";
                // A load path needs this switch, while FixedMapAlone shows that the switch does
                // not need a load path.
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
                // A fixed map is enough to make the iteration count matter: slamFeedback is not
                // set in this row, yet a count of -3 is refused.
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
                // Feedback mode 0 is what lets this row pass: with a fixed map and the mode left
                // at its default, a count below 1 is refused, as in the row for -3.
                p.slam.slamFeedbackMode = 0;
                p.slam.slamFeedbackIterations = 0;
            },
            "", false}),
    [](const testing::TestParamInfo<SwitchCase> &info) { return std::string(info.param.name); });

// The files SLAM reads and writes: named while SLAM is off, in a folder that
// does not exist, as a folder, or (to read) missing, each is refused with the
// parameter and path named; usable ones pass.
TEST(SlamFileCheck, RefusesFilesSlamWouldNotReadOrWrite) {
    const std::filesystem::path folder = std::filesystem::path(velmora_test::scratchFolder()) / "slam_file_check";
    // An earlier run that ended early may have left files behind, and the row "load missing"
    // relies on none.bin not existing.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string map = (folder / "map.bin").string();
    // The temporary stream closes at the end of this statement, so the file is complete before any
    // check. Its content is no map, yet "usable files" passes: the check asks whether the file can
    // be read, not whether it can be parsed.
    std::ofstream(map) << "x";
    // The subfolder "no" is never created, so this path fails on its parent folder.
    const std::string missingFolder = (folder / "no" / "map.bin").string();
    struct Case {
        const char *name;
        bool useSlam;
        std::string load;
        std::string save;
        std::string trajectory;
        // Empty: allowed; else texts the refusal holds.
        std::vector<std::string> refusal;
    };
    // The rows without SLAM use a file that exists, so the switch is the reason for the refusal
    // and not the path. The rows with SLAM set one bad path each, which ties the parameter named
    // in the message to that path.
    const Case cases[] = {
        {"nothing, SLAM off", false, "", "", "", {}},
        {"usable files", true, map, (folder / "new.bin").string(), (folder / "kf.jsonl").string(), {}},
        {"load without SLAM", false, map, "", "", {"mapLoadPath is set (" + map + ")", "nothing would be loaded"}},
        {"save without SLAM", false, "", map, "", {"mapSavePath is set", "nothing would be written", "useSlam"}},
        {"trajectory without SLAM", false, "", "", map, {"keyFrameTrajectoryPath is set"}},
        {"load missing", true, (folder / "none.bin").string(), "", "", {"mapLoadPath", "none.bin", "cannot read"}},
        {"load a folder", true, folder.string(), "", "", {"mapLoadPath", "cannot read"}},
        {"save in a missing folder", true, "", missingFolder, "", {"mapSavePath", (folder / "no").string(),
            "does not exist"}},
        {"trajectory in a missing folder", true, "", "", missingFolder, {"keyFrameTrajectoryPath", "does not exist"}},
        {"save as a folder", true, "", folder.string(), "", {"mapSavePath", "is a folder"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.slam.useSlam = c.useSlam;
        // Set for each row because a load path without a fixed map is refused by the configuration
        // check; that rule is not the subject here.
        parameters.slam.fixedMap = true;
        parameters.slam.mapLoadPath = c.load;
        parameters.slam.mapSavePath = c.save;
        parameters.slam.keyFrameTrajectoryPath = c.trajectory;
        if (c.refusal.empty()) {
            EXPECT_NO_THROW(slam::checkSlamFiles(parameters));
            continue;
        }
        try {
            slam::checkSlamFiles(parameters);
            ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument &error) {
            // The message must hold each listed text, in whatever order, so a row can ask for the
            // parameter, the path and the reason together.
            for (const std::string &text : c.refusal) {
                EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
            }
        }
    }
    std::filesystem::remove_all(folder);
}

} // namespace

} // namespace test_configuration_check
