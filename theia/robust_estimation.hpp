#ifndef VELMORA_THEIA_ROBUST_ESTIMATION_HPP
#define VELMORA_THEIA_ROBUST_ESTIMATION_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include "theia/random.hpp"

namespace theia {

// Options of the sample consensus drivers. The drivers keep a reference to the
// caller's record and read it at every estimate.
struct RobustEstimationOptions {
    // Random source of the samplers; when empty each sampler makes its own,
    // seeded from the clock (which reseeds the calling thread's generator).
    std::shared_ptr<RandomNumberGenerator> rng;
    // A datum is an inlier when its error is strictly below this value. The
    // errors are compared as the estimator gives them (squared reprojection
    // errors for absolute pose, Sampson errors for relative pose).
    double errorThreshold = -1.0;
    // Accepted probability of never drawing an all-inlier sample.
    double failureProbability = 0.01;
    // When positive, the iteration bound for this ratio caps the first budget.
    double minInlierRatio = 0.0;
    std::int32_t minIterations = 100;
    std::int32_t maxIterations = 2147483647;
    // Truncated-error cost instead of the outlier count.
    bool useMle = false;
    bool useSampleSizePlusOne = false;
};

struct RobustEstimationSummary {
    // Indices of the final model's inliers, ascending.
    std::vector<std::int32_t> inliers;
    std::int32_t numInputData = 0;
    std::int32_t numIterations = 0;
    // 1 - (1 - w^s)^k with w the inlier ratio, s the minimal sample size and
    // k the number of iterations.
    double confidence = 0.0;
};

// Selects the driver: 1 PROSAC, 3 exhaustive RANSAC, any other value RANSAC.
using SamplingMethod = std::int32_t;
constexpr SamplingMethod kSamplingRansac = 0;
constexpr SamplingMethod kSamplingProsac = 1;
constexpr SamplingMethod kSamplingExhaustive = 3;

} // namespace theia

#endif
