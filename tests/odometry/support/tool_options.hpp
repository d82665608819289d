#ifndef VELMORA_TESTS_ODOMETRY_SUPPORT_TOOL_OPTIONS_HPP
#define VELMORA_TESTS_ODOMETRY_SUPPORT_TOOL_OPTIONS_HPP

// Command-line handling shared by the harness tools: their own options as
// --NAME=VALUE, the engine's parameters as -KEY=VALUE after them.

#include "codegen/parameter_parser.hpp"
#include "codegen/parameters.hpp"
#include "support/synthetic_control_run.hpp"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace velmora_test {

// True when `argument` is --NAME=VALUE for this name; VALUE goes to `value`.
inline bool takeOption(const std::string &argument, const std::string &name, std::string &value) {
    const std::string prefix = "--" + name + "=";
    if (argument.rfind(prefix, 0) != 0) return false;
    value = argument.substr(prefix.size());
    return true;
}

// The parameters of a user of the clip's rig and IMU with the -KEY=VALUE
// arguments (the program name first) applied. A key the engine does not know
// or a bad value is reported on the standard error under the tool's name, and
// the answer is false.
inline bool clipParameters(const SyntheticClip &clip, const std::vector<char *> &arguments, const char *tool,
    odometry::Parameters &parameters) {
    clip.configure(parameters);
    try {
        ParameterParser parser;
        parser.parseArgs(static_cast<int>(arguments.size()), const_cast<char **>(arguments.data()));
        parameters.parse(parser);
        parser.checkUnused();
    } catch (const std::exception &e) {
        std::cerr << tool << ": " << e.what() << "\n";
        return false;
    }
    return true;
}

} // namespace velmora_test

#endif
