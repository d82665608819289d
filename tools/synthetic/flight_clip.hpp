#ifndef VELMORA_TOOLS_SYNTHETIC_FLIGHT_CLIP_HPP
#define VELMORA_TOOLS_SYNTHETIC_FLIGHT_CLIP_HPP

// The settings of a flight clip from one seed, consistent with each other: a
// room whose panels stand clear of the flight, the flight trajectory with its
// textureless stretches, and a drone's IMU (200 Hz, EuRoC-like white noise
// and bias walks, constant biases drawn per seed in a drone IMU's ranges,
// rotor vibration). A caller builds the pieces from them:
//
//     const FlightClip clip = makeFlightClip(FlightClipOptions{seed});
//     const SceneRenderer renderer(clip.scene);
//     const Trajectory trajectory(clip.trajectory);
//     const std::vector<ImuSample> imu = ImuSimulator(trajectory, clip.imu).generate(duration);
//     // frame k: renderer.render(camera, pose.imuToWorld, pose.textureContrast)
//     //          with pose = trajectory.pose(k / frameRate);
//     // true biases: imu[i].gyroscopeBias, imu[i].accelerometerBias;
//     // textureless stretches: trajectory.texturelessWindows().

#include "synthetic/imu_simulator.hpp"
#include "synthetic/scene_renderer.hpp"

#include <cstdint>

namespace velmora_test {

struct FlightClipOptions {
    std::uint32_t seed = 1;
    // Seconds of clip; the flight meets its speed and rate maxima over
    // max(duration, 80 s), so a shorter clip is the start of the full one.
    double duration = 80.0;
    double frameRate = 20.0;   // frames per second (sets frameCount)
    double restDuration = 2.0; // s on the floor before the take-off
    double imuRate = 200.0;    // samples per second
};

struct FlightClip {
    SceneOptions scene;
    TrajectoryOptions trajectory;
    ImuSimulatorOptions imu;
};

FlightClip makeFlightClip(const FlightClipOptions &options = FlightClipOptions());

} // namespace velmora_test

#endif
