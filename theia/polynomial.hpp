#ifndef VELMORA_THEIA_POLYNOMIAL_HPP
#define VELMORA_THEIA_POLYNOMIAL_HPP

#include <complex>

#include <Eigen/Core>

namespace theia {

// Roots of a x^2 + b x + c. With a exactly 0 the single root -c/b (which is
// infinite or NaN when b is 0 too). Otherwise two roots, real ones through
// the two forms that avoid subtracting nearly equal numbers (for b >= 0:
// (-b - s)/(2a), then 2c/(-b - s); else 2c/(s - b), then (s - b)/(2a), with
// s = sqrt(|b^2 - 4ac|)), and for a negative or NaN discriminant the complex
// pair -b/(2a) + i s/(2a), -b/(2a) - i s/(2a). Returns the count written.
int quadraticRoots(double a, double b, double c, std::complex<double> roots[2]);

// The real parts of quadraticRoots, in the same order; imaginary parts are
// dropped, so a complex pair gives -b/(2a) twice.
int quadraticRootRealParts(double a, double b, double c, double roots[2]);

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
