#ifndef VELMORA_WRAPPERS_OAK_DEPTHAI_CALLS_HPP
#define VELMORA_WRAPPERS_OAK_DEPTHAI_CALLS_HPP

// How the plugin drives the depthai package: every operation is a Python
// call of a method looked up by name on the object at the time of the call,
// so whatever object the caller hands over (a real package, the simulated
// one, an object with a method replaced) is driven by its own attributes,
// and nothing of depthai is linked or included.
//
// The caller holds the interpreter lock. An error raised by the lookup or
// the call propagates as pybind11::error_already_set, which carries the
// Python exception and raises that same exception again when it reaches
// Python.

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace velmora {
namespace daiPlugin {

// target.method(arguments...); native arguments are converted by pybind11
// (bool to bool, integers to int, strings to str).
template <class... Arguments>
pybind11::object depthaiCall(pybind11::handle target, const char *method, Arguments &&...arguments) {
    return target.attr(method)(std::forward<Arguments>(arguments)...);
}

// target.name: a node's port or settings object, a message's field.
pybind11::object depthaiAttribute(pybind11::handle target, const char *name);

// A value of the depthai module by its dotted path below the module, such
// as "CameraBoardSocket.CAM_B" or "node.Script": the module is imported (a
// lookup in sys.modules once loaded) and each name looked up in turn.
pybind11::object depthaiValue(const std::string &path);

} // namespace daiPlugin
} // namespace velmora

#endif
