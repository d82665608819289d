#ifndef VELMORA_ODOMETRY_FILTER_STATIONARITY_DETECTOR_HPP
#define VELMORA_ODOMETRY_FILTER_STATIONARITY_DETECTOR_HPP

// Decides from the accelerometer alone whether the device stands still: per
// axis, a window of the last n readings x(k-1) and their differences
// x(k) - x(k-1). A device at rest shows readings that keep returning to
// their mean (strongly mean-reverting: the least-squares slope b of the
// differences on the previous readings is close to -1, far below zero in
// units of its standard error), while a moving device wanders. The device is
// stationary when every axis window is full, b / se(b) is below
// stationarityTestThreshold and the readings' standard deviation is below
// stationarityMaxStd.
//
// Used on the back end's thread only.

#include <Eigen/Core>

#include <vector>

namespace odometry {

struct Parameters;

class StationarityDetector {
public:
    // n = stationarityWindowSize truncated to an integer; the slope's
    // standard error divides by n - 2, so n below 3 throws
    // std::invalid_argument. The parameters are referenced.
    explicit StationarityDetector(const Parameters &parameters);

    void push(const Eigen::Vector3d &accelerometer);
    bool isStationary() const;

    struct Window {
        std::vector<double> previous;
        std::vector<double> difference;
        int position = 0;
        int filled = 0;
        double last = 0;
        bool hasLast = false;
        // Of the last full window.
        double slope = 0;
        double slopeStandardError = 0;
        double standardDeviation = 0;
    };
    const Window &window(int axis) const { return windows[axis]; }

private:
    const Parameters &parameters;
    int capacity;
    Window windows[3];
};

} // namespace odometry

#endif
