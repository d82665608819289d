/*
 * Checks two bounded queues from the outside: one runs submitted jobs in order, the other calls a
 * producer ahead of demand and hands its items out through next(). Gates hold a worker at a known
 * point inside a job, and waitUntilBlocked confirms that a second thread is asleep in the queue
 * before the gate opens, so blocking is observed rather than guessed from timing. A submission
 * with the wait flag doubles as a barrier: once it returns, the test thread may read plain
 * variables that jobs wrote. Zero slots is a separate mode without a worker, in which the work
 * happens inside the caller's own call.
 */
#include "core/util/bounded_input_queue.hpp"
#include "core/util/bounded_processing_queue.hpp"
#include "support/sync_gate.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_bounded_queues {

namespace {

using util::BoundedInputQueue;
using util::BoundedProcessingQueue;

using velmora_test::Gate;
using velmora_test::currentThreadId;
using velmora_test::waitUntilBlocked;

TEST(BoundedProcessingQueue, WithoutSlotsJobsRunOnTheCallersThread) {
    BoundedProcessingQueue queue(0, "inline");
    for (bool wait : {false, true}) {
        std::thread::id ranOn;
        // The local can be read right after the call even with wait false, because without slots
        // the job has finished by the time enqueue returns.
        queue.enqueue([&ranOn] { ranOn = std::this_thread::get_id(); }, wait);
        EXPECT_EQ(ranOn, std::this_thread::get_id());
    }
    // With no worker to carry the exception over, it leaves the very call that submitted the job,
    // although the wait flag is false.
    EXPECT_THROW(queue.enqueue([] { throw std::runtime_error("inline"); }, false), std::runtime_error);
}

TEST(BoundedProcessingQueue, WorkerCarriesTheQueueNameCutTo15Characters) {
    for (std::string name : {std::string("replayQueue"), std::string("a very long queue name")}) {
        BoundedProcessingQueue queue(2, name);
        char label[64] = {};
        // Waiting is required here: the job writes into a local buffer that is read next and goes
        // out of scope with the iteration.
        queue.enqueue([&label] { pthread_getname_np(pthread_self(), label, sizeof(label)); }, true);
        // Linux thread names hold 16 bytes including the terminating zero. The second name becomes
        // "a very long que", while the 11 characters of "replayQueue" stay whole.
        EXPECT_EQ(std::string(label), name.substr(0, 15));
    }
}

TEST(BoundedProcessingQueue, WaitFlagReturnsAfterThatJobAndAllEarlierOnes) {
    BoundedProcessingQueue queue(4, "ordered");
    std::vector<int> order; // only the worker writes, until the waiting enqueue returns
    // Just the last of the 30 submissions waits, so finding 30 entries afterwards shows that it
    // also covered the 29 jobs before it.
    for (int i = 0; i < 30; ++i) queue.enqueue([&order, i] { order.push_back(i); }, i == 29);
    ASSERT_EQ(order.size(), 30u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(order[size_t(i)], i);
}

// With the owner's first job blocked, N submissions are accepted and the
// next one waits until that first job has finished.
class BoundedProcessingQueueSlots : public testing::TestWithParam<size_t> {};

TEST_P(BoundedProcessingQueueSlots, SubmissionBeyondTheSlotsWaitsForTheOldestJob) {
    const size_t slots = GetParam();
    BoundedProcessingQueue queue(slots, "bounded");
    Gate release;
    std::atomic<int> ran{0};
    // This job keeps its slot while it sits at the gate, which is why the filling loop starts at
    // 1: with 4 slots it adds three jobs, with 1 slot none.
    queue.enqueue([&] { release.pass(); ++ran; }, false);
    for (size_t i = 1; i < slots; ++i) queue.enqueue([&ran] { ++ran; }, false);

    std::atomic<bool> extraAccepted{false};
    std::promise<pid_t> producerId;
    std::thread producer([&] {
        // The id is published before the submission, since this thread cannot report anything once
        // it sleeps inside enqueue.
        producerId.set_value(currentThreadId());
        queue.enqueue([&ran] { ++ran; }, false);
        extraAccepted = true;
    });
    // The producer sleeps inside the extra submission: it was not accepted.
    EXPECT_TRUE(waitUntilBlocked(producerId.get_future().get()));
    EXPECT_FALSE(extraAccepted.load());
    // Nothing has been counted yet: the first job increments after the gate, and the fillers queue
    // behind it.
    EXPECT_EQ(ran.load(), 0);
    release.open();
    producer.join();
    EXPECT_TRUE(extraAccepted.load());
    // An empty waiting job flushes the queue before the count is read. With 4 slots that is the
    // gated job, three fillers and the extra one, 5 in total.
    queue.enqueue([] {}, true);
    EXPECT_EQ(ran.load(), int(slots) + 1);
}

INSTANTIATE_TEST_SUITE_P(Counts, BoundedProcessingQueueSlots, testing::Values(size_t(1), size_t(2), size_t(4)));

TEST(BoundedProcessingQueue, DestroyingLetsRunningJobFinishAndDropsQueuedOnes) {
    auto queue = std::make_unique<BoundedProcessingQueue>(4, "dropping");
    Gate started, release;
    std::atomic<bool> runningFinished{false};
    std::atomic<int> queuedRuns{0};
    queue->enqueue([&] { started.open(); release.pass(); runningFinished = true; }, false);
    queue->enqueue([&queuedRuns] { ++queuedRuns; }, false);
    queue->enqueue([&queuedRuns] { ++queuedRuns; }, false);
    // Destruction must not begin before the worker is inside the first job, or that job could be
    // dropped like the queued ones.
    started.pass();
    std::promise<pid_t> destroyerId;
    // Destruction needs its own thread: it blocks until the gate opens, and opening the gate is
    // left to this one.
    std::thread destroyer([&] {
        destroyerId.set_value(currentThreadId());
        queue.reset();
    });
    // Released only once destruction waits for the running job, so the
    // queued ones can only have been dropped.
    EXPECT_TRUE(waitUntilBlocked(destroyerId.get_future().get()));
    release.open();
    destroyer.join();
    EXPECT_TRUE(runningFinished.load());
    EXPECT_EQ(queuedRuns.load(), 0);
}

TEST(BoundedProcessingQueue, JobExceptionReachesTheNextWaiterOnceAndTheQueueGoesOn) {
    BoundedProcessingQueue queue(2, "failing");
    std::vector<std::string> ran; // worker-only until the last waiting enqueue
    // Slot 0 holds the naming job, so the owner's jobs use slots 1, 0, 1, ...
    queue.enqueue([] { throw std::runtime_error("bad record"); }, false); // slot 1
    queue.enqueue([&ran] { ran.push_back("a"); }, false);                 // slot 0
    try {
        // The exception stored in slot 1 surfaces when that slot is needed again, and the new job
        // is not taken. "refused" is therefore absent from the expected list below.
        queue.enqueue([&ran] { ran.push_back("refused"); }, false);      // slot 1: raises
        ADD_FAILURE() << "the job's exception was lost";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "bad record");
    }
    queue.enqueue([&ran] { ran.push_back("b"); }, false);
    queue.enqueue([&ran] { ran.push_back("c"); }, true);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));

    // A job awaited with the wait flag raises to that caller only.
    EXPECT_THROW(queue.enqueue([] { throw std::runtime_error("flush"); }, true), std::runtime_error);
    // Four submissions pass through both slots twice, so an exception left behind in either one
    // would show up here. The last one waits for the rest.
    for (int i = 0; i < 4; ++i) EXPECT_NO_THROW(queue.enqueue([] {}, i == 3));
}

