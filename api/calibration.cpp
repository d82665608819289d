/*
 * Turns a parsed calibration document into the parameter record and camera list, then into an
 * immutable per-camera lookup. The document must be applied before the lookup is built, because
 * building it may overwrite the IMU-to-output transform that the document supplied. In between,
 * the scale factors are computed from the same camera list, which gives the one factor per camera
 * that the lookup expects. Both the applying and the building write to the caller's parameter
 * record, so components that read it have to come afterwards.
 */
#include "api/calibration.hpp"

#include "core/util/logging.hpp"

#include <stdexcept>
#include <utility>

namespace api {
namespace {

class CalibrationImpl : public Calibration {
public:
    CalibrationImpl(const std::vector<CameraCalibration> &cameras, const std::vector<double> &scaleFactors,
        odometry::Parameters &parameters) {
        // The loop indexes scaleFactors without a bounds check, so the sizes must agree here.
        VELMORA_ASSERT(scaleFactors.size() == cameras.size());
        odometry::VioParameters &vio = parameters.odometry;
        if (vio.secondCameraTimeShift != 0.0) {
            if (vio.timeShiftOffset == 0.0) util::logWarn("Time shift provided only for second camera.");
            // Written back into the record, so a second construction from the same record would
            // average again: offset 0.02 with second shift 0.04 gives 0.03, then 0.035.
            vio.timeShiftOffset = (vio.timeShiftOffset + vio.secondCameraTimeShift) / 2.0;
        }
        for (size_t i = 0; i < cameras.size(); ++i) {
            // Adjusted as a copy; the caller's list keeps the values of the text.
            CameraCalibration camera = cameras[i];
            if (vio.outputInCameraFrame && i == 0) parameters.imuToOutput = camera.imuToCamera;
            if (parameters.tracker.secondCameraUpsideDown && i == 1) {
                // Negating two rows keeps the determinant, so the rotation stays a proper one; the
                // x and y translation change sign with it.
                camera.imuToCamera.topRows<2>() *= -1.0;
            }
            tracker::CameraModelParameters &model = camera.modelParameters;
            // The pointers lead into the copy's model. With factor 0.5 a focal length of 600
            // becomes 300, while distortion coefficients and imageWidth keep their calibrated
            // values.
            for (double *intrinsic :
                {&model.focalLengthX, &model.focalLengthY, &model.principalPointX, &model.principalPointY}) {
                if (*intrinsic > 0) *intrinsic *= scaleFactors[i];
            }
            // All three lists grow together, so one camera index fits each of them. The record
            // goes last because the move may empty the camera.
            imuToCameras.push_back(camera.imuToCamera);
            rollingShutters.push_back({camera.shutterRollTime, camera.rollingShutterLeftToRight});
            records.push_back(std::move(camera));
        }
    }

    Eigen::Matrix4d getImuToCamera(int cameraIndex) const override {
        return imuToCameras[checkedIndex(cameraIndex)];
    }

    std::vector<Eigen::Matrix4d> getImuToCameraMatrices() const override {
        return imuToCameras;
    }

    std::vector<tracker::RollingShutter> getRollingShutters() const override {
        return rollingShutters;
    }

    CameraCalibration getCameraCalibration(int cameraIndex) const override {
        return records[checkedIndex(cameraIndex)];
    }

private:
    size_t checkedIndex(int cameraIndex) const {
        // Checking against records also covers imuToCameras, which has the same length.
        if (cameraIndex < 0 || static_cast<size_t>(cameraIndex) >= records.size()) util::throwInvalidSubscript();
        return static_cast<size_t>(cameraIndex);
    }

    std::vector<Eigen::Matrix4d> imuToCameras;
    std::vector<tracker::RollingShutter> rollingShutters;
    std::vector<CameraCalibration> records;
};

} // namespace

void parseCalibrationJson(const std::string &text, odometry::Parameters &parameters,
    std::vector<CameraCalibration> &cameras) {
    // Parsing finishes before the first write, so an exception from it leaves both outputs
    // untouched.
    applyCalibrationDocument(parseCalibrationDocument(text), parameters, cameras);
}

void applyCalibrationDocument(CalibrationDocument document, odometry::Parameters &parameters,
    std::vector<CameraCalibration> &cameras) {
    cameras = std::move(document.cameras);
    parameters.imuToOutput = document.imuToOutput;
    if (document.imuToGnss) parameters.imuToGnss = *document.imuToGnss;
    parameters.lidars.clear();
    for (const LidarEntry &lidar : document.lidars) {
        odometry::LidarCalibration entry;
        entry.model = static_cast<int>(lidar.model);
        entry.imuToLidar = lidar.imuToLidar;
        parameters.lidars.push_back(entry);
    }
    if (document.wideAngle) parameters.tracker.useFisheyeModel = true;
}

std::vector<double> computeIntrinsicScaleFactors(const std::vector<CameraCalibration> &cameras,
    int scaledImageWidth, const std::vector<double> &scaleFactors, const std::vector<int> &imageWidths) {
    bool hasGlobalFactor = false;
    double globalFactor = 1.0;
    if (scaledImageWidth >= 1) {
        // Checked even when every camera would get its factor from imageWidths or scaleFactors.
        if (cameras.empty() || cameras.front().imageWidth < 1) {
            throw std::runtime_error(
                "setCalibrationJSONScaled() requires image dimensions to be specified in the calibration JSON.\n"
                "  In all camera objects, use syntax like: \"imageHeight\": 1080, \"imageWidth\": 1920");
        }
        hasGlobalFactor = true;
        globalFactor = static_cast<double>(scaledImageWidth) / static_cast<double>(cameras.front().imageWidth);
    }
    std::vector<double> factors(cameras.size(), 1.0);
    for (size_t i = 0; i < cameras.size(); ++i) {
        const int target = i < imageWidths.size() ? imageWidths[i] : -1;
        const int calibrated = cameras[i].imageWidth;
        // Two known widths settle the factor: 640 over 1280 gives 0.5, and equal widths keep 1
        // without consulting scaleFactors or the global factor.
        if (calibrated > 0 && target > 0) {
            if (target != calibrated) factors[i] = static_cast<double>(target) / static_cast<double>(calibrated);
        } else if (i < scaleFactors.size() && scaleFactors[i] >= 0) {
            // A factor of 0 counts as given; only a negative one falls through to the global
            // factor.
            factors[i] = scaleFactors[i];
        } else if (hasGlobalFactor) {
            factors[i] = globalFactor;
        }
    }
    return factors;
}

std::unique_ptr<Calibration> Calibration::create(const std::vector<CameraCalibration> &cameras,
    const std::vector<double> &scaleFactors, odometry::Parameters &parameters) {
    return std::make_unique<CalibrationImpl>(cameras, scaleFactors, parameters);
}

} // namespace api
