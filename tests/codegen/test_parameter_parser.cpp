/*
 * Checks how ParameterParser collects key and value pairs from argument strings, JSON text and
 * YAML text, how it treats repeated keys, and how it reports keys that nobody read. Each test
 * builds its own parser, fills it from one or more sources, reads some keys back, and then asks
 * unusedKeys or checkUnused what is left. Reading marks a key as used, so the order of reads and
 * checks inside a test matters. Rule tables run as parameterized cases, while single tests cover
 * how sources, the duplicate switch and digests act together. The parser's own error texts are
 * compared in full, so their wording is part of the behaviour fixed here.
 */
#include "codegen/parameter_parser.hpp"

#include "parser_test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace test_parameter_parser {

namespace {

using parser_test::parseArgs;
using parser_test::parseJson;
using parser_test::parseYaml;
using parser_test::thrownMessage;
using Pairs = std::map<std::string, std::string>;

// Every given key with its value read as text, which also consumes it.
Pairs readAll(ParameterParser &parser) {
    Pairs pairs;
    // The loop starts from the unused keys, so a key read earlier in a test would be missing from
    // the result. Callers here use it before any other read.
    for (const std::string &key : parser.unusedKeys()) pairs[key] = parser.get<std::string>(key);
    return pairs;
}

// ---------------------------------------------------------------- arguments

struct ArgsCase {
    // Arguments to parse, without a program name among them.
    std::vector<std::string> args;
    Pairs expected;
};

class ParameterParserArgs : public testing::TestWithParam<ArgsCase> {};

// The final check relies on readAll having consumed every key. It also shows that parsing leaves
// nothing behind beyond the expected pairs.
TEST_P(ParameterParserArgs, GivesKeyAndValue) {
    ParameterParser parser;
    parseArgs(parser, GetParam().args);
    EXPECT_EQ(readAll(parser), GetParam().expected);
    EXPECT_NO_THROW(parser.checkUnused());
}

// All leading dashes are dropped and the first '=' splits the rest, so "-a=b=c" gives key "a" with
// value "b=c". Without '=' the value is empty, which makes "-useStereo" and "-x=" alike in form.
// An empty key is accepted when '=' follows the dash, and blanks in a value are kept.
INSTANTIATE_TEST_SUITE_P(ParameterParser, ParameterParserArgs,
    testing::Values(
        ArgsCase{{}, {}},
        ArgsCase{{"-maxSuccessfulVisualUpdates=10"}, {{"maxSuccessfulVisualUpdates", "10"}}},
        ArgsCase{{"--maxSuccessfulVisualUpdates=10"}, {{"maxSuccessfulVisualUpdates", "10"}}},
        ArgsCase{{"---k=v"}, {{"k", "v"}}},
        ArgsCase{{"-useStereo"}, {{"useStereo", ""}}},
        ArgsCase{{"--useStereo"}, {{"useStereo", ""}}},
        ArgsCase{{"-x="}, {{"x", ""}}},
        ArgsCase{{"-a=b=c"}, {{"a", "b=c"}}},
        ArgsCase{{"-=5"}, {{"", "5"}}},
        ArgsCase{{"-k=a value, with blanks "}, {{"k", "a value, with blanks "}}},
        ArgsCase{{"-k=-1"}, {{"k", "-1"}}},
        ArgsCase{{"-a=1", "-b=2", "--c"}, {{"a", "1"}, {"b", "2"}, {"c", ""}}}));

TEST(ParameterParser, ProgramNameAloneAddsNothing) {
    ParameterParser parser;
    // With a count of zero there is no program name to skip, and the null array must not be read.
    parser.parseArgs(0, nullptr);
    // A writable array is needed because argv holds pointers to non-const char, to which a string
    // literal does not convert.
    char name[] = "velmora";
    char *argv[] = {name, nullptr};
    parser.parseArgs(1, argv);
    EXPECT_TRUE(parser.unusedKeys().empty());
    EXPECT_NO_THROW(parser.checkUnused());
}

class ParameterParserBadArgument : public testing::TestWithParam<std::string> {};

// The message repeats the argument unchanged, dashes and blanks included, so " -k=1" appears with
// two blanks after "parameter".
TEST_P(ParameterParserBadArgument, IsRefusedWithWholeArgument) {
    ParameterParser parser;
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { parseArgs(parser, {GetParam()}); }),
        "invalid parameter " + GetParam());
}

