#include "core/util/logging.hpp"

#include <gtest/gtest.h>

#include <string>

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

TEST(LoggingDeathTest, FatalWritesPrefixedMessageAndAborts) {
    EXPECT_DEATH(util::fatal("Allocator `%s` reached max capacity: %zu.", "frames", size_t(100)),
        "^Velmora ERROR: Allocator `frames` reached max capacity: 100\\.\n$");
}

TEST(LoggingDeathTest, FatalMessageIsCutAt255Characters) {
    std::string longText(400, 'a');
    EXPECT_DEATH(util::fatal("%s", longText.c_str()),
        "^Velmora ERROR: a{255}\n$");
}

TEST(LoggingDeathTest, FailedAssertionReportsLineNumber) {
    int line = __LINE__ + 1;
    auto failing = [] { VELMORA_ASSERT(1 + 1 == 3); };
    EXPECT_DEATH(failing(), "Velmora ERROR: x:" + std::to_string(line) + "\n");
}
