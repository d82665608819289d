// The developer parameter object: override file, argument handling and the
// option listing.

#include "replay/command_line_parameters.hpp"

#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace test_command_line_parameters {

namespace {

namespace fs = std::filesystem;

// Builds an argc and argv pair as main receives it, from the options alone. The pointers refer
// into the strings held here, so the object has to stay alive while they are used, and a copy
// would still point at the original's text. Unlike the argv of main, the list has no null pointer
// after the last entry.
struct Arguments {
    explicit Arguments(std::vector<std::string> list) : strings(std::move(list)) {
        // The program name goes in before any pointer is taken, because inserting moves the
        // strings and would leave earlier pointers dangling. One option thus gives an argc of 2.
        strings.insert(strings.begin(), "program");
        for (auto &s : strings) pointers.push_back(s.data());
    }
    int argc() const { return static_cast<int>(pointers.size()); }
    char **argv() { return pointers.data(); }
    std::vector<std::string> strings;
    std::vector<char *> pointers;
};

// Runs the test body in "<scratch>/work" beside "<scratch>/data/cmd.json",
// where a run from the working directory used to look for developer options,
// and restores the working folder afterwards.
class CommandLineParametersTest : public testing::Test {
protected:
    // Rebuilds the tree from nothing, so an override file left by an earlier test cannot be found
    // by the next. The old working folder is saved first because the change at the end affects the
    // whole process.
    void SetUp() override {
        previous = fs::current_path();
        root = fs::path(velmora_test::scratchFolder()) / "command_line_parameters";
        fs::remove_all(root);
        fs::create_directories(root / "work");
        fs::create_directories(root / "data");
        fs::current_path(root / "work");
    }
    // googletest runs this even after a failed assertion in the body, so the folder change does
    // not leak into later tests.
    void TearDown() override { fs::current_path(previous); }
    // Replaces data/cmd.json and returns its path. Writing the file is not enough to have it read;
    // the test has to pass the path to the constructor.
    std::string writeOverrides(const std::string &json) {
        const fs::path path = root / "data" / "cmd.json";
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and the file closed before the path is returned.
        std::ofstream(path) << json;
        return path.string();
    }

    fs::path previous, root;
};

TEST_F(CommandLineParametersTest, DefaultsWithoutOverrideFile) {
    CommandLineParameters parameters;
    EXPECT_TRUE(parameters.options.displayVideo);
    EXPECT_EQ(parameters.options.logLevel, 1);
    EXPECT_EQ(parameters.parameters.odometry.cameraTrailLength, 20);
}

TEST_F(CommandLineParametersTest, NothingIsReadFromTheWorkingDirectoryUnasked) {
    writeOverrides(R"({"maxFrames": "100"})");
    // Makes sure the file really lies at the relative path, since otherwise the default of -1
    // below would prove nothing.
    ASSERT_TRUE(fs::exists("../data/cmd.json"));
    CommandLineParameters parameters;
    EXPECT_EQ(parameters.options.maxFrames, -1);
}

// Each field shows one case: maxFrames and comment stand only in the file and keep its values, v
// is 2 in the file but 4 as an argument, and cameraTrailLength comes from an argument alone. An
// argument wins for its own field and does not discard the rest of the file.
TEST_F(CommandLineParametersTest, ArgumentsOverrideTheFileFieldByField) {
    const std::string file = writeOverrides(R"({"maxFrames": "100", "v": "2", "comment": "from file"})");
    Arguments args({"-v=4", "-cameraTrailLength=9"});
    CommandLineParameters parameters(args.argc(), args.argv(), true, file);
    EXPECT_EQ(parameters.options.maxFrames, 100);
    EXPECT_EQ(parameters.options.logLevel, 4);
    EXPECT_EQ(parameters.options.comment, "from file");
    EXPECT_EQ(parameters.parameters.odometry.cameraTrailLength, 9);
}

// maxFrames is a developer option and maxTracks a configuration key, so the exact message shows
// that only the second is refused. The same key is accepted as an argument in
// HelpIsReportedToTheCaller.
TEST_F(CommandLineParametersTest, OverrideFileHoldsDeveloperOptionsOnly) {
    const std::string file = writeOverrides(R"({"maxFrames": "100", "maxTracks": "20"})");
    try {
        CommandLineParameters parameters(0, nullptr, true, file);
        FAIL() << "a configuration key in the override file must be refused";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "invalid parameter(s): maxTracks");
    }
}

