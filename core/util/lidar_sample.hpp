#ifndef VELMORA_CORE_UTIL_LIDAR_SAMPLE_HPP
#define VELMORA_CORE_UTIL_LIDAR_SAMPLE_HPP

// One lidar scan as the engine passes it on: taken from a pool by the API
// layer (or filled by replay) and shared with the odometry through shared
// pointers.

#include <cstdint>
#include <vector>

namespace util {

struct LidarPoint {
    float x = 0; // metres, lidar frame
    float y = 0;
    float z = 0;
    double time = 0; // seconds on the IMU clock
    float reflectivity = 0;
    float intensity = 0;
    // Only valid points are used; sensors that keep a fixed layout mark
    // missing returns with invalid placeholders.
    std::uint8_t valid = 0;
};

struct LidarSample {
    int kind = 0;       // a util::LidarModel value
    double time = 0;    // start of the scan, seconds on the IMU clock
    double endTime = 0; // time of the latest point
    std::vector<LidarPoint> points;
};

} // namespace util

#endif
