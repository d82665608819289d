#ifndef VELMORA_CORE_UTIL_STRING_UTILS_HPP
#define VELMORA_CORE_UTIL_STRING_UTILS_HPP

// Text helpers shared by the configuration readers, the input filters and
// the recorder's reports.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace util {

// Appends the pieces of the text between delimiters to `out`, as std::getline
// with a delimiter reads them: "a,b,,c" gives a, b, "" and c; a trailing
// delimiter adds no empty piece; an empty text adds nothing. `out` is not
// cleared first.
void split(const std::string &text, std::vector<std::string> &out, char delimiter);

// The pieces of the text (split as above) each passed through `convert`, in
// order. Pieces are not trimmed; a conversion error propagates unchanged.
// Provided for E = int, double and std::string.
template <class E>
std::vector<E> splitAndConvert(
    const std::string &text, char delimiter, std::function<E(const std::string &)> convert);

extern template std::vector<int> splitAndConvert<int>(
    const std::string &, char, std::function<int(const std::string &)>);
extern template std::vector<double> splitAndConvert<double>(
    const std::string &, char, std::function<double(const std::string &)>);
extern template std::vector<std::string> splitAndConvert<std::string>(
    const std::string &, char, std::function<std::string(const std::string &)>);

// Copy with every character passed through the C library's toupper (in the
// "C" locale only ASCII letters change), used to match enumeration values
// without regard to case.
std::string toUpper(const std::string &text);

// Ascending numbers as inclusive ranges of consecutive numbers
// ({1, 2, 3, 7} gives [1, 3] and [7, 7]), and as the text "1-3, 7" (frame
// numbers in reports).
std::vector<std::pair<std::int64_t, std::int64_t>> numberRanges(const std::vector<std::int64_t> &numbers);
std::string numberRangesText(const std::vector<std::int64_t> &numbers);

} // namespace util

#endif
