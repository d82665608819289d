#ifndef VELMORA_CORE_UTIL_THREAD_POOL_HPP
#define VELMORA_CORE_UTIL_THREAD_POOL_HPP

// Worker threads that run submitted tasks, and futures to wait for them.
//
// `Processor::create(n)` starts n workers that take tasks from one
// first-in, first-out queue; with one worker (the only size the engine uses)
// tasks run strictly one after another in submission order. Each submission
// returns a `Future` that becomes ready once its task has returned.
//
// A task that throws ends only that task: the exception is kept in its future
// and raised again by every `Future::wait`. Destroying the processor lets the
// running tasks finish, drops the queued ones without running them and joins
// the workers; the future of a dropped task becomes ready with
// std::future_error(std::future_errc::broken_promise), so nobody waiting on it
// hangs.

#include <functional>
#include <memory>

namespace util {

class Future {
public:
    class State {
    public:
        virtual ~State();
        // Blocks until the task has run; rethrows the task's exception, or
        // the broken-promise error when the task was dropped unrun.
        virtual void wait() const = 0;

        // A new state whose task has not run yet. Only the processor can make
        // it ready.
        static std::shared_ptr<State> create();
    };

    explicit Future(std::shared_ptr<State> state);

    // Safe from any thread and any number of times, also on copies that
    // share the same task; returns at once when the task already ran.
    void wait() const;

private:
    std::shared_ptr<State> state;
};

class Processor {
public:
    virtual ~Processor();

    // Queues a copy of the task and returns at once; never refuses.
    virtual Future enqueue(const std::function<void()> &task) = 0;

    // Starts `workerCount` threads before returning (at least one; fewer is
    // fatal). Throws std::system_error when a thread cannot be started.
    // Must not be destroyed from one of its own tasks (fatal).
    static std::unique_ptr<Processor> create(int workerCount);
};

} // namespace util

#endif
