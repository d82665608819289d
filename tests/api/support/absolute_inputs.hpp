#ifndef VELMORA_TESTS_API_SUPPORT_ABSOLUTE_INPUTS_HPP
#define VELMORA_TESTS_API_SUPPORT_ABSOLUTE_INPUTS_HPP

// Absolute inputs made from a clip's ground truth, as a user makes them from
// an outside system and feeds them beside the clip (vio_clip_run.hpp): poses
// of an outside positioning system, VPS samples (rays of camera 0 matched to
// points of a map) and GNSS fixes in latitude, longitude and altitude. Every
// input states the covariance its noise was drawn with. The draws are made by
// hand from an MT19937, so a seed gives the same inputs with every standard
// library.

#include "vio_clip_run.hpp"

#include <velmora/types.hpp>
#include <velmora/vio.hpp>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace velmora_test {

// A standard normal draw (Box-Muller on two words of the generator).
double gaussian(std::mt19937 &random);

// The east-north-up frame of GNSS fixes: the truth's z-up world turned by
// `yaw` about the vertical, then shifted by `shift`; its origin lies at
// `origin`. Latitude and longitude follow from ENU metres by a local
// tangent-plane scale, which over a room is exact to far below a millimetre.
struct EnuFrame {
    double yaw = 35.0 * M_PI / 180;
    Eigen::Vector3d shift = Eigen::Vector3d(250.0, -80.0, 12.0);
    velmora::WgsCoordinates origin{60.1699, 24.9384, 20.0};

    velmora::WgsCoordinates toWgs(const Eigen::Vector3d &enu) const;
    Eigen::Vector3d toEnu(const velmora::WgsCoordinates &wgs) const;
    // The truth's world to ENU, a turn about the vertical.
    Eigen::Matrix3d worldToEnu() const;
    // Where a point fixed to the IMU (IMU frame, metres) truly is at time t.
    Eigen::Vector3d truth(const SyntheticClip &clip, double t, const Eigen::Vector3d &imuPoint) const;
};

struct GnssFeed {
    // A fix at every frameStep-th frame time (5 Hz at 20 frames per second),
    // so that each rides the frame of its time.
    int frameStep = 4;
    double std = 0.05; // metres per axis, drawn and stated
    std::uint32_t seed = 20;
    // The antenna in the IMU frame (the calibration's imuToGnss).
    Eigen::Vector3d lever = Eigen::Vector3d::Zero();
    // Fixes of times in [outlierFrom, outlierUntil] (seconds) are moved by
    // outlierOffset (ENU metres), still stating their covariance: a receiver
    // that locked onto a reflection.
    double outlierFrom = -1;
    double outlierUntil = -2;
    Eigen::Vector3d outlierOffset = Eigen::Vector3d::Zero();
};

std::vector<GnssFixInput> gnssFixesFromTruth(const SyntheticClip &clip, const EnuFrame &frame, const GnssFeed &feed);

// Poses of the IMU in the outside system's world (the truth's z-up world
// moved by truthToOutside), with position and orientation noise, from
// firstTime on.
struct ExternalPoseFeed {
    // A pose after every frameStep-th frame (10 Hz at 20 frames per second).
    int frameStep = 2;
    double firstTime = 0;
    double positionStd = 0.02; // metres per axis, drawn and stated
    double orientationStd = 0.01; // radians per axis, drawn; stated as its square
    std::uint32_t seed = 5;
    Eigen::Isometry3d truthToOutside = Eigen::Isometry3d::Identity();
};

// VPS samples of camera 0 against a map of the room's surfaces given in the
// map's world (the truth's z-up world moved by truthToMap): each match is a
// surface point seen at a random pixel, its ray that pixel moved by pixel
// noise.
struct VpsFeed {
    // A sample after every frameStep-th frame (2 Hz at 20 frames per second),
    // of that frame's time.
    int frameStep = 10;
    double firstTime = 0;
    int matches = 30;
    double pixelStd = 1.0;
    std::uint32_t seed = 1;
    Eigen::Isometry3d truthToMap = Eigen::Isometry3d::Identity();
};

// Calls for VioRunOptions::afterFrame: they feed the inputs of the frame that
// just went in. Each keeps its own generator.
std::function<void(velmora::Vio &, int)> externalPosesFromTruth(const SyntheticClip &clip, const ExternalPoseFeed &feed);
std::function<void(velmora::Vio &, int)> vpsSamplesFromTruth(const SyntheticClip &clip, const VpsFeed &feed);

} // namespace velmora_test

#endif
