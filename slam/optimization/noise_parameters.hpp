#ifndef VELMORA_SLAM_OPTIMIZATION_NOISE_PARAMETERS_HPP
#define VELMORA_SLAM_OPTIMIZATION_NOISE_PARAMETERS_HPP

// The problem adapter's noise model: one record per adapter, computed once
// from the configuration and read by the Huber loss, the gauge-fix
// constraint and the inertial ImuFactor.
//
// With the scale s = slamVisualNoise / (visualUpdateNoiseStd ×
// 0.0021835300140082836), rounded to float, the odometry's IMU noise values
// are rescaled to the visual noise SLAM assumes. Every product and quotient
// is formed in double precision and rounded to float when stored.

#include "slam/optimization/problem_adapter.hpp"

namespace slam {

struct ProblemAdapter::NoiseParameters {
    // Scale of the Huber loss of the reprojection residuals (huberLossScale).
    float huberScale = 0;
    // m/s² (gravityMagnitude).
    float gravity = 0;
    // 10000 / (s × min(accelerometer, gyroscope noise)), the product rounded
    // to float before the division.
    float positionWeight = 0;
    // 1 / (s × accelerometerNoiseStd).
    float accelerometerWeight = 0;
    // 1 / (s × gyroscopeNoiseStd).
    float gyroscopeWeight = 0;
    // s × accelerometerBiasRandomWalk.
    float accelerometerBiasNoise = 0;
    // s × gyroscopeBiasRandomWalk.
    float gyroscopeBiasNoise = 0;
    // 0.5 / (s × initialOrientationStd): weight of the gauge-fix yaw residual.
    float orientationWeight = 0;

    static NoiseParameters fromParameters(const odometry::Parameters &parameters);
};

} // namespace slam

#endif
