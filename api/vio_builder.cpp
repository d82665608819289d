#include <velmora/vio.hpp>

#include "api/builder_data.hpp"
#include "core/util/logging.hpp"

#include <utility>

namespace velmora {
namespace {

api::BuilderData &dataOf(const std::shared_ptr<Vio::Builder::Data> &data) {
    auto *settings = dynamic_cast<api::BuilderData *>(data.get());
    if (!settings) util::fatal("This Vio::Builder holds no settings: make builders with Vio::builder().");
    return *settings;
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
