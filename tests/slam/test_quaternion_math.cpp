// Quaternion helpers of the SLAM residuals against Eigen's own quaternion
// type and numerical derivatives.

#include "slam/optimization/quaternion_math.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>

namespace test_quaternion_math {

namespace {

using slam::optimization::Quaternion;

Quaternion stored(const Eigen::Quaterniond &q) { return q.coeffs(); }
Eigen::Quaterniond eigen(const Quaternion &q) { return Eigen::Quaterniond(q(3), q(0), q(1), q(2)); }

Quaternion randomQuaternion(std::mt19937 &rng, double scale = 1.0) {
    std::normal_distribution<double> normal;
    Quaternion q(normal(rng), normal(rng), normal(rng), normal(rng));
    return scale * q.normalized();
}

TEST(QuaternionMath, productMatricesAndConjugateMatchEigen) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 20; ++trial) {
        const Quaternion a = randomQuaternion(rng), b = randomQuaternion(rng);
        const Quaternion expected = stored(eigen(a) * eigen(b));
        EXPECT_LT((slam::optimization::leftProductMatrix(a) * b - expected).norm(), 1e-14);
        EXPECT_LT((slam::optimization::rightProductMatrix(b) * a - expected).norm(), 1e-14);
        EXPECT_LT((slam::optimization::multiply(a, b) - expected).norm(), 1e-14);
        EXPECT_EQ(slam::optimization::conjugate(a), stored(eigen(a).conjugate()));
    }
}

TEST(QuaternionMath, rotationMatrixIsTheHomogeneousFormWithItsDerivatives) {
    std::mt19937 rng(5);
    for (double scale : {1.0, 0.7, 1.6}) {
        const Quaternion q = randomQuaternion(rng, scale);
        std::array<Eigen::Matrix3d, 4> derivatives;
        const Eigen::Matrix3d R = slam::optimization::rotationMatrixWithDerivatives(q.data(), derivatives);
        // |q|² times the rotation of the normalised quaternion.
        const Eigen::Matrix3d expected = q.squaredNorm() * eigen(q).normalized().toRotationMatrix();
        EXPECT_LT((R - expected).norm(), 1e-13) << scale;
        EXPECT_LT((slam::optimization::rotationMatrix(q.data()) - expected).norm(), 1e-13);
        for (int k = 0; k < 4; ++k) {
            const double h = 1e-6;
            Quaternion plus = q, minus = q;
            plus(k) += h;
            minus(k) -= h;
            const Eigen::Matrix3d numeric = (slam::optimization::rotationMatrix(plus.data()) -
                                                slam::optimization::rotationMatrix(minus.data())) /
                                            (2 * h);
            EXPECT_LT((derivatives[k] - numeric).norm(), 1e-8) << "coefficient " << k;
        }
    }
}

TEST(QuaternionMath, logarithmIsTheRotationVectorForBothSigns) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 20; ++trial) {
        const Quaternion q = randomQuaternion(rng);
        // Eigen takes the shorter way round (an angle in [0, π]).
        const Eigen::AngleAxisd angleAxis(eigen(q));
        const Eigen::Vector3d expected = angleAxis.angle() * angleAxis.axis();
        EXPECT_LT((slam::optimization::logarithm(q) - expected).norm(), 1e-12);
        EXPECT_LT((slam::optimization::logarithm(-q) - expected).norm(), 1e-12);
    }
    // The small-angle branch and a NaN scalar part.
    const Quaternion tiny(1e-4, -2e-4, 0, std::sqrt(1 - 5e-8));
    EXPECT_LT((slam::optimization::logarithm(tiny) - 2 * tiny.head<3>()).norm(), 1e-18);
    const Eigen::Vector3d nanLog =
        slam::optimization::logarithm(Quaternion(0.1, 0.2, 0.3, std::numeric_limits<double>::quiet_NaN()));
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
            plus(k) += h;
            minus(k) -= h;
            const Eigen::Vector3d numeric =
                (slam::optimization::logarithm(plus) - slam::optimization::logarithm(minus)) / (2 * h);
            EXPECT_LT((jacobian.col(k) - numeric).norm(), 1e-6 * std::max(1.0, numeric.norm()))
                << "trial " << trial << " coefficient " << k;
        }
    }
}

} // namespace

} // namespace test_quaternion_math
