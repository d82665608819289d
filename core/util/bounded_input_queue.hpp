#ifndef VELMORA_CORE_UTIL_BOUNDED_INPUT_QUEUE_HPP
#define VELMORA_CORE_UTIL_BOUNDED_INPUT_QUEUE_HPP

// Produces items ahead of their use on a background worker: keeps up to N
// items in production and hands out the oldest once it is complete (video
// frames decoded ahead, for one). With N = 0 every item is produced on the
// consumer's thread, one call ahead.
//
// Items come from a named pool and go back to it when the consumer drops
// them; the producer overwrites a reused item. A producer that returns false
// has the failure handler applied to that item, which is still handed out in
// its turn (an empty bitmap at the end of a video).
//
// `next` must be called by one consumer thread at a time. There is no reset:
// build a new queue to start over. Destruction lets the running production
// job finish and drops the queued ones.

#include "core/util/allocator.hpp"
#include "core/util/bounded_processing_queue.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace util {

template <class T>
class BoundedInputQueue {
public:
    using Producer = std::function<bool(T &)>;
    using FailureHandler = std::function<void(T &)>;
    using ItemFactory = typename Allocator<T>::Factory;

    BoundedInputQueue(size_t maxInFlight, Producer producer, FailureHandler failureHandler,
        ItemFactory itemFactory, const std::string &name)
        : producer(std::move(producer)),
          failureHandler(std::move(failureHandler)),
          pool(std::move(itemFactory), name, std::max<size_t>(maxInFlight, 1)),
          ringSize(std::max<size_t>(maxInFlight, 1)),
          processingQueue(maxInFlight, name) {}

    BoundedInputQueue(const BoundedInputQueue &) = delete;
    BoundedInputQueue &operator=(const BoundedInputQueue &) = delete;

    // The next item in production order, complete. Every call starts exactly
    // one job, in the processing-queue slot that produced the returned item,
    // so submitting it first waits for that item to be done.
    //
    // A producer that throws: the exception reaches the consumer once,
    // through the call that waits for that job (with N = 0, the call that
    // runs it), and production goes on with the following calls.
    std::shared_ptr<T> next() {
        if (ring.empty()) {
            ring.reserve(ringSize);
            for (size_t i = 0; i < ringSize; ++i) {
                ring.push_back(pool.next());
                startJob(ring.back());
            }
        }
        std::shared_ptr<T> result = ring[readIndex];
        std::shared_ptr<T> fresh = pool.next();
        startJob(fresh);
        ring[readIndex] = std::move(fresh);
        readIndex = (readIndex + 1) % ring.size();
        return result;
    }

private:
    void startJob(std::shared_ptr<T> item) {
        processingQueue.enqueue(
            [this, item = std::move(item)] {
                if (!producer(*item)) failureHandler(*item);
            },
            false);
    }

    Producer producer;
    FailureHandler failureHandler;
    Allocator<T> pool;
    size_t ringSize;
    std::vector<std::shared_ptr<T>> ring;
    size_t readIndex = 0;
    // Declared last so that it is destroyed first: the running job still
    // calls the producer and the failure handler.
    BoundedProcessingQueue processingQueue;
};

} // namespace util

#endif
