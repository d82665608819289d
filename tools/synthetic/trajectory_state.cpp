/*
 * Closed-form kinematics for synthetic motion. A ramp yields a value with its two derivatives,
 * three angle channels of that kind become an orientation with body rates, and a body's state can
 * be carried over to a frame mounted on it. The angle step leaves time and the linear terms alone,
 * so the mount step, which reads the whole state, belongs after both have been set.
 */
#include "synthetic/trajectory_state.hpp"

#include <Eigen/Geometry>

namespace velmora_test {

MotionChannel quinticRamp(double t, double start, double duration) {
    MotionChannel e;
    // A duration of zero or less makes u exactly 0 or 1, so an early return is taken before the
    // divisions by duration below.
    const double u = duration > 0 ? (t - start) / duration : (t >= start ? 1.0 : 0.0);
    if (u <= 0) return e;
    if (u >= 1) {
        e.value = 1.0;
        return e;
    }
    e.value = u * u * u * (10.0 + u * (-15.0 + 6.0 * u));
    // Each time derivative brings a factor 1 / duration. With start 0, duration 2 and t = 1, u is
    // 0.5, the value 0.5, the rate 0.9375 and the acceleration 0.
    e.rate = 30.0 * u * u * (1.0 - u) * (1.0 - u) / duration;
    e.acceleration = 60.0 * u * (1.0 - u) * (1.0 - 2.0 * u) / (duration * duration);
    return e;
}

Eigen::Matrix3d rotationYawPitchRoll(double yaw, double pitch, double roll) {
    return (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitX()) *
               Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ()))
        .toRotationMatrix();
}

void setYawPitchRollMotion(
    const MotionChannel &yaw, const MotionChannel &pitch, const MotionChannel &roll, TrajectoryState &state) {
    state.imuToWorld = rotationYawPitchRoll(yaw.value, pitch.value, roll.value);
    // R = Ry(yaw) Rx(pitch) Rz(roll) gives R^T dR/dt = [w]x with
    // w = yaw' (Rx Rz)^T ey + pitch' Rz^T ex + roll' ez.
    const Eigen::Matrix3d RxT = Eigen::AngleAxisd(-pitch.value, Eigen::Vector3d::UnitX()).toRotationMatrix();
    const Eigen::Matrix3d RzT = Eigen::AngleAxisd(-roll.value, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Vector3d ez = Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d yawAxis = RzT * (RxT * Eigen::Vector3d::UnitY());
    const Eigen::Vector3d pitchAxis = RzT * Eigen::Vector3d::UnitX();
    state.angularVelocity = yaw.rate * yawAxis + pitch.rate * pitchAxis + roll.rate * ez;
    // The axes turn with the inner rotations: d(Rz^T v)/dt = -roll' ez x Rz^T v
    // and d(Rx^T v)/dt = -pitch' ex x Rx^T v.
    const Eigen::Vector3d yawAxisRate = -roll.rate * ez.cross(yawAxis) -
        pitch.rate * (RzT * Eigen::Vector3d::UnitX().cross(RxT * Eigen::Vector3d::UnitY()));
    // Only roll lies inside pitch, so this axis has a single turning term.
    const Eigen::Vector3d pitchAxisRate = -roll.rate * ez.cross(pitchAxis);
    state.angularAcceleration = yaw.acceleration * yawAxis + yaw.rate * yawAxisRate +
        pitch.acceleration * pitchAxis + pitch.rate * pitchAxisRate + roll.acceleration * ez;
}

TrajectoryState mountedState(const TrajectoryState &body, const Eigen::Matrix4d &imuToBody) {
    const Eigen::Matrix3d mountRotation = imuToBody.topLeftCorner<3, 3>();
    const Eigen::Vector3d leverArm = imuToBody.block<3, 1>(0, 3);
    // Both w and the lever arm are in body axes, so the cross products are taken there and rotated
    // into the world afterwards. For w = (0, 2, 0) and an arm (1, 0, 0), the centripetal term is
    // (-4, 0, 0).
    const Eigen::Vector3d &w = body.angularVelocity;
    TrajectoryState mounted;
    mounted.time = body.time;
    mounted.position = body.position + body.imuToWorld * leverArm;
    mounted.velocity = body.velocity + body.imuToWorld * w.cross(leverArm);
    mounted.acceleration = body.acceleration +
        body.imuToWorld * (body.angularAcceleration.cross(leverArm) + w.cross(w.cross(leverArm)));
    mounted.imuToWorld = body.imuToWorld * mountRotation;
    // The transpose stands in for the inverse, so the mount block must be a pure rotation.
    mounted.angularVelocity = mountRotation.transpose() * w;
    mounted.angularAcceleration = mountRotation.transpose() * body.angularAcceleration;
    return mounted;
}

} // namespace velmora_test
