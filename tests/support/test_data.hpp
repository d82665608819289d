#ifndef VELMORA_TESTS_SUPPORT_TEST_DATA_HPP
#define VELMORA_TESTS_SUPPORT_TEST_DATA_HPP

#include "support/data_paths.hpp"

#include <string>

namespace velmora_test {

// A scratch folder unique to the running test, created on demand and
// removed when the process ends normally.
std::string scratchFolder();

// True when VELMORA_REQUIRE_DATA is "1" in the environment: a test whose real
// data is missing then fails instead of skipping (CI sets it, so that a lost
// data folder cannot turn the real-data tests into silent skips).
bool testDataRequired();

} // namespace velmora_test

// Ends the current test (or fixture set-up) when `path`, the result of a data
// lookup, is empty: a skip with a message, or a failure when data is required.
#define VELMORA_REQUIRE_DATA_AT(path, what)                                           \
    if ((path).empty()) {                                                             \
        if (::velmora_test::testDataRequired()) {                                     \
            GTEST_FAIL() << what << " not found beside the checkout, and VELMORA_REQUIRE_DATA=1"; \
        } else {                                                                      \
            GTEST_SKIP() << what << " not found beside the checkout";                 \
        }                                                                             \
    }

// Declares `pathVariable` as the EuRoC clip's folder, or ends the test as
// above when the clip is missing.
#define VELMORA_REQUIRE_EUROC(pathVariable)                                           \
    const std::string pathVariable = ::velmora_test::eurocDataPath();                \
    VELMORA_REQUIRE_DATA_AT(pathVariable, "EuRoC sample data")

#endif
