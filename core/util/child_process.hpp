#ifndef VELMORA_CORE_UTIL_CHILD_PROCESS_HPP
#define VELMORA_CORE_UTIL_CHILD_PROCESS_HPP

// Child processes for the external tools (ffmpeg, ffprobe).
//
// A program is started from the search path with an argument list through
// posix_spawnp: no shell ever sees the arguments, so blanks, quotes, "$(...)"
// or backticks in a path are passed on literally. Each standard stream of the
// child is inherited, opened on /dev/null, or connected to this process by an
// anonymous pipe.
//
// Pipe ends are created close-on-exec, so a child started on another thread at
// the same moment never inherits them (an inherited write end would keep the
// reader from ever seeing the end of its input). Our copy of the child's end
// is closed right after the start, so a child that exits or closes its stream
// is seen as a failed write or the end of the output instead of a wait that
// never ends.
//
// Writing into a pipe whose reader is gone never raises SIGPIPE in this
// process: the signal is held back on the writing thread for the duration of
// the write and consumed if the write produced it. The process's signal
// dispositions are never changed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace util {

// How one standard stream of a child is connected.
enum class ChildStream {
    INHERIT, // the child shares this process's stream
    NUL,     // opened on /dev/null
    PIPE,    // an anonymous pipe to this process
};

// How a bounded write into the child's input ended.
enum class WriteOutcome {
    WRITTEN, // every byte went into the pipe
    CLOSED,  // the child no longer reads its input (it exited or closed it), or the write failed
    STALLED, // the child made no progress within the bound (see writeInputWithin)
};

struct ChildProcessOptions {
    ChildStream input = ChildStream::INHERIT;
    ChildStream output = ChildStream::INHERIT;
    ChildStream error = ChildStream::INHERIT;
    // Capacity asked for the input pipe in bytes; 0 keeps the system's
    // default (64 KiB). Best effort: the system may refuse a large one, and
    // then the pipe keeps the largest capacity an unprivileged process gets.
    std::size_t inputPipeCapacity = 0;
    // The same for the output pipe (a reader of large records wants one
    // that holds a whole record, so that the child is not stopped at every
    // 64 KiB).
    std::size_t outputPipeCapacity = 0;
};

// How a child ended.
struct ExitStatus {
    bool exited = false;   // ended through exit(); `code` is valid
    int code = 0;
    bool signaled = false; // ended by a signal; `signal` is valid
    int signal = 0;

    bool success() const { return exited && code == 0; }
    // "exit status 1", "signal 9 (Killed)", or "unknown status" when the
    // child was reaped elsewhere (SIGCHLD ignored by the host).
    std::string describe() const;
};

// Failure to start a child. `stage` tells a pipe that could not be made
// (resources exhausted) from a program that could not be run (not found,
// not executable).
class ChildProcessError : public std::system_error {
public:
    enum class Stage { CREATING_PIPE, STARTING_PROGRAM };
    ChildProcessError(Stage stage, int error, const std::string &what);
    Stage stage() const { return stage_; }

private:
    Stage stage_;
};

class ChildProcess {
public:
    // Starts arguments[0] (looked up on the search path when it holds no
    // '/') with the whole list as its argument vector. The child starts with
    // no blocked signals and the default action for SIGPIPE. Throws
    // ChildProcessError when a pipe cannot be made or the program cannot be
    // started, and std::invalid_argument for an empty list.
    static std::unique_ptr<ChildProcess> start(
        const std::vector<std::string> &arguments, const ChildProcessOptions &options);

    // Closes our pipe ends, then waits for the child to end (a child still
    // writing its output gets SIGPIPE, one still reading sees the end of its
    // input).
    ~ChildProcess();

    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const;

    // Writes every byte into the child's standard input, waiting while the
    // pipe is full. False when the child no longer reads its input (it
    // exited or closed the stream), when another write error occurs, or when
    // there is no input pipe; nothing is retried after that.
    bool writeInput(const void *data, std::size_t size);

    // As writeInput, but gives up (STALLED) when for `stallSeconds` the
    // child takes no byte, uses no processor time and `progressMark` (when
    // given) keeps its value: a stopped or hung child then costs the caller
    // that long once instead of forever. A child that is only slow (busy
    // encoding) keeps the write waiting. A picture cut short by CLOSED or
    // STALLED is partly in the pipe: nothing more should be written.
    WriteOutcome writeInputWithin(const void *data, std::size_t size, double stallSeconds,
        const std::function<std::int64_t()> &progressMark = nullptr);

    // Reads until `size` bytes arrived or the child's output ended; returns
    // the number of bytes read (less than size only at the end or on error).
    std::size_t readOutput(void *data, std::size_t size);

    // As readOutput, for a child whose standard error is a PIPE: whatever it
    // writes there meanwhile is appended to errorText, so that a child with
    // much to say never blocks on it. Once the output part is complete, what
    // is already waiting on standard error is taken as well (without
    // waiting for more); when the output has ended, standard error is read
    // to its end.
    std::size_t readOutputAndErrors(void *data, std::size_t size, std::string &errorText);

    // What a wait on the child's standard error (a PIPE) found.
    enum class ErrorWait {
        TEXT,           // text arrived; it was appended
        OUTPUT_WAITING, // standard output has bytes (or its end) waiting: nothing was read
        ENDED,          // standard error ended, or there is no such pipe
    };
    // Waits until the child writes to standard error, or until its standard
    // output can be read. A caller that reads what a child reports before its
    // output begins (a decoder's description of its input) thereby never
    // waits on a child that is itself stopped on a full output pipe.
    ErrorWait readErrorsBeforeOutput(std::string &errorText);

    // Asks for this capacity of the output pipe (as outputPipeCapacity, for
    // a size learned only after the start). Best effort.
    void setOutputPipeCapacity(std::size_t bytes);

    // Closes our end of the input pipe: the child sees the end of its input.
    void closeInput();
    // Closes our end of the output pipe.
    void closeOutput();

    // Closes both pipe ends and waits for the child to end. Later calls give
    // the same status.
    ExitStatus wait();

    // Waits at most `timeoutSeconds` for the child to end, without closing
    // anything. True with the status when it ended.
    bool waitFor(double timeoutSeconds, ExitStatus *status);

    // Closes both pipe ends and waits for the child to end for as long as it
    // makes progress (uses processor time, or changes `progressMark` when
    // given). A child without progress for `stallSeconds` is killed
    // (SIGKILL) and reaped; *stalled then tells so.
    ExitStatus waitWhileProgressing(
        double stallSeconds, const std::function<std::int64_t()> &progressMark, bool *stalled);

    // Processor time the child has used so far, all its threads, in clock
    // ticks; -1 when it is unknown (the child was reaped, or no /proc).
    std::int64_t processorTicks() const;

    // Sends the signal to the child unless it was reaped already.
    void sendSignal(int signal);

private:
    ChildProcess();
    struct State;
    std::unique_ptr<State> state_;
};

// The result of a command run to its end.
struct CommandOutput {
    ExitStatus status;
    std::string output; // everything the child wrote to standard output
};

// Runs the command with standard input on /dev/null and standard error as
// given (NUL or INHERIT), collects its standard output and waits for it.
// Throws ChildProcessError as ChildProcess::start does.
CommandOutput runCommandCapturingOutput(
    const std::vector<std::string> &arguments, ChildStream error = ChildStream::NUL);

} // namespace util

#endif
