/*
 * Provides the instantiations that the header's extern template declarations promise; a
 * declaration without its counterpart here can fail at link time.
 */
#include "core/util/eigen_decompositions.hpp"

// The one copy of each shared decomposition (see the header).

template class Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>;
// Instantiating the class leaves out its member templates, so compute() needs its own
// instantiation.
template Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> &
Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>::compute<Eigen::MatrixXd>(
    const Eigen::EigenBase<Eigen::MatrixXd> &, int);

template class Eigen::EigenSolver<Eigen::MatrixXd>;
template Eigen::EigenSolver<Eigen::MatrixXd> &Eigen::EigenSolver<Eigen::MatrixXd>::compute<Eigen::MatrixXd>(
    const Eigen::EigenBase<Eigen::MatrixXd> &, bool);

template class Eigen::JacobiSVD<Eigen::Matrix3d>;
template class Eigen::JacobiSVD<Eigen::Matrix<double, 2, 3>>;
