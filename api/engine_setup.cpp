#include "api/engine_setup.hpp"

#include "api/calibration.hpp"
#include "codegen/parameter_parser.hpp"

#include <sstream>
#include <string>
#include <stdexcept>
#include <utility>

namespace api {
namespace {

enum class TextFormat { YAML, JSON };

void readConfiguration(const std::string &text, TextFormat format, odometry::Parameters &parameters) {
    ParameterParser parser;
    std::istringstream in(text);
    if (format == TextFormat::YAML) {
        parser.parseYaml(in);
    } else {
        parser.parseJson(in);
    }
    parameters.parse(parser);
    parser.checkUnused();
}

} // namespace

EngineSetup prepareEngineSetup(BuilderData &settings) {
    EngineSetup setup;
    setup.frontend = std::move(settings.frontend);
    setup.configurationYaml = settings.configurationYaml;
    setup.configurationJson = settings.configurationJson;
    setup.calibrationJson = settings.calibrationJson;

    // The replay hands over its own record (shared with it); the builder
    // otherwise starts from the defaults and reads no developer-option file:
    // nothing is read from the working directory unasked.
    std::shared_ptr<odometry::Parameters> parameters = settings.parameters;
    if (!parameters) {
        parameters = std::make_shared<odometry::Parameters>();
        if (!setup.configurationYaml.empty()) {
            readConfiguration(setup.configurationYaml, TextFormat::YAML, *parameters);
            if (!setup.configurationJson.empty()) {
                throw std::invalid_argument("must have either calibration YAML or JSON");
            }
        } else if (!setup.configurationJson.empty()) {
            readConfiguration(setup.configurationJson, TextFormat::JSON, *parameters);
        }
    }

    if (setup.frontend) {
        if (setup.configurationYaml.empty()) throw std::invalid_argument("must use YAML config with frontend");
        setup.frontend->configure(setup.configurationYaml);
    }

    if (setup.calibrationJson.empty()) throw std::invalid_argument("no calibration JSON data");
    CalibrationDocument calibration = parseCalibrationDocument(setup.calibrationJson);
    if (calibration.cameras.empty()) throw std::runtime_error("No cameras defined in calibration file.");
    checkCalibrationDocument(calibration);
    applyCalibrationDocument(std::move(calibration), *parameters, setup.cameras);

    InternalAPI::DebugParameters &debug = setup.debugParameters;
    debug.parameters = *parameters;
    debug.intrinsicScaleFactors = computeIntrinsicScaleFactors(setup.cameras, settings.scaledImageWidth,
        settings.scaleFactors, settings.imageWidths);

    debug.recordingOnly = settings.recordingOnly;
    debug.recordingFolder = settings.recordingFolder;

    debug.mapperCallback = settings.mapperCallback;
    if (debug.mapperCallback) {
        // What mapping outputs need: SLAM, the key frames' images, and no
        // back-end reset when tracking is lost.
        debug.parameters.slam.useSlam = true;
        debug.parameters.slam.retainInputImages = true;
        debug.parameters.odometry.resetWhenLost = false;
    }
    // Texturing needs the key frames' colour pictures, which frame sets keep
    // only when asked to.
    if (debug.parameters.slam.meshTextures) debug.parameters.slam.retainInputImages = true;
    // It also finds a face's views through the key frames' clouds, and only
    // coloured points name the key frame that saw them: uncoloured depth
    // clouds would give a mesh whose every face has no view, and so none.
    // Only where texturing runs, so that a switch missing for it is still
    // named by the checks.
    const odometry::SlamParameters &slam = debug.parameters.slam;
    if (slam.meshTextures && slam.denseReconstruction && slam.useSlam) {
        debug.parameters.tracker.computeStereoPointCloud = true;
    }
    debug.autoExposureCallback = settings.autoExposureCallback;
    return setup;
}

} // namespace api
