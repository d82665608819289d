#ifndef VELMORA_TOOLS_SYNTHETIC_FLIGHT_TRAJECTORY_HPP
#define VELMORA_TOOLS_SYNTHETIC_FLIGHT_TRAJECTORY_HPP

// A drone's flight through the rendered room, for clips harder than the
// hand-held sums of sines: the device rests on the floor, takes off and flies
// around the room's vertical axis, turning, climbing and tilting, at speeds
// and body rates that reach the given maxima exactly once over the flight.
//
// Geometry (room world, y down, the floor at y = +roomHalfSize.y()): the IMU
// stays within flightRadius of the room's vertical axis and, once airborne,
// between minFlightHeight and maxFlightHeight above the floor; while resting
// it is restHeight above the floor, level, facing a seeded heading. Panels of
// a scene whose panelFreeRadius exceeds flightRadius by their half width and
// a margin stay clear of it (synthetic/flight_clip.hpp builds such a scene).
//
// Motion. Horizontal position in polar form (radius and bearing), height,
// yaw, pitch and roll are seeded sums of sines of a common time u = s t; the
// translation and rotation channels have scales s of their own, found by
// bisection so that the peak speed and the peak body rate over
// [0, duration] equal maxSpeed and maxAngularRate. At rest and through the
// take-off the flight is blended in from the resting pose by a quintic
// smoothstep, so position, velocity, acceleration, orientation, body rate
// and its derivative are continuous everywhere and exactly still before the
// take-off. Every derivative is closed-form: an IMU simulated along the
// flight reads exact values.
//
// Textureless stretches: a few windows of the flight in which the renderer
// fades the texture contrast to near zero, as a camera facing a blank wall
// sees it; seeded, and queryable so tests know when the images carry no
// texture.

#include "synthetic/trajectory_state.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace velmora_test {

struct FlightOptions {
    // The span over which the maxima below are met exactly (s). A trajectory
    // evaluated past it goes on smoothly but may exceed them.
    double duration = 80.0;
    double restDuration = 2.0;    // s on the floor, motionless, before the take-off
    double takeOffDuration = 4.0; // s from rest to full flight
    double maxSpeed = 1.5;        // m/s, the peak of |velocity|
    double maxAngularRate = 1.5;  // rad/s, the peak of |angular velocity|
    // The rendered room's half sizes (SceneOptions::roomHalfSize): the floor
    // is at y = +roomHalfSize.y().
    Eigen::Vector3d roomHalfSize = Eigen::Vector3d(5.0, 2.5, 6.0);
    double restHeight = 0.15;     // m, the IMU above the floor while resting
    double flightRadius = 1.8;    // m, the largest horizontal distance from the room's vertical axis
    double minFlightHeight = 0.8; // m above the floor, once airborne
    double maxFlightHeight = 2.0; // m above the floor
    double maxTilt = 0.25;        // rad, bound of pitch and of roll
    // Textureless stretches: up to this many windows, one in each equal part
    // of the flight after the take-off, each lasting a seeded time in
    // [minTexturelessDuration, maxTexturelessDuration] s. Inside a window the
    // texture contrast is texturelessContrast (1: full); it fades in and out
    // over textureFadeDuration s just outside the window.
    int texturelessCount = 3;
    double minTexturelessDuration = 2.0;
    double maxTexturelessDuration = 4.0;
    double texturelessContrast = 0.02;
    double textureFadeDuration = 0.25;
};

// Times (s) during which the images carry almost no texture: the contrast is
// at its floor on [start, end].
struct TexturelessWindow {
    double start = 0;
    double end = 0;
};

class FlightPath {
public:
    // Throws std::invalid_argument for options that cannot be met (a
    // take-off alone faster than maxSpeed, non-positive durations, a flight
    // band outside the room).
    FlightPath(const FlightOptions &options, std::uint32_t seed);

    const FlightOptions &options() const { return settings; }

    TrajectoryState state(double t) const;
    // 0 while resting, rising through the take-off, 1 in full flight, with
    // its first two time derivatives.
    MotionChannel envelope(double t) const;

    const std::vector<TexturelessWindow> &texturelessWindows() const { return windows; }
    // Texture contrast the renderer applies at time t: 1 outside the
    // textureless stretches and their fades.
    double textureContrast(double t) const;

private:
    // One seeded channel: a sum of sines of u plus a constant and a linear
    // drift, with its first two derivatives in u.
    struct SineSum {
        struct Term {
            double amplitude = 0;
            double frequency = 0; // rad per unit of u
            double phase = 0;
        };
        double offset = 0;
        double drift = 0;
        std::vector<Term> terms;
        MotionChannel at(double u) const;
    };

    // The flight's x, y, z channels before the blending from rest.
    void unblendedTranslation(double t, MotionChannel channels[3]) const;
    // Sets the translation's time scale and the resting position under the
    // flight's start that goes with it.
    void setTranslationScale(double scale);
    void translation(double t, Eigen::Vector3d &position, Eigen::Vector3d &velocity, Eigen::Vector3d &acceleration) const;
    void angles(double t, MotionChannel &yaw, MotionChannel &pitch, MotionChannel &roll) const;
    // Peak over [0, duration] of |velocity| or of |angular velocity|, on a
    // fine grid refined around its largest value.
    double peakSpeed() const;
    double peakAngularRate() const;

    FlightOptions settings;
    // Radius and bearing of the horizontal position, height above the floor,
    // yaw, pitch and roll of the flight before blending.
    SineSum radius;
    SineSum bearing;
    SineSum height;
    SineSum yaw;
    SineSum pitch;
    SineSum roll;
    double positionScale = 1.0;
    double angleScale = 1.0;
    Eigen::Vector3d restPosition = Eigen::Vector3d::Zero();
    std::vector<TexturelessWindow> windows;
};

} // namespace velmora_test

#endif
