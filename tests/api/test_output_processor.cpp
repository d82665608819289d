// Output delivery: queues, threads, callbacks and shutdown of the output
// processor, with hand-made VIO outputs and mapper tasks.

#include "api/output_processor.hpp"
#include "api/output.hpp"
#include "api/output_queue.hpp"

#include "support/log_capture.hpp"
#include "support/sync_gate.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_output_processor {

namespace {

using api::OutputProcessor;
using velmora_test::Gate;

// A mapping output stand-in: the processor only passes the pointer on, so a
// marker object aliased as the output type carries the test's id.
struct Marker {
    int id = 0;
};

// The returned pointer shares ownership with the Marker, so the Marker lives as long as any copy
// and is freed as a Marker. The stored address only poses as a MapperOutput: it may be passed on
// and compared, but reading it through that type would be invalid.
std::shared_ptr<const velmora::mapping::MapperOutput> mapperOutput(int id) {
    auto marker = std::make_shared<Marker>();
    marker->id = id;
    return std::shared_ptr<const velmora::mapping::MapperOutput>(
        marker, reinterpret_cast<const velmora::mapping::MapperOutput *>(marker.get()));
}

// Undoes the cast made by mapperOutput(), so it is valid only for pointers made there.
int markerId(const std::shared_ptr<const velmora::mapping::MapperOutput> &output) {
    return reinterpret_cast<const Marker *>(output.get())->id;
}

// The tag carries the test's id through the processor; the callbacks read it back to name the
// event.
std::shared_ptr<const velmora::VioOutput> vioOutput(int id) {
    auto output = std::make_shared<api::InternalAPI::Output>();
    output->tag = id;
    return output;
}

std::string threadName() {
    // Linux limits a thread name to 16 bytes with its terminator. The buffer starts zeroed, so a
    // failed lookup gives an empty string.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// What reached the callbacks, in delivery order: "v<id>" for VIO outputs,
// "m<id>" for mapper outputs and "d<id>" for a completed mapper task.
class Deliveries {
public:
    void add(const std::string &event) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(event);
        }
        // Notifying after the lock is released lets a woken waiter take the mutex without running
        // into this thread.
        condition.notify_all();
    }

    // False when fewer than `count` events arrived within 10 s.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked before sleeping as well, so events that arrived before the call
        // count. Surplus events satisfy it too, which is why the tests compare list() exactly
        // afterwards.
        return condition.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= count; });
    }

    // Returns a copy made under the lock, since output threads may still be adding events.
    std::vector<std::string> list() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    // The callback keeps a bare pointer to this object, so the object has to outlive the
    // processor's threads. The tests ensure that by declaring Deliveries before the processor.
    OutputProcessor::VioOutputCallback vioCallback() {
        return [this](std::shared_ptr<const velmora::VioOutput> output) { add("v" + std::to_string(output->tag)); };
    }

    OutputProcessor::MapperOutputCallback mapperCallback() {
        return [this](std::shared_ptr<const velmora::mapping::MapperOutput> output) {
            add("m" + std::to_string(markerId(output)));
        };
    }

    // A delivered task leaves two events when a recording mapper callback is installed: "m<id>"
    // from the callback, then "d<id>" from onDelivered. Counts passed to waitFor() have to include
    // both.
    std::shared_ptr<api::MapperOutputTask> task(int id) {
        auto task = std::make_shared<api::MapperOutputTask>();
        task->output = mapperOutput(id);
        task->onDelivered = [this, id] { add("d" + std::to_string(id)); };
        return task;
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    std::vector<std::string> events;
};

// Both ends are included: vioRange(2, 4) gives v2, v3, v4. The result is empty when last is below
// first.
std::vector<std::string> vioRange(int first, int last) {
    std::vector<std::string> events;
    for (int i = first; i <= last; ++i) events.push_back("v" + std::to_string(i));
    return events;
}

// Holds the single output thread inside a mapper callback, so that pushes
// made meanwhile stay queued (the mapper callback runs without the VIO
// callback's lock).
class HeldConsumer {
public:
    // Replaces the processor's mapper callback, sends one blocking output through it and returns
    // once the output thread is inside that callback. From then on a single-threaded processor
    // takes nothing from its queues until open() is called.
    HeldConsumer(OutputProcessor &processor, Deliveries &deliveries) {
        processor.setMapperOutputCallback([this, &deliveries](std::shared_ptr<const velmora::mapping::MapperOutput> output) {
            const int id = markerId(output);
            // Only the blocker waits at the gate; later mapper outputs are recorded straight away.
            // The blocker's own event is added after the release, so it is the first one in the
            // list.
            if (id == kBlocker) {
                entered.open();
                release.pass();
            }
            deliveries.add("m" + std::to_string(id));
        });
        // No onDelivered is set, so the blocker contributes "m999" but no "d999" to the expected
        // lists.
        auto blocker = std::make_shared<api::MapperOutputTask>();
        blocker->output = mapperOutput(kBlocker);
        processor.addMapperOutput(blocker);
        // Without this wait the test could push its outputs before the thread is held, and some of
        // them might leave the queue early.
        entered.pass();
    }

