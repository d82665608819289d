#include "replay/video_probe.hpp"

#include "core/util/child_process.hpp"
#include "core/util/logging.hpp"

#include <cctype>
#include <charconv>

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
std::string runProbe(const char *streams, const char *format, const char *entries, const std::string &path) {
    try {
        return util::runCommandCapturingOutput({"ffprobe", "-v", "error", "-select_streams", streams, "-of", format,
                                                   "-show_entries", entries, "file:" + path},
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

double probeFrameRate(const std::string &path) {
    return parseFrameRate(runProbe("v", "default=noprint_wrappers=1:nokey=1", "stream=avg_frame_rate", path));
}

bool probeSize(const std::string &path, int *width, int *height) {
    return parseSize(runProbe("v:0", "csv=s=x:p=0", "stream=width,height", path), width, height);
}

bool probePixelFormat(const std::string &path, std::string *format) {
    return parsePixelFormat(runProbe("v:0", "csv=s=x:p=0", "stream=pix_fmt", path), format);
}
