#ifndef VELMORA_TESTS_SUPPORT_PREDICTION_HOOKS_HPP
#define VELMORA_TESTS_SUPPORT_PREDICTION_HOOKS_HPP

// A stand-in for odometry's feature-prediction hook, for tests and
// benchmarks (no GoogleTest).

#include "tracker/feature.hpp"

namespace velmora_test {

// Over time each point is predicted where it was; between two cameras of one
// frame set, at the image of the point `depth` metres along its ray (points
// the cameras cannot map stay where they are).
tracker::FeaturePredictionHook nominalDepthPredictionHook(double depth);

} // namespace velmora_test

#endif
