#ifndef VELMORA_TESTS_TOOLS_TRAJECTORY_DERIVATIVE_CHECK_HPP
#define VELMORA_TESTS_TOOLS_TRAJECTORY_DERIVATIVE_CHECK_HPP

// The closed-form derivatives of a synthetic trajectory against central
// differences of its own poses and states, for the trajectory tests.

#include "synthetic/scene_renderer.hpp"

#include <gtest/gtest.h>

#include <Eigen/Core>

namespace velmora_test {

// At time t: velocity from differenced pose() positions, acceleration and
// angular acceleration from differenced state() rates, body rate from the
// differenced pose() rotations (R^T dR/dt = [w]x); an orthonormal rotation,
// and pose() equal to state().
inline void expectDerivativesMatchCentralDifferences(const Trajectory &trajectory, double t) {
    const double h = 1e-5;
    const auto vee = [](const Eigen::Matrix3d &skew) -> Eigen::Vector3d {
        return Eigen::Vector3d(skew(2, 1) - skew(1, 2), skew(0, 2) - skew(2, 0), skew(1, 0) - skew(0, 1)) / 2;
    };
    const TrajectoryState s = trajectory.state(t);
    const TrajectoryState before = trajectory.state(t - h);
    const TrajectoryState after = trajectory.state(t + h);
    const Eigen::Matrix4d poseBefore = trajectory.pose(t - h).imuToWorld;
    const Eigen::Matrix4d poseAfter = trajectory.pose(t + h).imuToWorld;
    const Eigen::Vector3d velocity = (poseAfter.block<3, 1>(0, 3) - poseBefore.block<3, 1>(0, 3)) / (2 * h);
    EXPECT_LT((s.velocity - velocity).norm(), 1e-7);
    EXPECT_LT((s.acceleration - (after.velocity - before.velocity) / (2 * h)).norm(), 1e-7);
    const Eigen::Matrix3d rotationRate =
        (poseAfter.topLeftCorner<3, 3>() - poseBefore.topLeftCorner<3, 3>()) / (2 * h);
    EXPECT_LT((s.angularVelocity - vee(s.imuToWorld.transpose() * rotationRate)).norm(), 1e-7);
    EXPECT_LT((s.angularAcceleration - (after.angularVelocity - before.angularVelocity) / (2 * h)).norm(), 1e-7);
    EXPECT_LT((s.imuToWorld.transpose() * s.imuToWorld - Eigen::Matrix3d::Identity()).norm(), 1e-14);
    const Eigen::Matrix4d pose = trajectory.pose(t).imuToWorld;
    EXPECT_EQ(Eigen::Matrix3d(pose.topLeftCorner<3, 3>()), s.imuToWorld);
    EXPECT_EQ(Eigen::Vector3d(pose.block<3, 1>(0, 3)), s.position);
}

} // namespace velmora_test

#endif
