// A replay used from several threads at once: callbacks replaced while it
// plays, a second reader, and the replay destroyed from inside its own
// callbacks. The engine is a call-recording one that delivers its outputs on
// an output thread of its own, as the real engine does; these tests are meant
// to run under ThreadSanitizer too (scripts/sanitize.sh thread).

#include "support/replay_fixture.hpp"
#include "support/sync_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_replay_threads {

namespace {

using namespace velmora_test;

class TagOutput : public velmora::VioOutput {
public:
    velmora::CameraPose getCameraPose(int) const override { return {}; }
};

// Answers every frame input with one output carrying the frame's tag,
// delivered on its own thread; its destruction delivers what is queued and
// joins that thread, so every frame fed yields exactly one output.
class ThreadedEngine : public RecordingEngine {
public:
    ThreadedEngine() {
        log->onFrame = [this](const EngineCall &call) {
            std::lock_guard<std::mutex> lock(mutex);
            tags.push_back(call.tag);
            wake.notify_one();
        };
        thread = std::thread([this] { deliver(); });
    }

    ~ThreadedEngine() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
            wake.notify_one();
        }
        thread.join();
    }

    void setOutputCallback(const velmora::Vio::OutputCallback &callback) override {
        std::lock_guard<std::mutex> lock(mutex);
        outputCallback = callback;
    }

private:
    void deliver() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return closed || !tags.empty(); });
            if (tags.empty()) return;
            auto output = std::make_shared<TagOutput>();
            output->tag = tags.front();
            tags.pop_front();
            const velmora::Vio::OutputCallback callback = outputCallback;
            lock.unlock();
            if (callback) callback(output);
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<int> tags;
    bool closed = false;
    velmora::Vio::OutputCallback outputCallback;
    std::thread thread;
};

// A mono recording of `frames` frame records at 10 Hz, each after one
// gyroscope and one accelerometer line.
std::string monoFolder(const std::string &name, int frames) {
    std::vector<std::string> lines;
    for (int k = 0; k < frames; ++k) {
        const double t = 10.0 + k / 10.0;
        lines.push_back(gyroLine(t - 0.005));
        lines.push_back(accLine(t - 0.004));
        lines.push_back(frameLine(k, t, 1));
    }
    const std::string folder = writeReplayFolder(name, lines, kReplayStereoCalibration, "useStereo: false\n");
    writePngStream(folder, 0, frames);
    return folder;
}

FakeReplay threadedReplay(const std::string &folder) {
    FakeReplay fake = fakeReplaySettings(folder);
    auto engine = std::make_shared<std::unique_ptr<ThreadedEngine>>(std::make_unique<ThreadedEngine>());
    fake.log = (*engine)->log;
    fake.data->engineFactory = [engine](const velmora::Vio::Builder &) -> std::unique_ptr<ReplayEngine> {
        return std::move(*engine);
    };
    buildFake(fake);
    fake.replay->setPlaybackSpeed(-1);
    return fake;
}

using velmora_test::eventually;

int frameCount(const EngineLog &log) {
    int frames = 0;
    for (const EngineCall &call : log.calls()) frames += call.name == "addMonoFrame";
    return frames;
}

TEST(ReplayThreads, CallbacksReplacedWhileItPlaysSeeEveryOutputOnce) {
    constexpr int kFrames = 60;
    FakeReplay fake = threadedReplay(monoFolder("swap_callbacks", kFrames));
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    std::atomic<int> extended{0};
    const velmora::Replay::OutputCallback countFirst = [&](std::shared_ptr<const velmora::VioOutput>) { ++first; };
    const velmora::Replay::OutputCallback countSecond = [&](std::shared_ptr<const velmora::VioOutput>) { ++second; };
    fake.replay->setOutputCallback(countFirst);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (int i = 0; !done; ++i) {
            fake.replay->setOutputCallback(i % 2 ? countFirst : countSecond);
            if (i % 3 == 0) {
                fake.replay->setExtendedOutputCallback(
                    [&](std::shared_ptr<const velmora::VioOutput>, const std::vector<std::shared_ptr<const velmora::Frame>> &) {
                        ++extended;
                    });
            } else if (i % 3 == 1) {
                fake.replay->setExtendedOutputCallback(nullptr);
            }
            std::this_thread::yield();
        }
    });
    fake.replay->startReplay();
    ASSERT_TRUE(eventually([&] { return fake.replay->getQueueState(); }));
    done = true;
    swapper.join();
    fake.replay->close();
    // The engine was released at the end, which delivered every output.
    EXPECT_TRUE(fake.log->released);
    EXPECT_EQ(frameCount(*fake.log), kFrames);
    EXPECT_EQ(first + second, kFrames);
    EXPECT_LE(extended.load(), kFrames);
}

TEST(ReplayThreads, ACallbackMayReplaceItselfAndClearTheOther) {
    FakeReplay fake = threadedReplay(monoFolder("replace_itself", 10));
    std::vector<int> firstTags;
    std::vector<int> secondTags;
    velmora::Replay *replay = fake.replay.get();
    fake.replay->setExtendedOutputCallback(
        [](std::shared_ptr<const velmora::VioOutput>, const std::vector<std::shared_ptr<const velmora::Frame>> &) {});
    fake.replay->setOutputCallback([&, replay](std::shared_ptr<const velmora::VioOutput> output) {
        firstTags.push_back(output->tag);
        // Destroys the running function's own storage unless it is kept
        // alive until it returns.
        replay->setExtendedOutputCallback(nullptr);
        replay->setOutputCallback(
            [&](std::shared_ptr<const velmora::VioOutput> later) { secondTags.push_back(later->tag); });
    });
    fake.replay->runReplay();
    EXPECT_EQ(firstTags.size(), 1u);
    EXPECT_EQ(firstTags.size() + secondTags.size(), 10u);
}

