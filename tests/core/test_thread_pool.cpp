#include "core/util/thread_pool.hpp"
#include "support/sync_gate.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_thread_pool {

namespace {

using util::Future;
using util::Processor;

using velmora_test::Gate;
using velmora_test::currentThreadId;
using velmora_test::waitUntilBlocked;

void expectBrokenPromise(const Future &future) {
    try {
        future.wait();
        ADD_FAILURE() << "a dropped task's future reported success";
    } catch (const std::future_error &error) {
        EXPECT_EQ(error.code(), std::make_error_code(std::future_errc::broken_promise));
    }
}

TEST(ThreadPool, OneWorkerRunsTasksInSubmissionOrder) {
    auto pool = Processor::create(1);
    // Only the worker touches `order` until the last future is ready; waiting
    // on it must imply every earlier task has run.
    std::vector<int> order;
    std::vector<Future> futures;
    for (int i = 0; i < 200; ++i) futures.push_back(pool->enqueue([&order, i] { order.push_back(i); }));
    futures.back().wait();
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[size_t(i)], i);
}

TEST(ThreadPool, FutureCarriesResultAndMayBeWaitedOftenFromManyThreads) {
    auto pool = Processor::create(1);
    auto result = std::make_shared<long>(0);
    Future future = pool->enqueue([result] {
        long sum = 0;
        for (long i = 1; i <= 1000; ++i) sum += i;
        *result = sum;
    });
    std::vector<std::thread> waiters;
    std::atomic<int> seen{0};
    for (int i = 0; i < 6; ++i) {
        waiters.emplace_back([future, result, &seen] {
            future.wait();
            if (*result == 500500) ++seen;
        });
    }
    for (auto &waiter : waiters) waiter.join();
    EXPECT_EQ(seen.load(), 6);
    // Already ready: returns at once, any number of times.
    future.wait();
    future.wait();
    EXPECT_EQ(*result, 500500);
}

TEST(ThreadPool, ExceptionOfATaskReachesEveryWaitAndTheWorkerGoesOn) {
    auto pool = Processor::create(1);
    Future failing = pool->enqueue([] { throw std::runtime_error("decoder lost"); });
    Future empty = pool->enqueue(std::function<void()>());
    bool laterRan = false;
    Future later = pool->enqueue([&laterRan] { laterRan = true; });

    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            failing.wait();
            ADD_FAILURE() << "the exception was lost";
        } catch (const std::runtime_error &error) {
            EXPECT_STREQ(error.what(), "decoder lost");
        }
    }
    EXPECT_THROW(empty.wait(), std::bad_function_call);
    later.wait();
    EXPECT_TRUE(laterRan);
}

