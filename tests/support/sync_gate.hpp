#ifndef VELMORA_TESTS_SUPPORT_SYNC_GATE_HPP
#define VELMORA_TESTS_SUPPORT_SYNC_GATE_HPP

#include <chrono>
#include <future>

namespace velmora_test {

// Long enough for a thread that was just started to reach a blocking call,
// also under ThreadSanitizer; only used where being late cannot cause a
// false failure in the other direction.
constexpr auto kSettle = std::chrono::milliseconds(100);

// A one-shot signal between threads.
struct Gate {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    void open() { promise.set_value(); }
    void pass() const { future.wait(); }
};

} // namespace velmora_test

#endif
