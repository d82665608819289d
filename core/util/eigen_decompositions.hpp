#ifndef VELMORA_CORE_UTIL_EIGEN_DECOMPOSITIONS_HPP
#define VELMORA_CORE_UTIL_EIGEN_DECOMPOSITIONS_HPP

// Eigen decompositions that several units (and many test files) use, compiled
// once in eigen_decompositions.cpp instead of in every unit that calls them:
// instantiating one of these costs a unit seconds of compile time, far more
// than the unit's own code. Every unit that uses one of the types below
// includes this header before its first use, so that it calls the library's
// copy. That copy is the same code built with the same options; without
// -ffast-math or fused multiply-adds the results are the same bits as a copy
// inlined in the caller.
//
// Only the exact argument types named here are shared: a call with another
// input expression (a block, a product) still instantiates its own copy, and
// is equally correct.

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

extern template class Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>;
extern template Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> &
Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>::compute<Eigen::MatrixXd>(
    const Eigen::EigenBase<Eigen::MatrixXd> &, int);

extern template class Eigen::EigenSolver<Eigen::MatrixXd>;
extern template Eigen::EigenSolver<Eigen::MatrixXd> &Eigen::EigenSolver<Eigen::MatrixXd>::compute<Eigen::MatrixXd>(
    const Eigen::EigenBase<Eigen::MatrixXd> &, bool);

extern template class Eigen::JacobiSVD<Eigen::Matrix3d>;
// The SVD inside Eigen::Quaterniond::FromTwoVectors, for nearly opposite
// vectors.
extern template class Eigen::JacobiSVD<Eigen::Matrix<double, 2, 3>>;

#endif
