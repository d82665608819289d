// The developer parameter object: override file, argument handling and the
// option listing.

#include "replay/command_line_parameters.hpp"

#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Arguments {
    explicit Arguments(std::vector<std::string> list) : strings(std::move(list)) {
        strings.insert(strings.begin(), "program");
        for (auto &s : strings) pointers.push_back(s.data());
    }
    int argc() const { return static_cast<int>(pointers.size()); }
    char **argv() { return pointers.data(); }
    std::vector<std::string> strings;
    std::vector<char *> pointers;
};

// Runs the test body in "<scratch>/work", so that "../data/cmd.json" is
// "<scratch>/data/cmd.json", and restores the working folder afterwards.
class CommandLineParametersTest : public testing::Test {
protected:
    void SetUp() override {
        previous = fs::current_path();
        root = fs::path(velmora_test::scratchFolder()) / "command_line_parameters";
        fs::remove_all(root);
        fs::create_directories(root / "work");
        fs::create_directories(root / "data");
        fs::current_path(root / "work");
    }
    void TearDown() override { fs::current_path(previous); }
    void writeOverrides(const std::string &json) { std::ofstream(root / "data" / "cmd.json") << json; }

    fs::path previous, root;
};

TEST_F(CommandLineParametersTest, DefaultsWithoutOverrideFile) {
    CommandLineParameters parameters;
    EXPECT_TRUE(parameters.options.displayVideo);
    EXPECT_EQ(parameters.options.logLevel, 1);
    EXPECT_EQ(parameters.parameters.odometry.cameraTrailLength, 20);
}

TEST_F(CommandLineParametersTest, ArgumentsOverrideTheFileFieldByField) {
    writeOverrides(R"({"maxFrames": "100", "v": "2", "comment": "from file"})");
    Arguments args({"-v=4", "-cameraTrailLength=9"});
    CommandLineParameters parameters(args.argc(), args.argv(), true);
    EXPECT_EQ(parameters.options.maxFrames, 100);
    EXPECT_EQ(parameters.options.logLevel, 4);
    EXPECT_EQ(parameters.options.comment, "from file");
    EXPECT_EQ(parameters.parameters.odometry.cameraTrailLength, 9);
}

TEST_F(CommandLineParametersTest, OverrideFileHoldsDeveloperOptionsOnly) {
    writeOverrides(R"({"maxFrames": "100", "maxTracks": "20"})");
    try {
        CommandLineParameters parameters;
        FAIL() << "a configuration key in the override file must be refused";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "invalid parameter(s): maxTracks");
    }
}

TEST_F(CommandLineParametersTest, UnknownArgumentsAreRefusedWhenReadingParameters) {
    Arguments args({"-maxTracks=20", "-noSuchKey=1"});
    EXPECT_THROW(CommandLineParameters(args.argc(), args.argv(), true), std::runtime_error);
    // Without the main parameters nothing checks the leftovers here.
    CommandLineParameters options(args.argc(), args.argv(), false);
    EXPECT_EQ(options.parameters.tracker.maxTracks, 200);
}

TEST_F(CommandLineParametersTest, ConfigurationErrorsPassToTheCaller) {
    Arguments args({"-parameterSets=unknown-set"});
    EXPECT_THROW(CommandLineParameters(args.argc(), args.argv(), true), std::invalid_argument);
    Arguments bad({"maxTracks=20"});
    EXPECT_THROW(CommandLineParameters(bad.argc(), bad.argv(), true), std::runtime_error);
}

std::string expectedListing() {
    std::string text = "Supported arguments\n";
    for (const CommandLineOptionInfo &row : commandLineOptionTable) {
        const std::string key = row.alias.empty() ? row.name : row.alias;
        text += "-" + std::string(key.size() < 25 ? 25 - key.size() : 0, ' ') + key + "   " + row.help + " [" +
                row.defaultText + "]\n";
    }
    text += "\n ... or any of the values in codegen/parameter_definitions\n";
    text += " without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10\n\n";
    return text;
}

TEST(CommandLineOptionListing, ListsEveryOptionInTableOrder) {
    std::ostringstream out;
    printCommandLineOptionListing(out);
    const std::string text = out.str();
    EXPECT_EQ(text, expectedListing());
    EXPECT_NE(text.find("\n-                        c   show video with odometry and/or tracker visualizations [true]\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n-                 showGrid    [true]\n"), std::string::npos);
    EXPECT_NE(text.find("\n-                    width   algorithm image widths (longer side), allowing upsampling. "
                        "overrides -targetFrameWidth [{-1}]\n"),
              std::string::npos);
}

// The listing goes to standard output and the process ends with status 0.
using CommandLineParametersDeathTest = CommandLineParametersTest;

TEST_F(CommandLineParametersDeathTest, HelpPrintsTheListingAndExitsWithStatusZero) {
    for (const char *key : {"-h", "--help"}) {
        const fs::path output = root / "listing.txt";
        Arguments args({"-maxTracks=20", key});
        EXPECT_EXIT(
            {
                if (!std::freopen(output.c_str(), "w", stdout)) std::abort();
                CommandLineParameters parameters(args.argc(), args.argv(), true);
                std::fprintf(stderr, "not reached\n");
            },
            testing::ExitedWithCode(0), "^$")
            << key;
        std::ifstream in(output);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), expectedListing()) << key;
    }
}

} // namespace