    // Has to be called before anything waits for the output thread to finish, such as the
    // processor's destruction on the same thread.
    void open() { release.open(); }

    // Differs from the ids that the tests using this helper give their own tasks, so "m999" can
    // only mean the blocker.
    static constexpr int kBlocker = 999;

private:
    Gate entered;
    Gate release;
};

// The blocker has already left the mapper queue and takes no VIO slot. Outputs 1 to 30 fill the
// VIO queue, and output 31 pushes out output 1, so one discard gives one warning.
TEST(OutputProcessor, FullDropOldestQueueKeepsTheNewestWithOneWarning) {
    Deliveries deliveries;
    auto processor = OutputProcessor::create(30, 4, true, false);
    processor->setVioOutputCallback(deliveries.vioCallback());
    HeldConsumer held(*processor, deliveries);
    // The capture ends while the output thread is still held, so the warning has to come from the
    // push itself and not from the later delivery.
    const auto captured = velmora_test::captureOutput([&] {
        for (int i = 1; i <= 31; ++i) processor->addVioOutput(vioOutput(i));
    });
    EXPECT_EQ(captured.err, "Velmora WARN: Discarding output! You are not reading outputs fast enough.\n");
    held.open();
    // 31 events: the blocker and the 30 surviving outputs, 2 to 31.
    ASSERT_TRUE(deliveries.waitFor(31));
    std::vector<std::string> expected = {"m999"};
    for (const std::string &event : vioRange(2, 31)) expected.push_back(event);
    EXPECT_EQ(deliveries.list(), expected);
}

// The same queue size as in the drop-oldest test, but with dropOldest false: output 31 finds 30
// entries queued and its push has to wait for room instead of discarding output 1.
TEST(OutputProcessor, FullBlockingQueueMakesTheProducerWait) {
    Deliveries deliveries;
    auto processor = OutputProcessor::create(30, 4, false, false);
    processor->setVioOutputCallback(deliveries.vioCallback());
    HeldConsumer held(*processor, deliveries);
    for (int i = 1; i <= 30; ++i) processor->addVioOutput(vioOutput(i));
    std::atomic<bool> pushed{false};
    std::atomic<pid_t> producerId{0};
    std::thread producer([&] {
        // The id is published before the push, so the main thread knows which thread to watch
        // while that push waits.
        producerId = velmora_test::currentThreadId();
        processor->addVioOutput(vioOutput(31));
        pushed = true;
    });
    while (producerId == 0) std::this_thread::yield();
    ASSERT_TRUE(velmora_test::waitUntilBlocked(producerId));
    EXPECT_FALSE(pushed);
    held.open();
    producer.join();
    // 32 events: the blocker and all 31 outputs, since nothing is lost in this mode.
    ASSERT_TRUE(deliveries.waitFor(32));
    std::vector<std::string> expected = {"m999"};
    for (const std::string &event : vioRange(1, 31)) expected.push_back(event);
    EXPECT_EQ(deliveries.list(), expected);
}

// The 40 outputs exceed the queue of 30, yet no discard warning may appear: without a callback
// they are thrown away and do not count as a reader that is too slow.
TEST(OutputProcessor, OutputsWithoutACallbackAreDroppedSilently) {
    for (bool separate : {false, true}) {
        Deliveries deliveries;
        auto processor = OutputProcessor::create(30, 4, true, separate);
        const auto captured = velmora_test::captureOutput([&] {
            for (int i = 1; i <= 40; ++i) processor->addVioOutput(vioOutput(i));
        });
        EXPECT_EQ(captured.err, "");
        processor->setVioOutputCallback(deliveries.vioCallback());
        processor->addVioOutput(vioOutput(41));
        ASSERT_TRUE(deliveries.waitFor(1));
        // Destruction joins the output threads, so the list is final when it is read and a late
        // delivery of outputs 1 to 40 would show up in it.
        processor.reset();
        EXPECT_EQ(deliveries.list(), std::vector<std::string>{"v41"}) << "separate threads " << separate;
    }
}

