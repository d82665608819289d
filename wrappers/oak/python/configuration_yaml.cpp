#include "configuration_yaml.hpp"

#include "configuration_text.hpp"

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

    velmora::daiPlugin::ConfigurationText text;
    for (py::handle item : items) {
        const auto entry = item.cast<py::tuple>();
        // Accepts str (as UTF-8), bytes and bytearray; anything else is
        // pybind11's cast error.
        const auto key = entry[0].cast<std::string>();
        const py::handle value = entry[1];
        if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
            // List parameters (image widths, parameter sets) stay lists.
            std::vector<std::string> texts;
            for (py::handle element : value) texts.push_back(textOf(element));
            text.addList(key, texts);
        } else {
            text.add(key, textOf(value));
        }
    }
    return text.text();
}

} // namespace python_bindings
