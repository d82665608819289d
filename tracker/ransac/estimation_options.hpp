#ifndef VELMORA_TRACKER_RANSAC_ESTIMATION_OPTIONS_HPP
#define VELMORA_TRACKER_RANSAC_ESTIMATION_OPTIONS_HPP

// The option records of the tracker's RANSAC estimators: the framework
// defaults with one option set of the tracker parameters.

#include "codegen/parameters.hpp"
#include "theia/robust_estimation.hpp"

namespace tracker {

// Each record holds its own random source, but a source is only a handle on
// a per-thread generator (theia/random.hpp): making one reseeds the calling
// thread's generator with ransacSeed, and every estimator draws from the
// generator of the thread that runs it. The stages share that one sequence,
// so one stage's draws shift the next stage's. minInlierRatio is
// ransacMinInlierRatio and useSampleSizePlusOne stays off.
theia::RobustEstimationOptions makeEstimationOptions(const odometry::TrackerParameters &parameters,
    double errorThreshold, double failureProbability, int minIterations, int maxIterations, bool useMle);

} // namespace tracker

#endif
