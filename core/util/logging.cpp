/*
 * Formats printf-style messages and writes them to standard error. The warning and debug functions
 * share formatMessage and writeWarning, and only debug output depends on the process-wide
 * verbosity level. The fatal path bypasses both helpers, formats into a stack buffer and aborts.
 */
#include "core/util/logging.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace util {
namespace {

std::atomic<int> verbosityLevel{1};

// The whole message, however long.
std::string formatMessage(const char *format, va_list args) {
    // The first vsnprintf consumes the list it is given, so it measures on a copy and leaves args
    // for the second pass.
    va_list measure;
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) return std::string("(invalid log format)");
    std::string message(std::size_t(n), '\0');
    // The extra byte is the terminator, which lands on the string's own closing null.
    std::vsnprintf(message.data(), message.size() + 1, format, args);
    return message;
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
        // A newline at the very end starts no further line, so a message ending in one prints the
        // same as without it.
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

void logDebug(const char *format, ...) {
    // Tested before formatting, so a suppressed note costs little more than an atomic load.
    if (logVerbosity() < 2) return;
    va_list args;
    va_start(args, format);
    std::string message = formatMessage(format, args);
    va_end(args);
    writeWarning("Velmora DEBUG: ", message);
}

void setLogVerbosity(int verbosity) {
    // Relaxed order is enough because no other data is published through the level.
    verbosityLevel.store(verbosity, std::memory_order_relaxed);
}

int logVerbosity() {
    return verbosityLevel.load(std::memory_order_relaxed);
}

void throwInvalidSubscript() {
    throw std::out_of_range("invalid vector subscript");
}

void logWarnWithPrefix(const char *prefix, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = formatMessage(format, args);
    va_end(args);
    writeWarning(prefix, message);
}

void vfatal(const char *format, va_list args) {
    // A fixed buffer: the fatal path allocates nothing.
    char message[kMaxLogMessageLength + 1];
    // An overlong message is cut to fit and still terminated; only a negative result leaves no
    // usable text.
    if (std::vsnprintf(message, sizeof(message), format, args) < 0) {
        std::snprintf(message, sizeof(message), "(invalid log format)");
    }
    std::fprintf(stderr, "Velmora ERROR: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

void fatal(const char *format, ...) {
    va_list args;
    va_start(args, format);
    // vfatal does not return, so no va_end follows.
    vfatal(format, args);
}

} // namespace util
