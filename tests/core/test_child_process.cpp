#include "core/util/child_process.hpp"

#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace {

using util::ChildProcess;
using util::ChildProcessError;
using util::ChildProcessOptions;
using util::ChildStream;

ChildProcessOptions pipes(bool input, bool output) {
    ChildProcessOptions options;
    if (input) options.input = ChildStream::PIPE;
    if (output) options.output = ChildStream::PIPE;
    return options;
}

TEST(ChildProcess, PipesCarryBytesBothWays) {
    auto cat = ChildProcess::start({"cat"}, pipes(true, true));
    const std::string text = "raw bytes \0 with a zero";
    ASSERT_TRUE(cat->writeInput(text.data(), text.size()));
    cat->closeInput();
    std::string back(text.size() + 8, '?');
    back.resize(cat->readOutput(back.data(), back.size()));
    EXPECT_EQ(back, text);
    EXPECT_TRUE(cat->wait().success());
}

struct StatusCase {
    const char *name;
    std::vector<std::string> command;
    bool exited;
    int code;
    bool signaled;
    int signal;
    std::string text;
};

class ChildExitStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(ChildExitStatus, IsReportedAsTheChildEnded) {
    const StatusCase &c = GetParam();
    const util::ExitStatus status = ChildProcess::start(c.command, ChildProcessOptions())->wait();
    EXPECT_EQ(status.exited, c.exited);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.signaled, c.signaled);
    EXPECT_EQ(status.signal, c.signal);
    EXPECT_EQ(status.success(), c.exited && c.code == 0);
    EXPECT_EQ(status.describe(), c.text);
}

INSTANTIATE_TEST_SUITE_P(ChildProcess, ChildExitStatus,
    testing::Values(StatusCase{"Success", {"true"}, true, 0, false, 0, "exit status 0"},
        StatusCase{"ExitCode", {"sh", "-c", "exit 3"}, true, 3, false, 0, "exit status 3"},
        StatusCase{"Killed", {"sh", "-c", "kill -9 $$"}, false, 0, true, 9, "signal 9 (SIGKILL)"}),
    [](const testing::TestParamInfo<StatusCase> &info) { return std::string(info.param.name); });

TEST(ChildProcess, RefusesWhatCannotStart) {
    try {
        ChildProcess::start({"velmora-no-such-program-4711"}, ChildProcessOptions());
        FAIL() << "no error";
    } catch (const ChildProcessError &error) {
        EXPECT_EQ(error.stage(), ChildProcessError::Stage::STARTING_PROGRAM);
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_THROW(ChildProcess::start({}, ChildProcessOptions()), std::invalid_argument);
    ChildProcessOptions errorPipe;
    errorPipe.error = ChildStream::PIPE;
    EXPECT_THROW(ChildProcess::start({"true"}, errorPipe), std::invalid_argument);
}

// Arguments reach the program as they are: nothing is expanded, split or run.
TEST(ChildProcess, ArgumentsAreNeverShellText) {
    const std::string folder = velmora_test::scratchFolder();
    const std::vector<std::string> arguments = {"a b", "$(touch " + folder + "/x)", "`touch " + folder + "/y`",
        "\"quoted\"", "-leading", "a:b", "; touch " + folder + "/z", "*"};
    std::vector<std::string> command = {"printf", "[%s]"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const util::CommandOutput result = util::runCommandCapturingOutput(command);
    std::string expected;
    for (const std::string &argument : arguments) expected += "[" + argument + "]";
    EXPECT_EQ(result.output, expected);
    EXPECT_TRUE(result.status.success());
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(ChildProcess, DiscardedErrorStreamStaysOutOfOurs) {
    testing::internal::CaptureStderr();
    const util::CommandOutput result =
        util::runCommandCapturingOutput({"sh", "-c", "echo out; echo err >&2; exit 2"}, ChildStream::NUL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(result.output, "out\n");
    EXPECT_EQ(result.status.code, 2);
}

bool sigpipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// A reader that went away makes writes fail; this process gets no SIGPIPE
// (the test would end if it did), and its signal handling is as before.
TEST(ChildProcess, WriteToExitedChildFailsWithoutSignal) {
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);
    ASSERT_EQ(before.sa_handler, SIG_DFL);
    sigset_t maskBefore;
    pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);

    auto child = ChildProcess::start({"true"}, pipes(true, false));
    util::ExitStatus status;
    ASSERT_TRUE(child->waitFor(10.0, &status));
    EXPECT_TRUE(status.success());
    const std::vector<char> picture(1 << 20, 7);
    EXPECT_FALSE(child->writeInput(picture.data(), picture.size()));
    EXPECT_FALSE(child->writeInput(picture.data(), 1));

    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
    sigset_t maskAfter;
    pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter);
    EXPECT_EQ(sigismember(&maskAfter, SIGPIPE), sigismember(&maskBefore, SIGPIPE));
    EXPECT_FALSE(sigpipePending());
    EXPECT_TRUE(child->wait().success());
}

// Our pipe ends must not leak into children started later: a second child
// holding the first one's write end would keep it from ever seeing the end of
// its input.
TEST(ChildProcess, PipeEndsDoNotLeakIntoOtherChildren) {
    ChildProcessOptions options = pipes(true, false);
    options.output = ChildStream::NUL;
    auto first = ChildProcess::start({"cat"}, options);
    auto second = ChildProcess::start({"cat"}, options);
    first->closeInput();
    util::ExitStatus status;
    EXPECT_TRUE(first->waitFor(10.0, &status)) << "the first child never saw the end of its input";
    second->closeInput();
    EXPECT_TRUE(second->wait().success());
}

TEST(ChildProcess, ReadsTheEndOfOutputAsAShortRead) {
    auto child = ChildProcess::start({"printf", "12345"}, pipes(false, true));
    char buffer[4];
    EXPECT_EQ(child->readOutput(buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "1234");
    EXPECT_EQ(child->readOutput(buffer, 4), 1u);
    EXPECT_EQ(child->readOutput(buffer, 4), 0u);
}

} // namespace
