#ifndef VELMORA_WRAPPERS_PYTHON_MATRIX_CONVERSION_HPP
#define VELMORA_WRAPPERS_PYTHON_MATRIX_CONVERSION_HPP

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>

namespace python_bindings {

// A new float64 array of shape (R, C) made by numpy from a new list of row
// lists, so numpy is imported on the first conversion, not at module import.
template <std::size_t R, std::size_t C>
pybind11::array matrixToArray(const std::array<std::array<double, C>, R> &matrix) {
    return pybind11::array(pybind11::cast(matrix));
}

} // namespace python_bindings

#endif
