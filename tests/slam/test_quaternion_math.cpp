// Quaternion helpers of the SLAM residuals against Eigen's own quaternion
// type, the filter's w-first helpers and numerical derivatives.

#include "slam/optimization/quaternion_math.hpp"

#include "core/util/rotation.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <type_traits>
#include <utility>

namespace test_quaternion_math {

namespace {

using slam::optimization::Quaternion;
// Stored coefficients, x, y, z, w.
using Coefficients = Eigen::Vector4d;

Quaternion fromCoefficients(const Coefficients &c) { return slam::optimization::fromCoefficients(c); }

Quaternion randomQuaternion(std::mt19937 &rng, double scale = 1.0) {
    std::normal_distribution<double> normal;
    Coefficients c(normal(rng), normal(rng), normal(rng), normal(rng));
    return fromCoefficients(scale * c.normalized());
}

// Whether a quaternion of type Q can be handed to the filter's w-first
// helpers, and to SLAM's x, y, z, w helpers.
template <class Q, class = void>
struct PassesAsWFirst : std::false_type {};
template <class Q>
struct PassesAsWFirst<Q, std::void_t<decltype(util::quaternionToRotationMatrix(std::declval<const Q &>()))>>
    : std::true_type {};

template <class Q, class = void>
struct PassesAsStoredXyzw : std::false_type {};
template <class Q>
struct PassesAsStoredXyzw<Q, std::void_t<decltype(slam::optimization::conjugate(std::declval<const Q &>())),
                                 decltype(slam::optimization::rotationMatrix(std::declval<const Q &>()))>>
    : std::true_type {};

// The two orders are two types: handing one where the other is expected does
// not compile, and no implicit conversion leads from one to the other.
static_assert(PassesAsWFirst<Eigen::Vector4d>::value);
static_assert(!PassesAsWFirst<Quaternion>::value, "an x, y, z, w quaternion passed where w-first is expected");
static_assert(!PassesAsWFirst<Eigen::Map<const Quaternion>>::value,
    "a solver block seen as a quaternion passed where w-first is expected");
static_assert(PassesAsStoredXyzw<Quaternion>::value);
static_assert(PassesAsStoredXyzw<Eigen::Map<const Quaternion>>::value);
static_assert(!PassesAsStoredXyzw<Eigen::Vector4d>::value, "a w-first vector passed where x, y, z, w is expected");
static_assert(!std::is_convertible_v<Quaternion, Eigen::Vector4d>);
static_assert(!std::is_convertible_v<Eigen::Vector4d, Quaternion>);

TEST(QuaternionMath, productMatricesAndConjugateMatchEigen) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 20; ++trial) {
        const Quaternion a = randomQuaternion(rng), b = randomQuaternion(rng);
        const Coefficients expected = (a * b).coeffs();
        EXPECT_LT((slam::optimization::leftProductMatrix(a) * b.coeffs() - expected).norm(), 1e-14);
        EXPECT_LT((slam::optimization::rightProductMatrix(b) * a.coeffs() - expected).norm(), 1e-14);
        EXPECT_LT((slam::optimization::multiply(a, b).coeffs() - expected).norm(), 1e-14);
        EXPECT_EQ(slam::optimization::conjugate(a).coeffs(), a.conjugate().coeffs());
    }
}

// SLAM's x, y, z, w helpers and the filter's w-first ones describe the same
// quaternions: through the one named conversion they agree, the rotation
// matrix and its derivatives to the last bit (both evaluate one formula).
TEST(QuaternionMath, agreesWithTheWFirstHelpers) {
    std::mt19937 rng(13);
    for (double scale : {1.0, 0.8, 1.3}) {
        const Quaternion a = randomQuaternion(rng, scale), b = randomQuaternion(rng);
        const Eigen::Vector4d aWFirst = util::fromEigenQuaternion(a), bWFirst = util::fromEigenQuaternion(b);
        EXPECT_EQ(aWFirst, Eigen::Vector4d(a.w(), a.x(), a.y(), a.z()));
        EXPECT_EQ(util::toEigenQuaternion(aWFirst).coeffs(), a.coeffs());

        const Eigen::Vector4d product = util::quaternionProduct(aWFirst, bWFirst);
        EXPECT_LT((util::fromEigenQuaternion(slam::optimization::multiply(a, b)) - product).norm(), 1e-14);
        EXPECT_EQ(util::fromEigenQuaternion(slam::optimization::conjugate(a)), util::quaternionConjugate(aWFirst));

        std::array<Eigen::Matrix3d, 4> byStored, byWFirst;
        const Eigen::Matrix3d R = slam::optimization::rotationMatrixWithDerivatives(a, byStored);
        EXPECT_EQ(R, util::quaternionToRotationMatrixWithJacobian(aWFirst, byWFirst));
        EXPECT_EQ(slam::optimization::rotationMatrix(a), util::quaternionToRotationMatrix(aWFirst));
        // Stored x, y, z, w against w, x, y, z.
        for (int k = 0; k < 4; ++k) EXPECT_EQ(byStored[k], byWFirst[(k + 1) % 4]) << "coefficient " << k;
    }
}

