#ifndef VELMORA_ODOMETRY_FILTER_STATIONARITY_GATE_HPP
#define VELMORA_ODOMETRY_FILTER_STATIONARITY_GATE_HPP

// Lets the accelerometer stationarity test's verdict reach the filter only
// when the rest it sees is possible. The accelerometer windows see neither a
// uniform motion nor a turn about the vertical: a device that glides or turns
// smoothly reads gravity plus noise, as at rest. Frozen on such a verdict the
// filter would stand still while the device moves on, and skip the pictures
// that show it. The gate allows the rest when the bias-corrected mean
// gyroscope rate over the test's window and the filter's velocity are both
// consistent with zero at the filter's own uncertainty (95 % chi-square
// tests). While the filter rests its velocity is held at zero, so then only
// the rate can end the rest before the accelerometer does.
//
// Used on the back end's thread only.

#include <Eigen/Core>

#include <cstddef>
#include <vector>

namespace odometry {

class EKF;
struct Parameters;

class StationarityGate {
public:
    // The window holds the last stationarityWindowSize (truncated) readings,
    // as the accelerometer test's does; fewer than 2 throw
    // std::invalid_argument. The parameters are referenced.
    explicit StationarityGate(const Parameters &parameters);

    // One gyroscope reading (rad/s, IMU frame) at time t (seconds).
    void push(double t, const Eigen::Vector3d &gyroscope);
    // False until the window is full.
    bool allows(const EKF &filter) const;

private:
    const Parameters &parameters;
    std::vector<Eigen::Vector3d> readings;
    std::vector<double> times;
    std::size_t next = 0;
    std::size_t count = 0;
};

} // namespace odometry

#endif
