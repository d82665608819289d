/*
 * Turns a trajectory into inertial samples by taking the exact body rate and specific force at
 * each sample time and adding bias, white noise and, if enabled, rotor vibration. The constructor
 * copies the options and draws the vibration tones once, while generate restarts its random
 * streams from the seed on each call. The options, drawn biases included, must therefore be
 * complete before the simulator is built. The free functions at the end express states and
 * rotations in other frames for comparison with estimates.
 */
#include "synthetic/imu_simulator.hpp"

#include "core/util/rotation.hpp"
#include "synthetic/scene_random.hpp"

#include <Eigen/Geometry>

#include <cmath>

namespace velmora_test {

ImuNoiseDensities eurocImuNoise() {
    ImuNoiseDensities noise;
    noise.gyroscopeNoiseDensity = 1.6968e-04;
    noise.gyroscopeRandomWalk = 1.9393e-05;
    noise.accelerometerNoiseDensity = 2.0000e-3;
    noise.accelerometerRandomWalk = 3.0000e-3;
    return noise;
}

// White noise grows with the square root of the rate and the bias step shrinks with it, so a
// random walk spreads equally over a second at any rate. At 200 Hz root is about 14.14: a
// gyroscope density of 1.6968e-4 gives 2.40e-3 rad/s per sample, and a walk of 1.9393e-5 gives
// steps of 1.37e-6 rad/s. The rate must be positive.
ImuNoisePerSample noisePerSample(const ImuNoiseDensities &noise, double rate) {
    const double root = std::sqrt(rate);
    ImuNoisePerSample perSample;
    perSample.gyroscopeNoise = noise.gyroscopeNoiseDensity * root;
    perSample.gyroscopeBiasStep = noise.gyroscopeRandomWalk / root;
    perSample.accelerometerNoise = noise.accelerometerNoiseDensity * root;
    perSample.accelerometerBiasStep = noise.accelerometerRandomWalk / root;
    return perSample;
}

namespace {

// Seeds of the simulator's draws besides the white noise and bias walks
// (which use the plain seed): each its own stream, so that enabling one
// leaves the others' values as they were.
std::uint32_t streamSeed(std::uint32_t seed, std::uint32_t stream) {
    // Unsigned arithmetic wraps modulo 2^32, and for one seed two different stream constants
    // always give two different results.
    return seed * 2246822519u + stream;
}
constexpr std::uint32_t kBiasStream = 0x42494153u;      // drawImuBiases
constexpr std::uint32_t kToneStream = 0x544f4e45u;      // the vibration tones
constexpr std::uint32_t kBroadbandStream = 0x42524f44u; // the vibration's broadband noise

} // namespace

void drawImuBiases(ImuSimulatorOptions &options, const ImuBiasRanges &ranges) {
    SceneRandom random(streamSeed(options.seed, kBiasStream));
    // Takes two draws per axis, magnitude then sign, so no axis falls between -low and low when
    // low is positive.
    const auto draw = [&random](double low, double high) {
        Eigen::Vector3d bias;
        for (int i = 0; i < 3; ++i) {
            const double magnitude = random.uniform(low, high);
            bias(i) = random.uniform(0, 1) < 0.5 ? -magnitude : magnitude;
        }
        return bias;
    };
    // The gyroscope draws come first; swapping these two lines would change both biases for a
    // given seed.
    options.gyroscopeBias = draw(ranges.minGyroscope, ranges.maxGyroscope);
    options.accelerometerBias = draw(ranges.minAccelerometer, ranges.maxAccelerometer);
}

ImuSimulator::ImuSimulator(const Trajectory &trajectory, const ImuSimulatorOptions &options)
    : path(trajectory), settings(options) {
    const RotorVibrationOptions &v = settings.vibration;
    // Leaves tones empty; generate and the level functions test the same flag.
    if (!v.enabled) return;
    SceneRandom random(streamSeed(settings.seed, kToneStream));
    std::vector<double> weights;
    for (int k = 0; k < v.toneCount; ++k) {
        // The draws below share one stream, so their order is part of what a seed means: adding or
        // moving one changes the values drawn after it.
        VibrationTone tone;
        tone.frequency = random.uniform(v.minToneFrequency, v.maxToneFrequency);
        tone.phase = random.uniform(0, 2 * M_PI);
        tone.modulationDepth = random.uniform(0.1, 0.3);
        tone.modulationRate = random.uniform(0.05, 0.3);
        tone.modulationPhase = random.uniform(0, 2 * M_PI);
        tone.wanderRate = random.uniform(0.05, 0.2);
        // Dividing by the rate makes wanderIndex * wanderRate, the peak frequency deviation, lie
        // between 0.3 and 1.0 Hz however slow the wander is.
        tone.wanderIndex = random.uniform(0.3, 1.0) / tone.wanderRate;
        tone.wanderPhase = random.uniform(0, 2 * M_PI);
        tone.accelerometerDirection = random.unitVector();
        tone.gyroscopeDirection = random.unitVector();
        weights.push_back(random.uniform(0.5, 1.5));
        tones.push_back(tone);
    }
    double total = 0;
    for (double w : weights) total += w;
    // A tone's mean square is amplitude^2 (1 + depth^2 / 2) / 2 per unit
    // level; the tones share 1 - broadbandShare of the total by their weights.
    for (size_t k = 0; k < tones.size(); ++k) {
        // With no tones this loop does not run, so the zero total is never divided by. For four
        // equal weights and a broadbandShare of 0.25, share is 0.1875; a depth of 0.2 then gives
        // an amplitude of sqrt(0.375 / 1.02), about 0.606.
        const double share = (1.0 - v.broadbandShare) * weights[k] / total;
        const double depth = tones[k].modulationDepth;
        tones[k].amplitude = std::sqrt(2.0 * share / (1.0 + 0.5 * depth * depth));
    }
}

double ImuSimulator::accelerometerVibrationLevel(double t) const {
    const RotorVibrationOptions &v = settings.vibration;
    if (!v.enabled) return 0.0;
    // Interpolates linearly between the two levels: with 0.4 at rest and 1.0 in flight, an
    // envelope of 0.5 gives 0.7 m/s^2.
    return v.restAccelerometerRms + (v.flightAccelerometerRms - v.restAccelerometerRms) * path.motionEnvelope(t);
}

double ImuSimulator::gyroscopeVibrationLevel(double t) const {
    const RotorVibrationOptions &v = settings.vibration;
    if (!v.enabled) return 0.0;
    return v.restGyroscopeRms + (v.flightGyroscopeRms - v.restGyroscopeRms) * path.motionEnvelope(t);
}

Eigen::Vector3d ImuSimulator::roomGravity() const {
    return Eigen::Vector3d(0.0, settings.gravity, 0.0);
}

void ImuSimulator::idealReading(double t, Eigen::Vector3d &gyroscope, Eigen::Vector3d &accelerometer) const {
    const TrajectoryState state = path.state(t);
    gyroscope = state.angularVelocity;
    // The transpose of a rotation is its inverse, so this takes the room vector into the IMU
    // frame. At rest the acceleration is zero and the term is -g, which points up because y points
    // down.
    accelerometer = state.imuToWorld.transpose() * (state.acceleration - roomGravity());
}

std::vector<ImuSample> ImuSimulator::generate(double duration) const {
    const double rate = settings.rate;
    const ImuNoisePerSample noise = noisePerSample(settings.noise, rate);
    SceneRandom random(settings.seed);
    const auto gaussianVector = [&random]() {
        // Named locals fix the order of the draws; as constructor arguments they could be
        // evaluated in any order, and a seed would differ between compilers.
        const double x = random.gaussian();
        const double y = random.gaussian();
        const double z = random.gaussian();
        return Eigen::Vector3d(x, y, z);
    };
    // The small term keeps the last sample when duration * rate rounds to just under an integer.
    // One second at 200 Hz gives 201 samples, both ends included; a negative count yields an empty
    // result.
    const long count = long(std::floor(duration * rate + 1e-6)) + 1;
    std::vector<ImuSample> samples;
    samples.reserve(std::size_t(std::max(count, 0L)));
    Eigen::Vector3d gyroscopeBias = settings.gyroscopeBias;
    Eigen::Vector3d accelerometerBias = settings.accelerometerBias;
    SceneRandom broadband(streamSeed(settings.seed, kBroadbandStream));
    // Split over three axes so that the squared length averages broadbandShare: for 0.25 each axis
    // has a deviation of about 0.289 per unit level.
    const double broadbandDeviation = std::sqrt(settings.vibration.broadbandShare / 3.0);
    for (long k = 0; k < count; ++k) {
        if (k > 0) {
            gyroscopeBias += noise.gyroscopeBiasStep * gaussianVector();
            accelerometerBias += noise.accelerometerBiasStep * gaussianVector();
        }
        // Drawn even when a deviation is zero, so that switching one noise
        // term off leaves the draws of the others as they were.
        const Eigen::Vector3d gyroscopeNoise = noise.gyroscopeNoise * gaussianVector();
        const Eigen::Vector3d accelerometerNoise = noise.accelerometerNoise * gaussianVector();
        ImuSample sample;
        // Computed from the index rather than accumulated, so rounding errors do not build up over
        // a long clip.
        sample.time = double(k) / rate;
        idealReading(sample.time, sample.gyroscope, sample.accelerometer);
        sample.gyroscope += gyroscopeBias + gyroscopeNoise;
        sample.accelerometer += accelerometerBias + accelerometerNoise;
        sample.gyroscopeBias = gyroscopeBias;
        sample.accelerometerBias = accelerometerBias;
        if (settings.vibration.enabled) {
            const double t = sample.time;
            const double accelerometerLevel = accelerometerVibrationLevel(t);
            const double gyroscopeLevel = gyroscopeVibrationLevel(t);
            for (const VibrationTone &tone : tones) {
                const double envelope =
                    1.0 + tone.modulationDepth * std::sin(2 * M_PI * tone.modulationRate * t + tone.modulationPhase);
                const double wander = tone.wanderIndex * std::sin(2 * M_PI * tone.wanderRate * t + tone.wanderPhase);
                // One wave drives both sensors, so a tone is in phase on the two and differs only
                // in level and direction.
                const double wave = tone.amplitude * envelope * std::sin(2 * M_PI * tone.frequency * t + tone.phase + wander);
                sample.accelerometerVibration += accelerometerLevel * wave * tone.accelerometerDirection;
                sample.gyroscopeVibration += gyroscopeLevel * wave * tone.gyroscopeDirection;
            }
            Eigen::Vector3d accelerometerBroadband, gyroscopeBroadband;
            // These come from their own generator, so turning vibration on leaves the white noise
            // and bias walks unchanged.
            for (int i = 0; i < 3; ++i) accelerometerBroadband(i) = broadband.gaussian();
            for (int i = 0; i < 3; ++i) gyroscopeBroadband(i) = broadband.gaussian();
            sample.accelerometerVibration += accelerometerLevel * broadbandDeviation * accelerometerBroadband;
            sample.gyroscopeVibration += gyroscopeLevel * broadbandDeviation * gyroscopeBroadband;
            sample.gyroscope += sample.gyroscopeVibration;
            sample.accelerometer += sample.accelerometerVibration;
        }
        samples.push_back(sample);
    }
    return samples;
}

Eigen::Matrix3d roomToZUpWorld() {
    Eigen::Matrix3d C;
    C << 1, 0, 0,
        0, 0, 1,
        0, -1, 0;
    return C;
}

TrajectoryState toZUpWorld(const TrajectoryState &roomState) {
    const Eigen::Matrix3d C = roomToZUpWorld();
    TrajectoryState state = roomState;
    state.position = C * roomState.position;
    state.velocity = C * roomState.velocity;
    state.acceleration = C * roomState.acceleration;
    // Only the world side of the rotation changes, hence the single product from the left; rates
    // in the IMU frame are kept by the copy above.
    state.imuToWorld = C * roomState.imuToWorld;
    return state;
}

Eigen::Vector4d worldToImuQuaternion(const Eigen::Matrix3d &imuToWorld) {
    const Eigen::Quaterniond q(Eigen::Matrix3d(imuToWorld.transpose()));
    Eigen::Vector4d wxyz = util::fromEigenQuaternion(q);
    // q and -q are the same rotation; fixing the sign lets two quaternions be compared component
    // by component.
    if (wxyz(0) < 0) wxyz = -wxyz;
    return wxyz;
}

} // namespace velmora_test
