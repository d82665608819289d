#ifndef VELMORA_CORE_UTIL_BOUNDED_PROCESSING_QUEUE_HPP
#define VELMORA_CORE_UTIL_BOUNDED_PROCESSING_QUEUE_HPP

// Runs jobs one after another on a single background worker and bounds how
// far producers run ahead: at most N jobs are queued or running; submitting
// another waits until the oldest of them has finished. With N = 0 there is no
// worker and every job runs on the caller's thread.
//
// Each job's future sits in one of N slots used in rotation, so the job
// submitted N submissions earlier is the one a new submission waits for. The
// first slot is taken by a job that labels the worker thread with the queue's
// name; the owner's first job uses slot 1.
//
// A job's exception is raised again in the thread that next waits for it:
// the enqueue that reuses its slot, or the enqueue that submitted it with the
// wait flag. An enqueue that raises an earlier job's exception has not
// submitted its own job; the failed job's slot is freed, so the queue stays
// usable.
//
// Destruction lets the running job finish and drops the queued ones unrun.
// An owner that needs every job done submits one with the wait flag first.
// A job must not submit into its own queue.

#include "core/util/thread_pool.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace util {

class BoundedProcessingQueue {
public:
    BoundedProcessingQueue(size_t maxInFlight, const std::string &name);
    ~BoundedProcessingQueue();

    BoundedProcessingQueue(const BoundedProcessingQueue &) = delete;
    BoundedProcessingQueue &operator=(const BoundedProcessingQueue &) = delete;

    // Safe from any number of threads; a caller waiting for a busy slot holds
    // the queue's lock, so other producers queue up behind it. With `wait`
    // set, returns after this job (and so every earlier one) has run.
    void enqueue(const std::function<void()> &job, bool wait);

private:
    std::mutex mutex;
    std::vector<std::shared_ptr<Future>> slots;
    size_t position = 0;
    // Declared last so that it is destroyed first: the worker is joined
    // before the slots and the lock go away.
    std::unique_ptr<Processor> processor;
};

} // namespace util

#endif
