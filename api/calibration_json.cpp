#include "api/calibration_json.hpp"

#include "core/util/logging.hpp"

#include <nlohmann/json.hpp>

#include <Eigen/LU>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>
#include <utility>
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

std::string auxiliaryName(size_t index) {
    return "auxiliary camera " + std::to_string(index);
}

// The members each kind of object may have. `imageHeight` is read by nothing
// but belongs to the format (the scaled-calibration message asks for it).
const std::vector<std::string> kRootKeys = {"cameras", "lidars", "imuToOutput", "imuToGnss", "auxiliary"};
const std::vector<std::string> kCameraKeys = {"imuToCamera", "model", "focalLengthX", "focalLengthY",
    "principalPointX", "principalPointY", "distortionCoefficients", "distortionCoefficient", "imageWidth",
    "imageHeight", "shutterRollTimeSeconds", "rollingShutterLeftToRight"};
const std::vector<std::string> kAuxiliaryKeys = {"rgbToPrimary", "model", "focalLengthX", "focalLengthY",
    "principalPointX", "principalPointY", "distortionCoefficients", "distortionCoefficient", "imageWidth",
    "imageHeight"};
const std::vector<std::string> kLidarKeys = {"imuToLidar", "model"};

// Edit distance without regard to case, so that a key typed with the wrong
// capitals is nearest to the right one.
std::size_t editDistance(const std::string &a, const std::string &b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1]))
                == std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// A member the reader does not know is most likely a misspelt one (a
// `focalLenghtX` would otherwise leave the camera without focal lengths in
// silence): each such key is named once per text, with its nearest known key.
class UnknownKeys {
public:
    void check(const Json &object, const std::vector<std::string> &known, const std::string &where) {
        for (auto it = object.begin(); it != object.end(); ++it) {
            const std::string &key = it.key();
            if (std::find(known.begin(), known.end(), key) != known.end()) continue;
            if (!warned.insert(key).second) continue;
            const std::string *nearest = &known.front();
            std::size_t best = editDistance(key, *nearest);
            for (const std::string &candidate : known) {
                const std::size_t distance = editDistance(key, candidate);
                if (distance < best) {
                    best = distance;
                    nearest = &candidate;
                }
            }
            util::logWarn("calibration.json: unknown key `%s` in %s is ignored; the nearest known key is `%s`.",
                key.c_str(), where.c_str(), nearest->c_str());
        }
    }

private:
    std::set<std::string> warned;
};

// Booleans are refused although the JSON library would convert them.
double readNumber(const Json &value, const std::string &where) {
    if (!value.is_number()) throwTypeError(where, "number", value);
    return value.get<double>();
}

