#ifndef VELMORA_API_CALIBRATION_HPP
#define VELMORA_API_CALIBRATION_HPP

// The engine's per-camera calibration, made from calibration.json (see
// api/calibration_json.hpp) once per engine and never changed afterwards.

#include "api/calibration_json.hpp"
#include "codegen/parameters.hpp"
#include "tracker/frame/frame_info.hpp"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace api {

// Reads a calibration.json text into the parameter record and the camera
// list: the cameras replace `cameras`; the record's IMU-to-output transform
// and lidar list are replaced (the lidar list is emptied also when the text
// has none), its IMU-to-GNSS vector is replaced only when the text gives one,
// and the tracker switch useFisheyeModel is set when camera 0 or 1 uses a
// wide-angle model (never cleared). Errors are exceptions (see
// parseCalibrationDocument); on an error nothing is changed.
void parseCalibrationJson(const std::string &text, odometry::Parameters &parameters,
    std::vector<CameraCalibration> &cameras);
// The second half of parseCalibrationJson: a parsed document into the
// parameter record and the camera list.
void applyCalibrationDocument(CalibrationDocument document, odometry::Parameters &parameters,
    std::vector<CameraCalibration> &cameras);

// Per-camera factors applied to the intrinsics of calibration.json, for
// images of another width than the calibration's.
//
// `scaledImageWidth` (below 1: none) gives a global factor, its ratio to the
// first camera's `imageWidth`; that camera must then have a positive width
// (std::runtime_error otherwise). For camera i: with a positive calibrated
// width u and a positive `imageWidths[i]` t, the factor is t / u; otherwise
// `scaleFactors[i]` when it exists and is not negative, else the global
// factor, else 1.
std::vector<double> computeIntrinsicScaleFactors(const std::vector<CameraCalibration> &cameras,
    int scaledImageWidth, const std::vector<double> &scaleFactors, const std::vector<int> &imageWidths);

class Calibration {
public:
    virtual ~Calibration() = default;

    // Camera i's IMU-to-camera transform; std::out_of_range for an index
    // without a camera.
    virtual Eigen::Matrix4d getImuToCamera(int cameraIndex) const = 0;
    virtual std::vector<Eigen::Matrix4d> getImuToCameraMatrices() const = 0;
    virtual std::vector<tracker::RollingShutter> getRollingShutters() const = 0;
    // Camera i's record with the adjustments of `create` applied;
    // std::out_of_range for an index without a camera.
    virtual CameraCalibration getCameraCalibration(int cameraIndex) const = 0;

    // One scale factor per camera (see computeIntrinsicScaleFactors). Adjusts
    // `parameters`, which the engine's other components read afterwards:
    //  - a non-zero secondCameraTimeShift makes timeShiftOffset (the camera
    //    time shift) the mean of the two, with a warning when only the second
    //    was given;
    //  - with outputInCameraFrame, the IMU-to-output transform becomes
    //    camera 0's IMU-to-camera transform (outputs in that camera's frame);
    //  - with secondCameraUpsideDown, camera 1's IMU-to-camera transform
    //    turns by half a turn about the optical axis (its first two rows
    //    change sign).
    // Positive intrinsics are multiplied by the camera's factor; the -1 of
    // "not given" stays.
    static std::unique_ptr<Calibration> create(const std::vector<CameraCalibration> &cameras,
        const std::vector<double> &scaleFactors, odometry::Parameters &parameters);
};

} // namespace api

#endif
