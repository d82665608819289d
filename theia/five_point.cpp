/*
 * Computes essential matrices from five or more point pairs. The epipolar equations leave a
 * four-dimensional space of matrices, written as x, y, z and 1 times four basis matrices, so each
 * entry of E is a linear polynomial. The polynomial helpers expand the trace and determinant
 * constraints into ten cubic equations, which solveFivePointRelativePose reduces to an eigenvalue
 * problem whose real eigenvectors give x, y and z. The shared monomial order ties these steps
 * together: the exponent tables, the constraint columns and the action matrix rows must change
 * together.
 */
#include "theia/five_point.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SVD>

namespace theia {

namespace {

// Exponents of x, y, z for each coefficient position.
constexpr int kLinearExponents[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
// The last ten entries of the cubic table repeat this order. That lets the right half of the
// constraint matrix multiply the same monomial vector b that the action matrix uses.
constexpr int kQuadraticExponents[10][3] = {
    {2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
constexpr int kCubicExponents[20][3] = {{3, 0, 0}, {2, 1, 0}, {1, 2, 0}, {0, 3, 0}, {2, 0, 1}, {1, 1, 1}, {0, 2, 1},
    {1, 0, 2}, {0, 1, 2}, {0, 0, 3}, {2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2}, {1, 0, 0},
    {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};

// Linear search, used only while the product tables are built. The -1 result does not occur there,
// because the target tables hold every monomial up to degree two and three.
template <int N>
int indexOf(const int (&table)[N][3], int x, int y, int z) {
    for (int i = 0; i < N; ++i) {
        if (table[i][0] == x && table[i][1] == y && table[i][2] == z) return i;
    }
    return -1;
}

// Position of each product monomial, computed once.
struct ProductTables {
    int linearTimesLinear[4][4];
    int quadraticTimesLinear[10][4];
    ProductTables() {
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                // Multiplying monomials adds their exponents: x times y gives (1, 1, 0), position
                // 1 in the quadratic table.
                linearTimesLinear[i][j] = indexOf(kQuadraticExponents, kLinearExponents[i][0] + kLinearExponents[j][0],
                    kLinearExponents[i][1] + kLinearExponents[j][1], kLinearExponents[i][2] + kLinearExponents[j][2]);
            }
        }
        for (int i = 0; i < 10; ++i) {
            for (int j = 0; j < 4; ++j) {
                quadraticTimesLinear[i][j] = indexOf(kCubicExponents,
                    kQuadraticExponents[i][0] + kLinearExponents[j][0],
                    kQuadraticExponents[i][1] + kLinearExponents[j][1],
                    kQuadraticExponents[i][2] + kLinearExponents[j][2]);
            }
        }
    }
};

const ProductTables &productTables() {
    // Built on first use; C++ makes the initialisation of a local static thread-safe, and the
    // tables are only read afterwards.
    static const ProductTables tables;
    return tables;
}

using QuadraticMatrix = std::array<std::array<QuadraticPolynomial, 3>, 3>;

} // namespace

QuadraticPolynomial multiplyLinearPolynomials(const LinearPolynomial &a, const LinearPolynomial &b) {
    const ProductTables &tables = productTables();
    QuadraticPolynomial product = QuadraticPolynomial::Zero();
    for (int i = 0; i < 4; ++i) {
        // Accumulates because several pairs share a monomial: x times y and y times x both add to
        // position 1.
        for (int j = 0; j < 4; ++j) product(tables.linearTimesLinear[i][j]) += a(i) * b(j);
    }
    return product;
}

CubicPolynomial multiplyQuadraticByLinear(const QuadraticPolynomial &a, const LinearPolynomial &b) {
    const ProductTables &tables = productTables();
    CubicPolynomial product = CubicPolynomial::Zero();
    for (int i = 0; i < 10; ++i) {
        for (int j = 0; j < 4; ++j) product(tables.quadraticTimesLinear[i][j]) += a(i) * b(j);
    }
    return product;
}

std::array<CubicPolynomial, 9> essentialTraceConstraintPolynomials(const LinearPolynomialMatrix &E) {
    // Q = 2 E E^T, so that Q E - 1/2 trace(Q) E = 2 E E^T E - trace(E E^T) E.
    QuadraticMatrix Q;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            QuadraticPolynomial sum = QuadraticPolynomial::Zero();
            // Entry (i, j) of E E^T is the product of rows i and j of E, hence E[j][k] and not
            // E[k][j].
            for (int k = 0; k < 3; ++k) sum += multiplyLinearPolynomials(E[i][k], E[j][k]);
            Q[i][j] = 2.0 * sum;
        }
    }
    const QuadraticPolynomial trace = Q[0][0] + Q[1][1] + Q[2][2];
    std::array<CubicPolynomial, 9> constraints;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            CubicPolynomial row = CubicPolynomial::Zero();
            for (int k = 0; k < 3; ++k) row += multiplyQuadraticByLinear(Q[i][k], E[k][j]);
            row -= 0.5 * multiplyQuadraticByLinear(trace, E[i][j]);
            // One cubic per entry of the 3 x 3 constraint, stored row by row: entry (1, 2) is at
            // index 5.
            constraints[3 * i + j] = row;
        }
    }
    return constraints;
}

