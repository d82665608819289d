#include "imu_rest.hpp"

#include "codegen/parameters.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/measurement_models.hpp"
#include "odometry/filter/stationarity_detector.hpp"
#include "odometry/filter/stationarity_gate.hpp"

#include <Eigen/Core>

#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace velmora_test_objects {

namespace {

using Vector3 = std::array<double, 3>;

Eigen::Vector3d toEigen(const Vector3 &v) {
    return Eigen::Vector3d(v[0], v[1], v[2]);
}

odometry::Parameters restParameters(double windowSize, double threshold, double maxStd) {
    odometry::Parameters parameters;
    parameters.odometry.useImuStationarityTest = true;
    parameters.odometry.stationarityWindowSize = windowSize;
    parameters.odometry.stationarityTestThreshold = threshold;
    parameters.odometry.stationarityMaxStd = maxStd;
    return parameters;
}

// Per reading, after it entered the test: each axis window's slope over its
// standard error and the readings' standard deviation (not-a-number until
// the window first fills), and the test's verdict.
std::tuple<std::vector<Vector3>, std::vector<Vector3>, std::vector<bool>> stationarityTest(
    const std::vector<Vector3> &accelerometer, double windowSize, double threshold, double maxStd) {
    const odometry::Parameters parameters = restParameters(windowSize, threshold, maxStd);
    odometry::StationarityDetector detector(parameters);
    std::tuple<std::vector<Vector3>, std::vector<Vector3>, std::vector<bool>> result;
    auto &[statistics, deviations, verdicts] = result;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int capacity = static_cast<int>(windowSize);
    for (const Vector3 &reading : accelerometer) {
        detector.push(toEigen(reading));
        Vector3 statistic{nan, nan, nan}, deviation{nan, nan, nan};
        for (int axis = 0; axis < 3; ++axis) {
            const odometry::StationarityDetector::Window &w = detector.window(axis);
            if (w.filled < capacity) continue;
            statistic[std::size_t(axis)] = w.slope / w.slopeStandardError;
            deviation[std::size_t(axis)] = w.standardDeviation;
        }
        statistics.push_back(statistic);
        deviations.push_back(deviation);
        verdicts.push_back(detector.isStationary());
    }
    return result;
}

// The back end's IMU step on a filter that follows the motion: each sample
// is propagated, then the accelerometer test and the gate set the filter's
// stationary status. Every `updateInterval` samples, while the filter is not
// stationary, a velocity measurement of the given deviation (m/s) stands in
// for the visual updates that tell a tracking filter its motion. Noise
// densities as the filter's parameters take them. Returns the status after
// each sample.
std::vector<bool> restStatus(const std::vector<double> &times, const std::vector<Vector3> &gyroscope,
    const std::vector<Vector3> &accelerometer, const std::vector<Vector3> &velocity, double velocityStd,
    int updateInterval, double gyroscopeNoiseStd, double accelerometerNoiseStd) {
    const std::size_t n = times.size();
    if (gyroscope.size() != n || accelerometer.size() != n || velocity.size() != n || n == 0) {
        throw std::invalid_argument("times, gyroscope, accelerometer and velocity need the same, positive length");
    }
    if (updateInterval < 1) throw std::invalid_argument("updateInterval must be at least 1");
    odometry::Parameters parameters = restParameters(50.0, -3.8, 0.05);
    parameters.odometry.gyroscopeNoiseStd = gyroscopeNoiseStd;
    parameters.odometry.accelerometerNoiseStd = accelerometerNoiseStd;
    std::unique_ptr<odometry::EKF> filter = odometry::EKF::create(parameters);
    odometry::StationarityDetector detector(parameters);
    odometry::StationarityGate gate(parameters);
    filter->initializeOrientation(toEigen(accelerometer[0]));
    std::vector<bool> status;
    for (std::size_t k = 0; k < n; ++k) {
        filter->predict(times[k], toEigen(gyroscope[k]), toEigen(accelerometer[k]));
        filter->normalizeOrientations(true);
        if (k % std::size_t(updateInterval) == 0 && !filter->getStatus()) {
            odometry::updateVelocity(*filter, toEigen(velocity[k]), velocityStd * velocityStd);
        }
        detector.push(toEigen(accelerometer[k]));
        gate.push(times[k], toEigen(gyroscope[k]));
        filter->setStatus(detector.isStationary() && gate.allows(*filter));
        status.push_back(filter->getStatus());
    }
    return status;
}

} // namespace

void addImuRestFunctions(py::module_ &module) {
    module.def("stationarityTest", &stationarityTest, py::arg("accelerometer"), py::arg("windowSize") = 50.0,
        py::arg("threshold") = -3.8, py::arg("maxStd") = 0.05);
    module.def("restStatus", &restStatus, py::kw_only(), py::arg("times"), py::arg("gyroscope"),
        py::arg("accelerometer"), py::arg("velocity"), py::arg("velocityStd"), py::arg("updateInterval"),
        py::arg("gyroscopeNoiseStd"), py::arg("accelerometerNoiseStd"));
}

} // namespace velmora_test_objects
