// The end of a replay: every output the engine made reaches the caller's
// callback before runReplay returns, however slow the callback, and close()
// still stops a replay that waits for that delivery. The engine here answers
// each frame with one output through the library's own output processor (a
// bounded queue and an output thread, released the way the engine releases
// it: queued outputs are dropped), so only the replay's waiting makes the
// last outputs arrive.

#include "api/output_processor.hpp"

#include "support/log_capture.hpp"
#include "support/replay_fixture.hpp"
#include "support/sync_gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_replay_delivery {

namespace {

using namespace velmora_test;

class TagOutput : public velmora::VioOutput {
public:
    velmora::CameraPose getCameraPose(int) const override { return {}; }
};

// What the engine did, kept beyond its release.
struct QueuedEngineLog {
    std::mutex mutex;
    std::vector<int> made;
    std::atomic<int> drainWaits{0};
    // Set once the engine's release has closed its output delivery.
    std::atomic<bool> deliveryClosed{false};

    std::vector<int> madeTags() {
        std::lock_guard<std::mutex> lock(mutex);
        return made;
    }
};

class QueuedEngine : public RecordingEngine {
public:
    QueuedEngine(int queueSize, bool dropOldest, std::shared_ptr<QueuedEngineLog> queued)
        : processor(api::OutputProcessor::create(queueSize, 4, dropOldest, false)), queued(std::move(queued)) {
        log->onFrame = [this](const EngineCall &call) {
            auto output = std::make_shared<TagOutput>();
            output->tag = call.tag;
            {
                std::lock_guard<std::mutex> lock(this->queued->mutex);
                this->queued->made.push_back(call.tag);
            }
            processor->addVioOutput(output);
        };
    }

    ~QueuedEngine() override {
        processor->closeVioOutputs();
        queued->deliveryClosed = true;
        processor.reset();
    }

    void setOutputCallback(const velmora::Vio::OutputCallback &callback) override {
        processor->setVioOutputCallback(callback);
    }

    bool waitForOutputs(std::chrono::milliseconds timeout) override {
        ++queued->drainWaits;
        return processor->waitForVioDelivery(timeout);
    }

private:
    std::unique_ptr<api::OutputProcessor> processor;
    std::shared_ptr<QueuedEngineLog> queued;
};

constexpr int kFrames = 45;

// A mono recording of kFrames frames at 10 Hz, written once for the file.
const std::string &monoFolder() {
    static const std::string folder = [] {
        std::vector<std::string> lines;
        for (int k = 0; k < kFrames; ++k) {
            const double t = 10.0 + k / 10.0;
            lines.push_back(gyroLine(t - 0.005));
            lines.push_back(accLine(t - 0.004));
            lines.push_back(frameLine(k, t, 1));
        }
        const std::string written =
            writeReplayFolder("delivery", lines, kReplayStereoCalibration, "useStereo: false\n");
        writePngStream(written, 0, kFrames);
        return written;
    }();
    return folder;
}

struct QueuedReplay {
    FakeReplay fake;
    std::shared_ptr<QueuedEngineLog> queued = std::make_shared<QueuedEngineLog>();
};

std::unique_ptr<QueuedReplay> queuedReplay(int queueSize, bool dropOldest) {
    auto replay = std::make_unique<QueuedReplay>();
    replay->fake = fakeReplaySettings(monoFolder());
    auto engine = std::make_shared<std::unique_ptr<QueuedEngine>>(
        std::make_unique<QueuedEngine>(queueSize, dropOldest, replay->queued));
    replay->fake.log = (*engine)->log;
    replay->fake.data->engineFactory = [engine](const velmora::Vio::Builder &) -> std::unique_ptr<ReplayEngine> {
        return std::move(*engine);
    };
    buildFake(replay->fake);
    replay->fake.replay->setPlaybackSpeed(-1);
    return replay;
}

class Tags {
public:
    void add(int tag) {
        std::lock_guard<std::mutex> lock(mutex);
        tags.push_back(tag);
    }
    std::vector<int> list() {
        std::lock_guard<std::mutex> lock(mutex);
        return tags;
    }

private:
    std::mutex mutex;
    std::vector<int> tags;
};

using velmora_test::eventually;

// A callback of 20 ms per output against a queue of 5 and an engine that
// makes its 45 outputs as fast as the replay feeds it.
TEST(ReplayDelivery, ASlowCallbackGetsEveryOutputBeforeRunReplayReturns) {
    constexpr int kQueueSize = 5;
    for (const bool dropOldest : {false, true}) {
        SCOPED_TRACE(dropOldest ? "drop oldest" : "blocking");
        std::unique_ptr<QueuedReplay> replay = queuedReplay(kQueueSize, dropOldest);
        Tags delivered;
        replay->fake.replay->setOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            delivered.add(output->tag);
        });
        const std::string err = captureOutput([&] { replay->fake.replay->runReplay(); }).err;
        // Nothing arrives once runReplay has returned.
        const std::vector<int> atReturn = delivered.list();
        EXPECT_TRUE(replay->fake.log->released);
        const std::vector<int> made = replay->queued->madeTags();
        ASSERT_EQ(made.size(), static_cast<std::size_t>(kFrames));
        EXPECT_EQ(velmora_test::countOccurrences(err, "were not delivered"), 0u) << err;
        const std::size_t discarded = velmora_test::countOccurrences(err, "Discarding output!");
        if (!dropOldest) {
            // The engine waited for room instead: every output arrives.
            EXPECT_EQ(atReturn, made);
            EXPECT_EQ(discarded, 0u);
        } else {
            // A full queue discarded its oldest outputs while the replay
            // ran (one warning each); everything else arrives in order,
            // the last queue-full among them.
            ASSERT_GE(atReturn.size(), static_cast<std::size_t>(kQueueSize));
            EXPECT_EQ(atReturn.size() + discarded, made.size()) << err;
            EXPECT_TRUE(std::is_sorted(atReturn.begin(), atReturn.end()));
            EXPECT_EQ(std::vector<int>(atReturn.end() - kQueueSize, atReturn.end()),
                std::vector<int>(made.end() - kQueueSize, made.end()));
        }
        EXPECT_EQ(delivered.list(), atReturn);
    }
}

