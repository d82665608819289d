#ifndef VELMORA_TESTS_CODEGEN_PARSER_TEST_UTIL_HPP
#define VELMORA_TESTS_CODEGEN_PARSER_TEST_UTIL_HPP

#include "codegen/parameter_parser.hpp"

#include <sstream>
#include <string>
#include <vector>

namespace parser_test {

// Runs parseArgs with a program name in front of the given arguments.
inline void parseArgs(ParameterParser &parser, const std::vector<std::string> &args) {
    std::vector<std::string> storage;
    storage.push_back("velmora");
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    parser.parseArgs(static_cast<int>(storage.size()), argv.data());
}

inline void parseJson(ParameterParser &parser, const std::string &text) {
    std::istringstream in(text);
    parser.parseJson(in);
}

inline void parseYaml(ParameterParser &parser, const std::string &text) {
    std::istringstream in(text);
    parser.parseYaml(in);
}

// The message of the exception of type E that f throws; another exception
// type propagates and fails the test.
template <class E, class F> std::string thrownMessage(F &&f) {
    try {
        f();
    } catch (const E &e) {
        return e.what();
    }
    return "(nothing thrown)";
}

} // namespace parser_test

#endif
