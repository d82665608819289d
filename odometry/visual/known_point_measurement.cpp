#include "odometry/visual/known_point_measurement.hpp"

#include "odometry/filter/ekf.hpp"

namespace odometry {

VisualJacobianStatus linearizeKnownPoint(const EKF &filter, const std::vector<tracker::Frame *> &trackingFrames,
    const Eigen::Vector3d &position, KnownPointMeasurement &measurement) {
    KnownPointMeasurement &m = measurement;
    computeCameraPoses(filter, trackingFrames, m.pairs, m.records);
    m.point.point = position;
    // A known point has no time-shift column, so the velocities are never
    // read; the list only has to match the pairs.
    m.velocities.assign(m.pairs.size(), Eigen::Vector2d::Zero());
    const VisualJacobianInput input{m.point, m.velocities, m.records, m.pairs, filter.getStateSize(), 2, true, -1,
        false};
    return visualJacobian(input, m.jacobian, m.predicted, filter.getStateLayout());
}

bool gateAndApplyKnownPoint(EKF &filter, const KnownPointMeasurement &measurement, double gateNoiseStd,
    double applyNoiseStd) {
    const KnownPointMeasurement &m = measurement;
    if (filter.computeVisualUpdate(m.jacobian, m.predicted, m.observed, gateNoiseStd, -1.0) != kVisualGatePassed) {
        return false;
    }
    // The gate's products P H^T and H P H^T serve the update at its own
    // noise.
    filter.applyGatedVisualUpdate(applyNoiseStd);
    return true;
}

} // namespace odometry
