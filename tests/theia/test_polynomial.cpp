/*
 * Checks the polynomial root finder and the balancing of its companion matrix against polynomials
 * whose roots are known beforehand. Linear and quadratic roots are compared in a fixed order,
 * while cubic roots are sorted first and quartic ones substituted back, since no order is assumed
 * for them. The remaining tests pin the edge cases: empty and constant input, null output pointers
 * and the exact text of the notes on the error stream.
 */
#include "theia/polynomial.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace test_polynomial {

namespace {

// Coefficients run from the highest degree down, so poly({1, -6, 11, -6}) is x^3 - 6x^2 + 11x - 6.
Eigen::VectorXd poly(std::initializer_list<double> coefficients) {
    Eigen::VectorXd p(coefficients.size());
    int i = 0;
    for (double c : coefficients) p(i++) = c;
    return p;
}

// The real and imaginary lists run in parallel, one entry per expected root, in the order the
// function must return them. For {2, -4, 10} the discriminant is 16 - 80 = -64, so the roots are
// 4/4 +- 8/4 i, with the positive imaginary part first.
struct ClosedFormCase {
    const char *name;
    std::vector<double> coefficients;
    std::vector<double> real;
    std::vector<double> imaginary;
};

TEST(FindPolynomialRoots, ClosedFormDegreesGiveRootsInDocumentedOrder) {
    const std::vector<ClosedFormCase> cases = {
        {"linear after leading zeros", {0, 0, 2, -4}, {2}, {0}},
        {"quadratic, negative middle coefficient", {1, -3, 2}, {1, 2}, {0, 0}},
        {"quadratic, positive middle coefficient", {1, 3, 2}, {-2, -1}, {0, 0}},
        {"complex pair", {1, 0, 1}, {0, 0}, {1, -1}},
        {"complex pair with real part", {2, -4, 10}, {1, 1}, {2, -2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Eigen::VectorXd p(c.coefficients.size());
        for (size_t i = 0; i < c.coefficients.size(); ++i) p(i) = c.coefficients[i];
        Eigen::VectorXd real, imaginary;
        ASSERT_TRUE(theia::FindPolynomialRoots(p, &real, &imaginary));
        ASSERT_EQ(real.size(), static_cast<Eigen::Index>(c.real.size()));
        ASSERT_EQ(imaginary.size(), static_cast<Eigen::Index>(c.imaginary.size()));
        for (size_t i = 0; i < c.real.size(); ++i) {
            EXPECT_DOUBLE_EQ(real(i), c.real[i]);
            EXPECT_DOUBLE_EQ(imaginary(i), c.imaginary[i]);
        }
    }
}

TEST(FindPolynomialRoots, DoubleZeroRootFollowsTheFirstBranch) {
    // D = 0 and p1 = 0: (-0 - 0) / 2 = -0, then 0 / (-0 - 0) is NaN.
    Eigen::VectorXd real;
    ASSERT_TRUE(theia::FindPolynomialRoots(poly({1, 0, 0}), &real, nullptr));
    ASSERT_EQ(real.size(), 2);
    EXPECT_EQ(real(0), 0.0);
    // -0.0 compares equal to 0.0, so the check above cannot tell them apart; the sign bit can.
    EXPECT_TRUE(std::signbit(real(0)));
    EXPECT_TRUE(std::isnan(real(1)));
}

TEST(FindPolynomialRoots, CubicRootsFromCompanionMatrix) {
    Eigen::VectorXd real, imaginary;
    ASSERT_TRUE(theia::FindPolynomialRoots(poly({1, -6, 11, -6}), &real, &imaginary));
    std::vector<double> sorted(real.data(), real.data() + real.size());
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_NEAR(sorted[0], 1.0, 1e-12);
    EXPECT_NEAR(sorted[1], 2.0, 1e-12);
    EXPECT_NEAR(sorted[2], 3.0, 1e-12);
    EXPECT_LT(imaginary.cwiseAbs().maxCoeff(), 1e-12);
}

TEST(FindPolynomialRoots, QuarticRootsSatisfyThePolynomialAndComplexPairRepeatsRealPart) {
    // (x^2 + 2x + 5)(x - 0.5)(x + 3) has roots -1 +- 2i, 0.5 and -3. Scaled by
    // 1e3 to exercise the normalisation by the leading coefficient.
    const Eigen::VectorXd p = 1e3 * poly({1, 4.5, 8.5, 9.5, -7.5});
    Eigen::VectorXd real, imaginary;
    ASSERT_TRUE(theia::FindPolynomialRoots(p, &real, &imaginary));
    ASSERT_EQ(real.size(), 4);
    int complexCount = 0;
    for (int i = 0; i < 4; ++i) {
        const std::complex<double> x(real(i), imaginary(i));
        std::complex<double> value = 0;
        // Horner's scheme from the leading coefficient down. For the unscaled polynomial at x =
        // 0.5 the value runs 1, 5, 11, 15, 0.
        for (int k = 0; k < p.size(); ++k) value = value * x + p(k);
        EXPECT_LT(std::abs(value), 1e-8) << "root " << x;
        if (std::abs(imaginary(i)) > 1e-9) {
            ++complexCount;
            EXPECT_NEAR(real(i), -1.0, 1e-12);
            EXPECT_NEAR(std::abs(imaginary(i)), 2.0, 1e-12);
        }
    }
    // Without this count the checks inside the branch would be skipped unnoticed if no root came
    // out complex.
    EXPECT_EQ(complexCount, 2);
}

TEST(FindPolynomialRoots, WideCoefficientRangeStillSolvedThroughBalancing) {
    // Roots 1e-3, 1 and 1e3: the unbalanced companion matrix spans nine
    // orders of magnitude.
    const Eigen::VectorXd p = poly({1, -(1e3 + 1 + 1e-3), 1e3 + 1 + 1e-3, -1});
    Eigen::VectorXd real;
    ASSERT_TRUE(theia::FindPolynomialRoots(p, &real, nullptr));
    std::vector<double> sorted(real.data(), real.data() + real.size());
    std::sort(sorted.begin(), sorted.end());
    // The tolerances grow with the roots. At 1e3 an error of 1e-12 would be only about nine units
    // in the last place of a double.
    EXPECT_NEAR(sorted[0], 1e-3, 1e-12);
    EXPECT_NEAR(sorted[1], 1.0, 1e-10);
    EXPECT_NEAR(sorted[2], 1e3, 1e-8);
}

TEST(FindPolynomialRoots, BalancingKeepsEigenvaluesAndUsesPowersOfTwo) {
    Eigen::MatrixXd companion = Eigen::MatrixXd::Zero(3, 3);
    companion(1, 0) = 1;
    companion(2, 1) = 1;
    companion.col(2) << 1e6, -3e3, 7;
    Eigen::MatrixXd balanced = companion;
    theia::BalanceCompanionMatrix(balanced);
    // A diagonal similarity scales entry (i, j) by a ratio of two factors, which is 1 where i
    // equals j, so the diagonal must match exactly.
    EXPECT_EQ(balanced.diagonal(), companion.diagonal());
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Scaling keeps zeros at zero, and they would give 0 / 0 in the ratio below.
            if (companion(i, j) == 0) {
                EXPECT_EQ(balanced(i, j), 0);
                continue;
            }
            int exponent;
            // For a positive ratio frexp returns a value in [0.5, 1), and exactly 0.5 just for
            // powers of two: 8 is 0.5 * 2^4. Such factors change only the exponent, so they add no
            // rounding error.
            const double mantissa = std::frexp(balanced(i, j) / companion(i, j), &exponent);
            EXPECT_EQ(mantissa, 0.5) << "scale of entry " << i << "," << j << " is not a power of two";
        }
    }
    // An unchanged matrix would pass the checks above, so the largest entry, 1e6, has to shrink as
    // well.
    EXPECT_LT(balanced.cwiseAbs().maxCoeff(), companion.cwiseAbs().maxCoeff());
}

TEST(FindPolynomialRoots, EmptyPolynomialFailsWithMessage) {
    // A recognisable value, to show that the failed call leaves the output untouched.
    Eigen::VectorXd real = poly({42});
    const auto log = velmora_test::captureOutput(
        [&] { EXPECT_FALSE(theia::FindPolynomialRoots(Eigen::VectorXd(), &real, nullptr)); }, 2);
    EXPECT_EQ(log.err, "Velmora DEBUG: Invalid polynomial of size 0 passed to FindPolynomialRoots\n");
    EXPECT_EQ(log.out, "");
    EXPECT_EQ(real, poly({42}));
}

// Once the leading zeros are dropped only the constant 5 remains. Unlike the empty polynomial this
// counts as success, with zero roots.
TEST(FindPolynomialRoots, ConstantPolynomialReportsNoRoots) {
    // Stale roots from an earlier call must not survive.
    Eigen::VectorXd real = poly({1, 2}), imaginary = poly({3, 4});
    const auto log = velmora_test::captureOutput(
        [&] { EXPECT_TRUE(theia::FindPolynomialRoots(poly({0, 0, 5}), &real, &imaginary)); }, 2);
    EXPECT_EQ(log.err,
        "Velmora DEBUG: Trying to extract roots from a constant polynomial in FindPolynomialRootsCompanionMatrix\n");
    EXPECT_EQ(log.out, "");
    EXPECT_EQ(real.size(), 0);
    EXPECT_EQ(imaginary.size(), 0);
}

TEST(FindPolynomialRoots, MissingRealOutputForHighDegreeWarnsButFillsImaginaryParts) {
    Eigen::VectorXd imaginary;
    const auto log = velmora_test::captureOutput(
        [&] { EXPECT_TRUE(theia::FindPolynomialRoots(poly({1, 0, 0, -1}), nullptr, &imaginary)); }, 2);
    EXPECT_EQ(log.err, "Velmora DEBUG: NULL pointer passed as real argument to FindPolynomialRoots. "
                       "Real parts of the roots will not be returned.\n");
    EXPECT_EQ(log.out, "");
    EXPECT_EQ(imaginary.size(), 3);
}

TEST(FindPolynomialRoots, NotesAreSilentAtDefaultVerbosity) {
    Eigen::VectorXd real;
    // No trailing 2 is passed to captureOutput here, unlike in the tests above that expect the
    // DEBUG notes.
    const auto log = velmora_test::captureOutput([&] {
        EXPECT_FALSE(theia::FindPolynomialRoots(Eigen::VectorXd(), &real, nullptr));
        EXPECT_TRUE(theia::FindPolynomialRoots(poly({5}), &real, nullptr));
    });
    EXPECT_EQ(log.err, "");
    EXPECT_EQ(log.out, "");
}

} // namespace

} // namespace test_polynomial
