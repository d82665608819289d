// Covariance upkeep and the debug text.
#include "test_ekf_support.hpp"

#include "odometry/filter/measurement_models.hpp"

#include <gtest/gtest.h>

namespace test_ekf_upkeep {

namespace {

using ekf_test::Filter;
using odometry::EKF;

// The filter holds its covariance multiplied by this factor, 250000, so a held standard deviation
// is 500 times the physical one.
constexpr double S = 500.0 * 500.0;

// Locking works through the covariance: once a block's rows and columns are zero, its gain is zero
// and later updates cannot move it. That is why the state is compared for exact equality at the
// end.
TEST(EkfUpkeepTest, LockedBiasesNoLongerMove) {
    Filter f([](odometry::VioParameters &p) {
        p.cameraTrailLength = 2;
        p.initialAccelerometerTransformStd = 0.01;
    });
    EKF &ekf = *f;
    std::mt19937 rng(3);
    const Eigen::VectorXd x = ekf_test::randomState(ekf.getStateLayout(), rng);
    ekf.setState(x);
    ekf.setCovariance(ekf_test::randomCovariance(ekf.getStateSize(), rng, S));
    ekf.lockBiases();
    // First indices of the gyroscope bias, the accelerometer bias and the accelerometer transform,
    // which is in the state because of the deviation set above. The zero tolerance covers the
    // cross terms too, since a leftover correlation would let another measurement move the block.
    for (int start : {10, 13, 16}) {
        EXPECT_TRUE(ekf.getCovariance().middleRows<3>(start).isZero(0.0)) << start;
        EXPECT_TRUE(ekf.getCovariance().middleCols<3>(start).isZero(0.0)) << start;
    }
    odometry::updateGyroscopeBias(ekf, Eigen::Vector3d(1, 2, 3), 1e-6);
    odometry::updateVelocity(ekf, Eigen::Vector3d(1, 0, 0), 1e-3);
    odometry::gravityAlignmentUpdate(ekf, Eigen::Vector3d(0.1, 0.2, 9.9), f.parameters.odometry.gravityMagnitude, 1e-5);
    EXPECT_EQ(ekf.getGyroscopeBias(), Eigen::Vector3d(x.segment<3>(10)));
    EXPECT_EQ(ekf.getAccelerometerBias(), Eigen::Vector3d(x.segment<3>(13)));
    EXPECT_EQ(ekf.getAccelerometerTransform(), Eigen::Vector3d(x.segment<3>(16)));
    // The velocity update still works.
    EXPECT_NE(ekf.getVelocity(), Eigen::Vector3d(x.segment<3>(3)));
}

TEST(EkfUpkeepTest, NormalizeOrientations) {
    Filter f(ekf_test::trailAndExtras(3, 0));
    EKF &ekf = *f;
    Eigen::VectorXd x = ekf.getState();
    // Trail slot i starts at 17 + 7 i and holds its quaternion after three position entries. The
    // squared norms set here are 4 for the current pose and 25, 0 and 4 for the slots.
    x.segment<4>(6) = Eigen::Vector4d(2, 0, 0, 0);
    x.segment<4>(17 + 3) = Eigen::Vector4d(0, 3, 0, 4);
    x.segment<4>(24 + 3).setZero();
    x.segment<4>(31 + 3) = Eigen::Vector4d(1, 1, 1, 1);
    ekf.setState(x);
    const Eigen::MatrixXd P = ekf.getCovariance();

    // With true only the current orientation is normalised, so slot 0 keeps its norm of 5. The
    // result is the squared norm from before the division.
    EXPECT_EQ(ekf.normalizeOrientations(true), 4.0);
    EXPECT_EQ(ekf.getOrientation(), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(ekf.getTrailOrientation(0), Eigen::Vector4d(0, 3, 0, 4));

    // The oldest slot's squared norm is the result.
    EXPECT_EQ(ekf.normalizeOrientations(false), 4.0);
    EXPECT_EQ(ekf.getTrailOrientation(0), Eigen::Vector4d(0, 0.6, 0, 0.8));
    EXPECT_TRUE(ekf.getTrailOrientation(1).isZero(0.0));
    EXPECT_EQ(ekf.getTrailOrientation(2), Eigen::Vector4d(0.5, 0.5, 0.5, 0.5));
    // The covariance follows the normalisation q -> q / |q| through its
    // Jacobian, here by central differences; the zero slot stays as it was.
    const auto normalizationJacobian = [](const Eigen::Vector4d &q) {
        Eigen::Matrix4d J;
        const double h = 1e-6;
        for (int j = 0; j < 4; ++j) {
            const Eigen::Vector4d d = h * Eigen::Vector4d::Unit(j);
            // For (2, 0, 0, 0) this gives about diag(0, 0.5, 0.5, 0.5): a change along q is lost,
            // and one across it is divided by the norm.
            J.col(j) = ((q + d).normalized() - (q - d).normalized()) / (2 * h);
        }
        return J;
    };
    // P was read before both calls, so T has to cover them together. Slot 1 keeps the identity.
    // Normalising the current orientation again at norm 1 would only repeat the projection diag(0,
    // 1, 1, 1), so one factor is enough for it.
    Eigen::MatrixXd T = Eigen::MatrixXd::Identity(P.rows(), P.cols());
    T.block<4, 4>(6, 6) = normalizationJacobian(Eigen::Vector4d(2, 0, 0, 0));
    T.block<4, 4>(17 + 3, 17 + 3) = normalizationJacobian(Eigen::Vector4d(0, 3, 0, 4));
    T.block<4, 4>(31 + 3, 31 + 3) = normalizationJacobian(Eigen::Vector4d(1, 1, 1, 1));
    const Eigen::MatrixXd expected = T * P * T.transpose();
    EXPECT_LT((ekf.getCovariance() - expected).cwiseAbs().maxCoeff(), 1e-8 * P.cwiseAbs().maxCoeff());

    Filter noTrail(ekf_test::trailAndExtras(0, 0));
    Eigen::VectorXd y = noTrail->getState();
    y.segment<4>(6) = Eigen::Vector4d(0, 0, 0, 3);
    noTrail->setState(y);
    // Without a trail the last orientation handled is the current one, and 3 squared is 9.
    EXPECT_EQ(noTrail->normalizeOrientations(false), 9.0);
}

TEST(EkfUpkeepTest, SymmetrizeAndDefiniteness) {
    Filter f(ekf_test::trailAndExtras(2, 1));
    EKF &ekf = *f;
    EXPECT_TRUE(ekf.isPositiveSemiDefinite());
    const int n = ekf.getStateSize();
    std::mt19937 rng(13);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd P = ekf_test::randomCovariance(n, rng, 1.0);
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) P(i, j) += 1e-9 * normal(rng);
    }
    ekf.setCovariance(P);
    ekf.symmetrizeCovariance();
    const Eigen::MatrixXd &C = ekf.getCovariance();
    EXPECT_EQ(C, Eigen::MatrixXd(C.transpose()));
    EXPECT_TRUE(C.isApprox(0.5 * (P + P.transpose()), 1e-15));