TEST(OutputProcessor, MapperTasksAreCompletedAfterTheirCallbackOnTheOutputThread) {
    for (bool separate : {false, true}) {
        SCOPED_TRACE(separate ? "two threads" : "one thread");
        Deliveries deliveries;
        auto processor = OutputProcessor::create(30, 4, true, separate);
        // Stays false: a task added while no mapper callback is set is dropped without running its
        // onDelivered. Whoever adds a task cannot count on its completion.
        bool completedWithoutCallback = false;
        auto orphan = std::make_shared<api::MapperOutputTask>();
        orphan->output = mapperOutput(1);
        orphan->onDelivered = [&] { completedWithoutCallback = true; };
        EXPECT_FALSE(processor->hasMapperOutputCallback());
        processor->addMapperOutput(orphan);

        // Plain variables written on the output thread. They are read only after processor.reset()
        // has joined that thread, which makes the reads free of a race.
        std::thread::id callbackThread, completionThread;
        processor->setMapperOutputCallback([&](std::shared_ptr<const velmora::mapping::MapperOutput> output) {
            callbackThread = std::this_thread::get_id();
            deliveries.add("m" + std::to_string(markerId(output)));
        });
        EXPECT_TRUE(processor->hasMapperOutputCallback());
        auto task = std::make_shared<api::MapperOutputTask>();
        task->output = mapperOutput(2);
        task->onDelivered = [&] {
            completionThread = std::this_thread::get_id();
            deliveries.add("d2");
        };
        processor->addMapperOutput(task);
        // The SLAM pipeline's route: the same task, made by the sink.
        slam::MapperOutputSink &sink = *processor;
        EXPECT_TRUE(sink.hasMapperOutputCallback());
        // The sink takes the output and the completion separately, and the result has to look the
        // same as for a hand-made task: "m3" followed by "d3".
        sink.deliverMapperOutput(mapperOutput(3), [&] { deliveries.add("d3"); });
        ASSERT_TRUE(deliveries.waitFor(4));
        processor.reset();
        EXPECT_EQ(deliveries.list(), (std::vector<std::string>{"m2", "d2", "m3", "d3"}));
        EXPECT_FALSE(completedWithoutCallback);
        EXPECT_EQ(callbackThread, completionThread);
        // Neither the callback nor the completion may run on the thread that added the task.
        EXPECT_NE(callbackThread, std::this_thread::get_id());
    }
}

// With both queues filled while the thread is held, the order shows the scheduling: after the
// blocker, a mapper output, comes v1, then m1, v2, m2. Once the mapper queue is empty, v3 follows
// directly. Each mapper task is completed before the next VIO output is taken.
TEST(OutputProcessor, OneThreadAlternatesVioAndMapperOutputs) {
    Deliveries deliveries;
    auto processor = OutputProcessor::create(30, 4, true, false);
    processor->setVioOutputCallback(deliveries.vioCallback());
    HeldConsumer held(*processor, deliveries);
    for (int i = 1; i <= 3; ++i) processor->addVioOutput(vioOutput(i));
    processor->addMapperOutput(deliveries.task(1));
    processor->addMapperOutput(deliveries.task(2));
    held.open();
    // Eight events: the blocker, three VIO outputs, and two tasks with two events each.
    ASSERT_TRUE(deliveries.waitFor(8));
    EXPECT_EQ(deliveries.list(), (std::vector<std::string>{"m999", "v1", "m1", "d1", "v2", "m2", "d2", "v3"}));
}

// The thread names are recorded from inside the callbacks, so each label is checked on the thread
// that really delivers that kind of output.
TEST(OutputProcessor, OutputThreadsCarryTheirLabels) {
    const struct {
        bool separate;
        const char *vioThread;
        const char *mapperThread;
    } cases[] = {{false, "allOutput", "allOutput"}, {true, "vioOutput", "mapperOutput"}};
    for (const auto &c : cases) {
        Deliveries deliveries;
        auto processor = OutputProcessor::create(30, 4, true, c.separate);
        processor->setVioOutputCallback([&](std::shared_ptr<const velmora::VioOutput>) {
            EXPECT_TRUE(processor->isOutputThread());
            deliveries.add("v" + threadName());
        });
        processor->setMapperOutputCallback([&](std::shared_ptr<const velmora::mapping::MapperOutput>) {
            EXPECT_TRUE(processor->isOutputThread());
            deliveries.add("m" + threadName());
        });
        processor->addVioOutput(vioOutput(1));
        // With separate threads the two deliveries have no order between them. Waiting for the
        // first before adding the mapper task keeps the expected list fixed.
        ASSERT_TRUE(deliveries.waitFor(1));
        processor->addMapperOutput(deliveries.task(1));
        ASSERT_TRUE(deliveries.waitFor(3));
        // The test's own thread is not an output thread, even while the output threads are alive.
        EXPECT_FALSE(processor->isOutputThread());
        processor.reset();
        EXPECT_EQ(deliveries.list(),
            (std::vector<std::string>{std::string("v") + c.vioThread, std::string("m") + c.mapperThread, "d1"}));
    }
}