CubicPolynomial essentialDeterminantPolynomial(const LinearPolynomialMatrix &E) {
    // Expanded along the third row.
    const auto minor = [&](int r1, int c1, int r2, int c2) {
        return multiplyLinearPolynomials(E[r1][c1], E[r2][c2]);
    };
    // The middle difference is written with its terms exchanged, which supplies the negative
    // cofactor sign, so all three products are added.
    return multiplyQuadraticByLinear(minor(0, 1, 1, 2) - minor(0, 2, 1, 1), E[2][0]) +
        multiplyQuadraticByLinear(minor(0, 2, 1, 0) - minor(0, 0, 1, 2), E[2][1]) +
        multiplyQuadraticByLinear(minor(0, 0, 1, 1) - minor(0, 1, 1, 0), E[2][2]);
}

Eigen::Matrix<double, 10, 20> buildFivePointConstraintMatrix(const LinearPolynomialMatrix &basis) {
    Eigen::Matrix<double, 10, 20> constraints;
    const std::array<CubicPolynomial, 9> trace = essentialTraceConstraintPolynomials(basis);
    // Nine trace equations plus the determinant give ten rows, enough to make the block of the ten
    // degree-three columns square.
    for (int row = 0; row < 9; ++row) constraints.row(row) = trace[row].transpose();
    constraints.row(9) = essentialDeterminantPolynomial(basis).transpose();
    return constraints;
}

