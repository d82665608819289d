// Python surface of the depth-camera plugin: the submodule velmora.depthai
// with Configuration (depthai_configuration.cpp).

#include "bindings.hpp"

namespace python_bindings {

namespace py = pybind11;

void registerDepthai(py::module_ &module) {
    // No docstring: the submodule is known to the import system under its
    // full name, so `import velmora.depthai` gives this same object.
    py::module_ depthai = module.def_submodule("depthai");
    registerDepthaiConfiguration(depthai);
}

} // namespace python_bindings
