// Reading odometry::Parameters from a ParameterParser: parameter sets, every
// declared key, enumerations, deprecated keys, and the three source formats.

#include "codegen/parameter_parser.hpp"
#include "codegen/parameters.hpp"
#include "codegen/parameters_reflection_generated.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace test_parameter_reader {

namespace {

namespace reflection = velmora_codegen_reflection;

// "name=value" for every declared field, in reading order, with enough digits
// to tell any two stored values apart.
template <class T> std::string valueText(const T &value) {
    // Sixty-four bytes hold the longest text written below: a double at 17 significant digits with
    // sign, point and exponent takes 24 characters, as in -1.7976931348623157e+308.
    char buffer[64];
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned int>) {
        return std::to_string(value);
    } else if constexpr (std::is_same_v<T, float>) {
        // Nine significant digits give two different floats different texts, so 0.1f appears as
        // 0.100000001, while the exactly stored 0.375 stays 0.375. With fewer digits a change in
        // the last bits could go unnoticed by changedFields.
        std::snprintf(buffer, sizeof(buffer), "%.9g", value);
        return buffer;
    } else if constexpr (std::is_same_v<T, double>) {
        // A double needs 17 digits for the same guarantee; 0.1 becomes 0.10000000000000001.
        std::snprintf(buffer, sizeof(buffer), "%.17g", value);
        return buffer;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "\"" + value + "\"";
    } else {
        // A type that reaches this branch must have size() and indexing. Its elements go through
        // valueText again with their own type, so {0.5, 2} becomes [0.5,2] and an empty list
        // becomes []. An enumeration field has to arrive as its integer position, since an enum
        // type would not compile here.
        std::string text = "[";
        for (size_t i = 0; i < value.size(); ++i) text += (i ? "," : "") + valueText(value[i]);
        return text + "]";
    }
}

// Walks the record through the reflection view and keeps one text per field name, so two records
// can be compared with == or field by field. The parameter is a non-const reference because the
// view hands out modifiable fields; callers holding a const record must copy it first.
std::map<std::string, std::string> snapshot(odometry::Parameters &p) {
    std::map<std::string, std::string> values;
    reflection::forEachParameter(p, [&](const char *, const char *name, auto &field) {
        // The map is keyed by the name alone, without the first argument of the callback, so field
        // names have to be unique across the whole record. A repeated name would overwrite the
        // earlier entry and hide that field from the comparisons.
        values[name] = valueText(field);
    });
    return values;
}

// Names of the fields whose values differ between two snapshots.
std::set<std::string> changedFields(const std::map<std::string, std::string> &a,
                                    const std::map<std::string, std::string> &b) {
    // Both snapshots must hold the same names, which is so when both come from snapshot(). A name
    // missing from b makes at() throw std::out_of_range, while a name found only in b would not be
    // reported.
    std::set<std::string> changed;
    for (const auto &[name, value] : a) {
        if (b.at(name) != value) changed.insert(name);
    }
    return changed;
}

std::string fieldText(odometry::Parameters &p, const std::string &name) { return snapshot(p).at(name); }

// Runs the path of a command line: build argv, let a fresh parser take it, read the record from
// the parser, then check for leftovers. Fields of p that the arguments don't mention keep what
// they held, so tests can call this several times on one record. The vector is taken by value
// because it is changed here and its characters are lent out through argv.
void parseArguments(odometry::Parameters &p, std::vector<std::string> args, bool check = true) {
    // The program name fills argv[0], which is not read as a parameter. It goes in before the
    // pointers are collected, since inserting moves the strings and would leave earlier pointers
    // dangling.
    args.insert(args.begin(), "program");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    ParameterParser parser;
    parser.parseArgs(static_cast<int>(argv.size()), argv.data());
    p.parse(parser);
    // Reading a key is what marks it as used, so this check has to come after p.parse. It throws
    // for a misspelled key, which keeps a typing error in a test from passing as a value that had
    // no effect.
    if (check) parser.checkUnused();
}

// JSON counterpart of parseArguments, with the leftover check always on, so a key in the text that
// the reader doesn't know ends in an exception.
void parseJsonText(odometry::Parameters &p, const std::string &text) {
    std::istringstream in(text);
    ParameterParser parser;
    parser.parseJson(in);
    p.parse(parser);
    parser.checkUnused();
}

void parseYamlText(odometry::Parameters &p, const std::string &text) {
    std::istringstream in(text);
    ParameterParser parser;
    parser.parseYaml(in);
    p.parse(parser);
    parser.checkUnused();
}

// Turns the outcome of f into one string, so that a single comparison covers both the exception
// type and its wording. The two caught types are unrelated, as invalid_argument derives from
// logic_error, so the order of the handlers doesn't matter. An exception of another kind passes
// through and fails the calling test.
std::string exceptionMessage(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::invalid_argument &e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::runtime_error &e) {
        return std::string("runtime_error: ") + e.what();
    }
    return "no exception";
}