// A 4x4 matrix as rows of numbers. With `rotationAllowed`, 3 rows of 3 are
// taken too (a rotation only, as recordings may store a colour camera's
// transform): the rest stays the identity's.
Eigen::Matrix4d readMatrix4(const Json &value, const std::string &where, bool rotationAllowed = false) {
    if (!value.is_array()) throwTypeError(where, "array", value);
    const std::string shape = "calibration.json: " + where
        + (rotationAllowed ? " must be an array of 3 rows of 3 numbers or of 4 rows of 4 numbers."
                           : " must be an array of 4 rows of 4 numbers.");
    const size_t n = value.size();
    if (n != 4 && !(rotationAllowed && n == 3)) throwError(shape);
    Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
    for (size_t r = 0; r < n; ++r) {
        const Json &row = value[r];
        const std::string rowName = where + " row " + std::to_string(r);
        if (!row.is_array()) throwTypeError(rowName, "array", row);
        if (row.size() != n) throwError(shape);
        for (size_t c = 0; c < n; ++c) {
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

const ModelName &findCameraModel(const std::string &name, const std::string &camera) {
    for (const ModelName &entry : kModelNames) {
        if (name == entry.name) return entry;
    }
    // Taking an unknown model as a plain pinhole would give wrong poses
    // without a word, so the name is refused.
    throwError("calibration.json: Unknown `model` \"" + name + "\" for " + camera
        + ". Expected `pinhole`, `brown-conrady`, `kannala-brandt4`, `kannala-brandt18` or `omnidir`.");
}

// The members tracking and auxiliary cameras share: the model, intrinsics,
// coefficients and image width. The model is required unless `unnamedModel`
// names the one to take without it. `name` is the object's name in messages.
const ModelName &readModel(const Json &camera, const std::string &name, tracker::CameraModelParameters &model,
    int &imageWidth, const char *unnamedModel = nullptr) {
    std::string modelText;
    if (camera.contains("model")) {
        const Json &modelValue = camera.at("model");
        if (!modelValue.is_string()) throwTypeError("`model` of " + name, "string", modelValue);
        modelText = modelValue.get<std::string>();
    } else if (unnamedModel != nullptr) {
        modelText = unnamedModel;
    } else {
        throwError("calibration.json: Field `model` missing for " + name
            + ". Expected `pinhole`, `kannala-brandt4` or `brown-conrady`.");
    }
    const ModelName &modelName = findCameraModel(modelText, name);
    model.model = static_cast<int>(modelName.model);

    auto optionalNumber = [&](const char *key, double &target) {
        if (camera.contains(key)) target = readNumber(camera.at(key), std::string("`") + key + "` of " + name);
    };
    optionalNumber("focalLengthX", model.focalLengthX);
    optionalNumber("focalLengthY", model.focalLengthY);
    optionalNumber("principalPointX", model.principalPointX);
    optionalNumber("principalPointY", model.principalPointY);
    for (const char *key : {"distortionCoefficients", "distortionCoefficient"}) {
        if (camera.contains(key)) {
            model.distortionCoefficients = readNumberList(camera.at(key), std::string("`") + key + "` of " + name);
        }
    }
    if (camera.contains("imageWidth")) {
        const double width = std::trunc(readNumber(camera.at("imageWidth"), "`imageWidth` of " + name));
        // Outside this range the conversion to int is undefined.
        if (!(width >= std::numeric_limits<int>::min() && width <= std::numeric_limits<int>::max())) {
            throwError("calibration.json: `imageWidth` of " + name + " is out of range.");
        }
        imageWidth = static_cast<int>(width);
    }
    return modelName;
}

CameraCalibration readCamera(const Json &camera, size_t index, bool &wideAngle, UnknownKeys &unknownKeys) {
    const std::string name = cameraName(index);
    if (!camera.is_object()) throwTypeError(name, "object", camera);
    unknownKeys.check(camera, kCameraKeys, name);
    CameraCalibration record;
    if (!camera.contains("imuToCamera")) {
        throwError("calibration.json: Field `imuToCamera` is missing for camera " + std::to_string(index) + ".");
    }
    record.imuToCamera = readMatrix4(camera.at("imuToCamera"), "`imuToCamera` of " + name);
    const ModelName &model = readModel(camera, name, record.modelParameters, record.imageWidth);
    if (model.wideAngle && index < 2) wideAngle = true;

    if (camera.contains("shutterRollTimeSeconds")) {
        record.shutterRollTime = readNumber(camera.at("shutterRollTimeSeconds"), "`shutterRollTimeSeconds` of " + name);
    }
    if (camera.contains("rollingShutterLeftToRight")) {
        const Json &value = camera.at("rollingShutterLeftToRight");
        if (!value.is_boolean()) throwTypeError("`rollingShutterLeftToRight` of " + name, "boolean", value);
        record.rollingShutterLeftToRight = value.get<bool>();
    }
    return record;
}

AuxiliaryCamera readAuxiliaryCamera(const Json &camera, size_t index, UnknownKeys &unknownKeys) {
    const std::string name = auxiliaryName(index);
    if (!camera.is_object()) throwTypeError(name, "object", camera);
    unknownKeys.check(camera, kAuxiliaryKeys, name);
    AuxiliaryCamera record;
    if (!camera.contains("rgbToPrimary")) {
        throwError("calibration.json: Field `rgbToPrimary` is missing for " + name + ".");
    }
    record.rgbToPrimary = readMatrix4(camera.at("rgbToPrimary"), "`rgbToPrimary` of " + name, true);
    // Recordings describe their colour camera without a model name: the
    // distortion coefficients, when given, make it the distorted model.
    const char *unnamedModel = camera.contains("distortionCoefficients") ? "brown-conrady" : "pinhole";
    readModel(camera, name, record.modelParameters, record.imageWidth, unnamedModel);
    return record;
}

LidarEntry readLidar(const Json &lidar, size_t index, UnknownKeys &unknownKeys) {
    const std::string name = "lidar " + std::to_string(index);
    if (!lidar.is_object()) throwTypeError(name, "object", lidar);
    unknownKeys.check(lidar, kLidarKeys, name);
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

bool allFinite(const Eigen::Matrix4d &matrix) {
    return matrix.allFinite();
}

// The engine inverts these transforms (camera-to-output, output-to-world);
// one that has no inverse turns every pose into NaN.
void checkTransform(const Eigen::Matrix4d &transform, const std::string &what) {
    if (!allFinite(transform)) throwError("calibration.json: " + what + " holds a number that is not finite.");
    if (!Eigen::FullPivLU<Eigen::Matrix4d>(transform).isInvertible()) {
        throwError("calibration.json: " + what + " is not invertible; it must be a rigid transform.");
    }
}

// The camera models check their coefficient counts as invariants when they
// are made, at the first frame: a count a model cannot take is refused while
// it is still an error in the file.
void checkDistortionCoefficients(const tracker::CameraModelParameters &model, const std::string &name) {
    const std::vector<double> &c = model.distortionCoefficients;
    for (double value : c) {
        if (!std::isfinite(value)) {
            throwError("calibration.json: `distortionCoefficients` of " + name + " hold a number that is not finite.");
        }
    }
    const size_t n = c.size();
    const char *expected = nullptr;
    switch (static_cast<tracker::CameraModel>(model.model)) {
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
        throwError("calibration.json: `distortionCoefficients` of " + name + " must be " + expected
            + " for its model; got " + std::to_string(n) + ".");
    }
}

// Focal lengths, principal point and coefficients of a camera named `name`.
void checkIntrinsics(const tracker::CameraModelParameters &model, const std::string &name) {
    // The focal lengths have no default: every pixel of the camera depends
    // on them. A negative principal point stands for "not given" (the image
    // centre), as in the format's defaults.
    for (const auto &[key, value] : {std::pair<const char *, double>{"focalLengthX", model.focalLengthX},
             std::pair<const char *, double>{"focalLengthY", model.focalLengthY}}) {
        if (!std::isfinite(value)) {
            throwError(std::string("calibration.json: `") + key + "` of " + name + " is not finite.");
        }
        if (!(value > 0)) {
            throwError(std::string("calibration.json: ") + name + " has no positive `" + key
                + "`; give both focal lengths in pixels.");
        }
    }
    for (const auto &[key, value] : {std::pair<const char *, double>{"principalPointX", model.principalPointX},
             std::pair<const char *, double>{"principalPointY", model.principalPointY}}) {
        if (!std::isfinite(value)) {
            throwError(std::string("calibration.json: `") + key + "` of " + name + " is not finite.");
        }
    }
    checkDistortionCoefficients(model, name);
}

void checkCamera(const CameraCalibration &camera, size_t index) {
    const std::string name = cameraName(index);
    checkTransform(camera.imuToCamera, "`imuToCamera` of " + name);
    checkIntrinsics(camera.modelParameters, name);
    if (!std::isfinite(camera.shutterRollTime)) {
        throwError("calibration.json: `shutterRollTimeSeconds` of " + name + " is not finite.");
    }
}

} // namespace

void checkCalibrationDocument(const CalibrationDocument &document) {
    for (size_t i = 0; i < document.cameras.size(); ++i) checkCamera(document.cameras[i], i);
    for (size_t i = 0; i < document.auxiliaryCameras.size(); ++i) {
        const AuxiliaryCamera &camera = document.auxiliaryCameras[i];
        checkTransform(camera.rgbToPrimary, "`rgbToPrimary` of " + auxiliaryName(i));
        checkIntrinsics(camera.modelParameters, auxiliaryName(i));
    }
    for (size_t i = 0; i < document.lidars.size(); ++i) {
        checkTransform(document.lidars[i].imuToLidar, "`imuToLidar` of lidar " + std::to_string(i));
    }
    checkTransform(document.imuToOutput, "`imuToOutput`");
    if (document.imuToGnss && !document.imuToGnss->allFinite()) {
        throwError("calibration.json: `imuToGnss` holds a number that is not finite.");
    }
}

CalibrationDocument parseCalibrationDocument(const std::string &text) {
    const Json root = Json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (root.is_discarded()) throwError("Malformed calibration.json file.");
    if (!root.is_object()) throwTypeError("the document", "object", root);

    // Named as they are met, so that a refused text also explains a
    // misspelt required key.
    UnknownKeys unknownKeys;
    unknownKeys.check(root, kRootKeys, "the document");
    CalibrationDocument document;
    if (root.contains("cameras")) {
        const Json &cameras = root.at("cameras");
        if (!cameras.is_array()) throwTypeError("`cameras`", "array", cameras);
        for (size_t i = 0; i < cameras.size(); ++i) {
            document.cameras.push_back(readCamera(cameras[i], i, document.wideAngle, unknownKeys));
        }
    }
    if (root.contains("lidars")) {
        const Json &lidars = root.at("lidars");
        if (!lidars.is_array()) throwTypeError("`lidars`", "array", lidars);
        for (size_t i = 0; i < lidars.size(); ++i) {
            const LidarEntry entry = readLidar(lidars[i], i, unknownKeys);
            for (const LidarEntry &earlier : document.lidars) {
                if (earlier.model == entry.model) throwError("Multiple lidars with the same model are not supported.");
            }
            document.lidars.push_back(entry);
        }
    }
    if (root.contains("auxiliary")) {
        const Json &auxiliary = root.at("auxiliary");
        if (!auxiliary.is_array()) throwTypeError("`auxiliary`", "array", auxiliary);
        for (size_t i = 0; i < auxiliary.size(); ++i) {
            document.auxiliaryCameras.push_back(readAuxiliaryCamera(auxiliary[i], i, unknownKeys));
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
