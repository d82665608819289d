#include "core/util/logging.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace util {
namespace {

std::string formatMessage(const char *format, va_list args) {
    char buffer[kMaxLogMessageLength + 1];
    int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    if (n < 0) return std::string("(invalid log format)");
    return std::string(buffer);
}

void writeWarning(const char *prefix, const std::string &message) {
    // Build the whole text first so that lines from concurrent threads are
    // not interleaved within one warning.
    std::string out;
    size_t start = 0;
    bool first = true;
    while (true) {
        size_t end = message.find('\n', start);
        std::string line = message.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!(end == std::string::npos && line.empty() && !first)) {
            out += prefix;
            if (!first) out += "  ";
            out += line;
            out += '\n';
        }
        if (end == std::string::npos) break;
        start = end + 1;
        first = false;
        if (start >= message.size()) break;
    }
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
}

} // namespace

void logWarn(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = formatMessage(format, args);
    va_end(args);
    writeWarning("Velmora WARN: ", message);
}

void logWarnWithPrefix(const char *prefix, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = formatMessage(format, args);
    va_end(args);
    writeWarning(prefix, message);
}

void vfatal(const char *format, va_list args) {
    std::string message = formatMessage(format, args);
    std::fprintf(stderr, "Velmora ERROR: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

void fatal(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfatal(format, args);
}

} // namespace util
