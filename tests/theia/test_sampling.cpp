/*
 * Checks the numeric groundwork of robust estimation: seeded random draws, three ways of picking
 * minimal samples, and two ways of costing errors. Generator objects on one thread share a single
 * sequence, and seeding restarts it, so a test with goldens must seed and draw on the same thread
 * with no other seeding in between. Samplers are built from options and a sample size, told the
 * number of data by initialize, and then drawn from repeatedly. Samples hold indices from 0, not
 * the data, which lets the tests run without any model or measurements.
 */
#include "core/util/random.hpp"
#include "theia/quality_measurement.hpp"
#include "theia/random.hpp"
#include "theia/sampler.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace test_sampling {

namespace {

using Indices = std::vector<std::int32_t>;

// Building the generator seeds the calling thread's sequence as a side effect, so call this on the
// thread that will draw. A second call before the draws would restart the sequence from its own
// seed.
theia::RobustEstimationOptions seededOptions(std::uint32_t seed) {
    theia::RobustEstimationOptions options;
    options.rng = std::make_shared<theia::RandomNumberGenerator>(seed);
    return options;
}

// The next count samples, each of which the sampler must deliver.
std::vector<Indices> drawSamples(theia::Sampler &sampler, int count) {
    std::vector<Indices> samples;
    for (int i = 0; i < count; ++i) {
        Indices sample;
        // EXPECT rather than ASSERT, because ASSERT returns void and cannot be used in a function
        // with a result. After a failed draw the sample is still stored, so the result keeps count
        // entries.
        EXPECT_TRUE(sampler.sample(sample));
        samples.push_back(sample);
    }
    return samples;
}

// The goldens below come from an independent MT19937 written from its
// published definition, with draws taken as the samplers spell them.
TEST(RandomNumberGenerator, SeededDrawsMatchGoldens) {
    theia::RandomNumberGenerator rng(4649);
    std::vector<int> draws;
    for (int i = 0; i < 5; ++i) draws.push_back(rng.randomInt(0, 99));
    EXPECT_EQ(draws, (std::vector<int>{6, 27, 98, 5, 55}));

    // Seeding again restarts the sequence, so the vector's goldens do not depend on the five
    // integers drawn above.
    theia::RandomNumberGenerator reseeded(4649);
    const Eigen::Vector4d v = reseeded.randomVector4();
    EXPECT_DOUBLE_EQ(v(0), 0.7383250303687117);
    EXPECT_DOUBLE_EQ(v(1), -0.5860531260773105);
    EXPECT_DOUBLE_EQ(v(2), -0.43541013392951866);
    EXPECT_DOUBLE_EQ(v(3), -0.08845889045007094);
}

TEST(RandomNumberGenerator, ThreadGeneratorStartsFromDefaultSeed) {
    std::uint32_t tenThousandth = 0;
    // A fresh thread is needed because earlier tests may have seeded or advanced this thread's
    // generator. The join makes the result safe to read afterwards.
    std::thread([&] {
        auto &generator = util::threadRandomGenerator();
        for (int i = 0; i < 9999; ++i) generator();
        tenThousandth = generator();
    }).join();
    // The C++ standard gives this value as the 10000th output of a default-constructed
    // std::mt19937, hence 9999 discarded draws and one kept.
    EXPECT_EQ(tenThousandth, 4123659995u);
}

TEST(RandomNumberGenerator, ObjectsShareTheThreadSequenceAndSeedingIsPerThread) {
    theia::RandomNumberGenerator first(4649);
    theia::RandomNumberGenerator second;  // reseeds from the clock
    // Must come last of the three: its seed replaces the clock's and makes the draws below
    // predictable.
    theia::RandomNumberGenerator third(4649);
    // Seeding on another thread leaves this thread's sequence alone.
    std::thread([] { theia::RandomNumberGenerator other(1); }).join();
    // The three objects take turns on one sequence, so together they yield 6, 27, 98, the first
    // three goldens of seed 4649. Separate sequences would give 6 from both first and third.
    EXPECT_EQ(first.randomInt(0, 99), 6);
    EXPECT_EQ(second.randomInt(0, 99), 27);
    EXPECT_EQ(third.randomInt(0, 99), 98);
}

TEST(RandomNumberGenerator, RangeEdges) {
    theia::RandomNumberGenerator rng(7);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(rng.randomInt(5, 5), 5);
    for (int i = 0; i < 100; ++i) {
        const int value = rng.randomInt(-3, 2);
        EXPECT_GE(value, -3);
        EXPECT_LE(value, 2);
    }
    // The whole int32 range does not divide by zero.
    rng.randomInt(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    for (int i = 0; i < 100; ++i) {
        const Eigen::Vector4d v = rng.randomVector4();
        EXPECT_TRUE((v.array() >= -1.0).all() && (v.array() < 1.0).all());
    }
}

TEST(RandomNumberGeneratorDeathTest, InvertedRangeIsFatal) {
    theia::RandomNumberGenerator rng(7);
    EXPECT_DEATH(rng.randomInt(3, 2), "Velmora ERROR: x:");
}

TEST(RandomSampler, SeededSamplesMatchGoldensAndPermutationCarriesOver) {
    const auto options = seededOptions(4649);
    theia::RandomSampler sampler(options, 3);
    ASSERT_TRUE(sampler.initialize(10));
    // Indices are distinct within a sample but may recur across samples, as 6 and 5 do here. Later
    // samples depend on the state left by earlier ones, so all three must come from one
    // uninterrupted run.
    EXPECT_EQ(drawSamples(sampler, 3), (std::vector<Indices>{{6, 8, 1}, {5, 9, 2}, {6, 0, 5}}));
}

TEST(RandomSampler, SampleOfAllDataIsAPermutation) {
    const auto options = seededOptions(11);
    theia::RandomSampler sampler(options, 6);
    ASSERT_TRUE(sampler.initialize(6));
    for (int k = 0; k < 20; ++k) {
        Indices sample;
        ASSERT_TRUE(sampler.sample(sample));
        // The order within a sample is random. Once sorted, any repeated or missing index shows up
        // as a difference from 0 to 5.
        std::sort(sample.begin(), sample.end());
        EXPECT_EQ(sample, (Indices{0, 1, 2, 3, 4, 5}));
    }
}

TEST(ProsacSampler, SeededSamplesGrowFromTheBestData) {
    const auto options = seededOptions(4649);
    theia::ProsacSampler sampler(options, 3);
    ASSERT_TRUE(sampler.initialize(10));
    // Index 0 is the best datum. The first sample uses the best three; then the prefix grows to
    // four, and each later sample ends with the newest datum, 3, after two drawn from 0 to 2.
    EXPECT_EQ(drawSamples(sampler, 5), (std::vector<Indices>{{0, 1, 2}, {1, 2, 3}, {0, 2, 3}, {2, 0, 3}, {2, 1, 3}}));

    // A new estimate starts the schedule again with the best three data.
    ASSERT_TRUE(sampler.initialize(10));
    Indices first;
    ASSERT_TRUE(sampler.sample(first));
    EXPECT_EQ(first.back(), 2);
    // Compared as a set, since the order of the indices before the last depends on the draws.
    EXPECT_EQ(std::set<std::int32_t>(first.begin(), first.end()), (std::set<std::int32_t>{0, 1, 2}));
}

TEST(ProsacSampler, PrefixGrowsOnTheConvergenceSchedule) {
    // With T_N = 20000, N = 8 and m = 2 the fourth datum joins at sample 1431
    // and the fifth only at sample 3574.
    const auto options = seededOptions(3);
    theia::ProsacSampler sampler(options, 2);
    ASSERT_TRUE(sampler.initialize(8));
    std::set<std::int32_t> seen;
    // The schedule in numbers: 20000 * C(n,2) / C(8,2) is 714.3, 2142.9 and 4285.7 for n = 2, 3,
    // 4. The steps round up to 1429 and 2143, so prefixes end at samples 1 + 1429 = 1430 and 1430
    // + 2143 = 3573. Stopping at 3000 falls between, so growth that is too slow or too fast both
    // change the set.
    for (int i = 0; i < 3000; ++i) {
        Indices sample;
        ASSERT_TRUE(sampler.sample(sample));
        ASSERT_EQ(sample.size(), 2u);
        EXPECT_NE(sample[0], sample[1]);
        seen.insert(sample.begin(), sample.end());
    }
    EXPECT_EQ(seen, (std::set<std::int32_t>{0, 1, 2, 3}));
}

TEST(ExhaustiveSampler, PairsInLexicographicOrderAndContinuesAcrossCalls) {
    const auto options = seededOptions(1);
    theia::ExhaustiveSampler sampler(options, 2);
    ASSERT_TRUE(sampler.initialize(4));
    // Four data give six pairs, so the seventh draw wraps round to the first.
    EXPECT_EQ(drawSamples(sampler, 7), (std::vector<Indices>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}, {0, 1}}));

