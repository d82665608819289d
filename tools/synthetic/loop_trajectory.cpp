#include "synthetic/loop_trajectory.hpp"

#include "synthetic/scene_random.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace velmora_test {

namespace {

// A sway channel a (0.7 sin(theta + p0) + 0.3 sin(2 theta + p1)) minus its
// value at theta = 0, so the start pose is the unswayed one; with its
// derivatives in time given the angle's.
MotionChannel sway(double amplitude, const double *phase, const MotionChannel &theta) {
    const double w[2] = {0.7, 0.3};
    const double k[2] = {1.0, 2.0};
    MotionChannel c;
    for (int i = 0; i < 2; ++i) {
        const double a = amplitude * w[i];
        const double arg = k[i] * theta.value + phase[i];
        const double d1 = a * k[i] * std::cos(arg);
        const double d2 = -a * k[i] * k[i] * std::sin(arg);
        c.value += a * (std::sin(arg) - std::sin(phase[i]));
        c.rate += d1 * theta.rate;
        c.acceleration += d2 * theta.rate * theta.rate + d1 * theta.acceleration;
    }
    return c;
}

} // namespace

LoopPath::LoopPath(const LoopOptions &options, std::uint32_t seed, bool startAtRest, double restDuration,
    double rampDuration)
    : options_(options), startAtRest_(startAtRest), restDuration_(restDuration), rampDuration_(rampDuration) {
    if (!(options.length > 0)) throw std::invalid_argument("loop length must be positive");
    if (!(options.speed >= 0)) throw std::invalid_argument("loop speed must not be negative");
    radius_ = options.length / (2.0 * M_PI);
    SceneRandom random(seed);
    for (double &p : phase_) p = random.uniform(0, 2 * M_PI);
}

double LoopPath::envelope(double t) const {
    if (!startAtRest_) return 1.0;
    return quinticRamp(t, restDuration_, rampDuration_).value;
}

MotionChannel LoopPath::distance(double t) const {
    MotionChannel s;
    const double v = options_.speed;
    if (!startAtRest_) {
        s.value = v * t;
        s.rate = v;
        return s;
    }
    if (t <= restDuration_) return s;
    if (rampDuration_ <= 0 || t >= restDuration_ + rampDuration_) {
        // The ramp covers half its duration at full speed.
        const double ramp = std::max(rampDuration_, 0.0);
        s.value = v * (0.5 * ramp + (t - restDuration_ - ramp));
        s.rate = v;
        return s;
    }
    // Integral of the smoothstep 10u^3 - 15u^4 + 6u^5: 2.5u^4 - 3u^5 + u^6.
    const double u = (t - restDuration_) / rampDuration_;
    const double u4 = u * u * u * u;
    s.value = v * rampDuration_ * u4 * (2.5 + u * (-3.0 + u));
    const MotionChannel e = quinticRamp(t, restDuration_, rampDuration_);
    s.rate = v * e.value;
    s.acceleration = v * e.rate;
    return s;
}

double LoopPath::firstLapTime() const {
    const double v = options_.speed;
    if (!(v > 0)) return INFINITY;
    if (!startAtRest_) return options_.length / v;
    const double ramp = std::max(rampDuration_, 0.0);
    // Assumes the lap is longer than the ramp's own distance, as any usable
    // loop is.
    return restDuration_ + ramp + (options_.length - 0.5 * ramp * v) / v;
}

TrajectoryState LoopPath::state(double t) const {
    const MotionChannel s = distance(t);
    MotionChannel theta;
    theta.value = s.value / radius_;
    theta.rate = s.rate / radius_;
    theta.acceleration = s.acceleration / radius_;
    const double c = std::cos(theta.value);
    const double sn = std::sin(theta.value);
    const double r = radius_;

    TrajectoryState state;
    state.time = t;
    const MotionChannel height = sway(options_.heightSway, phase_ + 0, theta);
    // On the circle (r cos theta, ., r sin theta); y is down, the sway lifts.
    state.position = Eigen::Vector3d(r * c, height.value, r * sn);
    state.velocity = Eigen::Vector3d(-r * sn * theta.rate, height.rate, r * c * theta.rate);
    const double w2 = theta.rate * theta.rate;
    state.acceleration = Eigen::Vector3d(-r * c * w2 - r * sn * theta.acceleration, height.acceleration,
        -r * sn * w2 + r * c * theta.acceleration);

    // Facing along the path: the IMU's z axis Ry(yaw) ez = (sin yaw, 0,
    // cos yaw) equals the tangent (-sin theta, 0, cos theta), so yaw = -theta.
    MotionChannel yaw;
    yaw.value = -theta.value;
    yaw.rate = -theta.rate;
    yaw.acceleration = -theta.acceleration;
    const MotionChannel pitch = sway(options_.pitchSway, phase_ + 2, theta);
    const MotionChannel roll = sway(options_.rollSway, phase_ + 4, theta);
    setYawPitchRollMotion(yaw, pitch, roll, state);
    return state;
}

} // namespace velmora_test