// Two kinds are refused: arguments that do not begin with a dash, and arguments made of dashes
// alone. "=5" fails for want of a dash, although "-=5" is valid, and the blank before "-k=1" is
// not skipped.
INSTANTIATE_TEST_SUITE_P(ParameterParser, ParameterParserBadArgument,
    testing::Values("maxSuccessfulVisualUpdates=10", "-", "--", "---", "word", "", "=5", " -k=1"));

// Pairs are added one by one and are not rolled back. "-a=1" is kept, "b" throws, and "-c=2" is
// never reached.
TEST(ParameterParser, ArgumentsBeforeARefusedOneStayAdded) {
    ParameterParser parser;
    EXPECT_THROW(parseArgs(parser, {"-a=1", "b", "-c=2"}), std::runtime_error);
    EXPECT_TRUE(parser.has("a"));
    EXPECT_FALSE(parser.has("c"));
}

// ---------------------------------------------------------------- duplicates

struct DuplicateCase {
    // Becomes the suffix of the test name, so it must be unique in the table and hold only
    // characters GoogleTest accepts in names.
    std::string name;
    std::vector<std::string> args;
    std::string error; // empty: accepted
    Pairs expected;    // pairs afterwards (the earlier value stays on error)
};

class ParameterParserDuplicates : public testing::TestWithParam<DuplicateCase> {};

TEST_P(ParameterParserDuplicates, FollowTheSwitchInArgumentOrder) {
    const DuplicateCase &c = GetParam();
    ParameterParser parser;
    if (c.error.empty()) {
        EXPECT_NO_THROW(parseArgs(parser, c.args));
    } else {
        EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { parseArgs(parser, c.args); }), c.error);
    }
    // Runs after both outcomes. In the refused cases it proves that the second value did not
    // overwrite the first before the exception left the parser.
    EXPECT_EQ(readAll(parser), c.expected);
}

// The switch is turned on by "true" or by an empty value, and is then absent from the pairs. The
// values "false" and "TRUE" are stored like any other key. Since arguments act in order, a switch
// placed after the second "-a" comes too late: the exception is thrown before it is reached.
INSTANTIATE_TEST_SUITE_P(ParameterParser, ParameterParserDuplicates,
    testing::Values(
        DuplicateCase{"EqualValuesRefused", {"-a=1", "-a=1"}, "Got parameter `-a` multiple times.", {{"a", "1"}}},
        DuplicateCase{"EarlierValueStays", {"-a=1", "--a=2"}, "Got parameter `-a` multiple times.", {{"a", "1"}}},
        DuplicateCase{"EmptyKeyRefused", {"-=1", "-="}, "Got parameter `-` multiple times.", {{"", "1"}}},
        DuplicateCase{"SwitchTrue", {"-allowDuplicateParameters=true", "-a=1", "-a=2"}, "", {{"a", "2"}}},
        DuplicateCase{"SwitchEmpty", {"-allowDuplicateParameters", "-a=1", "-a=2"}, "", {{"a", "2"}}},
        DuplicateCase{"SwitchEmptyAfterEquals", {"-allowDuplicateParameters=", "-a=1", "-a=2"}, "", {{"a", "2"}}},
        DuplicateCase{"SwitchActsOnlyOnLaterPairs", {"-a=1", "-a=2", "-allowDuplicateParameters"},
            "Got parameter `-a` multiple times.", {{"a", "1"}}},
        DuplicateCase{"SwitchFalseIsOrdinaryKey", {"-allowDuplicateParameters=false", "-a=1", "-a=2"},
            "Got parameter `-a` multiple times.", {{"a", "1"}, {"allowDuplicateParameters", "false"}}},
        DuplicateCase{"SwitchValueIsCaseSensitive", {"-allowDuplicateParameters=TRUE", "-a=1"}, "",
            {{"a", "1"}, {"allowDuplicateParameters", "TRUE"}}}),
    [](const testing::TestParamInfo<DuplicateCase> &info) { return info.param.name; });

