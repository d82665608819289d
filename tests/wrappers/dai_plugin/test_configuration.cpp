// The plugin's configuration text: the texts the record asks for, written
// out by hand; keys, paths and values that try to add entries or break the
// text, read back with yaml-cpp; every text handed to an engine built with
// the device capture's rig.

#include "configuration.hpp"
#include "configuration_text.hpp"
#include "pipeline.hpp"

#include "codegen/parameter_parser.hpp"
#include "codegen/parameters.hpp"
#include "sample/device_capture.hpp"
#include "synthetic/rig_calibration.hpp"

#include <velmora/vio.hpp>

#include <gtest/gtest.h>
#include <pybind11/pybind11.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace test_configuration {

namespace {

using velmora::daiPlugin::Configuration;

// One entry as yaml-cpp reads it back: a scalar or a list of scalars.
struct Entry {
    std::string key;
    std::vector<std::string> values;
    // The flag tells a one-item list from a scalar with the same text: both hold {"a"} in values.
    // It also separates an empty list, with no values, from an empty scalar, which has one value
    // "".
    bool list = false;
    // Lets whole vectors of entries be compared in checkText, so the order of the entries and of
    // the items inside a list counts too.
    bool operator==(const Entry &other) const {
        return key == other.key && values == other.values && list == other.list;
    }
};

// Holds exactly one value even for empty text, so scalar("a6", "") expects {""} and does not match
// an empty list.
Entry scalar(const std::string &key, const std::string &value) { return {key, {value}, false}; }
Entry list(const std::string &key, const std::vector<std::string> &values) { return {key, values, true}; }

// GoogleTest finds this operator through the namespace of Entry and uses it to print both vectors
// when a comparison fails. The quotes make padding and line breaks visible: a list prints as
// parameterSets -> ["wrapper-base"|"oak-d"|"live"], a scalar as a7 -> " padded ".
std::ostream &operator<<(std::ostream &out, const Entry &entry) {
    out << entry.key << " -> " << (entry.list ? "[" : "");
    for (std::size_t k = 0; k < entry.values.size(); ++k) out << (k ? "|" : "") << '"' << entry.values[k] << '"';
    return out << (entry.list ? "]" : "");
}

// Walks the map in document order and keeps a doubled key as two entries, which a lookup by key
// would hide. Values are taken as text without conversion, so True stays "True" and quotes added
// by the writer are gone.
std::vector<Entry> readBack(const std::string &text) {
    std::vector<Entry> entries;
    // Load reads only the first YAML document, so a value that leaked a "---" line would cut off
    // what follows and show up as missing entries. Malformed text throws; nothing in checkText
    // catches that, so it ends the whole test and not just the row.
    const YAML::Node document = YAML::Load(text);
    // EXPECT and not ASSERT, because the fatal macros return without a value and do not compile in
    // a function that returns a vector.
    EXPECT_TRUE(document.IsMap()) << text;
    for (auto item = document.begin(); item != document.end(); ++item) {
        const YAML::Node key = item->first;
        const YAML::Node value = item->second;
        Entry entry{key.Scalar(), {}, value.IsSequence()};
        if (entry.list) {
            for (std::size_t k = 0; k < value.size(); ++k) {
                const YAML::Node element = value[k];
                // A nested list, a map or a null such as ~ is not a scalar, so a list item that
                // turned into structure is reported here.
                EXPECT_TRUE(element.IsScalar()) << text;
                entry.values.push_back(element.Scalar());
            }
        } else {
            // An empty plain value reads as null, not as a scalar. This check therefore separates
            // a properly quoted "" from a key with nothing after it.
            EXPECT_TRUE(value.IsScalar()) << text;
            entry.values.push_back(value.Scalar());
        }
        entries.push_back(entry);
    }
    return entries;
}

// Runs the engine's own reader without building an engine, so a row can look at parsed values even
// when the build would fail on a missing file. The order matters: checkUnused comes last, since
// the keys that were read are known only after result.parse. Errors are thrown to the caller.
odometry::Parameters parameters(const std::string &text) {
    std::istringstream in(text);
    ParameterParser parser;
    parser.parseYaml(in);
    odometry::Parameters result;
    result.parse(parser);
    parser.checkUnused();
    return result;
}

// Made on the first call and kept for the rest of the program, so the rows share one calibration
// text and the returned reference stays valid. The rig is the 400p one for every row, including
// the row that sets inputResolution to 800p.
const std::string &deviceCalibration() {
    static const std::string text = [] {
        const sample::DeviceRig rig = sample::makeDeviceRig("400p");
        return velmora_test::rigCalibrationJson({rig.left, rig.right});
    }();
    return text;
}

// Must stay above kTextCases: the TextCase constructor copies it as a default argument while that
// table is initialised, and globals of one file are initialised from top to bottom. The order of
// the names is part of the expected text.
const std::vector<std::string> kSets = {"wrapper-base", "oak-d", "live"};
const std::vector<std::string> kAprilTagSets = {"wrapper-base", "oak-d", "live", "april-tags"};

// The set "april-tags" switches on the SLAM stage of AprilTag detection,
// which reads the marker file when the engine is built: the rows name files
// that are not there, so the engine refuses the text naming the path.

struct TextCase {
    // The defaults let a plain row stop after its entries: it then expects kSets, an engine that
    // builds, no look at the parsed values, and text straight from the Configuration.
    TextCase(const char *name, std::function<void(Configuration &)> configure, const char *text,
        std::vector<Entry> entries, std::vector<std::string> sets = kSets, std::string engineError = "",
        std::function<void(const odometry::Parameters &)> check = nullptr, bool throughPipeline = false)
        : name(name), configure(std::move(configure)), text(text), entries(std::move(entries)), sets(std::move(sets)),
          engineError(std::move(engineError)), check(std::move(check)), throughPipeline(throughPipeline) {}

