/*
 * Checks a registry of durations by name. Each add updates a latest value, a sum and a count, and
 * with per-iteration recording also a list of samples and a total for the current iteration.
 * beginIteration moves on to the next total, so where an add lands depends on its order relative
 * to that call. The last tests add from a pool of threads and replace the shared registries while
 * an old one is still held.
 */
#include "core/util/thread_pool.hpp"
#include "core/util/timing_stats.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace test_timing_stats {

namespace {

using util::TimingStats;

TEST(TimingStats, KeepsLatestSumAndCountPerName) {
    TimingStats stats("VIO functions", false);
    stats.add("track", 2.0);
    stats.add("track", 4.0);
    stats.add("update", 0.5);
    EXPECT_EQ(stats.name(), "VIO functions");
    EXPECT_EQ(stats.latest("track"), 4.0);
    // The pair is the sum and the number of adds, both as double: 2.0 + 4.0 over two adds.
    EXPECT_EQ(stats.total("track"), std::make_pair(6.0, 2.0));
    EXPECT_EQ(stats.total("update"), std::make_pair(0.5, 1.0));
    EXPECT_THROW(stats.latest("missing"), std::out_of_range);
}

TEST(TimingStats, WithoutPerIterationRecordingOnlyIterationsAreCounted) {
    TimingStats stats("SLAM", false);
    stats.add("bundle adjustment", 1.0);
    stats.beginIteration();
    stats.beginIteration();
    stats.add("bundle adjustment", 1.0);
    EXPECT_EQ(stats.iterationCount(), 2.0);
    EXPECT_EQ(stats.total("bundle adjustment"), std::make_pair(2.0, 2.0));
    // The name is known to total, but with recording off it has no samples or iteration totals,
    // and asking for them throws instead of giving an empty vector.
    EXPECT_THROW(stats.samples("bundle adjustment"), std::out_of_range);
    EXPECT_THROW(stats.iterationTotals("bundle adjustment"), std::out_of_range);
}

TEST(TimingStats, PerIterationRecordingKeepsSamplesAndIterationTotals) {
    TimingStats stats("VIO total", true);
    // An add before the first beginIteration gets a total of its own, 1.0 here; the two adds after
    // the call share the next one, 2.0 + 3.0 = 5.0.
    stats.add("step", 1.0);
    stats.beginIteration();
    stats.add("step", 2.0);
    stats.add("step", 3.0);
    EXPECT_EQ(stats.iterationTotals("step"), (std::vector<double>{1.0, 5.0}));
    EXPECT_EQ(stats.samples("step"), (std::vector<double>{1.0, 2.0, 3.0}));

    // A name first added later starts at the current iteration; every
    // name's vector ends there.
    stats.beginIteration();
    stats.add("late", 7.0);
    EXPECT_EQ(stats.iterationTotals("late"), (std::vector<double>{7.0}));
    EXPECT_EQ(stats.iterationTotals("step"), (std::vector<double>{1.0, 5.0, 0.0}));
    stats.beginIteration();
    EXPECT_EQ(stats.iterationTotals("late"), (std::vector<double>{7.0, 0.0}));
    // Three beginIteration calls give 3.0; the adds made before the first call do not count as an
    // iteration here.
    EXPECT_EQ(stats.iterationCount(), 3.0);
}

// Several threads add into the same iterations; the totals per iteration
// must add up exactly (small integers are exact in double).
TEST(TimingStats, IterationTotalsFromSeveralThreads) {
    constexpr int kIterations = 40;
    constexpr int kAddsPerIteration = 200;
    TimingStats stats("Reconstruction", true);
    auto workers = util::Processor::create(4);
    for (int iteration = 0; iteration < kIterations; ++iteration) {
        // The first round uses the total that exists before any call, so 39 calls give 40 totals.
        if (iteration > 0) stats.beginIteration();
        std::vector<util::Future> futures;
        for (int i = 0; i < kAddsPerIteration; ++i) {
            futures.push_back(workers->enqueue([&stats, iteration, i] {
                stats.add("integrate", double(iteration + 1));
                // Another thread opening an iteration would break the totals;
                // reading while adding is allowed.
                if (i % 50 == 0) stats.iterationCount();
            }));
        }
        // Every add of this round must be done before the next beginIteration, or a late one would
        // land in the following total.
        for (auto &future : futures) future.wait();
    }
    std::vector<double> totals = stats.iterationTotals("integrate");
    ASSERT_EQ(totals.size(), size_t(kIterations));
    for (int iteration = 0; iteration < kIterations; ++iteration) {
        // Round 0 adds 1.0 two hundred times and gives 200; round 39 adds 40.0 and gives 8000.
        EXPECT_EQ(totals[size_t(iteration)], double(kAddsPerIteration * (iteration + 1)));
    }
    EXPECT_EQ(stats.samples("integrate").size(), size_t(kIterations * kAddsPerIteration));
    EXPECT_EQ(stats.total("integrate").second, double(kIterations * kAddsPerIteration));
}

TEST(TimingStats, SharedRegistriesAreReplacedWhole) {
    using util::SharedTimingStats;
    const std::vector<std::pair<SharedTimingStats, const char *>> shared = {
        {SharedTimingStats::VioFunctions, "VIO functions"},
        {SharedTimingStats::VioTotal, "VIO total"},
        {SharedTimingStats::Slam, "SLAM"},
        {SharedTimingStats::Reconstruction, "Reconstruction"},
        {SharedTimingStats::AutoExposure, "Auto exposure"},
    };
    util::createSharedTimingStats(false);
    // Held across the second createSharedTimingStats call, so that the replaced registry can be
    // compared and used afterwards.
    auto old = util::sharedTimingStats(SharedTimingStats::Slam);
    ASSERT_NE(old, nullptr);
    old->add("x", 1.0);

    util::createSharedTimingStats(true);
    for (const auto &entry : shared) {
        auto stats = util::sharedTimingStats(entry.first);
        ASSERT_NE(stats, nullptr);
        EXPECT_EQ(stats->name(), entry.second);
        EXPECT_TRUE(stats->recordsPerIteration());
    }
    EXPECT_NE(util::sharedTimingStats(SharedTimingStats::Slam), old);
    // A holder of the replaced registry may still feed it.
    old->add("x", 2.0);
    // The 1.0 from before the replacement is still there: 1.0 + 2.0 over two adds.
    EXPECT_EQ(old->total("x"), std::make_pair(3.0, 2.0));
}

} // namespace

} // namespace test_timing_stats
