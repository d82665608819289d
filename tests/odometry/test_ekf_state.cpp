// Construction, state access and the filter clock.
#include "test_ekf_support.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <cmath>
#include <stdexcept>

namespace test_ekf_state {

namespace {

using ekf_test::Filter;
using odometry::EkfVariable;

// Every variance the tests expect carries this factor of 250000, so a standard deviation s appears
// in the covariance as s * s * S. With s = 0.1 the stored value is 2500, not 0.01.
constexpr double S = 500.0 * 500.0;

// Fixes the start values of an unconfigured filter. The state has 3 + 3 + 4 + 3 + 3 + 1 = 17
// inertial entries and 20 trail slots of 7, which gives 157.
TEST(EkfStateTest, DefaultInitialStateAndCovariance) {
    Filter f;
    odometry::EKF &ekf = *f;
    ASSERT_EQ(ekf.getStateSize(), 157);
    ASSERT_EQ(ekf.getCameraTrailLength(), 20);
    const Eigen::VectorXd &x = ekf.getState();
    const Eigen::MatrixXd &P = ekf.getCovariance();
    ASSERT_EQ(x.size(), 157);
    ASSERT_EQ(P.rows(), 157);
    ASSERT_EQ(P.cols(), 157);

    Eigen::VectorXd expectedState = Eigen::VectorXd::Zero(157);
    Eigen::VectorXd expectedVariance = Eigen::VectorXd::Zero(157);
    // Quaternions are stored w first, so a single 1 at index 6 is the identity rotation.
    expectedState(6) = 1.0;
    expectedVariance.segment<3>(0).setConstant(1e-5 * 1e-5 * S); // 2.5e-5
    expectedVariance.segment<3>(3).setConstant(0.01 * S);        // 2500
    expectedVariance.segment<4>(6).setConstant(S);
    expectedVariance.segment<3>(10).setConstant(0.05 * 0.05 * S);
    expectedVariance.segment<3>(13).setConstant(0.1 * 0.1 * S);
    expectedVariance(16) = 1e-10 * S;
    for (int i = 0; i < 20; ++i) {
        // Slot i starts at 17 + 7 * i with three position entries, then the quaternion, whose w is
        // at offset 3. The last slot covers 150 to 156 and ends the state.
        expectedState(17 + 7 * i + 3) = 1.0;
        expectedVariance.segment<3>(17 + 7 * i).setConstant(10000.0 * S);
        // The square is about 10, so an unused trail quaternion starts with a variance of about
        // 2.5e6.
        expectedVariance.segment<4>(17 + 7 * i + 3).setConstant(3.16227766 * 3.16227766 * S);
    }
    EXPECT_EQ(x, expectedState);
    // The variances run from 2.5e-5 to 2.5e9, so the tolerance is relative to each entry; one
    // absolute bound could not suit both ends.
    for (int i = 0; i < 157; ++i) EXPECT_NEAR(P(i, i), expectedVariance(i), 1e-12 * expectedVariance(i)) << i;
    EXPECT_NEAR(P(0, 0), 2.5e-5, 1e-18);
    EXPECT_DOUBLE_EQ(P(3, 3), 2500.0);
    EXPECT_EQ(P(6, 6), 250000.0);
    // A precision of 0.0 demands that every off-diagonal entry is exactly zero: the blocks start
    // uncorrelated.
    EXPECT_TRUE((Eigen::MatrixXd(P.diagonal().asDiagonal()) - P).isZero(0.0));

    // The default layout has no transform block. The getters then answer with ones and zero
    // variance instead of reading a neighbouring block.
    EXPECT_EQ(ekf.getAccelerometerTransform(), Eigen::Vector3d(1, 1, 1));
    EXPECT_EQ(ekf.getAccelerometerTransformVariance(), Eigen::Vector3d::Zero());
    EXPECT_EQ(ekf.getTimeShift(), 0.0);
    // The current pose counts, so a filter with an empty trail reports 1.
    EXPECT_EQ(ekf.getPoseCount(), 1);
    EXPECT_FALSE(ekf.getStatus());
    // Starting from 0.0 shows that getTime writes -1 to its argument even when it returns false.
    double t = 0.0;
    EXPECT_FALSE(ekf.getTime(t));
    EXPECT_EQ(t, -1.0);
}

// A bias list of any tested length other than three is ignored as a whole: {0.1, -0.2} gives a
// zero bias, not a partly filled one.
TEST(EkfStateTest, InitialBiasesNeedExactlyThreeValues) {
    struct Case {
        std::vector<double> values;
        Eigen::Vector3d expected;
    };
    const Case cases[] = {
        {{0.1, -0.2, 0.3}, Eigen::Vector3d(0.1, -0.2, 0.3)},
        {{0.1, -0.2}, Eigen::Vector3d::Zero()},
        {{0.1, -0.2, 0.3, 0.4}, Eigen::Vector3d::Zero()},
        {{0.5}, Eigen::Vector3d::Zero()},
    };
    for (const Case &c : cases) {
        // The lambda may capture c by reference because the Filter constructor runs it at once,
        // before the filter is created from the parameters.
        Filter f([&](odometry::VioParameters &p) {
            p.initialGyroscopeBias = c.values;
            p.initialAccelerometerBias = c.values;
        });
        EXPECT_EQ(f->getGyroscopeBias(), c.expected);
        EXPECT_EQ(f->getAccelerometerBias(), c.expected);
    }
}

// A positive standard deviation adds three transform entries to the state. The inertial part grows
// from 17 to 20, and the variance is 0.02 * 0.02 * 250000 = 100.
TEST(EkfStateTest, AccelerometerTransformBlock) {
    Filter plain([](odometry::VioParameters &p) { p.initialAccelerometerTransformStd = 0.02; });
    EXPECT_EQ(plain->getAccelerometerTransform(), Eigen::Vector3d(1, 1, 1));
    EXPECT_NEAR(plain->getAccelerometerTransformVariance()(0), 0.02 * 0.02 * S, 1e-12);
    EXPECT_EQ(plain->getStateSize(), 20 + 140);

    Filter configured([](odometry::VioParameters &p) {
        p.initialAccelerometerTransformStd = 0.02;
        p.initialAccelerometerTransform = {1.01, 0.99, 1.02};
        p.estimateTimeShift = false;
    });
    EXPECT_EQ(configured->getAccelerometerTransform(), Eigen::Vector3d(1.01, 0.99, 1.02));
    // Without the time shift the trail starts right after the transform block, 16 + 3 = 19, and
    // getTimeShift falls back to 0.
    EXPECT_EQ(configured->getStateLayout().index(EkfVariable::CAM), 19);
    EXPECT_EQ(configured->getTimeShift(), 0.0);
}

// Three slots and one extra vector give 17 + 21 + 3 = 41 entries. Slot 2 then starts at 31, its
// quaternion at 34 and the extra vector at 38.
TEST(EkfStateTest, AccessorsReadTheirBlocks) {
    Filter f(ekf_test::trailAndExtras(3, 1));
    odometry::EKF &ekf = *f;
    const int n = ekf.getStateSize();
    Eigen::VectorXd x(n);
    // Each entry has its own value, so a getter that is off by one index cannot pass by chance.
    // These quaternions are not of unit length, and setState must store them as given.
    for (int i = 0; i < n; ++i) x(i) = 0.5 + i;
    Eigen::MatrixXd P(n, n);
    for (int j = 0; j < n; ++j) {
        // The value encodes row and column, P(10, 10) = 10010, and the matrix is deliberately not
        // symmetric, so a transposed read would show.
        for (int i = 0; i < n; ++i) P(i, j) = 1000.0 * i + j;
    }
    ekf.setState(x);
    ekf.setCovariance(P);
    EXPECT_EQ(ekf.getPosition(), x.segment<3>(0));
    EXPECT_EQ(ekf.getVelocity(), x.segment<3>(3));
    EXPECT_EQ(ekf.getOrientation(), x.segment<4>(6));
    EXPECT_EQ(ekf.getGyroscopeBias(), x.segment<3>(10));
    EXPECT_EQ(ekf.getAccelerometerBias(), x.segment<3>(13));
    EXPECT_EQ(ekf.getTimeShift(), x(16));
    EXPECT_EQ(ekf.getGyroscopeBiasVariance(), Eigen::Vector3d(10010, 11011, 12012));
    EXPECT_EQ(ekf.getAccelerometerBiasVariance(), Eigen::Vector3d(13013, 14014, 15015));
    EXPECT_EQ(ekf.getPositionCovariance(), Eigen::Matrix3d(P.block<3, 3>(0, 0)));
    EXPECT_EQ(ekf.getVelocityCovariance(), Eigen::Matrix3d(P.block<3, 3>(3, 3)));
    EXPECT_EQ(ekf.getTrailPosition(-1), ekf.getPosition());
    EXPECT_EQ(ekf.getTrailOrientation(-1), ekf.getOrientation());
    EXPECT_EQ(ekf.getTrailPosition(2), x.segment<3>(17 + 14));
    EXPECT_EQ(ekf.getTrailOrientation(2), x.segment<4>(17 + 14 + 3));
    EXPECT_EQ(ekf.getExtraVectorIndex(0), 17 + 21);
    // An index of -1 gives -1 back instead of throwing.
    EXPECT_EQ(ekf.getExtraVectorIndex(-1), -1);
    EXPECT_EQ(ekf.getExtraVector(0), x.segment<3>(38));
    EXPECT_DOUBLE_EQ(ekf.getSpeed(), std::sqrt(3.5 * 3.5 + 4.5 * 4.5 + 5.5 * 5.5));
    // Only the first two velocity entries count here, 3.5 and 4.5; the third is vertical.
    EXPECT_DOUBLE_EQ(ekf.getHorizontalSpeed(), std::sqrt(3.5 * 3.5 + 4.5 * 4.5));
    EXPECT_EQ(ekf.copyCovariance(), P);
    EXPECT_EQ(ekf.getState(), x);
    // The getters changed nothing.
    EXPECT_EQ(ekf.getCovariance(), P);
}

// Index -1 reads the clock itself, while slots 0 and up read times recorded when a pose enters the
// trail. A slot that the state has room for but that holds no pose yet throws.
TEST(EkfStateTest, ClockAndTrailTimes) {
    Filter f(ekf_test::trailAndExtras(2, 0));
    odometry::EKF &ekf = *f;
    ekf.setTime(5.0);
    double t = 0.0;
    EXPECT_TRUE(ekf.getTime(t));
    EXPECT_EQ(t, 5.0);
    EXPECT_EQ(ekf.getTrailTime(-1), 5.0);
    EXPECT_THROW(ekf.getTrailTime(0), std::out_of_range);
    ekf.removeTrailPose(0);
    EXPECT_EQ(ekf.getTrailTime(0), 5.0);
    EXPECT_EQ(ekf.getPoseCount(), 2);
    // The text of the exception is checked too, which EXPECT_THROW alone cannot do.
    try {
        ekf.getTrailTime(1);
        FAIL() << "no exception";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
    EXPECT_THROW(ekf.getTrailTime(-2), std::out_of_range);
}

// With no setTime call there is no time to return, and the filter ends the process with an error
// rather than throwing out_of_range.
TEST(EkfStateDeathTest, TrailTimeOfTheCurrentPoseNeedsATime) {
    Filter f;
    EXPECT_DEATH(f->getTrailTime(-1), "^Velmora ERROR: x:[0-9]+\n$");
}

TEST(EkfStateDeathTest, StateAndCovarianceKeepTheStateSize) {
    Filter f(ekf_test::trailAndExtras(1, 0));
    EXPECT_DEATH(f->setState(Eigen::VectorXd::Zero(10)), "Velmora ERROR: x:");
    // The state size is 17 + 7 = 24. The row count is right and only the columns are one short, so
    // a check of the rows alone would miss it.
    EXPECT_DEATH(f->setCovariance(Eigen::MatrixXd::Zero(24, 23)), "Velmora ERROR: x:");
}

TEST(EkfStateTest, InitializeOrientationFromGravity) {
    // R(q) must take the world's up axis onto the measured specific force.
    const Eigen::Vector3d readings[] = {
        {0, 0, 9.81}, {0, 9.81, 0}, {1.2, -0.4, 9.7}, {-9.8, 0.1, 0.2}, {0.3, 0.2, -9.8}, {0, 0, -9.81}};
    // The readings include the exactly inverted device, where gravity is opposite to the level
    // direction and the axis of the tilt is not determined.
    for (const Eigen::Vector3d &acc : readings) {
        Filter f(ekf_test::trailAndExtras(2, 0));
        odometry::EKF &ekf = *f;
        const Eigen::MatrixXd before = ekf.getCovariance();
        ekf.initializeOrientation(acc);
        const Eigen::Vector4d q = ekf.getOrientation();
        SCOPED_TRACE(testing::Message() << acc.transpose());
        EXPECT_NEAR(q.norm(), 1.0, 1e-12);
        EXPECT_TRUE((ekf_test::rotation(q) * Eigen::Vector3d(0, 0, 1)).isApprox(acc.normalized(), 1e-9));
        // The trail slots take over the new orientation in the state, although their covariance
        // stays as it was.
        EXPECT_EQ(ekf.getTrailOrientation(0), q);
        EXPECT_EQ(ekf.getTrailOrientation(1), q);
        // Only the orientation block of the covariance changes.
        const Eigen::MatrixXd P = ekf.getCovariance();
        Eigen::MatrixXd outside = P - before;
        outside.block<4, 4>(6, 6).setZero();
        EXPECT_TRUE(outside.isZero(0.0));
        // In that block only the tilt is uncertain: turning the device about
        // the world's up axis (the heading) and scaling the quaternion have no
        // variance, turning it about a level axis has the prior's.
        const Eigen::Quaterniond Q(q(0), q(1), q(2), q(3));
        // Checks that Eigen and the helper share one convention; the products with Q below depend
        // on it.
        ASSERT_TRUE(ekf_test::rotation(q).isApprox(Q.toRotationMatrix(), 1e-12));
        // Gives the change of q per radian when the device turns about a world axis, as a finite
        // difference. The turn multiplies from the right because R(q) maps world to body. The
        // result is built as a Vector4d so that no expression refers to the dead locals.
        const auto turned = [&](const Eigen::Vector3d &worldAxis) {
            const double angle = 1e-7;
            const Eigen::Quaterniond T = Q * Eigen::Quaterniond(Eigen::AngleAxisd(angle, worldAxis));
            return Eigen::Vector4d((Eigen::Vector4d(T.w(), T.x(), T.y(), T.z()) - q) / angle);
        };
        const Eigen::Matrix4d Pq = P.block<4, 4>(6, 6);
        // The square is about 0.001, so the tilt variance is about 250.
        const double prior = 0.0316227766 * 0.0316227766 * S;
        EXPECT_NEAR((Pq * turned(Eigen::Vector3d::UnitZ())).norm(), 0.0, 1e-6 * prior);
        EXPECT_NEAR((Pq * q).norm(), 0.0, 1e-9 * prior);
        for (const Eigen::Vector3d &axis : std::vector<Eigen::Vector3d>{Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY()}) {
            // The derivative of a unit quaternion by the angle has length 1/2, so it is normalised
            // before d^T Pq d is compared with a variance.
            const Eigen::Vector4d d = turned(axis).normalized();
            EXPECT_NEAR(d.dot(Pq * d), prior, 1e-6 * prior);
        }
    }

    Filter level;
    level->initializeOrientation(Eigen::Vector3d(0, 0, 9.81));
    EXPECT_TRUE(level->getOrientation().isApprox(Eigen::Vector4d(1, 0, 0, 0), 1e-15));
    Filter sideways;
    sideways->initializeOrientation(Eigen::Vector3d(0, 9.81, 0));
    // Gravity along the body's y axis needs a turn of -90 degrees about x, hence cos 45 and -sin
    // 45.
    EXPECT_TRUE(sideways->getOrientation().isApprox(Eigen::Vector4d(std::sqrt(0.5), -std::sqrt(0.5), 0, 0), 1e-12));
    // No direction: the level orientation rather than a quaternion of
    // length 1/sqrt(2).
    Filter zero;
    zero->initializeOrientation(Eigen::Vector3d::Zero());
    EXPECT_EQ(zero->getOrientation(), Eigen::Vector4d(1, 0, 0, 0));
}

} // namespace

} // namespace test_ekf_state
