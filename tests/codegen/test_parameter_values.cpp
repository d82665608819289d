/*
 * Checks how ParameterParser turns stored input into typed values, for scalars and lists, from
 * argument text and from YAML nodes. Small helpers build a new parser holding the single key k,
 * read it back as the requested type and return either the value or the message of the exception.
 * The tables of cases feed these helpers through parameterized suites, one for accepted and one
 * for refused input of most types. Argument text is read leniently up to the end of the leading
 * number, whereas a YAML scalar must convert as a whole, so the same characters can give different
 * results. The last tests cover lookup: which source wins, missing keys, repeated reads and reads
 * by digest.
 */
#include "codegen/parameter_parser.hpp"

#include "parser_test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace test_parameter_values {

namespace {

using parser_test::parseArgs;
using parser_test::parseYaml;
using parser_test::thrownMessage;

// Reads the value text given as the argument -k=<text>.
template <class T> T readText(const std::string &text) {
    ParameterParser parser;
    // The text goes after the equals sign unchanged, so an empty text becomes "-k=", a key given
    // with an empty value.
    parseArgs(parser, {"-k=" + text});
    return parser.get<T>("k");
}

template <class T> std::string readTextError(const std::string &text) {
    // The value is dropped, as only the exception matters; the conversion is expected to throw
    // std::invalid_argument.
    return thrownMessage<std::invalid_argument>([&] { readText<T>(text); });
}

template <class T> T readYaml(const std::string &value) {
    ParameterParser parser;
    // An empty value leaves "k: " with nothing behind it, which YAML reads as a null node and not
    // as an empty string. A value in brackets becomes a sequence node.
    parseYaml(parser, "k: " + value + "\n");
    return parser.get<T>("k");
}

template <class T> struct TextCase {
    std::string text;
    T expected;
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay beside
// TextCase. The quotes make blanks and empty texts visible in test output.
template <class T> void PrintTo(const TextCase<T> &c, std::ostream *os) { *os << "'" << c.text << "'"; }

// ---------------------------------------------------------------- pair text

class IntText : public testing::TestWithParam<TextCase<int>> {};
TEST_P(IntText, ReadsLeadingNumber) { EXPECT_EQ(readText<int>(GetParam().text), GetParam().expected); }
// The number is read in base ten up to the first character that doesn't fit. So 0x10 gives 0,
// stopping at the x, 010 gives 10 and not the octal 8, and 1.9 is cut to 1. Blanks and tabs in
// front are skipped, and both limits of int are still accepted.
INSTANTIATE_TEST_SUITE_P(ParameterValues, IntText,
    testing::Values(TextCase<int>{"12", 12}, TextCase<int>{"12abc", 12}, TextCase<int>{"1.9", 1},
        TextCase<int>{"0x10", 0}, TextCase<int>{"  7", 7}, TextCase<int>{"\t-3", -3}, TextCase<int>{"+5", 5},
        TextCase<int>{"-1", -1}, TextCase<int>{"2147483647", INT_MAX}, TextCase<int>{"-2147483648", INT_MIN},
        TextCase<int>{"010", 10}));

class UnsignedText : public testing::TestWithParam<TextCase<unsigned int>> {};
TEST_P(UnsignedText, ReadsSignedBitPattern) {
    EXPECT_EQ(readText<unsigned int>(GetParam().text), GetParam().expected);
}
// Unsigned text goes through the signed range and keeps the bit pattern: -1 becomes 4294967295,
// which is 2^32 - 1, and -2147483648 becomes 2147483648.
INSTANTIATE_TEST_SUITE_P(ParameterValues, UnsignedText,
    testing::Values(TextCase<unsigned int>{"7", 7u}, TextCase<unsigned int>{"-1", 4294967295u},
        TextCase<unsigned int>{"-2147483648", 2147483648u}, TextCase<unsigned int>{"2147483647", 2147483647u},
        TextCase<unsigned int>{"3x", 3u}));

class FloatText : public testing::TestWithParam<TextCase<float>> {};
TEST_P(FloatText, ReadsLeadingNumber) { EXPECT_EQ(readText<float>(GetParam().text), GetParam().expected); }
// Hexadecimal notation counts here, unlike for integers: 0x1p3 is 1 times 2 to the power 3, which
// is 8. Infinity is accepted in its short and long spelling.
INSTANTIATE_TEST_SUITE_P(ParameterValues, FloatText,
    testing::Values(TextCase<float>{"1.5", 1.5f}, TextCase<float>{" 2.5xyz", 2.5f}, TextCase<float>{"1e38", 1e38f},
        TextCase<float>{"0x1p3", 8.0f}, TextCase<float>{"inf", INFINITY}, TextCase<float>{"-Infinity", -INFINITY},
        TextCase<float>{"3", 3.0f}, TextCase<float>{"-0.25", -0.25f}));

class DoubleText : public testing::TestWithParam<TextCase<double>> {};
TEST_P(DoubleText, ReadsLeadingNumber) { EXPECT_EQ(readText<double>(GetParam().text), GetParam().expected); }
// The comma in 1,5 ends the number, so it reads as 1 and not as one and a half. 1e40 is in range
// here but is refused for float.
INSTANTIATE_TEST_SUITE_P(ParameterValues, DoubleText,
    testing::Values(TextCase<double>{"1e40", 1e40}, TextCase<double>{"0.1", 0.1}, TextCase<double>{"1,5", 1.0},
        TextCase<double>{"INF", INFINITY}, TextCase<double>{"-1e-300", -1e-300}, TextCase<double>{"0x10", 16.0}));

TEST(ParameterValues, NanTextReadsAsNan) {
    // NaN is unequal to itself, so these texts can't go into the tables, which compare with
    // EXPECT_EQ.
    EXPECT_TRUE(std::isnan(readText<float>("nan")));
    EXPECT_TRUE(std::isnan(readText<double>("NaN")));
}

class BoolText : public testing::TestWithParam<TextCase<bool>> {};
TEST_P(BoolText, AcceptsOnlyExactWords) { EXPECT_EQ(readText<bool>(GetParam().text), GetParam().expected); }
// An empty text counts as true, matching the bare argument in the next test. There is no
// leading-part rule as for numbers; the whole text must match.
INSTANTIATE_TEST_SUITE_P(ParameterValues, BoolText,
    testing::Values(TextCase<bool>{"", true}, TextCase<bool>{"true", true}, TextCase<bool>{"false", false}));

TEST(ParameterValues, BareArgumentReadsAsTrue) {
    ParameterParser parser;
    // One dash or two makes no difference, since the key is stored without them.
    parseArgs(parser, {"-useStereo", "--other"});
    EXPECT_TRUE(parser.get<bool>("useStereo"));
    EXPECT_TRUE(parser.get<bool>("other"));
}

class StringText : public testing::TestWithParam<std::string> {};
TEST_P(StringText, IsUnchanged) { EXPECT_EQ(readText<std::string>(GetParam()), GetParam()); }
// The text "=" reaches the parser as "-k==", so only the first equals sign separates key and
// value. Blanks and commas are kept too, because a string is neither trimmed nor split.
INSTANTIATE_TEST_SUITE_P(ParameterValues, StringText, testing::Values("", " a b ", "x,y", "=", "-1", "true"));

// Errors name the type, the key and the whole given text.
struct ErrorCase {
    std::string text;
    std::string message;
};
void PrintTo(const ErrorCase &c, std::ostream *os) { *os << "'" << c.text << "'"; }

class IntTextError : public testing::TestWithParam<ErrorCase> {};
TEST_P(IntTextError, NamesTypeKeyAndText) { EXPECT_EQ(readTextError<int>(GetParam().text), GetParam().message); }
// Text is refused when no number stands at its start or when the number is out of range.
// 2147483648 is one above the largest int, and in "- 1" the blank separates the sign from its
// digit. With empty text the message ends in the blank after the colon.
INSTANTIATE_TEST_SUITE_P(ParameterValues, IntTextError,
    testing::Values(ErrorCase{"abc", "invalid integer value for k: abc"},
        ErrorCase{"", "invalid integer value for k: "}, ErrorCase{"x1", "invalid integer value for k: x1"},
        ErrorCase{"2147483648", "invalid integer value for k: 2147483648"},
        ErrorCase{"-2147483649", "invalid integer value for k: -2147483649"},
        ErrorCase{"- 1", "invalid integer value for k: - 1"}));

class UnsignedTextError : public testing::TestWithParam<ErrorCase> {};
TEST_P(UnsignedTextError, NamesTypeKeyAndText) {
    EXPECT_EQ(readTextError<unsigned int>(GetParam().text), GetParam().message);
}
// 3000000000 would fit an unsigned int but is above 2147483647, the limit of the signed range
// through which the text is read. The same kind of value is accepted from a YAML node, where
// 4000000000 reads correctly.
INSTANTIATE_TEST_SUITE_P(ParameterValues, UnsignedTextError,
    testing::Values(ErrorCase{"3000000000", "invalid unsigned value for k: 3000000000"},
        ErrorCase{"4294967295", "invalid unsigned value for k: 4294967295"},
        ErrorCase{"u", "invalid unsigned value for k: u"}));

class FloatTextError : public testing::TestWithParam<ErrorCase> {};
TEST_P(FloatTextError, NamesTypeKeyAndText) { EXPECT_EQ(readTextError<float>(GetParam().text), GetParam().message); }
// Values too small are refused like those too large: 1e-50 lies below the smallest float above
// zero and is reported instead of becoming 0.
INSTANTIATE_TEST_SUITE_P(ParameterValues, FloatTextError,
    testing::Values(ErrorCase{"1e40", "invalid float value for k: 1e40"},
        ErrorCase{"-1e40", "invalid float value for k: -1e40"},
        ErrorCase{"1e-50", "invalid float value for k: 1e-50"}, ErrorCase{"abc", "invalid float value for k: abc"},
        ErrorCase{"", "invalid float value for k: "}, ErrorCase{".", "invalid float value for k: ."}));

class DoubleTextError : public testing::TestWithParam<ErrorCase> {};
TEST_P(DoubleTextError, NamesTypeKeyAndText) {
    EXPECT_EQ(readTextError<double>(GetParam().text), GetParam().message);
}
// The same two range errors at the limits of double, which end near 1.8e308 and 4.9e-324. In e5
// there are no digits before the exponent, so no number begins.
INSTANTIATE_TEST_SUITE_P(ParameterValues, DoubleTextError,
    testing::Values(ErrorCase{"1e400", "invalid double value for k: 1e400"},
        ErrorCase{"1e-400", "invalid double value for k: 1e-400"},
        ErrorCase{"e5", "invalid double value for k: e5"}));

class BoolTextError : public testing::TestWithParam<ErrorCase> {};
TEST_P(BoolTextError, NamesTypeKeyAndText) { EXPECT_EQ(readTextError<bool>(GetParam().text), GetParam().message); }
// Not even a leading blank is forgiven, unlike for numbers. It shows in the message as two blanks
// after the colon.
INSTANTIATE_TEST_SUITE_P(ParameterValues, BoolTextError,
    testing::Values(ErrorCase{"1", "invalid boolean value for k: 1"},
        ErrorCase{"False", "invalid boolean value for k: False"}, ErrorCase{"TRUE", "invalid boolean value for k: TRUE"},
        ErrorCase{"yes", "invalid boolean value for k: yes"}, ErrorCase{" true", "invalid boolean value for k:  true"}));

TEST(ParameterValues, ErrorMessageUsesTheKeyAsGiven) {
    ParameterParser parser;
    parseArgs(parser, {"--maxSuccessfulVisualUpdates=abc"});
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { parser.get<int>("maxSuccessfulVisualUpdates"); }),
        "invalid integer value for maxSuccessfulVisualUpdates: abc");
}

