// Task round-trip latency and throughput of the worker pool, against a plain
// std::async per task as the baseline, in the same run. Times are wall-clock:
// the work happens on other threads, so the caller's CPU time says little.

#include "core/util/bounded_processing_queue.hpp"
#include "core/util/thread_pool.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <vector>

namespace {

constexpr int kBatch = 1000;

// A few hundred nanoseconds of work the compiler cannot drop.
void smallWork(std::atomic<long> &sink) {
    long x = 0;
    for (int i = 0; i < 64; ++i) x += i * i;
    sink.fetch_add(x, std::memory_order_relaxed);
}

// Submit one empty task and wait for it: the cost of a hand-over to an idle
// worker and back.
void BM_RoundTrip_Pool(benchmark::State &state) {
    auto pool = util::Processor::create(1);
    for (auto _ : state) pool->enqueue([] {}).wait();
}
BENCHMARK(BM_RoundTrip_Pool)->UseRealTime();

void BM_RoundTrip_StdAsync(benchmark::State &state) {
    for (auto _ : state) std::async(std::launch::async, [] {}).wait();
}
BENCHMARK(BM_RoundTrip_StdAsync)->UseRealTime();

// A batch of small tasks submitted at once, then all awaited.
void BM_Throughput_Pool(benchmark::State &state) {
    auto pool = util::Processor::create(int(state.range(0)));
    std::atomic<long> sink{0};
    std::vector<util::Future> futures;
    futures.reserve(kBatch);
    for (auto _ : state) {
        futures.clear();
        for (int i = 0; i < kBatch; ++i) futures.push_back(pool->enqueue([&sink] { smallWork(sink); }));
        for (auto &future : futures) future.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Throughput_Pool)->ArgName("workers")->Arg(1)->Arg(4)->UseRealTime();

void BM_Throughput_StdAsync(benchmark::State &state) {
    std::atomic<long> sink{0};
    std::vector<std::future<void>> futures;
    futures.reserve(kBatch);
    for (auto _ : state) {
        futures.clear();
        for (int i = 0; i < kBatch; ++i) futures.push_back(std::async(std::launch::async, [&sink] { smallWork(sink); }));
        for (auto &future : futures) future.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Throughput_StdAsync)->UseRealTime();

// The replay's use: a one-worker queue with four jobs in flight, flushed by
// a job with the wait flag.
void BM_Throughput_BoundedProcessingQueue(benchmark::State &state) {
    util::BoundedProcessingQueue queue(4, "bench");
    std::atomic<long> sink{0};
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) queue.enqueue([&sink] { smallWork(sink); }, i == kBatch - 1);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Throughput_BoundedProcessingQueue)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