// The values each named parameter set stores, field by field, written out by hand.
struct ExpectedSet {
    const char *name;
    // Pairs of field name and value text. Numbers are converted to the type of the field later,
    // and an enumeration is given by position, as with cameraOverlapMode 3 in next-gen-backend.
    std::vector<std::pair<const char *, const char *>> assignments;
};
// The order of the rows matters: EverySetStoresItsValuesAndNothingElse compares row i with entry i
// of the generated name table. Adding, removing or extending a row also changes the totals checked
// there, which are 25 sets, 176 assignments and 105 distinct fields.
const std::vector<ExpectedSet> kExpectedSets = {
    {"depth-camera", {{"depthErrorScale", "0.1"}, {"stereoBaselineScale", "0.1"}, {"useSecondCamera", "false"}}},
    {"april-tags", {{"aprilTagEnabled", "true"}, {"useLandmarks", "true"}, {"visualKeyFrameStage", "true"}, {"useVioAbsolutePrior", "false"}}},
    {"recorded-freak-features", {{"useRecordedFreakFeatures", "true"}, {"useDirectImageInput", "false"}}},
    {"small-feature-budget", {{"maxBundleAdjustmentMapPoints", "600"}, {"descriptorMaxFeatures", "250"}, {"maxDescriptorTrackCountByAge", "200"}, {"maxTriangulationsPerUpdate", "250"}}},
    {"large-descriptor-budget", {{"descriptorMaxFeatures", "800"}, {"maxDescriptorTrackCountByAge", "800"}}},
    {"vps", {{"relativeAltitude", "false"}, {"trailDecimationLevels", "8"}, {"farStereoAsMono", "true"}, {"initialOrientationStd", "0.0001"}, {"resetIfNotInitialized", "false"}, {"useAltitude", "true"}, {"useExternalPoseFusion", "true"}, {"useGnssFusion", "false"}, {"resetExternalPoseOnVps", "true"}, {"useVps", "true"}, {"cameraFieldOfView", "130"}, {"visualUpdateNoiseStd", "0.025"}, {"visualStationarityMaxAngle", "0.05"}}},
    {"match-stereo-intensities", {{"replayMatchStereoIntensities", "true"}, {"initialGyroscopeBiasStd", "0.001"}, {"visualizationOrientation", "0"}}},
    {"fast-vio", {{"trailDecimationLevels", "4"}, {"cameraTrailLength", "8"}, {"imageProcessingThreads", "2"}, {"maxSuccessfulVisualUpdates", "5"}, {"maxTracks", "90"}, {"maxTriangulationsPerUpdate", "5"}, {"opticalFlowMaxIterations", "8"}, {"subPixelMaxIterations", "0"}}},
    {"icp", {{"icpEnabled", "true"}, {"pointCloudNormalsEnabled", "true"}, {"useSlam", "true"}}},
    {"depth-camera-slam", {{"depthErrorScale", "0.1"}, {"stereoBaselineScale", "0.1"}, {"loopClosureSearchInterval", "10"}, {"useSecondCamera", "false"}}},
    {"blocking-slam", {{"blockingSlamResults", "true"}}},
    {"low-latency-slam", {{"trailDecimationLevels", "0"}, {"cameraTrailLength", "6"}, {"trailDecimationMargin", "3"}, {"delayFrames", "0"}, {"frontendSmoothingFactor", "0.15"}, {"frontendSmoothingMaxJump", "0.01"}, {"keyFrameDecisionByMotion", "true"}, {"keyFrameMinMotion", "0"}, {"localBundleAdjustmentMargin", "3"}, {"localBundleAdjustmentKeyFrames", "6"}, {"keyFrameSelectionStride", "1"}, {"visualUpdateNoiseStd", "0.003"}}},
    {"next-gen-backend", {{"loopClosureEnabled", "false"}, {"trailDecimationLevels", "1"}, {"cameraTrailLength", "8"}, {"delayFrames", "4"}, {"useFrontend", "true"}, {"frontendSmoothingFactor", "0.3"}, {"frontendSmoothing", "true"}, {"frontendSmoothingMaxJump", "0.02"}, {"keyframeCandidateInterval", "4"}, {"keyFrameRedundancyDistance", "0.05"}, {"localBundleAdjustmentEnabled", "true"}, {"maxKeyFrames", "100"}, {"maxPendingSlamFrames", "15"}, {"maxSuccessfulVisualUpdates", "40"}, {"maxTriangulationsPerUpdate", "500"}, {"minLoopClosureInliers", "40"}, {"initialAccelerometerBiasStd", "1e-7"}, {"initialOrientationStd", "0.1"}, {"accelerometerBiasRandomWalk", "1e-6"}, {"gyroscopeBiasRandomWalk", "1e-7"}, {"optimizerInitialDamping", "0.0001"}, {"optimizerMaxIterations", "5"}, {"cameraOverlapMode", "3"}, {"slamVisualNoise", "0.0025"}, {"loopClosureSearchInterval", "1"}, {"useSecondCamera", "true"}, {"qualityMaxFailureFraction", "0.8"}, {"minTriangulationDistance", "1"}, {"useNextGenBackEnd", "true"}, {"useSlam", "true"}, {"visualUpdateNoiseStd", "0.002"}}},
    {"alternative-optimizer-small", {{"delayFrames", "0"}, {"maxBundleAdjustmentMapPoints", "600"}, {"localBundleAdjustmentKeyFrames", "4"}, {"maxKeyFrames", "50"}, {"maxTriangulationsPerUpdate", "250"}, {"orbMergeRadius", "1"}, {"optimizerSparseSolver", "true"}, {"optimizerJacobiScaling", "false"}, {"optimizerMaxIterations", "3"}, {"keyFrameSelectionStride", "2"}, {"useAlternativeOptimizer", "true"}}},
    {"alternative-optimizer", {{"maxBundleAdjustmentMapPoints", "800"}, {"localBundleAdjustmentKeyFrames", "7"}, {"maxTriangulationsPerUpdate", "300"}, {"orbMergeRadius", "1"}, {"optimizerJacobiScaling", "false"}, {"optimizerMaxIterations", "3"}, {"keyFrameSelectionStride", "2"}, {"useAlternativeOptimizer", "true"}}},
    {"large-map", {{"loopClosureEnabled", "true"}, {"maxBundleAdjustmentMapPoints", "0"}, {"localBundleAdjustmentKeyFrames", "10"}, {"maxKeyFrames", "300"}, {"maxTriangulationsPerUpdate", "0"}, {"optimizerThreads", "3"}}},
    {"no-slam", {{"optimizerFunctionTolerance", "0.0001"}, {"useSlam", "false"}}},
    {"wrapper-base", {{"gyroscopeAnomalyFilter", "true"}, {"useImuStationarityTest", "true"}, {"skipFirstFrames", "10"}, {"visualUpdateNoiseStd", "0.5"}}},
    {"offline-mapping", {{"trailDecimationLevels", "3"}, {"cameraTrailLength", "20"}, {"computeStereoPointCloud", "true"}, {"delayFrames", "8"}, {"dropOldestOutputs", "false"}, {"globalBundleAdjustmentOnLoopClosure", "true"}, {"finalGlobalBundleAdjustment", "true"}, {"extraStateVectorCount", "0"}, {"useFrontend", "false"}, {"keyframeCandidateInterval", "4"}, {"localBundleAdjustmentEnabled", "true"}, {"orbFeatureCount", "2000"}, {"orbMergeRadius", "1"}, {"minLoopClosureInliers", "30"}, {"minLoopClosureMatches", "30"}, {"blockingSlamResults", "false"}, {"poseGraphOutlierThreshold", "40"}, {"orbMinDistance", "0.0001"}, {"slamVisualNoise", "0.005"}, {"reprojectionSearchAngle", "0.5"}, {"mapReorientationKeyFrames", "200"}, {"slamAlignmentUpdateDistance", "0"}, {"useSlam", "true"}}},
    {"icp-loop-closure", {{"computeStereoPointCloud", "true"}, {"icpProximityDetection", "true"}, {"icpVioKeyFrames", "20"}, {"multiwayRegistrationOnLoopClosure", "true"}, {"finalMultiwayRegistration", "true"}, {"poseGraphOrientationScale", "1"}, {"poseGraphPositionScale", "5"}}},
    {"optimize-camera-orientations", {{"optimizeCameraOrientations", "true"}}},
    {"oak-d", {{"depthErrorScale", "0.1"}, {"keyframeCandidateInterval", "6"}, {"stereoBaselineScale", "0.1"}, {"loopClosureSearchInterval", "10"}, {"useSecondCamera", "false"}, {"qualityWarmupTime", "2"}, {"visualUpdateNoiseStd", "0.5"}}},
    {"dense-icp", {{"icpVioKeyFrames", "20"}, {"icpVoxelSize", "0.05"}, {"loopClosureSearchInterval", "10"}, {"stereoPointCloudMaxDepth", "4"}}},
    {"low-texture", {{"fastThreshold", "1"}, {"maxTracks", "100"}, {"opticalFlowMinEigenThreshold", "0.0001"}}},
    {"live", {{"trailDecimationLevels", "8"}, {"cameraTrailLength", "12"}, {"delayFrames", "2"}, {"extraStateVectorCount", "0"}, {"maxPendingSlamFrames", "2"}, {"usePerCameraTimeShift", "true"}, {"imuSyncQueueSize", "1"}, {"visualNoiseStd", "3"}, {"visualGateGrowth", "1.3"}, {"qualityWarmupTime", "0.5"}}},
};

