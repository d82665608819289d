#ifndef VELMORA_WRAPPERS_OAK_CONFIGURATION_TEXT_HPP
#define VELMORA_WRAPPERS_OAK_CONFIGURATION_TEXT_HPP

// The engine's configuration text (YAML), written entry by entry through
// yaml-cpp's emitter rather than pasted together: the emitter quotes and
// escapes every key and value that plain text would read otherwise (a line
// break, ": ", " #", a leading quote, bracket, "&", "*" or "!", blanks at
// either end), so no key or value can add entries, change the structure or
// come back changed. An ordinary key and value give the line "key: value"
// exactly ("useStereo: False", "mapSavePath: /maps/room.bin").
//
// Shared by the depth-camera plugin's configuration and the Python module's
// configuration dictionaries.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace daiPlugin {

class ConfigurationText {
public:
    // Keys and values are UTF-8 (YAML text is Unicode); a key or value that
    // is not is a runtime error, before anything is written.
    // A scalar entry: the value is text, read back as that text.
    void add(const std::string &key, const std::string &value);
    // A list entry, written as a flow list "key: [a, b]" of the texts.
    void addList(const std::string &key, const std::vector<std::string> &values);

    // The entries in the order added, one per line, each line ended by a
    // line feed (a long key may take an explicit "? key" line of its own);
    // empty without entries. Keys given twice are written twice. A failure
    // of the emitter is a runtime error.
    std::string text() const;

private:
    struct Entry {
        std::string key;
        std::vector<std::string> values;
        bool list = false;
    };
    std::vector<Entry> entries;
};

// The items of a text that reads as exactly one YAML flow list of plain
// scalars on one line, such as "[1,2]", "[640, 320]" or "[]"; nothing for
// any other text (a quoted, nested, anchored or commented item, a mapping,
// more than the list, a line break).
std::optional<std::vector<std::string>> flowListItems(const std::string &text);

} // namespace daiPlugin
} // namespace velmora

#endif
