#ifndef VELMORA_CORE_UTIL_LOGGING_HPP
#define VELMORA_CORE_UTIL_LOGGING_HPP

// Shared diagnostics and the error policy.
//
// All diagnostics go to standard error, never standard output, which belongs
// to the host program (the main job writes its JSON there):
//  - Warnings: "Velmora WARN: <message>\n"; a message of several lines repeats
//    the prefix and indents every continuation line by two blanks. Messages
//    are written whole, however long.
//  - Debug notes (degenerate data a component handles by reporting failure,
//    and similar details for developers): "Velmora DEBUG: <message>\n", only
//    while the log verbosity is 2 or more. The default, 1, writes warnings only.
//  - Fatal: the message is cut to 255 characters, written as
//    "Velmora ERROR: <message>\n", and the process aborts.
//
// Error policy:
//  - fatal (or VELMORA_ASSERT) for broken internal invariants, i.e. mistakes in
//    the calling code of this library such as a size that does not match its
//    buffer or a count a component cannot serve, and for the fatal cases the
//    design names (exhausted pools, unsupported formats in internal calls);
//  - an exception for what a caller can recover from: errors in input from
//    outside (configuration, calibration, recordings, map files, developer
//    options, Python arguments), thrown out of the call that read the input
//    with a message naming the problem; a library never ends its host over a
//    bad file;
//  - a lookup by an index or id that does not exist throws std::out_of_range
//    ("invalid vector subscript", see throwInvalidSubscript);
//  - estimators report failure through their results (bool, empty outputs).
// The same mistake gets the same treatment wherever it is detected.

#include <cstdarg>

namespace util {

// Maximum length of a formatted fatal message, without the prefix.
constexpr int kMaxLogMessageLength = 255;

void logWarn(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Written only while logVerbosity() is at least 2.
void logDebug(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Process-wide; 1 unless set. The engine sets it from the parameter record's
// verbosity. Safe to call from any thread.
void setLogVerbosity(int verbosity);
int logVerbosity();

// Throws std::out_of_range("invalid vector subscript"): the failed lookup of
// an index or id that does not exist.
[[noreturn]] void throwInvalidSubscript();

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