TEST(ParameterDigests, GeneratedDigestsEqualTheParserDigests) {
    // The generated tables carry digests computed ahead of time, while the parser computes its own
    // from the text of a key. Both must agree byte for byte, or a lookup by generated digest would
    // miss a key that was given.
    for (const auto &key : reflection::declaredKeys()) {
        EXPECT_EQ(ParameterParser::keyDigest(key.name).bytes, key.digest) << key.name;
    }
    // Names of parameter sets are digested by the same function as keys, so they are held to the
    // same equality.
    for (const auto &[name, digest] : reflection::parameterSetNames()) {
        EXPECT_EQ(ParameterParser::keyDigest(name).bytes, digest) << name;
    }
}

TEST(ParameterReader, EmptyParserChangesNothing) {
    odometry::Parameters p;
    // The snapshot has to be taken before parse, since both are made from the same record. It also
    // sets the baseline for the other tests: without input, a difference from the defaults can't
    // come from the reader.
    const auto before = snapshot(p);
    ParameterParser parser;
    p.parse(parser);
    parser.checkUnused();
    EXPECT_EQ(snapshot(p), before);
}

// Gives each declared key on its own a value other than its default and checks
// that exactly its own field changes: catches a reader writing the wrong field
// or reading with the wrong type.
TEST(ParameterReader, EveryDeclaredKeyReachesItsOwnField) {
    const odometry::Parameters defaults;
    // snapshot needs a modifiable record, so the const defaults are copied. The defaults
    // themselves stay untouched and seed a fresh record for each key further down.
    odometry::Parameters reference = defaults;
    const auto before = snapshot(reference);
    size_t checked = 0;
    for (const auto &key : reflection::declaredKeys()) {
        const std::string type = key.type;
        std::string given, stored;
        // A declared key without a field of the same name in the reflection view ends the test
        // here, because at() throws.
        const std::string current = before.at(key.name);
        if (type == "bool") {
            given = current == "true" ? "false" : "true";
            stored = given;
        } else if (type == "int" || type == "unsigned") {
            // Any number other than the default would do; 8 steps in only where the default is
            // already 7, because an unchanged field would not show up in changedFields.
            given = current == "7" ? "8" : "7";
            stored = given;
        } else if (type == "float" || type == "double") {
            given = "0.375"; // exact in both precisions; no default has this value
            stored = given;
        } else if (type == "string") {
            // The blank inside checks that the text arrives whole. The stored form differs from
            // the given one only by the quotes that valueText puts around strings.
            given = "some text";
            stored = "\"some text\"";
        } else if (type == "list<int>") {
            // The negative element shows that a sign after a comma is kept. The stored text has
            // the brackets that valueText adds.
            given = "3,-4";
            stored = "[3,-4]";
        } else if (type == "list<double>") {
            given = "0.5,2";
            stored = "[0.5,2]";
        } else if (type == "list<string>") {
            // The list of strings has to be harmless for parameterSets as well, which is itself a
            // declared key of this type. The name none applies no set, so only the list field
            // changes; an arbitrary word would be refused as an unknown set.
            given = "none,none";
            stored = "[\"none\",\"none\"]";
        } else {
            // The assertion stops the test on a type name that no branch above handles, instead of
            // trying the key with empty text.
            ASSERT_EQ(type, "enum");
            // Picks the last name, or the first one if the last is the default. With four names
            // and default 0 the key is given as the fourth name and must store 3; with default 3
            // it is given as the first name and must store 0. This needs at least two names, as a
            // single one could not produce a change.
            const int last = static_cast<int>(key.enumNames.size()) - 1;
            const bool lastIsDefault = current == std::to_string(last);
            given = key.enumNames[lastIsDefault ? 0 : last];
            stored = std::to_string(lastIsDefault ? 0 : last);
        }
        // Starting from the defaults each time keeps the change made by one key from being counted
        // against the next.
        odometry::Parameters p = defaults;
        parseArguments(p, {"-" + std::string(key.name) + "=" + given});
        const auto after = snapshot(p);
        // Equality with a one-element set checks two things at once: the named field did change,
        // and no other field changed with it. The following line then checks the value itself,
        // which a wrong conversion could still get wrong.
        EXPECT_EQ(changedFields(before, after), std::set<std::string>{key.name}) << key.name;
        EXPECT_EQ(after.at(key.name), stored) << key.name;
        ++checked;
    }
    // Pins the size of the declared key table, so a key that drops out of it doesn't simply
    // shorten the loop. Adding or removing a parameter means changing this number.
    EXPECT_EQ(checked, 516u);
}

