/*
 * Reads a camera's sensor.yaml into the tracker's parameters and builds a two-camera rig from two
 * such results. loadEurocCamera fills its result only after the checks have passed, so the default
 * size of 0 tells callers that loading failed; loadEurocRig relies on this. The first image comes
 * from the sorted path list.
 */
#include "support/euroc_rig.hpp"

#include "support/image_euroc.hpp"

#include <Eigen/LU>
#include <opencv2/core/persistence.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>


namespace velmora_test {

EurocCamera loadEurocCamera(const std::string &mav0, int camera) {
    EurocCamera result;
    const std::string path = mav0 + "/cam" + std::to_string(camera) + "/sensor.yaml";
    // sensor.yaml is written in OpenCV's YAML dialect ("%YAML:1.0").
    cv::FileStorage file(path, cv::FileStorage::READ);
    if (!file.isOpened()) return result;
    std::vector<double> intrinsics, distortion, bodyFromCamera;
    std::vector<int> resolution;
    file["intrinsics"] >> intrinsics;
    file["distortion_coefficients"] >> distortion;
    file["resolution"] >> resolution;
    file["T_BS"]["data"] >> bodyFromCamera;
    std::string distortionModel;
    file["distortion_model"] >> distortionModel;
    // Only the radial-tangential model maps onto the coefficients below.
    if (distortionModel != "radial-tangential") return result;
    // Missing keys leave vectors of the wrong length, so this also catches an incomplete file: 4
    // intrinsics, 4 distortion coefficients, width and height, and a 4x4 matrix of 16 numbers.
    if (intrinsics.size() != 4 || distortion.size() != 4 || resolution.size() != 2 || bodyFromCamera.size() != 16) {
        return result;
    }
    result.parameters.focalLengthX = intrinsics[0];
    result.parameters.focalLengthY = intrinsics[1];
    result.parameters.principalPointX = intrinsics[2];
    result.parameters.principalPointY = intrinsics[3];
    result.parameters.model = static_cast<int>(tracker::CameraModel::BROWN_CONRADY);
    result.parameters.distortionCoefficients = {distortion[0], distortion[1], distortion[2], distortion[3], 0, 0, 0, 0};
    result.width = resolution[0];
    result.height = resolution[1];
    // T_BS carries camera points into the body (IMU) frame.
    Eigen::Matrix4d cameraToImu;
    // The 16 numbers are listed row by row: i = 7 goes to row 1, column 3, the y part of the
    // translation.
    for (int i = 0; i < 16; ++i) cameraToImu(i / 4, i % 4) = bodyFromCamera[i];
    result.imuToCamera = cameraToImu.inverse();
    return result;
}

cv::Mat loadEurocFirstImage(const std::string &mav0, int camera) {
    const std::vector<std::string> paths = eurocImagePaths(mav0, camera);
    return paths.empty() ? cv::Mat() : loadGreyPng(paths.front());
}

std::vector<RigCamera> loadEurocRig(const std::string &mav0) {
    std::vector<RigCamera> rig(2);
    for (int c = 0; c < 2; ++c) {
        const EurocCamera camera = loadEurocCamera(mav0, c);
        // Returns an empty list rather than a half-filled one, as the rig already holds two
        // default entries.
        if (camera.width <= 0) return {};
        rig[c].camera = tracker::Camera::create(camera.parameters, camera.width, camera.height);
        rig[c].width = camera.width;
        rig[c].height = camera.height;
        rig[c].imuToCamera = camera.imuToCamera;
    }
    return rig;
}

} // namespace velmora_test