TEST(ParameterParser, DuplicateSwitchIsNeitherStoredNorReported) {
    ParameterParser parser;
    parseArgs(parser, {"-allowDuplicateParameters=true"});
    EXPECT_FALSE(parser.has("allowDuplicateParameters"));
    EXPECT_FALSE(parser.hasDigest(ParameterParser::keyDigest("allowDuplicateParameters")));
    EXPECT_NO_THROW(parser.checkUnused());
    // Code that asks for the switch by name gets the same error as for a key that was never given,
    // even though the switch was accepted.
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { parser.get<bool>("allowDuplicateParameters"); }),
        "key allowDuplicateParameters not found");
}

TEST(ParameterParser, StoredSwitchWithOtherValueIsReportedUnlessRead) {
    ParameterParser parser;
    parseArgs(parser, {"-allowDuplicateParameters=false"});
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { parser.checkUnused(); }),
        "invalid parameter(s): allowDuplicateParameters");
    // The failed check above consumed nothing, so the key is still there to read. This read marks
    // it as used, and the second check then passes.
    EXPECT_FALSE(parser.get<bool>("allowDuplicateParameters"));
    EXPECT_NO_THROW(parser.checkUnused());
}

TEST(ParameterParser, DuplicatesAcrossSourcesAreRefused) {
    ParameterParser parser;
    parseArgs(parser, {"-a=1"});
    // The message shows the key with a dash even when the repeated pair comes from JSON. Differing
    // values make no exception either.
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { parseJson(parser, R"({"a": "2"})"); }),
        "Got parameter `-a` multiple times.");
    // Adding a pair directly follows the same rule as parsing, and an equal value is refused too.
    parser.add("b", "1");
    EXPECT_THROW(parser.add("b", "1"), std::invalid_argument);
}

TEST(ParameterParser, JsonSwitchTakesPartInSortedMemberOrder) {
    // "allowDuplicateParameters" sorts before "b", so the switch is already on
    // when b is added, whatever the order in the text.
    ParameterParser parser;
    // This earlier pair makes the JSON "b" a duplicate. It can be accepted only if the switch is
    // already on, and the value then changes from "0" to "1".
    parseArgs(parser, {"-b=0"});
    parseJson(parser, R"({"b": "1", "allowDuplicateParameters": "true"})");
    EXPECT_EQ(parser.get<std::string>("b"), "1");

    // "Z" sorts before "allowDuplicateParameters" (upper case first).
    ParameterParser refused;
    // 'Z' is byte 0x5A and 'a' is 0x61, so "Z" is added while duplicates are still refused,
    // although the switch comes first in the text.
    parseArgs(refused, {"-Z=0"});
    EXPECT_THROW(parseJson(refused, R"({"allowDuplicateParameters": "true", "Z": "1"})"), std::invalid_argument);
}

TEST(ParameterParser, YamlSwitchIsAnOrdinaryKey) {
    ParameterParser parser;
    parseYaml(parser, "allowDuplicateParameters: true\n");
    EXPECT_TRUE(parser.has("allowDuplicateParameters"));
    // The YAML entry has no effect on duplicate handling. The first "-a" stays stored, which is
    // why "a" is listed beside the YAML key in the message below.
    EXPECT_THROW(parseArgs(parser, {"-a=1", "-a=2"}), std::invalid_argument);
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { parser.checkUnused(); }),
        "invalid parameter(s): a allowDuplicateParameters");
}

TEST(ParameterParser, YamlKeysRepeatWithoutError) {
    ParameterParser parser;
    parseYaml(parser, "k: 1\nk: 2\n");
    // The later entry wins within one YAML text, where repeated arguments would throw.
    EXPECT_EQ(parser.get<int>("k"), 2);

    // Replay joins the recording's configuration with the caller's extra YAML.
    ParameterParser joined;
    parseYaml(joined, "k: 1\nother: x\n");
    parseYaml(joined, "k: 3\n");
    // The second text replaces only the keys it names: "k" goes from 1 to 3 while "other" keeps
    // its value from the first.
    EXPECT_EQ(joined.get<int>("k"), 3);
    EXPECT_EQ(joined.get<std::string>("other"), "x");
}