TEST(ThreadPool, SeveralWorkersRunTasksAtTheSameTime) {
    constexpr int kWorkers = 4;
    auto pool = Processor::create(kWorkers);
    std::atomic<int> arrived{0};
    std::atomic<int> metAll{0};
    std::vector<Future> futures;
    for (int i = 0; i < kWorkers; ++i) {
        futures.push_back(pool->enqueue([&] {
            ++arrived;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (arrived.load() < kWorkers && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            if (arrived.load() == kWorkers) ++metAll;
        }));
    }
    for (auto &future : futures) future.wait();
    EXPECT_EQ(metAll.load(), kWorkers);
}

TEST(ThreadPool, DestroyingRightAfterConstructionReturns) {
    // Repeated, so that destruction also meets workers that have not yet
    // entered their loop.
    for (int workers : {1, 3, 8}) {
        for (int i = 0; i < 20; ++i) Processor::create(workers).reset();
    }
}

TEST(ThreadPool, DestroyingIdlePoolRunsNothing) {
    auto pool = Processor::create(2);
    std::atomic<int> runs{0};
    pool->enqueue([&runs] { ++runs; }).wait();
    pool.reset();
    EXPECT_EQ(runs.load(), 1);
}

TEST(ThreadPool, DestroyingFinishesRunningTaskAndFailsTheQueuedOnesFutures) {
    auto pool = Processor::create(1);
    Gate started, release;
    std::atomic<bool> runningFinished{false};
    Future running = pool->enqueue([&] {
        started.open();
        release.pass();
        runningFinished = true;
    });
    auto captured = std::make_shared<int>(0);
    std::atomic<int> queuedRuns{0};
    std::vector<Future> queued;
    for (int i = 0; i < 3; ++i) queued.push_back(pool->enqueue([&queuedRuns, captured] { ++queuedRuns; }));
    started.pass();

    // A thread already waiting on a dropped task must be let go too.
    std::promise<bool> waiterSawBrokenPromise;
    std::promise<pid_t> waiterId, destroyerId;
    std::thread waiter([&] {
        waiterId.set_value(currentThreadId());
        try {
            queued.back().wait();
            waiterSawBrokenPromise.set_value(false);
        } catch (const std::future_error &error) {
            waiterSawBrokenPromise.set_value(error.code() == std::future_errc::broken_promise);
        }
    });
    EXPECT_TRUE(waitUntilBlocked(waiterId.get_future().get()));
    std::thread destroyer([&] {
        destroyerId.set_value(currentThreadId());
        pool.reset();
    });
    // Released only once destruction waits for the running task, so the
    // queued ones can only have been dropped.
    EXPECT_TRUE(waitUntilBlocked(destroyerId.get_future().get()));
    release.open();
    destroyer.join();
    waiter.join();

    EXPECT_TRUE(runningFinished.load());
    running.wait();
    EXPECT_EQ(queuedRuns.load(), 0);
    for (const Future &future : queued) expectBrokenPromise(future);
    EXPECT_TRUE(waiterSawBrokenPromise.get_future().get());
    // The dropped tasks themselves are gone, with what they captured.
    EXPECT_EQ(captured.use_count(), 1);
}

// A finished task's captures are released before its future becomes ready:
// a waiter that wakes finds them gone (a pooled item the task held is free
// again). The captured object takes a while to be destroyed, so a pool that
// released it only after waking the waiter would be caught.
TEST(ThreadPool, CapturesAreReleasedBeforeTheFutureIsReady) {
    struct SlowToRelease {
        explicit SlowToRelease(std::atomic<bool> *released) : released(released) {}
        ~SlowToRelease() {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            *released = true;
        }
        std::atomic<bool> *released;
    };
    auto pool = Processor::create(1);
    for (bool throws : {false, true}) {
        std::atomic<bool> released{false};
        auto capture = std::make_shared<SlowToRelease>(&released);
        Future future = pool->enqueue([capture, throws] {
            if (throws) throw std::runtime_error("task failed");
        });
        capture.reset();
        try {
            future.wait();
        } catch (const std::runtime_error &) {
            EXPECT_TRUE(throws);
        }
        EXPECT_TRUE(released.load()) << "throws " << throws;
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_TEST_SANITIZED 1
#endif

// Address space in use, in bytes.
std::size_t addressSpaceInUse() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
    }
    return 0;
}

std::size_t threadCount() {
    std::size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Run in a child process: limits the address space so that only two worker
// stacks fit, asks for four workers and exits with 0 when the pool threw and
// no thread but this one is left.
[[noreturn]] void startPoolBeyondTheAddressLimit() {
    // A pool that leaves joinable threads behind ends in std::terminate,
    // which can hang on a lock under the limit: end the child instead.
    alarm(30);
    constexpr std::size_t kStack = std::size_t(256) << 20;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStack);
    pthread_setattr_default_np(&attributes);
    // Threads that allocate would otherwise reserve an arena each.
    mallopt(M_ARENA_MAX, 1);
    const rlim_t limit = addressSpaceInUse() + 2 * kStack + kStack / 2;
    const rlimit addressLimit = {limit, limit};
    if (setrlimit(RLIMIT_AS, &addressLimit) != 0) std::_Exit(3);
    try {
        auto pool = Processor::create(4);
        std::_Exit(4); // the limit did not bite
    } catch (const std::system_error &) {
    }
    // Joined threads may linger in /proc for a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (threadCount() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::_Exit(threadCount() == 1 ? 0 : 5);
}

// When a worker cannot be started, the pool stops and joins the workers it
// already started and throws; nothing is left running and nothing ends the
// process.
TEST(ThreadPoolDeathTest, FailedWorkerStartLeavesNoThreadBehind) {
#ifdef VELMORA_TEST_SANITIZED
    GTEST_SKIP() << "sanitizers reserve address space that an address-space limit would break";
#else
    EXPECT_EXIT(startPoolBeyondTheAddressLimit(), testing::ExitedWithCode(0), "");
#endif
}

TEST(ThreadPoolDeathTest, NeedsAtLeastOneWorker) {
    EXPECT_DEATH(Processor::create(0), "^Velmora ERROR: Processor needs at least one worker thread, got 0\\.\n$");
    EXPECT_DEATH(Processor::create(-2), "got -2");
}

TEST(ThreadPoolDeathTest, DestroyingFromOwnTaskIsFatalInsteadOfHanging) {
    EXPECT_DEATH(
        {
            auto pool = Processor::create(1);
            auto *owner = &pool;
            pool->enqueue([owner] { owner->reset(); }).wait();
        },
        "^Velmora ERROR: x:[0-9]+\n$");
}

// Many producers submit into one pool while others wait; with one worker the
// tasks touch unsynchronised data, which is sound only if the pool orders
// them. Sized to run in about a second under ThreadSanitizer.
TEST(ThreadPoolStress, ManyProducersManyTasks) {
    constexpr int kProducers = 8;
    constexpr int kTasksPerProducer = 400;
    for (int workers : {1, 4}) {
        auto pool = Processor::create(workers);
        std::atomic<long> atomicSum{0};
        long serialSum = 0;                         // touched only with one worker
        std::vector<int> lastSeen(kProducers, -1);  // per producer, ditto
        std::atomic<int> outOfOrder{0};
        std::atomic<int> errors{0};
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                std::vector<Future> futures;
                for (int i = 0; i < kTasksPerProducer; ++i) {
                    futures.push_back(pool->enqueue([&, p, i] {
                        atomicSum += i;
                        if (workers == 1) {
                            serialSum += i;
                            if (lastSeen[size_t(p)] != i - 1) ++outOfOrder;
                            lastSeen[size_t(p)] = i;
                        }
                        if (i % 97 == 0) throw std::runtime_error("expected");
                    }));
                }
                for (auto &future : futures) {
                    try {
                        future.wait();
                    } catch (const std::runtime_error &) {
                        ++errors;
                    }
                }
            });
        }
        for (auto &producer : producers) producer.join();
        long expected = long(kProducers) * (kTasksPerProducer - 1) * kTasksPerProducer / 2;
        EXPECT_EQ(atomicSum.load(), expected);
        EXPECT_EQ(errors.load(), kProducers * ((kTasksPerProducer - 1) / 97 + 1));
        if (workers == 1) {
            EXPECT_EQ(serialSum, expected);
            EXPECT_EQ(outOfOrder.load(), 0);
        }
    }
}

TEST(ThreadPoolStress, DestructionWhileManyWaitOnQueuedTasks) {
    for (int round = 0; round < 10; ++round) {
        auto pool = Processor::create(2);
        std::atomic<int> ran{0};
        std::vector<Future> futures;
        for (int i = 0; i < 200; ++i) futures.push_back(pool->enqueue([&ran] { ++ran; }));
        std::atomic<int> succeeded{0}, dropped{0};
        std::vector<std::thread> waiters;
        for (int w = 0; w < 4; ++w) {
            waiters.emplace_back([&, w] {
                for (size_t i = size_t(w); i < futures.size(); i += 4) {
                    try {
                        futures[i].wait();
                        ++succeeded;
                    } catch (const std::future_error &) {
                        ++dropped;
                    }
                }
            });
        }
        pool.reset();
        for (auto &waiter : waiters) waiter.join();
        EXPECT_EQ(succeeded.load(), ran.load());
        EXPECT_EQ(succeeded.load() + dropped.load(), 200);
    }
}

} // namespace

} // namespace test_thread_pool
