#include <velmora/vio.hpp>

#include "api/builder_data.hpp"
#include "api/engine_recorder.hpp"
#include "api/engine_setup.hpp"
#include "api/vio_builder.hpp"
#include "api/internal_api_implementation.hpp"
#include "core/util/logging.hpp"
#include "odometry/session/back_end.hpp"
#include "odometry/session/point_cloud_handler.hpp"
#include "odometry/session/slam_handler.hpp"
#include "slam/pipeline/configuration_check.hpp"

#include <stdexcept>
#include <utility>

namespace velmora {
namespace {

api::BuilderData &dataOf(const std::shared_ptr<Vio::Builder::Data> &data) {
    auto *settings = dynamic_cast<api::BuilderData *>(data.get());
    if (!settings) util::fatal("This Vio::Builder holds no settings: make builders with Vio::builder().");
    return *settings;
}

// SLAM settings that could only fail once SLAM runs are refused before
// anything is written or started. A recording-only engine runs no odometry,
// so its configuration may ask for SLAM (for a later replay). Map files SLAM
// would not read or write and depth and point-cloud switches that could only
// run without effect are refused here too.
void refuseUnusableSettings(const api::EngineSetup &setup) {
    const api::InternalAPI::DebugParameters &debug = setup.debugParameters;
    if (debug.recordingOnly) return;
    odometry::checkPointCloudSwitches(debug.parameters);
    slam::checkReconstructionSwitches(debug.parameters);
    if (debug.parameters.slam.useSlam) {
        slam::checkSlamConfiguration(debug.parameters);
        odometry::checkSlamTrailBudget(debug.parameters);
    }
    // After the settings: a map to load without fixedMap is refused for
    // that, whether or not the file is there.
    slam::checkSlamFiles(debug.parameters);
}

// The recording folder gets its copies of the texts before the engine
// exists, from a recorder made only for them.
void writeRecordingCopies(const api::EngineSetup &setup) {
    const api::InternalAPI::DebugParameters &debug = setup.debugParameters;
    if (debug.recordingFolder.empty()) return;
    std::unique_ptr<api::EngineRecorder> recorder =
        api::createEngineRecorder(setup.recorderFactory, debug.recordingFolder, debug.parameters);
    recorder->writeCalibration(setup.calibrationJson);
    if (!setup.configurationYaml.empty()) recorder->writeVioConfig(setup.configurationYaml);
    if (!setup.configurationJson.empty()) recorder->writeConfiguration(setup.configurationJson);
}

} // namespace

Vio::~Vio() = default;

Vio::Builder::Data::~Data() = default;

Vio::Builder Vio::builder() {
    return Builder(std::make_shared<api::BuilderData>());
}

Vio::Builder::Builder(std::shared_ptr<Data> data) : data(std::move(data)) {}

Vio::Builder Vio::Builder::setConfigurationYAML(const std::string &yaml) const {
    dataOf(data).configurationYaml = yaml;
    return *this;
}

Vio::Builder Vio::Builder::setConfigurationJSON(const std::string &json) const {
    dataOf(data).configurationJson = json;
    return *this;
}

Vio::Builder Vio::Builder::setCalibrationJSON(const std::string &json) const {
    dataOf(data).calibrationJson = json;
    return *this;
}

Vio::Builder Vio::Builder::setCalibrationJSONScaled(const std::string &json, int width, int) const {
    api::BuilderData &settings = dataOf(data);
    settings.calibrationJson = json;
    settings.scaledImageWidth = width;
    return *this;
}

Vio::Builder Vio::Builder::setRecordingFolder(const std::string &folder) const {
    dataOf(data).recordingFolder = folder;
    return *this;
}

Vio::Builder Vio::Builder::setRecordingOnly(bool recordingOnly) const {
    dataOf(data).recordingOnly = recordingOnly;
    return *this;
}

Vio::Builder Vio::Builder::setFrontend(std::unique_ptr<Frontend> frontend) const {
    dataOf(data).frontend = std::move(frontend);
    return *this;
}

Vio::Builder Vio::Builder::setMapperCallback(const MapperCallback &callback) const {
    dataOf(data).mapperCallback = callback;
    return *this;
}

Vio::Builder Vio::Builder::setAutoExposureCallback(const AutoExposureCallback &callback) const {
    dataOf(data).autoExposureCallback = callback;
    return *this;
}

} // namespace velmora

namespace api {

std::unique_ptr<velmora::Vio> buildEngine(const velmora::Vio::Builder &builder, EngineRecorder::Factory recorderFactory) {
    EngineSetup setup = prepareEngineSetup(velmora::dataOf(builder.getData()));
    // A back end this build does not have is refused first, with or without
    // SLAM; a recording-only engine runs no back end.
    if (!setup.debugParameters.recordingOnly) odometry::refuseUnbuiltBackEnd(setup.debugParameters.parameters);
    velmora::refuseUnusableSettings(setup);
    setup.recorderFactory = std::move(recorderFactory);
    velmora::writeRecordingCopies(setup);
    return std::make_unique<InternalAPIImplementation>(std::move(setup));
}

} // namespace api
