#ifndef VELMORA_TRACKER_RANSAC_ESTIMATION_OPTIONS_HPP
#define VELMORA_TRACKER_RANSAC_ESTIMATION_OPTIONS_HPP

// The option records of the tracker's RANSAC estimators: the framework
// defaults with one option set of the tracker parameters.

#include "codegen/parameters.hpp"
#include "theia/robust_estimation.hpp"

namespace tracker {

// Each record gets its own random source seeded with ransacSeed, so that one
// estimator's draws do not shift another's; making it reseeds the calling
// thread's estimation generator. minInlierRatio is ransacMinInlierRatio and
// useSampleSizePlusOne stays off.
theia::RobustEstimationOptions makeEstimationOptions(const odometry::TrackerParameters &parameters,
    double errorThreshold, double failureProbability, int minIterations, int maxIterations, bool useMle);

} // namespace tracker

#endif