// Jobs from many producers never overlap: they share a plain counter.
TEST(BoundedProcessingQueueStress, ManyProducersKeepTheirOrder) {
    constexpr int kProducers = 8;
    constexpr int kJobs = 300;
    BoundedProcessingQueue queue(4, "stress");
    // Deliberately not atomic: if two jobs overlapped, increments could be lost and the total
    // would miss 8 * 300 = 2400.
    long counter = 0;
    // Starting at -1 makes each producer's first job, with i = 0, pass the same "previous is i -
    // 1" check as later ones.
    std::vector<int> lastSeen(kProducers, -1);
    int outOfOrder = 0;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kJobs; ++i) {
                // p and i are captured by value because the job may run after this loop iteration
                // has ended.
                queue.enqueue([&, p, i] {
                    ++counter;
                    if (lastSeen[size_t(p)] != i - 1) ++outOfOrder;
                    lastSeen[size_t(p)] = i;
                }, i % 50 == 49);
            }
        });
    }
    for (auto &producer : producers) producer.join();
    queue.enqueue([] {}, true);
    EXPECT_EQ(counter, long(kProducers) * kJobs);
    EXPECT_EQ(outOfOrder, 0);
}

// Items are numbered by the producer; a shared record of what happened lets
// the tests follow production from outside.
struct Production {
    // Atomic because a test polls it while the worker is still producing.
    std::atomic<int> produced{0};
    std::atomic<int> created{0};
    // A plain field, written while item 1 is made and read by the tests only after next() has
    // handed that item over.
    std::thread::id producerThread;
    // Far above any number the tests reach, so production succeeds unless a test lowers it.
    int failFrom = 1 << 30;
};

