#ifndef VELMORA_WRAPPERS_PYTHON_SDK_ERROR_HPP
#define VELMORA_WRAPPERS_PYTHON_SDK_ERROR_HPP

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace python_bindings {

// The module's own runtime errors: RuntimeError in Python, text "Velmora SDK:
// " + two blanks + "error: " + the printf-style message (cut to 255
// characters).
[[gnu::format(printf, 1, 2)]] inline std::runtime_error sdkError(const char *format, ...) {
    char message[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof(message), format, arguments);
    va_end(arguments);
    return std::runtime_error(std::string("Velmora SDK:  error: ") + message);
}

} // namespace python_bindings

#endif
