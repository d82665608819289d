#ifndef VELMORA_TESTS_SUPPORT_DATA_PATHS_HPP
#define VELMORA_TESTS_SUPPORT_DATA_PATHS_HPP

// Where the shared test data lies beside the checkout. Free of GoogleTest so
// that benchmarks use the same lookup as the tests.

#include <string>

namespace velmora_test {

// The checkout's root folder (where the top CMakeLists.txt lies).
std::string sourceDir();

// Folder of the real EuRoC clip (".../euroc-v1-01-start/mav0"), or an empty
// string when the shared data is not beside this checkout.
std::string eurocDataPath();

// The ORB sampling pattern table (".../orb-pattern-31/pairs.csv"), or an
// empty string when the shared data is not beside this checkout.
std::string orbPatternPath();

} // namespace velmora_test

#endif
