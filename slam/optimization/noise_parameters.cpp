#include "slam/optimization/noise_parameters.hpp"

#include "codegen/parameters.hpp"

#include <algorithm>

namespace slam {

ProblemAdapter::NoiseParameters ProblemAdapter::NoiseParameters::fromParameters(
    const odometry::Parameters &parameters) {
    const odometry::VioParameters &vio = parameters.odometry;
    const odometry::SlamParameters &slam = parameters.slam;
    // The visual noise of the odometry's update (pixels over the focal
    // length) times the constant that turns it into the reference noise the
    // IMU values were tuned against.
    const float s = static_cast<float>(
        static_cast<double>(slam.slamVisualNoise) / (vio.visualUpdateNoiseStd * 0.0021835300140082836));
    const double scale = s;

    NoiseParameters noise;
    noise.huberScale = slam.huberLossScale;
    noise.gravity = static_cast<float>(vio.gravityMagnitude);
    const float smallestNoise =
        static_cast<float>(scale * std::min(vio.accelerometerNoiseStd, vio.gyroscopeNoiseStd));
    noise.positionWeight = static_cast<float>(10000.0 / static_cast<double>(smallestNoise));
    noise.accelerometerWeight = static_cast<float>(1.0 / (scale * vio.accelerometerNoiseStd));
    noise.gyroscopeWeight = static_cast<float>(1.0 / (scale * vio.gyroscopeNoiseStd));
    noise.accelerometerBiasNoise = static_cast<float>(scale * vio.accelerometerBiasRandomWalk);
    noise.gyroscopeBiasNoise = static_cast<float>(scale * vio.gyroscopeBiasRandomWalk);
    noise.orientationWeight = static_cast<float>(0.5 / (scale * vio.initialOrientationStd));
    return noise;
}

} // namespace slam
