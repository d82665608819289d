#include "codegen/parameter_parser.hpp"

#include "core/util/logging.hpp"
#include "core/util/string_utils.hpp"

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <unordered_map>

namespace {

constexpr const char *kAllowDuplicatesKey = "allowDuplicateParameters";

// Conversions of a pair's text. The standard conversions read a prefix and
// ignore what follows ("12abc" is 12); that leniency is part of the accepted
// configuration syntax and is kept.
bool textToBool(const std::string &text) {
    if (text.empty() || text == "true") return true;
    if (text == "false") return false;
    throw std::invalid_argument("invalid bool value " + text);
}

int textToInt(const std::string &text) { return std::stoi(text); }
// The signed conversion, then the 32-bit pattern as unsigned: "-1" reads as
// 4294967295 and values above INT_MAX are refused.
unsigned int textToUnsigned(const std::string &text) { return static_cast<unsigned int>(std::stoi(text)); }
float textToFloat(const std::string &text) { return std::stof(text); }
double textToDouble(const std::string &text) { return std::stod(text); }
std::string textToString(const std::string &text) { return text; }

// A read of type T: the type name for messages, the conversion of a pair's
// text and the conversion of a YAML node.
template <class T> struct ValueTraits;

template <class T> struct ScalarTraits {
    static T fromText(const std::string &key, const std::string &text, const char *typeName,
        const std::function<T(const std::string &)> &convert) {
        try {
            return convert(text);
        } catch (const std::logic_error &) {
            // Covers std::invalid_argument and std::out_of_range of the standard
            // conversions and the bool conversion's own error.
            throw std::invalid_argument(std::string("invalid ") + typeName + " value for " + key + ": " + text);
        }
    }
    // yaml-cpp's typed bad-conversion exception passes unchanged.
    static T fromNode(const YAML::Node &node) { return node.as<T>(); }
};

template <class E> struct ListTraits {
    using List = std::vector<E>;
    static List fromText(const std::string &key, const std::string &text, const char *elementTypeName,
        const std::function<E(const std::string &)> &convert) {
        try {
            return util::splitAndConvert<E>(text, ',', convert);
        } catch (const std::logic_error &) {
            // The message quotes the whole given text, not the failing item.
            throw std::invalid_argument(
                std::string("invalid ") + elementTypeName + " value for std::vector<" + key + ">: " + text);
        }
    }
    static List fromNode(const YAML::Node &node) {
        try {
            return node.as<List>();
        } catch (const std::exception &) {
            // A scalar where a list was meant is the usual mistake. Reading a
            // map or a bad sequence as text fails in turn, and that error
            // reaches the caller instead.
            throw std::invalid_argument(
                "Failed to parse node `" + node.as<std::string>() + "` as vector. Are square brackets missing?");
        }
    }
};

template <> struct ValueTraits<int> : ScalarTraits<int> {
    static constexpr const char *typeName = "integer";
    static int convert(const std::string &text) { return textToInt(text); }
};
template <> struct ValueTraits<unsigned int> : ScalarTraits<unsigned int> {
    static constexpr const char *typeName = "unsigned";
    static unsigned int convert(const std::string &text) { return textToUnsigned(text); }
};
template <> struct ValueTraits<float> : ScalarTraits<float> {
    static constexpr const char *typeName = "float";
    static float convert(const std::string &text) { return textToFloat(text); }
};
template <> struct ValueTraits<double> : ScalarTraits<double> {
    static constexpr const char *typeName = "double";
    static double convert(const std::string &text) { return textToDouble(text); }
};
template <> struct ValueTraits<bool> : ScalarTraits<bool> {
    static constexpr const char *typeName = "boolean";
    static bool convert(const std::string &text) { return textToBool(text); }
};
template <> struct ValueTraits<std::string> : ScalarTraits<std::string> {
    static constexpr const char *typeName = "string";
    static std::string convert(const std::string &text) { return textToString(text); }
};
// For lists the message names the element type ("int", not "integer").
template <> struct ValueTraits<std::vector<int>> : ListTraits<int> {
    static constexpr const char *typeName = "int";
    static int convert(const std::string &text) { return textToInt(text); }
};
template <> struct ValueTraits<std::vector<double>> : ListTraits<double> {
    static constexpr const char *typeName = "double";
    static double convert(const std::string &text) { return textToDouble(text); }
};
template <> struct ValueTraits<std::vector<std::string>> : ListTraits<std::string> {
    static constexpr const char *typeName = "string";
    static std::string convert(const std::string &text) { return textToString(text); }
};

// The key text of a YAML map key node: a scalar's text, "null" for a null
// key; a map or sequence key throws yaml-cpp's bad conversion, and the empty
// key node of a sequence element throws its invalid-node error.
std::string yamlKeyText(const YAML::Node &keyNode) { return keyNode.as<std::string>(); }

} // namespace

struct ParameterParser::State {
    // Top-level YAML entries by key text. The value nodes stay alive (with the
    // document they belong to) until the parser is destroyed.
    std::map<std::string, YAML::Node> yamlRoot;
    std::unordered_map<KeyDigest, std::string> digestToKey;
    // Pairs from argument lists and JSON, in byte-wise key order.
    std::map<std::string, std::string> pairs;
    std::set<std::string> consumed;
    bool duplicatesAllowed = false;

    // Where a key's value lives: a pair's text, or else a YAML node.
    struct Lookup {
        const std::string *text = nullptr;
        YAML::Node node;
    };