// ---------------------------------------------------------------- lists from text

class IntListText : public testing::TestWithParam<TextCase<std::vector<int>>> {};
TEST_P(IntListText, SplitsAtCommas) { EXPECT_EQ(readText<std::vector<int>>(GetParam().text), GetParam().expected); }
// Each piece follows the rules for a single int, so 1x,2.5 gives 1 and 2. An empty text gives no
// element, and a comma at the end doesn't add one.
INSTANTIATE_TEST_SUITE_P(ParameterValues, IntListText,
    testing::Values(TextCase<std::vector<int>>{"1,2,3", {1, 2, 3}}, TextCase<std::vector<int>>{"", {}},
        TextCase<std::vector<int>>{"1, 2", {1, 2}}, TextCase<std::vector<int>>{"1,2,", {1, 2}},
        TextCase<std::vector<int>>{"7", {7}}, TextCase<std::vector<int>>{"1x,2.5", {1, 2}}));

class DoubleListText : public testing::TestWithParam<TextCase<std::vector<double>>> {};
TEST_P(DoubleListText, SplitsAtCommas) {
    EXPECT_EQ(readText<std::vector<double>>(GetParam().text), GetParam().expected);
}
// Blanks around a number do no harm: those in front are skipped, and those behind come after the
// part that is read.
INSTANTIATE_TEST_SUITE_P(ParameterValues, DoubleListText,
    testing::Values(TextCase<std::vector<double>>{"1.5,-2,1e3", {1.5, -2.0, 1000.0}},
        TextCase<std::vector<double>>{"", {}}, TextCase<std::vector<double>>{" 0.5 , 1", {0.5, 1.0}}));

