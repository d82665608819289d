// Reading the developer options: names and aliases, enumerations, conversions.

#include "codegen/command_line_options.hpp"
#include "codegen/parameter_parser.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_command_line_options {

namespace {

// Passing keep leaves the caller with the parser after the options are read, so it can ask which
// keys remain unused. Without it a local parser is dropped on return.
CommandLineOptions parseOptions(std::vector<std::string> args, ParameterParser *keep = nullptr) {
    args.insert(args.begin(), "program");
    // The pointers are taken only after the program name is inserted, since the insertion may move
    // the strings they point into.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    ParameterParser local;
    ParameterParser &parser = keep ? *keep : local;
    parser.parseArgs(static_cast<int>(argv.size()), argv.data());
    CommandLineOptions options;
    options.parse(parser);
    return options;
}

// Only std::invalid_argument is turned into text; any other exception type propagates and fails
// the test.
std::string invalidArgumentMessage(const std::vector<std::string> &args) {
    try {
        parseOptions(args);
    } catch (const std::invalid_argument &e) {
        return e.what();
    }
    return "no exception";
}

TEST(CommandLineOptionsReader, AliasesSetTheSameField) {
    EXPECT_FALSE(parseOptions({"-c=false"}).displayVideo);
    // A boolean option without a value counts as true.
    EXPECT_TRUE(parseOptions({"-c"}).displayVideo);
    EXPECT_EQ(parseOptions({"-v=3"}).logLevel, 3);
    EXPECT_EQ(parseOptions({"-frames=100"}).maxFrames, 100);
    EXPECT_EQ(parseOptions({"-width=640,480"}).targetFrameWidthUpsample, (std::vector<int>{640, 480}));
    EXPECT_EQ(parseOptions({"-i=in.mp4", "-o=out.jsonl", "-r=rec"}).recordingPath, "rec");
    EXPECT_TRUE(parseOptions({"-step"}).stepMode);
}

// If only the winning alias were consumed, displayVideo would stay behind in unusedKeys and look
// like an unknown option.
TEST(CommandLineOptionsReader, NameAndAliasAreBothConsumedAndTheAliasWins) {
    ParameterParser parser;
    const CommandLineOptions options = parseOptions({"-displayVideo=false", "-c=true"}, &parser);
    EXPECT_TRUE(options.displayVideo);
    EXPECT_TRUE(parser.unusedKeys().empty());
}

TEST(CommandLineOptionsReader, EnumerationsMatchInAnyCase) {
    EXPECT_EQ(parseOptions({"-flow=none"}).displayOpticalFlow, 0);
    EXPECT_EQ(parseOptions({"-flow=Stereo"}).displayOpticalFlow, 2);
    EXPECT_EQ(parseOptions({"-displayOpticalFlow=failed"}).displayOpticalFlow, 3);
    EXPECT_EQ(parseOptions({"-epipolar=FAILED"}).displayStereoEpipolarCurves, 3);
    EXPECT_EQ(parseOptions({"-epipolar=matches"}).displayStereoEpipolarCurves, 1);
    // The message shows the value in upper case, the form it has after case folding, but the key
    // as the user typed it.
    EXPECT_EQ(invalidArgumentMessage({"-flow=sideways"}), "Unknown parameter for flow: SIDEWAYS");
}

TEST(CommandLineOptionsReader, ConversionErrorsPassThrough) {
    // Errors name the key as typed, so the aliases width and v appear here rather than the field
    // names. For a list the whole text is quoted, braces included.
    EXPECT_EQ(invalidArgumentMessage({"-displayVideo=yes"}), "invalid boolean value for displayVideo: yes");
    EXPECT_EQ(invalidArgumentMessage({"-width={-1}"}), "invalid int value for std::vector<width>: {-1}");
    EXPECT_EQ(invalidArgumentMessage({"-v=high"}), "invalid integer value for v: high");
}

TEST(CommandLineOptionsReader, OtherKeysAreLeftAlone) {
    ParameterParser parser;
    const CommandLineOptions options = parseOptions({"-maxTracks=4", "-v=2"}, &parser);
    EXPECT_EQ(options.logLevel, 2);
    // The key v was consumed by the options, while maxTracks is left for another reader of the
    // same parser.
    EXPECT_EQ(parser.unusedKeys(), (std::set<std::string>{"maxTracks"}));
}

TEST(CommandLineOptionsReader, JsonFillsTheRecordLikeArguments) {
    // Every value is a JSON string, so numbers and booleans go through text conversion just as
    // arguments do.
    std::istringstream in(R"({"maxFrames": "100", "c": "false", "windowScale": "0.5", "comment": "a run"})");
    ParameterParser parser;
    parser.parseJson(in);
    CommandLineOptions fromJson;
    fromJson.parse(parser);
    // Must come after parse, because reading the options is what marks the keys as used.
    parser.checkUnused();
    const CommandLineOptions fromArgs = parseOptions({"-maxFrames=100", "-c=false", "-windowScale=0.5", "-comment=a run"});
    EXPECT_EQ(fromJson.maxFrames, fromArgs.maxFrames);
    EXPECT_EQ(fromJson.displayVideo, fromArgs.displayVideo);
    EXPECT_EQ(fromJson.windowScale, fromArgs.windowScale);
    EXPECT_EQ(fromJson.comment, fromArgs.comment);
    // Comparing the two records alone would also pass if both ways ignored an option and kept the
    // same default, so two values are checked outright.
    EXPECT_EQ(fromJson.maxFrames, 100);
    EXPECT_FALSE(fromJson.displayVideo);
}

} // namespace

} // namespace test_command_line_options
