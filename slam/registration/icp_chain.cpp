/*
 * Repeats move, match, weigh, solve and check until a checker asks to stop. Each pass moves the
 * untouched reading by the running total, and the step solved for that moved cloud is composed
 * back onto the total. The matcher and the checkers are reset at the start of each run, so one
 * chain can align many pairs in turn.
 */
#include "slam/registration/icp_chain.hpp"

#include "core/util/logging.hpp"

#include <chrono>

namespace slam {
namespace registration {

IcpChain::IcpChain() = default;

IcpChain::~IcpChain() = default;

Eigen::Matrix4f IcpChain::align(const DataPoints &reading, const DataPoints &reference) {
    VELMORA_ASSERT(matcher && errorMinimizer && !transformationCheckers.empty());
    const auto start = std::chrono::steady_clock::now();
    iterations = 0;
    bool converged = false;
    // Reports from its destructor, so a run that ends in an exception is counted as well. It holds
    // converged by reference because the value that matters is the one at scope exit, still false
    // if anything threw.
    struct Record {
        IcpChain &chain;
        const DataPoints &reading;
        const DataPoints &reference;
        std::chrono::steady_clock::time_point start;
        const bool &converged;
        ~Record() {
            if (!chain.inspector) return;
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            chain.inspector->addAlignment(chain.iterations, static_cast<std::size_t>(reading.size()),
                static_cast<std::size_t>(reference.size()), seconds, converged);
        }
    } record{*this, reading, reference, start, converged};

    for (auto &checker : transformationCheckers) checker->init();
    matcher->init(reference);
    Eigen::Matrix4f total = Eigen::Matrix4f::Identity();
    bool iterate = true;
    while (iterate) {
        const DataPoints moved = transformation.compute(reading, total);
        const Matches matches = matcher->findClosests(moved);
        const Weights weights = computeWeights(outlierFilters, moved, reference, matches);
        // An empty reading, an empty reference or filters that refuse everything stop here, which
        // upholds the minimiser's precondition of one point with non-zero weight.
        bool anyWeight = false;
        for (const float w : weights) anyWeight = anyWeight || w > 0;
        if (!anyWeight) throw ConvergenceError("IcpChain: no match left after the outlier filters");

        // The step is expressed for points already moved by total, hence its place on the left of
        // the product below.
        const Eigen::Matrix4f step = errorMinimizer->compute(moved, reference, matches, weights).cast<float>();
        ++iterations;
        // Float products drift off the rotations; the nearest rotation keeps
        // the estimate rigid (a NaN stays NaN and is caught below).
        total = transformation.correctParameters(step * total);
        if (!transformation.checkParameters(total)) {
            throw TransformationError("IcpChain: the estimate is not a rigid transformation");
        }
        for (auto &checker : transformationCheckers) {
            // Every checker sees every iteration (the bound check included).
            iterate = checker->check(total, step) && iterate;
        }
    }
    converged = true;
    return total;
}

} // namespace registration
} // namespace slam
