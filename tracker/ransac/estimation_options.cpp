/*
 * Copies the caller's stage-specific limits and the shared seed and inlier ratio into one theia
 * option record; fields not assigned here keep theia's defaults.
 */
#include "tracker/ransac/estimation_options.hpp"

#include <cstdint>
#include <memory>

namespace tracker {

theia::RobustEstimationOptions makeEstimationOptions(const odometry::TrackerParameters &parameters,
    double errorThreshold, double failureProbability, int minIterations, int maxIterations, bool useMle) {
    theia::RobustEstimationOptions options;
    // The cast wraps modulo 2^32, so a seed of -1 would become 4294967295.
    options.rng = std::make_shared<theia::RandomNumberGenerator>(static_cast<std::uint32_t>(parameters.ransacSeed));
    options.errorThreshold = errorThreshold;
    options.failureProbability = failureProbability;
    options.minInlierRatio = parameters.ransacMinInlierRatio;
    options.minIterations = minIterations;
    options.maxIterations = maxIterations;
    options.useMle = useMle;
    return options;
}

} // namespace tracker
