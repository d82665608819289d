/*
 * Pins the behaviour of the split helpers, the upper-case conversion and the positive modulo,
 * mostly through tables of cases. Each split case runs through both split and splitAndConvert, so
 * the two must agree on where pieces begin and end. The single tests then cover what a converter
 * adds: element type, order and exceptions.
 */
#include "core/util/positive_modulo.hpp"
#include "core/util/string_utils.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace test_string_utils {

namespace {

struct SplitCase {
    std::string text;
    char delimiter;
    std::vector<std::string> pieces;
};

class SplitText : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitText, AppendsPiecesAsLineReaderDoes) {
    // Starting with an entry makes a split that clears or overwrites its output fail.
    std::vector<std::string> out{"kept"};
    util::split(GetParam().text, out, GetParam().delimiter);
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), GetParam().pieces.begin(), GetParam().pieces.end());
    EXPECT_EQ(out, expected);

    // splitAndConvert gives the same pieces.
    EXPECT_EQ(util::splitAndConvert<std::string>(
                  GetParam().text, GetParam().delimiter, [](const std::string &s) { return s; }),
        GetParam().pieces);
}

// A delimiter ends a piece rather than separating two: "a,b," gives two pieces, "," gives one
// empty piece and "" gives none. Blanks stay in the pieces.
INSTANTIATE_TEST_SUITE_P(StringUtils, SplitText,
    testing::Values(SplitCase{"a,b,,c", ',', {"a", "b", "", "c"}}, SplitCase{"a,b,", ',', {"a", "b"}},
        SplitCase{"", ',', {}}, SplitCase{",", ',', {""}}, SplitCase{",,", ',', {"", ""}},
        SplitCase{"abc", ',', {"abc"}}, SplitCase{" a , b ", ',', {" a ", " b "}},
        SplitCase{"scale=2 crop", ' ', {"scale=2", "crop"}}, SplitCase{"x;y", ',', {"x;y"}}));

TEST(StringUtils, SplitAndConvertConvertsEachItemInOrder) {
    auto toInt = [](const std::string &s) { return std::stoi(s); };
    auto toDouble = [](const std::string &s) { return std::stod(s); };
    // The piece " 1" keeps its blank; std::stoi skips it.
    EXPECT_EQ(util::splitAndConvert<int>("3, 1,2", ',', toInt), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(util::splitAndConvert<int>("", ',', toInt), std::vector<int>{});
    EXPECT_EQ(util::splitAndConvert<double>("0.5;-1e3", ';', toDouble), (std::vector<double>{0.5, -1000.0}));
}

TEST(StringUtils, SplitAndConvertLetsConversionErrorsPass) {
    auto toInt = [](const std::string &s) { return std::stoi(s); };
    // The empty middle piece reaches std::stoi, which finds no digits to convert.
    EXPECT_THROW(util::splitAndConvert<int>("1,,2", ',', toInt), std::invalid_argument);
    EXPECT_THROW(util::splitAndConvert<int>("1,99999999999", ',', toInt), std::out_of_range);
}

TEST(StringUtils, ToUpperChangesOnlyAsciiLetters) {
    EXPECT_EQ(util::toUpper("none"), "NONE");
    EXPECT_EQ(util::toUpper("Gftt_Orb-2"), "GFTT_ORB-2");
    EXPECT_EQ(util::toUpper(""), "");
    // Bytes above 127 (here UTF-8 for e-acute) pass unchanged in the C locale.
    EXPECT_EQ(util::toUpper("caf\xc3\xa9"), "CAF\xc3\xa9");
}

struct ModuloCase {
    int a, b, expected;
};

class PositiveModulo : public testing::TestWithParam<ModuloCase> {};

TEST_P(PositiveModulo, IsInZeroToDivisor) {
    EXPECT_EQ(util::positiveModulo(GetParam().a, GetParam().b), GetParam().expected);
}

// In C++ the remainder takes the dividend's sign: -5 % 4 is -1, plus 4 gives 3, while -4 % 4 is
// already 0 and must not become 4. The last case is the lowest int, whose remainder by 3 is -2,
// hence 1.
INSTANTIATE_TEST_SUITE_P(StringUtils, PositiveModulo,
    testing::Values(ModuloCase{-1, 4, 3}, ModuloCase{5, 4, 1}, ModuloCase{0, 4, 0}, ModuloCase{-4, 4, 0},
        ModuloCase{-5, 4, 3}, ModuloCase{3, 4, 3}, ModuloCase{-7, 1, 0}, ModuloCase{-2147483647 - 1, 3, 1}));

} // namespace

} // namespace test_string_utils
