#include "sync_test_support.hpp"

#include "support/sync_gate.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_sample_sync_thread {

namespace {

using odometry::SampleSync;
using sync_test::frameAt;
using sync_test::pairAt;
using sync_test::Recorder;
using sync_test::Step;

// Polls a condition that another thread makes true.
bool eventually(const std::function<bool()> &condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(SampleSyncThreadTest, CommandsRunOnTheVioThread) {
    for (bool wait : {true, false}) {
        SCOPED_TRACE(wait);
        odometry::Parameters parameters;
        ASSERT_TRUE(parameters.odometry.vioThread);
        auto sync = SampleSync::create(parameters, Recorder().callback());
        std::atomic<bool> ran{false};
        std::thread::id ranOn;
        std::string threadName;
        sync->enqueueCommand(
            [&] {
                ranOn = std::this_thread::get_id();
                char name[16] = {};
                pthread_getname_np(pthread_self(), name, sizeof(name));
                threadName = name;
                ran = true;
            },
            wait);
        if (wait) {
            EXPECT_TRUE(ran.load());
        } else {
            ASSERT_TRUE(eventually([&] { return ran.load(); }));
        }
        EXPECT_NE(ranOn, std::this_thread::get_id());
        EXPECT_EQ(threadName, "vio");
    }
}

TEST(SampleSyncThreadTest, CpuListIsAppliedOrRefusedAtCreation) {
    odometry::Parameters parameters;
    parameters.odometry.cpuAffinity = "0";
    EXPECT_NO_THROW(SampleSync::create(parameters, Recorder().callback()));
    parameters.odometry.cpuAffinity = "0,x";
    EXPECT_THROW(SampleSync::create(parameters, Recorder().callback()), std::invalid_argument);
}

// A frame input that waits on a full queue (blockingReplay) returns once
// destruction has begun; that tells the test when to let the thread go.
TEST(SampleSyncThreadTest, DestructionDropsQueuedDataAndThePendingCommand) {
    odometry::Parameters parameters;
    parameters.odometry.blockingReplay = true;
    parameters.odometry.maxQueuedFrames = 1;
    velmora_test::Gate entered;
    velmora_test::Gate release;
    int calls = 0;
    auto sync = SampleSync::create(parameters, [&](odometry::SyncedSample &, const auto &, const auto &) {
        if (++calls == 1) {
            entered.open();
            release.pass();
        }
        return true;
    });
    testing::internal::CaptureStderr();
    sync->addFrame(frameAt(0.0));
    sync->addImu(pairAt(0.0));
    sync->addImu(pairAt(0.01));
    entered.pass();

    // The thread is held inside its first callback.
    std::weak_ptr<tracker::FrameSet> queuedFrame;
    std::weak_ptr<tracker::FrameSet> blockedFrame;
    std::weak_ptr<util::LidarSample> lidar;
    {
        auto frame = frameAt(0.02);
        queuedFrame = frame;
        sync->addImu(pairAt(0.02));
        sync->addImu(pairAt(0.03));
        sync->addFrame(std::move(frame));
        auto sample = sync_test::lidarAt(0.025);
        lidar = sample;
        sync->addLidar(std::move(sample));
    }
    bool commandRan = false;
    sync->enqueueCommand([&] { commandRan = true; }, false);

    SampleSync *raw = sync.get();
    std::thread blocked([&] {
        auto frame = frameAt(0.025);
        blockedFrame = frame;
        raw->addFrame(std::move(frame));
        release.open();
    });
    sync.reset();
    blocked.join();
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(commandRan);
    EXPECT_TRUE(queuedFrame.expired());
    EXPECT_TRUE(blockedFrame.expired());
    EXPECT_TRUE(lidar.expired());
}

TEST(SampleSyncThreadTest, BlockingFrameInputWaitsForTheThread) {
    odometry::Parameters parameters;
    parameters.odometry.blockingReplay = true;
    parameters.odometry.maxQueuedFrames = 2;
    std::atomic<int> frames{0};
    auto sync = SampleSync::create(parameters, [&](odometry::SyncedSample &sample, const auto &, const auto &) {
        if (sample.frameSet) {
            ++frames;
            // Slower than the input.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    });
    testing::internal::CaptureStderr();
    // IMU first, so that every frame can be processed at once: nothing may
    // be dropped, the input waits instead.
    for (int i = 0; i <= 300; ++i) sync->addImu(pairAt(0.01 * i));
    for (int i = 1; i <= 20; ++i) sync->addFrame(frameAt(0.1 * i));
    EXPECT_TRUE(eventually([&] { return frames.load() == 20; }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A step that throws on the "vio" thread is dropped and the thread goes on;
// the exception, with its own type and text, leaves the next input call
// (after that call queued its input), once. One that no input call picked
// up is written as a warning when the synchroniser goes.
TEST(SampleSyncThreadTest, ExceptionOnTheVioThreadReachesTheNextInputCall) {
    odometry::Parameters parameters;
    parameters.odometry.useVisualUpdate = false;
    std::mutex mutex;
    std::vector<double> emitted;
    std::atomic<int> failed{0};
    auto callback = [&](odometry::SyncedSample &sample, const auto &, const auto &) -> bool {
        if (sample.imu.time == 0.02) {
            ++failed;
            throw std::out_of_range("invalid vector subscript");
        }
        std::lock_guard<std::mutex> lock(mutex);
        emitted.push_back(sample.imu.time);
        return true;
    };
    auto sync = SampleSync::create(parameters, callback);
    const auto emittedCount = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return emitted.size();
    };
    // The steps of 0.0 to 0.04 run (one pair stays queued); the thread keeps
    // the failure of 0.02 before it takes the step of 0.03.
    for (int i = 0; i <= 5; ++i) sync->addImu(pairAt(0.01 * i));
    ASSERT_TRUE(eventually([&] { return emittedCount() == 4; }));
    EXPECT_EQ(failed.load(), 1);
    try {
        sync->addImu(pairAt(0.06));
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
    // Reported once; the input of the reporting call was kept and the
    // thread processes on.
    EXPECT_NO_THROW(sync->addImu(pairAt(0.07)));
    ASSERT_TRUE(eventually([&] { return emittedCount() == 6; }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(emitted, (std::vector<double>{0.0, 0.01, 0.03, 0.04, 0.05, 0.06}));
    }

    // A command that throws: the waiting caller gets its exception.
    EXPECT_THROW(sync->enqueueCommand([] { throw 3; }, true), int);

    // Left for nobody: a warning at destruction.
    // The command waits until its enqueueCommand returned, so that only
    // destruction is left to report it.
    velmora_test::Gate returned;
    std::atomic<bool> ran{false};
    sync->enqueueCommand(
        [&] {
            returned.pass();
            ran = true;
            throw std::runtime_error("left behind");
        },
        false);
    returned.open();
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    testing::internal::CaptureStderr();
    // The step stores the exception right after the command threw.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sync.reset();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Velmora WARN: A step on the \"vio\" thread failed and no input call was left to report it: "
                       "left behind"),
        std::string::npos)
        << err;
}

// One scripted input sequence: frames ahead of the IMU (as after pairing),
// side samples, triggers, time shifts and waited commands.
struct Script {
    std::vector<std::function<void(SampleSync &, std::vector<std::size_t> &)>> inputs;
};

Script makeScript(const std::atomic<std::size_t> &stepCount) {
    Script script;
    auto add = [&](auto input) { script.inputs.push_back(input); };
    add([](SampleSync &s, auto &) { s.addFrame(frameAt(0.0)); });
    for (int i = 0; i < 600; ++i) {
        const double t = 0.005 * i;
        // Frames 50 ms ahead of the IMU, at 20 Hz.
        if (i % 10 == 0) add([t](SampleSync &s, auto &) { s.addFrame(frameAt(t + 0.05)); });
        if (i % 20 == 3) add([t](SampleSync &s, auto &) { s.addAltitude(t, static_cast<float>(t)); });
        if (i % 40 == 7) {
            add([t](SampleSync &s, auto &) {
                s.addGnss(t, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
                s.addLidar(sync_test::lidarAt(t - 0.1));
            });
        }
        if (i % 100 == 11) {
            add([t](SampleSync &s, auto &) {
                s.addVps(t, std::vector<velmora::CameraRayTo3DMatch>(4));
                s.addPose(sync_test::poseAt(t));
            });
        }
        if (i % 29 == 5) add([t, i](SampleSync &s, auto &) { s.addTrigger(t + 0.01, i); });
        if (i == 300) add([](SampleSync &s, auto &) { s.setTimeShift(0.002); });
        if (i % 75 == 0) {
            add([&stepCount](SampleSync &s, std::vector<std::size_t> &seen) {
                s.enqueueCommand([&] { seen.push_back(stepCount.load()); }, true);
            });
        }
        add([t](SampleSync &s, auto &) { s.addImu(pairAt(t)); });
    }
    return script;
}

// Without the "vio" thread, steps run inside the input calls: a command
// posted from another thread waits for the step in progress instead of
// running on the back end beside it.
TEST(SampleSyncThreadTest, WithoutTheThreadACommandWaitsForTheStepInProgress) {
    odometry::Parameters parameters = sync_test::parametersWithoutThread();
    parameters.odometry.useVisualUpdate = false;
    velmora_test::Gate inStep, release;
    std::atomic<bool> stepping{false};
    int steps = 0;
    auto sync = SampleSync::create(parameters, [&](odometry::SyncedSample &, const auto &, const auto &) {
        if (++steps == 1) {
            stepping = true;
            inStep.open();
            release.pass();
            stepping = false;
        }
        return true;
    });

    std::thread input([&] {
        sync->addImu(pairAt(0.0));
        sync->addImu(pairAt(0.01)); // makes the first step, which blocks
    });
    inStep.pass();

    std::promise<pid_t> commandThread;
    std::atomic<bool> ran{false}, ranDuringStep{false};
    std::thread command([&] {
        commandThread.set_value(velmora_test::currentThreadId());
        sync->enqueueCommand(
            [&] {
                ranDuringStep = stepping.load();
                ran = true;
            },
            true);
    });
    // Blocked behind the step (or, when broken, already done).
    velmora_test::waitUntilBlocked(commandThread.get_future().get());
    release.open();
    input.join();
    command.join();
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(ranDuringStep.load());
    EXPECT_EQ(steps, 1);
}

TEST(SampleSyncThreadTest, ThreadOnAndOffEmitTheSameSamples) {
    struct Run {
        std::vector<Step> steps;
        std::vector<std::size_t> seenByCommands;
        std::vector<std::size_t> countAfterInput;
    };
    auto runScript = [](bool thread, const std::vector<std::size_t> *waitFor) {
        Run run;
        std::atomic<std::size_t> count{0};
        const Script script = makeScript(count);
        odometry::Parameters parameters;
        parameters.odometry.vioThread = thread;
        {
            auto sync = SampleSync::create(parameters,
                [&](odometry::SyncedSample &sample, const auto &poses, const auto &triggers) {
                    run.steps.push_back(sync_test::toStep(sample, poses, triggers));
                    count.store(run.steps.size());
                    // Triggers flow after the tenth step.
                    return run.steps.size() >= 10;
                });
            for (std::size_t i = 0; i < script.inputs.size(); ++i) {
                script.inputs[i](*sync, run.seenByCommands);
                // Give the thread the steps the input made possible before
                // the next input arrives.
                if (waitFor) {
                    EXPECT_TRUE(eventually([&] { return count.load() >= (*waitFor)[i]; })) << "input " << i;
                }
                run.countAfterInput.push_back(count.load());
            }
        }
        return run;
    };
    const Run withoutThread = runScript(false, nullptr);
    ASSERT_GT(withoutThread.steps.size(), 500u);
    const Run withThread = runScript(true, &withoutThread.countAfterInput);
    EXPECT_EQ(withThread.steps, withoutThread.steps);
    EXPECT_EQ(withThread.seenByCommands, withoutThread.seenByCommands);
    size_t frames = 0, triggers = 0, poses = 0, lidar = 0;
    for (const Step &s : withoutThread.steps) {
        frames += s.frameTime >= 0;
        triggers += s.triggerTags.size();
        poses += s.poseTimes.size();
        lidar += s.lidarTimes.size();
    }
    // The script exercises every kind of attachment.
    EXPECT_GT(frames, 50u);
    EXPECT_GT(triggers, 10u);
    EXPECT_GT(poses, 3u);
    EXPECT_GT(lidar, 10u);
}

// Producers on separate threads, paced loosely against the clock, feed a
// running "vio" thread. Frame input blocks while the frame queue is full, so
// that a thread starved by a loaded machine does not turn the run into
// frame drops (which would still be correct, but test little).
TEST(SampleSyncThreadTest, ConcurrentInputsKeepTimeOrderAndEmitEachFrameOnce) {
    odometry::Parameters parameters;
    parameters.odometry.blockingReplay = true;
    auto imuSync = odometry::ImuSampleSync::create(parameters);

    struct Seen {
        std::size_t steps = 0;
        std::size_t orderViolations = 0;
        double lastTime = -1;
        std::set<const tracker::FrameSet *> frames;
        std::set<int> frameNumbers;
        std::size_t repeatedFrames = 0;
        std::set<const util::LidarSample *> lidar;
        std::size_t repeatedLidar = 0;
        std::set<int> triggerTags;
        std::size_t repeatedTriggers = 0;
        std::size_t lateTriggers = 0;
    } seen;
    auto sync = SampleSync::create(parameters, [&](odometry::SyncedSample &sample, const auto &, const auto &due) {
        ++seen.steps;
        if (!(sample.imu.time > seen.lastTime)) ++seen.orderViolations;
        seen.lastTime = sample.imu.time;
        if (sample.frameSet) {
            if (!seen.frames.insert(sample.frameSet.get()).second) ++seen.repeatedFrames;
            if (!seen.frameNumbers.insert(sample.frameSet->frameNumber).second) ++seen.repeatedFrames;
        }
        for (const auto &l : sample.lidar) {
            if (!seen.lidar.insert(l.get()).second) ++seen.repeatedLidar;
        }
        for (const auto &trigger : due) {
            if (!seen.triggerTags.insert(trigger.tag).second) ++seen.repeatedTriggers;
            if (trigger.time > sample.imu.time) ++seen.lateTriggers;
        }
        return true;
    });

    // Control pairs and forwards under one lock, so that pairs reach the
    // synchroniser in the order the pairing formed them.
    std::mutex pairingMutex;
    auto forwardPairs = [&] {
        std::lock_guard<std::mutex> lock(pairingMutex);
        odometry::ImuPair pair;
        while (imuSync->popSynced(pair)) sync->addImu(pair);
    };

    const double duration = 2.0; // seconds of data
    const double speed = 5.0;    // times faster than real time
    const auto start = std::chrono::steady_clock::now();
    auto paceTo = [&](double t) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(t / speed)));
    };
    // Everything the producers create stays alive until the end, so that
    // object addresses are never reused.
    std::vector<std::shared_ptr<tracker::FrameSet>> frames;
    std::vector<std::shared_ptr<util::LidarSample>> lidarSamples;
    std::atomic<int> commandRuns{0};
    std::atomic<int> waitedCommands{0};

    testing::internal::CaptureStderr();
    std::vector<std::thread> producers;
    producers.emplace_back([&] {
        for (double t = 0; t < duration; t += 0.005) {
            paceTo(t);
            imuSync->addLeader(t, Eigen::Vector3d(t, 0, 0));
            forwardPairs();
        }
    });
    producers.emplace_back([&] {
        for (double t = 0.0021; t < duration + 0.1; t += 0.005) {
            paceTo(t);
            imuSync->addFollower(t, Eigen::Vector3d(0, 0, 9.81));
            forwardPairs();
        }
    });
    producers.emplace_back([&] {
        for (double t = 0.0; t < duration; t += 0.05) {
            paceTo(t);
            frames.push_back(frameAt(t));
            sync->addFrame(frames.back());
        }
    });
    producers.emplace_back([&] {
        int tag = 0;
        for (double t = 0.0; t < duration; t += 0.02) {
            paceTo(t);
            sync->addAltitude(t, 1.0f);
            sync->addTrigger(t, tag++);
            if (tag % 5 == 0) {
                lidarSamples.push_back(sync_test::lidarAt(t));
                sync->addLidar(lidarSamples.back());
                sync->addGnss(t, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
            }
            if (tag % 25 == 0) {
                sync->addVps(t, std::vector<velmora::CameraRayTo3DMatch>(2));
                sync->addPose(sync_test::poseAt(t));
            }
        }
    });
    producers.emplace_back([&] {
        for (int i = 0; i < 40; ++i) {
            paceTo(duration * i / 40);
            const bool wait = i % 2 == 0;
            sync->enqueueCommand([&] { ++commandRuns; }, wait);
            if (wait) ++waitedCommands;
        }
    });
    for (auto &producer : producers) producer.join();
    // Let the last steps through, then stop the thread.
    const int waited = waitedCommands.load();
    sync->enqueueCommand([] {}, true);
    sync.reset();
    const std::string warnings = testing::internal::GetCapturedStderr();

    EXPECT_GT(seen.steps, 300u) << warnings;
    EXPECT_EQ(seen.orderViolations, 0u);
    EXPECT_EQ(seen.repeatedFrames, 0u);
    EXPECT_GT(seen.frames.size(), 10u) << warnings;
    EXPECT_EQ(seen.repeatedLidar, 0u);
    EXPECT_EQ(seen.repeatedTriggers, 0u);
    EXPECT_EQ(seen.lateTriggers, 0u);
    EXPECT_GT(seen.triggerTags.size(), 30u);
    EXPECT_GE(commandRuns.load(), waited);
}

} // namespace

} // namespace test_sample_sync_thread
