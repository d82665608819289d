#ifndef VELMORA_TESTS_SUPPORT_TEST_DATA_HPP
#define VELMORA_TESTS_SUPPORT_TEST_DATA_HPP

#include "support/data_paths.hpp"

#include <string>

namespace velmora_test {

// A scratch folder unique to the running test, created on demand and
// removed when the process ends normally.
std::string scratchFolder();

} // namespace velmora_test

// Skips the current test with a message when the EuRoC clip is missing.
#define VELMORA_REQUIRE_EUROC(pathVariable)                                           \
    const std::string pathVariable = ::velmora_test::eurocDataPath();                \
    if (pathVariable.empty()) GTEST_SKIP() << "EuRoC sample data not found beside the checkout"

#endif
