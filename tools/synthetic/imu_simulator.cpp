#include "synthetic/imu_simulator.hpp"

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

ImuNoisePerSample noisePerSample(const ImuNoiseDensities &noise, double rate) {
    const double root = std::sqrt(rate);
    ImuNoisePerSample perSample;
    perSample.gyroscopeNoise = noise.gyroscopeNoiseDensity * root;
    perSample.gyroscopeBiasStep = noise.gyroscopeRandomWalk / root;
    perSample.accelerometerNoise = noise.accelerometerNoiseDensity * root;
    perSample.accelerometerBiasStep = noise.accelerometerRandomWalk / root;
    return perSample;
}

ImuSimulator::ImuSimulator(const Trajectory &trajectory, const ImuSimulatorOptions &options)
    : path(trajectory), settings(options) {}

Eigen::Vector3d ImuSimulator::roomGravity() const {
    return Eigen::Vector3d(0.0, settings.gravity, 0.0);
}

void ImuSimulator::idealReading(double t, Eigen::Vector3d &gyroscope, Eigen::Vector3d &accelerometer) const {
    const TrajectoryState state = path.state(t);
    gyroscope = state.angularVelocity;
    accelerometer = state.imuToWorld.transpose() * (state.acceleration - roomGravity());
}

std::vector<ImuSample> ImuSimulator::generate(double duration) const {
    const double rate = settings.rate;
    const ImuNoisePerSample noise = noisePerSample(settings.noise, rate);
    SceneRandom random(settings.seed);
    const auto gaussianVector = [&random]() {
        const double x = random.gaussian();
        const double y = random.gaussian();
        const double z = random.gaussian();
        return Eigen::Vector3d(x, y, z);
    };
    const long count = long(std::floor(duration * rate + 1e-6)) + 1;
    std::vector<ImuSample> samples;
    samples.reserve(std::size_t(std::max(count, 0L)));
    Eigen::Vector3d gyroscopeBias = settings.gyroscopeBias;
    Eigen::Vector3d accelerometerBias = settings.accelerometerBias;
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
        sample.time = double(k) / rate;
        idealReading(sample.time, sample.gyroscope, sample.accelerometer);
        sample.gyroscope += gyroscopeBias + gyroscopeNoise;
        sample.accelerometer += accelerometerBias + accelerometerNoise;
        sample.gyroscopeBias = gyroscopeBias;
        sample.accelerometerBias = accelerometerBias;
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
    state.imuToWorld = C * roomState.imuToWorld;
    return state;
}

Eigen::Vector4d worldToImuQuaternion(const Eigen::Matrix3d &imuToWorld) {
    const Eigen::Quaterniond q(Eigen::Matrix3d(imuToWorld.transpose()));
    Eigen::Vector4d wxyz(q.w(), q.x(), q.y(), q.z());
    if (wxyz(0) < 0) wxyz = -wxyz;
    return wxyz;
}

} // namespace velmora_test
