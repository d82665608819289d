// The SLAM worker with a stand-in pipeline: inline and threaded processing
// give the same results in order, the pipeline is created once with the
// publisher of that moment, shutdown finishes the busy input and drops the
// rest, and pipeline failures reach whoever waits for the result.

#include "slam/worker/async_slam.hpp"

#include "slam/support/recording_debug_publisher.hpp"

#include "core/util/random.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

namespace test_async_slam {

namespace {

using slam::Slam;

struct FakeSink {};

// What the stand-in pipelines saw, shared with the test.
struct Record {
    std::mutex mutex;
    std::vector<int> processed;
    int created = 0;
    slam::DebugPublisher *publisher = nullptr;
    FakeSink *sink = nullptr;
    std::thread::id createThread;
    std::thread::id processThread;
    std::thread::id destroyThread;
    // The pipeline holds each input until released, when `hold` is set.
    bool hold = false;
    bool released = false;
    bool busy = false;
    std::condition_variable changed;
    // Frame numbers whose processing throws.
    int throwAt = -1;
    int throwAtCreation = -1;

    // Back to a fresh record between the cases of one test.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        processed.clear();
        created = 0;
        publisher = nullptr;
        sink = nullptr;
        createThread = processThread = destroyThread = std::thread::id();
        hold = released = busy = false;
        throwAt = throwAtCreation = -1;
    }
};

Record *record = nullptr;

class FakePipeline {
public:
    static std::unique_ptr<FakePipeline> create(
        const odometry::Parameters &, const Slam::Input &first, FakeSink *sink, slam::DebugPublisher *publisher) {
        std::lock_guard<std::mutex> lock(record->mutex);
        if (first.frameNumber == record->throwAtCreation) throw std::runtime_error("cannot read the map");
        ++record->created;
        record->publisher = publisher;
        record->sink = sink;
        record->createThread = std::this_thread::get_id();
        return std::make_unique<FakePipeline>();
    }

    ~FakePipeline() {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->destroyThread = std::this_thread::get_id();
    }

    void process(const std::shared_ptr<Slam::Input> &input, Slam::Result &result) {
        std::unique_lock<std::mutex> lock(record->mutex);
        record->processThread = std::this_thread::get_id();
        record->busy = true;
        record->changed.notify_all();
        record->changed.wait(lock, [] { return !record->hold || record->released; });
        record->busy = false;
        if (input->frameNumber == record->throwAt) throw std::runtime_error("pipeline failed");
        record->processed.push_back(input->frameNumber);
        // A result that shows which input made it, and that a reused record
        // starts empty.
        EXPECT_TRUE(result.keyFrames.empty());
        Slam::Result::KeyFrame keyFrame;
        keyFrame.frameId = input->frameNumber;
        // A draw as the pipeline's robust estimators make them.
        keyFrame.time = static_cast<double>(util::threadRandomGenerator()());
        result.keyFrames.push_back(keyFrame);
        result.state = input->frameNumber % 2 == 0;
    }
};

using Stage = slam::AsyncSlam<FakePipeline, FakeSink>;

std::shared_ptr<Slam::Input> inputOf(int frameNumber) {
    auto input = std::make_shared<Slam::Input>();
    input->frameNumber = frameNumber;
    return input;
}

class AsyncSlamTest : public ::testing::Test {
protected:
    void SetUp() override { record = &current; }
    void TearDown() override { record = nullptr; }

    odometry::Parameters parametersWithThread(bool thread) {
        odometry::Parameters p;
        p.slam.slamThread = thread;
        return p;
    }