class StringListText : public testing::TestWithParam<TextCase<std::vector<std::string>>> {};
TEST_P(StringListText, SplitsAtCommasWithoutTrimming) {
    EXPECT_EQ(readText<std::vector<std::string>>(GetParam().text), GetParam().expected);
}
// An empty piece is kept unless it is the last one. So a,,b has three elements, "a," has one, and
// a lone comma gives a single empty string. Blanks after a comma stay part of the element.
INSTANTIATE_TEST_SUITE_P(ParameterValues, StringListText,
    testing::Values(TextCase<std::vector<std::string>>{"a,,b", {"a", "", "b"}},
        TextCase<std::vector<std::string>>{"a, b", {"a", " b"}}, TextCase<std::vector<std::string>>{"", {}},
        TextCase<std::vector<std::string>>{"a,", {"a"}}, TextCase<std::vector<std::string>>{",", {""}}));

TEST(ParameterValues, ListErrorsNameElementTypeAndWholeText) {
    // The empty piece in the middle is a failure for numbers, though it is a valid element in a
    // list of strings. The message quotes the entire list and not the piece that failed, and it
    // says int where the scalar message says integer.
    EXPECT_EQ(readTextError<std::vector<int>>("1,,3"), "invalid int value for std::vector<k>: 1,,3");
    EXPECT_EQ(readTextError<std::vector<int>>("1,a"), "invalid int value for std::vector<k>: 1,a");
    EXPECT_EQ(readTextError<std::vector<int>>("1,9999999999"), "invalid int value for std::vector<k>: 1,9999999999");
    EXPECT_EQ(readTextError<std::vector<double>>("x"), "invalid double value for std::vector<k>: x");
    EXPECT_EQ(readTextError<std::vector<double>>("1,1e999"), "invalid double value for std::vector<k>: 1,1e999");
}

