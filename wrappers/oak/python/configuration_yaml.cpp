#include "configuration_yaml.hpp"

#include "sdk_error.hpp"

#include <yaml-cpp/yaml.h>

namespace py = pybind11;

namespace python_bindings {

namespace {

std::string textOf(py::handle value) {
    // str() may run Python code and raise; its error propagates as it is.
    return py::str(value).cast<std::string>();
}

} // namespace

std::string configurationYaml(const py::dict &configuration) {
    // A snapshot of the items with strong references: a value's __str__ that
    // changes the dictionary cannot free a key or value under our feet.
    const auto items = py::reinterpret_steal<py::list>(PyDict_Items(configuration.ptr()));
    if (!items) throw py::error_already_set();

    YAML::Emitter out;
    out << YAML::BeginMap;
    for (py::handle item : items) {
        const auto entry = item.cast<py::tuple>();
        // Accepts str (as UTF-8), bytes and bytearray; anything else is
        // pybind11's cast error.
        out << YAML::Key << entry[0].cast<std::string>() << YAML::Value;
        const py::handle value = entry[1];
        if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
            // List parameters (image widths, parameter sets) stay lists.
            out << YAML::Flow << YAML::BeginSeq;
            for (py::handle element : value) out << textOf(element);
            out << YAML::EndSeq;
        } else {
            out << textOf(value);
        }
    }
    out << YAML::EndMap;
    if (!out.good()) throw sdkError("Cannot write the configuration as YAML: %s", out.GetLastError().c_str());
    return std::string(out.c_str()) + "\n";
}

} // namespace python_bindings
