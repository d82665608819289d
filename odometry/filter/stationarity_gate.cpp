#include "odometry/filter/stationarity_gate.hpp"

#include "codegen/parameters.hpp"
#include "core/util/constant_tables.hpp"
#include "odometry/filter/ekf.hpp"

#include <Eigen/Cholesky>

#include <stdexcept>
#include <string>

namespace odometry {

namespace {

std::size_t windowCapacity(const Parameters &parameters) {
    const double size = parameters.odometry.stationarityWindowSize;
    if (!(size >= 2.0)) {
        throw std::invalid_argument("stationarityWindowSize must be at least 2 for the gyroscope's window, got " +
            std::to_string(size));
    }
    return static_cast<std::size_t>(size);
}

} // namespace

StationarityGate::StationarityGate(const Parameters &parameters)
    : parameters(parameters), readings(windowCapacity(parameters)), times(readings.size()) {}

void StationarityGate::push(double t, const Eigen::Vector3d &gyroscope) {
    readings[next] = gyroscope;
    times[next] = t;
    next = (next + 1) % readings.size();
    if (count < readings.size()) ++count;
}

bool StationarityGate::allows(const EKF &filter) const {
    const std::size_t n = readings.size();
    if (count < n) return false;
    const VioParameters &o = parameters.odometry;
    const double s = o.covarianceScale * o.covarianceScale;
    const double quantile = util::chiSquareQuantile95(3);

    // The readings stand for n sample intervals: the spacing between the
    // oldest (at `next`) and the newest, per interval, times n. The mean of
    // n readings of white noise with density d over that time T has
    // variance d^2 / T.
    const double span = times[(next + n - 1) % n] - times[next];
    if (!(span > 0)) return false;
    const double duration = span * double(n) / double(n - 1);
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d &r : readings) mean += r;
    mean /= double(n);
    const Eigen::Vector3d rate = mean - filter.getGyroscopeBias();
    const double noise = o.gyroscopeNoiseStd * o.gyroscopeNoiseStd / duration;
    const Eigen::Vector3d rateVariance = filter.getGyroscopeBiasVariance() / s + Eigen::Vector3d::Constant(noise);
    if (!(rate.cwiseAbs2().cwiseQuotient(rateVariance).sum() <= quantile)) return false;

    // At rest the velocity is zero; the rest's own zero-velocity measurement
    // noise widens the filter's uncertainty.
    const Eigen::Vector3d velocity = filter.getVelocity();
    const Eigen::Matrix3d velocityCovariance =
        filter.getVelocityCovariance() / s + o.stationaryVelocityVariance * Eigen::Matrix3d::Identity();
    return velocity.dot(velocityCovariance.ldlt().solve(velocity)) <= quantile;
}

} // namespace odometry
