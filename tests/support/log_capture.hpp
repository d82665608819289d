#ifndef VELMORA_TESTS_SUPPORT_LOG_CAPTURE_HPP
#define VELMORA_TESTS_SUPPORT_LOG_CAPTURE_HPP

// Runs code with both standard streams captured and the log verbosity set,
// restoring the verbosity afterwards; counts a message in what was captured.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>

#include "core/util/logging.hpp"

namespace velmora_test {

struct CapturedOutput {
    std::string out;
    std::string err;
};

template <class Function>
CapturedOutput captureOutput(Function &&function, int verbosity = 1) {
    const int previous = util::logVerbosity();
    util::setLogVerbosity(verbosity);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::forward<Function>(function)();
    CapturedOutput captured;
    captured.err = testing::internal::GetCapturedStderr();
    captured.out = testing::internal::GetCapturedStdout();
    util::setLogVerbosity(previous);
    return captured;
}

// How often `part` (not empty) occurs in `text`, occurrences not overlapping.
inline std::size_t countOccurrences(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

} // namespace velmora_test

#endif
