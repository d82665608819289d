#ifndef VELMORA_WRAPPERS_OAK_SDK_ERROR_HPP
#define VELMORA_WRAPPERS_OAK_SDK_ERROR_HPP

// The messages of the depth-camera plugin and the Python module: errors are
// std::runtime_error (RuntimeError in Python) with the text "Velmora SDK:  "
// (two blanks) "error: " and the message; warnings go to standard error as
// "Velmora SDK: WARN: ", the message and a line feed, and the work goes on.
// Messages are printf-style; error messages are cut to 255 bytes.

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace velmora {
namespace daiPlugin {

[[gnu::format(printf, 1, 2)]] inline std::runtime_error sdkError(const char *format, ...) {
    char message[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof(message), format, arguments);
    va_end(arguments);
    return std::runtime_error(std::string("Velmora SDK:  error: ") + message);
}

[[gnu::format(printf, 1, 2)]] inline void sdkWarning(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list measuring;
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    std::string message(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(message.data(), message.size() + 1, format, arguments);
    va_end(arguments);
    // One call, so that warnings of two threads do not interleave mid-line.
    std::fprintf(stderr, "Velmora SDK: WARN: %s\n", message.c_str());
}

} // namespace daiPlugin
} // namespace velmora

#endif