// The mapper output is added while the VIO callback is stuck at its gate. With one shared thread,
// "m5" and "d5" could not arrive until that gate opened, and the wait for two events would time
// out.
TEST(OutputProcessor, TwoThreadsDeliverMapperOutputsWhileTheVioCallbackRuns) {
    Deliveries deliveries;
    Gate vioEntered, vioRelease;
    auto processor = OutputProcessor::create(30, 4, true, true);
    processor->setVioOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) {
        vioEntered.open();
        vioRelease.pass();
        deliveries.add("v" + std::to_string(output->tag));
    });
    processor->setMapperOutputCallback(deliveries.mapperCallback());
    processor->addVioOutput(vioOutput(1));
    vioEntered.pass();
    processor->addMapperOutput(deliveries.task(5));
    ASSERT_TRUE(deliveries.waitFor(2));
    vioRelease.open();
    ASSERT_TRUE(deliveries.waitFor(3));
    EXPECT_EQ(deliveries.list(), (std::vector<std::string>{"m5", "d5", "v1"}));
}

TEST(OutputProcessor, DestructionDropsQueuedEntriesAndJoinsItsThreads) {
    Deliveries deliveries;
    auto processor = OutputProcessor::create(30, 4, true, false);
    processor->setVioOutputCallback(deliveries.vioCallback());
    auto held = std::make_unique<HeldConsumer>(*processor, deliveries);
    // Watches the queued output without owning it, to show that destruction frees what is left in
    // the queue.
    std::weak_ptr<const velmora::VioOutput> queuedOutput;
    {
        // The local reference ends with this block, which leaves the processor as the only owner.
        auto output = vioOutput(1);
        queuedOutput = output;
        processor->addVioOutput(output);
    }
    // This queued task has to vanish entirely: neither "m2" nor "d2" may appear in the final list.
    processor->addMapperOutput(deliveries.task(2));

    std::atomic<pid_t> destroyerId{0};
    std::atomic<bool> destroyed{false};
    // The reset runs on its own thread because it blocks until the held callback is let go, which
    // the main thread does further down.
    std::thread destroyer([&] {
        destroyerId = velmora_test::currentThreadId();
        processor.reset();
        destroyed = true;
    });
    while (destroyerId == 0) std::this_thread::yield();
    // The destructor waits for the thread held in the callback.
    ASSERT_TRUE(velmora_test::waitUntilBlocked(destroyerId));
    EXPECT_FALSE(destroyed);
    held->open();
    destroyer.join();
    // The callback already running is allowed to finish and records its event, while v1 and task
    // 2, still queued at that point, are never delivered.
    EXPECT_EQ(deliveries.list(), std::vector<std::string>{"m999"});
    EXPECT_TRUE(queuedOutput.expired());
}

// Closing the VIO outputs (the engine's first act of destruction) frees a
// producer waiting on a full blocking queue at once, drops what is queued and
// what comes later without waiting, and delivers nothing more; the
// processor's destruction counts the dropped outputs in one warning.
TEST(OutputProcessor, ClosingVioOutputsFreesAWaitingProducerAndCountsWhatIsDropped) {
    Deliveries deliveries;
    auto processor = OutputProcessor::create(30, 4, false, false);
    processor->setVioOutputCallback(deliveries.vioCallback());
    HeldConsumer held(*processor, deliveries);
    // These 30 outputs fill the queue, so the producer's first push, output 31, has to wait.
    for (int i = 1; i <= 30; ++i) processor->addVioOutput(vioOutput(i));
    std::atomic<pid_t> producerId{0};
    std::thread producer([&] {
        producerId = velmora_test::currentThreadId();
        processor->addVioOutput(vioOutput(31));
        // After the closing: returns at once.
        for (int i = 32; i <= 40; ++i) processor->addVioOutput(vioOutput(i));
    });
    while (producerId == 0) std::this_thread::yield();
    ASSERT_TRUE(velmora_test::waitUntilBlocked(producerId));
    processor->closeVioOutputs();
    // The join comes before held.open(): the output thread has made no room yet, so only the
    // closing can have freed the producer.
    producer.join();
    held.open();
    // The warning is written during destruction, so the capture surrounds the reset. The count of
    // 40 is 30 queued outputs, the one whose push was waiting, and 9 pushed after the closing.
    const std::string err = velmora_test::captureOutput([&] { processor.reset(); }).err;
    EXPECT_EQ(deliveries.list(), std::vector<std::string>{"m999"});
    EXPECT_EQ(err,
        "Velmora WARN: Output delivery stopped with the engine: 40 outputs and 0 mapping outputs were not "
        "delivered.\n");
}

