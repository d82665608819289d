// The two pieces every absolute input (external pose, GNSS, VPS) shares: the
// uncertainty of the filter's world frame added to its state, against the
// derivative of that frame change taken here by central differences, and
// the innovation test with its counts and runs, against r^T S^-1 r computed
// with Eigen's own inverse.
#include "odometry/filter/innovation_gate.hpp"
#include "odometry/filter/world_frame_uncertainty.hpp"

#include "odometry/filter/ekf_variable.hpp"
#include "support/log_capture.hpp"
#include "test_ekf_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace test_absolute_input_filter {

namespace {

using odometry::EkfVariable;

// The state as seen from a world moved by the translation t and turned by
// psi about the vertical through `pivot`: the poses the first `poses` slots
// (the current one and the filled trail) hold, and the velocity.
Eigen::VectorXd movedWorld(const Eigen::VectorXd &x, const odometry::EkfStateLayout &layout, int poses,
    const Eigen::Vector3d &pivot, const Eigen::Vector3d &t, double psi) {
    Eigen::VectorXd y = x;
    const Eigen::Matrix3d Rz = Eigen::AngleAxisd(psi, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    // World-to-IMU orientations: R' = R Rz^T, the quaternion of Rz^T on the
    // right.
    const Eigen::Vector4d turn(std::cos(psi / 2), 0, 0, -std::sin(psi / 2));
    for (int i = -1; i < poses - 1; ++i) {
        const int p = layout.trailPositionIndex(i);
        const int q = layout.trailOrientationIndex(i);
        y.segment<3>(p) = Rz * (x.segment<3>(p) - pivot) + pivot + t;
        y.segment<4>(q) = ekf_test::hamilton(x.segment<4>(q), turn);
    }
    const int v = layout.index(EkfVariable::VEL);
    y.segment<3>(v) = Rz * x.segment<3>(v);
    return y;
}

// Filled and empty trail slots alike: only the filled ones move with the
// world.
TEST(WorldFrameUncertainty, IsTheFrameChangeCarriedThroughTheState) {
    for (const bool fullTrail : {true, false}) {
        SCOPED_TRACE(fullTrail ? "full trail" : "two trail poses");
        ekf_test::Filter filter(ekf_test::trailAndExtras(5, 2));
        odometry::EKF &ekf = *filter;
        const odometry::EkfStateLayout &layout = ekf.getStateLayout();
        if (fullTrail) {
            ekf_test::fillTrail(ekf);
        } else {
            for (int i = 0; i < 2; ++i) {
                ekf.setTime(double(i + 1));
                ekf.removeTrailPose(4);
            }
        }
        std::mt19937 rng(17);
        const double s = std::pow(filter.parameters.odometry.covarianceScale, 2);
        Eigen::VectorXd x = ekf_test::randomState(layout, rng);
        const int poses = ekf.getPoseCount();
        // Empty slots stay zero, as the filter keeps them.
        for (int i = poses - 1; i < 5; ++i) {
            x.segment<3>(layout.trailPositionIndex(i)).setZero();
            x.segment<4>(layout.trailOrientationIndex(i)).setZero();
        }
        const Eigen::MatrixXd P = ekf_test::randomCovariance(int(layout.size()), rng, s);
        ekf.setState(x);
        ekf.setCovariance(P);

        const Eigen::Vector3d pivot(0.4, -1.2, 0.3);
        Eigen::Matrix3d translation;
        translation << 0.04, 0.01, 0.0, 0.01, 0.09, 0.002, 0.0, 0.002, 0.01;
        const double yawVariance = 3e-4;
        odometry::addWorldFrameUncertainty(ekf, filter.parameters, pivot, translation, yawVariance);

        Eigen::MatrixXd J(layout.size(), 4);
        const double h = 1e-6;
        for (int k = 0; k < 4; ++k) {
            Eigen::Vector3d t = Eigen::Vector3d::Zero();
            double psi = 0;
            if (k < 3) t(k) = h; else psi = h;
            J.col(k) = (movedWorld(x, layout, poses, pivot, t, psi) - movedWorld(x, layout, poses, pivot, -t, -psi)) /
                (2 * h);
        }
        Eigen::Matrix4d C = Eigen::Matrix4d::Zero();
        C.topLeftCorner<3, 3>() = translation;
        C(3, 3) = yawVariance;
        const Eigen::MatrixXd expected = P + s * J * C * J.transpose();
        EXPECT_LT(ekf_test::relativeError(ekf.getCovariance(), expected), 1e-8);
        EXPECT_EQ(ekf.getState(), x);
        // The biases know nothing of the world frame.
        const int bga = layout.index(EkfVariable::BGA);
        EXPECT_EQ(ekf.getCovariance().block(bga, bga, 6, 6), P.block(bga, bga, 6, 6));
    }
}

// r^T S^-1 r against the 95 % quantile of dim(r) degrees of freedom (7.815
// for three): passes are accepted, refusals counted and warned about once.
TEST(InnovationGate, TestsCountsAndWarnsOnce) {
    odometry::InnovationGate gate("Test input");
    Eigen::Matrix3d S;
    S << 2.0, 0.3, 0.1, 0.3, 1.0, -0.2, 0.1, -0.2, 0.5;
    const Eigen::Vector3d direction(0.3, -1.0, 0.6);
    const double unit = direction.dot(S.inverse() * direction);
    EXPECT_NEAR(odometry::InnovationGate::statistic(direction, S), unit, 1e-12 * unit);
    const double bound = 7.814727903251178;
    const velmora_test::CapturedOutput captured = velmora_test::captureOutput([&] {
        EXPECT_TRUE(gate.test(1.0, direction * std::sqrt(0.999 * bound / unit), S));
        EXPECT_FALSE(gate.test(1.1, direction * std::sqrt(1.001 * bound / unit), S));
        EXPECT_FALSE(gate.test(1.2, 10 * direction, S));
    });
    EXPECT_EQ(gate.count().accepted, 1);
    EXPECT_EQ(gate.count().rejected, 2);
    EXPECT_EQ(gate.count().realigned, 0);
    EXPECT_NE(captured.err.find("Test input at 1.100 s refused"), std::string::npos) << captured.err;
    EXPECT_EQ(captured.err.find("1.200"), std::string::npos) << captured.err;

    // What cannot be tested is refused.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isinf(odometry::InnovationGate::statistic(Eigen::Vector3d(nan, 0, 0), S)));
    EXPECT_TRUE(std::isinf(odometry::InnovationGate::statistic(direction, Eigen::Matrix3d::Zero())));
}

// A run asks for a new alignment once it has lasted five inputs and three
// seconds, whichever comes later; a pass in between starts it again.
TEST(InnovationGate, OnlyALongRunOfRefusalsAsksForANewAlignment) {
    struct Case {
        const char *name;
        double interval; // seconds between refused inputs
        int refused;
        bool due;
    };
    const Case cases[] = {
        {"a second of fixes at 5 Hz", 0.2, 6, false},
        {"three seconds at 5 Hz", 0.2, 16, true},
        {"five poses a second apart short of three seconds", 0.7, 5, false},
        {"five poses over three seconds", 0.75, 5, true},
        {"four poses over four seconds", 1.5, 4, false},
    };
    const Eigen::Vector2d far(100, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::InnovationGate gate("Test input");
        velmora_test::captureOutput([&] {
            for (int i = 0; i < c.refused; ++i) gate.test(10.0 + i * c.interval, far, Eigen::Matrix2d::Identity());
        });
        EXPECT_EQ(gate.realignDue(), c.due);
        EXPECT_EQ(gate.currentRun(), c.refused);
        if (!c.due) continue;
        velmora_test::captureOutput([&] { gate.realigned(20.0); });
        EXPECT_EQ(gate.count().realigned, 1);
        EXPECT_FALSE(gate.realignDue());
    }
    odometry::InnovationGate gate("Test input");
    velmora_test::captureOutput([&] {
        for (int i = 0; i < 10; ++i) gate.test(i * 0.5, far, Eigen::Matrix2d::Identity());
        gate.test(5.0, Eigen::Vector2d::Zero(), Eigen::Matrix2d::Identity());
        for (int i = 0; i < 4; ++i) gate.test(5.5 + i, far, Eigen::Matrix2d::Identity());
    });
    EXPECT_EQ(gate.currentRun(), 4);
    EXPECT_FALSE(gate.realignDue());
}

} // namespace

} // namespace test_absolute_input_filter
