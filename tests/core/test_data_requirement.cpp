// Real-data tests skip when the shared data is missing, unless the
// environment requires the data (VELMORA_REQUIRE_DATA=1, as CI sets it).

#include "support/test_data.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace test_data_requirement {

namespace {

// The macro must leave this function when the path is missing, so the check sits in a void helper
// of its own. The failure after it is a marker: it is reported only if execution went past the
// check.
void requireData(const std::string &path) {
    VELMORA_REQUIRE_DATA_AT(path, "Sample data");
    ADD_FAILURE() << "reached with " << path;
}

struct Reported {
    testing::TestPartResult::Type type;
    std::string message;
};

// What the check reports for `path`, with VELMORA_REQUIRE_DATA set to
// `value` (unset for none).
std::vector<Reported> outcome(const std::string &path, const char *value) {
    const char *previous = std::getenv("VELMORA_REQUIRE_DATA");
    // Copied into a string because setenv and unsetenv may invalidate the pointer that getenv
    // returned.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    if (value) {
        setenv("VELMORA_REQUIRE_DATA", value, 1);
    } else {
        unsetenv("VELMORA_REQUIRE_DATA");
    }
    testing::TestPartResultArray results;
    {
        // While this object lives, results on this thread go into the array instead of failing the
        // running test. The inner block ends its life before the environment is restored and the
        // results are read.
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        requireData(path);
    }
    // An unset variable is put back as unset, not as an empty string, so later tests see the
    // environment they started with.
    if (saved) {
        setenv("VELMORA_REQUIRE_DATA", saved->c_str(), 1);
    } else {
        unsetenv("VELMORA_REQUIRE_DATA");
    }
    std::vector<Reported> reported;
    for (int i = 0; i < results.size(); ++i) {
        reported.push_back({results.GetTestPartResult(i).type(), results.GetTestPartResult(i).message()});
    }
    return reported;
}

TEST(TestDataRequirement, MissingDataSkipsUnlessRequired) {
    struct Case {
        const char *value;
        testing::TestPartResult::Type expected;
    };
    // Unset, "0" and the empty string all leave the data optional; of these values only "1" turns
    // the skip into a fatal failure.
    for (const Case &c : {Case{nullptr, testing::TestPartResult::kSkip}, Case{"0", testing::TestPartResult::kSkip},
             Case{"", testing::TestPartResult::kSkip}, Case{"1", testing::TestPartResult::kFatalFailure}}) {
        const std::vector<Reported> results = outcome("", c.value);
        // Exactly one result shows that the marker failure in requireData was not reached.
        ASSERT_EQ(results.size(), 1u) << (c.value ? c.value : "unset");
        EXPECT_EQ(results[0].type, c.expected) << (c.value ? c.value : "unset");
        EXPECT_NE(results[0].message.find("Sample data not found"), std::string::npos) << results[0].message;
    }
}

TEST(TestDataRequirement, PresentDataLetsTheTestRun) {
    for (const char *value : {static_cast<const char *>(nullptr), "1"}) {
        // Nothing here creates this folder: a non-empty path is enough for the check to pass, and
        // the single non-fatal failure is the marker.
        const std::vector<Reported> results = outcome("/some/folder", value);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].type, testing::TestPartResult::kNonFatalFailure);
        EXPECT_NE(results[0].message.find("reached with /some/folder"), std::string::npos);
    }
}

} // namespace

} // namespace test_data_requirement
