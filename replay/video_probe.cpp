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

double probeFrameRate(const std::string &path) { return parseFrameRate(probeVideoStream(path).frameRateText); }

bool probeSize(const std::string &path, int *width, int *height) {
    return parseSize(probeVideoStream(path).sizeText, width, height);
}

bool probePixelFormat(const std::string &path, std::string *format) {
    return parsePixelFormat(probeVideoStream(path).pixelFormatText, format);
}
