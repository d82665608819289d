#ifndef VELMORA_SLAM_OPTIMIZATION_CERES_ERROR_TERM_HPP
#define VELMORA_SLAM_OPTIMIZATION_CERES_ERROR_TERM_HPP

// Fixed-size Ceres cost functions around the residual descriptions. The
// description's residual count and the block sizes are compile-time
// constants, so the solver uses fixed-size Jacobian blocks. A residual keeps
// its own copy of the description; the block pointers in that copy are not
// read, the solver hands the block values to Evaluate.

#include "slam/optimization/noise_parameters.hpp"

#include <ceres/sized_cost_function.h>

namespace slam {
namespace optimization {

template <class Description, int... BlockSizes>
class GenericCeresErrorTerm final : public ceres::SizedCostFunction<Description::residualCount, BlockSizes...> {
public:
    explicit GenericCeresErrorTerm(const Description &description) : description(description) {}

    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        return description.evaluate(parameters, residuals, jacobians);
    }

private:
    const Description description;
};

// For the descriptions that read the adapter's noise record, which outlives
// every problem of the adapter.
template <class Description, int... BlockSizes>
class GenericCeresErrorTermWithNoiseParameters final
    : public ceres::SizedCostFunction<Description::residualCount, BlockSizes...> {
public:
    GenericCeresErrorTermWithNoiseParameters(const Description &description,
        const ProblemAdapter::NoiseParameters *noise)
        : description(description), noise(noise) {}

    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override {
        return description.evaluate(*noise, parameters, residuals, jacobians);
    }

private:
    const Description description;
    const ProblemAdapter::NoiseParameters *const noise;
};

} // namespace optimization
} // namespace slam

#endif
