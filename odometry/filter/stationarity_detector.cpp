/*
 * Feeds each accelerometer axis into its own ring of (previous reading, difference) pairs and
 * refits a line to the pairs on every push once the ring is full. The stationarity query does no
 * fitting: it only compares the stored slope, standard error and spread of the three axes with the
 * thresholds, so its answer is as of the last push.
 */
#include "odometry/filter/stationarity_detector.hpp"

#include "codegen/parameters.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace odometry {

namespace {

// The negated comparison also rejects NaN; 3.9 passes and gives 3.
int windowCapacity(const Parameters &parameters) {
    const double size = parameters.odometry.stationarityWindowSize;
    if (!(size >= 3.0)) {
        throw std::invalid_argument("stationarityWindowSize must be at least 3 with useImuStationarityTest, got " +
            std::to_string(size));
    }
    return static_cast<int>(size);
}

// The first reading only seeds last, so a window of n pairs needs n + 1 readings before its
// statistics are set.
void pushValue(StationarityDetector::Window &w, int n, double x) {
    if (!w.hasLast) {
        w.last = x;
        w.hasLast = true;
        return;
    }
    // Both halves of a pair share a slot, and the oldest pair is overwritten; the sums below do
    // not depend on the order.
    w.previous[w.position] = w.last;
    w.difference[w.position] = x - w.last;
    w.position = (w.position + 1) % n;
    if (w.filled < n) ++w.filled;
    w.last = x;
    if (w.filled < n) return;

    // Least squares d = a + b p over the window.
    double meanP = 0, meanD = 0;
    for (int i = 0; i < n; ++i) {
        meanP += w.previous[i];
        meanD += w.difference[i];
    }
    meanP /= n;
    meanD /= n;
    double spp = 0, spd = 0;
    for (int i = 0; i < n; ++i) {
        spp += (w.previous[i] - meanP) * (w.previous[i] - meanP);
        spd += (w.previous[i] - meanP) * (w.difference[i] - meanD);
    }
    // Readings 0, 1, 0, 1 with n = 3 give p = 0, 1, 0 and d = 1, -1, 1, hence b = -2 and a = 1.
    const double b = spd / spp;
    const double a = meanD - b * meanP;
    double residual = 0;
    for (int i = 0; i < n; ++i) {
        const double r = w.difference[i] - a - b * w.previous[i];
        residual += r * r;
    }
    const double s2 = residual / (n - 2);
    w.slope = b;
    w.slopeStandardError = std::sqrt(s2 / spp);
    // Spread of the previous readings only; the newest, in last, enters with the next push.
    w.standardDeviation = std::sqrt(spp / (n - 1));
}

} // namespace

StationarityDetector::StationarityDetector(const Parameters &parameters)
    : parameters(parameters), capacity(windowCapacity(parameters)) {
    for (Window &w : windows) {
        w.previous.assign(static_cast<std::size_t>(capacity), 0.0);
        w.difference.assign(static_cast<std::size_t>(capacity), 0.0);
    }
}

void StationarityDetector::push(const Eigen::Vector3d &accelerometer) {
    for (int axis = 0; axis < 3; ++axis) pushValue(windows[axis], capacity, accelerometer(axis));
}

bool StationarityDetector::isStationary() const {
    for (const Window &w : windows) {
        if (w.filled < capacity) return false;
        // A window of equal readings has no slope to test (0 / 0); it is no
        // evidence of rest either way, so the comparison fails as NaN does.
        if (!(w.slope / w.slopeStandardError < parameters.odometry.stationarityTestThreshold)) return false;
        if (!(w.standardDeviation < parameters.odometry.stationarityMaxStd)) return false;
    }
    return true;
}

} // namespace odometry