TEST(ParameterReader, ListKeysReplaceTheWholeDefault) {
    odometry::Parameters p;
    // Nothing after the equals sign is still a given value: it empties the list and the string
    // rather than leaving their defaults in place.
    parseArguments(p, {"-initialGyroscopeBias=0.1,0.2,0.3", "-trackExclusionAreas=", "-videoEncoderOptions="});
    EXPECT_EQ(p.odometry.initialGyroscopeBias, (std::vector<double>{0.1, 0.2, 0.3}));
    EXPECT_TRUE(p.tracker.trackExclusionAreas.empty());
    EXPECT_EQ(p.odometry.videoEncoderOptions, "");
    // The second parse is shorter than the first on purpose. Appending would leave five elements
    // and overwriting in place would leave 0.3 at the end; replacing the list leaves exactly two.
    parseArguments(p, {"-initialGyroscopeBias=1,2"});
    EXPECT_EQ(p.odometry.initialGyroscopeBias, (std::vector<double>{1, 2}));
}

TEST(ParameterReader, ReaderLeavesVerbosityAndCalibrationAlone) {
    odometry::Parameters p;
    // These members are filled directly and must survive parse unchanged. Values unlike the usual
    // starting ones are used, so that a reset to defaults would be noticed as well.
    p.verbosity = 3;
    p.imuToGnss = Eigen::Vector3d(1, 2, 3);
    p.lidars.push_back({2, Eigen::Matrix4d::Zero()});
    // Goes through both stages of the reader. The two sets each store useSlam as true and the
    // single key then turns it off, so the untouched members have been exposed to set assignments
    // and to a key.
    parseArguments(p, {"-parameterSets=offline-mapping,icp", "-useSlam=false"});
    EXPECT_EQ(p.verbosity, 3);
    EXPECT_EQ(p.imuToGnss, Eigen::Vector3d(1, 2, 3));
    // imuToOutput was not assigned above, so this one checks that its default, the identity, is
    // still there.
    EXPECT_TRUE(p.imuToOutput.isIdentity());
    // An assertion rather than an expectation, because the next line indexes the list and must not
    // run if it is empty.
    ASSERT_EQ(p.lidars.size(), 1u);
    EXPECT_EQ(p.lidars[0].model, 2);
}