// ---------------------------------------------------------------- YAML nodes

TEST(ParameterValues, YamlScalarsConvertWholeText) {
    // The same text read from an argument gives 0, because there the base is always ten.
    EXPECT_EQ(readYaml<int>("0x10"), 16);
    EXPECT_EQ(readYaml<int>("-7"), -7);
    EXPECT_EQ(readYaml<unsigned int>("4000000000"), 4000000000u);
    EXPECT_EQ(readYaml<float>("1.5"), 1.5f);
    EXPECT_EQ(readYaml<double>("1e40"), 1e40);
    // YAML accepts more words for booleans than argument text does, where yes is an error.
    EXPECT_TRUE(readYaml<bool>("yes"));
    EXPECT_TRUE(readYaml<bool>("On"));
    EXPECT_TRUE(readYaml<bool>("y"));
    EXPECT_FALSE(readYaml<bool>("off"));
    EXPECT_FALSE(readYaml<bool>("false"));
    EXPECT_EQ(readYaml<std::string>("10"), "10");
    EXPECT_EQ(readYaml<std::string>("'quoted text'"), "quoted text");
    // Reading the null node of an empty value as a string gives the word null, not an empty
    // string. The same word turns up in the bracket message for lists further down.
    EXPECT_EQ(readYaml<std::string>(""), "null");
}

