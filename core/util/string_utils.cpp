/*
 * Splits delimited text, converts the pieces, upper-cases text and condenses number lists into
 * ranges. Both splitters read a string stream with std::getline, so they cut text identically, and
 * numberRangesText only formats what numberRanges returns.
 */
#include "core/util/string_utils.hpp"

#include <cctype>
#include <sstream>

namespace util {

void split(const std::string &text, std::vector<std::string> &out, char delimiter) {
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, delimiter)) out.push_back(piece);
}

template <class E>
std::vector<E> splitAndConvert(
    const std::string &text, char delimiter, std::function<E(const std::string &)> convert) {
    std::vector<E> result;
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, delimiter)) result.push_back(convert(piece));
    return result;
}

// The template's body is defined here, not in the header, so callers link against these
// instantiations; another E needs its own line here.
template std::vector<int> splitAndConvert<int>(
    const std::string &, char, std::function<int(const std::string &)>);
template std::vector<double> splitAndConvert<double>(
    const std::string &, char, std::function<double(const std::string &)>);
template std::vector<std::string> splitAndConvert<std::string>(
    const std::string &, char, std::function<std::string(const std::string &)>);

std::string toUpper(const std::string &text) {
    std::string result = text;
    // toupper is only defined for values of unsigned char (and EOF); bytes
    // above 127 would be negative as plain char.
    for (char &c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

std::vector<std::pair<std::int64_t, std::int64_t>> numberRanges(const std::vector<std::int64_t> &numbers) {
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (std::int64_t number : numbers) {
        // Only the last range can grow, so a repeated or smaller number opens a new one: {1, 2, 2,
        // 3} gives [1, 2] and [2, 3].
        if (!ranges.empty() && number == ranges.back().second + 1) {
            ranges.back().second = number;
        } else {
            ranges.emplace_back(number, number);
        }
    }
    return ranges;
}

std::string numberRangesText(const std::vector<std::int64_t> &numbers) {
    std::string text;
    for (const auto &[first, last] : numberRanges(numbers)) {
        if (!text.empty()) text += ", ";
        text += std::to_string(first);
        // A range of one number prints without a dash.
        if (last > first) text += "-" + std::to_string(last);
    }
    return text;
}

} // namespace util