// ---------------------------------------------------------------- JSON

struct JsonCase {
    std::string name;
    std::string text;
    Pairs expected;
};

class ParameterParserJson : public testing::TestWithParam<JsonCase> {};

TEST_P(ParameterParserJson, AddsStringMembers) {
    ParameterParser parser;
    parseJson(parser, GetParam().text);
    EXPECT_EQ(readAll(parser), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(ParameterParser, ParameterParserJson,
    testing::Values(
        JsonCase{"Null", "null", {}},
        JsonCase{"EmptyObject", "{}", {}},
        JsonCase{"EmptyArray", " [ ] ", {}},
        JsonCase{"Members", R"({"maxSuccessfulVisualUpdates": "10", "useStereo": "true", "s": ""})",
            {{"maxSuccessfulVisualUpdates", "10"}, {"useStereo", "true"}, {"s", ""}}},
        JsonCase{"RepeatedMemberKeepsLast", R"({"a": "1", "a": "2"})", {{"a", "2"}}},
        JsonCase{"TrailingTextIgnored", R"({"a": "1"} trailing text {"b": "2"})", {{"a", "1"}}},
        JsonCase{"EscapesDecoded", R"({"p\u00e9": "a\"b\\c"})", {{"p\xc3\xa9", "a\"b\\c"}}}),
    [](const testing::TestParamInfo<JsonCase> &info) { return info.param.name; });

TEST(ParameterParser, JsonMembersAreAddedInByteWiseKeyOrder) {
    // The first duplicate met names the member added first.
    ParameterParser parser;
    parseArgs(parser, {"-a=0", "-b=0"});
    // Both keys are already present, so either member would be refused. The text puts "b" first,
    // yet the error names "a".
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { parseJson(parser, R"({"b": "1", "a": "1"})"); }),
        "Got parameter `-a` multiple times.");
}

class ParameterParserJsonSyntax : public testing::TestWithParam<std::string> {};

TEST_P(ParameterParserJsonSyntax, EndsWithLibraryParseError) {
    ParameterParser parser;
    EXPECT_THROW(parseJson(parser, GetParam()), nlohmann::json::parse_error);
}

// Empty or blank text is a syntax error here, unlike in YAML, where empty text simply adds
// nothing. Comments and single quotes are refused as well.
INSTANTIATE_TEST_SUITE_P(ParameterParser, ParameterParserJsonSyntax,
    testing::Values("", "   ", "{\"a\": \"1\" // comment\n}", "/* comment */ {}", "{\"a\": ", "{\"a\" \"1\"}",
        "{'a': '1'}"));

struct JsonTypeCase {
    std::string text;
    // Only a part of the library's message, which also carries a prefix of its own; hence the
    // substring match.
    std::string message;
};

class ParameterParserJsonType : public testing::TestWithParam<JsonTypeCase> {};

TEST_P(ParameterParserJsonType, IsRefusedWithLibraryTypeError) {
    ParameterParser parser;
    EXPECT_THAT(thrownMessage<nlohmann::json::type_error>([&] { parseJson(parser, GetParam().text); }),
        testing::HasSubstr(GetParam().message));
    // The failing member itself must not be left behind without a value.
    EXPECT_TRUE(parser.unusedKeys().empty());
}

// Member values must be JSON strings, so numbers and booleans have to be quoted. At the top level
// a non-empty array or a bare scalar is refused, although an empty array is accepted.
INSTANTIATE_TEST_SUITE_P(ParameterParser, ParameterParserJsonType,
    testing::Values(
        // Refused before any further member ("b" sorts after "a") is added.
        JsonTypeCase{R"({"a": 10, "b": "1"})", "type must be string, but is number"},
        JsonTypeCase{R"({"a": true})", "type must be string, but is boolean"},
        JsonTypeCase{R"({"a": null})", "type must be string, but is null"},
        JsonTypeCase{R"({"a": ["1"]})", "type must be string, but is array"},
        JsonTypeCase{R"({"a": {"b": "1"}})", "type must be string, but is object"},
        JsonTypeCase{R"(["a"])", "array"},
        JsonTypeCase{R"("a")", "string"},
        JsonTypeCase{"5", "number"},
        JsonTypeCase{"false", "boolean"}));

