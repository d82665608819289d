#ifndef VELMORA_TESTS_SUPPORT_EUROC_RIG_HPP
#define VELMORA_TESTS_SUPPORT_EUROC_RIG_HPP

// Calibration and first frames of the EuRoC stereo rig, for tests and
// benchmarks that work on real images. Free of GoogleTest so that
// benchmarks can compile it too.

#include "support/scene_renderer.hpp"
#include "tracker/camera/camera.hpp"

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include <string>
#include <vector>

namespace velmora_test {

struct EurocCamera {
    // Brown-Conrady model with the radial-tangential coefficients of
    // sensor.yaml in OpenCV order (k1, k2, p1, p2, then zeros).
    tracker::CameraModelParameters parameters;
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    int width = 0;
    int height = 0;
};

// Reads ".../mav0/cam<camera>/sensor.yaml"; a camera of size 0 when the file
// is unreadable or incomplete, or its distortion model is not
// radial-tangential.
EurocCamera loadEurocCamera(const std::string &mav0, int camera);

// Both cameras of the clip as a rig for RigFrameSets; empty when either
// camera cannot be loaded.
std::vector<RigCamera> loadEurocRig(const std::string &mav0);

// The first frame of camera `camera` as an 8-bit grey matrix; empty when
// there is none.
cv::Mat loadEurocFirstImage(const std::string &mav0, int camera);

} // namespace velmora_test

#endif
