// Races on purpose: proves the ThreadSanitizer build still reports a data
// race in our own code with the settings the suite runs under (OpenCV
// single-threaded, scripts/tsan-suppressions.txt). The CTest that runs this
// passes only when the report names the racing function below.

#include "core/util/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

// Kept out of line so that the report's stack names it.
__attribute__((noinline)) void bumpWithoutLock(int &counter, int times) {
    for (int i = 0; i < times; ++i) counter = counter + 1;
}

TEST(ThreadSanitizerSetting, UnguardedCounterIsReported) {
    // Our own worker pool, two workers: the tasks are handed over through its
    // queue, yet nothing orders the two tasks' writes with each other.
    auto pool = util::Processor::create(2);
    int counter = 0;
    std::atomic<int> arrived{0};
    auto task = [&] {
        // Both tasks start writing only when both are running, so the pool
        // cannot have run them one after the other.
        arrived.fetch_add(1);
        while (arrived.load() < 2) {
        }
        bumpWithoutLock(counter, 1000);
    };
    util::Future first = pool->enqueue(task);
    util::Future second = pool->enqueue(task);
    first.wait();
    second.wait();
    EXPECT_GT(counter, 0);
}

} // namespace