bool solveFivePointRelativePose(const std::vector<Eigen::Vector2d> &points1,
    const std::vector<Eigen::Vector2d> &points2, std::vector<Eigen::Matrix3d> &essentialMatrices) {
    const Eigen::Index numPoints = static_cast<Eigen::Index>(points1.size());
    if (points2.size() != points1.size() || numPoints < 5) return false;

    // Each row holds the coefficients of p2^T E p1 over E in column order
    // (E00, E10, E20, E01, ...).
    Eigen::Matrix<double, Eigen::Dynamic, 9> A(numPoints, 9);
    for (Eigen::Index k = 0; k < numPoints; ++k) {
        const double x1 = points1[k].x(), y1 = points1[k].y();
        const double x2 = points2[k].x(), y2 = points2[k].y();
        // For p1 = (1, 2) and p2 = (3, 4) the row is 3, 4, 1, 6, 8, 2, 3, 4, 1; the second entry,
        // x1 * y2, multiplies E10.
        A.row(k) << x1 * x2, x1 * y2, x1, y1 * x2, y1 * y2, y1, x2, y2, 1.0;
    }

    Eigen::Matrix<double, 9, 4> nullSpace;
    if (numPoints == 5) {
        const Eigen::FullPivLU<Eigen::Matrix<double, Eigen::Dynamic, 9>> lu(A);
        // Five independent rows in nine unknowns leave exactly four kernel vectors. A lower rank
        // gives a wider kernel that would not fit the fixed four columns, so such samples are
        // refused.
        if (9 - lu.rank() != 4) return false;
        nullSpace = lu.kernel();
    } else {
        // With more than five points noise usually leaves no exact four-dimensional kernel. The
        // four right singular vectors with the smallest singular values, which Eigen puts last,
        // serve as its least-squares counterpart. Working on A^T A keeps the decomposition 9 x 9
        // for any number of points.
        const Eigen::Matrix<double, 9, 9> normal = A.transpose() * A;
        const Eigen::JacobiSVD<Eigen::Matrix<double, 9, 9>> svd(normal, Eigen::ComputeFullV);
        nullSpace = svd.matrixV().rightCols<4>();
    }

    LinearPolynomialMatrix basis;
    for (int column = 0; column < 3; ++column) {
        // Undoes the column-order stacking of E: entry (1, 2) is row 7 of nullSpace. Its four
        // values are the coefficients of x, y, z and 1.
        for (int row = 0; row < 3; ++row) basis[row][column] = nullSpace.row(3 * column + row).transpose();
    }

    const Eigen::Matrix<double, 10, 20> constraints = buildFivePointConstraintMatrix(basis);
    // Solutions satisfy (degree-three monomials) = -G b, b the monomials of
    // degree up to two. C is used as it comes; degenerate samples give
    // candidates that the caller's checks discard.
    const Eigen::Matrix<double, 10, 10> C = constraints.leftCols<10>();
    const Eigen::Matrix<double, 10, 10> B = constraints.rightCols<10>();
    const Eigen::Matrix<double, 10, 10> G = Eigen::FullPivLU<Eigen::Matrix<double, 10, 10>>(C).solve(B);

    // M b = -x b for b = (x^2, xy, y^2, xz, yz, z^2, x, y, z, 1).
    Eigen::Matrix<double, 10, 10> action = Eigen::Matrix<double, 10, 10>::Zero();
    // Multiplying the first six entries of b by x gives cubics, replaced through G; the row
    // numbers are their places in the cubic table. For example x times xz is x^2 z, at position 4.
    // The row for x y^2 is 2, and y^3 at 3 is not needed.
    action.row(0) = G.row(0);
    action.row(1) = G.row(1);
    action.row(2) = G.row(2);
    action.row(3) = G.row(4);
    action.row(4) = G.row(5);
    action.row(5) = G.row(7);
    // Multiplying x, y, z and 1 by x stays within b: the products x^2, xy, xz and x sit at
    // positions 0, 1, 3 and 6.
    action(6, 0) = -1.0;
    action(7, 1) = -1.0;
    action(8, 3) = -1.0;
    action(9, 6) = -1.0;

    const Eigen::EigenSolver<Eigen::Matrix<double, 10, 10>> eigen(action, true);
    const auto &eigenvalues = eigen.eigenvalues();
    const auto &eigenvectors = eigen.eigenvectors();
    // Results are appended, so the return value compares sizes and entries already in the list do
    // not count as success.
    const std::size_t before = essentialMatrices.size();
    for (int i = 0; i < 10; ++i) {
        // An exact comparison works because the solver for real matrices sets the imaginary part
        // of real eigenvalues to exactly zero. Complex pairs stand for no real essential matrix
        // and are skipped, leaving at most ten candidates.
        if (eigenvalues(i).imag() != 0.0) continue;
        // Components 6-9 are proportional to (x, y, z, 1); the scale is kept.
        const Eigen::Matrix<double, 9, 1> e = eigenvectors(6, i).real() * nullSpace.col(0) +
            eigenvectors(7, i).real() * nullSpace.col(1) + eigenvectors(8, i).real() * nullSpace.col(2) +
            eigenvectors(9, i).real() * nullSpace.col(3);
        // Eigen matrices are column-major by default, which matches the column order in which A
        // stacked E, so the nine values need no rearranging. The push copies them out of the local
        // vector e.
        essentialMatrices.push_back(Eigen::Map<const Eigen::Matrix3d>(e.data()));
    }
    return essentialMatrices.size() > before;
}

} // namespace theia
