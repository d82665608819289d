#ifndef VELMORA_API_INTERNAL_API_HPP
#define VELMORA_API_INTERNAL_API_HPP

#include <velmora/vio.hpp>

#include "codegen/parameters.hpp"

#include <string>
#include <vector>

namespace api {

// The engine behind velmora::Vio. Declared so far: the record an engine is
// built from and the implementations of the public value types,
// velmora::VioOutput (Output, in api/output.hpp) and velmora::Camera
// (CameraImpl, in api/camera_impl.hpp).
class InternalAPI {
public:
    class Output;
    class CameraImpl;

    // Everything Vio::Builder::build settles before the engine exists. The
    // engine keeps its own copy for its whole life and hands its components
    // parts of it by reference.
    struct DebugParameters {
        // The configuration with calibration.json's members filled in.
        odometry::Parameters parameters;
        velmora::Vio::MapperCallback mapperCallback;
        velmora::Vio::AutoExposureCallback autoExposureCallback;
        // Empty: no recording.
        std::string recordingFolder;
        bool recordingOnly = false;
        // Inputs reach the recorder only while this is set.
        bool recordInputs = true;
        // One per calibrated camera, applied to its positive intrinsics.
        std::vector<double> intrinsicScaleFactors;
    };

    virtual ~InternalAPI() = default;
};

} // namespace api

#endif