TEST(ReplayThreads, OneReaderAtATime) {
    constexpr int kFrames = 8;
    {
        // startReplay, then runReplay and replayOneLine on this thread.
        FakeReplay fake = threadedReplay(monoFolder("second_reader", kFrames));
        std::mutex gate;
        std::unique_lock<std::mutex> held(gate);
        // The worker waits at its first record until this thread has tried.
        fake.replay->setRecordFilter([&](const odometry::InputRecord &) {
            std::lock_guard<std::mutex> pass(gate);
            return true;
        });
        fake.replay->startReplay();
        EXPECT_THROW(fake.replay->runReplay(), std::logic_error);
        EXPECT_THROW(fake.replay->replayOneLine(), std::logic_error);
        fake.replay->startReplay(); // its own worker is running: nothing happens
        held.unlock();
        ASSERT_TRUE(eventually([&] { return fake.replay->getQueueState(); }));
        fake.replay->close();
        // Every record was read once, by the worker.
        EXPECT_EQ(fake.log->calls().size(), 3u * kFrames);
        EXPECT_FALSE(fake.replay->replayOneLine());
    }
    {
        // runReplay on one thread, then runReplay and startReplay on another.
        FakeReplay fake = threadedReplay(monoFolder("second_run", kFrames));
        std::mutex gate;
        std::unique_lock<std::mutex> held(gate);
        std::atomic<bool> reading{false};
        fake.replay->setRecordFilter([&](const odometry::InputRecord &) {
            reading = true;
            std::lock_guard<std::mutex> pass(gate);
            return true;
        });
        std::thread first([&] { fake.replay->runReplay(); });
        ASSERT_TRUE(eventually([&] { return reading.load(); }));
        EXPECT_THROW(fake.replay->runReplay(), std::logic_error);
        EXPECT_THROW(fake.replay->startReplay(), std::logic_error);
        held.unlock();
        first.join();
        EXPECT_EQ(fake.log->calls().size(), 3u * kFrames);
        // The records have ended: a new reader finds nothing more to read.
        fake.replay->runReplay();
        EXPECT_EQ(fake.log->calls().size(), 3u * kFrames);
    }
}

// Where a callback drops the last reference to the replay that calls it.
enum class DropSite { OutputCallback, AuxiliaryCallback, RecordFilter, RecordFilterOfRunReplay };

class ReplayDroppedInsideTest : public testing::TestWithParam<DropSite> {};

TEST_P(ReplayDroppedInsideTest, TheTeardownFinishesOnAnotherThread) {
    FakeReplay fake = threadedReplay(monoFolder("dropped_inside", 30));
    std::shared_ptr<EngineLog> log = fake.log;
    auto holder = std::make_shared<std::unique_ptr<InternalReplay>>(std::move(fake.replay));
    InternalReplay &replay = **holder;
    std::atomic<int> calls{0};
    std::atomic<bool> dropped{false};
    // Each callback holds the only other reference to the holder, so the
    // replay and its callbacks form a cycle that the drop breaks.
    auto dropAtFifth = [&calls, &dropped](const std::shared_ptr<std::unique_ptr<InternalReplay>> &kept) {
        if (++calls == 5) {
            kept->reset();
            dropped = true;
        }
    };
    switch (GetParam()) {
    case DropSite::OutputCallback:
        replay.setOutputCallback(
            [dropAtFifth, holder](std::shared_ptr<const velmora::VioOutput>) { dropAtFifth(holder); });
        break;
    case DropSite::AuxiliaryCallback:
        replay.setAuxiliaryCallback(
            [dropAtFifth, holder](const odometry::InputRecord &, double) { dropAtFifth(holder); });
        break;
    case DropSite::RecordFilter:
    case DropSite::RecordFilterOfRunReplay:
        replay.setRecordFilter([dropAtFifth, holder](const odometry::InputRecord &) {
            dropAtFifth(holder);
            return true;
        });
        break;
    }
    // The callbacks hold the holder: break that cycle on this side.
    std::weak_ptr<std::unique_ptr<InternalReplay>> weakHolder = holder;
    holder.reset();
    if (GetParam() == DropSite::RecordFilterOfRunReplay) {
        replay.runReplay();
    } else {
        replay.startReplay();
    }
    ASSERT_TRUE(eventually([&] { return dropped.load(); }));
    // The engine goes last in the teardown.
    ASSERT_TRUE(eventually([&] { return log->released.load(); }));
    // Nothing else holds the handle's holder: the teardown released the
    // callbacks too.
    EXPECT_TRUE(eventually([&] { return weakHolder.expired(); }));
}

INSTANTIATE_TEST_SUITE_P(Sites, ReplayDroppedInsideTest,
    testing::Values(DropSite::OutputCallback, DropSite::AuxiliaryCallback, DropSite::RecordFilter,
        DropSite::RecordFilterOfRunReplay),
    [](const testing::TestParamInfo<DropSite> &info) {
        switch (info.param) {
        case DropSite::OutputCallback: return std::string("OutputCallback");
        case DropSite::AuxiliaryCallback: return std::string("AuxiliaryCallback");
        case DropSite::RecordFilter: return std::string("RecordFilter");
        case DropSite::RecordFilterOfRunReplay: return std::string("RecordFilterOfRunReplay");
        }
        return std::string();
    });

} // namespace

} // namespace test_replay_threads