TEST(ParameterReader, UnknownKeysAreLeftForCheckUnused) {
    odometry::Parameters p;
    // Two near misses beside a correct key: maxTrack lacks its last letter, and CameraTrailLength
    // differs only in the case of its first letter. Neither may be taken for the real key. The
    // parser is built by hand here because parseArguments keeps its own to itself and unusedKeys
    // is needed afterwards.
    std::vector<std::string> args = {"program", "-maxTracks=10", "-maxTrack=5", "-CameraTrailLength=3"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    ParameterParser parser;
    parser.parseArgs(static_cast<int>(argv.size()), argv.data());
    p.parse(parser);
    EXPECT_EQ(p.tracker.maxTracks, 10);
    // The set sorts by character code, which puts capitals first. The message on the next lines
    // lists the names in that same order.
    EXPECT_EQ(parser.unusedKeys(), (std::set<std::string>{"CameraTrailLength", "maxTrack"}));
    EXPECT_EQ(exceptionMessage([&] { parser.checkUnused(); }),
              "runtime_error: invalid parameter(s): CameraTrailLength maxTrack");
}

// A record-only field is filled by the engine (replay copies a developer
// option into it), never by configuration: its name is an unknown key.
TEST(ParameterReader, RecordOnlyFieldIsNotAKey) {
    odometry::Parameters p;
    EXPECT_FALSE(p.tracker.visualizeDetectionMask);
    // Checked against the whole declared table, so the name can't come back as a key under any
    // type.
    for (const auto &key : reflection::declaredKeys()) EXPECT_STRNE(key.name, "visualizeDetectionMask");
    std::vector<std::string> args = {"program", "-visualizeDetectionMask=true"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    ParameterParser parser;
    parser.parseArgs(static_cast<int>(argv.size()), argv.data());
    p.parse(parser);
    // The argument asks for true and the default is false, so a reader that did accept the name
    // would be caught here. The unused list then shows that the name was left over rather than
    // swallowed.
    EXPECT_FALSE(p.tracker.visualizeDetectionMask);
    EXPECT_EQ(parser.unusedKeys(), (std::set<std::string>{"visualizeDetectionMask"}));
}

TEST(ParameterReader, KeyGivenTwiceIsRefusedUnlessDuplicatesAreAllowed) {
    odometry::Parameters p;
    EXPECT_EQ(exceptionMessage([&] { parseArguments(p, {"-maxTracks=1", "-maxTracks=2"}); }),
              "invalid_argument: Got parameter `-maxTracks` multiple times.");
    odometry::Parameters q;
    // The flag lifts the refusal for the whole command line, and the later of the two values is
    // kept. As parseArguments also runs checkUnused, the flag itself must not count as an unknown
    // key.
    parseArguments(q, {"-allowDuplicateParameters", "-maxTracks=1", "-maxTracks=2"});
    EXPECT_EQ(q.tracker.maxTracks, 2);
    // A YAML key given twice keeps the later value.
    odometry::Parameters r;
    parseYamlText(r, "maxTracks: 1\nmaxTracks: 3\n");
    EXPECT_EQ(r.tracker.maxTracks, 3);
}

TEST(ParameterReader, ConversionErrorsNameTheKey) {
    odometry::Parameters p;
    EXPECT_EQ(exceptionMessage([&] { parseArguments(p, {"-maxSuccessfulVisualUpdates=abc"}); }),
              "invalid_argument: invalid integer value for maxSuccessfulVisualUpdates: abc");
    // Argument text accepts only the exact lower-case words, so a capital letter is enough to be
    // refused. The message carries the readable key name, not its digest.
    EXPECT_EQ(exceptionMessage([&] { parseArguments(p, {"-useStereo=False"}); }),
              "invalid_argument: invalid boolean value for useStereo: False");
}

// Each set, applied alone, stores exactly its listed values and nothing else.
TEST(ParameterSets, EverySetStoresItsValuesAndNothingElse) {
    // Both sizes are asserted before the loop, because it uses one index for the two tables.
    ASSERT_EQ(kExpectedSets.size(), 25u);
    ASSERT_EQ(reflection::parameterSetNames().size(), 25u);
    size_t assignments = 0;
    std::set<std::string> fieldsTouched;
    for (size_t i = 0; i < kExpectedSets.size(); ++i) {
        const ExpectedSet &set = kExpectedSets[i];
        SCOPED_TRACE(set.name);
        EXPECT_EQ(reflection::parameterSetNames()[i].first, set.name) << "sets are matched in table order";
        odometry::Parameters defaults;
        const auto before = snapshot(defaults);
        odometry::Parameters p;
        // Each set is applied to a new record, so its effect is measured against the defaults and
        // not against the set before it.
        parseArguments(p, {std::string("-parameterSets=") + set.name});
        const auto after = snapshot(p);

        // The expected field values, converted through a record so that float
        // and double fields are compared as the stored type.
        odometry::Parameters expected;
        std::vector<std::string> args;
        // Collects the fields that this set may change, for the two checks after the conversion.
        std::set<std::string> listed;
        for (const auto &[field, value] : set.assignments) {
            args.push_back(std::string("-") + field + "=" + value);
            listed.insert(field);
            fieldsTouched.insert(field);
            ++assignments;
        }
        // Enumeration fields are given as positions in the table; a record
        // stores positions, so set them through the reflection view instead of
        // the reader (which accepts names only).
        reflection::forEachParameter(expected, [&](const char *, const char *name, auto &field) {
            using T = std::decay_t<decltype(field)>;
            for (const auto &[f, value] : set.assignments) {
                // Both names are character pointers, so one is made a string first; comparing the
                // pointers would compare addresses.
                if (std::string(f) != name) continue;
                if constexpr (std::is_same_v<T, bool>) {
                    field = std::string(value) == "true";
                } else if constexpr (std::is_same_v<T, int>) {
                    // Covers plain integers and enumeration positions alike, since the view shows
                    // both as int: cameraOverlapMode "3" is stored as 3.
                    field = std::stoi(value);
                } else if constexpr (std::is_same_v<T, unsigned int>) {
                    field = static_cast<unsigned int>(std::stoul(value));
                } else if constexpr (std::is_same_v<T, float>) {
                    // Converting straight to float gives the same rounding as a float field
                    // holding the value. Comparing the written text "0.1" with the snapshot text
                    // 0.100000001 would fail.
                    field = std::stof(value);
                } else if constexpr (std::is_same_v<T, double>) {
                    field = std::stod(value);
                } else {
                    // Reached only if the table names a field of another type, such as a string or
                    // a list, for which there is no conversion here.
                    ADD_FAILURE() << "sets only store bool and number fields: " << name;
                }
            }
        });
        const auto wanted = snapshot(expected);
        // A misspelled field name in the table is not assigned above, but it ends the test here
        // when at() finds no such name.
        for (const std::string &field : listed) EXPECT_EQ(after.at(field), wanted.at(field)) << field;
        // The check runs in one direction only: a changed field must be listed, but a listed field
        // need not have changed, because a set may store a value equal to the default. The
        // comparison above covers those fields.
        std::set<std::string> changed = changedFields(before, after);
        // Naming a set changes this list as well, so it would otherwise be reported as an
        // unexpected change.
        changed.erase("parameterSets");
        for (const std::string &field : changed) EXPECT_TRUE(listed.count(field)) << "unexpected change " << field;
        // "parameterSets" itself is a declared list key and keeps the names given.
        EXPECT_EQ(p.odometry.parameterSets, std::vector<std::string>{set.name});
    }
    // The first total counts a field once for each set that stores it, the second counts it once
    // overall. For example, trailDecimationLevels adds one for vps and one for fast-vio to the
    // first, but only one to the second.
    EXPECT_EQ(assignments, 176u);
    EXPECT_EQ(fieldsTouched.size(), 105u);
}

TEST(ParameterSets, LaterSetDecidesSharedFields) {
    odometry::Parameters a;
    // Both sets store descriptorMaxFeatures, 250 and then 800, and the later one stays.
    // maxTriangulationsPerUpdate occurs only in the first set, so its 250 must survive the second.
    parseArguments(a, {"-parameterSets=small-feature-budget,large-descriptor-budget"});
    EXPECT_EQ(a.tracker.descriptorMaxFeatures, 800);
    EXPECT_EQ(a.tracker.maxDescriptorTrackCountByAge, 800);
    EXPECT_EQ(a.odometry.maxTriangulationsPerUpdate, 250);

    odometry::Parameters b;
    // The same two sets in reverse order show that position in the list decides, not the size of
    // the value or the order of the table.
    parseArguments(b, {"-parameterSets=large-descriptor-budget,small-feature-budget"});
    EXPECT_EQ(b.tracker.descriptorMaxFeatures, 250);
    EXPECT_EQ(b.tracker.maxDescriptorTrackCountByAge, 200);
}

TEST(ParameterSets, ExplicitKeyWinsOverSets) {
    odometry::Parameters p;
    // The key stands before the sets on the command line and still wins: the set stores 8 first
    // and the key then stores 25. The other two fields prove that the set was applied at all.
    parseArguments(p, {"-cameraTrailLength=25", "-parameterSets=next-gen-backend"});
    EXPECT_EQ(p.odometry.cameraTrailLength, 25);
    EXPECT_EQ(p.slam.delayFrames, 4u);
    EXPECT_TRUE(p.slam.useNextGenBackEnd);
}

TEST(ParameterSets, UnknownSetIsRefusedAfterEarlierSetsApplied) {
    odometry::Parameters p;
    // Sets are applied one by one while the list is walked, so fast-vio has stored its values by
    // the time the next name fails. The record is left half changed: a caller that catches the
    // exception must not treat it as untouched.
    EXPECT_EQ(exceptionMessage([&] { parseArguments(p, {"-parameterSets=fast-vio,no-such-set", "-maxTracks=7"}); }),
              "invalid_argument: Unknown parameter set: no-such-set");
    EXPECT_EQ(p.odometry.cameraTrailLength, 8) << "the set before the unknown name is already stored";
    EXPECT_EQ(p.tracker.maxTracks, 90) << "individual keys are not read after the failure";

    odometry::Parameters q;
    EXPECT_EQ(exceptionMessage([&] { parseArguments(q, {"-parameterSets=none,bogus"}); }),
              "invalid_argument: Unknown parameter set: bogus");
    // Unlike the names of enumerations, names of sets must match in letter case.
    EXPECT_EQ(exceptionMessage([&] { parseArguments(q, {"-parameterSets=Fast-Vio"}); }),
              "invalid_argument: Unknown parameter set: Fast-Vio");
}

TEST(ParameterSets, NoneAndEmptyListChangeNothing) {
    for (const std::string value : {"none", "", "none,none"}) {
        odometry::Parameters p;
        const auto before = snapshot(p);
        parseArguments(p, {"-parameterSets=" + value});
        auto after = snapshot(p);
        // The list field may now hold the word none, which is not an effect of a set, so it is
        // taken out of both sides before they are compared.
        after.erase("parameterSets");
        auto expected = before;
        expected.erase("parameterSets");
        EXPECT_EQ(after, expected) << value;
    }
}

TEST(ParameterSets, DepthCameraPluginNamesAreAccepted) {
    odometry::Parameters p;
    // Both live and fast-vio store cameraTrailLength, 12 and 8; fast-vio comes later here, so 8
    // remains. In the second list fast-vio is absent, and neither oak-d nor wrapper-base stores
    // the field, so the 12 from live stays.
    parseYamlText(p, "parameterSets: [wrapper-base, oak-d, live, fast-vio, april-tags]\n");
    EXPECT_TRUE(p.slam.aprilTagEnabled);
    EXPECT_EQ(p.odometry.cameraTrailLength, 8);
    odometry::Parameters q;
    parseYamlText(q, "parameterSets: [april-tags, live, oak-d, wrapper-base]\n");
    EXPECT_EQ(q.odometry.cameraTrailLength, 12);
}

TEST(ParameterSets, SecondParserAppliesItsSetsAgainBeforeItsKeys) {
    odometry::Parameters p;
    parseArguments(p, {"-parameterSets=fast-vio", "-cameraTrailLength=30"});
    EXPECT_EQ(p.odometry.cameraTrailLength, 30);
    // The record still holds fast-vio in its parameterSets list from the first parse. Sets are
    // applied only when the current parser gives them, so the 30 is not reset to 8.
    parseArguments(p, {"-maxTracks=50"});
    EXPECT_EQ(p.odometry.cameraTrailLength, 30) << "a parser without sets keeps earlier values";
    EXPECT_EQ(p.tracker.maxTracks, 50);
    // Giving the set again does overwrite: 30 goes back to 8 and 50 back to 90, since no single
    // key follows to restore them.
    parseArguments(p, {"-parameterSets=fast-vio"});
    EXPECT_EQ(p.odometry.cameraTrailLength, 8);
    EXPECT_EQ(p.tracker.maxTracks, 90);
}

TEST(ParameterEnumerations, NamesMatchInAnyLetterCase) {
    for (const auto &key : reflection::declaredKeys()) {
        if (std::string(key.type) != "enum") continue;
        for (size_t position = 0; position < key.enumNames.size(); ++position) {
            // mixed is copied before the loop below lowers the other string, so it keeps its
            // capitals apart from the first letter. STEREO_PAIRS is thus tried as written, as
            // stereo_pairs and as sTEREO_PAIRS.
            std::string lower = key.enumNames[position], mixed = lower;
            // The cast to unsigned char is required because tolower is undefined for negative
            // values, which a plain char can hold.
            for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            mixed[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[0])));
            for (const std::string &given : {key.enumNames[position], lower, mixed}) {
                odometry::Parameters p;
                parseArguments(p, {"-" + std::string(key.name) + "=" + given});
                // The position in enumNames is the number stored in the record, so the order of
                // the names is part of what is checked.
                EXPECT_EQ(fieldText(p, key.name), std::to_string(position)) << key.name << "=" << given;
            }
        }
    }
    odometry::Parameters p;
    parseYamlText(p, "cameraOverlapMode: stereo_pairs\nslamCameraModel: Normalized_BAL\n");
    EXPECT_EQ(p.tracker.cameraOverlapMode, odometry::CameraOverlapMode::STEREO_PAIRS);
    EXPECT_EQ(p.slam.slamCameraModel, odometry::SlamCameraModel::NORMALIZED_BAL);
}

