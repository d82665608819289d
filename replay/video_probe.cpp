#include "replay/video_probe.hpp"

#include "core/util/child_process.hpp"
#include "core/util/logging.hpp"

#include <cctype>
#include <charconv>
#include <string>
#include <vector>

namespace {

// Reads an integer as scanf's "%d" does (leading white space skipped, an
// optional sign), but refuses values that do not fit instead of leaving them
// undefined. Advances pos past it.
bool readInt(const std::string &text, std::size_t &pos, int *value) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos < text.size() && text[pos] == '+') ++pos;
    const char *begin = text.data() + pos;
    const char *end = text.data() + text.size();
    const auto result = std::from_chars(begin, end, *value);
    if (result.ec != std::errc()) return false;
    pos += static_cast<std::size_t>(result.ptr - begin);
    return true;
}

bool readTwoInts(const std::string &text, char separator, int *first, int *second) {
    std::size_t pos = 0;
    if (!readInt(text, pos, first)) return false;
    if (pos >= text.size() || text[pos] != separator) return false;
    ++pos;
    return readInt(text, pos, second);
}

// Runs one ffprobe query. ffprobe's presence is checked by starting it: a
// program that cannot be started is not installed (a separate "-version" run
// would double the cost of every probe).
std::string runProbe(const std::string &path) {
    try {
        return util::runCommandCapturingOutput({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                   "stream=width,height,pix_fmt,avg_frame_rate", "-of",
                                                   "default=noprint_wrappers=1", "file:" + path},
            util::ChildStream::NUL)
            .output;
    } catch (const util::ChildProcessError &error) {
        if (error.stage() == util::ChildProcessError::Stage::STARTING_PROGRAM) {
            util::fatal("`ffmpeg` must be installed.");
        }
        util::fatal("popen() failed");
    }
}

} // namespace

double parseFrameRate(const std::string &text) {
    int numerator = 0;
    int denominator = 0;
    if (!readTwoInts(text, '/', &numerator, &denominator) || denominator == 0) {
        util::logWarn("Failed to extract fps information from video. fpsText: %s", text.c_str());
        return 0.0;
    }
    return static_cast<double>(numerator) / static_cast<double>(denominator);
}

bool parseSize(const std::string &text, int *width, int *height) {
    int w = 0;
    int h = 0;
    if (!readTwoInts(text, 'x', &w, &h)) {
        util::logWarn("Failed to extract resolution information from video. resolutionText: %s", text.c_str());
        return false;
    }
    *width = w;
    *height = h;
    return true;
}

bool parsePixelFormat(const std::string &text, std::string *format) {
    std::size_t begin = 0;
    while (begin < text.size() && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    std::size_t end = begin;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    if (end == begin) {
        util::logWarn("Failed to extract pixel format information from video.");
        return false;
    }
    *format = text.substr(begin, end - begin);
    return true;
}

VideoStreamFacts probeVideoStream(const std::string &path) {
    // "key=value" lines; a stream may lack some keys, or a file any stream.
    std::string width;
    std::string height;
    bool hasWidth = false;
    bool hasHeight = false;
    VideoStreamFacts facts;
    const std::string output = runProbe(path);
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        // The first stream's answer only (there is one with v:0).
        if (key == "width" && !hasWidth) {
            width = std::move(value);
            hasWidth = true;
        } else if (key == "height" && !hasHeight) {
            height = std::move(value);
            hasHeight = true;
        } else if (key == "pix_fmt" && facts.pixelFormatText.empty()) {
            facts.pixelFormatText = std::move(value);
        } else if (key == "avg_frame_rate" && facts.frameRateText.empty()) {
            facts.frameRateText = std::move(value);
        }
    }
    if (hasWidth && hasHeight) facts.sizeText = width + "x" + height;
    return facts;
}

namespace {

bool startsWith(const std::string &text, std::size_t at, const char *prefix) {
    return text.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Reads decimal digits at pos (at least one), advancing past them.
bool readDigits(const std::string &text, std::size_t &pos, long long *value) {
    const char *begin = text.data() + pos;
    const auto result = std::from_chars(begin, text.data() + text.size(), *value);
    if (result.ec != std::errc() || *begin == '-' || *begin == '+') return false;
    pos += static_cast<std::size_t>(result.ptr - begin);
    return true;
}

// Splits the text at ", " outside parentheses and brackets.
std::vector<std::string> topLevelItems(const std::string &text) {
    std::vector<std::string> items;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '(' || c == '[') ++depth;
        if ((c == ')' || c == ']') && depth > 0) --depth;
        if (depth == 0 && c == ',' && i + 1 < text.size() && text[i + 1] == ' ') {
            items.push_back(text.substr(start, i - start));
            start = i + 2;
        }
    }
    items.push_back(text.substr(start));
    return items;
}

