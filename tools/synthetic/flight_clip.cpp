#include "synthetic/flight_clip.hpp"

#include <algorithm>
#include <cmath>

namespace velmora_test {

namespace {

// The flight horizon of every clip, however short.
constexpr double kFlightSeconds = 80.0;
// Panels are at most 0.8 m wide from their centre; with the flight's radius
// this leaves the device at least 0.6 m from any panel.
constexpr double kPanelFreeRadius = 3.2;

} // namespace

FlightClip makeFlightClip(const FlightClipOptions &options) {
    FlightClip clip;
    clip.scene.seed = options.seed;
    clip.scene.panelFreeRadius = kPanelFreeRadius;

    TrajectoryOptions &trajectory = clip.trajectory;
    trajectory.seed = options.seed;
    trajectory.kind = TrajectoryKind::FLIGHT;
    trajectory.frameRate = options.frameRate;
    trajectory.frameCount = static_cast<int>(std::floor(options.duration * options.frameRate)) + 1;
    trajectory.flight.duration = std::max(options.duration, kFlightSeconds);
    trajectory.flight.restDuration = options.restDuration;
    trajectory.flight.roomHalfSize = clip.scene.roomHalfSize;

    ImuSimulatorOptions &imu = clip.imu;
    imu.rate = options.imuRate;
    imu.seed = options.seed + 1000;
    imu.noise = eurocImuNoise();
    imu.vibration.enabled = true;
    drawImuBiases(imu);
    return clip;
}

} // namespace velmora_test
