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

} // namespace util