// Naming no file is fine, as the default test shows, but a named one has to exist. The message
// must contain the full path; the rest of its wording is left open.
TEST_F(CommandLineParametersTest, ANamedFileThatCannotBeOpenedIsAnError) {
    const std::string missing = (root / "data" / "absent.json").string();
    try {
        CommandLineParameters parameters(0, nullptr, true, missing);
        FAIL() << "a named developer-option file that does not exist must be refused";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
}

TEST_F(CommandLineParametersTest, UnknownArgumentsAreRefusedWhenReadingParameters) {
    Arguments args({"-maxTracks=20", "-noSuchKey=1"});
    EXPECT_THROW(CommandLineParameters(args.argc(), args.argv(), true), std::runtime_error);
    // Without the main parameters nothing checks the leftovers here.
    CommandLineParameters options(args.argc(), args.argv(), false);
    // 200 rather than 20 shows that -maxTracks was not applied either, so this mode leaves the
    // main parameters at their defaults.
    EXPECT_EQ(options.parameters.tracker.maxTracks, 200);
}

// Two kinds of error reach the caller with different types: an unknown parameter set gives
// std::invalid_argument, an argument without its leading dash std::runtime_error. Neither type
// derives from the other, so a handler for one misses the other.
TEST_F(CommandLineParametersTest, ConfigurationErrorsPassToTheCaller) {
    Arguments args({"-parameterSets=unknown-set"});
    EXPECT_THROW(CommandLineParameters(args.argc(), args.argv(), true), std::invalid_argument);
    Arguments bad({"maxTracks=20"});
    EXPECT_THROW(CommandLineParameters(bad.argc(), bad.argv(), true), std::runtime_error);
}

// The listing's option lines, written out from the option table of the
// developer tools: the alias (or the name) right-aligned in 25 characters,
// three blanks, the help text and the default text in brackets.
const char *const kOptionLines[] = {
    "-                        i   input video path []",
    "-                        o   VIO output JSONL path. See also `-outputJsonExtras`. []",
    "-               outputType   extra output for `-outputPath` CSV format. Options: '', 'tail' []",
    "-            recordingOnly   Used with -recordingPath, do not run the VIO [false]",
    "-                        r   recording JSONL path []",
    "-           parametersPath   override parameters.txt []",
    "-          calibrationPath   override calibration.json []",
    "-            vioThreadMain   Override vioThread setting [false]",
    "-                   openvx   Use OpenVX tracker frontend [false]",
    "-                        c   show video with odometry and/or tracker visualizations [true]",
    "-                        p   show odometry xy position in a window [false]",
    "-         windowResolution   max. dimension of the video window. Use 0 to display in algorithm width [1000]",
    "-              windowScale   Factor to scale all OpenCV visualization windows [1]",
    "-                        v   log level (-2,-1,...,9) [1]",
    "-                     step   start video playback paused [false]",
    "-                    width   algorithm image widths (longer side), allowing upsampling. overrides -targetFrameWidth [{-1}]",
    "-                   frames   process only this many frames [-1]",
    "-                        f   Use a new/experimental API for inputting frame data (internal version) [false]",
    "-        useInputFrameSets   Use a new/experimental API for inputting frame data (public version) [false]",
    "-     depthScaleCorrection   manipulate depth images by multiplying the depth values with this number [1.0]",
    "-                    cnone   display video with the defaul debug visualizations disabled (saves disabling them one by one) [false]",
    "-                       cc   show feature detector corners in -c [true]",
    "-                      cvu   show visual update tracks in -c [true]",
    "-                     corr   show KF covariance correlation in a window [false]",
    "-                     magn   show KF covariance magnitude in a window [false]",
    "-    displayStereoMatching   show stereo matching visualization [false]",
    "-   displayStereoDisparity   show stereo disparity (computed using OpenCV). Requires also -useRectification and -useStereo [false]",
    "-       displayStereoDepth   show single-frame stereo depth (computed using OpenCV). Requires also -useRectification and -useStereo [false]",
    "-            displayTracks   show active odometry tracks. requires -c [false]",
    "-         displayTracksAll   show all odometry tracks. requires -c [false]",
    "-                     flow   show optical flow. requires -c [NONE]",
    "-                  pyramid   show tracker image pyramid [false]",
    "-     displayCornerMeasure   show tracker corner measure for each pixel [false]",
    "-                 epipolar   show feature location prediction based on epipolar geometry. Requires -useStereo and -c. [NONE]",
    "-displayFeatureDetectionMask   show feature detection masks in -c. [false]",
    "-           displayOverlap   show tracker frame overlap areas in -c. [false]",
    "-               displayVps   show VPS points in -c. [false]",
    "-        displayPlainVideo   display video without any debug visualizations [false]",
    "-          cpuAffinityMain   Comma-separated list of integers specifying the CPU cores that may be used by the main binary []",
    "-                  comment   Metadata: a free form text comment describing this run []",
    "-                 showGrid    [true]",
    "-                frameSize    [0.2]",
    "-                    theme    [0]",
    "-       guiJumpFilterAlpha    [0.1]",
    "-              full3dAlign   Use 3d alignment (Wahba algorithm) instead of rotation around gravity axis. [false]",
    "-visualizeLocalMapTracking   Visualize SLAM local map tracking result [false]",
    "-visualizeOrbTriangulation   Show a visualization window with ORB triangulation (stereo or mono) [false]",
    "-   visualizeReRecognition   Visualize re-recognition (loop closure search and reprojection) [false]",
    "-visualizeReprojectionSearch   Visualize map point search via projection for new keyframes. [false]",
    "-      visualizeOrbPyramid   Visualize ORB image pyramid on keyframe. [false]",
    "-            visualizeOrbs   Visualize raw ORB data on the keyframe [false]",
    "-        visualizeAprilTag   Visualize april tags on keyframe. [false]",
};

// The listing is split into 57 lines: the title, 52 options and four closing lines. Option i is
// expected at lines[1 + i], so adding an option means extending kOptionLines, raising both counts
// and shifting the indexes 53 to 56.
TEST(CommandLineOptionListing, ListsEveryOptionInTableOrder) {
    std::ostringstream out;
    printCommandLineOptionListing(out);
    std::istringstream in(out.str());
    std::vector<std::string> lines;
    // getline drops the line ends and yields no extra entry after the final one, so an empty last
    // entry stands for a real blank line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    // Both sizes are asserted rather than expected, since the fixed indexes below would run past
    // the end of a shorter array.
    ASSERT_EQ(std::size(kOptionLines), 52u);
    ASSERT_EQ(lines.size(), 1 + 52 + 4u);
    EXPECT_EQ(lines[0], "Supported arguments");
    for (std::size_t i = 0; i < 52; ++i) EXPECT_EQ(lines[1 + i], kOptionLines[i]) << "row " << i + 1;
    EXPECT_EQ(lines[53], "");
    EXPECT_EQ(lines[54], " ... or any of the values in codegen/parameter_definitions");
    EXPECT_EQ(lines[55], " without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10");
    EXPECT_EQ(lines[56], "");
    // The text ends with its last line end.
    EXPECT_EQ(out.str().back(), '\n');
    EXPECT_EQ(out.str().substr(out.str().size() - 2), "\n\n");
}

// A help request is reported to the caller (a program prints the listing and
// exits); the library prints nothing and does not end the process. The other
// arguments are still read.
TEST_F(CommandLineParametersTest, HelpIsReportedToTheCaller) {
    // -notAParameter=1 would otherwise make the constructor throw, as -noSuchKey does above; with
    // a help request it must not, while -maxTracks=20 still applies.
    for (const char *key : {"-h", "--help", "-help"}) {
        Arguments args({"-maxTracks=20", key, "-notAParameter=1"});
        testing::internal::CaptureStdout();
        CommandLineParameters parameters(args.argc(), args.argv(), true);
        // The capture ends before the other checks, because googletest prints failures to standard
        // output and an open capture would swallow them.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << key;
        EXPECT_TRUE(parameters.helpRequested) << key;
        EXPECT_EQ(parameters.parameters.tracker.maxTracks, 20) << key;
    }
    Arguments none({"-maxTracks=20"});
    EXPECT_FALSE(CommandLineParameters(none.argc(), none.argv(), true).helpRequested);
}

} // namespace

} // namespace test_command_line_parameters
