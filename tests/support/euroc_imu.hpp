#ifndef VELMORA_TESTS_SUPPORT_EUROC_IMU_HPP
#define VELMORA_TESTS_SUPPORT_EUROC_IMU_HPP

// IMU rows and frame timestamps of the EuRoC clip, for tests and benchmarks.
// Free of GoogleTest so that benchmarks can compile it too.

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora_test {

struct EurocImuRow {
    std::int64_t timestampNs = 0;
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();     // rad/s
    Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero(); // m/s^2
};

// The rows of ".../mav0/imu0/data.csv" in file order; empty when the file is
// unreadable. A malformed row ends the list there.
std::vector<EurocImuRow> loadEurocImu(const std::string &mav0);

// One row of the body (IMU) frame's ground truth. The world has z up.
struct EurocGroundTruthRow {
    std::int64_t timestampNs = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero(); // world, m
    // Body-to-world rotation, w, x, y, z (the conjugate of the filter's
    // world-to-IMU orientation).
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();          // world, m/s
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();     // rad/s
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero(); // m/s^2
};

// The rows of ".../mav0/state_groundtruth_estimate0/data.csv" in file order;
// empty when the file is unreadable. A malformed row ends the list there.
std::vector<EurocGroundTruthRow> loadEurocGroundTruth(const std::string &mav0);

// The timestamps (ns) of ".../mav0/cam<camera>/data.csv" in file order.
std::vector<std::int64_t> loadEurocFrameTimestamps(const std::string &mav0, int camera);

} // namespace velmora_test

#endif
