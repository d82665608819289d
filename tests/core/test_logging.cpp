/*
 * Pins the exact text that the logging helpers write to stderr. Warnings and debug notes are
 * captured in-process and compared whole, so prefixes, the two-space indent of continuation lines
 * and the final newline all count. Fatal paths abort, so they run as death tests that match a
 * regular expression against the child's stderr.
 */
#include "core/util/logging.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/log_capture.hpp"

namespace test_logging {

TEST(Logging, WarningRepeatsPrefixAndIndentsContinuationLines) {
    testing::internal::CaptureStderr();
    util::logWarn("first %d", 1);
    util::logWarn("Missing IMU samples.\nGaps in IMU data may cause frame drops.");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
        "Velmora WARN: first 1\n"
        "Velmora WARN: Missing IMU samples.\n"
        "Velmora WARN:   Gaps in IMU data may cause frame drops.\n");
}

TEST(Logging, WarningsAreWrittenWhole) {
    // Only fatal messages have the 255-character limit.
    const std::string longText(1000, 'w');
    const std::string secondLine(300, 'v');
    const auto log = velmora_test::captureOutput([&] {
        util::logWarn("%s", longText.c_str());
        util::logWarn("%s\n%s", longText.c_str(), secondLine.c_str());
        util::logWarnWithPrefix("Velmora SDK: WARN: ", "%s", longText.c_str());
    });
    EXPECT_EQ(log.err,
        "Velmora WARN: " + longText + "\n"
        "Velmora WARN: " + longText + "\n"
        "Velmora WARN:   " + secondLine + "\n"
        "Velmora SDK: WARN: " + longText + "\n");
    EXPECT_EQ(log.out, "");
}

TEST(Logging, DebugNotesFollowTheVerbosity) {
    // Only the first entry spells out the pair type; the element type is deduced from it, and the
    // braced entries convert to it. Levels 0 and 1 are silent, 2 and 3 print.
    const auto table = {std::pair<int, const char *>{0, ""}, {1, ""},
        {2, "Velmora DEBUG: note 7\nVelmora DEBUG:   second line\n"}, {3, "Velmora DEBUG: note 7\nVelmora DEBUG:   second line\n"}};
    for (const auto &[verbosity, expected] : table) {
        const auto log = velmora_test::captureOutput([] { util::logDebug("note %d\nsecond line", 7); }, verbosity);
        EXPECT_EQ(log.err, expected) << "verbosity " << verbosity;
        EXPECT_EQ(log.out, "");
    }
    // Warnings do not depend on it.
    const auto warning = velmora_test::captureOutput([] { util::logWarn("kept"); }, 0);
    EXPECT_EQ(warning.err, "Velmora WARN: kept\n");
    // The captures above ran at levels 0 to 3, yet level 1 must be in force once they have ended.
    EXPECT_EQ(util::logVerbosity(), 1);
}

TEST(Logging, FailedLookupThrowsOutOfRange) {
    EXPECT_THROW(util::throwInvalidSubscript(), std::out_of_range);
}

TEST(LoggingDeathTest, FatalWritesPrefixedMessageAndAborts) {
    EXPECT_DEATH(util::fatal("Allocator `%s` reached max capacity: %zu.", "frames", size_t(100)),
        "^Velmora ERROR: Allocator `frames` reached max capacity: 100\\.\n$");
}

TEST(LoggingDeathTest, FatalMessageIsCutAt255Characters) {
    std::string longText(400, 'a');
    // The limit counts the message without its prefix: of 400 characters exactly 255 remain, and
    // the newline still follows.
    EXPECT_DEATH(util::fatal("%s", longText.c_str()),
        "^Velmora ERROR: a{255}\n$");
}

TEST(LoggingDeathTest, FailedAssertionReportsLineNumber) {
    // The assertion must stay on the line directly below this one, or the expected number no
    // longer matches.
    int line = __LINE__ + 1;
    auto failing = [] { VELMORA_ASSERT(1 + 1 == 3); };
    EXPECT_DEATH(failing(), "Velmora ERROR: x:" + std::to_string(line) + "\n");
}

} // namespace test_logging
