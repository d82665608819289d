#ifndef VELMORA_TESTS_SUPPORT_DATA_PATHS_HPP
#define VELMORA_TESTS_SUPPORT_DATA_PATHS_HPP

// Where the shared test data lies beside the checkout. Free of GoogleTest so
// that benchmarks use the same lookup as the tests.

#include <functional>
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

// The folder that keeps the tests' generated data between runs (rendered
// clips here, the pytest suite's samples beside them): one per machine, so
// that a clean clone of a commit that another clone already tested renders
// nothing again. $VELMORA_TEST_CACHE_DIR when set, where an empty value
// means `buildTreeFolder`; otherwise `buildTreeFolder` when CCACHE_DISABLE is
// set (a cold run stays cold), else ${XDG_CACHE_HOME:-$HOME/.cache}/
// velmora-tests. `environment` reads a variable (null when unset); the same
// rule as tests/python/sample_cache.py.
std::string testCacheFolder(const std::function<const char *(const char *)> &environment,
    const std::string &buildTreeFolder);

} // namespace velmora_test

#endif
