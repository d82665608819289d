#include "api/output_processor.hpp"

#include "api/output_queue.hpp"
#include "core/util/logging.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace api {
namespace {

class OutputProcessorImpl;

// The processor whose VIO callback the current thread is running, so that
// calls made from inside that callback do not wait for the lock their own
// thread holds.
thread_local const OutputProcessorImpl *deliveringProcessor = nullptr;

void nameThread(const char *label) {
    pthread_setname_np(pthread_self(), label);
}

// Runs a caller's callback; what it throws is reported and ends nothing.
template <class Call>
void runCallback(const char *what, Call &&call) {
    try {
        call();
    } catch (const std::exception &e) {
        util::logWarn("The %s threw an exception: %s", what, e.what());
    } catch (...) {
        util::logWarn("The %s threw an exception that is not a std::exception.", what);
    }
}

class OutputProcessorImpl : public OutputProcessor {
public:
    OutputProcessorImpl(int vioQueueCapacity, int mapperQueueCapacity, bool dropOldest, bool separateThreads)
        : vioQueue(vioQueueCapacity, dropOldest), mapperQueue(mapperQueueCapacity, dropOldest),
          separateThreads(separateThreads), dropOldest(dropOldest) {
        try {
            if (separateThreads) {
                vioThread = std::thread([this] {
                    nameThread("vioOutput");
                    while (popVio()) {}
                });
                mapperThread = std::thread([this] {
                    nameThread("mapperOutput");
                    while (popMapper()) {}
                });
            } else {
                vioThread = std::thread([this] {
                    nameThread("allOutput");
                    runSingleConsumer();
                });
            }
        } catch (...) {
            closeAndJoin();
            throw;
        }
    }

    ~OutputProcessorImpl() override {
        if (isOutputThread()) {
            // Joining would wait for this very thread.
            util::fatal("The engine's output delivery was shut down from inside an output callback; "
                        "destroy the engine from another thread.");
        }
        closeAndJoin();
        const long long outputs = vioQueue.droppedByClosing();
        const long long mapperOutputs = mapperQueue.droppedByClosing();
        if (outputs > 0 || mapperOutputs > 0) {
            util::logWarn("Output delivery stopped with the engine: %lld output%s and %lld mapping output%s were "
                          "not delivered.",
                outputs, outputs == 1 ? "" : "s", mapperOutputs, mapperOutputs == 1 ? "" : "s");
        }
    }

    void closeVioOutputs() override {
        std::lock_guard<std::mutex> lock(wakeMutex);
        vioQueue.close();
        wakeCondition.notify_all();
    }

    bool waitForVioDelivery(std::chrono::milliseconds timeout) override {
        return vioQueue.waitUntilDrained(timeout);
    }

    void addVioOutput(std::shared_ptr<const velmora::VioOutput> output) override {
        if (deliveringProcessor == this) {
            // An input made from inside the VIO callback (without a VIO
            // thread the output is assembled right here): this thread
            // already holds the callback lock, and it is the one consumer.
            if (!hasVioCallback()) return;
            if (!dropOldest && vioQueue.isFull()) {
                util::fatal("An output callback gave the engine an input while the full output queue waits "
                            "for that callback; with dropOldestOutputs off, feed inputs from another thread.");
            }
        } else if (!vioCallbackSet.load(std::memory_order_acquire)) {
            // Read without the callback lock: the output thread holds that
            // lock for as long as a callback runs, and a slow callback must
            // not hold up the producer while the queue has room. A callback
            // cleared after this check finds the output dropped at delivery.
            return;
        }
        // Pushed without the callback lock: a producer waiting for room while
        // holding it would stop the output thread, which needs that lock to
        // deliver the output it has taken before it takes the next one.
        if (vioQueue.push(std::move(output))) {
            util::logWarn("Discarding output! You are not reading outputs fast enough.");
        }
        wakeSingleConsumer();
    }

    void addMapperOutput(std::shared_ptr<MapperOutputTask> task) override {
        if (!hasMapperOutputCallback()) return;
        if (mapperQueue.push(std::move(task))) {
            util::logWarn("Discarding mapper output! You are not reading outputs fast enough.");
        }
        wakeSingleConsumer();
    }

    void setVioOutputCallback(VioOutputCallback callback) override {
        if (deliveringProcessor == this) {
            // Replacing the function that is running would destroy it under
            // its own feet; the delivery loop swaps it in after the call.
            pendingVioCallback = std::move(callback);
            noteVioCallback();
            return;
        }
        std::lock_guard<std::mutex> lock(callbackMutex);
        vioCallback = std::move(callback);
        noteVioCallback();
    }

    void setMapperOutputCallback(MapperOutputCallback callback) override {
        std::shared_ptr<const MapperOutputCallback> stored;
        if (callback) stored = std::make_shared<const MapperOutputCallback>(std::move(callback));
        std::atomic_store(&mapperCallback, std::move(stored));
    }

    bool hasMapperOutputCallback() const override {
        return std::atomic_load(&mapperCallback) != nullptr;
    }

