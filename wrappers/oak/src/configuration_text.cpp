#include "configuration_text.hpp"

#include "sdk_error.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>

namespace velmora {
namespace daiPlugin {

namespace {

std::string withoutBlanks(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; }), text.end());
    return text;
}

// YAML text is Unicode: the emitter would replace an invalid byte sequence
// inside a quoted scalar by U+FFFD, changing the value without a word.
bool isValidUtf8(const std::string &text) {
    const auto *byte = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = byte + text.size();
    while (byte < end) {
        const unsigned char lead = *byte;
        int length = 0;
        std::uint32_t codePoint = 0;
        if (lead < 0x80) {
            ++byte;
            continue;
        } else if ((lead & 0xe0) == 0xc0) {
            length = 2;
            codePoint = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3;
            codePoint = lead & 0x0f;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        if (end - byte < length) return false;
        for (int k = 1; k < length; ++k) {
            if ((byte[k] & 0xc0) != 0x80) return false;
            codePoint = (codePoint << 6) | (byte[k] & 0x3f);
        }
        static const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (codePoint < smallest[length] || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) {
            return false;
        }
        byte += length;
    }
    return true;
}

void checkText(const std::string &key, const std::string &text, const char *what) {
    if (!isValidUtf8(text)) {
        throw sdkError("Cannot write the configuration as YAML: the %s of \"%s\" is not valid UTF-8", what,
            isValidUtf8(key) ? key.c_str() : "(a key that is not valid UTF-8)");
    }
}

void emitFlowList(YAML::Emitter &out, const std::vector<std::string> &values) {
    out << YAML::Flow << YAML::BeginSeq;
    for (const std::string &value : values) out << value;
    out << YAML::EndSeq;
}

} // namespace

void ConfigurationText::add(const std::string &key, const std::string &value) {
    checkText(key, key, "key");
    checkText(key, value, "value");
    entries.push_back(Entry{key, {value}, false});
}

void ConfigurationText::addList(const std::string &key, const std::vector<std::string> &values) {
    checkText(key, key, "key");
    for (const std::string &value : values) checkText(key, value, "value");
    entries.push_back(Entry{key, values, true});
}

std::string ConfigurationText::text() const {
    if (entries.empty()) return "";
    YAML::Emitter out;
    out << YAML::BeginMap;
    for (const Entry &entry : entries) {
        out << YAML::Key << entry.key << YAML::Value;
        if (entry.list) {
            emitFlowList(out, entry.values);
        } else {
            out << entry.values.front();
        }
    }
    out << YAML::EndMap;
    if (!out.good()) throw sdkError("Cannot write the configuration as YAML: %s", out.GetLastError().c_str());
    return std::string(out.c_str()) + "\n";
}

std::optional<std::vector<std::string>> flowListItems(const std::string &text) {
    // Cheap refusals first: most texts are no list at all.
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
    if (text.find_first_of("\n\r#") != std::string::npos) return std::nullopt;
    YAML::Node node;
    try {
        node = YAML::Load(text);
    } catch (const YAML::Exception &) {
        return std::nullopt;
    }
    if (!node.IsSequence() || node.Style() != YAML::EmitterStyle::Flow) return std::nullopt;
    std::vector<std::string> items;
    for (const YAML::Node &item : node) {
        // A plain scalar has the non-specific tag "?"; quoted ones have "!".
        if (!item.IsScalar() || item.Tag() != "?") return std::nullopt;
        items.push_back(item.Scalar());
    }
    // Written back, the items must give the text itself (up to blanks):
    // this refuses anchors and aliases, whose items are not the text's, and
    // items the emitter would have to quote.
    YAML::Emitter out;
    emitFlowList(out, items);
    if (!out.good() || withoutBlanks(out.c_str()) != withoutBlanks(text)) return std::nullopt;
    return items;
}

} // namespace daiPlugin
} // namespace velmora