// Covers an exception derived from std::exception, whose text is reported, and a thrown int, which
// has no text to report. Output 3 shows that the thread survives both.
TEST(OutputProcessor, ThrowingCallbacksAreReportedAndDeliveryGoesOn) {
    for (bool separate : {false, true}) {
        SCOPED_TRACE(separate ? "two threads" : "one thread");
        Deliveries deliveries;
        auto processor = OutputProcessor::create(30, 4, true, separate);
        processor->setVioOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) {
            deliveries.add("v" + std::to_string(output->tag));
            if (output->tag == 1) throw std::runtime_error("caller's bug");
            if (output->tag == 2) throw 42;
        });
        processor->setMapperOutputCallback([&](std::shared_ptr<const velmora::mapping::MapperOutput> output) {
            deliveries.add("m" + std::to_string(markerId(output)));
            throw std::logic_error("mapper bug");
        });
        const auto captured = velmora_test::captureOutput([&] {
            for (int i = 1; i <= 3; ++i) {
                processor->addVioOutput(vioOutput(i));
                // Waiting for each output keeps the order fixed with two threads as well: the
                // mapper task is added only after "v3" has been recorded.
                ASSERT_TRUE(deliveries.waitFor(static_cast<size_t>(i)));
            }
            processor->addMapperOutput(deliveries.task(7));
            // "d7" is the fifth event: a task is completed even when its callback threw. The
            // capture ends right after it, so the mapper warning has to be written before the
            // completion runs.
            ASSERT_TRUE(deliveries.waitFor(5));
        });
        processor.reset();
        EXPECT_EQ(deliveries.list(), (std::vector<std::string>{"v1", "v2", "v3", "m7", "d7"}));
        EXPECT_EQ(captured.err,
            "Velmora WARN: The VIO output callback threw an exception: caller's bug\n"
            "Velmora WARN: The VIO output callback threw an exception that is not a std::exception.\n"
            "Velmora WARN: The mapper output callback threw an exception: mapper bug\n");
    }
}

// Setting a callback from within the running one must neither deadlock nor destroy the function
// being executed. Output 1 is finished by the old callback, and outputs 2 and 3, even if already
// queued, go to the new one.
TEST(OutputProcessor, CallbackReplacedFromInsideItselfTakesOverAtTheNextOutput) {
    Deliveries deliveries;
    auto processor = OutputProcessor::create(30, 4, false, false);
    processor->setVioOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) {
        deliveries.add("first" + std::to_string(output->tag));
        // The inner function refers only to deliveries, which outlives both callbacks, so it stays
        // valid after the first one is gone.
        processor->setVioOutputCallback([&](std::shared_ptr<const velmora::VioOutput> next) {
            deliveries.add("second" + std::to_string(next->tag));
        });
        // Still the running function's own captures: it was not destroyed.
        deliveries.add("after" + std::to_string(output->tag));
    });
    for (int i = 1; i <= 3; ++i) processor->addVioOutput(vioOutput(i));
    ASSERT_TRUE(deliveries.waitFor(4));
    EXPECT_EQ(deliveries.list(), (std::vector<std::string>{"first1", "after1", "second2", "second3"}));
}

TEST(OutputProcessor, OutputsAddedFromInsideTheCallbackAreQueued) {
    // Without a VIO thread an input made in the callback assembles and adds
    // its output on the output thread itself.
    Deliveries deliveries;
    auto processor = OutputProcessor::create(30, 4, true, false);
    processor->setVioOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) {
        deliveries.add("v" + std::to_string(output->tag));
        // Each delivery adds the next output until tag 3, so the chain ends by itself after v1, v2
        // and v3.
        if (output->tag < 3) processor->addVioOutput(vioOutput(output->tag + 1));
    });
    processor->addVioOutput(vioOutput(1));
    ASSERT_TRUE(deliveries.waitFor(3));
    EXPECT_EQ(deliveries.list(), vioRange(1, 3));
}

