#ifndef VELMORA_WRAPPERS_PYTHON_BINDINGS_HPP
#define VELMORA_WRAPPERS_PYTHON_BINDINGS_HPP

// Registration of the module's classes, one function per group, called by
// pybind11_init_velmora in the order that fixes the module's attribute order
// and the class names that appear in generated signatures.
//
// Binding conventions shared by every group:
// - Objects handed out by the engine as std::shared_ptr<const T> are held by
//   the Python object through a std::shared_ptr<T> to the same object
//   (pybind11 has no holders of const types); nothing writes through it.
// - Members of shared engine objects (outputs, frames) are returned as
//   copies, so Python code cannot change what other callbacks and the
//   recorder read on other threads.
// - Native exceptions reach Python through pybind11's standard translation
//   (std::out_of_range as IndexError, other std::exception as RuntimeError).

#include "sdk_error.hpp"

#include <velmora/camera.hpp>
#include <velmora/types.hpp>

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace python_bindings {

// The module's errors and warnings are the plugin's ("Velmora SDK:  error: ",
// "Velmora SDK: WARN: ").
using velmora::daiPlugin::sdkError;
using velmora::daiPlugin::sdkWarning;

// Enumerations TrackingStatus and ColorFormat, then Vector3d, Vector3f,
// Quaternion, Pose, WgsCoordinates, GnssVioOutput, Camera, CameraPose and
// VioOutput, with their members.
void registerValueTypes(pybind11::module_ &module);

// Bitmap, then Frame.
void registerImageTypes(pybind11::module_ &module);

// Replay.
void registerReplay(pybind11::module_ &module);

// The submodule mapping: MapperOutput, Map, KeyFrame, Mesh, FrameSet, Frame
// and PointCloud.
void registerMapping(pybind11::module_ &module);

// The submodule depthai: Configuration, Hooks, Pipeline and Session.
void registerDepthai(pybind11::module_ &module);
// Its parts, registered by registerDepthai in the submodule's order.
void registerDepthaiConfiguration(pybind11::module_ &depthai);
void registerDepthaiSession(pybind11::module_ &depthai);

// The texts of Pose.__repr__ and CameraPose.__repr__, for the types that
// contain them.
std::string reprPose(const velmora::Pose &pose);
std::string reprCameraPose(const velmora::CameraPose &cameraPose);

template <typename T>
std::shared_ptr<T> shareConst(const std::shared_ptr<const T> &object) {
    return std::const_pointer_cast<T>(object);
}

} // namespace python_bindings

#endif