// "<codec>, <format>[(<details>)], <w>x<h>[ ...]" into the probe's texts.
bool readVideoDescription(const std::string &description, VideoStreamFacts *facts) {
    const std::vector<std::string> items = topLevelItems(description);
    if (items.size() < 3) return false;
    // A pixel format name is lower-case letters, digits and underscores;
    // "none" stands for an unknown one, which the probe names otherwise.
    const std::string &formatItem = items[1];
    std::size_t nameEnd = 0;
    while (nameEnd < formatItem.size() &&
           (std::islower(static_cast<unsigned char>(formatItem[nameEnd])) ||
               std::isdigit(static_cast<unsigned char>(formatItem[nameEnd])) || formatItem[nameEnd] == '_')) {
        ++nameEnd;
    }
    if (nameEnd == 0) return false;
    if (nameEnd < formatItem.size() && (formatItem[nameEnd] != '(' || formatItem.back() != ')')) return false;
    const std::string format = formatItem.substr(0, nameEnd);
    if (format == "none" || format == "unknown") return false;
    // Without a known size the description has none: the probe says what.
    const std::string &sizeItem = items[2];
    std::size_t pos = 0;
    long long width = 0;
    long long height = 0;
    if (!readDigits(sizeItem, pos, &width) || pos >= sizeItem.size() || sizeItem[pos] != 'x') return false;
    ++pos;
    if (!readDigits(sizeItem, pos, &height) || (pos < sizeItem.size() && sizeItem[pos] != ' ')) return false;
    facts->sizeText = std::to_string(width) + "x" + std::to_string(height);
    facts->pixelFormatText = format;
    facts->frameRateText.clear();
    return true;
}

} // namespace

DecoderReport readDecoderReport(const std::string &text, const std::string &path, VideoStreamFacts *facts) {
    // The input's description starts on the line naming the file; found by
    // its exact text, so that nothing in a path or in the file's tags can
    // pass for a line of it.
    const std::string named = " from 'file:" + path + "':\n";
    const std::size_t namedAt = text.find(named);
    if (namedAt == std::string::npos) return DecoderReport::INCOMPLETE;
    const std::size_t lineStart = text.rfind('\n', namedAt);
    const std::size_t inputLine = lineStart == std::string::npos ? 0 : lineStart + 1;
    if (!startsWith(text, inputLine, "[info] Input #0, ")) return DecoderReport::UNUSABLE;

    long long firstVideo = -1;
    std::string description;
    bool inMapping = false;
    std::size_t start = namedAt + named.size();
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // A line is taken once it is complete.
        if (end == std::string::npos) break;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!inMapping) {
            if (line == "[info] Stream mapping:") {
                inMapping = true;
                continue;
            }
            // "  Stream #0:<k>[<id>](<language>): <kind>: <description>";
            // deeper indented lines are tags and other details.
            if (firstVideo >= 0 || !startsWith(line, 0, "[info]   Stream #0:")) continue;
            std::size_t pos = std::char_traits<char>::length("[info]   Stream #0:");
            long long index = 0;
            if (!readDigits(line, pos, &index)) return DecoderReport::UNUSABLE;
            const std::size_t kind = line.find(": ", pos);
            if (kind == std::string::npos) return DecoderReport::UNUSABLE;
            if (!startsWith(line, kind, ": Video: ")) continue;
            firstVideo = index;
            description = line.substr(kind + std::char_traits<char>::length(": Video: "));
            continue;
        }
        if (!startsWith(line, 0, "[info]   Stream #0:")) continue;
        std::size_t pos = std::char_traits<char>::length("[info]   Stream #0:");
        long long mapped = -1;
        if (!readDigits(line, pos, &mapped) || !startsWith(line, pos, " -> #0:0")) continue;
        if (firstVideo < 0 || mapped != firstVideo) return DecoderReport::UNUSABLE;
        return readVideoDescription(description, facts) ? DecoderReport::FOUND : DecoderReport::UNUSABLE;
    }
    return DecoderReport::INCOMPLETE;
}

double probeFrameRate(const std::string &path) { return parseFrameRate(probeVideoStream(path).frameRateText); }

bool probeSize(const std::string &path, int *width, int *height) {
    return parseSize(probeVideoStream(path).sizeText, width, height);
}

bool probePixelFormat(const std::string &path, std::string *format) {
    return parsePixelFormat(probeVideoStream(path).pixelFormatText, format);
}
