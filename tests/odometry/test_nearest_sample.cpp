/*
 * Runs takeNearestSample over a table of small queues, checking both the sample returned and what
 * stays queued.
 */
#include "odometry/sync/nearest_sample.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace test_nearest_sample {

namespace {

struct Sample {
    double time;
    int id;
};

std::vector<double> times(const std::deque<Sample> &q) {
    std::vector<double> out;
    for (const Sample &s : q) out.push_back(s.time);
    return out;
}

struct NearestCase {
    const char *name;
    std::vector<double> stored;
    double t;
    int expectedId; // -1: none
    // Times still queued afterwards: t = 2.4 takes 2.0, drops 1.0 and leaves 3.0.
    std::vector<double> left;
};

TEST(NearestSample, TakesTheNearestAndEverythingOlder) {
    // In the tie around 0.0 the distances are 0.5 and 0.5 + 1e-12; that gap vanishes in float, so
    // the newer sample is expected although the older is nearer in double.
    const std::vector<NearestCase> cases = {
        {"between two, nearer the older", {1.0, 2.0, 3.0}, 2.4, 1, {3.0}},
        {"before all keeps the rest", {1.0, 2.0, 3.0}, 0.0, 0, {2.0, 3.0}},
        {"after all consumes all", {1.0, 2.0, 3.0}, 9.0, 2, {}},
        {"a tie goes to the newer", {1.0, 2.0, 3.0}, 2.5, 2, {}},
        {"a tie below float resolution goes to the newer", {-0.5, 0.5 + 1e-12}, 0.0, 1, {}},
        {"a single sample", {5.0}, 1.0, 0, {}},
        {"empty", {}, 1.0, -1, {}},
    };
    for (const NearestCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<Sample> q;
        // The id is the index in stored, which expectedId refers to.
        for (size_t i = 0; i < c.stored.size(); ++i) q.push_back({c.stored[i], static_cast<int>(i)});
        const std::optional<Sample> got = odometry::takeNearestSample(q, c.t);
        if (c.expectedId < 0) {
            EXPECT_FALSE(got.has_value());
        } else {
            // ASSERT leaves the test on failure, so an empty optional is not dereferenced below.
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->id, c.expectedId);
        }
        EXPECT_EQ(times(q), c.left);
    }
}

} // namespace

} // namespace test_nearest_sample