// The engine makes no output while a callback runs (its producers take the
// callback's lock), so the replay is held in its wait for delivery by
// holding the callback of the last output: only a stop can end that wait,
// and the engine's release (which closes its delivery) shows that it ended.
constexpr int kLastTag = kFrames - 1;

// close() from another thread while the replay waits for delivery: the wait
// ends and the engine goes while the callback is still running; close()
// returns once that callback has returned.
TEST(ReplayDelivery, CloseFromAnotherThreadStopsTheWaitForDelivery) {
    std::unique_ptr<QueuedReplay> replay = queuedReplay(64, false);
    Gate held;
    std::atomic<bool> lastEntered{false};
    Tags delivered;
    replay->fake.replay->setOutputCallback([&](std::shared_ptr<const velmora::VioOutput> output) {
        if (output->tag == kLastTag) {
            lastEntered = true;
            held.pass();
        }
        delivered.add(output->tag);
    });
    replay->fake.replay->startReplay();
    const bool waiting = eventually([&] { return replay->queued->drainWaits > 0 && lastEntered; });
    std::thread closer([&] { replay->fake.replay->close(); });
    const bool closedWhileHeld = eventually([&] { return replay->queued->deliveryClosed.load(); });
    held.open();
    closer.join();
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(closedWhileHeld);
    EXPECT_TRUE(replay->fake.replay->getQueueState());
    EXPECT_EQ(delivered.list(), replay->queued->madeTags());
}

// close() from inside the callback only asks for the stop; that ends the
// wait for delivery too.
TEST(ReplayDelivery, CloseFromTheCallbackStopsTheWaitForDelivery) {
    std::unique_ptr<QueuedReplay> replay = queuedReplay(64, false);
    Gate held;
    Tags delivered;
    std::atomic<bool> closedInCallback{false};
    velmora::Replay *player = replay->fake.replay.get();
    std::shared_ptr<QueuedEngineLog> queued = replay->queued;
    replay->fake.replay->setOutputCallback([&, player, queued](std::shared_ptr<const velmora::VioOutput> output) {
        delivered.add(output->tag);
        if (output->tag != kLastTag) return;
        held.pass();
        player->close();
        // Still in delivery: only the stop can end the replay's wait.
        closedInCallback = eventually([&] { return queued->deliveryClosed.load(); });
    });
    replay->fake.replay->startReplay();
    const bool waiting = eventually([&] { return queued->drainWaits > 0; });
    held.open();
    const bool ended = eventually([&] { return replay->fake.replay->getQueueState(); });
    replay->fake.replay->close();
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(closedInCallback);
    EXPECT_EQ(delivered.list(), queued->madeTags());
}

} // namespace

} // namespace test_replay_delivery
