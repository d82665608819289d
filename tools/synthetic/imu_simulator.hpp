#ifndef VELMORA_TOOLS_SYNTHETIC_IMU_SIMULATOR_HPP
#define VELMORA_TOOLS_SYNTHETIC_IMU_SIMULATOR_HPP

// Simulated IMU readings along a Trajectory (synthetic/scene_renderer.hpp), so
// that one trajectory drives both the rendered frames and the inertial
// samples of a synthetic clip, with exact ground truth for both.
//
// Frames. The room's world (where the Trajectory and the renderer live) has y
// pointing down: gravity there is (0, +gravity, 0). The filter's world has z
// up; roomToZUpWorld maps room vectors into such a world, and toZUpWorld
// expresses a whole trajectory state there, for comparing estimates with
// ground truth after aligning position and yaw. The IMU frame is the
// trajectory's body frame (for makePinholeRig, the first camera's frame).
//
// Readings. Sample k is taken at time k / rate:
//   gyroscope     = body angular velocity (IMU frame) + gyroscope bias + noise
//   accelerometer = specific force R^T (a - g) (IMU frame, +gravity up at
//                   rest) + accelerometer bias + noise
// The biases start at the given values and, with a random walk, take one
// step before every sample after the first. Noise is given as the
// continuous-time densities of a data sheet or calibration file and turned
// into per-sample deviations: white noise density * sqrt(rate), bias step
// randomWalk / sqrt(rate).
//
// Draws are hand-coded from a seeded MT19937 (Box-Muller), so a seed gives the
// same samples with every standard library.

#include "synthetic/scene_renderer.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace velmora_test {

// Continuous-time IMU noise.
struct ImuNoiseDensities {
    double gyroscopeNoiseDensity = 0.0;     // rad/s/sqrt(Hz), white noise
    double gyroscopeRandomWalk = 0.0;       // rad/s^2/sqrt(Hz), bias diffusion
    double accelerometerNoiseDensity = 0.0; // m/s^2/sqrt(Hz), white noise
    double accelerometerRandomWalk = 0.0;   // m/s^3/sqrt(Hz), bias diffusion
};

// The EuRoC MAV IMU (ADIS16448) as its imu0/sensor.yaml states it.
ImuNoiseDensities eurocImuNoise();

// The densities as deviations of one sample at the given rate (Hz): the white
// noise of a reading and the bias step between two readings. These are the
// per-step values the filter's noise parameters take.
struct ImuNoisePerSample {
    double gyroscopeNoise = 0.0;        // rad/s
    double gyroscopeBiasStep = 0.0;     // rad/s
    double accelerometerNoise = 0.0;    // m/s^2
    double accelerometerBiasStep = 0.0; // m/s^2
};
ImuNoisePerSample noisePerSample(const ImuNoiseDensities &noise, double rate);

struct ImuSimulatorOptions {
    double rate = 200.0;   // samples per second
    double gravity = 9.81; // m/s^2
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();     // at the first sample, rad/s
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero(); // at the first sample, m/s^2
    ImuNoiseDensities noise;                                     // all zero: exact readings
    std::uint32_t seed = 1;
};

struct ImuSample {
    double time = 0;                                                 // seconds
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();             // rad/s, IMU frame
    Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();         // m/s^2, IMU frame
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();         // true bias inside this reading
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();     // true bias inside this reading
};

class ImuSimulator {
public:
    // Keeps a copy of the trajectory.
    explicit ImuSimulator(const Trajectory &trajectory, const ImuSimulatorOptions &options = ImuSimulatorOptions());

    const Trajectory &trajectory() const { return path; }
    const ImuSimulatorOptions &options() const { return settings; }

    // Samples k = 0, 1, ... at times k / rate up to `duration` seconds
    // (inclusive, within a millionth of a sample period). Equal options give
    // equal samples.
    std::vector<ImuSample> generate(double duration) const;

    // The exact reading at any time, without bias or noise.
    void idealReading(double t, Eigen::Vector3d &gyroscope, Eigen::Vector3d &accelerometer) const;

    // Gravity in the room's world: (0, +gravity, 0).
    Eigen::Vector3d roomGravity() const;

private:
    Trajectory path;
    ImuSimulatorOptions settings;
};

// Room-world vector to z-up world: (x, y, z) -> (x, z, -y), a proper rotation
// that takes the room's down direction (+y) to -z.
Eigen::Matrix3d roomToZUpWorld();

// The state with position, velocity, acceleration and imuToWorld expressed in
// the z-up world; the IMU-frame rates are unchanged.
TrajectoryState toZUpWorld(const TrajectoryState &roomState);

// The world-to-IMU quaternion (w, x, y, z; R(q) maps world vectors into the
// IMU frame, the filter's convention) of an IMU-to-world rotation, with w >= 0.
Eigen::Vector4d worldToImuQuaternion(const Eigen::Matrix3d &imuToWorld);

} // namespace velmora_test

#endif
