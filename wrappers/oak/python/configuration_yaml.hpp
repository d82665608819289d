#ifndef VELMORA_WRAPPERS_PYTHON_CONFIGURATION_YAML_HPP
#define VELMORA_WRAPPERS_PYTHON_CONFIGURATION_YAML_HPP

#include <pybind11/pybind11.h>

#include <string>

namespace python_bindings {

// The engine configuration text of a Python dictionary: one YAML map entry
// per item, in the dictionary's order, each line ended by a line feed. Keys
// are str, bytes or bytearray; a value is written as its str(), a list or
// tuple as a flow sequence of the str() of its items. Every key and scalar
// goes through the YAML emitter, which quotes it where plain text would
// mean something else, so no key or value can add entries or structure:
// {"a": True, "b": 0.5, "c": "x y", "d": None} gives
// "a: True\nb: 0.5\nc: x y\nd: None\n", {"c": "x\nd: 1"} gives
// "c: \"x\\nd: 1\"\n".
//
// The emitting is velmora::daiPlugin::ConfigurationText's, shared with the
// depth-camera plugin. An empty dictionary gives an empty text.
//
// A key of another type raises pybind11's cast error (RuntimeError), a bytes
// key that is not UTF-8 the module's RuntimeError; an error raised by a
// value's str() propagates unchanged. The GIL must be held.
std::string configurationYaml(const pybind11::dict &configuration);

} // namespace python_bindings

#endif
