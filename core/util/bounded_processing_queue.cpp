#include "core/util/bounded_processing_queue.hpp"

#include <pthread.h>

#include <utility>

namespace util {
namespace {

// Linux refuses thread names longer than 15 characters (16 with the
// terminating zero), so longer names are cut rather than dropped.
void labelCallingThread(const std::string &name) {
    constexpr size_t kMaxThreadNameLength = 15;
    pthread_setname_np(pthread_self(), name.substr(0, kMaxThreadNameLength).c_str());
}

} // namespace

BoundedProcessingQueue::BoundedProcessingQueue(size_t maxInFlight, const std::string &name)
    : slots(maxInFlight) {
    if (maxInFlight == 0) return;
    processor = Processor::create(1);
    enqueue([name] { labelCallingThread(name); }, false);
}

BoundedProcessingQueue::~BoundedProcessingQueue() = default;

void BoundedProcessingQueue::enqueue(const std::function<void()> &job, bool wait) {
    if (slots.empty()) {
        job();
        return;
    }
    std::shared_ptr<Future> submitted;
    size_t submittedSlot = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::shared_ptr<Future> &slot = slots[position];
        if (slot) {
            try {
                slot->wait();
            } catch (...) {
                // The failed job is over and its error goes to this caller;
                // leaving it in the slot would raise it to every later caller.
                slot.reset();
                throw;
            }
        }
        // A new future object rather than assigning into the old one: a
        // waiting caller may still hold the old one.
        slot = std::make_shared<Future>(processor->enqueue(job));
        submitted = slot;
        submittedSlot = position;
        position = (position + 1) % slots.size();
    }
    if (!wait) return;
    try {
        submitted->wait();
    } catch (...) {
        // Delivered here, so the enqueue that reuses the slot need not raise
        // it again (unless that one already waited for it meanwhile).
        std::lock_guard<std::mutex> lock(mutex);
        if (slots[submittedSlot] == submitted) slots[submittedSlot].reset();
        throw;
    }
}

} // namespace util
