/*
 * Casts one ray per laser ring and azimuth step from a moving lidar into the rendered room,
 * storing hits in lidar coordinates and, at the same index, their room positions. The pose is
 * evaluated anew for each point, so the cloud carries the distortion of the motion during the
 * turn.
 */
#include "synthetic/lidar_scan.hpp"

#include <Eigen/Geometry>

#include <cmath>

namespace velmora_test {

namespace {
constexpr int kRings = 32;
constexpr int kColumns = 2000;
constexpr double kPi = 3.14159265358979323846;
} // namespace

SimulatedLidarScan simulateHesaiScan(const SceneRenderer &room,
    const std::function<Eigen::Matrix4d(double t)> &imuToWorld, const Eigen::Matrix4d &lidarToImu, double start,
    double duration, double maxRange) {
    SimulatedLidarScan scan;
    scan.sample.kind = 2;
    scan.sample.time = start;
    scan.sample.points.resize(kRings * kColumns);
    scan.world.assign(scan.sample.points.size(), Eigen::Vector3d::Zero());
    for (int j = 0; j < kColumns; ++j) {
        const double azimuth = 2 * kPi * j / kColumns;
        for (int k = 0; k < kRings; ++k) {
            const std::size_t index = static_cast<std::size_t>(j * kRings + k);
            // Time advances with each ring too: index 32000, the start of column 1000, falls at
            // start + duration / 2.
            const double t = start + duration * static_cast<double>(index) / (kRings * kColumns);
            const double elevation = (k - 16) * kPi / 180;
            const Eigen::Vector3d ray(
                std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation));
            const Eigen::Matrix4d lidarToWorld = imuToWorld(t) * lidarToImu;
            double distance = 0;
            const bool hit = room.intersect(
                lidarToWorld.block<3, 1>(0, 3), lidarToWorld.topLeftCorner<3, 3>() * ray, distance);
            util::LidarPoint &point = scan.sample.points[index];
            point.time = t;
            point.intensity = static_cast<float>(k);
            // Overwritten until the last point, so it ends at start + duration * 63999 / 64000.
            scan.sample.endTime = t;
            // Misses keep the time and ring set above, and their world entry stays zero.
            if (!hit || distance >= maxRange) continue;
            const Eigen::Vector3f p = (distance * ray).cast<float>();
            point.x = p.x();
            point.y = p.y();
            point.z = p.z();
            point.valid = 1;
            // Uses the rounded float coordinates, so the world position matches what the sample
            // reports.
            scan.world[index] = (lidarToWorld * p.cast<double>().homogeneous()).head<3>();
        }
    }
    return scan;
}

} // namespace velmora_test
