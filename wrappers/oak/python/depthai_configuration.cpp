// Python surface of the depth-camera plugin's configuration record:
// velmora.depthai.Configuration, one read-write property per field.
//
// The keyword forms (the constructor, update, and Pipeline's keyword
// constructor) assign through Python attribute assignment, so that every
// name and value is checked by the property it names: an unknown name is
// Python's AttributeError (instances have no attribute dictionary), a value
// the setter cannot convert is pybind11's TypeError.

#include "bindings.hpp"

#include "configuration.hpp"

#include <velmora/types.hpp>

#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace python_bindings {
namespace {

using velmora::daiPlugin::Configuration;

// Where the AprilTag marker file is described: the sample tool's section of
// the project's README, which writes one.
const char *const kAprilTagDoc =
    "Path to .json file with AprilTag information. AprilTag detection is enabled when not empty. For the file "
    "format see: README.md (velmora-make-sample --april-tags writes an example april_tags.json). Note: sets "
    "useSlam=true";

// Registers a plain field property and remembers its name for asDict.
template <class Field>
void field(py::class_<Configuration> &cls, std::vector<std::string> &names, const char *name,
    Field Configuration::*member, const char *doc) {
    cls.def_readwrite(name, member, doc);
    names.emplace_back(name);
}

} // namespace

