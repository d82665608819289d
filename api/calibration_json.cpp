#include "api/calibration_json.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace api {
namespace {

using Json = nlohmann::json;

// Errors of the JSON value kind carry the JSON library's own exception type,
// so callers see one type for "wrong kind of value" wherever it is found.
[[noreturn]] void throwTypeError(const std::string &where, const char *expected, const Json &value) {
    throw Json::type_error::create(302,
        "calibration.json: " + where + ": type must be " + expected + ", but is " + value.type_name(), nullptr);
}

[[noreturn]] void throwError(const std::string &message) {
    throw std::runtime_error(message);
}

std::string cameraName(size_t index) {
    return "camera " + std::to_string(index);
}

// Booleans are refused although the JSON library would convert them.
double readNumber(const Json &value, const std::string &where) {
    if (!value.is_number()) throwTypeError(where, "number", value);
    return value.get<double>();
}

Eigen::Matrix4d readMatrix4(const Json &value, const std::string &where) {
    if (!value.is_array()) throwTypeError(where, "array", value);
    if (value.size() != 4) throwError("calibration.json: " + where + " must be an array of 4 rows of 4 numbers.");
    Eigen::Matrix4d matrix;
    for (size_t r = 0; r < 4; ++r) {
        const Json &row = value[r];
        const std::string rowName = where + " row " + std::to_string(r);
        if (!row.is_array()) throwTypeError(rowName, "array", row);
        if (row.size() != 4) throwError("calibration.json: " + where + " must be an array of 4 rows of 4 numbers.");
        for (size_t c = 0; c < 4; ++c) {
            matrix(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = readNumber(row[c], rowName);
        }
    }
    return matrix;
}

std::vector<double> readNumberList(const Json &value, const std::string &where) {
    if (!value.is_array()) throwTypeError(where, "array", value);
    std::vector<double> numbers;
    numbers.reserve(value.size());
    for (const Json &entry : value) numbers.push_back(readNumber(entry, where));
    return numbers;
}

struct ModelName {
    const char *name;
    tracker::CameraModel model;
    bool wideAngle;
};

const ModelName kModelNames[] = {
    {"pinhole", tracker::CameraModel::PINHOLE, false},
    {"brown-conrady", tracker::CameraModel::BROWN_CONRADY, false},
    {"kannala-brandt4", tracker::CameraModel::KANNALA_BRANDT, true},
    {"kannala-brandt18", tracker::CameraModel::KANNALA_BRANDT, true},
    {"omnidir", tracker::CameraModel::OMNIDIR, true},
};

const ModelName &findCameraModel(const std::string &name, size_t index) {
    for (const ModelName &entry : kModelNames) {
        if (name == entry.name) return entry;
    }
    // Taking an unknown model as a plain pinhole would give wrong poses
    // without a word, so the name is refused.
    throwError("calibration.json: Unknown `model` \"" + name + "\" for " + cameraName(index)
        + ". Expected `pinhole`, `brown-conrady`, `kannala-brandt4`, `kannala-brandt18` or `omnidir`.");
}

CameraCalibration readCamera(const Json &camera, size_t index, bool &wideAngle) {
    const std::string name = cameraName(index);
    if (!camera.is_object()) throwTypeError(name, "object", camera);
    CameraCalibration record;
    if (!camera.contains("imuToCamera")) {
        throwError("calibration.json: Field `imuToCamera` is missing for camera " + std::to_string(index) + ".");
    }
    record.imuToCamera = readMatrix4(camera.at("imuToCamera"), "`imuToCamera` of " + name);

    if (!camera.contains("model")) {
        throwError("calibration.json: Field `model` missing for camera " + std::to_string(index)
            + ". Expected `pinhole`, `kannala-brandt4` or `brown-conrady`.");
    }
    const Json &modelValue = camera.at("model");
    if (!modelValue.is_string()) throwTypeError("`model` of " + name, "string", modelValue);
    const ModelName &model = findCameraModel(modelValue.get<std::string>(), index);
    record.modelParameters.model = static_cast<int>(model.model);
    if (model.wideAngle && index < 2) wideAngle = true;

    auto optionalNumber = [&](const char *key, double &target) {
        if (camera.contains(key)) target = readNumber(camera.at(key), std::string("`") + key + "` of " + name);
    };
    optionalNumber("focalLengthX", record.modelParameters.focalLengthX);
    optionalNumber("focalLengthY", record.modelParameters.focalLengthY);
    optionalNumber("principalPointX", record.modelParameters.principalPointX);
    optionalNumber("principalPointY", record.modelParameters.principalPointY);
    optionalNumber("shutterRollTimeSeconds", record.shutterRollTime);
    if (camera.contains("rollingShutterLeftToRight")) {
        const Json &value = camera.at("rollingShutterLeftToRight");
        if (!value.is_boolean()) throwTypeError("`rollingShutterLeftToRight` of " + name, "boolean", value);
        record.rollingShutterLeftToRight = value.get<bool>();
    }
    for (const char *key : {"distortionCoefficients", "distortionCoefficient"}) {
        if (camera.contains(key)) {
            record.modelParameters.distortionCoefficients =
                readNumberList(camera.at(key), std::string("`") + key + "` of " + name);
        }
    }
    if (camera.contains("imageWidth")) {
        const double width = std::trunc(readNumber(camera.at("imageWidth"), "`imageWidth` of " + name));
        // Outside this range the conversion to int is undefined.
        if (!(width >= std::numeric_limits<int>::min() && width <= std::numeric_limits<int>::max())) {
            throwError("calibration.json: `imageWidth` of " + name + " is out of range.");
        }
        record.imageWidth = static_cast<int>(width);
    }
    return record;
}

LidarEntry readLidar(const Json &lidar, size_t index) {
    const std::string name = "lidar " + std::to_string(index);
    if (!lidar.is_object()) throwTypeError(name, "object", lidar);
    for (const char *key : {"imuToLidar", "model"}) {
        if (!lidar.contains(key)) throwError(std::string("Json has no key: ") + key);
    }
    LidarEntry entry;
    entry.imuToLidar = readMatrix4(lidar.at("imuToLidar"), "`imuToLidar` of " + name);
    const Json &modelValue = lidar.at("model");
    if (!modelValue.is_string()) throwTypeError("`model` of " + name, "string", modelValue);
    const std::string modelName = modelValue.get<std::string>();
    const std::optional<util::LidarModel> model = util::findLidarModel(modelName);
    if (!model) throwError("Unknown lidar model `" + modelName + "`.");
    entry.model = *model;
    return entry;
}

} // namespace

CalibrationDocument parseCalibrationDocument(const std::string &text) {
    const Json root = Json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (root.is_discarded()) throwError("Malformed calibration.json file.");
    if (!root.is_object()) throwTypeError("the document", "object", root);

    CalibrationDocument document;
    if (root.contains("cameras")) {
        const Json &cameras = root.at("cameras");
        if (!cameras.is_array()) throwTypeError("`cameras`", "array", cameras);
        for (size_t i = 0; i < cameras.size(); ++i) {
            document.cameras.push_back(readCamera(cameras[i], i, document.wideAngle));
        }
    }
    if (root.contains("lidars")) {
        const Json &lidars = root.at("lidars");
        if (!lidars.is_array()) throwTypeError("`lidars`", "array", lidars);
        for (size_t i = 0; i < lidars.size(); ++i) {
            const LidarEntry entry = readLidar(lidars[i], i);
            for (const LidarEntry &earlier : document.lidars) {
                if (earlier.model == entry.model) throwError("Multiple lidars with the same model are not supported.");
            }
            document.lidars.push_back(entry);
        }
    }
    if (root.contains("imuToOutput")) document.imuToOutput = readMatrix4(root.at("imuToOutput"), "`imuToOutput`");
    if (root.contains("imuToGnss")) {
        const Json &value = root.at("imuToGnss");
        if (!value.is_array() || value.size() != 3) {
            throwError("calibration.json: `imuToGnss` must be an array of 3 numbers.");
        }
        const std::vector<double> numbers = readNumberList(value, "`imuToGnss`");
        document.imuToGnss = Eigen::Vector3d(numbers[0], numbers[1], numbers[2]);
    }
    return document;
}

} // namespace api
