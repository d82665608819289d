#ifndef VELMORA_TESTS_SUPPORT_SYNC_GATE_HPP
#define VELMORA_TESTS_SUPPORT_SYNC_GATE_HPP

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

namespace velmora_test {

// A one-shot signal between threads.
struct Gate {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    void open() { promise.set_value(); }
    void pass() const { future.wait(); }
};

// The calling thread's kernel id, as /proc lists it.
inline pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Waits until thread `tid` of this process sleeps in a blocking call (state S
// or D in /proc). A test that must know a thread has reached a call that
// blocks (a full queue, a destructor joining its workers) waits for this
// instead of sleeping for a guessed time, which passes vacuously when the
// machine is slow. False when the thread is not asleep within 10 s or has
// ended.
inline bool waitUntilBlocked(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        if (!in) return false;
        const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // "tid (name) state ...": the name may hold blanks and parentheses.
        const std::size_t end = stat.rfind(')');
        if (end == std::string::npos || end + 2 >= stat.size()) return false;
        const char state = stat[end + 2];
        if (state == 'S' || state == 'D') return true;
        std::this_thread::yield();
    }
    return false;
}

// Waits until `condition` holds, polling every millisecond. The 60 s deadline
// guards against a hang only: a test must not depend on how long it takes.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace velmora_test

#endif
