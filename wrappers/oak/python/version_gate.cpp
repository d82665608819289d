/*
 * Compares version texts as plain strings and words the refusal of an interpreter that does not
 * match.
 */
#include "version_gate.hpp"

namespace python_bindings {

bool interpreterVersionMatches(const std::string &interpreterVersion, const std::string &builtFor) {
    // An empty release is a prefix of every text, so it is refused explicitly.
    if (builtFor.empty() || interpreterVersion.compare(0, builtFor.size(), builtFor) != 0) return false;
    // Equal lengths leave no following character to check.
    if (interpreterVersion.size() == builtFor.size()) return true;
    const char next = interpreterVersion[builtFor.size()];
    return next < '0' || next > '9';
}

std::string versionMismatchMessage(const std::string &builtFor, const std::string &interpreterVersion) {
    return "Python version mismatch: module was compiled for Python " + builtFor
        + ", but the interpreter version is incompatible: " + interpreterVersion + ".";
}

} // namespace python_bindings