    Record current;
    FakeSink sink;
};


TEST_F(AsyncSlamTest, InlineAndThreadedGiveTheSameResultsInOrder) {
    // Results, and the pipeline's random draws (in the key frame's time).
    using Outcome = std::tuple<int, bool, double>;
    std::vector<std::vector<Outcome>> outcomes;
    // The caller's own random draws, as the odometry's estimators make them
    // between inputs: running the pipeline inline must not shift them.
    std::vector<std::vector<std::uint32_t>> callerDraws;
    for (bool thread : {false, true}) {
        SCOPED_TRACE(thread ? "threaded" : "inline");
        current.reset();
        const odometry::Parameters parameters = parametersWithThread(thread);
        std::vector<Outcome> got;
        std::vector<std::uint32_t> &draws = callerDraws.emplace_back();
        util::threadRandomGenerator().seed(7u);
        {
            Stage stage(parameters, &sink);
            std::vector<std::shared_ptr<Slam::AsyncResult>> handles;
            // More inputs than a pool grows by, so handles and results are reused.
            for (int frame = 0; frame < 12; ++frame) {
                handles.push_back(stage.process(inputOf(frame)));
                draws.push_back(static_cast<std::uint32_t>(util::threadRandomGenerator()()));
                if (!thread) {
                    // Inline: ready on return, run on the caller's thread.
                    EXPECT_EQ(handles.back()->future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
                }
                if (handles.size() == 6) {
                    // Take results out as a hand-over does, freeing pooled objects.
                    for (auto &h : handles) {
                        const std::shared_ptr<Slam::Result> r = h->future.get();
                        got.emplace_back(r->keyFrames.at(0).frameId, r->state, r->keyFrames.at(0).time);
                    }
                    handles.clear();
                }
            }
            for (auto &h : handles) {
                const std::shared_ptr<Slam::Result> r = h->future.get();
                got.emplace_back(r->keyFrames.at(0).frameId, r->state, r->keyFrames.at(0).time);
            }
        }
        std::lock_guard<std::mutex> lock(current.mutex);
        EXPECT_EQ(current.created, 1);
        EXPECT_EQ(current.sink, &sink);
        std::vector<int> expected;
        for (int frame = 0; frame < 12; ++frame) expected.push_back(frame);
        EXPECT_EQ(current.processed, expected);
        if (thread) {
            EXPECT_NE(current.processThread, std::this_thread::get_id());
            EXPECT_EQ(current.createThread, current.processThread);
        } else {
            EXPECT_EQ(current.processThread, std::this_thread::get_id());
        }
        // The pipeline's shutdown runs on the thread destroying the stage.
        EXPECT_EQ(current.destroyThread, std::this_thread::get_id());
        outcomes.push_back(got);
    }
    EXPECT_EQ(outcomes[0], outcomes[1]);
    EXPECT_EQ(callerDraws[0], callerDraws[1]);
}

TEST_F(AsyncSlamTest, APublisherSetAfterTheFirstInputNeverReachesThePipeline) {
    for (bool thread : {false, true}) {
        SCOPED_TRACE(thread ? "threaded" : "inline");
        current.reset();
        const odometry::Parameters parameters = parametersWithThread(thread);
        velmora_test::RecordingDebugPublisher first, second;
        Stage stage(parameters, &sink);
        stage.setDebugPublisher(&first);
        stage.process(inputOf(1))->future.get();
        stage.setDebugPublisher(&second);
        stage.process(inputOf(2))->future.get();
        std::lock_guard<std::mutex> lock(current.mutex);
        EXPECT_EQ(current.publisher, &first);
        EXPECT_EQ(current.created, 1);
    }
}

TEST_F(AsyncSlamTest, DestructionFinishesTheBusyInputAndDropsTheRest) {
    const odometry::Parameters parameters = parametersWithThread(true);
    current.hold = true;
    std::vector<std::shared_ptr<Slam::AsyncResult>> handles;
    auto stage = std::make_unique<Stage>(parameters, &sink);
    for (int frame = 0; frame < 3; ++frame) handles.push_back(stage->process(inputOf(frame)));
    {
        std::unique_lock<std::mutex> lock(current.mutex);
        current.changed.wait(lock, [&] { return current.busy; });
    }
    std::thread destroyer([&] { stage.reset(); });
    // The destructor waits for the busy input; let it finish a moment later.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> lock(current.mutex);
        EXPECT_TRUE(current.busy);
        current.released = true;
        current.changed.notify_all();
    }
    destroyer.join();
    EXPECT_EQ(current.processed, std::vector<int>({0}));
    EXPECT_EQ(handles[0]->future.get()->keyFrames.at(0).frameId, 0);
    for (int k = 1; k < 3; ++k) {
        EXPECT_EQ(handles[k]->future.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << k;
    }
}

TEST_F(AsyncSlamTest, PipelineFailuresReachTheWaitingCaller) {
    for (bool thread : {false, true}) {
        SCOPED_TRACE(thread ? "threaded" : "inline");
        const odometry::Parameters parameters = parametersWithThread(thread);
        // At the pipeline's creation (a map that cannot be read)...
        current.reset();
        current.throwAtCreation = 0;
        {
            Stage stage(parameters, &sink);
            const auto failed = stage.process(inputOf(0));
            EXPECT_THROW(failed->future.get(), std::runtime_error);
        }
        // ...and while processing: later inputs still go through.
        current.reset();
        current.throwAt = 1;
        Stage stage(parameters, &sink);
        auto a = stage.process(inputOf(0));
        auto b = stage.process(inputOf(1));
        auto c = stage.process(inputOf(2));
        EXPECT_NO_THROW(a->future.get());
        try {
            b->future.get();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "pipeline failed");
        }
        EXPECT_EQ(c->future.get()->keyFrames.at(0).frameId, 2);
    }
}

TEST_F(AsyncSlamTest, AnInvalidProcessorListIsRefusedAtConstruction) {
    odometry::Parameters parameters = parametersWithThread(true);
    parameters.odometry.cpuAffinity = "0,x";
    EXPECT_THROW(Stage(parameters, &sink), std::invalid_argument);
}

TEST(SlamCreateUnsupported, NoStageWithoutSlamAndAFatalErrorWithIt) {
    odometry::Parameters parameters;
    EXPECT_EQ(Slam::createUnsupported(parameters), nullptr);
    parameters.slam.useSlam = true;
    EXPECT_DEATH(Slam::createUnsupported(parameters), "Not built with support");
}

} // namespace

} // namespace test_async_slam
