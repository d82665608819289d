#ifndef VELMORA_CODEGEN_PARAMETERS_HPP
#define VELMORA_CODEGEN_PARAMETERS_HPP

// The configuration record of the engine.
//
// The three parts (odometry, tracker, slam) and their defaults are generated
// from codegen/parameter_definitions; configuration keys are the field names,
// except for the record-only fields marked there, which no configuration
// reaches and the engine's own code fills.
// Components take the record (or one part) by constant reference and keep the
// reference, so the holder must outlive them.

#include "codegen/parameters_generated.hpp"

#include <Eigen/Core>

#include <vector>

class ParameterParser;

namespace odometry {

// One lidar of calibration.json.
struct LidarCalibration {
    // Lidar model number from the entry's "model" name.
    int model = 0;
    Eigen::Matrix4d imuToLidar = Eigen::Matrix4d::Identity();
};

struct Parameters {
    // Verbosity of the engine's diagnostics. Never read from configuration:
    // the replay raises it from the developer option logLevel (2, or 3 for
    // logLevel 3 and above).
    int verbosity = 1;

    // Calibration members, filled from calibration.json by the engine builder;
    // the configuration reader never touches them.
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    Eigen::Vector3d imuToGnss = Eigen::Vector3d::Zero();
    std::vector<LidarCalibration> lidars;

    VioParameters odometry;
    TrackerParameters tracker;
    SlamParameters slam;

    // Applies the sets named by "parameterSets" (in list order), then every
    // declared key the parser holds, in declaration order. Fields whose keys
    // are absent keep their values, so several sources can be read into one
    // record in turn. Throws std::invalid_argument for an unknown set name or
    // enumeration value; conversion errors of the parser pass through. Keys it
    // does not know stay unused for ParameterParser::checkUnused.
    void parse(ParameterParser &parser);
};

} // namespace odometry

#endif