    bool isOutputThread() const override {
        const std::thread::id self = std::this_thread::get_id();
        // A thread that was never started has an id no running thread has.
        return self == vioThread.get_id() || self == mapperThread.get_id();
    }

private:
    // Caller holds callbackMutex (directly or as the delivering thread). A
    // callback set from inside the running one counts already.
    bool hasVioCallback() const {
        return pendingVioCallback ? static_cast<bool>(*pendingVioCallback) : static_cast<bool>(vioCallback);
    }

    // Caller holds callbackMutex, as for hasVioCallback.
    void noteVioCallback() {
        vioCallbackSet.store(hasVioCallback(), std::memory_order_release);
    }

    void wakeSingleConsumer() {
        if (separateThreads) return;
        // Signalled under wakeMutex: the consumer inspects the queues and
        // starts waiting while holding it, so this cannot fall in between.
        std::lock_guard<std::mutex> lock(wakeMutex);
        wakeCondition.notify_one();
    }

    bool popVio() {
        std::shared_ptr<const velmora::VioOutput> output;
        if (!vioQueue.pop(output)) return false;
        {
            std::lock_guard<std::mutex> lock(callbackMutex);
            if (vioCallback) {
                deliveringProcessor = this;
                runCallback("VIO output callback", [&] { vioCallback(output); });
                deliveringProcessor = nullptr;
                if (pendingVioCallback) {
                    vioCallback = std::move(*pendingVioCallback);
                    pendingVioCallback.reset();
                    noteVioCallback();
                }
            }
        }
        // The processor's reference goes before a drain waiter wakes: once
        // the wait returns, only what the callback kept holds the output.
        output.reset();
        vioQueue.finishDelivery();
        return true;
    }

    bool popMapper() {
        std::shared_ptr<MapperOutputTask> task;
        if (!mapperQueue.pop(task)) return false;
        const std::shared_ptr<const MapperOutputCallback> callback = std::atomic_load(&mapperCallback);
        if (callback) runCallback("mapper output callback", [&] { (*callback)(task->output); });
        if (task->onDelivered) runCallback("mapper completion", [&] { task->onDelivered(); });
        task.reset();
        mapperQueue.finishDelivery();
        return true;
    }

    void runSingleConsumer() {
        bool vioOpen = true;
        bool mapperOpen = true;
        while (vioOpen || mapperOpen) {
            {
                std::unique_lock<std::mutex> lock(wakeMutex);
                wakeCondition.wait(lock, [&] {
                    return (vioOpen && vioQueue.hasEntryOrClosed()) || (mapperOpen && mapperQueue.hasEntryOrClosed());
                });
            }
            if (vioOpen && vioQueue.hasEntryOrClosed()) vioOpen = popVio();
            if (mapperOpen && mapperQueue.hasEntryOrClosed()) mapperOpen = popMapper();
        }
    }

    void closeAndJoin() {
        {
            std::lock_guard<std::mutex> lock(wakeMutex);
            vioQueue.close();
            mapperQueue.close();
            wakeCondition.notify_all();
        }
        if (vioThread.joinable()) vioThread.join();
        if (mapperThread.joinable()) mapperThread.join();
    }

    OutputQueue<std::shared_ptr<const velmora::VioOutput>> vioQueue;
    OutputQueue<std::shared_ptr<MapperOutputTask>> mapperQueue;
    const bool separateThreads;
    const bool dropOldest;
    // Guards vioCallback (while it is set and while it runs) and
    // pendingVioCallback.
    std::mutex callbackMutex;
    VioOutputCallback vioCallback;
    std::optional<VioOutputCallback> pendingVioCallback;
    // hasVioCallback() as of the last change, for producers that must not
    // wait for the callback lock.
    std::atomic<bool> vioCallbackSet{false};
    // Read by the SLAM thread without the callback lock; replaced as a whole.
    std::shared_ptr<const MapperOutputCallback> mapperCallback;
    std::mutex wakeMutex;
    std::condition_variable wakeCondition;
    std::thread vioThread;
    std::thread mapperThread;
};

} // namespace

void OutputProcessor::deliverMapperOutput(
    std::shared_ptr<const velmora::mapping::MapperOutput> output, std::function<void()> onDelivered) {
    auto task = std::make_shared<MapperOutputTask>();
    task->output = std::move(output);
    task->onDelivered = std::move(onDelivered);
    addMapperOutput(std::move(task));
}

std::unique_ptr<OutputProcessor> OutputProcessor::create(int vioQueueCapacity, int mapperQueueCapacity,
    bool dropOldest, bool separateThreads) {
    if (vioQueueCapacity < 1) {
        throw std::invalid_argument("outputQueueSize must be at least 1, got " + std::to_string(vioQueueCapacity));
    }
    if (mapperQueueCapacity < 1) {
        throw std::invalid_argument(
            "mapperOutputQueueSize must be at least 1, got " + std::to_string(mapperQueueCapacity));
    }
    return std::make_unique<OutputProcessorImpl>(vioQueueCapacity, mapperQueueCapacity, dropOldest, separateThreads);
}

} // namespace api
