#ifndef VELMORA_SLAM_OPTIMIZATION_CERES_PROBLEM_ADAPTER_HPP
#define VELMORA_SLAM_OPTIMIZATION_CERES_PROBLEM_ADAPTER_HPP

// The Ceres side of ProblemAdapter (its only implementation, made by
// ProblemAdapter::create): the solver settings and the reading of a solve's
// outcome, and the report of the last solve for diagnostics and tests.

#include "slam/optimization/problem_adapter.hpp"

#include <ceres/solver.h>

#include <cstdint>
#include <vector>

namespace slam {
namespace optimization {

// The library's defaults except: the Schur-complement solver on dense
// matrices when there are variable points and no variable velocity-bias
// block (it eliminates the points), otherwise the sparse normal Cholesky
// solver; Eigen's dense and sparse back ends (the same answers on every
// machine, no BLAS threads) and one thread; `maxIterations`; an initial
// trust-region radius of 1 / initialDamping for a positive damping (at most
// the largest radius), the largest radius for 0, the default otherwise.
ceres::Solver::Options solverOptions(
    std::int32_t maxIterations, double initialDamping, bool hasVariablePoints, bool hasVariableVelocityBiases);

// Renormalises the orientation blocks in order and reads the outcome:
// SOLVE_FAILED when a block's squared norm is not within [1e-6, 1e6] (the
// remaining blocks are left as they are), when the solver neither converged
// nor ran out of iterations, or when a cost is not finite or the final cost
// exceeds 1e10; else SOLVE_DECREASED when the final cost is below the
// initial cost, SOLVE_NOT_DECREASED otherwise.
SolveStatus solveStatus(const ceres::Solver::Summary &summary, const std::vector<double *> &orientationBlocks);

// The report of the adapter's last solve (empty before the first); the
// adapter must come from ProblemAdapter::create.
const ceres::Solver::Summary &lastSolveSummary(const ProblemAdapter &adapter);

} // namespace optimization
} // namespace slam

#endif
