#ifndef VELMORA_TESTS_ODOMETRY_TEST_IMU_PROPAGATION_SUPPORT_HPP
#define VELMORA_TESTS_ODOMETRY_TEST_IMU_PROPAGATION_SUPPORT_HPP

// Shared pieces of the propagation tests on simulated motion: the filter's
// conventions without a trail, a start at the true state, feeding samples as
// the back end does, an integrator of the trapezoid rule on rotation
// matrices written independently of the filter, and the map from state
// differences to the 15 error components.

#include "test_ekf_support.hpp"

#include "core/util/eigen_decompositions.hpp"
#include "odometry/filter/ekf_variable.hpp"
#include "support/imu_simulator.hpp"

#include "synthetic/scene_random.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <vector>

namespace ekf_test {

using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;
using odometry::EKF;
using odometry::EkfStateLayout;
using odometry::EkfVariable;
using velmora_test::ImuSample;
using velmora_test::TrajectoryState;

inline constexpr double GRAVITY = 9.81;

// The filter's conventions, for any inertial size, without a trail.
inline std::function<void(odometry::VioParameters &)> bare(bool transform, bool timeShift) {
    return [=](odometry::VioParameters &p) {
        p.cameraTrailLength = 0;
        p.initialAccelerometerTransformStd = transform ? 1e-3 : 0.0;
        p.estimateTimeShift = timeShift;
        p.gravityMagnitude = GRAVITY;
    };
}

// Starts the filter at the true z-up state of time t with zero biases.
inline void startAtTruth(EKF &ekf, const TrajectoryState &roomState) {
    const TrajectoryState truth = velmora_test::toZUpWorld(roomState);
    const EkfStateLayout &layout = ekf.getStateLayout();
    VectorXd x = ekf.getState();
    x.segment<3>(layout.index(EkfVariable::POS)) = truth.position;
    x.segment<3>(layout.index(EkfVariable::VEL)) = truth.velocity;
    x.segment<4>(layout.index(EkfVariable::ORI)) = velmora_test::worldToImuQuaternion(truth.imuToWorld);
    ekf.setState(x);
}

// Feeds the samples as the back end does: predict, then renormalise.
inline void propagate(EKF &ekf, const std::vector<ImuSample> &samples) {
    for (const ImuSample &s : samples) {
        ekf.predict(s.time, s.gyroscope, s.accelerometer);
        ekf.normalizeOrientations(true);
    }
}

// The filter's orientation as an IMU-to-world rotation.
inline Matrix3d imuToWorld(const EKF &ekf) {
    const Vector4d q = ekf.getOrientation();
    return ekf_test::rotation(q).transpose();
}

inline double rotationAngle(const Matrix3d &a, const Matrix3d &b) {
    return Eigen::AngleAxisd(a.transpose() * b).angle();
}

// The same trapezoid rule on rotation matrices: each step turns the body by
// the mean of the two readings' rates over dt (right multiplication), takes
// the acceleration as the mean of the two specific forces, each rotated with
// the attitude of its own time, and moves the position with the velocity and
// half that acceleration times dt^2.
struct Integrator {
    Matrix3d R;
    Vector3d v;
    Vector3d p;

