#include "core/util/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace util {
namespace {

// Larger pipes would pin kernel memory for little gain: one picture of a
// 4K RGBA stream fits.
constexpr std::size_t kMaxPipeCapacity = std::size_t(64) << 20;

void closeQuietly(int &fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Moves a descriptor off 0, 1 and 2, keeping it close-on-exec, so that
// redirecting the child's standard streams can never land on it (with a host
// that closed its own standard streams, pipe2 hands out those numbers).
int awayFromStandardStreams(int fd) {
    if (fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

std::size_t systemPipeMaxSize() {
    std::ifstream in("/proc/sys/fs/pipe-max-size");
    std::size_t value = 0;
    if (!(in >> value)) return 0;
    return value;
}

void setPipeCapacity(int fd, std::size_t wanted) {
    wanted = std::min(wanted, kMaxPipeCapacity);
    if (wanted <= 0) return;
    if (::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(wanted)) >= 0) return;
    // Unprivileged processes are limited to pipe-max-size.
    const std::size_t limit = std::min(systemPipeMaxSize(), wanted);
    if (limit > 0) ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(limit));
}

ExitStatus statusFromWait(int status) {
    ExitStatus result;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signaled = true;
        result.signal = WTERMSIG(status);
    }
    return result;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor ticks (user + system, every thread) of a process, from
// /proc/<pid>/stat; -1 when it cannot be read.
std::int64_t readProcessorTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return -1;
    // The name (field 2) is in parentheses and may hold blanks; the fields
    // after its last ')' are the state (3) ... utime (14), stime (15).
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    std::int64_t utime = -1;
    std::int64_t stime = -1;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::strtoll(field.c_str(), nullptr, 10);
        if (index == 15) stime = std::strtoll(field.c_str(), nullptr, 10);
    }
    if (utime < 0 || stime < 0) return -1;
    return utime + stime;
}

// Watches a child for signs of life: its processor time and the caller's
// progress mark. stalledFor() is the time since the last sign.
class ProgressWatch {
public:
    ProgressWatch(pid_t pid, const std::function<std::int64_t()> &mark)
        : pid_(pid), mark_(mark), ticks_(readProcessorTicks(pid)), markValue_(mark ? mark() : 0),
          since_(std::chrono::steady_clock::now()) {}

    void sawProgress() { since_ = std::chrono::steady_clock::now(); }

    double stalledFor() {
        const std::int64_t ticks = readProcessorTicks(pid_);
        const std::int64_t markValue = mark_ ? mark_() : 0;
        if (ticks != ticks_ || markValue != markValue_) {
            ticks_ = ticks;
            markValue_ = markValue;
            sawProgress();
        }
        return secondsSince(since_);
    }

private:
    pid_t pid_;
    const std::function<std::int64_t()> &mark_;
    std::int64_t ticks_;
    std::int64_t markValue_;
    std::chrono::steady_clock::time_point since_;
};

// How often a waiting write or wait looks for signs of life.
constexpr double kProgressPollSeconds = 0.05;
// A child whose output ended gets this long to finish its error output.
constexpr int kErrorDrainMilliseconds = 1000;