TEST(ParameterEnumerations, UnknownNameIsRefusedUpperCased) {
    odometry::Parameters p;
    EXPECT_EQ(exceptionMessage([&] { parseArguments(p, {"-cameraOverlapMode=diagonal", "-maxTracks=3"}); }),
              "invalid_argument: Unknown parameter for cameraOverlapMode: DIAGONAL");
    // 200 is the default. Here maxTracks is read after cameraOverlapMode, so the failure leaves it
    // untouched although its own value, 3, is valid.
    EXPECT_EQ(p.tracker.maxTracks, 200) << "keys after the failing one are not read";
    // Positions are stored but not accepted as input, so a digit is looked up as a name and fails.
    EXPECT_EQ(exceptionMessage([&] { parseArguments(p, {"-slamFeedbackMode=2"}); }),
              "invalid_argument: Unknown parameter for slamFeedbackMode: 2");
}

TEST(ParameterDeprecation, DeprecatedKeysOnlyWarn) {
    const auto &deprecated = reflection::deprecatedKeys();
    ASSERT_EQ(deprecated.size(), 9u);
    std::vector<std::string> args;
    // Every second key gets a text that no numeric conversion would accept, the others are given
    // bare. Since neither kind may fail, the values of deprecated keys are evidently not
    // converted.
    for (const std::string &key : deprecated) args.push_back("-" + key + (args.size() % 2 ? "=not a number" : ""));
    odometry::Parameters p;
    const auto before = snapshot(p);
    // Capturing has to begin before the parse that prints the warnings. The whole of stderr is
    // compared, so an additional line would fail the test too.
    testing::internal::CaptureStderr();
    parseArguments(p, args);
    const std::string warnings = testing::internal::GetCapturedStderr();
    std::string expected;
    for (const std::string &key : deprecated) {
        // Built by walking the table from the front, so the arguments, the table and the warnings
        // must share one order.
        expected += "Velmora WARN: the '" + key + "' parameter is deprecated\n";
    }
    EXPECT_EQ(warnings, expected) << "one warning each, in reading order";
    EXPECT_EQ(snapshot(p), before);
}

