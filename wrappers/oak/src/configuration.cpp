#include "configuration.hpp"

#include "configuration_text.hpp"
#include "sdk_error.hpp"

#include <vector>

namespace velmora {
namespace daiPlugin {

namespace {

// Exactly "true" or "True": the texts Python gives for a true flag.
bool internalFlag(const std::map<std::string, std::string> &parameters, const std::string &key) {
    auto entry = parameters.find(key);
    return entry != parameters.end() && (entry->second == "true" || entry->second == "True");
}

} // namespace

bool Configuration::isRae() const { return internalFlag(internalParameters, "isRae"); }

bool Configuration::useRaeBackCameras() const { return internalFlag(internalParameters, "useRaeBackCameras"); }

bool Configuration::rectified() const { return (useStereo || forceRectified) && !forceUnrectified; }

std::string Configuration::generateVioConfigurationYaml() const {
    // The device's tuning, always; the others are appended in this order.
    std::vector<std::string> parameterSets = {"wrapper-base", "oak-d", "live"};
    if (fastVio) parameterSets.push_back("fast-vio");

    ConfigurationText text;
    if (!useStereo) text.add("useStereo", "False");
    // The tracked features come with the device's stereo depth; this scales
    // the error the engine assumes for it.
    if (useFeatureTracker) text.add("depthErrorScale", "0.1");
    if (useSlam) {
        text.add("useSlam", "True");
        if (keyframeCandidateEveryNthFrame < 1) {
            throw sdkError("keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.");
        }
        // With the feature tracker the device's key-frame Scripts pick the
        // candidates, so every frame that carries a picture is one.
        text.add("keyframeCandidateInterval",
            useFeatureTracker ? std::string("0") : std::to_string(keyframeCandidateEveryNthFrame));
        if (!mapLoadPath.empty()) {
            // A map to localise against stays as loaded; its own markers
            // are in it, so the AprilTag file is not read.
            text.add("mapLoadPath", mapLoadPath);
            text.add("fixedMap", "True");
        } else if (!aprilTagPath.empty()) {
            text.add("aprilTagPath", aprilTagPath);
            parameterSets.push_back("april-tags");
        }
        if (!mapSavePath.empty()) {
            // The saved map carries the key frames' point clouds, made from
            // the device's depth up to 3 m.
            text.add("mapSavePath", mapSavePath);
            text.add("computeStereoPointCloud", "True");
            text.add("stereoPointCloudMaxDepth", "3.0");
            if (inputResolution == "800p") text.add("stereoPointCloudStride", "10");
        }
    }
    if (useVioAutoExposure) text.add("aeEnabled", "True");
    for (const auto &[key, value] : internalParameters) {
        if (key == "isRae" || key == "useRaeBackCameras") continue;
        // Python turns a list into the text "[640, 320]": it stays a list.
        if (auto items = flowListItems(value)) {
            text.addList(key, *items);
        } else {
            text.add(key, value);
        }
    }

    std::string yaml = text.text() + "parameterSets: [";
    for (std::size_t k = 0; k < parameterSets.size(); ++k) {
        if (k > 0) yaml += ",";
        yaml += parameterSets[k];
    }
    return yaml + "]\n";
}

} // namespace daiPlugin
} // namespace velmora