// Writes everything into the (non-blocking) pipe, with SIGPIPE held back on
// this thread only. A SIGPIPE that our write raised is consumed before the
// old mask returns; one that was already pending (someone else's) is left
// alone. stallSeconds below 0: no bound.
WriteOutcome writeWithoutSigpipe(int fd, const std::uint8_t *data, std::size_t size, pid_t pid,
    double stallSeconds, const std::function<std::int64_t()> &progressMark) {
    sigset_t pipeOnly;
    sigset_t previousMask;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previousMask);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;

    std::optional<ProgressWatch> watch;
    if (stallSeconds >= 0) watch.emplace(pid, progressMark);
    WriteOutcome outcome = WriteOutcome::WRITTEN;
    bool brokenPipe = false;
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
            if (watch) watch->sawProgress();
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd waitFor{fd, POLLOUT, 0};
            const int timeout = watch ? static_cast<int>(kProgressPollSeconds * 1000) : -1;
            if (::poll(&waitFor, 1, timeout) < 0 && errno != EINTR) {
                outcome = WriteOutcome::CLOSED;
                break;
            }
            if (watch && waitFor.revents == 0 && watch->stalledFor() >= stallSeconds) {
                outcome = WriteOutcome::STALLED;
                break;
            }
            continue;
        }
        brokenPipe = written < 0 && errno == EPIPE;
        outcome = WriteOutcome::CLOSED;
        break;
    }
    if (brokenPipe && !pendingBefore) {
        const timespec noWait{0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    return outcome;
}

// Appends what is waiting on fd to text; false at its end (or an error).
bool readAvailable(int fd, std::string &text) {
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        text.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
}

} // namespace

std::string ExitStatus::describe() const {
    if (exited) return "exit status " + std::to_string(code);
    if (signaled) {
        const char *name = sigabbrev_np(signal);
        return "signal " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : std::string());
    }
    return "unknown status";
}

ChildProcessError::ChildProcessError(Stage stage, int error, const std::string &what)
    : std::system_error(error, std::generic_category(), what), stage_(stage) {}

struct ChildProcess::State {
    pid_t pid = -1;
    int inputFd = -1;  // our write end of the child's standard input
    int outputFd = -1; // our read end of the child's standard output
    int errorFd = -1;  // our read end of the child's standard error
    bool reaped = false;
    ExitStatus status;
};

ChildProcess::ChildProcess() : state_(new State) {}

ChildProcess::~ChildProcess() { wait(); }

pid_t ChildProcess::pid() const { return state_->pid; }