TEST(OutputProcessor, QueueCapacitiesBelowOneAreRefused) {
    const struct {
        int vio, mapper;
        const char *message;
    } cases[] = {
        {0, 4, "outputQueueSize must be at least 1, got 0"},
        {-3, 4, "outputQueueSize must be at least 1, got -3"},
        {30, 0, "mapperOutputQueueSize must be at least 1, got 0"},
    };
    for (const auto &c : cases) {
        try {
            OutputProcessor::create(c.vio, c.mapper, true, false);
            // Reached only when create() did not throw, which would mean that the bad capacity was
            // accepted.
            ADD_FAILURE() << "accepted " << c.vio << ", " << c.mapper;
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The smallest queues work.
    Deliveries deliveries;
    // With one slot and a blocking queue, the producer may have to wait between pushes, but all
    // five outputs arrive in order.
    auto processor = OutputProcessor::create(1, 1, false, true);
    processor->setVioOutputCallback(deliveries.vioCallback());
    for (int i = 1; i <= 5; ++i) processor->addVioOutput(vioOutput(i));
    ASSERT_TRUE(deliveries.waitFor(5));
    EXPECT_EQ(deliveries.list(), vioRange(1, 5));
}

// The wait for delivery ends once the callback of the last VIO output added
// has returned, not when the queue is merely empty; outputs discarded for
// want of a callback count as done, and mapping outputs are not waited for.
TEST(OutputProcessor, WaitForVioDeliveryEndsWhenTheLastCallbackHasReturned) {
    for (const bool separate : {false, true}) {
        SCOPED_TRACE(separate ? "two threads" : "one thread");
        // Declared first: the output threads end before these go.
        Deliveries deliveries;
        Gate entered, release;
        std::unique_ptr<HeldConsumer> held;
        auto processor = OutputProcessor::create(30, 4, false, separate);
        // A timeout of zero turns the wait into a query: it succeeds because no output is
        // outstanding.
        EXPECT_TRUE(processor->waitForVioDelivery(std::chrono::milliseconds(0)));
        processor->addVioOutput(vioOutput(0)); // no callback yet: discarded
        EXPECT_TRUE(processor->waitForVioDelivery(std::chrono::milliseconds(0)));

        processor->setVioOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) {
            if (output->tag == 1) {
                entered.open();
                release.pass();
            }
            deliveries.add("v" + std::to_string(output->tag));
        });
        for (int i = 1; i <= 3; ++i) processor->addVioOutput(vioOutput(i));
        entered.pass();
        // Output 1 is out of the queue but its callback has not returned.
        EXPECT_FALSE(processor->waitForVioDelivery(std::chrono::milliseconds(20)));
        release.open();
        ASSERT_TRUE(processor->waitForVioDelivery(std::chrono::seconds(60)));
        EXPECT_EQ(deliveries.list(), vioRange(1, 3));

        // Only possible with two threads: on a shared thread the held mapper callback would also
        // stop output 4 and the wait could not succeed.
        if (separate) {
            // A mapping output held in its callback does not hold the wait.
            held = std::make_unique<HeldConsumer>(*processor, deliveries);
            processor->addVioOutput(vioOutput(4));
            // Both results are taken before the gate opens. "m999" is recorded only after that, so
            // "v4" is still the last event here.
            const bool drained = processor->waitForVioDelivery(std::chrono::seconds(60));
            const std::string last = deliveries.list().back();
            held->open();
            EXPECT_TRUE(drained);
            EXPECT_EQ(last, "v4");
        }
    }
}

// A callback that takes its time holds up only the delivery: the engine's
// producer queues further outputs while the queue has room, whether or not the
// output thread has already taken the first one.
TEST(OutputProcessor, AProducerDoesNotWaitForARunningCallback) {
    // Output 1 has left the queue and sits in its callback, so outputs 2 and 3 find plenty of
    // room. Their pushes have to return although the callback is still running.
    Deliveries deliveries;
    Gate entered, release;
    auto processor = OutputProcessor::create(30, 4, false, false);
    processor->setVioOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) {
        if (output->tag == 1) {
            entered.open();
            release.pass();
        }
        deliveries.add("v" + std::to_string(output->tag));
    });
    processor->addVioOutput(vioOutput(1));
    entered.pass();
    std::atomic<bool> queued{false};
    std::thread producer([&] {
        processor->addVioOutput(vioOutput(2));
        processor->addVioOutput(vioOutput(3));
        queued = true;
    });
    // Checked before release.open(), so the pushes cannot have been helped by the callback
    // returning.
    EXPECT_TRUE(velmora_test::eventually([&] { return queued.load(); }));
    release.open();
    producer.join();
    // This wait ends after the last callback has returned, so the list is complete without waiting
    // for a count.
    ASSERT_TRUE(processor->waitForVioDelivery(std::chrono::seconds(60)));
    EXPECT_EQ(deliveries.list(), vioRange(1, 3));
}