TEST(QuaternionMath, rotationMatrixIsTheHomogeneousFormWithItsDerivatives) {
    std::mt19937 rng(5);
    for (double scale : {1.0, 0.7, 1.6}) {
        const Quaternion q = randomQuaternion(rng, scale);
        std::array<Eigen::Matrix3d, 4> derivatives;
        const Eigen::Matrix3d R = slam::optimization::rotationMatrixWithDerivatives(q, derivatives);
        // |q|² times the rotation of the normalised quaternion.
        const Eigen::Matrix3d expected = q.squaredNorm() * q.normalized().toRotationMatrix();
        EXPECT_LT((R - expected).norm(), 1e-13) << scale;
        EXPECT_LT((slam::optimization::rotationMatrix(q) - expected).norm(), 1e-13);
        for (int k = 0; k < 4; ++k) {
            const double h = 1e-6;
            Quaternion plus = q, minus = q;
            plus.coeffs()(k) += h;
            minus.coeffs()(k) -= h;
            const Eigen::Matrix3d numeric =
                (slam::optimization::rotationMatrix(plus) - slam::optimization::rotationMatrix(minus)) / (2 * h);
            EXPECT_LT((derivatives[k] - numeric).norm(), 1e-8) << "coefficient " << k;
        }
    }
}

TEST(QuaternionMath, logarithmIsTheRotationVectorForBothSigns) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 20; ++trial) {
        const Quaternion q = randomQuaternion(rng);
        // Eigen takes the shorter way round (an angle in [0, π]).
        const Eigen::AngleAxisd angleAxis(q);
        const Eigen::Vector3d expected = angleAxis.angle() * angleAxis.axis();
        EXPECT_LT((slam::optimization::logarithm(q) - expected).norm(), 1e-12);
        EXPECT_LT((slam::optimization::logarithm(fromCoefficients(-q.coeffs())) - expected).norm(), 1e-12);
    }
    // The small-angle branch and a NaN scalar part.
    const Quaternion tiny = fromCoefficients(Coefficients(1e-4, -2e-4, 0, std::sqrt(1 - 5e-8)));
    EXPECT_LT((slam::optimization::logarithm(tiny) - 2 * tiny.vec()).norm(), 1e-18);
    const Eigen::Vector3d nanLog = slam::optimization::logarithm(
        fromCoefficients(Coefficients(0.1, 0.2, 0.3, std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(nanLog, Eigen::Vector3d(0.2, 0.4, 0.6));
}

TEST(QuaternionMath, logarithmJacobianIsTheDerivativeOfItsFormula) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 20; ++trial) {
        // Some off the unit sphere: the Jacobian is that of the formula.
        const Quaternion q = randomQuaternion(rng, trial % 2 ? 1.0 : 0.9);
        slam::optimization::Matrix34 jacobian;
        slam::optimization::logarithm(q, &jacobian);
        for (int k = 0; k < 4; ++k) {
            const double h = 1e-7;
            Quaternion plus = q, minus = q;
            plus.coeffs()(k) += h;
            minus.coeffs()(k) -= h;
            const Eigen::Vector3d numeric =
                (slam::optimization::logarithm(plus) - slam::optimization::logarithm(minus)) / (2 * h);
            EXPECT_LT((jacobian.col(k) - numeric).norm(), 1e-6 * std::max(1.0, numeric.norm()))
                << "trial " << trial << " coefficient " << k;
        }
    }
}

} // namespace

} // namespace test_quaternion_math
