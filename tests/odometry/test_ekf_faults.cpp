// The filter under bad input: conditioning with strongly correlated extra
// vectors keeps the covariance positive semi-definite, readings that are
// not numbers and gaps in the IMU clock are not integrated, and trail
// indices outside the trail are refused before anything changes.
#include "test_ekf_support.hpp"

#include "core/util/eigen_decompositions.hpp"
#include "odometry/filter/measurement_models.hpp"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

namespace test_ekf_faults {

namespace {

using Eigen::MatrixXd;
using Eigen::Vector3d;
using ekf_test::Filter;

double smallestEigenvalue(const MatrixXd &P) {
    return Eigen::SelfAdjointEigenSolver<MatrixXd>(P, Eigen::EigenvaluesOnly).eigenvalues().minCoeff();
}

TEST(EkfFaultsTest, ConditioningWithCorrelatedExtraVectorsStaysPositiveSemiDefinite) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        Filter f(ekf_test::trailAndExtras(4, 3));
        ekf_test::fillTrail(*f);
        const int n = f->getStateSize();
        const int b = f->getExtraVectorIndex(0) - 7;
        // A covariance in which the extra vectors nearly copy the oldest
        // slot's position: strong correlations, still positive definite.
        std::mt19937 rng(seed);
        MatrixXd A = ekf_test::randomCovariance(n, rng, 1.0);
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) A.row(f->getExtraVectorIndex(j) + k) = A.row(b + k) + 1e-3 * A.row(b + 3 + k);
        }
        const MatrixXd P = A * A.transpose() + 1e-6 * MatrixXd::Identity(n, n);
        f->setCovariance(P);
        ASSERT_GT(smallestEigenvalue(P), 0.0);
        f->conditionOnLastPose();
        const MatrixXd &C = f->getCovariance();
        EXPECT_GT(smallestEigenvalue(C), -1e-9 * C.diagonal().maxCoeff());
        // The extra vectors given the slot lose what the slot explained.
        const int e = f->getExtraVectorIndex(0);
        EXPECT_LT(C(e, e), 0.01 * P(e, e));
    }
}

TEST(EkfFaultsTest, NonFiniteReadingsAreNotIntegrated) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char *name;
        Vector3d gyro, acc;
    } cases[] = {
        {"NaN gyroscope", Vector3d(nan, 0, 0), Vector3d(0, 0, 9.81)},
        {"infinite accelerometer", Vector3d::Zero(), Vector3d(0, inf, 9.81)},
    };
    for (bool stationary : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            Filter f([](odometry::VioParameters &p) { p.stationaryAveraging = true; });
            f->predict(1.0, Vector3d::Zero(), Vector3d(0, 0, 9.81));
            f->setStatus(stationary);
            f->predict(1.005, Vector3d::Zero(), Vector3d(0, 0, 9.81));
            const Eigen::VectorXd x = f->getState();
            const MatrixXd P = f->getCovariance();
            testing::internal::CaptureStderr();
            f->predict(1.01, c.gyro, c.acc);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(f->getState(), x);
            EXPECT_EQ(f->getCovariance(), P);
            double t = 0;
            ASSERT_TRUE(f->getTime(t));
            EXPECT_EQ(t, 1.005);
            // The period ends and the filter goes on, finite.
            f->setStatus(false);
            f->predict(1.015, Vector3d(0.01, 0, 0), Vector3d(0, 0, 9.81));
            f->predict(1.02, Vector3d(0.01, 0, 0), Vector3d(0, 0, 9.81));
            EXPECT_TRUE(f->getState().allFinite());
            EXPECT_TRUE(f->getCovariance().allFinite());
        }
    }
}

TEST(EkfFaultsTest, AGapInTheClockIsNotIntegrated) {
    for (double gap : {0.6, 1000.0}) {
        SCOPED_TRACE(gap);
        Filter f;
        f->predict(1.0, Vector3d::Zero(), Vector3d(0, 0, 9.81));
        // Moving, so that a step over the gap would carry the state away.
        const Vector3d acc(1.0, 0, 9.81);
        f->predict(1.005, Vector3d(0.1, 0, 0), acc);
        const Eigen::VectorXd x = f->getState();
        const MatrixXd P = f->getCovariance();
        testing::internal::CaptureStderr();
        f->predict(1.005 + gap, Vector3d(0.1, 0, 0), acc);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("IMU gap"), std::string::npos);
        EXPECT_EQ(f->getState(), x);
        EXPECT_EQ(f->getCovariance(), P);
        double t = 0;
        ASSERT_TRUE(f->getTime(t));
        EXPECT_DOUBLE_EQ(t, 1.005 + gap);
        // The next ordinary step integrates its own interval only.
        f->predict(1.01 + gap, Vector3d(0.1, 0, 0), acc);
        EXPECT_LT((f->getPosition() - x.segment<3>(0)).norm(), 1e-3);
    }
}

TEST(EkfFaultsTest, TrailIndicesOutsideTheTrailAreRefused) {
    Filter f(ekf_test::trailAndExtras(3, 2));
    ekf_test::fillTrail(*f);
    const Eigen::VectorXd x = f->getState();
    const MatrixXd P = f->getCovariance();
    for (int i : {-2, 3, 4, 100}) {
        SCOPED_TRACE(i);
        EXPECT_THROW(odometry::updatePosition(*f, Vector3d(1, 2, 3), MatrixXd::Identity(3, 3), i), std::out_of_range);
        EXPECT_THROW(odometry::updatePositionWithStd(*f, Vector3d(1, 2, 3), 0.1, i), std::out_of_range);
        EXPECT_THROW(odometry::updateAltitude(*f, 5.0f, 0.1, i), std::out_of_range);
        EXPECT_THROW(f->resetPose(Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0), i), std::out_of_range);
        EXPECT_THROW(f->getTrailPosition(i), std::out_of_range);
        odometry::TrailPoseMeasurement pose;
        pose.trailIndex = i;
        EXPECT_THROW(odometry::updateTrailPose(*f, {pose}, 0.1, true), std::out_of_range);
    }
    EXPECT_EQ(f->getState(), x);
    EXPECT_EQ(f->getCovariance(), P);
}

} // namespace

} // namespace test_ekf_faults