    void step(double dt, const Vector3d &gyro0, const Vector3d &acc0, const Vector3d &gyro1, const Vector3d &acc1) {
        const Matrix3d R0 = R;
        const Vector3d rate = 0.5 * (gyro0 + gyro1);
        const double angle = rate.norm() * dt;
        if (angle > 0) R = R * Eigen::AngleAxisd(angle, rate.normalized()).toRotationMatrix();
        const Vector3d a = 0.5 * (R0 * acc0 + R * acc1) + Vector3d(0, 0, -GRAVITY);
        p += dt * v + 0.5 * dt * dt * a;
        v += dt * a;
    }
};

// Rows of the 15 error components (position, velocity, rotation vector,
// gyroscope and accelerometer bias) over the first N state entries: identity
// except for the quaternion, whose error q - qRef maps linearly to the
// rotation vector 2 vec(q (x) conj(qRef)).
inline MatrixXd errorMap(const EkfStateLayout &layout, const Vector4d &qRef) {
    const int N = layout.index(EkfVariable::CAM);
    MatrixXd T = MatrixXd::Zero(15, N);
    T.block<3, 3>(0, layout.index(EkfVariable::POS)).setIdentity();
    T.block<3, 3>(3, layout.index(EkfVariable::VEL)).setIdentity();
    for (int j = 0; j < 4; ++j) {
        const Vector4d unit = Vector4d::Unit(j);
        T.block<3, 1>(6, layout.index(EkfVariable::ORI) + j) =
            2 * ekf_test::hamilton(unit, ekf_test::conjugate(qRef)).tail<3>();
    }
    T.block<3, 3>(9, layout.index(EkfVariable::BGA)).setIdentity();
    T.block<3, 3>(12, layout.index(EkfVariable::BAA)).setIdentity();
    return T;
}

// Initial standard deviations of the Monte Carlo runs: m, m/s, rad, rad/s,
// m/s^2.
struct InitialDeviations {
    double position = 0, velocity = 0, angle = 0, gyroscopeBias = 0, accelerometerBias = 0;
};

// Their inertial covariance (N x N, without the filter's scale) about the
// world-to-IMU quaternion q0, the angle error entering as
// q = exp(delta / 2) (x) q0.
inline MatrixXd initialInertialCovariance(int N, const Vector4d &q0, const InitialDeviations &d) {
    MatrixXd P0 = MatrixXd::Zero(N, N);
    P0.block<3, 3>(0, 0) = d.position * d.position * Matrix3d::Identity();
    P0.block<3, 3>(3, 3) = d.velocity * d.velocity * Matrix3d::Identity();
    // dq/d(delta) = 1/2 [columns (0, e_i) (x) q0].
    Eigen::Matrix<double, 4, 3> J;
    for (int i = 0; i < 3; ++i) J.col(i) = 0.5 * hamilton(Vector4d::Unit(i + 1), q0);
    P0.block<4, 4>(6, 6) = d.angle * d.angle * J * J.transpose();
    P0.block<3, 3>(10, 10) = d.gyroscopeBias * d.gyroscopeBias * Matrix3d::Identity();
    P0.block<3, 3>(13, 13) = d.accelerometerBias * d.accelerometerBias * Matrix3d::Identity();
    return P0;
}

// Three standard normal draws times the deviation.
inline Vector3d drawVector(velmora_test::SceneRandom &random, double deviation) {
    const double x = random.gaussian(), y = random.gaussian(), z = random.gaussian();
    return deviation * Vector3d(x, y, z);
}

// How far the runs' errors may stray from a covariance, for the number of
// runs: each variance ratio, each mean in units of its standard error, and
// the eigenvalues of the empirical covariance whitened by the prediction.
struct SpreadBounds {
    double ratioLow, ratioHigh, meanSigmas, eigenLow, eigenHigh;
};

// errors: one column of 15 error components per run.
inline void expectErrorsMatchCovariance(const MatrixXd &errors, const MatrixXd &predicted, const SpreadBounds &b) {
    const Eigen::Index runs = errors.cols();
    const VectorXd mean = errors.rowwise().mean();
    const MatrixXd centred = errors.colwise() - mean;
    const MatrixXd empirical = centred * centred.transpose() / double(runs - 1);
    for (Eigen::Index i = 0; i < errors.rows(); ++i) {
        const double ratio = empirical(i, i) / predicted(i, i);
        EXPECT_GT(ratio, b.ratioLow) << "component " << i;
        EXPECT_LT(ratio, b.ratioHigh) << "component " << i;
        // No common offset beyond sampling: the mean's deviation is
        // sqrt(P / runs).
        EXPECT_LT(std::abs(mean(i)), b.meanSigmas * std::sqrt(predicted(i, i) / double(runs))) << "component " << i;
    }
    // The correlations too.
    const Eigen::LLT<MatrixXd> cholesky(predicted);
    ASSERT_EQ(cholesky.info(), Eigen::Success);
    const MatrixXd L = cholesky.matrixL();
    const MatrixXd whitened =
        L.triangularView<Eigen::Lower>().solve(L.triangularView<Eigen::Lower>().solve(empirical).transpose());
    const Eigen::SelfAdjointEigenSolver<MatrixXd> spread(whitened);
    EXPECT_GT(spread.eigenvalues().minCoeff(), b.eigenLow);
    EXPECT_LT(spread.eigenvalues().maxCoeff(), b.eigenHigh);
}

} // namespace ekf_test

#endif
