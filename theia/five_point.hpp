#ifndef VELMORA_THEIA_FIVE_POINT_HPP
#define VELMORA_THEIA_FIVE_POINT_HPP

// Five-point relative pose: essential matrices from point correspondences in
// normalized image coordinates. The epipolar constraints leave a
// four-dimensional space E = x X + y Y + z Z + W; the cubic essential-matrix
// conditions give ten equations in the twenty monomials of degree up to three
// in x, y, z, solved through an action matrix for multiplication by x.

#include <array>
#include <vector>

#include <Eigen/Core>

namespace theia {

// Coefficients of (x, y, z, 1).
using LinearPolynomial = Eigen::Matrix<double, 4, 1>;
// Coefficients of (x^2, xy, y^2, xz, yz, z^2, x, y, z, 1).
using QuadraticPolynomial = Eigen::Matrix<double, 10, 1>;
// Coefficients of (x^3, x^2y, xy^2, y^3, x^2z, xyz, y^2z, xz^2, yz^2, z^3)
// followed by the ten quadratic monomials in the order above.
using CubicPolynomial = Eigen::Matrix<double, 20, 1>;
// E(x, y, z) entry by entry, indexed [row][column].
using LinearPolynomialMatrix = std::array<std::array<LinearPolynomial, 3>, 3>;

// Appends the essential matrices E with p2^T E p1 = 0 for p = (x, y, 1) that
// the correspondences admit; their scale and sign are arbitrary. Five
// correspondences are solved exactly (false when their constraints have rank
// below five); more are solved on the least-squares null space. Returns true
// when it appended any. Lists of unequal length or fewer than five points give
// false.
bool solveFivePointRelativePose(const std::vector<Eigen::Vector2d> &points1,
    const std::vector<Eigen::Vector2d> &points2, std::vector<Eigen::Matrix3d> &essentialMatrices);

// Rows 0-8: the entries (i, j) of 2 E E^T E - trace(E E^T) E at row 3i + j;
// row 9: det E.
Eigen::Matrix<double, 10, 20> buildFivePointConstraintMatrix(const LinearPolynomialMatrix &basis);

std::array<CubicPolynomial, 9> essentialTraceConstraintPolynomials(const LinearPolynomialMatrix &basis);
CubicPolynomial essentialDeterminantPolynomial(const LinearPolynomialMatrix &basis);

QuadraticPolynomial multiplyLinearPolynomials(const LinearPolynomial &a, const LinearPolynomial &b);
CubicPolynomial multiplyQuadraticByLinear(const QuadraticPolynomial &a, const LinearPolynomial &b);

} // namespace theia

#endif