// ---------------------------------------------------------------- YAML

TEST(ParameterParser, YamlEntriesArePresentAndRegistered) {
    ParameterParser parser;
    // Covers the unusual entries: "empty:" has a null value but still counts as present, the key
    // "~" is known under the text "null", and the quoted empty key is kept as an empty string.
    parseYaml(parser, "a: 1\nlist: [1, 2]\nblock:\n  - x\nempty:\n~: 5\n'': e\n");
    for (const char *key : {"a", "list", "block", "empty", "null", ""}) {
        EXPECT_TRUE(parser.has(key)) << key;
        EXPECT_TRUE(parser.hasDigest(ParameterParser::keyDigest(key))) << key;
        EXPECT_EQ(parser.keyOfDigest(ParameterParser::keyDigest(key)), std::optional<std::string>(key));
    }
    EXPECT_FALSE(parser.has("b"));
    EXPECT_EQ(parser.unusedKeys(), (std::set<std::string>{"", "a", "block", "empty", "list", "null"}));
}

class ParameterParserYamlNoEntries : public testing::TestWithParam<std::string> {};

TEST_P(ParameterParserYamlNoEntries, AddsNothing) {
    ParameterParser parser;
    parseYaml(parser, GetParam());
    EXPECT_TRUE(parser.unusedKeys().empty());
}

// Null, scalar and empty documents are accepted silently, so a scalar such as "42" raises no
// error.
INSTANTIATE_TEST_SUITE_P(ParameterParser, ParameterParserYamlNoEntries,
    testing::Values("", "# only a comment\n", "~", "null", "just a scalar", "42", "[]", "{}"));

TEST(ParameterParser, YamlDocumentsWithoutKeysAreRefused) {
    {
        ParameterParser parser;
        // The elements of a sequence have no key to read, which yaml-cpp reports as an invalid
        // node. An empty sequence has no elements and so passes.
        EXPECT_THROW(parseYaml(parser, "- 1\n- 2\n"), YAML::InvalidNode);
    }
    {
        ParameterParser parser;
        // A key that is itself a list or a map cannot be converted to the string the parser needs.
        EXPECT_THROW(parseYaml(parser, "? [1, 2]\n: x\n"), YAML::BadConversion);
    }
    {
        ParameterParser parser;
        EXPECT_THROW(parseYaml(parser, "? {a: 1}\n: x\n"), YAML::BadConversion);
    }
    {
        ParameterParser parser;
        // Broken syntax fails in the YAML library itself, and its exception reaches the caller
        // unchanged.
        EXPECT_THROW(parseYaml(parser, "{a: 1"), YAML::ParserException);
    }
    {
        ParameterParser parser;
        EXPECT_THROW(parseYaml(parser, "a: [1, 2\n"), YAML::ParserException);
    }
}

// ---------------------------------------------------------------- digests

TEST(ParameterParser, DigestLookupsDoNotConsume) {
    ParameterParser parser;
    parseArgs(parser, {"-k=1"});
    const KeyDigest digest = ParameterParser::keyDigest("k");
    EXPECT_TRUE(parser.hasDigest(digest));
    EXPECT_EQ(parser.keyOfDigest(digest), std::optional<std::string>("k"));
    EXPECT_TRUE(parser.has("k"));
    // The lookups by digest and by name above leave the key unused. Only reading the value, here
    // through getByDigest, consumes it.
    EXPECT_EQ(parser.unusedKeys(), std::set<std::string>{"k"});
    EXPECT_EQ(parser.getByDigest<int>(digest), 1);
    EXPECT_TRUE(parser.unusedKeys().empty());
}

TEST(ParameterParser, UnregisteredDigestIsUnknown) {
    ParameterParser parser;
    parseArgs(parser, {"-k=1"});
    const KeyDigest digest = ParameterParser::keyDigest("other");
    EXPECT_EQ(parser.keyOfDigest(digest), std::nullopt);
    EXPECT_FALSE(parser.hasDigest(digest));
    EXPECT_THROW(parser.getByDigest<int>(digest), std::runtime_error);

    // A registered key that has no value is not present either.
    parser.registerKey("registeredOnly");
    EXPECT_EQ(parser.keyOfDigest(ParameterParser::keyDigest("registeredOnly")),
        std::optional<std::string>("registeredOnly"));
    EXPECT_FALSE(parser.hasDigest(ParameterParser::keyDigest("registeredOnly")));
}

