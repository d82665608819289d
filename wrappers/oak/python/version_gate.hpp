#ifndef VELMORA_WRAPPERS_PYTHON_VERSION_GATE_HPP
#define VELMORA_WRAPPERS_PYTHON_VERSION_GATE_HPP

// The import-time check that the running interpreter is the release the
// module was compiled for. Kept free of Python headers so that it can be
// tested on plain strings.

#include <string>

namespace python_bindings {

// True when `interpreterVersion` (the interpreter's version text, such as
// "3.11.2 (main, Apr 28 2025, 14:11:48) [GCC 12.2.0]") is of the release
// `builtFor` ("3.11"): it begins with `builtFor` and no further digit follows,
// so that "3.110" is refused for "3.11" and "3.11.2" for "3.1".
bool interpreterVersionMatches(const std::string &interpreterVersion, const std::string &builtFor);

// The ImportError text for a refused interpreter.
std::string versionMismatchMessage(const std::string &builtFor, const std::string &interpreterVersion);

} // namespace python_bindings

#endif