// Closing the VIO outputs (the engine's destruction) wakes a waiter at once;
// what is still queued is dropped.
TEST(OutputProcessor, ClosingVioOutputsEndsTheWaitForDelivery) {
    Deliveries deliveries;
    Gate entered, release;
    auto processor = OutputProcessor::create(30, 4, false, false);
    processor->setVioOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) {
        entered.open();
        release.pass();
        deliveries.add("v" + std::to_string(output->tag));
    });
    for (int i = 1; i <= 3; ++i) processor->addVioOutput(vioOutput(i));
    entered.pass();
    std::atomic<pid_t> waiterId{0};
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        waiterId = velmora_test::currentThreadId();
        // Far longer than the test may take: only the closing ends it.
        waited = processor->waitForVioDelivery(std::chrono::hours(1));
    });
    while (waiterId == 0) std::this_thread::yield();
    ASSERT_TRUE(velmora_test::waitUntilBlocked(waiterId));
    processor->closeVioOutputs();
    waiter.join();
    // The wait gives true although output 1 is still inside its callback and outputs 2 and 3 were
    // dropped. After a closing, true therefore does not mean that everything was delivered.
    EXPECT_TRUE(waited);
    release.open();
    // The dropped outputs cause a shutdown warning; capturing it keeps it out of the test's
    // output.
    velmora_test::captureOutput([&] { processor.reset(); });
    // Only output 1, whose callback was already running at the closing, is recorded.
    EXPECT_EQ(deliveries.list(), vioRange(1, 1));
}

// The destructor joins the output threads, and a thread cannot join itself, so resetting from a
// callback has to end the process with a clear message.
TEST(OutputProcessorDeathTest, DestroyingTheProcessorFromItsCallbackIsFatal) {
    EXPECT_DEATH(
        {
            std::unique_ptr<OutputProcessor> processor = OutputProcessor::create(30, 4, true, false);
            Gate done;
            processor->setVioOutputCallback([&](std::shared_ptr<const velmora::VioOutput>) {
                processor.reset();
                // Reached only if the reset returns. The waiting thread then leaves the statement,
                // and the test fails for want of a death instead of hanging.
                done.open();
            });
            processor->addVioOutput(vioOutput(1));
            done.pass();
        },
        "^Velmora ERROR: The engine's output delivery was shut down from inside an output callback");
}

TEST(OutputQueue, ClosedQueuesReleaseWhatIsPushedAndWakeBlockedProducers) {
    // One slot and no dropping: the first push fills the queue and the second one has to wait.
    api::OutputQueue<std::shared_ptr<int>> queue(1, false);
    EXPECT_FALSE(queue.push(std::make_shared<int>(1)));
    std::weak_ptr<int> blockedEntry;
    std::atomic<pid_t> producerId{0};
    // -1 stands for "push has not returned", which keeps it apart from the results 0 and 1.
    std::atomic<int> result{-1};
    std::thread producer([&] {
        auto entry = std::make_shared<int>(2);
        blockedEntry = entry;
        producerId = velmora_test::currentThreadId();
        result = queue.push(std::move(entry)) ? 1 : 0;
    });
    while (producerId == 0) std::this_thread::yield();
    ASSERT_TRUE(velmora_test::waitUntilBlocked(producerId));
    queue.close();
    producer.join();
    // push() returns true only when it discarded an older entry, so a push ended by the closing
    // gives false, just like an ordinary successful one.
    EXPECT_EQ(result, 0);
    // The producer moved its only reference into push(), so an expired pointer shows that the
    // closed queue did not keep the entry.
    EXPECT_TRUE(blockedEntry.expired());

    std::weak_ptr<int> lateEntry;
    {
        auto entry = std::make_shared<int>(3);
        lateEntry = entry;
        EXPECT_FALSE(queue.push(std::move(entry)));
    }
    EXPECT_TRUE(lateEntry.expired());
    std::shared_ptr<int> popped;
    EXPECT_FALSE(queue.pop(popped)) << "a closed queue delivers nothing, even when entries remain";
    EXPECT_TRUE(queue.hasEntryOrClosed());
}

// With three slots, pushes 1 to 3 discard nothing, while pushes 4 and 5 remove 1 and 2 and return
// true. That leaves 3, 4, 5, and the queue is empty after three pops.
TEST(OutputQueue, DropOldestKeepsTheNewestInOrder) {
    api::OutputQueue<int> queue(3, true);
    std::vector<bool> discarded;
    for (int i = 1; i <= 5; ++i) discarded.push_back(queue.push(i));
    EXPECT_EQ(discarded, (std::vector<bool>{false, false, false, true, true}));
    std::vector<int> popped(3);
    for (int &value : popped) ASSERT_TRUE(queue.pop(value));
    EXPECT_EQ(popped, (std::vector<int>{3, 4, 5}));
    EXPECT_FALSE(queue.hasEntryOrClosed());
}

// Several producers, callback replacements and both thread layouts at once;
// run under ThreadSanitizer by scripts/sanitize.sh thread.
struct StressResult {
    // Stays true while the sequence numbers of each producer only rise; the order between
    // different producers is not checked.
    bool ordered = true;
    int vioDelivered = 0;
    int mapperDelivered = 0;
    int completed = 0;
    std::string warnings;
};