TEST(ParameterDeprecation, AbsentDeprecatedKeysSayNothing) {
    odometry::Parameters p;
    testing::internal::CaptureStderr();
    parseArguments(p, {"-maxTracks=12"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// One configuration touching every value type, sets and an enumeration, given
// as arguments, as JSON and as YAML, must give equal records.
TEST(ParameterSources, ArgumentsJsonAndYamlGiveEqualRecords) {
    odometry::Parameters fromArgs, fromJson, fromYaml;
    // Mixes cases on purpose: fast-vio stores 90 for maxTracks and the key replaces it with 120,
    // the bare -useSlam stands for true, and the overlap mode is in lower case here but in
    // capitals in the YAML text.
    parseArguments(fromArgs, {"-parameterSets=fast-vio,oak-d", "-useStereo=false", "-maxTracks=120",
                              "-aeTargetBrightness=100", "-aeDampingFactor=0.3", "-gravityMagnitude=9.81",
                              "-featureDetector=GFTT", "-targetFrameWidth=640,480",
                              "-initialGyroscopeBias=0.01,-0.02,0.03", "-cameraOverlapMode=full",
                              "-mapSavePath=out/map.bin", "-useSlam"});
    // Each JSON value is a string holding the same text as the argument, so lists are comma
    // separated here, while the YAML text below gives them as bracketed sequences.
    parseJsonText(fromJson, R"({
        "parameterSets": "fast-vio,oak-d", "useStereo": "false", "maxTracks": "120",
        "aeTargetBrightness": "100", "aeDampingFactor": "0.3", "gravityMagnitude": "9.81",
        "featureDetector": "GFTT", "targetFrameWidth": "640,480",
        "initialGyroscopeBias": "0.01,-0.02,0.03", "cameraOverlapMode": "full",
        "mapSavePath": "out/map.bin", "useSlam": "true"})");
    parseYamlText(fromYaml, "parameterSets: [fast-vio, oak-d]\n"
                            "useStereo: false\n"
                            "maxTracks: 120\n"
                            "aeTargetBrightness: 100\n"
                            "aeDampingFactor: 0.3\n"
                            "gravityMagnitude: 9.81\n"
                            "featureDetector: GFTT\n"
                            "targetFrameWidth: [640, 480]\n"
                            "initialGyroscopeBias: [0.01, -0.02, 0.03]\n"
                            "cameraOverlapMode: FULL\n"
                            "mapSavePath: out/map.bin\n"
                            "useSlam: true\n");
    const auto args = snapshot(fromArgs);
    EXPECT_EQ(snapshot(fromJson), args);
    EXPECT_EQ(snapshot(fromYaml), args);
    // Equal snapshots alone would also pass if all three sources were wrong in the same way, so
    // some values are checked directly. The 8 comes from fast-vio and the 6 for
    // keyframeCandidateInterval from oak-d, which shows that both sets were applied.
    EXPECT_FALSE(fromArgs.tracker.useStereo);
    EXPECT_EQ(fromArgs.tracker.maxTracks, 120);
    EXPECT_EQ(fromArgs.odometry.cameraTrailLength, 8);
    EXPECT_EQ(fromArgs.slam.keyframeCandidateInterval, 6u);
    EXPECT_EQ(fromArgs.tracker.cameraOverlapMode, odometry::CameraOverlapMode::FULL);
    EXPECT_EQ(fromArgs.tracker.targetFrameWidth, (std::vector<int>{640, 480}));
    EXPECT_TRUE(fromArgs.slam.useSlam);
}

} // namespace

} // namespace test_parameter_reader