TEST(ParameterValues, YamlScalarThatDoesNotConvertIsLibraryBadConversion) {
    // Three of these would work or partly work as arguments: 12abc would give 12, 1.5 would give
    // 1, and an empty value is an error in both but of a different type. Here the exception comes
    // from yaml-cpp and carries the requested type as its template argument.
    for (const char *value : {"12abc", "abc", "1.5", "[1, 2]", ""}) {
        EXPECT_THAT(thrownMessage<YAML::TypedBadConversion<int>>([&] { readYaml<int>(value); }),
            testing::HasSubstr("bad conversion"))
            << value;
    }
    EXPECT_THROW(readYaml<bool>("maybe"), YAML::TypedBadConversion<bool>);
    EXPECT_THROW(readYaml<double>("x"), YAML::TypedBadConversion<double>);
    EXPECT_THROW(readYaml<std::string>("[a]"), YAML::TypedBadConversion<std::string>);
    // The message gives the value's place in the text (line 1, column 4, from 0).
    EXPECT_THAT(thrownMessage<YAML::BadConversion>([&] { readYaml<int>("abc"); }),
        testing::StartsWith("yaml-cpp: error at line 1, column 4"));
}

TEST(ParameterValues, YamlSequencesReadAsLists) {
    EXPECT_EQ(readYaml<std::vector<int>>("[1, 2, 3]"), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(readYaml<std::vector<int>>("[]"), std::vector<int>{});
    EXPECT_EQ(readYaml<std::vector<double>>("[0.5, 2]"), (std::vector<double>{0.5, 2.0}));
    // Quotes protect the leading blank of the second element and make the third an empty string
    // instead of null.
    EXPECT_EQ(readYaml<std::vector<std::string>>("[a, ' b', '']"), (std::vector<std::string>{"a", " b", ""}));

    ParameterParser parser;
    // The indented form with one dash per element must read the same as the bracketed form above.
    parseYaml(parser, "k:\n  - 4\n  - 5\n");
    EXPECT_EQ(parser.get<std::vector<int>>("k"), (std::vector<int>{4, 5}));
}

struct YamlListErrorCase {
    std::string value;
    std::string message;
};
void PrintTo(const YamlListErrorCase &c, std::ostream *os) { *os << "'" << c.value << "'"; }

class YamlListError : public testing::TestWithParam<YamlListErrorCase> {};
TEST_P(YamlListError, ScalarWhereListIsReadAsksForBrackets) {
    // A scalar is not taken as a list of one, although the argument -k=5 would be. Both element
    // types are tried because the message must not depend on them.
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { readYaml<std::vector<int>>(GetParam().value); }),
        GetParam().message);
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { readYaml<std::vector<std::string>>(GetParam().value); }),
        GetParam().message);
}
INSTANTIATE_TEST_SUITE_P(ParameterValues, YamlListError,
    testing::Values(YamlListErrorCase{"5", "Failed to parse node `5` as vector. Are square brackets missing?"},
        YamlListErrorCase{"1,2,3", "Failed to parse node `1,2,3` as vector. Are square brackets missing?"},
        YamlListErrorCase{"", "Failed to parse node `null` as vector. Are square brackets missing?"}));

