// A field configured under a second spelling (computeStereoPointCloud, also
// spelled colorDepthPointClouds): either key sets it from every source
// format, a source that gives both is refused before anything is read, and
// keys of separate sources override each other as any key does.

#include "parser_test_util.hpp"

#include "codegen/parameter_parser.hpp"
#include "codegen/parameters.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace test_second_spellings {

namespace {

enum class Source { ARGUMENTS, JSON, YAML };

// One configuration source holding the given key with the value "true".
void addTrue(ParameterParser &parser, Source source, const std::string &key) {
    // The same key turns into "-key=true", {"key": "true"} or "key: True". JSON carries the
    // boolean as a quoted string and YAML in capitalised form, so the cases also cover how each
    // source's text becomes a boolean.
    switch (source) {
    case Source::ARGUMENTS:
        parser_test::parseArgs(parser, {"-" + key + "=true"});
        break;
    case Source::JSON:
        parser_test::parseJson(parser, "{\"" + key + "\": \"true\"}");
        break;
    case Source::YAML:
        parser_test::parseYaml(parser, key + ": True\n");
        break;
    }
}

struct SpellingCase {
    const char *name;
    Source source;
    const char *key;
};

class SecondSpelling : public testing::TestWithParam<SpellingCase> {};

TEST_P(SecondSpelling, SetsTheFieldAndIsConsumed) {
    const SpellingCase &c = GetParam();
    ParameterParser parser;
    addTrue(parser, c.source, c.key);
    odometry::Parameters parameters;
    parameters.parse(parser);
    EXPECT_TRUE(parameters.tracker.computeStereoPointCloud);
    // Must come after parse(), since a key counts as used only once it has been read. A second
    // spelling that went unrecognised would be left over here.
    EXPECT_NO_THROW(parser.checkUnused());
}

// The name field becomes the end of the test name, which GoogleTest needs to be unique within the
// suite and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Sources, SecondSpelling,
    testing::Values(SpellingCase{"NameAsArgument", Source::ARGUMENTS, "computeStereoPointCloud"},
        SpellingCase{"NameInJson", Source::JSON, "computeStereoPointCloud"},
        SpellingCase{"NameInYaml", Source::YAML, "computeStereoPointCloud"},
        SpellingCase{"SecondSpellingAsArgument", Source::ARGUMENTS, "colorDepthPointClouds"},
        SpellingCase{"SecondSpellingInJson", Source::JSON, "colorDepthPointClouds"},
        SpellingCase{"SecondSpellingInYaml", Source::YAML, "colorDepthPointClouds"}),
    [](const testing::TestParamInfo<SpellingCase> &info) { return std::string(info.param.name); });

TEST(SecondSpelling, BothInOneSourceAreRefused) {
    // The arguments give two different values while JSON and YAML give the same one twice, so the
    // refusal can't depend on whether the values agree. JSON also puts the second spelling first.
    const std::function<void(ParameterParser &)> sources[] = {
        [](ParameterParser &p) {
            parser_test::parseArgs(p, {"-computeStereoPointCloud=true", "-colorDepthPointClouds=false"});
        },
        [](ParameterParser &p) {
            parser_test::parseJson(p, R"({"colorDepthPointClouds": "true", "computeStereoPointCloud": "true"})");
        },
        [](ParameterParser &p) { parser_test::parseYaml(p, "computeStereoPointCloud: true\ncolorDepthPointClouds: true\n"); },
    };
    for (const auto &fill : sources) {
        ParameterParser parser;
        fill(parser);
        odometry::Parameters parameters;
        const std::string message =
            parser_test::thrownMessage<std::invalid_argument>([&] { parameters.parse(parser); });
        // The text is the same for all three sources and names computeStereoPointCloud first,
        // whatever order the keys came in.
        EXPECT_EQ(message,
            "computeStereoPointCloud and colorDepthPointClouds are two spellings of one parameter: give only one "
            "of them");
        // All three sources give computeStereoPointCloud as true, so false here shows that the
        // throw came before the field was written.
        EXPECT_FALSE(parameters.tracker.computeStereoPointCloud);
    }
}

TEST(SecondSpelling, ALaterSourceOverridesAnEarlierOneWhateverTheSpelling) {
    // One Parameters object takes both parses, each from a parser of its own: both spellings in a
    // single source would be refused instead of overriding.
    odometry::Parameters parameters;
    {
        ParameterParser first;
        parser_test::parseYaml(first, "colorDepthPointClouds: true\n");
        parameters.parse(first);
        first.checkUnused();
    }
    EXPECT_TRUE(parameters.tracker.computeStereoPointCloud);
    ParameterParser second;
    parser_test::parseArgs(second, {"-computeStereoPointCloud=false"});
    parameters.parse(second);
    second.checkUnused();
    EXPECT_FALSE(parameters.tracker.computeStereoPointCloud);
}

TEST(SecondSpelling, SetsNameTheFieldAndExplicitKeysOverrideThem) {
    // offline-mapping switches the step on; an explicit key in either
    // spelling wins over the set.
    for (const char *key : {"-computeStereoPointCloud=false", "-colorDepthPointClouds=false"}) {
        ParameterParser parser;
        // The set and the key share one command line. With the second spelling this must not be
        // taken for two spellings given at once, although the set already names the field.
        parser_test::parseArgs(parser, {"-parameterSets=offline-mapping", key});
        odometry::Parameters parameters;
        parameters.parse(parser);
        parser.checkUnused();
        EXPECT_FALSE(parameters.tracker.computeStereoPointCloud) << key;
        // The override must stay limited to its field: the other setting expected from the set is
        // still on.
        EXPECT_TRUE(parameters.slam.useSlam);
    }
}

} // namespace

} // namespace test_second_spellings