    // Finds the key (pairs first) and marks it consumed; throws when neither
    // store holds it.
    Lookup consume(const std::string &key) {
        Lookup found;
        auto pair = pairs.find(key);
        if (pair != pairs.end()) {
            consumed.insert(key);
            found.text = &pair->second;
            return found;
        }
        auto entry = yamlRoot.find(key);
        if (entry == yamlRoot.end() || !entry->second.IsDefined()) {
            throw std::runtime_error("key " + key + " not found");
        }
        consumed.insert(key);
        found.node = entry->second;
        return found;
    }
};

ParameterParser::ParameterParser() : state(std::make_unique<State>()) {}

ParameterParser::~ParameterParser() = default;

void ParameterParser::parseArgs(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const size_t dashes = argument.find_first_not_of('-');
        if (dashes == 0 || dashes == std::string::npos) {
            throw std::runtime_error("invalid parameter " + argument);
        }
        const std::string name = argument.substr(dashes);
        const size_t equals = name.find('=');
        if (equals == std::string::npos) {
            add(name, "");
        } else {
            add(name.substr(0, equals), name.substr(equals + 1));
        }
    }
}

void ParameterParser::parseJson(std::istream &in) {
    nlohmann::json document;
    // operator>> reads one value and leaves the rest of the stream alone;
    // comments are syntax errors.
    in >> document;
    if (document.is_null()) return;
    if (document.is_array() && document.empty()) return;
    // Anything but an object is refused with the library's type error.
    const auto &members = document.get_ref<const nlohmann::json::object_t &>();
    for (const auto &member : members) {
        add(member.first, member.second.get<std::string>());
    }
}

void ParameterParser::parseYaml(std::istream &in) {
    const YAML::Node document = YAML::Load(in);
    // Empty, null and scalar documents have no entries to visit.
    for (auto entry = document.begin(); entry != document.end(); ++entry) {
        const std::string key = yamlKeyText(entry->first);
        const YAML::Node value = entry->second;
        if (!value.IsDefined()) throw YAML::InvalidNode(key);
        state->yamlRoot[key] = value;
        registerKey(key);
    }
}

void ParameterParser::add(const std::string &key, const std::string &value) {
    if (key == kAllowDuplicatesKey && (value.empty() || value == "true")) {
        state->duplicatesAllowed = true;
        return;
    }
    if (!state->duplicatesAllowed && state->pairs.count(key) > 0) {
        throw std::invalid_argument("Got parameter `-" + key + "` multiple times.");
    }
    state->pairs[key] = value;
    registerKey(key);
}

bool ParameterParser::has(const std::string &key) const {
    if (state->pairs.count(key) > 0) return true;
    auto entry = state->yamlRoot.find(key);
    return entry != state->yamlRoot.end() && entry->second.IsDefined();
}

bool ParameterParser::hasDigest(const KeyDigest &digest) const {
    const std::optional<std::string> key = keyOfDigest(digest);
    return key.has_value() && has(*key);
}

std::optional<std::string> ParameterParser::keyOfDigest(const KeyDigest &digest) const {
    auto entry = state->digestToKey.find(digest);
    if (entry == state->digestToKey.end()) return std::nullopt;
    return entry->second;
}

void ParameterParser::registerKey(const std::string &key) { state->digestToKey[::keyDigest(key)] = key; }

KeyDigest ParameterParser::keyDigest(const std::string &text) { return ::keyDigest(text); }

bool ParameterParser::digestMatches(const KeyDigest &digest, const std::string &text) {
    return ::keyDigest(text) == digest;
}

template <class T> T ParameterParser::get(const std::string &key) {
    using Traits = ValueTraits<T>;
    const State::Lookup found = state->consume(key);
    if (found.text) return Traits::fromText(key, *found.text, Traits::typeName, &Traits::convert);
    return Traits::fromNode(found.node);
}

template <class T> T ParameterParser::getByDigest(const KeyDigest &digest) {
    const std::optional<std::string> key = keyOfDigest(digest);
    if (!key) throw std::runtime_error("key with digest " + keyDigestHex(digest) + " not found");
    return get<T>(*key);
}

void ParameterParser::warnDeprecated(const std::string &key, const std::string &explanation) {
    if (!has(key)) return;
    util::logWarn("the '%s' parameter is deprecated%s%s", key.c_str(), explanation.empty() ? "" : ": ",
        explanation.c_str());
    state->consumed.insert(key);
}

std::set<std::string> ParameterParser::unusedKeys() const {
    std::set<std::string> unused;
    for (const auto &pair : state->pairs) {
        if (state->consumed.count(pair.first) == 0) unused.insert(pair.first);
    }
    for (const auto &entry : state->yamlRoot) {
        if (entry.second.IsDefined() && state->consumed.count(entry.first) == 0) unused.insert(entry.first);
    }
    return unused;
}

void ParameterParser::checkUnused() const {
    const std::set<std::string> unused = unusedKeys();
    if (unused.empty()) return;
    std::string message = "invalid parameter(s):";
    for (const std::string &key : unused) message += " " + key;
    throw std::runtime_error(message);
}

#define VELMORA_PARAMETER_PARSER_READ(T)                                                           \
    template T ParameterParser::get<T>(const std::string &);                                       \
    template T ParameterParser::getByDigest<T>(const KeyDigest &);
VELMORA_PARAMETER_PARSER_READ_TYPES(VELMORA_PARAMETER_PARSER_READ)
#undef VELMORA_PARAMETER_PARSER_READ
