#ifndef VELMORA_SLAM_WORKER_ASYNC_SLAM_HPP
#define VELMORA_SLAM_WORKER_ASYNC_SLAM_HPP

// The SLAM stage as odometry sees it: each key-frame candidate goes to the
// per-key-frame pipeline, either queued for a worker thread of its own
// (`slamThread`) or run at once on the caller's thread; the result arrives
// through a promise/future handle.
//
// The pipeline type is a template parameter so that the worker's ordering,
// hand-over and shutdown rules can be exercised with a stand-in pipeline. It
// must provide
//   static std::unique_ptr<Pipeline> create(const odometry::Parameters &,
//       const Slam::Input &first, Sink *sink, DebugPublisher *publisher);
//   void process(const std::shared_ptr<Slam::Input> &input, Slam::Result &result);
// and is created lazily by the first input, on the thread that processes
// it, with the debug publisher set at that moment (a publisher set later
// never reaches it). Its destructor runs the pipeline's shutdown work on the
// thread that destroys the stage.
//
// Failures: an exception thrown by the pipeline (a bad map file at its
// creation, say) is stored in that input's promise, so it reaches whoever
// waits for the result instead of ending the process on the worker thread.

#include "codegen/parameters.hpp"
#include "core/util/allocator.hpp"
#include "core/util/process_utils.hpp"
#include "core/util/random.hpp"
#include "odometry/slam_records.hpp"

#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <random>
#include <thread>
#include <utility>

namespace slam {

template <class Pipeline, class Sink>
class AsyncSlam final : public Slam {
public:
    // `sink` is handed to the pipeline and may be null; neither it nor the
    // parameters are owned. With `slamThread` the worker starts at once; an
    // invalid `cpuAffinity` list is thrown from here (std::invalid_argument
    // or std::out_of_range) before any input is accepted.
    AsyncSlam(const odometry::Parameters &parameters, Sink *sink)
        : parameters(parameters), sink(sink),
          asyncResultPool([] { return std::make_unique<AsyncResult>(); }, "SLAM async result store"),
          resultPool([] { return std::make_unique<Result>(); }, "SLAM result store") {
        if (!parameters.slam.slamThread) return;
        std::promise<void> started;
        std::future<void> ready = started.get_future();
        worker = std::thread([this, &started] { run(started); });
        try {
            ready.get();
        } catch (...) {
            worker.join();
            throw;
        }
    }

    ~AsyncSlam() override {
        if (worker.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stop = true;
            }
            worker.join();
        }
        // Inputs still queued are dropped unprocessed; the hand-over waits
        // for all of its pending results before destroying the stage, so in
        // normal operation nothing is left here.
        queue.clear();
        const OwnRandomDraws draws(generator);
        pipeline.reset();
    }

    AsyncSlam(const AsyncSlam &) = delete;
    AsyncSlam &operator=(const AsyncSlam &) = delete;

    std::shared_ptr<AsyncResult> process(std::shared_ptr<Input> input) override {
        if (worker.joinable()) {
            std::lock_guard<std::mutex> lock(mutex);
            std::shared_ptr<AsyncResult> handle = makeHandle();
            queue.push_back({std::move(input), handle});
            return handle;
        }
        std::shared_ptr<AsyncResult> handle = makeHandle();
        runOne(input, *handle);
        return handle;
    }

    void setDebugPublisher(DebugPublisher *publisher) override {
        std::lock_guard<std::mutex> lock(mutex);
        debugPublisher = publisher;
    }

private:
    // The pipeline's random draws (its robust estimators reseed and draw
    // from the running thread's generator) come from a generator of the
    // stage's own, swapped in while the pipeline runs. Run inline, the
    // pipeline would otherwise share the caller's stream: its draws would
    // shift the odometry's own (the tracker's estimators), and inline and
    // threaded runs would give different results.
    class OwnRandomDraws {
    public:
        explicit OwnRandomDraws(std::mt19937 &own) : own(own) { std::swap(util::threadRandomGenerator(), own); }
        ~OwnRandomDraws() { std::swap(util::threadRandomGenerator(), own); }
        OwnRandomDraws(const OwnRandomDraws &) = delete;
        OwnRandomDraws &operator=(const OwnRandomDraws &) = delete;

    private:
        std::mt19937 &own;
    };

    struct QueueItem {
        std::shared_ptr<Input> input;
        std::shared_ptr<AsyncResult> handle;
    };

    // Both pools are used under the mutex (or on the only thread without the
    // worker), as they take no lock of their own.
    std::shared_ptr<AsyncResult> makeHandle() {
        std::shared_ptr<AsyncResult> handle = asyncResultPool.next();
        // A pooled handle nobody holds any more may carry an unfulfilled
        // promise (its input was dropped at shutdown of an earlier user);
        // replacing it gives that state the standard "broken promise".
        handle->promise = std::promise<std::shared_ptr<Result>>();
        handle->future = handle->promise.get_future();
        return handle;
    }

    void runOne(const std::shared_ptr<Input> &input, AsyncResult &handle) {
        std::shared_ptr<Result> result;
        DebugPublisher *publisher;
        {
            std::lock_guard<std::mutex> lock(mutex);
            result = resultPool.next();
            publisher = debugPublisher;
        }
        try {
            const OwnRandomDraws draws(generator);
            // Pooled results are reused: start from an empty record.
            clear(*result);
            if (!pipeline) pipeline = Pipeline::create(parameters, *input, sink, publisher);
            pipeline->process(input, *result);
        } catch (...) {
            handle.promise.set_exception(std::current_exception());
            return;
        }
        handle.promise.set_value(std::move(result));
    }

    static void clear(Result &result) {
        result.state = false;
        result.mapPoints.clear();
        result.keyFrames.clear();
        result.mesh.reset();
        result.icpUpdated = false;
    }

    void run(std::promise<void> &started) {
        pthread_setname_np(pthread_self(), "slam");
        try {
            util::setCpuAffinity(parameters.odometry.cpuAffinity);
        } catch (...) {
            started.set_exception(std::current_exception());
            return;
        }
        started.set_value();
        std::unique_lock<std::mutex> lock(mutex);
        while (!stop) {
            QueueItem item;
            if (!queue.empty()) {
                item = std::move(queue.front());
                queue.pop_front();
            }
            lock.unlock();
            if (item.input) {
                runOne(item.input, *item.handle);
            } else {
                // Polls rather than waiting on a condition: an input waits at
                // most this long before its processing starts.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            item = QueueItem();
            lock.lock();
        }
    }

    const odometry::Parameters &parameters;
    Sink *const sink;
    std::unique_ptr<Pipeline> pipeline;
    util::Allocator<AsyncResult> asyncResultPool;
    util::Allocator<Result> resultPool;
    // Starts as a new thread's generator does (seed 5489); used only by the
    // thread running the pipeline.
    std::mt19937 generator;
    // Guards stop, queue, debugPublisher and both pools.
    std::mutex mutex;
    DebugPublisher *debugPublisher = nullptr;
    bool stop = false;
    std::deque<QueueItem> queue;
    std::thread worker;
};

} // namespace slam

#endif
