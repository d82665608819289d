#ifndef VELMORA_TESTS_ODOMETRY_SUPPORT_COASTING_HPP
#define VELMORA_TESTS_ODOMETRY_SUPPORT_COASTING_HPP

// How the filter's error grows through a clip's textureless stretches, where
// it runs on the IMU alone, and what that growth is made of.
//
// For each stretch the state at its onset (the last output before the
// texture starts to fade) is carried to the end of the stretch (texture back
// at full contrast) by plain strapdown integration of the clip's IMU samples,
// the filter's own scheme (trapezoid of the two readings of a step, each
// rotated with the orientation of its own time):
//   - from the truth with the true biases (each sample's own): what the IMU's
//     noise and vibration alone make of a perfect start (the floor no filter
//     coasting on the IMU can beat);
//   - from the filter's estimate with its biases: what the errors the filter
//     had at the onset add to that;
// and both are compared with the filter's own growth over the stretch. When
// the filter's growth matches the second, its coasting is right and any
// excess lies in the state it starts from; when it exceeds the second,
// the coasting itself adds error.
//
// The second figure's linear parts are also split by source, to first order:
// velocity error times the duration, and half the acceleration error times
// the duration squared, that acceleration error coming from the bias error
// (rotated into the world) and from the tilt error (tilt times gravity).

#include "consistency.hpp"

#include <Eigen/Core>

#include <vector>

namespace velmora_test {

struct CoastingStretch {
    double onset = 0; // s, the output the integration starts from
    double end = 0;   // s, the last IMU sample at or before the texture is back in full
    // Errors at the onset (truth minus estimate; world for velocity and
    // orientation, IMU frame for the biases as estimate minus truth).
    Eigen::Vector3d velocityError = Eigen::Vector3d::Zero();
    Eigen::Vector3d orientationError = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBiasError = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeBiasError = Eigen::Vector3d::Zero();
    // The filter's standard deviations at the onset.
    Eigen::Vector3d velocityStd = Eigen::Vector3d::Zero();
    Eigen::Vector3d orientationStd = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBiasStd = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeBiasStd = Eigen::Vector3d::Zero();
    // First-order position growth by source over the stretch (world, m).
    Eigen::Vector3d velocityTerm = Eigen::Vector3d::Zero();
    Eigen::Vector3d biasTerm = Eigen::Vector3d::Zero();
    Eigen::Vector3d tiltTerm = Eigen::Vector3d::Zero();
    // Position error at the end minus that at the onset (world, m): of the
    // integration from the truth, of that from the estimate, and of the
    // filter (its first output at or after the end; hasFilter false when it
    // gave none before the next stretch).
    Eigen::Vector3d truthStartGrowth = Eigen::Vector3d::Zero();
    // The same from the truth with the readings' rotor vibration taken out
    // (the IMU's white noise and bias walk alone).
    Eigen::Vector3d truthStartGrowthWithoutVibration = Eigen::Vector3d::Zero();
    Eigen::Vector3d estimateStartGrowth = Eigen::Vector3d::Zero();
    Eigen::Vector3d filterGrowth = Eigen::Vector3d::Zero();
    bool hasFilter = false;
    // The filter's own position standard deviation at the onset and at the
    // output that closes the stretch (m, per axis).
    Eigen::Vector3d onsetPositionStd = Eigen::Vector3d::Zero();
    Eigen::Vector3d endPositionStd = Eigen::Vector3d::Zero();
};

// One entry per textureless stretch of the clip with an output before it.
std::vector<CoastingStretch> analyseCoasting(const SyntheticClip &clip, const ConsistencyRun &run);

} // namespace velmora_test

#endif
