#ifndef VELMORA_API_ENGINE_SETUP_HPP
#define VELMORA_API_ENGINE_SETUP_HPP

// The part of Vio::Builder::build that comes before the engine exists: the
// configuration and calibration texts become the record the engine is built
// from, and every error in them is found here, as an exception, before any
// component is created.

#include <velmora/frontend.hpp>

#include "api/builder_data.hpp"
#include "api/calibration_json.hpp"
#include "api/engine_recorder.hpp"
#include "api/internal_api.hpp"
#include "odometry/session/control.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace api {

struct EngineSetup {
    InternalAPI::DebugParameters debugParameters;
    // calibration.json's cameras as written there (the engine's calibration
    // object applies the scale factors and adjustments).
    std::vector<CameraCalibration> cameras;
    // Taken out of the builder's settings, configured.
    std::unique_ptr<velmora::Frontend> frontend;
    // The texts the build was given, for the recording folder's copies
    // (calibration.json, vio_config.yaml, configuration.json; empty: none).
    std::string calibrationJson;
    std::string configurationYaml;
    std::string configurationJson;
    // Makes the engine's odometry from the engine's parameters, its output
    // callback and its SLAM factory; empty: odometry::Control::create. Lets
    // tests watch what the inputs hand over.
    std::function<std::unique_ptr<odometry::Control>(const odometry::Parameters &,
        const odometry::Control::OutputCallback &, odometry::SlamFactory *)>
        controlFactory;
    // Makes the recording when a recording folder is set: the recorder
    // itself lives in a layer above this one and is handed in by the
    // builder's build (recorder/vio_build.cpp). Empty with a folder set: the
    // build is refused.
    EngineRecorder::Factory recorderFactory;
};

// In this order:
//  1. takes the frontend out of `settings` (a later build has none);
//  2. without a finished parameter record in `settings`: default parameters,
//     then the configuration YAML or, failing that, the configuration JSON
//     through the parameter parser (unknown or unused keys refused); both
//     texts at once are refused after the YAML was read, so a YAML error is
//     reported first. With a record (the replay's), neither text is read;
//  3. hands a frontend the configuration YAML, which it requires;
//  4. reads calibration.json, requires at least one camera and refuses what
//     would fail at the first frame or output (checkCalibrationDocument), then
//     puts it into the parameters (the replay's shared record included);
//  5. computes the per-camera intrinsic scale factors;
//  6. with a mapper callback: switches SLAM and the retention of input
//     images on and the reset on lost tracking off.
// Errors are exceptions: the parser's and calibration.json's own, and
// std::invalid_argument / std::runtime_error with the texts
// "must have either calibration YAML or JSON",
// "must use YAML config with frontend", "no calibration JSON data" and
// "No cameras defined in calibration file.".
EngineSetup prepareEngineSetup(BuilderData &settings);

} // namespace api

#endif