constexpr int kStressProducers = 3;
constexpr int kStressOutputsPerProducer = 400;
constexpr int kStressTasks = 100;

StressResult runStress(bool separateThreads, bool dropOldest) {
    // The small queues fill up quickly, so blocking and dropping really happen under load.
    auto processor = OutputProcessor::create(8, 2, dropOldest, separateThreads);
    std::mutex mutex;
    // Starts at -1 so that a producer's sequence number 0 counts as rising.
    std::vector<int> lastSeen(kStressProducers, -1);
    StressResult result;
    std::atomic<int> mapperDelivered{0};
    std::atomic<int> completed{0};
    // Every callback made here shares the same counters, so replacing the callback in mid-run
    // loses no count.
    auto makeCallback = [&] {
        return [&](std::shared_ptr<const velmora::VioOutput> output) {
            std::lock_guard<std::mutex> lock(mutex);
            // Undoes the numbering used by the producers, tag = producer * 400 + sequence. Tag
            // 850, for example, is producer 2, sequence 50.
            const int producer = output->tag / kStressOutputsPerProducer;
            const int sequence = output->tag % kStressOutputsPerProducer;
            // Demands a higher number, not the next one, because dropped outputs leave gaps in
            // drop-oldest mode.
            result.ordered = result.ordered && sequence > lastSeen[producer];
            lastSeen[producer] = sequence;
            ++result.vioDelivered;
        };
    };
    processor->setVioOutputCallback(makeCallback());
    processor->setMapperOutputCallback([&](std::shared_ptr<const velmora::mapping::MapperOutput>) { ++mapperDelivered; });
    auto allDelivered = [&] {
        // The lock covers the plain counter vioDelivered, which the output thread changes under
        // the same mutex; completed is atomic.
        std::lock_guard<std::mutex> lock(mutex);
        return result.vioDelivered == kStressProducers * kStressOutputsPerProducer && completed == kStressTasks;
    };

    result.warnings = velmora_test::captureOutput([&] {
        std::vector<std::thread> threads;
        for (int p = 0; p < kStressProducers; ++p) {
            threads.emplace_back([&, p] {
                for (int i = 0; i < kStressOutputsPerProducer; ++i) {
                    processor->addVioOutput(vioOutput(p * kStressOutputsPerProducer + i));
                }
            });
        }
        threads.emplace_back([&] {
            for (int i = 0; i < kStressTasks; ++i) {
                auto task = std::make_shared<api::MapperOutputTask>();
                task->output = mapperOutput(i);
                task->onDelivered = [&] { ++completed; };
                processor->addMapperOutput(task);
            }
        });
        // Replaces the callback 50 times while outputs are being pushed and delivered.
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                processor->setVioOutputCallback(makeCallback());
                std::this_thread::yield();
            }
        });
        // All producers have to be finished before the reset below, since they use the processor.
        for (std::thread &thread : threads) thread.join();
        // Blocking queues lose nothing: let them run empty before shutting
        // down. Drop-oldest queues are shut down with whatever they hold.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The deadline keeps a lost output from hanging the run; the counts checked by the caller
        // then reveal the loss.
        while (!dropOldest && !allDelivered() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Resetting inside the capture includes any shutdown warning, and it joins the output
        // threads, so the results can be read afterwards without the lock.
        processor.reset();
    }).err;
    result.mapperDelivered = mapperDelivered;
    result.completed = completed;
    return result;
}

TEST(OutputProcessorStress, ConcurrentProducersAndCallbackChanges) {
    for (bool separateThreads : {false, true}) {
        for (bool dropOldest : {false, true}) {
            SCOPED_TRACE(std::string(separateThreads ? "two threads" : "one thread")
                + (dropOldest ? ", drop oldest" : ", blocking"));
            const StressResult result = runStress(separateThreads, dropOldest);
            EXPECT_TRUE(result.ordered);
            // Holds for drop-oldest queues too: a dropped task runs neither its callback nor its
            // completion, and a delivered one runs both.
            EXPECT_EQ(result.mapperDelivered, result.completed);
            // With blocking queues the totals are exact, 3 * 400 = 1200 outputs and 100 tasks, and
            // no warning may appear. Drop-oldest runs may lose any number, so no totals are
            // checked for them.
            if (!dropOldest) {
                EXPECT_EQ(result.vioDelivered, kStressProducers * kStressOutputsPerProducer);
                EXPECT_EQ(result.completed, kStressTasks);
                EXPECT_EQ(result.warnings, "");
            }
        }
    }
}

} // namespace

} // namespace test_output_processor
