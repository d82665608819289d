/*
 * Exercises the command probe and the CPU affinity setter against the real system. The probe tests
 * run it with present, failing and missing programs, then check that odd names start nothing and
 * that child output stays hidden. Affinity belongs to a thread, so those tests do their work
 * inside onOwnThread and compare masks read by currentAffinity before and after the call.
 */
#include "core/util/process_utils.hpp"

#include "support/video_tools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace test_process_utils {

namespace {

using velmora_test::onSearchPath;

TEST(ProcessUtils, FindsInstalledFfmpeg) {
    if (!onSearchPath("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    EXPECT_TRUE(util::isCommandAvailable("ffmpeg"));
}

struct ProbeCase {
    std::string tool;
    bool available;
};

class CommandProbe : public testing::TestWithParam<ProbeCase> {};

TEST_P(CommandProbe, ReportsExitStatusZero) {
    EXPECT_EQ(util::isCommandAvailable(GetParam().tool), GetParam().available);
}

// Being found is not enough: false exists as a program but exits with a non-zero status, so it
// counts as unavailable.
INSTANTIATE_TEST_SUITE_P(ProcessUtils, CommandProbe,
    testing::Values(ProbeCase{"true", true}, ProbeCase{"false", false},
        ProbeCase{"velmora-no-such-tool-4711", false}, ProbeCase{"", false},
        ProbeCase{"/nonexistent/ffmpeg", false}));

// Names carrying shell syntax are program names, never shell text: nothing
// runs and no file appears.
TEST(ProcessUtils, ShellSyntaxInToolNameRunsNothing) {
    // mkdtemp replaces the six trailing X characters in place, so the string must be writable and
    // must end with them.
    std::string pattern = testing::TempDir() + "velmora_probe_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string dir = pattern;
    const std::string marker = dir + "/marker";
    const std::string names[] = {
        "ffmpeg; touch " + marker,
        "true && touch " + marker,
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "ffmpeg > " + marker,
        "true | tee " + marker,
        "touch " + marker + " #",
    };
    for (const std::string &name : names) {
        EXPECT_FALSE(util::isCommandAvailable(name)) << name;
        // Checked after each name, so that a failure message points to the one that created the
        // marker.
        EXPECT_NE(::access(marker.c_str(), F_OK), 0) << name;
    }
    // The folder must still be empty (no redirection target either).
    DIR *folder = ::opendir(dir.c_str());
    ASSERT_NE(folder, nullptr);
    int entries = 0;
    while (dirent *entry = ::readdir(folder)) {
        // readdir also returns the folder itself and its parent, which an empty folder still
        // lists.
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") ++entries;
    }
    ::closedir(folder);
    // The rmdir that follows removes only an empty folder, so stray files would stay behind for
    // inspection.
    EXPECT_EQ(entries, 0);
    ::rmdir(dir.c_str());
}

TEST(ProcessUtils, ProbeOutputDoesNotReachOurStreams) {
    if (!onSearchPath("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    // The capture redirects the file descriptors themselves, so it also catches output from a
    // child process that inherited them.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    util::isCommandAvailable("ffmpeg");
    util::isCommandAvailable("ls"); // "ls -version" fails and complains on stderr
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Runs f on a fresh thread so that the test process keeps its own binding.
template <class F> void onOwnThread(F f) {
    // Joining before the return keeps objects captured by reference alive while f runs. An
    // exception that left f would end the whole process through std::terminate.
    std::thread thread(f);
    thread.join();
}

cpu_set_t currentAffinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Asks about the calling thread, so inside onOwnThread this is the worker's mask, which Linux
    // copies from the creating thread.
    pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
    return set;
}

TEST(ProcessUtils, SetCpuAffinityBindsCallingThread) {
    const cpu_set_t allowed = currentAffinity();
    int first = -1;
    // CPU 0 may be outside the allowed set, for example in a container. With CPUs 2 and 3 allowed,
    // the loop stops with first = 2.
    for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) first = cpu;
    }
    ASSERT_GE(first, 0);
    onOwnThread([&] {
        util::setCpuAffinity(std::to_string(first));
        const cpu_set_t bound = currentAffinity();
        EXPECT_EQ(CPU_COUNT(&bound), 1);
        EXPECT_TRUE(CPU_ISSET(first, &bound));
    });
}

TEST(ProcessUtils, SetCpuAffinityWithEmptyOrUnusableListChangesNothing) {
    onOwnThread([] {
        const cpu_set_t before = currentAffinity();
        util::setCpuAffinity("");
        cpu_set_t after = currentAffinity();
        EXPECT_TRUE(CPU_EQUAL(&before, &after));

        testing::internal::CaptureStderr();
        // CPU 0 is an ordinary number, but one bad entry must keep the whole list from being
        // applied.
        util::setCpuAffinity("0,-1");
        util::setCpuAffinity("100000");
        const std::string warnings = testing::internal::GetCapturedStderr();
        // Searches for a substring because the capture covers both calls, so other text may
        // follow.
        EXPECT_NE(warnings.find("Velmora WARN: CPU -1 in the CPU affinity list `0,-1` does not exist."),
            std::string::npos);
        after = currentAffinity();
        EXPECT_TRUE(CPU_EQUAL(&before, &after));
    });
}

TEST(ProcessUtils, SetCpuAffinityLetsConversionErrorsPass) {
    onOwnThread([] {
        EXPECT_THROW(util::setCpuAffinity("a"), std::invalid_argument);
        EXPECT_THROW(util::setCpuAffinity("0,,1"), std::invalid_argument);
        // The value exceeds the 32-bit int maximum of 2147483647, hence a range error rather than
        // a syntax error.
        EXPECT_THROW(util::setCpuAffinity("99999999999"), std::out_of_range);
    });
}

} // namespace

} // namespace test_process_utils
