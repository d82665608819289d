#include "core/util/child_process.hpp"

#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace test_child_process {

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

namespace {

// A child that writes far more to standard error than a pipe holds before
// its first output byte: reading the output must keep taking the errors, or
// both would wait for ever.
TEST(ChildProcess, ErrorsAreTakenBesideTheOutput) {
    ChildProcessOptions options = pipes(false, true);
    options.error = ChildStream::PIPE;
    auto child = ChildProcess::start(
        {"sh", "-c", "head -c 300000 /dev/zero | tr '\\000' e >&2; printf abc; printf late >&2"}, options);
    std::string errors;
    char output[3];
    ASSERT_EQ(child->readOutputAndErrors(output, sizeof(output), errors), 3u);
    EXPECT_EQ(std::string(output, 3), "abc");
    EXPECT_GE(errors.size(), 300000u);
    // The output has ended: the rest of the errors is read to their end.
    char more[1];
    EXPECT_EQ(child->readOutputAndErrors(more, sizeof(more), errors), 0u);
    EXPECT_EQ(errors.size(), 300004u);
    EXPECT_EQ(errors.substr(errors.size() - 4), "late");
    EXPECT_TRUE(child->wait().success());
}

// Reading what a child reports before its output: text comes as it is
// written; output that arrives first stops the wait without being taken
// (a child that writes far more than the pipe holds would otherwise wait on
// us while we wait on it); the end of standard error ends it.
TEST(ChildProcess, ErrorsBeforeTheOutputStopAtTheOutput) {
    using Wait = ChildProcess::ErrorWait;
    ChildProcessOptions options = pipes(false, true);
    options.error = ChildStream::PIPE;
    auto child = ChildProcess::start(
        {"sh", "-c", "printf 'said ' >&2; sleep 0.2; head -c 300000 /dev/zero; printf after >&2"}, options);
    std::string errors;
    ASSERT_EQ(child->readErrorsBeforeOutput(errors), Wait::TEXT);
    EXPECT_EQ(errors, "said ");
    ASSERT_EQ(child->readErrorsBeforeOutput(errors), Wait::OUTPUT_WAITING);
    EXPECT_EQ(errors, "said ");
    // The output is all still there.
    child->setOutputPipeCapacity(1 << 20);
    std::vector<char> output(300000);
    ASSERT_EQ(child->readOutputAndErrors(output.data(), output.size(), errors), output.size());
    char more[1];
    EXPECT_EQ(child->readOutputAndErrors(more, sizeof(more), errors), 0u);
    EXPECT_EQ(errors, "said after");
    EXPECT_EQ(child->readErrorsBeforeOutput(errors), Wait::ENDED);
    EXPECT_TRUE(child->wait().success());

    auto quiet = ChildProcess::start({"true"}, options);
    EXPECT_EQ(quiet->readErrorsBeforeOutput(errors), Wait::ENDED);
    auto unpiped = ChildProcess::start({"true"}, pipes(false, true));
    EXPECT_EQ(unpiped->readErrorsBeforeOutput(errors), Wait::ENDED);
}

// A child that takes no input and uses no processor time (stopped, or
// waiting on something else) gives the bounded write up; the wait that
// follows kills it instead of waiting for ever.
TEST(ChildProcess, StalledChildIsGivenUpAndKilled) {
    for (bool stopped : {false, true}) {
        auto child = ChildProcess::start({"sh", "-c", stopped ? "exec cat > /dev/null" : "exec sleep 600"},
            pipes(true, false));
        if (stopped) child->sendSignal(SIGSTOP);
        const std::vector<char> data(1 << 20, 'x');
        EXPECT_EQ(child->writeInputWithin(data.data(), data.size(), 0.2), util::WriteOutcome::STALLED) << stopped;
        bool stalled = false;
        const util::ExitStatus status = child->waitWhileProgressing(0.2, nullptr, &stalled);
        EXPECT_TRUE(stalled);
        EXPECT_TRUE(status.signaled);
        EXPECT_EQ(status.signal, SIGKILL);
        EXPECT_EQ(child->processorTicks(), -1) << "reaped";
    }
}

// Progress shown through the caller's mark keeps a write waiting; the stall
// counts from the last change.
TEST(ChildProcess, ProgressMarkKeepsABoundedWriteWaiting) {
    auto child = ChildProcess::start({"sleep", "600"}, pipes(true, false));
    int calls = 0;
    const std::function<std::int64_t()> mark = [&calls] { return calls < 20 ? ++calls : calls; };
    const std::vector<char> data(1 << 20, 'x');
    EXPECT_EQ(child->writeInputWithin(data.data(), data.size(), 0.1, mark), util::WriteOutcome::STALLED);
    EXPECT_EQ(calls, 20) << "the write went on while the mark changed";
    child->sendSignal(SIGKILL);
    EXPECT_TRUE(child->wait().signaled);
}

TEST(ChildProcess, BoundedWriteToAnExitedChildIsClosed) {
    // More than the pipe holds: the write meets the child's end either way.
    const std::vector<char> data(1 << 20, 'x');
    auto child = ChildProcess::start({"true"}, pipes(true, false));
    EXPECT_EQ(child->writeInputWithin(data.data(), data.size(), 600.0), util::WriteOutcome::CLOSED);
    EXPECT_TRUE(child->wait().success());
    auto reader = ChildProcess::start({"sh", "-c", "exec head -c 10 > /dev/null"}, pipes(true, false));
    EXPECT_EQ(reader->writeInputWithin(data.data(), data.size(), 600.0), util::WriteOutcome::CLOSED)
        << "a reader that goes away ends the write at once, whatever the bound";
    EXPECT_TRUE(reader->wait().success());
}

} // namespace

} // namespace test_child_process
