#ifndef VELMORA_TOOLS_SYNTHETIC_LIDAR_SCAN_HPP
#define VELMORA_TOOLS_SYNTHETIC_LIDAR_SCAN_HPP

// A simulated Hesai PandarXT-32 scan of the rendered room taken by a moving
// device, with the true position of every point, for the tests and the
// benchmarks of lidar point clouds.
//
// Layout as the sensor delivers it: 2000 columns of 32 points, one per laser
// ring (elevations -16 to +15 degrees in 1 degree steps), point index =
// column * 32 + ring, one turn of azimuth 0 .. 2 pi (counter-clockwise about
// the lidar's z axis, from its x axis) over the scan. Each point has its own
// time: start + duration * index / 64000. A ray that hits a surface within
// maxRange metres gives a valid point; the others stay as invalid
// placeholders, as a sensor marks missing returns.

#include "synthetic/scene_renderer.hpp"

#include "core/util/lidar_sample.hpp"

#include <Eigen/Core>

#include <functional>
#include <vector>

namespace velmora_test {

struct SimulatedLidarScan {
    util::LidarSample sample; // kind 2, time = start, endTime = the last point's time
    // The room-world position of each point as the sample reports it (the
    // float coordinates placed with the pose at the point's time); zero for
    // invalid points.
    std::vector<Eigen::Vector3d> world;
};

// imuToWorld gives the device pose at any time; lidarToImu maps lidar
// coordinates into the IMU frame. Intensities are the ring numbers.
SimulatedLidarScan simulateHesaiScan(const SceneRenderer &room,
    const std::function<Eigen::Matrix4d(double t)> &imuToWorld, const Eigen::Matrix4d &lidarToImu, double start,
    double duration, double maxRange = 30.0);

} // namespace velmora_test

#endif