void registerDepthaiConfiguration(py::module_ &depthai) {
    py::class_<Configuration> cls(depthai, "Configuration", "Plugin and Velmora VIO SDK configuration variables.");
    cls.def(py::init<>());

    // The names in registration order, for asDict; shared with its closure.
    auto names = std::make_shared<std::vector<std::string>>();
    std::vector<std::string> &n = *names;
    field(cls, n, "useStereo", &Configuration::useStereo,
        "Use stereo vision. Set to false for monocular mode (i.e., using one camera only).");
    field(cls, n, "useSlam", &Configuration::useSlam, "Enable the SLAM module");
    field(cls, n, "useGrayDepth", &Configuration::useGrayDepth, "Use one gray frame and depth for tracking");
    field(cls, n, "mapSavePath", &Configuration::mapSavePath,
        "Output filename. Supported outputs types: .ply, .csv and .pcd (point cloud), and .bin (Velmora SLAM map).");
    field(cls, n, "mapLoadPath", &Configuration::mapLoadPath, "Load existing SLAM map (.bin format required)");
    field(cls, n, "useVioAutoExposure", &Configuration::useVioAutoExposure,
        "Enable Velmora auto exposure which optimizes exposure parameters for VIO performance (BETA)");
    field(cls, n, "aprilTagPath", &Configuration::aprilTagPath, kAprilTagDoc);
    field(cls, n, "useFeatureTracker", &Configuration::useFeatureTracker,
        "Use Movidius VPU-accelelerated feature tracking");
    field(cls, n, "fastVio", &Configuration::fastVio, "Use more light-weight VIO settings");
    field(cls, n, "forceRectified", &Configuration::forceRectified,
        "Rectified images also with one camera (``useStereo = False``).");
    field(cls, n, "forceUnrectified", &Configuration::forceUnrectified,
        "Never rectify images; overrides ``forceRectified`` and ``useStereo``.");
    field(cls, n, "useColor", &Configuration::useColor,
        "Use DepthAI color camera for tracking. Only supported for OAK-D series 2.");
    field(cls, n, "meshRectification", &Configuration::meshRectification, "DEPRECATED");
    field(cls, n, "depthScaleCorrection", &Configuration::depthScaleCorrection, "DEPRECATED");
    field(cls, n, "extendedDisparity", &Configuration::extendedDisparity, "Use DepthAI extended disparity mode");
    field(cls, n, "fastImu", &Configuration::fastImu, "IMU messages of one report each instead of batches.");
    field(cls, n, "useReaderThread", &Configuration::useReaderThread, "DEPRECATED");
    field(cls, n, "imuFrequencyHz", &Configuration::imuFrequencyHz,
        "DEPRECATED, use accFrequencyHz and gyroFrequencyHz instead");
    field(cls, n, "accFrequencyHz", &Configuration::accFrequencyHz, "Raw accelerometer report rate, in Hz.");
    field(cls, n, "gyroFrequencyHz", &Configuration::gyroFrequencyHz, "Raw gyroscope report rate, in Hz.");
    field(cls, n, "keyframeCandidateEveryNthFrame", &Configuration::keyframeCandidateEveryNthFrame,
        "When ``useSlam = True``, ``useFeatureTracker = True`` and ``keyframeCandidateEveryNthFrame > 0``, a mono "
        "gray image is captured every N frames for SLAM.");
    field(cls, n, "ensureSufficientUsbSpeed", &Configuration::ensureSufficientUsbSpeed,
        "A USB link slower than USB 3 (SUPER) is an error when the session starts.");
    field(cls, n, "silenceUsbWarnings", &Configuration::silenceUsbWarnings, "No warnings about the USB speed.");
    field(cls, n, "monoQueueSize", &Configuration::monoQueueSize, "Device queue size of the image streams.");
    field(cls, n, "depthQueueSize", &Configuration::depthQueueSize,
        "Device queue size of the depth and tracked-feature streams.");
    field(cls, n, "imuQueueSize", &Configuration::imuQueueSize, "Device queue size of the IMU stream.");
    field(cls, n, "inputResolution", &Configuration::inputResolution,
        "Mono camera resolution: \"400p\" (640 x 400) or \"800p\" (1280 x 800).");
    field(cls, n, "recordingFolder", &Configuration::recordingFolder,
        "Record the session into this folder (empty: no recording).");
    field(cls, n, "recordingOnly", &Configuration::recordingOnly,
        "Disables VIO and only records session when recordingFolder is set.");
    field(cls, n, "disableCameras", &Configuration::disableCameras,
        "Disables cameras + VIO, only useful for recording.");
    // A Vector3d shared with the record, not copied; None empties it.
    field(cls, n, "imuToGnss", &Configuration::imuToGnss,
        ":class:`velmora.Vector3d` position of the GNSS antenna in IMU coordinates (metres), or None.");

    cls.def_property(
        "internalParameters",
        [](const Configuration &configuration) {
            // A new dict: changing it leaves the record alone.
            py::dict result;
            for (const auto &[key, value] : configuration.internalParameters) result[py::str(key)] = py::str(value);
            return result;
        },
        [](Configuration &configuration, const py::dict &parameters) {
            // Emptied first: a failing entry leaves the ones before it.
            configuration.internalParameters.clear();
            for (const auto &[key, value] : parameters) {
                std::string text = py::str(value).cast<std::string>();
                configuration.internalParameters[key.cast<std::string>()] = std::move(text);
            }
        },
        "Internal SDK parameters (key-value pairs converted to string-string). Not safe for unsanitized user input");
    names->emplace_back("internalParameters");

    cls.def(
        "update",
        [](const py::object &self, const py::kwargs &kwargs) {
            for (const auto &[name, value] : kwargs) py::setattr(self, py::str(name), value);
        },
        "Update the contents of this object with kwargs corresponding to a subset of the member names");

    cls.def(py::init([](const py::kwargs &kwargs) {
        // Checked name by name by the properties themselves, on a record
        // that the instance then takes over.
        Configuration temporary;
        {
            py::object view = py::cast(&temporary, py::return_value_policy::reference);
            view.attr("update")(**kwargs);
        }
        return std::make_unique<Configuration>(std::move(temporary));
    }));

    cls.def(
        "asDict",
        [names](const py::object &self) {
            py::dict result;
            for (const std::string &name : *names) result[py::str(name)] = self.attr(name.c_str());
            return result;
        },
        "Dictionary representation of this configuration.");
}

} // namespace python_bindings