    // Not reset by a later initialize ...
    ASSERT_TRUE(sampler.initialize(4));
    EXPECT_EQ(drawSamples(sampler, 1), (std::vector<Indices>{{0, 2}}));
    // ... unless the new data are too few for the stored pair.
    EXPECT_EQ(drawSamples(sampler, 3), (std::vector<Indices>{{0, 3}, {1, 2}, {1, 3}}));
    ASSERT_TRUE(sampler.initialize(3));
    EXPECT_EQ(drawSamples(sampler, 1), (std::vector<Indices>{{0, 1}}));
}

// One refused initialize call. The message is the complete expected stderr text, including prefix
// and newline, because it is compared whole.
struct RefusalCase {
    const char *name;
    int kind;  // 0 random, 1 PROSAC, 2 exhaustive
    int sampleSize;
    int numData;
    const char *message;
};

TEST(Sampler, RefusesDataThatCannotBeSampledWithMessage) {
    const std::vector<RefusalCase> cases = {
        {"random, too few data", 0, 3, 2, "Velmora DEBUG: Random sampler needs at least 3 data for one sample but was given 2\n"},
        {"random, no data", 0, 5, 0, "Velmora DEBUG: Random sampler needs at least 5 data for one sample but was given 0\n"},
        {"PROSAC, too few data", 1, 3, 2, "Velmora DEBUG: PROSAC sampler needs at least 3 data for one sample but was given 2\n"},
        {"exhaustive, one datum", 2, 2, 1, "Velmora DEBUG: Exhaustive sampler needs at least 2 data for one sample but was given 1\n"},
        {"exhaustive, sample of three", 2, 3, 10,
            "Velmora DEBUG: Exhaustive sampler draws pairs and cannot serve a minimal sample of 3 data\n"},
    };
    const auto options = seededOptions(1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<theia::Sampler> sampler;
        // The kind must be 0, 1 or 2; another value would leave the pointer null for the calls
        // below.
        if (c.kind == 0) sampler = std::make_unique<theia::RandomSampler>(options, c.sampleSize);
        if (c.kind == 1) sampler = std::make_unique<theia::ProsacSampler>(options, c.sampleSize);
        if (c.kind == 2) sampler = std::make_unique<theia::ExhaustiveSampler>(options, c.sampleSize);
        const auto debug = velmora_test::captureOutput([&] { EXPECT_FALSE(sampler->initialize(c.numData)); }, 2);
        EXPECT_EQ(debug.err, c.message);
        EXPECT_EQ(debug.out, "");
        // An ordinary outcome: silent at the default verbosity.
        const auto quiet = velmora_test::captureOutput([&] { EXPECT_FALSE(sampler->initialize(c.numData)); });
        EXPECT_EQ(quiet.err, "");
        EXPECT_EQ(quiet.out, "");
    }
}