// Both lambdas hold the record by shared pointer, so it outlives whichever of the queue and the
// test goes first.
BoundedInputQueue<std::vector<int>> makeNumberQueue(size_t slots, std::shared_ptr<Production> production) {
    return BoundedInputQueue<std::vector<int>>(
        slots,
        [production](std::vector<int> &item) {
            int number = ++production->produced;
            if (number == 1) production->producerThread = std::this_thread::get_id();
            item.assign(3, number); // overwrites whatever a reused item held
            // Items from failFrom onwards report failure: with 4, items 1 to 3 succeed and item 4
            // is the first to fail.
            return number < production->failFrom;
        },
        [](std::vector<int> &item) { item.clear(); },
        [production] {
            ++production->created;
            return std::make_unique<std::vector<int>>();
        },
        "videoInput");
}

TEST(BoundedInputQueue, WithoutSlotsProducesOneAheadOnTheConsumersThread) {
    auto production = std::make_shared<Production>();
    auto queue = makeNumberQueue(0, production);
    EXPECT_EQ(production->produced.load(), 0);
    auto first = queue.next();
    // One item to return plus one prepared for the next call makes 2; the second call returns the
    // prepared item and makes number 3.
    EXPECT_EQ(production->produced.load(), 2);
    EXPECT_EQ(production->producerThread, std::this_thread::get_id());
    EXPECT_EQ(*first, (std::vector<int>{1, 1, 1}));
    auto second = queue.next();
    EXPECT_EQ(production->produced.load(), 3);
    EXPECT_EQ(*second, (std::vector<int>{2, 2, 2}));
}

