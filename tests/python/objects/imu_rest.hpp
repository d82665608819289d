#ifndef VELMORA_TESTS_PYTHON_OBJECTS_IMU_REST_HPP
#define VELMORA_TESTS_PYTHON_OBJECTS_IMU_REST_HPP

// The IMU side of the back end's rest handling for the Python tests: the
// accelerometer stationarity test alone, and the status it gives a filter
// through the gate that lets only a possible rest through.

#include <pybind11/pybind11.h>

namespace velmora_test_objects {

void addImuRestFunctions(pybind11::module_ &module);

} // namespace velmora_test_objects

#endif
