#ifndef VELMORA_TESTS_SUPPORT_LOG_CAPTURE_HPP
#define VELMORA_TESTS_SUPPORT_LOG_CAPTURE_HPP

// Runs code with both standard streams captured and the log verbosity set,
// restoring the verbosity afterwards.

#include <gtest/gtest.h>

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

} // namespace velmora_test

#endif