TEST(BoundedInputQueue, ProducesAheadOnItsWorkerAndHandsOutInOrder) {
    auto production = std::make_shared<Production>();
    auto queue = makeNumberQueue(4, production);
    auto first = queue.next();
    EXPECT_EQ(*first, (std::vector<int>{1, 1, 1}));
    EXPECT_NE(production->producerThread, std::this_thread::get_id());

    // Without asking for more, the worker fills the four slots in flight
    // (items 2 to 5).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline keeps a stuck worker from hanging the test; the check after the loop then
    // reports the shortfall.
    while (production->produced.load() < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(production->produced.load(), 5);

    for (int expected = 2; expected <= 200; ++expected) {
        // Each item is released at the end of its iteration, which lets the pool reuse it, while
        // first stays held throughout.
        auto item = queue.next();
        ASSERT_EQ(*item, (std::vector<int>(3, expected)));
    }
    // Dropped items went back to the pool: the four in flight, the one
    // handed out and the one just started, far below the pool's limit.
    EXPECT_LE(production->created.load(), 10);
}

TEST(BoundedInputQueue, FailedItemsAreClearedAndStillHandedOut) {
    for (size_t slots : {size_t(0), size_t(1), size_t(4)}) {
        auto production = std::make_shared<Production>();
        production->failFrom = 4; // like the end of a video
        auto queue = makeNumberQueue(slots, production);
        for (int expected = 1; expected <= 3; ++expected) EXPECT_EQ(*queue.next(), (std::vector<int>(3, expected)));
        // The producer fills the vector before reporting failure, so emptiness proves that the
        // clearing callback ran. Ten calls go well beyond the four items that may have been made
        // ahead.
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(queue.next()->empty()) << "slots " << slots;
    }
}

TEST(BoundedInputQueue, ThrowingProducerRaisesOnceAndProductionGoesOn) {
    for (size_t slots : {size_t(0), size_t(1), size_t(4)}) {
        auto produced = std::make_shared<int>(0);
        BoundedInputQueue<int> queue(
            slots,
            [produced](int &item) {
                item = ++*produced;
                // The counter has already moved on when this throws, so the next call makes item 3
                // instead of failing again.
                if (item == 2) throw std::runtime_error("decoder crashed");
                return true;
            },
            [](int &) {}, [] { return std::make_unique<int>(0); }, "videoInput");
        int raised = 0;
        std::vector<int> values;
        // Counts values rather than calls, because the call that raises delivers none.
        while (values.size() < 6) {
            try {
                values.push_back(*queue.next());
            } catch (const std::runtime_error &) {
                ++raised;
            }
        }
        EXPECT_EQ(raised, 1) << "slots " << slots;
        EXPECT_EQ(values.front(), 1);
        // Strictly rising rather than consecutive, since number 2 is never delivered.
        for (size_t i = 1; i < values.size(); ++i) EXPECT_LT(values[i - 1], values[i]) << "slots " << slots;
    }
}

TEST(BoundedInputQueue, DestroyingLetsRunningJobFinishWithItsProducerAlive) {
    // Lives inside the producer callback and records the moment when its last owner is gone.
    struct Sentinel {
        explicit Sentinel(std::atomic<bool> *destroyed) : destroyed(destroyed) {}
        ~Sentinel() { *destroyed = true; }
        std::atomic<bool> *destroyed;
    };
    std::atomic<bool> producerDestroyed{false};
    std::atomic<bool> producerWasAliveAtEnd{false};
    std::atomic<int> produced{0};
    Gate blocked, release;
    auto sentinel = std::make_shared<Sentinel>(&producerDestroyed);
    auto queue = std::make_unique<BoundedInputQueue<int>>(
        4,
        [&, sentinel](int &item) {
            item = ++produced;
            if (item == 2) {
                blocked.open();
                release.pass();
                // Read after the gate opens, when destruction is already waiting, so it shows
                // whether the callback's captures survive until the running call ends.
                producerWasAliveAtEnd = !producerDestroyed.load();
            }
            return true;
        },
        [](int &) {}, [] { return std::make_unique<int>(0); }, "videoInput");
    // From here the callback's captured copy keeps the sentinel alive, so the flag tells when the
    // queue lets go of its producer.
    sentinel.reset();
    EXPECT_EQ(*queue->next(), 1);
    // Item 1 has been taken, and the worker is now known to be inside the call for item 2.
    blocked.pass();
    std::promise<pid_t> destroyerId;
    std::thread destroyer([&] {
        destroyerId.set_value(currentThreadId());
        queue.reset();
    });
    EXPECT_TRUE(waitUntilBlocked(destroyerId.get_future().get()));
    release.open();
    destroyer.join();
    EXPECT_TRUE(producerWasAliveAtEnd.load());
    EXPECT_TRUE(producerDestroyed.load());
    // Four slots leave room for more items, so a count of 2 shows that no new production began
    // once destruction was under way.
    EXPECT_EQ(produced.load(), 2);
}

} // namespace

} // namespace test_bounded_queues
