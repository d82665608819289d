#ifndef VELMORA_CORE_UTIL_LIDAR_MODEL_HPP
#define VELMORA_CORE_UTIL_LIDAR_MODEL_HPP

// Lidar models known to the calibration and recording readers.

#include <optional>
#include <string>

namespace util {

enum class LidarModel {
    LIVOX_MID_70 = 0,          // "Livox MID-70"
    OUSTER_OS0_64 = 1,         // "Ouster OS0-64"
    HESAI_PANDAR_XT_32 = 2,    // "Hesai PandarXT-32"
    ROBOSENSE_M1 = 3,          // "RoboSense M1"
    ROBOSENSE_M1_XYZIRT = 4,   // "RoboSense M1 XYZIRT"
};

// The model whose name equals the text exactly (case matters). Any other name
// is fatal: "Unknown lidar model `<name>`.".
LidarModel parseLidarModel(const std::string &name);

// The model of that exact name, or none: for names read from a recording,
// which are the caller's input errors rather than fatal.
std::optional<LidarModel> findLidarModel(const std::string &name);

} // namespace util

#endif
