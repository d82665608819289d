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
//                   + vibration
//   accelerometer = specific force R^T (a - g) (IMU frame, +gravity up at
//                   rest) + accelerometer bias + noise + vibration
// The biases start at the given values and, with a random walk, take one
// step before every sample after the first. Noise is given as the
// continuous-time densities of a data sheet or calibration file and turned
// into per-sample deviations: white noise density * sqrt(rate), bias step
// randomWalk / sqrt(rate).
//
// Rotor vibration (off unless enabled): a few tones between 100 and 190 Hz,
// each along a fixed seeded direction with a slowly varying amplitude and a
// frequency that wanders by up to a hertz, plus broadband white noise. The
// tones are taken at the sample times with no anti-aliasing filter, as a
// drone's IMU does without one, so at 200 Hz they fold to 10 .. 100 Hz. The
// level follows the trajectory's motion envelope: rotors spinning on the
// floor before the take-off, full vibration in flight.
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

// Rotor vibration. Levels are the RMS of the vibration vector's length
// (sqrt of the sum over the three axes of each axis's mean square): the
// `rest` levels while the device rests with rotors running, the `flight`
// levels in full flight, in between following the trajectory's motion
// envelope. broadbandShare of the mean square is white noise (per sample:
// its RMS does not depend on the rate), the rest is in the tones.
struct RotorVibrationOptions {
    bool enabled = false;
    int toneCount = 4;
    // Tone band (Hz). Kept 10 Hz below 200 Hz so that at a 200 Hz sample
    // rate no tone folds to within 10 Hz of zero, where it would act as a
    // slowly drifting bias rather than vibration.
    double minToneFrequency = 100.0;
    double maxToneFrequency = 190.0;
    double restAccelerometerRms = 0.4;   // m/s^2
    double flightAccelerometerRms = 1.0; // m/s^2
    double restGyroscopeRms = 0.02;      // rad/s
    double flightGyroscopeRms = 0.05;    // rad/s
    double broadbandShare = 0.25;
};

struct ImuSimulatorOptions {
    double rate = 200.0;   // samples per second
    double gravity = 9.81; // m/s^2
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();     // at the first sample, rad/s
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero(); // at the first sample, m/s^2
    ImuNoiseDensities noise;                                     // all zero: exact readings
    RotorVibrationOptions vibration;                             // off: no vibration
    std::uint32_t seed = 1;
};

// Per-axis magnitude ranges of the constant part of a drone IMU's biases.
struct ImuBiasRanges {
    double minGyroscope = 0.02;     // rad/s
    double maxGyroscope = 0.08;     // rad/s
    double minAccelerometer = 0.05; // m/s^2
    double maxAccelerometer = 0.2;  // m/s^2
};

// Sets options.gyroscopeBias and accelerometerBias to values drawn from
// options.seed: each axis uniform in its magnitude range, with a random sign.
void drawImuBiases(ImuSimulatorOptions &options, const ImuBiasRanges &ranges = ImuBiasRanges());

struct ImuSample {
    double time = 0;                                                 // seconds
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();             // rad/s, IMU frame
    Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();         // m/s^2, IMU frame
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();         // true bias inside this reading
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();     // true bias inside this reading
    Eigen::Vector3d gyroscopeVibration = Eigen::Vector3d::Zero();    // rotor vibration inside this reading
    Eigen::Vector3d accelerometerVibration = Eigen::Vector3d::Zero(); // rotor vibration inside this reading
};

// One vibration tone: at time t it adds
//   level(t) * (1 + modulationDepth sin(2 pi modulationRate t + modulationPhase))
//     * sin(2 pi frequency t + phase + wanderIndex sin(2 pi wanderRate t + wanderPhase))
//     * (accelerometerAmplitude * accelerometerDirection on the accelerometer,
//        gyroscopeAmplitude * gyroscopeDirection on the gyroscope),
// level(t) being the RMS level of the sensor at t. Its instantaneous
// frequency wanders by wanderIndex * wanderRate Hz at most.
struct VibrationTone {
    double frequency = 0;              // Hz
    double phase = 0;                  // rad
    double modulationDepth = 0;        // share of the amplitude
    double modulationRate = 0;         // Hz
    double modulationPhase = 0;        // rad
    double wanderIndex = 0;            // rad
    double wanderRate = 0;             // Hz
    double wanderPhase = 0;            // rad
    double amplitude = 0;              // per unit of RMS level, the same on both sensors
    Eigen::Vector3d accelerometerDirection = Eigen::Vector3d::UnitX(); // unit, IMU frame
    Eigen::Vector3d gyroscopeDirection = Eigen::Vector3d::UnitX();     // unit, IMU frame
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

    // The exact reading at any time, without bias, noise or vibration.
    void idealReading(double t, Eigen::Vector3d &gyroscope, Eigen::Vector3d &accelerometer) const;

    // The vibration tones drawn from the seed (none when vibration is off).
    const std::vector<VibrationTone> &vibrationTones() const { return tones; }
    // RMS vibration levels at time t (zero when vibration is off).
    double accelerometerVibrationLevel(double t) const;
    double gyroscopeVibrationLevel(double t) const;

    // Gravity in the room's world: (0, +gravity, 0).
    Eigen::Vector3d roomGravity() const;

private:
    Trajectory path;
    ImuSimulatorOptions settings;
    std::vector<VibrationTone> tones;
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
