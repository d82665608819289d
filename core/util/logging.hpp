#ifndef VELMORA_CORE_UTIL_LOGGING_HPP
#define VELMORA_CORE_UTIL_LOGGING_HPP

// Shared warning and fatal paths.
//
// Warnings go to standard error as "Velmora WARN: <message>\n"; a message of
// several lines repeats the prefix and indents every continuation line by two
// blanks. Fatal conditions (broken invariants, unsupported input, exhausted
// pools) format a message of at most 255 characters, write it as
// "Velmora ERROR: <message>\n" and abort the process: they are not errors a
// caller can recover from.

#include <cstdarg>

namespace util {

// Maximum length of a formatted warning or fatal message, without the prefix.
constexpr int kMaxLogMessageLength = 255;

void logWarn(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Same as logWarn with a caller-chosen prefix ("Velmora SDK: WARN: " for the
// depth-camera plugin).
void logWarnWithPrefix(const char *prefix, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void vfatal(const char *format, va_list args);

} // namespace util

// Aborts with "Velmora ERROR: x:<line>" when the condition is false. Kept in
// release builds: these checks guard memory safety, not just debugging.
#define VELMORA_ASSERT(condition)                                                  \
    do {                                                                           \
        if (!(condition)) ::util::fatal("x:%d", __LINE__);                         \
    } while (false)

#endif
