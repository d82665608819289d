#ifndef VELMORA_SLAM_OPTIMIZATION_JACOBIAN_MAP_HPP
#define VELMORA_SLAM_OPTIMIZATION_JACOBIAN_MAP_HPP

// Views of the solver's Jacobian buffers: one block's Jacobian is stored row
// by row, residual rows by block-size columns.

#include <Eigen/Core>

namespace slam {
namespace optimization {

// Eigen refuses a row-major single column; a column is the same memory.
template <int Rows, int Columns>
using JacobianMap =
    Eigen::Map<Eigen::Matrix<double, Rows, Columns, Columns == 1 ? Eigen::ColMajor : Eigen::RowMajor>>;

// The buffer as a matrix; a call, not a declaration, so that it can stand
// first in a statement.
template <int Rows, int Columns>
JacobianMap<Rows, Columns> jacobianAt(double *values) {
    return JacobianMap<Rows, Columns>(values);
}

// The residual buffer as a vector.
template <int Rows>
Eigen::Map<Eigen::Matrix<double, Rows, 1>> residualsAt(double *values) {
    return Eigen::Map<Eigen::Matrix<double, Rows, 1>>(values);
}

// True when the solver asks for the Jacobian of block k.
inline bool wantsJacobian(double **jacobians, int k) {
    return jacobians != nullptr && jacobians[k] != nullptr;
}

} // namespace optimization
} // namespace slam

#endif