    Eigen::MatrixXd negative = Filter(ekf_test::trailAndExtras(2, 1))->getCovariance();
    // The unit vector along index 5 now gives the quadratic form the value -1, so this one
    // diagonal entry rules out semi-definiteness.
    negative(5, 5) = -1.0;
    ekf.setCovariance(negative);
    EXPECT_FALSE(ekf.isPositiveSemiDefinite());
}

TEST(EkfUpkeepTest, DebugTextGoldens) {
    const std::string defaultText = "POS 0 0 0  [0.005], VEL 0 0 0  [50], ORI 1 0 0 0  [5e+02], \n"
                                    " BGA 0 0 0  [25], BAA 0 0 0  [50], SFT 0  [0.005], t 0.000";
    Filter f;
    EKF &ekf = *f;
    EXPECT_EQ(ekf.toDebugString(), defaultText);
    ekf.setStatus(true);
    EXPECT_TRUE(ekf.getStatus());
    EXPECT_EQ(ekf.toDebugString(), defaultText + " [stat.]");
    ekf.setStatus(false);

    // Values at three significant digits; one negative velocity variance.
    Eigen::VectorXd x = ekf.getState();
    x.segment<3>(0) = Eigen::Vector3d(1.23456, -0.000123, 12345.6);
    ekf.setState(x);
    Eigen::MatrixXd P = ekf.getCovariance();
    // The bracket shows the root of the largest of the three held variances: max(-1, 4, 2.25)
    // gives 2. The warning is added as soon as one of them is negative.
    P(3, 3) = -1.0;
    P(4, 4) = 4.0;
    P(5, 5) = 2.25;
    ekf.setCovariance(P);
    EXPECT_EQ(ekf.toDebugString(),
        "POS 1.23 -0.000123 1.23e+04  [0.005], VEL 0 0 0  [NEGATIVE VARIANCE]  [2], ORI 1 0 0 0  [5e+02], \n"
        " BGA 0 0 0  [25], BAA 0 0 0  [50], SFT 0  [0.005], t 0.000");
    // All three negative: the deviation is not a number.
    P(4, 4) = -4.0;
    P(5, 5) = -2.25;
    ekf.setCovariance(P);
    EXPECT_NE(ekf.toDebugString().find("VEL 0 0 0  [NEGATIVE VARIANCE]  [nan], "), std::string::npos);

    // The transform block is printed when present; the time shift only with
    // its block.
    Filter transform([](odometry::VioParameters &p) {
        // Deviations are printed as held, not in physical units: 0.01 times 500 gives the 5 in the
        // BAT bracket.
        p.initialAccelerometerTransformStd = 0.01;
        p.estimateTimeShift = false;
        p.cameraTrailLength = 1;
    });
    transform->setTime(12.5);
    EXPECT_EQ(transform->toDebugString(), "POS 0 0 0  [0.005], VEL 0 0 0  [50], ORI 1 0 0 0  [5e+02], \n"
                                          " BGA 0 0 0  [25], BAA 0 0 0  [50], BAT 1 1 1  [5], t 0.000");
}

} // namespace

} // namespace test_ekf_upkeep
