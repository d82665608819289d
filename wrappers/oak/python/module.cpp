// Entry point of the extension module velmora.

#include "bindings.hpp"
#include "version_gate.hpp"

#include <pybind11/pybind11.h>

#include <exception>

namespace py = pybind11;

namespace {

// Single-phase initialisation without per-module state: the module cannot be
// re-initialised in sub-interpreters. Everything it offers is added as
// attributes by pybind11_init_velmora.
PyModuleDef moduleDefinition = {
    PyModuleDef_HEAD_INIT,
    "velmora",
    nullptr, // no module docstring
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

void pybind11_init_velmora(py::module_ &module) {
    python_bindings::registerValueTypes(module);
    python_bindings::registerImageTypes(module);
    python_bindings::registerReplay(module);
    python_bindings::registerMapping(module);
    python_bindings::registerDepthai(module);
}

} // namespace

extern "C" PYBIND11_EXPORT PyObject *PyInit_velmora() {
    const char *interpreterVersion = Py_GetVersion();
    const char *builtFor = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
    if (!python_bindings::interpreterVersionMatches(interpreterVersion, builtFor)) {
        PyErr_SetString(PyExc_ImportError,
            python_bindings::versionMismatchMessage(builtFor, interpreterVersion).c_str());
        return nullptr;
    }

    try {
        // pybind11's shared state (type registry), created on first use in the
        // process and shared with other pybind11 modules of the same ABI.
        py::detail::get_internals();
    } catch (py::error_already_set &error) {
        error.restore();
        return nullptr;
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_ImportError, error.what());
        return nullptr;
    }

    PyObject *created = PyModule_Create2(&moduleDefinition, PYTHON_API_VERSION);
    if (!created) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "Internal error in module_::create_extension_module()");
        }
        return nullptr;
    }
    // Owns the new reference: a failed registration releases the module.
    auto module = py::reinterpret_steal<py::module_>(created);
    try {
        pybind11_init_velmora(module);
        return module.release().ptr();
    } catch (py::error_already_set &error) {
        py::raise_from(error, PyExc_ImportError, "initialization failed");
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_ImportError, error.what());
    }
    return nullptr;
}
