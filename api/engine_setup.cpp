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

// The camera models check their distortion coefficient counts as invariants,
// which would end the process at the first frame; a calibration.json that
// gives a model a count it cannot take is refused while it is still an error
// in the file.
void checkDistortionCoefficients(const std::vector<CameraCalibration> &cameras) {
    for (size_t i = 0; i < cameras.size(); ++i) {
        const std::vector<double> &c = cameras[i].modelParameters.distortionCoefficients;
        const size_t n = c.size();
        const char *expected = nullptr;
        switch (static_cast<tracker::CameraModel>(cameras[i].modelParameters.model)) {
        case tracker::CameraModel::PINHOLE:
            if (!(n == 0 || n == 3 || n == 8 || (n == 1 && c[0] == 0.0))) {
                expected = "none, 3 (k1, k2, k3) or the 8 of `brown-conrady`";
            }
            break;
        case tracker::CameraModel::BROWN_CONRADY:
            if (n != 8) expected = "8 (k1, k2, p1, p2, k3, k4, k5, k6)";
            break;
        case tracker::CameraModel::OMNIDIR:
            if (n != 6 || !(c[3] >= 0 && c[3] <= 1)) expected = "6 (k1, k2, skew, xi, p1, p2) with xi from 0 to 1";
            break;
        default:
            break;
        }
        if (expected) {
            throw std::runtime_error("calibration.json: `distortionCoefficients` of camera " + std::to_string(i)
                + " must be " + expected + " for its model; got " + std::to_string(n) + ".");
        }
    }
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
    parseCalibrationJson(setup.calibrationJson, *parameters, setup.cameras);

    InternalAPI::DebugParameters &debug = setup.debugParameters;
    debug.parameters = *parameters;
    if (setup.cameras.empty()) throw std::runtime_error("No cameras defined in calibration file.");
    checkDistortionCoefficients(setup.cameras);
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
    debug.autoExposureCallback = settings.autoExposureCallback;
    return setup;
}

} // namespace api
