/*
 * Finds the roots of real polynomials, choosing the method by degree. FindPolynomialRoots strips
 * leading zeros, then solves degree one directly, passes degree two to quadraticRoots, and for
 * higher degrees scales to a leading 1, builds a companion matrix, balances it and takes its
 * eigenvalues. Polynomial, matrix and solver live in one workspace per thread, which later calls
 * overwrite.
 */
#include "theia/polynomial.hpp"

#include <cmath>

#include <Eigen/Eigenvalues>

#include "core/util/eigen_decompositions.hpp"
#include "core/util/logging.hpp"

namespace theia {

namespace {

struct RootFinderWorkspace {
    Eigen::VectorXd polynomial;
    Eigen::MatrixXd companion;
    Eigen::EigenSolver<Eigen::MatrixXd> solver;
};

RootFinderWorkspace &workspace() {
    thread_local RootFinderWorkspace instance;
    return instance;
}

} // namespace

int quadraticRoots(double a, double b, double c, std::complex<double> roots[2]) {
    if (a == 0.0) {
        roots[0] = std::complex<double>(-c / b, 0.0);
        return 1;
    }
    const double discriminant = b * b - 4.0 * a * c;
    const double s = std::sqrt(std::abs(discriminant));
    if (discriminant >= 0.0) {
        // Both branches give the same order, (-b - s)/(2a) first. For x^2 + 3x + 2, s = 1 and the
        // roots are -4/2 = -2, then 4/-4 = -1.
        if (b >= 0.0) {
            roots[0] = std::complex<double>((-b - s) / (2.0 * a), 0.0);
            roots[1] = std::complex<double>(2.0 * c / (-b - s), 0.0);
        } else {
            roots[0] = std::complex<double>(2.0 * c / (s - b), 0.0);
            roots[1] = std::complex<double>((s - b) / (2.0 * a), 0.0);
        }
    } else {
        // Also a NaN discriminant.
        const double realPart = -b / (2.0 * a);
        roots[0] = std::complex<double>(realPart, s / (2.0 * a));
        roots[1] = std::complex<double>(realPart, -s / (2.0 * a));
    }
    return 2;
}

int quadraticRootRealParts(double a, double b, double c, double roots[2]) {
    std::complex<double> complexRoots[2];
    const int count = quadraticRoots(a, b, c, complexRoots);
    // With a at 0 only roots[0] is written; roots[1] keeps the caller's value.
    for (int i = 0; i < count; ++i) roots[i] = complexRoots[i].real();
    return count;
}

void BalanceCompanionMatrix(Eigen::MatrixXd &companionMatrix) {
    const Eigen::Index d = companionMatrix.rows();
    Eigen::MatrixXd balanced = companionMatrix;
    // Scaling row i and column i by reciprocal factors leaves the diagonal entry unchanged, so the
    // diagonal stays out of the norms and is put back at the end.
    balanced.diagonal().setZero();

    bool changed = true;
    while (changed) {
        changed = false;
        for (Eigen::Index i = 0; i < d; ++i) {
            const double rowNorm = balanced.row(i).cwiseAbs().sum();
            const double colNorm = balanced.col(i).cwiseAbs().sum();
            // frexp of an infinite or NaN ratio has no defined exponent; such a
            // row or column is left alone, as a zero exponent would.
            const double ratio = rowNorm / colNorm;
            int exponent = 0;
            if (std::isfinite(ratio)) std::frexp(ratio, &exponent);
            // Halved because the row and the column each take half of the correction. Norms 16 and
            // 1 give exponent 5, then 2, and both become 4. Ratios from 0.25 to just below 2
            // truncate to 0 and are left alone.
            exponent /= 2;
            // Demanding a drop of over a tenth in the combined norm keeps the sweeps from
            // repeating for negligible gains.
            if (exponent != 0 &&
                0.9 * (colNorm + rowNorm) > std::ldexp(rowNorm, -exponent) + std::ldexp(colNorm, exponent)) {
                balanced.row(i) *= std::ldexp(1.0, -exponent);
                balanced.col(i) *= std::ldexp(1.0, exponent);
                changed = true;
            }
        }
    }
    balanced.diagonal() = companionMatrix.diagonal();
    companionMatrix = balanced;
}

bool FindPolynomialRoots(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real, Eigen::VectorXd *imaginary) {
    if (polynomial.size() == 0) {
        util::logDebug("%s", "Invalid polynomial of size 0 passed to FindPolynomialRoots");
        return false;
    }
    RootFinderWorkspace &work = workspace();

    // Drop exact leading zeros but keep at least the constant term; NaN counts
    // as non-zero.
    Eigen::Index start = 0;
    while (start < polynomial.size() - 1 && polynomial(start) == 0.0) ++start;
    // For (0, 0, 2, -4) this keeps (2, -4), degree one with root 2. An all-zero input keeps one
    // zero and counts as a constant.
    work.polynomial = polynomial.tail(polynomial.size() - start);
    const Eigen::VectorXd &p = work.polynomial;
    const Eigen::Index degree = p.size() - 1;

    if (degree == 0) {
        util::logDebug("%s", "Trying to extract roots from a constant polynomial in FindPolynomialRootsCompanionMatrix");
        // A constant has no roots; leaving the outputs as they were would hand
        // the caller stale roots from an earlier call.
        if (real) real->resize(0);
        if (imaginary) imaginary->resize(0);
        return true;
    }

    if (degree == 1) {
        if (real) {
            real->resize(1);
            (*real)(0) = -p(1) / p(0);
        }
        if (imaginary) imaginary->setZero(1);
        return true;
    }

    if (degree == 2) {
        std::complex<double> roots[2];
        // The count can be ignored: p(0) is not zero here, so both roots are written.
        quadraticRoots(p(0), p(1), p(2), roots);
        if (real) *real = Eigen::Vector2d(roots[0].real(), roots[1].real());
        if (imaginary) *imaginary = Eigen::Vector2d(roots[0].imag(), roots[1].imag());
        return true;
    }

    // Copied out first because p refers to work.polynomial, which the division changes; below, p
    // reads the scaled coefficients.
    const double leading = p(0);
    work.polynomial /= leading;
    Eigen::MatrixXd &companion = work.companion;
    companion.setZero(degree, degree);
    for (Eigen::Index i = 0; i + 1 < degree; ++i) companion(i + 1, i) = 1.0;
    // Constant term at the top of the last column, the x^(d-1) coefficient at
    // its bottom.
    for (Eigen::Index i = 0; i < degree; ++i) companion(i, degree - 1) = -p(degree - i);
    BalanceCompanionMatrix(companion);

    // The false skips the eigenvectors, as only eigenvalues are needed.
    work.solver.compute(companion, false);
    if (work.solver.info() != Eigen::Success) return false;

    const auto &eigenvalues = work.solver.eigenvalues();
    if (real) {
        *real = eigenvalues.real();
    } else {
        util::logDebug("%s", "NULL pointer passed as real argument to FindPolynomialRoots. Real parts of the roots will not be returned.");
    }
    if (imaginary) *imaginary = eigenvalues.imag();
    return true;
}

} // namespace theia
