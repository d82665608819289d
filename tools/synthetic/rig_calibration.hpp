#ifndef VELMORA_TOOLS_SYNTHETIC_RIG_CALIBRATION_HPP
#define VELMORA_TOOLS_SYNTHETIC_RIG_CALIBRATION_HPP

// The calibration.json text of a camera rig, as an engine is given it: one
// camera object per rig camera with its model, intrinsics, distortion
// coefficients, image size and imuToCamera.

#include "synthetic/scene_renderer.hpp"

#include <string>
#include <vector>

namespace velmora_test {

std::string rigCalibrationJson(const std::vector<RigCamera> &rig);

} // namespace velmora_test

#endif
