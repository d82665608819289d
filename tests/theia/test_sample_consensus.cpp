/*
 * Checks the sampling drivers, their factory and their iteration budget with two small estimators.
 * One fits real lines and shows that the drivers find the right model among outliers. The other
 * returns a fixed list of candidates whatever data it is given, so iteration counts, tie-breaking
 * and failures do not depend on which samples are drawn. A test builds options, creates a driver
 * for an estimator, calls estimate, and then looks at the model, the summary and often the
 * estimator's call counter.
 */
#include "theia/estimator.hpp"
#include "theia/sample_consensus_estimator.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace test_sample_consensus {

namespace {

// A 2-D line a x + b y + c = 0 with (a, b) of unit length, from two points.
struct Line {
    // Stored as (a, b, c). With (a, b) of unit length, a x + b y + c is the signed distance of (x,
    // y) from the line.
    Eigen::Vector3d coefficients = Eigen::Vector3d::Zero();
};

class LineEstimator : public theia::Estimator<Eigen::Vector2d, Line> {
public:
    double minimalSampleSize() const override { return 2; }
    bool solveMinimal(const std::vector<Eigen::Vector2d> &data, std::vector<Line> &models) const override {
        const Eigen::Vector2d direction = data[1] - data[0];
        // Points closer than 1e-6 give no usable direction, so the sample is rejected without
        // adding a model.
        if (direction.squaredNorm() < 1e-12) return false;
        // The direction turned by a quarter turn. From (0, 1) and (2, 2) the direction is (2, 1),
        // the normal (-1, 2) / sqrt(5) and c = -2 / sqrt(5), which is y = 0.5 x + 1 again.
        const Eigen::Vector2d normal = Eigen::Vector2d(-direction.y(), direction.x()).normalized();
        Line line;
        line.coefficients << normal, -normal.dot(data[0]);
        models.push_back(line);
        return true;
    }
    double squaredError(const Eigen::Vector2d &point, const Line &line) const override {
        const double distance = line.coefficients.head<2>().dot(point) + line.coefficients.z();
        return distance * distance;
    }
};

// Points on y = 0.5 x + 1 with every other point moved off the line.
std::vector<Eigen::Vector2d> lineDataWithOutliers(int count) {
    std::vector<Eigen::Vector2d> points;
    for (int i = 0; i < count; ++i) {
        const double x = -5.0 + 10.0 * i / count;
        // Odd indices are lifted by 1.0 to 3.22. Even the smallest lift leaves a squared distance
        // of 1 / 1.25 = 0.8 from the line, far above the threshold of 1e-6 used with these points.
        const double offLine = (i % 2 == 1) ? 1.0 + 0.37 * (i % 7) : 0.0;
        points.emplace_back(x, 0.5 * x + 1.0 + offLine);
    }
    return points;
}

// Scalar data; each call of solveMinimal offers the same scripted candidate
// models, and a datum's error is its squared distance from the model value.
class ScriptedEstimator : public theia::Estimator<double, double> {
public:
    ScriptedEstimator(int sampleSize, std::vector<double> candidates)
        : sampleSize_(sampleSize), candidates_(std::move(candidates)) {}
    double minimalSampleSize() const override { return sampleSize_; }
    bool solveMinimal(const std::vector<double> &data, std::vector<double> &models) const override {
        // Also checks the driver, which must hand over exactly one minimal sample per call.
        EXPECT_EQ(static_cast<int>(data.size()), sampleSize_);
        ++calls;
        models.insert(models.end(), candidates_.begin(), candidates_.end());
        // An empty script stands for a sample that yields no model.
        return !candidates_.empty();
    }
    double squaredError(const double &datum, const double &model) const override {
        return (datum - model) * (datum - model);
    }
    // Mutable because solveMinimal is const. The tests read it after a run, which relies on the
    // driver using the caller's estimator and not a copy.
    mutable int calls = 0;

private:
    int sampleSize_;
    std::vector<double> candidates_;
};

// Each call makes a new generator with the same seed, so drivers built from separate calls do not
// influence each other's samples. The threshold is compared with squared errors: 0.5 admits
// distances up to about 0.707.
theia::RobustEstimationOptions seededOptions(double threshold) {
    theia::RobustEstimationOptions options;
    options.rng = std::make_shared<theia::RandomNumberGenerator>(4649);
    options.errorThreshold = threshold;
    return options;
}

TEST(SampleConsensusEstimator, EveryDriverRecoversALineWithHalfOutliers) {
    const auto data = lineDataWithOutliers(40);
    const LineEstimator estimator;
    for (theia::SamplingMethod method : {theia::kSamplingRansac, theia::kSamplingProsac, theia::kSamplingExhaustive}) {
        SCOPED_TRACE(method);
        for (bool useMle : {false, true}) {
            auto options = seededOptions(1e-6);
            options.useMle = useMle;
            auto driver = theia::createSampleConsensusEstimator(method, options, estimator);
            Line line;
            theia::RobustEstimationSummary summary;
            ASSERT_TRUE(driver->estimate(data, line, summary));
            std::vector<std::int32_t> expected;
            // The even indices are the points left on the line, listed in ascending order as the
            // summary must report them.
            for (int i = 0; i < 40; i += 2) expected.push_back(i);
            EXPECT_EQ(summary.inliers, expected);
            // 0.5 x - y + 1 = 0 with a unit normal, up to sign.
            const Eigen::Vector3d truth = Eigen::Vector3d(0.5, -1.0, 1.0) / std::sqrt(1.25);
            // Swapping the two sampled points flips the normal, so either sign of the coefficients
            // is correct.
            EXPECT_LT(std::min((line.coefficients - truth).norm(), (line.coefficients + truth).norm()), 1e-9);
            EXPECT_EQ(summary.numInputData, 40);
            EXPECT_GE(summary.numIterations, options.minIterations);
            EXPECT_GT(summary.confidence, 0.99);
        }
    }
}

TEST(SampleConsensusEstimator, FactorySelectsDriverByMethod) {
    const LineEstimator estimator;
    const auto options = seededOptions(1.0);
    using Driver = theia::SampleConsensusEstimator<LineEstimator>;
    // The method is a plain integer, and values with no driver of their own, even negative ones,
    // fall back to Ransac.
    for (theia::SamplingMethod method : {0, 2, -1, 7}) {
        auto driver = theia::createSampleConsensusEstimator(method, options, estimator);
        EXPECT_NE(dynamic_cast<theia::Ransac<LineEstimator> *>(driver.get()), nullptr) << method;
    }
    std::unique_ptr<Driver> prosac = theia::createSampleConsensusEstimator(1, options, estimator);
    EXPECT_NE(dynamic_cast<theia::Prosac<LineEstimator> *>(prosac.get()), nullptr);
    std::unique_ptr<Driver> exhaustive = theia::createSampleConsensusEstimator(3, options, estimator);
    EXPECT_NE(dynamic_cast<theia::ExhaustiveRansac<LineEstimator> *>(exhaustive.get()), nullptr);
}

TEST(SampleConsensusEstimator, ExhaustiveDriverRefusesSamplesLargerThanPairs) {
    const ScriptedEstimator estimator(3, {0.0});
    const auto options = seededOptions(1.0);
    std::unique_ptr<theia::SampleConsensusEstimator<ScriptedEstimator>> driver;
    const auto log = velmora_test::captureOutput(
        [&] { driver = theia::createSampleConsensusEstimator(theia::kSamplingExhaustive, options, estimator); });
    EXPECT_EQ(log.err,
        "Velmora WARN: Exhaustive RANSAC samples pairs of data and cannot serve an estimator whose minimal sample has 3 data\n"
        "Velmora WARN: Could not initialize ransac estimator for estimating two view reconstructions\n");
    EXPECT_EQ(log.out, "");
    // The factory still returns a driver after the warnings. Its estimate must fail without
    // calling the estimator and leave this marker value alone.
    double model = 7.0;
    theia::RobustEstimationSummary summary;
    velmora_test::captureOutput([&] { EXPECT_FALSE(driver->estimate({0.0, 0.0, 0.0, 0.0}, model, summary)); });
    EXPECT_EQ(model, 7.0);
    EXPECT_EQ(estimator.calls, 0);
}

TEST(SampleConsensusEstimator, TooFewDataFailBeforeAnySample) {
    const ScriptedEstimator estimator(3, {0.0});
    const auto options = seededOptions(1.0);
    for (theia::SamplingMethod method : {theia::kSamplingRansac, theia::kSamplingProsac}) {
        auto driver = theia::createSampleConsensusEstimator(method, options, estimator);
        double model = 7.0;
        theia::RobustEstimationSummary summary;
        // Leftover indices from an earlier run, which have to be cleared even though estimate
        // gives up before the first sample.
        summary.inliers = {1, 2};
        const auto log = velmora_test::captureOutput([&] { EXPECT_FALSE(driver->estimate({0.0, 1.0}, model, summary)); }, 2);
        EXPECT_NE(log.err.find("Velmora DEBUG: "), std::string::npos);
        EXPECT_EQ(log.out, "");
        EXPECT_TRUE(summary.inliers.empty());
        EXPECT_EQ(model, 7.0);
    }
    EXPECT_EQ(estimator.calls, 0);
}

TEST(SampleConsensusEstimator, NoModelEverFoundIsAFailure) {
    const ScriptedEstimator estimator(2, {});
    auto options = seededOptions(1.0);
    options.maxIterations = 40;
    auto driver = theia::createSampleConsensusEstimator(theia::kSamplingRansac, options, estimator);
    double model = 7.0;  // every datum would be an inlier of this value
    theia::RobustEstimationSummary summary;
    EXPECT_FALSE(driver->estimate({7.0, 7.0, 7.0}, model, summary));
    EXPECT_EQ(model, 7.0);
    EXPECT_TRUE(summary.inliers.empty());
    // Samples without a model still use up the budget, so the loop ends after 40 calls.
    EXPECT_EQ(summary.numIterations, 40);
    EXPECT_EQ(estimator.calls, 40);
    EXPECT_EQ(summary.confidence, 0.0);
}

TEST(SampleConsensusEstimator, NonPositiveBudgetRunsNoIteration) {
    const ScriptedEstimator estimator(2, {1.0});
    auto options = seededOptions(1.0);
    options.maxIterations = 0;
    auto driver = theia::createSampleConsensusEstimator(theia::kSamplingRansac, options, estimator);
    // This starting value fits all the data, so a driver that scored the caller's model would
    // wrongly report success.
    double model = 1.0;
    theia::RobustEstimationSummary summary;
    EXPECT_FALSE(driver->estimate({1.0, 1.0, 1.0}, model, summary));
    // The zero budget takes precedence over the minimum number of iterations.
    EXPECT_EQ(summary.numIterations, 0);
    EXPECT_EQ(estimator.calls, 0);
}

TEST(SampleConsensusEstimator, AllInlierModelCutsBudgetToMinimumIterations) {
    const ScriptedEstimator estimator(2, {1.0});
    auto options = seededOptions(0.5);
    auto driver = theia::createSampleConsensusEstimator(theia::kSamplingRansac, options, estimator);
    double model = 0.0;
    theia::RobustEstimationSummary summary;
    // The largest squared error from the model 1.0 is 0.2^2 = 0.04, so all four data are inliers.
    // A ratio of 1 needs hardly any sampling, and the minimum of 100 iterations decides.
    ASSERT_TRUE(driver->estimate({1.0, 1.1, 0.9, 1.2}, model, summary));
    EXPECT_EQ(model, 1.0);
    EXPECT_EQ(summary.numIterations, 100);
    EXPECT_EQ(summary.inliers, (std::vector<std::int32_t>{0, 1, 2, 3}));
    EXPECT_DOUBLE_EQ(summary.confidence, 1.0);
}

TEST(SampleConsensusEstimator, EarliestOfEqualCandidatesWins) {
    // 0.0 and 2.0 both have one inlier among {0, 2, 5, 9}.
    const ScriptedEstimator estimator(2, {2.0, 0.0, 9.0});
    auto options = seededOptions(0.5);
    options.maxIterations = 5;
    auto driver = theia::createSampleConsensusEstimator(theia::kSamplingRansac, options, estimator);
    double model = -1.0;
    theia::RobustEstimationSummary summary;
    ASSERT_TRUE(driver->estimate({0.0, 2.0, 5.0, 9.0}, model, summary));
    // All three candidates, 9.0 included, have one inlier each. The first one offered, 2.0, stays
    // because a later model must be strictly better, and the same holds when the next iterations
    // offer the list again.
    EXPECT_EQ(model, 2.0);
    EXPECT_EQ(summary.inliers, (std::vector<std::int32_t>{1}));
}

TEST(SampleConsensusEstimator, BudgetFollowsInlierRatioAboveSampleShareOnly) {
    struct Case {
        const char *name;
        std::vector<double> data;
        double minInlierRatio;
        int expectedIterations;
    };
    // Model 0 with sample size 2 and threshold 0.5.
    const std::vector<Case> cases = {
        // One inlier in ten is below 2 / 10: budget stays at maxIterations.
        {"ratio below s / n", {0, 5, 5, 5, 5, 5, 5, 5, 5, 5}, 0.0, 300},
        // Half inliers: ln(0.01) / (ln(0.75) - eps) = 16.0..., clamped to 100.
        {"half inliers, minimum clamp", {0, 0, 5, 5}, 0.0, 100},
        // The first budget from minInlierRatio 0.2: ln(0.01) / ln(0.96) = 112.8.
        {"first budget from minimum ratio", {0, 5, 5, 5, 5, 5, 5, 5, 5, 5}, 0.2, 112},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ScriptedEstimator estimator(2, {0.0});
        auto options = seededOptions(0.5);
        // High enough that the computed budget of 112 is not cut off, and a distinct number for
        // the case where the budget is never lowered.
        options.maxIterations = 300;
        options.minInlierRatio = c.minInlierRatio;
        auto driver = theia::createSampleConsensusEstimator(theia::kSamplingRansac, options, estimator);
        double model = -1;
        theia::RobustEstimationSummary summary;
        ASSERT_TRUE(driver->estimate(c.data, model, summary));
        // The computed bound is rounded down, 112.8 to 112. In that case the single inlier in ten
        // is again below 2 / 10, so the first budget stands.
        EXPECT_EQ(summary.numIterations, c.expectedIterations);
        const double w = static_cast<double>(summary.inliers.size()) / c.data.size();
        // The confidence uses the measured inlier ratio, not the assumed minimum. One inlier in
        // ten gives 1 - 0.99^300, about 0.951, after 300 iterations, but only about 0.676 after
        // 112.
        EXPECT_DOUBLE_EQ(summary.confidence, 1.0 - std::pow(1.0 - w * w, c.expectedIterations));
    }
}

TEST(SampleConsensusEstimator, SampleSizePlusOneRaisesTheBound) {
    const ScriptedEstimator estimator(2, {0.0});
    auto options = seededOptions(0.5);
    // Both limits are moved out of the way; the usual minimum of 100 would hide the expected 48.
    options.minIterations = 1;
    options.maxIterations = 10000;
    options.failureProbability = 1e-6;
    std::vector<double> data = {0, 0, 5, 5};
    int iterations[2];
    for (bool plusOne : {false, true}) {
        options.useSampleSizePlusOne = plusOne;
        auto driver = theia::createSampleConsensusEstimator(theia::kSamplingRansac, options, estimator);
        double model;
        theia::RobustEstimationSummary summary;
        ASSERT_TRUE(driver->estimate(data, model, summary));
        // The bool serves as the index: 0 without the extra datum, 1 with it.
        iterations[plusOne] = summary.numIterations;
    }
    // ln(1e-6) / ln(1 - 0.5^2) = 48.02, / ln(1 - 0.5^3) = 103.4.
    EXPECT_EQ(iterations[0], 48);
    // The extra datum raises the exponent of the inlier ratio from 2 to 3, so an all-inlier sample
    // becomes rarer, 1 in 8 instead of 1 in 4, and more iterations are needed.
    EXPECT_EQ(iterations[1], 103);
}

} // namespace

} // namespace test_sample_consensus
