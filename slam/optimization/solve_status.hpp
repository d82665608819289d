#ifndef VELMORA_SLAM_OPTIMIZATION_SOLVE_STATUS_HPP
#define VELMORA_SLAM_OPTIMIZATION_SOLVE_STATUS_HPP

// The outcome of a least-squares solve, from the problem adapter up through
// the map optimizer to the optimisers that call it.

#include <cstdint>

namespace slam {

enum SolveStatus : std::int32_t {
    // The cost decreased.
    SOLVE_DECREASED = 0,
    // The solve ran but the cost did not decrease.
    SOLVE_NOT_DECREASED = 1,
    // A degenerate quaternion, a solver failure, a non-finite cost or a
    // final cost above 1e10.
    SOLVE_FAILED = 2,
};

} // namespace slam

#endif
