#ifndef VELMORA_CODEGEN_PARAMETER_READER_SUPPORT_HPP
#define VELMORA_CODEGEN_PARAMETER_READER_SUPPORT_HPP

// Small helpers shared by the generated readers of odometry::Parameters and
// CommandLineOptions. The readers hold keys and enumeration names only as
// digests, so everything here works through the parser's digest operations.

#include "codegen/parameter_parser.hpp"
#include "core/util/string_utils.hpp"

#include <stdexcept>
#include <string>

namespace velmora_codegen {

// The key text as the configuration spelled it; only called for digests the
// parser reported present.
inline std::string keyTextOf(const ParameterParser &parser, const KeyDigest &key) {
    const auto text = parser.keyOfDigest(key);
    return text ? std::string(*text) : std::string();
}

template <class T> T readByDigest(ParameterParser &parser, const KeyDigest &key) {
    return parser.get<T>(keyTextOf(parser, key));
}

// Enumeration values are matched after upper-casing (the stored names are upper
// case), so any letter case is accepted; the stored value is the position.
inline int readEnumeration(ParameterParser &parser, const KeyDigest &key, const KeyDigest *names,
                           int count) {
    const std::string value = util::toUpper(parser.getByDigest<std::string>(key));
    for (int i = 0; i < count; ++i) {
        if (parser.digestMatches(names[i], value)) return i;
    }
    throw std::invalid_argument("Unknown parameter for " + keyTextOf(parser, key) + ": " + value);
}

// Whether a field's second spelling was given. One configuration source
// giving both spellings would set one field twice, by two keys whose order
// the parser does not keep: refused with std::invalid_argument, before either
// is read.
inline bool secondSpellingGiven(const ParameterParser &parser, const KeyDigest &name, const KeyDigest &second) {
    if (!parser.hasDigest(second)) return false;
    if (parser.hasDigest(name)) {
        throw std::invalid_argument(keyTextOf(parser, name) + " and " + keyTextOf(parser, second) +
                                    " are two spellings of one parameter: give only one of them");
    }
    return true;
}

} // namespace velmora_codegen

#endif
