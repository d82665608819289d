#ifndef VELMORA_THEIA_POLYNOMIAL_HPP
#define VELMORA_THEIA_POLYNOMIAL_HPP

#include <Eigen/Core>

namespace theia {

// All complex roots of a real polynomial given highest degree first
// (p0 x^k + p1 x^(k-1) + ... + pk). Leading exact zeros are dropped; degrees
// one and two are solved in closed form, higher ones as the eigenvalues of the
// balanced companion matrix. Either output may be null; each given output is
// resized to the number of roots (zero for a constant polynomial).
//
// Returns false for an empty polynomial or when the eigenvalue computation
// fails (outputs untouched). Working storage is kept per thread, so repeated
// calls of one degree do not allocate; calls on one thread must not nest.
bool FindPolynomialRoots(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real, Eigen::VectorXd *imaginary);

// Scales the companion matrix by powers of two, which is exact and keeps its
// eigenvalues, so that its rows and columns have similar norms.
void BalanceCompanionMatrix(Eigen::MatrixXd &companionMatrix);

} // namespace theia

#endif
