#ifndef VELMORA_API_CALIBRATION_JSON_HPP
#define VELMORA_API_CALIBRATION_JSON_HPP

// Reading calibration.json: the sensor rig description given to the engine
// builder.
//
// The document is one JSON object with `cameras` (array, index order: 0 the
// primary camera, 1 the secondary), optional `lidars`, optional `imuToOutput`
// (4x4, identity when absent), optional `imuToGnss` (three numbers) and
// optional `auxiliary` (cameras that do not track, such as the colour camera
// the depth-camera plugin describes: read and checked, not used). A 4x4
// matrix is an array of 4 rows of 4 numbers, row r column c being entry
// (r, c). Camera members: `imuToCamera` and `model` (required), then
// `focalLengthX`, `focalLengthY`, `principalPointX`, `principalPointY`,
// `distortionCoefficients` (or `distortionCoefficient`, which wins),
// `imageWidth` (truncated to an integer), `shutterRollTimeSeconds` and
// `rollingShutterLeftToRight`; other members are ignored. An auxiliary
// camera has `rgbToPrimary` (4x4, or 3x3 for a rotation only: its
// coordinates to the primary camera's) in place of `imuToCamera`, no
// rolling-shutter members, and may leave out `model` as recordings do
// (pinhole, or brown-conrady with `distortionCoefficients`). Lidar members:
// `imuToLidar` and `model` (both required).

#include "core/util/lidar_model.hpp"
#include "tracker/camera/camera.hpp"

#include <Eigen/Core>

#include <optional>
#include <string>
#include <vector>

namespace api {

// One camera of calibration.json.
struct CameraCalibration {
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    // Intrinsics (-1 when not given), model number and distortion
    // coefficients; the field of view keeps its default here.
    tracker::CameraModelParameters modelParameters;
    // Width in pixels the intrinsics refer to; -1 when not given.
    int imageWidth = -1;
    // Rolling-shutter readout time (s) and direction.
    double shutterRollTime = 0;
    bool rollingShutterLeftToRight = false;
};

// A camera of `auxiliary`.
struct AuxiliaryCamera {
    Eigen::Matrix4d rgbToPrimary = Eigen::Matrix4d::Identity();
    tracker::CameraModelParameters modelParameters;
    int imageWidth = -1;
};

struct LidarEntry {
    util::LidarModel model = util::LidarModel::LIVOX_MID_70;
    Eigen::Matrix4d imuToLidar = Eigen::Matrix4d::Identity();
};

// What a calibration.json text says, before it is put into the parameters.
struct CalibrationDocument {
    std::vector<CameraCalibration> cameras;
    std::vector<LidarEntry> lidars;
    std::vector<AuxiliaryCamera> auxiliaryCameras;
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    // Absent: the parameters keep their IMU-to-GNSS vector.
    std::optional<Eigen::Vector3d> imuToGnss;
    // Camera 0 or 1 uses a wide-angle model ("kannala-brandt4",
    // "kannala-brandt18" or "omnidir").
    bool wideAngle = false;
};

// Parses a calibration.json text. Every error is an exception thrown here:
// std::runtime_error for a text that is not JSON ("Malformed calibration.json
// file."), a missing required member, an unknown camera or lidar model, two
// lidars of one model, a matrix that is not 4 rows of 4 entries, an
// `imuToGnss` that is not 3 entries and an `imageWidth` outside the int
// range; the JSON library's type error for a value of the wrong JSON type
// (a boolean where a number is expected, a `cameras` member that is an
// object). A root without `cameras` gives a document without cameras.
//
// Members the format does not have are named in a warning, once per key and
// text, with the nearest member the format has.
CalibrationDocument parseCalibrationDocument(const std::string &text);

// What a parsed document must hold for an engine to use it: every camera
// (auxiliary ones too) with positive focal lengths, distortion coefficients
// its model can take ("pinhole": none, 3 or 8; "brown-conrady": 8;
// "omnidir": 6 with xi in [0, 1]), and invertible (finite) `imuToCamera`,
// `rgbToPrimary`, `imuToLidar` and `imuToOutput` transforms; no number of
// the document may be infinite (JSON numbers beyond the double range read
// as infinite). std::runtime_error naming the member otherwise.
// Vio::Builder::build runs it, so that a file that would fail at the first
// frame or output is refused while it is still an error in the file.
void checkCalibrationDocument(const CalibrationDocument &document);

} // namespace api

#endif