TEST(QualityMeasurement, InlierSupportAndTruncatedErrorCosts) {
    // Covers an error equal to the threshold, one above it and a NaN, which compares false with
    // everything. The last inlier follows the outliers, so the inlier lists must hold original
    // positions, 0 and 4, rather than a running count.
    const std::vector<double> errors = {0.5, 2.0, 1.0, std::nan(""), 0.25};
    theia::InlierSupport support(1.0);
    theia::MLEQualityMeasurement mle(1.0);
    Indices supportInliers, mleInliers;
    // Each outlier costs 1 and inliers cost nothing: 2.0, 1.0 and NaN make 3.
    EXPECT_EQ(support.computeCost(errors, supportInliers), 3.0);
    // Threshold-equal and NaN errors are outliers costing the threshold.
    EXPECT_EQ(mle.computeCost(errors, mleInliers), 0.5 + 1.0 + 1.0 + 1.0 + 0.25);
    EXPECT_EQ(supportInliers, (Indices{0, 4}));
    EXPECT_EQ(mleInliers, (Indices{0, 4}));

    Indices twoInliers;
    // The cost is a sum, not a mean: 0.5 for the inlier plus the threshold 1.0 in place of 2.0.
    EXPECT_EQ(mle.computeCost({0.5, 2.0}, twoInliers), 1.5);
    EXPECT_EQ(twoInliers, (Indices{0}));
    Indices none;
    // With no errors the sum is empty, so the cost is exactly 0 and not NaN.
    EXPECT_EQ(mle.computeCost({}, none), 0.0);
}

} // namespace

} // namespace test_sampling
