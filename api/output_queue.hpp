#ifndef VELMORA_API_OUTPUT_QUEUE_HPP
#define VELMORA_API_OUTPUT_QUEUE_HPP

// Bounded first-in, first-out queue between one producer side and one
// consumer thread of the output processor. A ring of preallocated slots:
// pushing and popping move one entry and allocate nothing.
//
// When full, a push either discards the oldest entry (drop-oldest) or waits
// for room. Closing wakes every waiter; after that, pushes release their
// entry and pops report the queue closed, leaving queued entries to be
// released with the queue.
//
// An entry a pop hands out stays "in delivery" until the consumer reports it
// done (finishDelivery), so that a waiter can tell when everything pushed has
// been handed on, not just taken out of the queue.

#include "core/util/logging.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace api {

template <class T>
class OutputQueue {
public:
    // capacity >= 1.
    OutputQueue(int capacity, bool dropOldest) : slots(static_cast<size_t>(capacity)), dropOldest(dropOldest) {
        VELMORA_ASSERT(capacity >= 1);
    }

    OutputQueue(const OutputQueue &) = delete;
    OutputQueue &operator=(const OutputQueue &) = delete;

    // True when the push discarded the oldest entry to make room.
    bool push(T entry) {
        bool discarded = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!dropOldest) {
                condition.wait(lock, [this] { return closed || count < capacity(); });
            }
            if (closed) {
                ++droppedWhenClosed;
                return false;
            }
            if (count == capacity()) {
                // Only reachable with drop-oldest: the slot at writeIndex holds
                // the oldest entry, which the assignment below releases.
                readIndex = (readIndex + 1) % capacity();
                discarded = true;
            } else {
                ++count;
            }
            slots[static_cast<size_t>(writeIndex)] = std::move(entry);
            writeIndex = (writeIndex + 1) % capacity();
        }
        condition.notify_one();
        return discarded;
    }

    // Waits for an entry. False when the queue is closed (whether or not
    // entries remain); otherwise moves the oldest entry out, which is then in
    // delivery until finishDelivery.
    bool pop(T &entry) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            condition.wait(lock, [this] { return closed || count > 0; });
            if (closed) return false;
            entry = std::move(slots[static_cast<size_t>(readIndex)]);
            slots[static_cast<size_t>(readIndex)] = T();
            readIndex = (readIndex + 1) % capacity();
            --count;
            ++inDelivery;
        }
        condition.notify_one();
        return true;
    }

    // The consumer is done with an entry it popped (delivered or not).
    void finishDelivery() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            VELMORA_ASSERT(inDelivery > 0);
            --inDelivery;
            if (!drained()) return;
        }
        drainedCondition.notify_all();
    }

    // Waits at most `timeout` until every entry pushed so far has been
    // delivered (none queued, none in delivery) or the queue is closed.
    // True when that holds; false when the time ran out first.
    template <class Rep, class Period>
    bool waitUntilDrained(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return drainedCondition.wait_for(lock, timeout, [this] { return closed || drained(); });
    }

    // Whether a pop would return at once.
    bool hasEntryOrClosed() {
        std::lock_guard<std::mutex> lock(mutex);
        return closed || count > 0;
    }

    bool isFull() {
        std::lock_guard<std::mutex> lock(mutex);
        return count == capacity();
    }

    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!closed) droppedWhenClosed += count;
            closed = true;
        }
        // Every waiter must see the closure, not just one.
        condition.notify_all();
        drainedCondition.notify_all();
    }

    // Entries never delivered because the queue closed: those still queued
    // then and those pushed afterwards.
    long long droppedByClosing() {
        std::lock_guard<std::mutex> lock(mutex);
        return droppedWhenClosed;
    }

private:
    int capacity() const { return static_cast<int>(slots.size()); }
    // Caller holds the mutex.
    bool drained() const { return count == 0 && inDelivery == 0; }

    std::vector<T> slots;
    int writeIndex = 0;
    int readIndex = 0;
    int count = 0;
    // Popped but not yet reported done by the consumer.
    int inDelivery = 0;
    bool closed = false;
    long long droppedWhenClosed = 0;
    std::mutex mutex;
    // Shared by a consumer waiting for an entry and a producer waiting for
    // room; both never wait at the same time, as the queue cannot be empty
    // and full at once.
    std::condition_variable condition;
    // Waiters for the drain have one of their own: a notify_one meant for a
    // producer or the consumer must never be taken by them.
    std::condition_variable drainedCondition;
    const bool dropOldest;
};

} // namespace api

#endif