TEST(ParameterValues, YamlListOfWrongKindOrMapIsLibraryBadConversion) {
    // Reading such a node as text for the bracket message fails in turn.
    EXPECT_THROW(readYaml<std::vector<int>>("[1, x]"), YAML::BadConversion);
    // The outer node is a sequence, but its second element is a sequence too and can't become an
    // int.
    EXPECT_THROW(readYaml<std::vector<int>>("[1, [2]]"), YAML::BadConversion);
    EXPECT_THROW(readYaml<std::vector<double>>("{a: 1}"), YAML::BadConversion);
}

// ---------------------------------------------------------------- lookup

TEST(ParameterValues, PairTextWinsOverYamlNode) {
    ParameterParser parser;
    parseYaml(parser, "k: 2\nlist: [1, 2]\n");
    // Both keys exist in both sources. For the list, the argument replaces the sequence as a whole
    // and gives {3}, with no merging of 1 and 2.
    parseArgs(parser, {"-k=1", "-list=3"});
    EXPECT_EQ(parser.get<int>("k"), 1);
    EXPECT_EQ(parser.get<std::vector<int>>("list"), std::vector<int>{3});
}

TEST(ParameterValues, MissingKeyIsNotFound) {
    ParameterParser parser;
    parseArgs(parser, {"-a=1"});
    // A missing key is a runtime_error, whereas a value that can't be converted from text is an
    // invalid_argument, so callers can tell the two apart. The failed lookups leave the key a
    // listed as unused.
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { parser.get<int>("missing"); }), "key missing not found");
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { parser.get<std::vector<double>>("b"); }), "key b not found");
    EXPECT_EQ(parser.unusedKeys(), std::set<std::string>{"a"});
}

TEST(ParameterValues, ReadingTwiceGivesSameValue) {
    ParameterParser parser;
    parseArgs(parser, {"-k=-1"});
    parseYaml(parser, "y: [1, 2]\n");
    // The stored text is converted anew on each read and isn't tied to the first type asked for,
    // so -1 serves as an unsigned bit pattern first and as a signed number afterwards.
    EXPECT_EQ(parser.get<unsigned int>("k"), 4294967295u);
    EXPECT_EQ(parser.get<int>("k"), -1);
    EXPECT_EQ(parser.get<std::vector<int>>("y"), parser.get<std::vector<int>>("y"));
}

TEST(ParameterValues, ReadsByDigestForEveryType) {
    ParameterParser parser;
    parseArgs(parser, {"-i=-2", "-u=3", "-f=0.5", "-d=2.5", "-b=false", "-s=txt", "-vi=1,2", "-vd=0.5", "-vs=a,b"});
    // Looking up by digest must give what a lookup by name would, so the digests are made here
    // from the same short names as the arguments.
    auto d = [](const char *key) { return ParameterParser::keyDigest(key); };
    EXPECT_EQ(parser.getByDigest<int>(d("i")), -2);
    EXPECT_EQ(parser.getByDigest<unsigned int>(d("u")), 3u);
    EXPECT_EQ(parser.getByDigest<float>(d("f")), 0.5f);
    EXPECT_EQ(parser.getByDigest<double>(d("d")), 2.5);
    EXPECT_FALSE(parser.getByDigest<bool>(d("b")));
    EXPECT_EQ(parser.getByDigest<std::string>(d("s")), "txt");
    EXPECT_EQ(parser.getByDigest<std::vector<int>>(d("vi")), (std::vector<int>{1, 2}));
    EXPECT_EQ(parser.getByDigest<std::vector<double>>(d("vd")), std::vector<double>{0.5});
    EXPECT_EQ(parser.getByDigest<std::vector<std::string>>(d("vs")), (std::vector<std::string>{"a", "b"}));
    // All nine keys were read by digest only, so passing this check shows that such reads mark a
    // key as used as well.
    EXPECT_NO_THROW(parser.checkUnused());
}

} // namespace

} // namespace test_parameter_values