// ---------------------------------------------------------------- unused keys

TEST(ParameterParser, UnusedKeysAreRefusedInByteWiseOrder) {
    ParameterParser parser;
    parseArgs(parser, {"-e=5", "-a=1", "-b=2"});
    parseYaml(parser, "d: 4\nc: 3\n");
    // One key is read by name from the arguments, one by digest, and one from YAML. What remains
    // is "e" from the arguments and "d" from YAML, reported together in one sorted list.
    parser.get<int>("a");
    parser.getByDigest<int>(ParameterParser::keyDigest("b"));
    parser.get<int>("c");
    EXPECT_EQ(parser.unusedKeys(), (std::set<std::string>{"d", "e"}));
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { parser.checkUnused(); }), "invalid parameter(s): d e");
}

TEST(ParameterParser, UnusedMessageSortsBytes) {
    ParameterParser parser;
    parseArgs(parser, {"-foo", "-bar", "-Baz", "-=x"});
    // The two blanks after the colon are intended: the empty key sorts first and prints nothing,
    // and the separator before "Baz" follows it. Upper case sorts before lower case.
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { parser.checkUnused(); }),
        "invalid parameter(s):  Baz bar foo");
}

TEST(ParameterParser, KeyInPairsAndYamlIsUsedOnceReadFromPairs) {
    ParameterParser parser;
    parseArgs(parser, {"-k=1"});
    parseYaml(parser, "k: 2\n");
    // The argument wins over YAML, giving 1 and not 2, and the same key in both sources is no
    // duplicate error. Use is tracked by key, so the hidden YAML entry is not reported as unused.
    EXPECT_EQ(parser.get<int>("k"), 1);
    EXPECT_NO_THROW(parser.checkUnused());
}

TEST(ParameterParser, FailedReadStillConsumes) {
    ParameterParser parser;
    parseArgs(parser, {"-k=abc"});
    parseYaml(parser, "y: abc\n");
    // The exception type depends on the source: text from arguments fails with
    // std::invalid_argument, a YAML node with the library's BadConversion. In both cases the key
    // counts as used, so a caller that catches the error does not get a second complaint from
    // checkUnused.
    EXPECT_THROW(parser.get<int>("k"), std::invalid_argument);
    EXPECT_THROW(parser.get<int>("y"), YAML::BadConversion);
    EXPECT_NO_THROW(parser.checkUnused());
}

TEST(ParameterParser, WarnDeprecatedReportsAndConsumesGivenKey) {
    ParameterParser parser;
    parseArgs(parser, {"-oldKey=1", "-otherOld=2", "-kept=3"});
    // Capturing must begin before the first warning, because the whole of the captured text is
    // compared below.
    testing::internal::CaptureStderr();
    // With an empty hint the message ends after "deprecated", without the colon that introduces a
    // hint.
    parser.warnDeprecated("oldKey", "");
    parser.warnDeprecated("otherOld", "use newKey instead");
    // A key that was not given prints nothing, and asking about it does not make it present.
    parser.warnDeprecated("notGiven", "ignored");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Velmora WARN: the 'oldKey' parameter is deprecated\n"
        "Velmora WARN: the 'otherOld' parameter is deprecated: use newKey instead\n");
    EXPECT_FALSE(parser.has("notGiven"));
    // The two deprecated keys were consumed by their warnings, so only "kept" is still reported.
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { parser.checkUnused(); }), "invalid parameter(s): kept");
}

TEST(ParameterParser, WarnDeprecatedSeesYamlKeys) {
    ParameterParser parser;
    // The entry has no value, yet it counts as given, so the warning is printed and the key is
    // consumed.
    parseYaml(parser, "oldKey:\n");
    testing::internal::CaptureStderr();
    parser.warnDeprecated("oldKey", "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Velmora WARN: the 'oldKey' parameter is deprecated\n");
    EXPECT_NO_THROW(parser.checkUnused());
}

} // namespace

} // namespace test_parameter_parser
