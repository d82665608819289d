#ifndef VELMORA_TESTS_DAI_PLUGIN_EMBEDDED_PYTHON_HPP
#define VELMORA_TESTS_DAI_PLUGIN_EMBEDDED_PYTHON_HPP

// The interpreter of the plugin's tests: started once for the whole program
// (a GoogleTest environment), with the simulated depthai package
// (tests/python/simulated_depthai), the hand-made device pipelines of
// tests/python and this folder's Python helpers (plugin_graphs.py)
// importable. Tests run on the main thread, which holds the interpreter lock.

#include <pybind11/pybind11.h>

namespace dai_plugin_test {

// The helper module plugin_graphs.
pybind11::module_ graphs();

} // namespace dai_plugin_test

#endif
