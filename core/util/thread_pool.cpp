#include "core/util/thread_pool.hpp"

#include "core/util/logging.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace util {
namespace {

// The standard promise/future pair of no value. The shared future lets any
// number of threads wait at once and rethrows the stored exception to each.
class StateImpl final : public Future::State {
public:
    StateImpl() : future(promise.get_future().share()) {}

    void wait() const override { future.get(); }

    // Exactly one of these is called, once, by the thread that retires the
    // task (its worker, or the destructor of the pool that dropped it).
    void fulfil() { promise.set_value(); }
    void fail(std::exception_ptr error) { promise.set_exception(std::move(error)); }

private:
    std::promise<void> promise;
    std::shared_future<void> future;
};

struct Entry {
    std::shared_ptr<StateImpl> state;
    std::function<void()> task;
};

struct SharedState {
    std::deque<Entry> queue;
    std::mutex mutex;
    std::condition_variable taskAvailable;
    std::condition_variable countChanged;
    bool stop = false;
    int workersInLoop = 0;
};

// Releases the task's captures before its waiters wake, so that a waiter
// which next asks for shared objects (pooled items, for one) no longer finds
// them held by the finished task.
void retire(Entry &entry, std::exception_ptr error) {
    entry.task = nullptr;
    if (error) {
        entry.state->fail(std::move(error));
    } else {
        entry.state->fulfil();
    }
    entry.state.reset();
}

void workerLoop(SharedState &shared) {
    std::unique_lock<std::mutex> lock(shared.mutex);
    ++shared.workersInLoop;
    shared.countChanged.notify_all();
    while (true) {
        shared.taskAvailable.wait(lock, [&] { return shared.stop || !shared.queue.empty(); });
        // Stopping wins over queued tasks; the destructor retires those.
        if (shared.stop) {
            --shared.workersInLoop;
            shared.countChanged.notify_all();
            return;
        }
        Entry entry = std::move(shared.queue.front());
        shared.queue.pop_front();
        lock.unlock();

        std::exception_ptr error;
        try {
            entry.task();
        } catch (...) {
            error = std::current_exception();
        }
        retire(entry, std::move(error));
        lock.lock();
    }
}

class ThreadPool final : public Processor {
public:
    explicit ThreadPool(int workerCount) : shared(std::make_unique<SharedState>()) {
        workers.reserve(size_t(workerCount));
        for (int i = 0; i < workerCount; ++i) {
            try {
                workers.emplace_back([state = shared.get()] { workerLoop(*state); });
            } catch (...) {
                // The destructor does not run for a constructor that throws;
                // joinable threads left behind would terminate the process.
                shutDown();
                throw;
            }
        }
    }

    ~ThreadPool() override {
        // Waiting for every worker to leave its loop would include the
        // calling one and never end.
        for (const std::thread &worker : workers) {
            VELMORA_ASSERT(worker.get_id() != std::this_thread::get_id());
        }
        shutDown();
    }

    Future enqueue(const std::function<void()> &task) override { return submit(task); }

private:
    Future submit(const std::function<void()> &task) {
        std::shared_ptr<StateImpl> state = std::static_pointer_cast<StateImpl>(Future::State::create());
        Future caller(state);
        Entry entry{std::move(state), task};
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->queue.push_back(std::move(entry));
            shared->taskAvailable.notify_one();
        }
        return caller;
    }

    void shutDown() {
        std::deque<Entry> dropped;
        {
            std::unique_lock<std::mutex> lock(shared->mutex);
            // A worker that has not yet entered its loop would otherwise miss
            // the stop signal and wait for tasks forever.
            shared->countChanged.wait(lock, [&] { return shared->workersInLoop == int(workers.size()); });
            shared->stop = true;
            shared->taskAvailable.notify_all();
            shared->countChanged.wait(lock, [&] { return shared->workersInLoop == 0; });
            dropped.swap(shared->queue);
        }
        for (Entry &entry : dropped) {
            retire(entry, std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
        }
        for (std::thread &worker : workers) worker.join();
        workers.clear();
    }

    std::vector<std::thread> workers;
    std::unique_ptr<SharedState> shared;
};

} // namespace

Future::State::~State() = default;

std::shared_ptr<Future::State> Future::State::create() { return std::make_shared<StateImpl>(); }

Future::Future(std::shared_ptr<State> state) : state(std::move(state)) { VELMORA_ASSERT(this->state); }

void Future::wait() const { state->wait(); }

Processor::~Processor() = default;

std::unique_ptr<Processor> Processor::create(int workerCount) {
    if (workerCount < 1) fatal("Processor needs at least one worker thread, got %d.", workerCount);
    return std::make_unique<ThreadPool>(workerCount);
}

} // namespace util