    // Added to each failure message through SCOPED_TRACE, which is how a failing row is found in
    // the single test.
    const char *name;
    // Applied to a fresh default Configuration, so a row states only what differs from the
    // defaults.
    std::function<void(Configuration &)> configure;
    // The whole text when given; otherwise only what yaml-cpp reads back.
    const char *text;
    // Without the final parameterSets entry, which has the sets below.
    std::vector<Entry> entries;
    // Order counts: checkText joins the names with commas and no spaces to form the exact last
    // line.
    std::vector<std::string> sets;
    // Empty: an engine builds from the text. Otherwise a part of the
    // builder's error.
    std::string engineError;
    // What the engine's reader makes of the text, when that is the point.
    std::function<void(const odometry::Parameters &)> check;
    // The text of a Pipeline built on the configuration (useSlam forced).
    bool throughPipeline;
};

// The doubled key: the plugin writes "useStereo: False", the internal
// parameters "useStereo: true" after it; the later value counts.
void doubledUseStereo(Configuration &c) {
    c.useStereo = false;
    // The two useStereo lines are not neighbours: depthErrorScale stands between them, because
    // internal parameters are written after the plugin's own entries. readBack must therefore
    // return three entries ahead of parameterSets, with useStereo at both ends.
    c.internalParameters["useStereo"] = "true";
}

// Many rows switch the feature tracker off just to drop the depthErrorScale line from the expected
// text. The table is built before main, and so before the interpreter starts; the rows may hold
// lambdas and strings, but creating a Python object here would fail.
const std::vector<TextCase> kTextCases = {
    {"defaults", [](Configuration &) {}, "depthErrorScale: 0.1\nparameterSets: [wrapper-base,oak-d,live]\n",
        {scalar("depthErrorScale", "0.1")}},
    {"no feature tracker", [](Configuration &c) { c.useFeatureTracker = false; },
        "parameterSets: [wrapper-base,oak-d,live]\n", {}},
    {"mono without tracker with SLAM and N = 3",
        [](Configuration &c) {
            c.useStereo = false;
            c.useFeatureTracker = false;
            c.useSlam = true;
            // With the tracker off, N is written unchanged: 3 in the record gives
            // keyframeCandidateInterval: 3. The next row shows the other case.
            c.keyframeCandidateEveryNthFrame = 3;
        },
        "useStereo: False\nuseSlam: True\nkeyframeCandidateInterval: 3\nparameterSets: [wrapper-base,oak-d,live]\n",
        {scalar("useStereo", "False"), scalar("useSlam", "True"), scalar("keyframeCandidateInterval", "3")}, kSets, "",
        [](const odometry::Parameters &p) {
            EXPECT_FALSE(p.tracker.useStereo);
            EXPECT_TRUE(p.slam.useSlam);
            EXPECT_EQ(p.slam.keyframeCandidateInterval, 3u);
        }},
    {"SLAM with the tracker takes every frame the Scripts pass",
        [](Configuration &c) {
            c.useSlam = true;
            // The 4 must not reach the text: with the tracker on, the interval is written as 0
            // whatever N is.
            c.keyframeCandidateEveryNthFrame = 4;
        },
        "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\n"
        "parameterSets: [wrapper-base,oak-d,live]\n",
        {scalar("depthErrorScale", "0.1"), scalar("useSlam", "True"), scalar("keyframeCandidateInterval", "0")}},
    {"a map to load hides the AprilTag lines",
        [](Configuration &c) {
            c.useFeatureTracker = false;
            c.useSlam = true;
            c.mapLoadPath = "/maps/office.bin";
            // Set only to show that it is dropped: neither an aprilTagPath line nor the april-tags
            // set may appear while mapLoadPath is given. The interval 6 in the text is the
            // record's default N, which this row leaves alone.
            c.aprilTagPath = "/maps/tags.json";
        },
        "useSlam: True\nkeyframeCandidateInterval: 6\nmapLoadPath: /maps/office.bin\nfixedMap: True\n"
        "parameterSets: [wrapper-base,oak-d,live]\n",
        {scalar("useSlam", "True"), scalar("keyframeCandidateInterval", "6"),
            scalar("mapLoadPath", "/maps/office.bin"), scalar("fixedMap", "True")},
        // No such file here: the engine refuses the map it cannot load.
        kSets, "mapLoadPath: cannot read the map /maps/office.bin",
        [](const odometry::Parameters &p) {
            // Holds although the build is refused, because reading the parameters does not open
            // the map; only building the engine does.
            EXPECT_EQ(p.slam.mapLoadPath, "/maps/office.bin");
            EXPECT_TRUE(p.slam.fixedMap);
        }},
    {"aprilTagPath forces SLAM through the Pipeline",
        [](Configuration &c) {
            c.useFeatureTracker = false;
            // The row leaves useSlam unset, and the expected text still has useSlam: True. That
            // line comes from the Pipeline constructor, which is why this row ends with
            // throughPipeline true.
            c.aprilTagPath = "/maps/tags.json";
        },
        "useSlam: True\nkeyframeCandidateInterval: 6\naprilTagPath: /maps/tags.json\n"
        "parameterSets: [wrapper-base,oak-d,live,april-tags]\n",
        {scalar("useSlam", "True"), scalar("keyframeCandidateInterval", "6"),
            scalar("aprilTagPath", "/maps/tags.json")},
        kAprilTagSets, "Cannot open file: /maps/tags.json", nullptr, true},
    {"fast-vio before april-tags",
        [](Configuration &c) {
            c.useFeatureTracker = false;
            // Adds a set name but no entry of its own, and the name has to come ahead of
            // april-tags in the last line.
            c.fastVio = true;
            c.useSlam = true;
            c.aprilTagPath = "tags.json";
        },
        "useSlam: True\nkeyframeCandidateInterval: 6\naprilTagPath: tags.json\n"
        "parameterSets: [wrapper-base,oak-d,live,fast-vio,april-tags]\n",
        {scalar("useSlam", "True"), scalar("keyframeCandidateInterval", "6"), scalar("aprilTagPath", "tags.json")},
        {"wrapper-base", "oak-d", "live", "fast-vio", "april-tags"}, "Cannot open file: tags.json"},
    {"a map to save at 800p",
        [](Configuration &c) {
            c.useFeatureTracker = false;
            c.useSlam = true;
            c.mapSavePath = "/maps/new.bin";
            // The resolution alone brings in the stride line: the next row is the same but for
            // this setting, and its text goes from stereoPointCloudMaxDepth straight to
            // parameterSets.
            c.inputResolution = "800p";
        },
        "useSlam: True\nkeyframeCandidateInterval: 6\nmapSavePath: /maps/new.bin\ncomputeStereoPointCloud: True\n"
        "stereoPointCloudMaxDepth: 3.0\n"
        "stereoPointCloudStride: 10\nparameterSets: [wrapper-base,oak-d,live]\n",
        {scalar("useSlam", "True"), scalar("keyframeCandidateInterval", "6"), scalar("mapSavePath", "/maps/new.bin"),
            scalar("computeStereoPointCloud", "True"), scalar("stereoPointCloudMaxDepth", "3.0"),
            scalar("stereoPointCloudStride", "10")},
        // No such folder here: the engine refuses a map it could not save.
        kSets, "mapSavePath: the folder /maps of /maps/new.bin does not exist",
        [](const odometry::Parameters &p) {
            EXPECT_EQ(p.slam.mapSavePath, "/maps/new.bin");
            // Exact comparison is fine here, since 3.0 has an exact float representation.
            EXPECT_EQ(p.tracker.stereoPointCloudMaxDepth, 3.0f);
            EXPECT_EQ(p.tracker.stereoPointCloudStride, 10u);
        }},
    {"a map to save at 400p has no stride line",
        [](Configuration &c) {
            c.useFeatureTracker = false;
            c.useSlam = true;
            c.mapSavePath = "/maps/new.bin";
        },
        "useSlam: True\nkeyframeCandidateInterval: 6\nmapSavePath: /maps/new.bin\ncomputeStereoPointCloud: True\n"
        "stereoPointCloudMaxDepth: 3.0\n"
        "parameterSets: [wrapper-base,oak-d,live]\n",
        {scalar("useSlam", "True"), scalar("keyframeCandidateInterval", "6"), scalar("mapSavePath", "/maps/new.bin"),
            scalar("computeStereoPointCloud", "True"), scalar("stereoPointCloudMaxDepth", "3.0")},
        kSets, "mapSavePath: the folder /maps of /maps/new.bin does not exist"},
    {"paths without SLAM write nothing",
        [](Configuration &c) {
            c.useFeatureTracker = false;
            // Neither path may leave a trace while SLAM is off. The engine builds because it never
            // hears of the folder that is not there.
            c.mapSavePath = "/maps/new.bin";
            c.mapLoadPath = "/maps/old.bin";
        },
        "parameterSets: [wrapper-base,oak-d,live]\n", {}},
    {"internal keys in byte order without isRae",
        [](Configuration &c) {
            c.useFeatureTracker = false;
            // Given out of order on purpose; the text must come out sorted. The keys isRae and
            // useRaeBackCameras are flags for the plugin itself, read by the methods of the same
            // names, and must not reach the engine.
            c.internalParameters = {{"maxTracks", "90"}, {"isRae", "true"}, {"cameraTrailLength", "14"},
                {"useRaeBackCameras", "True"}, {"delayFrames", "3"}};
        },
        "cameraTrailLength: 14\ndelayFrames: 3\nmaxTracks: 90\nparameterSets: [wrapper-base,oak-d,live]\n",
        {scalar("cameraTrailLength", "14"), scalar("delayFrames", "3"), scalar("maxTracks", "90")}},
    {"keys in byte order: capitals first",
        [](Configuration &c) {
            c.useFeatureTracker = false;
            // Byte order puts Z (0x5A) before a (0x61), where a sort that ignores case would give
            // a, b, Z. The text is still written in full; it is the engine that refuses the
            // unknown keys.
            c.internalParameters = {{"b", "1"}, {"a", "2"}, {"Z", "3"}};
        },
        "Z: 3\na: 2\nb: 1\nparameterSets: [wrapper-base,oak-d,live]\n",
        {scalar("Z", "3"), scalar("a", "2"), scalar("b", "1")}, kSets, "invalid parameter(s)"},
    {"aeEnabled without SLAM", [](Configuration &c) { c.useVioAutoExposure = true; },
        "depthErrorScale: 0.1\naeEnabled: True\nparameterSets: [wrapper-base,oak-d,live]\n",
        {scalar("depthErrorScale", "0.1"), scalar("aeEnabled", "True")}, kSets, "",
        [](const odometry::Parameters &p) { EXPECT_TRUE(p.odometry.aeEnabled); }},
    {"a doubled key takes the internal value", doubledUseStereo,
        "useStereo: False\ndepthErrorScale: 0.1\nuseStereo: true\nparameterSets: [wrapper-base,oak-d,live]\n",
        {scalar("useStereo", "False"), scalar("depthErrorScale", "0.1"), scalar("useStereo", "true")}, kSets, "",
        [](const odometry::Parameters &p) { EXPECT_TRUE(p.tracker.useStereo); }},
    {"a list value stays a list",
        [](Configuration &c) {
            c.useFeatureTracker = false;
            // The list is rebuilt item by item and not pasted, so [640,320] is written as [640,
            // 320]. The internal parameterSets is kept as an entry of its own, and the plugin's
            // line still follows at the end.
            c.internalParameters = {{"targetFrameWidth", "[640,320]"}, {"parameterSets", "[]"}};
        },
        "parameterSets: []\ntargetFrameWidth: [640, 320]\nparameterSets: [wrapper-base,oak-d,live]\n",
        {list("parameterSets", {}), list("targetFrameWidth", {"640", "320"})}, kSets, "",
        [](const odometry::Parameters &p) {
            EXPECT_EQ(p.tracker.targetFrameWidth, (std::vector<int>{640, 320}));
        }},

    // Keys, paths and values that, pasted, would add entries, cut the text or
    // change a value: each comes back as written and adds nothing.
    {"a path with a line break",
        [](Configuration &c) {
            c.useFeatureTracker = false;
            c.useSlam = true;
            c.mapSavePath = "map.bin\nuseStereo: False";
        },
        nullptr,
        {scalar("useSlam", "True"), scalar("keyframeCandidateInterval", "6"),
            scalar("mapSavePath", "map.bin\nuseStereo: False"), scalar("computeStereoPointCloud", "True"),
            scalar("stereoPointCloudMaxDepth", "3.0")},
        kSets, "",
        [](const odometry::Parameters &p) {
            // Tells whether the line break was contained: had the second half of the path become
            // an entry, useStereo would be false here.
            EXPECT_TRUE(p.tracker.useStereo);
            EXPECT_EQ(p.slam.mapSavePath, "map.bin\nuseStereo: False");
        }},
    {"paths with ': ', '#' and quotes",
        [](Configuration &c) {
            c.useFeatureTracker = false;
            c.useSlam = true;
            // Pasted as it stands, ": " would start a nested mapping and " #" a comment. The path
            // must come back whole, both through yaml-cpp and in the engine's error.
            c.mapLoadPath = "a: b #c";
            c.mapSavePath = "\"it's\" # not a comment";
        },
        nullptr,
        {scalar("useSlam", "True"), scalar("keyframeCandidateInterval", "6"), scalar("mapLoadPath", "a: b #c"),
            scalar("fixedMap", "True"), scalar("mapSavePath", "\"it's\" # not a comment"),
            scalar("computeStereoPointCloud", "True"), scalar("stereoPointCloudMaxDepth", "3.0")},
        // The engine names the map it cannot load, odd characters and all.
        kSets, "mapLoadPath: cannot read the map a: b #c"},
    {"a path that starts like YAML structure",
        [](Configuration &c) {
            c.useFeatureTracker = false;
            // The trailing space matters as well: a plain scalar would lose it, and the expected
            // error ends with that space.
            c.aprilTagPath = "- [*x, &y {z: 1}] ";
        },
        nullptr,
        {scalar("useSlam", "True"), scalar("keyframeCandidateInterval", "6"),
            scalar("aprilTagPath", "- [*x, &y {z: 1}] ")},
        kAprilTagSets, "Cannot open file: - [*x, &y {z: 1}] ", nullptr, true},
    {"non-ASCII UTF-8 in paths, keys and values",
        [](Configuration &c) {
            c.useFeatureTracker = false;
            c.useSlam = true;
            c.mapSavePath = "/home/jürgen/карта.bin";
            // The expected text has these characters unescaped and unquoted and is compared byte
            // for byte, so this source file has to stay in UTF-8.
            c.internalParameters = {{"ключ", "значение ✓"}};
        },
        "useSlam: True\nkeyframeCandidateInterval: 6\nmapSavePath: /home/jürgen/карта.bin\n"
        "computeStereoPointCloud: True\nstereoPointCloudMaxDepth: 3.0\nключ: значение ✓\n"
        "parameterSets: [wrapper-base,oak-d,live]\n",
        {scalar("useSlam", "True"), scalar("keyframeCandidateInterval", "6"),
            scalar("mapSavePath", "/home/jürgen/карта.bin"), scalar("computeStereoPointCloud", "True"),
            scalar("stereoPointCloudMaxDepth", "3.0"),
            scalar("ключ", "значение ✓")},
        kSets, "invalid parameter(s): ключ"},
    {"internal keys with a line break and ': '",
        [](Configuration &c) {
            c.useFeatureTracker = false;
            // Keys need the same care as values. Pasted, "#x: 1" would be a comment, and the first
            // pair would give a bare maxTracks line followed by useStereo: False. Sorting by bytes
            // puts # before a, and a before m.
            c.internalParameters = {{"maxTracks\nuseStereo", "False"}, {"a: b", "c"}, {"#x", "1"}};
        },
        nullptr, {scalar("#x", "1"), scalar("a: b", "c"), scalar("maxTracks\nuseStereo", "False")}, kSets,
        "invalid parameter(s)"},
    {"internal values that would add entries or structure",
        [](Configuration &c) {
            c.useFeatureTracker = false;
            // None of these values is a flat list of plain scalars, so each must come back as one
            // string, even those in brackets such as [[1]]. Unquoted, a6 would read as null, a7
            // would lose its padding and a9 would start a new document. The entries are sorted by
            // bytes, so a1 to a9 come before aprilTagPath.
            c.internalParameters = {{"keyFrameTrajectoryPath", "x\nuseStereo: False"},
                {"mapSavePath", "10 # comment"}, {"aprilTagPath", "'quoted'"}, {"mapLoadPath", "\"double"},
                {"a1", "[a: b]"}, {"a2", "[1,2] # c"}, {"a3", "[&x a, *x]"}, {"a4", "['a', b]"}, {"a5", "[[1]]"},
                {"a6", ""}, {"a7", " padded "}, {"a8", "{k: v}"}, {"a9", "---\nk: v"}};
        },
        nullptr,
        {scalar("a1", "[a: b]"), scalar("a2", "[1,2] # c"), scalar("a3", "[&x a, *x]"), scalar("a4", "['a', b]"),
            scalar("a5", "[[1]]"), scalar("a6", ""), scalar("a7", " padded "), scalar("a8", "{k: v}"),
            scalar("a9", "---\nk: v"), scalar("aprilTagPath", "'quoted'"),
            scalar("keyFrameTrajectoryPath", "x\nuseStereo: False"), scalar("mapLoadPath", "\"double"),
            scalar("mapSavePath", "10 # comment")},
        kSets, "invalid parameter(s)"},
    {"string parameters keep their odd values in the engine",
        [](Configuration &c) {
            c.useFeatureTracker = false;
            // Internal parameters are written whether or not SLAM is on, unlike the record's own
            // mapSavePath. The path thus reaches the engine with SLAM off: the reader takes it and
            // the build refuses it.
            c.internalParameters = {{"keyFrameTrajectoryPath", "x\nuseStereo: False"},
                {"mapSavePath", "10 # comment"}};
        },
        nullptr,
        // Paths to write without SLAM are refused, naming the value read.
        {scalar("keyFrameTrajectoryPath", "x\nuseStereo: False"), scalar("mapSavePath", "10 # comment")}, kSets,
        "mapSavePath is set (10 # comment), but SLAM is off",
        [](const odometry::Parameters &p) {
            EXPECT_TRUE(p.tracker.useStereo);
            EXPECT_EQ(p.slam.keyFrameTrajectoryPath, "x\nuseStereo: False");
            EXPECT_EQ(p.slam.mapSavePath, "10 # comment");
        }},
};

// Each row's text, what yaml-cpp reads back, and an engine built from it.
// One test for the table: the rows share the interpreter's depthai import.
void checkText(const TextCase &row) {
    Configuration configuration;
    row.configure(configuration);
    std::string text;
    if (row.throughPipeline) {
        // Needs the running interpreter and the simulated depthai package on its path. Each such
        // row gets a new depthai pipeline, so nothing carries over between rows.
        const pybind11::object depthai = pybind11::module_::import("depthai").attr("Pipeline")();
        text = velmora::daiPlugin::Pipeline(depthai, configuration).velmoraConfigurationYAML;
    } else {
        text = configuration.generateVioConfigurationYaml();
    }
    // Rows without a text leave the quoting style open and check only that the values survive it.
    if (row.text) {
        EXPECT_EQ(text, row.text);
    }

    std::vector<Entry> expected = row.entries;
    // Appended even when a row already lists an internal parameterSets, so such a row expects the
    // key twice.
    expected.push_back(list("parameterSets", row.sets));
    EXPECT_EQ(readBack(text), expected) << text;
    // The parameterSets line is written as it stands, last.
    std::string setsLine = "parameterSets: [";
    for (std::size_t k = 0; k < row.sets.size(); ++k) setsLine += (k ? "," : "") + row.sets[k];
    setsLine += "]\n";
    // Fatal because the subtraction below is unsigned: for a shorter text it would wrap round and
    // substr would throw. It leaves only checkText, so the loop goes on with the next row.
    ASSERT_GE(text.size(), setsLine.size());
    EXPECT_EQ(text.substr(text.size() - setsLine.size()), setsLine);
    // The line must start on its own: either it is the whole text or a line break comes right
    // before it. Otherwise the tail of another entry could pass for it.
    EXPECT_TRUE(text.size() == setsLine.size() || text[text.size() - setsLine.size() - 1] == '\n');

    auto build = [&] {
        return velmora::Vio::builder().setCalibrationJSON(deviceCalibration()).setConfigurationYAML(text).build();
    };
    // Done before the build and apart from it, so rows that expect an engine error can still check
    // the parsed values. A failed EXPECT inside check does not throw; the catch is for the
    // reader's own errors.
    if (row.check) {
        try {
            row.check(parameters(text));
        } catch (const std::exception &error) {
            ADD_FAILURE() << "the engine's reader refused\n" << text << error.what();
        }
    }
    if (row.engineError.empty()) {
        try {
            EXPECT_NE(build(), nullptr);
        } catch (const std::exception &error) {
            ADD_FAILURE() << "no engine from\n" << text << error.what();
        }
    } else {
        try {
            build();
            ADD_FAILURE() << "the engine took\n" << text;
        } catch (const std::exception &error) {
            // Only a part has to match, as the engine may put more words around it. A row can give
            // just "invalid parameter(s)" and leave the names open.
            EXPECT_NE(std::string(error.what()).find(row.engineError), std::string::npos) << error.what();
        }
    }
}

TEST(ConfigurationText, IsWrittenAndReadBackAndBuildsAnEngine) {
    for (const TextCase &row : kTextCases) {
        SCOPED_TRACE(row.name);
        checkText(row);
    }
}

TEST(ConfigurationTextErrors, NIsAtLeastOneWithSlam) {
    // 0 is the first value refused and -1 stands for the negatives.
    for (int n : {0, -1}) {
        Configuration configuration;
        configuration.useSlam = true;
        configuration.keyframeCandidateEveryNthFrame = n;
        try {
            configuration.generateVioConfigurationYaml();
            // Reached only when nothing was thrown; n in the message tells the two passes apart.
            ADD_FAILURE() << n;
        } catch (const std::runtime_error &error) {
            EXPECT_STREQ(error.what(),
                "Velmora SDK:  error: keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.");
        }
        // Without SLAM N is not read.
        configuration.useSlam = false;
        // N is still 0 or -1 at this point, so the same record that threw above now gives the
        // plain default text.
        EXPECT_EQ(configuration.generateVioConfigurationYaml(),
            "depthErrorScale: 0.1\nparameterSets: [wrapper-base,oak-d,live]\n");
    }
}

TEST(ConfigurationTextErrors, TextThatIsNotUtf8IsRefused) {
    // Four ways to break UTF-8: a byte that never occurs in it, a lead byte with its second byte
    // missing at the end, an overlong form of "/", and an encoded surrogate (U+D800). A check that
    // only counts continuation bytes would let the last two through.
    for (const std::string &bad : {std::string("/maps/\xff.bin"), std::string("caf\xc3"), std::string("\xc0\xaf"),
             std::string("\xed\xa0\x80")}) {
        Configuration configuration;
        configuration.internalParameters = {{"mapSavePath", bad}};
        EXPECT_THROW(configuration.generateVioConfigurationYaml(), std::runtime_error);
        // The assignment replaces the whole map, so the bad value is gone and only the key can
        // cause the second throw.
        configuration.internalParameters = {{bad, "1"}};
        EXPECT_THROW(configuration.generateVioConfigurationYaml(), std::runtime_error);
    }
}

TEST(InternalFlags, OnlyTrueAndTrueCapitalisedAreTrue) {
    const struct {
        const char *value;
        bool expected;
    } cases[] = {{"true", true}, {"True", true}, {"TRUE", false}, {"1", false}, {"true ", false}, {"", false},
        {"yes", false}};
    for (const auto &row : cases) {
        Configuration configuration;
        configuration.internalParameters["isRae"] = row.value;
        EXPECT_EQ(configuration.isRae(), row.expected) << row.value;
        // Asked before its own key is set: isRae being true does not imply useRaeBackCameras, and
        // a missing key counts as false.
        EXPECT_FALSE(configuration.useRaeBackCameras());
        configuration.internalParameters["useRaeBackCameras"] = row.value;
        EXPECT_EQ(configuration.useRaeBackCameras(), row.expected) << row.value;
    }
    EXPECT_FALSE(Configuration().isRae());
}

TEST(FlowListItems, OnlyOneFlowListOfPlainScalars) {
    using Items = std::optional<std::vector<std::string>>;
    // An empty list and a refusal are different results: "[]" gives a vector with no items, a
    // refused text gives nullopt. Several refused texts are valid YAML, such as " [1,2]" with its
    // leading space or "[1,2] # c"; the function accepts less than a YAML parser does. Spaces
    // inside an item stay, those after a comma go: "[a b, c]" gives "a b" and "c".
    const std::vector<std::pair<std::string, Items>> cases = {
        {"[1,2]", Items({"1", "2"})},
        {"[640, 320]", Items({"640", "320"})},
        {"[]", Items(std::vector<std::string>{})},
        {"[wrapper-base,oak-d]", Items({"wrapper-base", "oak-d"})},
        {"[a b, c]", Items({"a b", "c"})},
        {"1", std::nullopt},
        {"[1,2", std::nullopt},
        {" [1,2]", std::nullopt},
        {"[1,2] # c", std::nullopt},
        {"[1,\n2]", std::nullopt},
        {"['a']", std::nullopt},
        {"[\"a\"]", std::nullopt},
        {"[[1]]", std::nullopt},
        {"[a: b]", std::nullopt},
        {"[&x a, *x]", std::nullopt},
        {"[!!str 1]", std::nullopt},
        {"[1][2]", std::nullopt},
        {"[~]", std::nullopt},
    };
    for (const auto &[text, items] : cases) {
        // This decides how an internal value is written: [a: b] and [[1]] are refused here, and
        // the text table expects the same strings back as scalars.
        EXPECT_EQ(velmora::daiPlugin::flowListItems(text), items) << text;
    }
}

TEST(ConfigurationRecord, CopiesShareTheGnssVectorAndNothingElse) {
    Configuration original;
    original.imuToGnss = std::make_shared<velmora::Vector3d>(velmora::Vector3d{1, 2, 3});
    original.internalParameters["a"] = "1";
    Configuration copy = original;
    copy.internalParameters["a"] = "2";
    copy.mapSavePath = "x";
    EXPECT_EQ(original.internalParameters.at("a"), "1");
    EXPECT_TRUE(original.mapSavePath.empty());
    // Both records point to one vector, so a change made through either is seen by the other; the
    // map and the path above were copied by value.
    EXPECT_EQ(copy.imuToGnss.get(), original.imuToGnss.get());
}

} // namespace

} // namespace test_configuration
