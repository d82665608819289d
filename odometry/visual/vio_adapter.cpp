/*
 * Looks up a track's world point through the adapter with the configured distance limits.
 */
#include "odometry/visual/vio_adapter.hpp"

#include "codegen/parameters.hpp"

namespace odometry {

bool VioAdapter::getFeaturePointWithinLimits(const VioAdapter &adapter, int trackId, const Parameters &parameters,
    bool noTriangulation, Eigen::Vector3d &point) {
    const VioParameters &p = parameters.odometry;
    const bool allowTriangulation = !parameters.tracker.useStereo && !noTriangulation;
    // The minimum is passed twice: for fresh triangulation and as the general lower limit.
    return adapter.getFeaturePoint(trackId, allowTriangulation, p.minTriangulationDistance,
        p.minTriangulationDistance, p.maxTriangulationDistance, point);
}

} // namespace odometry
