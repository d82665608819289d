#ifndef VELMORA_API_BUILDER_DATA_HPP
#define VELMORA_API_BUILDER_DATA_HPP

// The settings behind velmora::Vio::Builder, shared by a builder and every
// builder made from it.

#include <velmora/vio.hpp>

#include "codegen/parameters.hpp"

#include <memory>
#include <string>
#include <vector>

namespace api {

struct BuilderData : velmora::Vio::Builder::Data {
    std::string configurationYaml;
    std::string configurationJson;
    std::string calibrationJson;
    std::string recordingFolder;
    // Taken out (and so consumed) by the build.
    std::unique_ptr<velmora::Frontend> frontend;
    // A finished parameter record; when set, the build parses neither
    // configuration text and reads calibration.json into this record. The
    // replay points it at the engine configuration inside its
    // CommandLineParameters (an aliasing pointer that keeps the whole object
    // alive), which this layer cannot see.
    std::shared_ptr<odometry::Parameters> parameters;
    // Below 1: no scaled width (setCalibrationJSONScaled).
    int scaledImageWidth = -1;
    // Per camera index, filled by the replay (see
    // api::computeIntrinsicScaleFactors).
    std::vector<double> scaleFactors;
    std::vector<int> imageWidths;
    bool recordingOnly = false;
    velmora::Vio::MapperCallback mapperCallback;
    velmora::Vio::AutoExposureCallback autoExposureCallback;
};

} // namespace api

#endif
