#ifndef VELMORA_TOOLS_SYNTHETIC_LOOP_TRAJECTORY_HPP
#define VELMORA_TOOLS_SYNTHETIC_LOOP_TRAJECTORY_HPP

// A closed circuit through the rendered room, for loop closure: the device
// walks around the room's vertical axis on a circle of the given length,
// facing along its path, and comes back to its start with the same heading
// after every lap, so the first views are seen again.
//
// Geometry (room world, y down): the circle has radius length / (2 pi) and
// its centre on the room's vertical axis; the device starts on the +x side,
// walking towards +z. Height, pitch and roll sway gently by seeded sums of
// harmonics of the lap, so they too repeat exactly each lap and the motion is
// not confined to a plane. Panels of a scene whose panelFreeRadius exceeds
// the radius by a panel's half width and a margin stay clear of the path
// (makeLoopScene in synthetic/scene_renderer.hpp).
//
// Speed. Along the circle the device moves at `speed`; with a start at rest
// it first holds its start pose, then its speed rises by a quintic smoothstep
// so that velocity, acceleration, body rate and its derivative are
// continuous and exactly zero before. Every derivative is closed-form.

#include "synthetic/trajectory_state.hpp"

#include <cstdint>

namespace velmora_test {

struct LoopOptions {
    double length = 12.0; // m, one lap
    double speed = 0.5;   // m/s along the circle, once in full motion
    // Peak sway of the height (m), pitch and roll (rad) about their lap mean.
    double heightSway = 0.1;
    double pitchSway = 0.05;
    double rollSway = 0.03;
};

class LoopPath {
public:
    // restDuration and rampDuration (s) shape the start at rest; a ramp of 0
    // or less starts at full speed at time 0. Throws std::invalid_argument for
    // a non-positive length or a negative speed.
    LoopPath(const LoopOptions &options, std::uint32_t seed, bool startAtRest, double restDuration,
        double rampDuration);

    TrajectoryState state(double t) const;
    // 0 while resting, 1 at full speed, rising smoothly in between.
    double envelope(double t) const;
    double radius() const { return radius_; }
    // Time at which the device completes its first lap.
    double firstLapTime() const;

private:
    // Arc length travelled at time t, with its first two derivatives.
    MotionChannel distance(double t) const;

    LoopOptions options_;
    bool startAtRest_;
    double restDuration_;
    double rampDuration_;
    double radius_;
    // Seeded phases of the sway harmonics: height, pitch, roll, two each.
    double phase_[6] = {};
};

} // namespace velmora_test

#endif
