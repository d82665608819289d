#ifndef VELMORA_TOOLS_SYNTHETIC_TRAJECTORY_STATE_HPP
#define VELMORA_TOOLS_SYNTHETIC_TRAJECTORY_STATE_HPP

// The motion record the synthetic trajectories hand out, and the orientation
// they share: yaw, pitch and roll angles composed in the room's world (y
// down), with the body rates that follow from the angles' derivatives.

#include <Eigen/Core>

namespace velmora_test {

// The IMU's motion at one time in the room's world (y down), with its
// closed-form derivatives.
struct TrajectoryState {
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();     // world, m
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();     // world, m/s
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero(); // world, m/s^2
    Eigen::Matrix3d imuToWorld = Eigen::Matrix3d::Identity();
    // Body rates in the IMU frame: imuToWorld^T d(imuToWorld)/dt = [angularVelocity]x.
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();     // rad/s
    Eigen::Vector3d angularAcceleration = Eigen::Vector3d::Zero(); // rad/s^2, d(angularVelocity)/dt
};

// Value and first two time derivatives of one position or angle channel.
struct MotionChannel {
    double value = 0;
    double rate = 0;
    double acceleration = 0;
};

// 0 before `start`, 1 after start + duration, rising in between by the
// quintic smoothstep 10u^3 - 15u^4 + 6u^5, whose first and second
// derivatives are 0 at both ends (a step at `start` for a duration <= 0);
// with its first two time derivatives. Blending a motion in with it keeps
// velocity, acceleration and body rate continuous.
MotionChannel quinticRamp(double t, double start, double duration);

// Ry(yaw) Rx(pitch) Rz(roll): yaw turns about the room's y axis (down), so a
// level IMU frame (camera-like: x right, y down, z forward) keeps its y axis
// on the world's. Maps IMU vectors into the world.
Eigen::Matrix3d rotationYawPitchRoll(double yaw, double pitch, double roll);

// Sets state.imuToWorld, angularVelocity and angularAcceleration from the
// three angle channels.
void setYawPitchRollMotion(
    const MotionChannel &yaw, const MotionChannel &pitch, const MotionChannel &roll, TrajectoryState &state);

// The motion of a frame rigidly attached to a moving body: `body` is the
// body's state, imuToBody maps the attached frame's coordinates into the
// body's (its rotation and where the frame's origin sits on the body,
// metres). The attached frame's origin feels the body's rotation as a lever
// arm r: v = v_body + R (w x r), a = a_body + R (dw/dt x r + w x (w x r)),
// and its body rates are the body's expressed in the attached frame.
TrajectoryState mountedState(const TrajectoryState &body, const Eigen::Matrix4d &imuToBody);

} // namespace velmora_test

#endif