std::unique_ptr<ChildProcess> ChildProcess::start(
    const std::vector<std::string> &arguments, const ChildProcessOptions &options) {
    if (arguments.empty()) throw std::invalid_argument("ChildProcess::start: empty argument list");

    // Our ends, and the child's ends that we close after the start.
    int inputPipe[2] = {-1, -1};
    int outputPipe[2] = {-1, -1};
    int errorPipe[2] = {-1, -1};
    auto closeAll = [&] {
        for (int *fd : {&inputPipe[0], &inputPipe[1], &outputPipe[0], &outputPipe[1], &errorPipe[0], &errorPipe[1]}) {
            closeQuietly(*fd);
        }
    };
    auto makePipe = [&](int (&fds)[2]) {
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            const int error = errno;
            closeAll();
            throw ChildProcessError(ChildProcessError::Stage::CREATING_PIPE, error, "cannot create a pipe");
        }
        for (int &fd : fds) {
            fd = awayFromStandardStreams(fd);
            if (fd < 0) {
                const int error = errno;
                closeAll();
                throw ChildProcessError(ChildProcessError::Stage::CREATING_PIPE, error, "cannot create a pipe");
            }
        }
    };
    if (options.input == ChildStream::PIPE) {
        makePipe(inputPipe);
        setPipeCapacity(inputPipe[1], options.inputPipeCapacity);
        // Our end only (the child's end is another open file): writes wait
        // in poll, where a bounded write can watch the child.
        ::fcntl(inputPipe[1], F_SETFL, ::fcntl(inputPipe[1], F_GETFL) | O_NONBLOCK);
    }
    if (options.output == ChildStream::PIPE) {
        makePipe(outputPipe);
        setPipeCapacity(outputPipe[0], options.outputPipeCapacity);
    }
    if (options.error == ChildStream::PIPE) makePipe(errorPipe);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);

    int setupError = 0;
    auto check = [&](int result) {
        if (result != 0 && setupError == 0) setupError = result;
    };
    // dup2 onto the standard descriptors clears close-on-exec for the copy
    // only; the originals disappear at exec.
    auto connect = [&](ChildStream how, int target, int pipeEnd, int nullFlags) {
        if (how == ChildStream::PIPE) check(posix_spawn_file_actions_adddup2(&actions, pipeEnd, target));
        if (how == ChildStream::NUL)
            check(posix_spawn_file_actions_addopen(&actions, target, "/dev/null", nullFlags, 0));
    };
    connect(options.input, STDIN_FILENO, inputPipe[0], O_RDONLY);
    connect(options.output, STDOUT_FILENO, outputPipe[1], O_WRONLY);
    connect(options.error, STDERR_FILENO, errorPipe[1], O_WRONLY);

    // The child must not inherit the caller's blocked signals, nor a SIGPIPE
    // that the host ignores: a decoder whose reader went away should end.
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t defaultSignals;
    sigemptyset(&defaultSignals);
    sigaddset(&defaultSignals, SIGPIPE);
    check(posix_spawnattr_setsigmask(&attributes, &noSignals));
    check(posix_spawnattr_setsigdefault(&attributes, &defaultSignals));
    check(posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    std::vector<std::string> copies(arguments);
    std::vector<char *> argv;
    argv.reserve(copies.size() + 1);
    for (std::string &argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t child = -1;
    int spawned = setupError;
    if (spawned == 0) spawned = posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    // The child holds its own copies now; keeping ours would hide its end.
    closeQuietly(inputPipe[0]);
    closeQuietly(outputPipe[1]);
    closeQuietly(errorPipe[1]);
    if (spawned != 0) {
        closeAll();
        throw ChildProcessError(ChildProcessError::Stage::STARTING_PROGRAM, spawned,
            "cannot start `" + arguments.front() + "`");
    }

    std::unique_ptr<ChildProcess> process(new ChildProcess());
    process->state_->pid = child;
    process->state_->inputFd = inputPipe[1];
    process->state_->outputFd = outputPipe[0];
    process->state_->errorFd = errorPipe[0];
    return process;
}

bool ChildProcess::writeInput(const void *data, std::size_t size) {
    if (state_->inputFd < 0) return false;
    return writeWithoutSigpipe(state_->inputFd, static_cast<const std::uint8_t *>(data), size, state_->pid, -1,
               nullptr) == WriteOutcome::WRITTEN;
}

WriteOutcome ChildProcess::writeInputWithin(const void *data, std::size_t size, double stallSeconds,
    const std::function<std::int64_t()> &progressMark) {
    if (state_->inputFd < 0) return WriteOutcome::CLOSED;
    return writeWithoutSigpipe(state_->inputFd, static_cast<const std::uint8_t *>(data), size, state_->pid,
        std::max(0.0, stallSeconds), progressMark);
}

std::size_t ChildProcess::readOutput(void *data, std::size_t size) {
    if (state_->outputFd < 0) return 0;
    auto *bytes = static_cast<std::uint8_t *>(data);
    std::size_t total = 0;
    while (total < size) {
        const ssize_t got = ::read(state_->outputFd, bytes + total, size - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
    }
    return total;
}

std::size_t ChildProcess::readOutputAndErrors(void *data, std::size_t size, std::string &errorText) {
    auto *bytes = static_cast<std::uint8_t *>(data);
    std::size_t total = 0;
    bool outputEnded = state_->outputFd < 0;
    while (total < size && !outputEnded) {
        pollfd fds[2] = {{state_->outputFd, POLLIN, 0}, {state_->errorFd, POLLIN, 0}};
        const nfds_t count = state_->errorFd >= 0 ? 2 : 1;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (count == 2 && fds[1].revents != 0 && !readAvailable(state_->errorFd, errorText)) {
            closeQuietly(state_->errorFd);
        }
        if (fds[0].revents != 0) {
            const ssize_t got = ::read(state_->outputFd, bytes + total, size - total);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) outputEnded = true;
            if (got > 0) total += static_cast<std::size_t>(got);
        }
    }
    // Complete: what is already waiting. Ended: the rest, while it comes.
    const int wait = total == size ? 0 : kErrorDrainMilliseconds;
    while (state_->errorFd >= 0) {
        pollfd errors{state_->errorFd, POLLIN, 0};
        const int ready = ::poll(&errors, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        if (!readAvailable(state_->errorFd, errorText)) closeQuietly(state_->errorFd);
    }
    return total;
}

ChildProcess::ErrorWait ChildProcess::readErrorsBeforeOutput(std::string &errorText) {
    while (state_->errorFd >= 0) {
        pollfd fds[2] = {{state_->errorFd, POLLIN, 0}, {state_->outputFd, POLLIN, 0}};
        const nfds_t count = state_->outputFd >= 0 ? 2 : 1;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Standard error first: text written before the output counts.
        if (fds[0].revents != 0) {
            if (readAvailable(state_->errorFd, errorText)) return ErrorWait::TEXT;
            closeQuietly(state_->errorFd);
            break;
        }
        if (count == 2 && fds[1].revents != 0) return ErrorWait::OUTPUT_WAITING;
    }
    return ErrorWait::ENDED;
}

void ChildProcess::setOutputPipeCapacity(std::size_t bytes) {
    if (state_->outputFd >= 0) setPipeCapacity(state_->outputFd, bytes);
}

void ChildProcess::closeInput() { closeQuietly(state_->inputFd); }

void ChildProcess::closeOutput() { closeQuietly(state_->outputFd); }

ExitStatus ChildProcess::wait() {
    closeInput();
    closeOutput();
    closeQuietly(state_->errorFd);
    if (state_->reaped || state_->pid < 0) return state_->status;
    int status = 0;
    pid_t result;
    while ((result = ::waitpid(state_->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    state_->reaped = true;
    // ECHILD: the host ignores SIGCHLD and the system reaped the child.
    if (result == state_->pid) state_->status = statusFromWait(status);
    return state_->status;
}

bool ChildProcess::waitFor(double timeoutSeconds, ExitStatus *status) {
    if (!state_->reaped && state_->pid >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        while (true) {
            int raw = 0;
            const pid_t result = ::waitpid(state_->pid, &raw, WNOHANG);
            if (result == state_->pid) {
                state_->reaped = true;
                state_->status = statusFromWait(raw);
                break;
            }
            if (result < 0 && errno != EINTR) {
                state_->reaped = true; // ECHILD: reaped elsewhere, status unknown
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (status) *status = state_->status;
    return true;
}

ExitStatus ChildProcess::waitWhileProgressing(
    double stallSeconds, const std::function<std::int64_t()> &progressMark, bool *stalled) {
    if (stalled) *stalled = false;
    closeInput();
    closeOutput();
    closeQuietly(state_->errorFd);
    if (state_->reaped || state_->pid < 0) return state_->status;
    ProgressWatch watch(state_->pid, progressMark);
    ExitStatus status;
    while (!waitFor(kProgressPollSeconds, &status)) {
        if (watch.stalledFor() < stallSeconds) continue;
        sendSignal(SIGKILL);
        if (stalled) *stalled = true;
        return wait();
    }
    return status;
}

std::int64_t ChildProcess::processorTicks() const {
    if (state_->reaped || state_->pid < 0) return -1;
    return readProcessorTicks(state_->pid);
}

void ChildProcess::sendSignal(int signal) {
    if (!state_->reaped && state_->pid > 0) ::kill(state_->pid, signal);
}

CommandOutput runCommandCapturingOutput(const std::vector<std::string> &arguments, ChildStream error) {
    ChildProcessOptions options;
    options.input = ChildStream::NUL;
    options.output = ChildStream::PIPE;
    options.error = error;
    std::unique_ptr<ChildProcess> child = ChildProcess::start(arguments, options);
    CommandOutput result;
    char buffer[4096];
    while (true) {
        const std::size_t got = child->readOutput(buffer, sizeof(buffer));
        result.output.append(buffer, got);
        if (got < sizeof(buffer)) break;
    }
    result.status = child->wait();
    return result;
}

} // namespace util
