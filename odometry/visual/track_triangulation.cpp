/*
 * Picks the triangulation method for a track and holds the small geometry helpers around it. The
 * workspace is built once from the configured trail length, then passed to triangulateTrack, which
 * forwards it to stereo fusion or Gauss-Newton; the linear method needs none. The method's status
 * goes back to the caller unchanged.
 */
#include "odometry/visual/track_triangulation.hpp"

#include "codegen/parameters.hpp"
#include "odometry/visual/debug_api.hpp"

#include <algorithm>

namespace odometry {

TriangulationWorkspace::TriangulationWorkspace(const Parameters &parameters) : parameters(&parameters) {
    // Room for two observations (cameras) in each of the L + 1 window
    // entries: 7 pose columns each and one time-shift column.
    const Eigen::Index entries = std::max(0, parameters.odometry.cameraTrailLength) + 1;
    // With a trail length of 20 there are 21 entries, giving 295 columns here and 148 for pairs,
    // since a stereo pair shares one entry's 7 pose columns.
    const Eigen::Index observationColumns = 14 * entries + 1;
    const Eigen::Index pairColumns = 7 * entries + 1;
    estimateDerivative = Eigen::MatrixXd::Zero(3, observationColumns);
    gradientDerivative = Eigen::MatrixXd::Zero(3, observationColumns);
    viewRotations.resize(static_cast<std::size_t>(9 * 2 * entries));
    viewOffsets.resize(static_cast<std::size_t>(9 * 2 * entries));
    informationVectorDerivative = Eigen::MatrixXd::Zero(3, pairColumns);
    // One 3 x 3 block per derivative column, side by side.
    informationMatrixDerivative = Eigen::MatrixXd::Zero(3, 3 * pairColumns);
    stereoPairs.reserve(static_cast<std::size_t>(entries));
    pairedFrames.reserve(static_cast<std::size_t>(entries));
}

bool isTriangulableTrack(const TriangulationInput &input) {
    const std::size_t n = input.observations.size();
    return n >= 2 && input.normalizedCoordinates.size() == n && input.normalizedVelocities.size() == n &&
        input.cameraPoses.size() == n;
}

TriangulationStatus triangulateTrack(TriangulationWorkspace &workspace, const TriangulationInput &input,
    TriangulationResult &result, DebugObserver *debug) {
    const VioParameters &parameters = workspace.parameters->odometry;
    if (input.stereo && parameters.useStereoTriangulation) {
        return triangulateTrackStereo(workspace, input, result, debug);
    }
    // Only reached without stereo fusion, so the stereo setting takes precedence over the linear
    // one.
    if (!parameters.useLinearTriangulation) return triangulateTrackGaussNewton(workspace, input, result, debug);
    const TriangulationStatus status = triangulateTrackLinear(input, result);
    if (debug) debug->publishTriangulatedPoint(result.point.cast<float>());
    return status;
}

bool isBehindAnyCamera(const Eigen::Vector3d &point, const std::vector<CameraPoseRecord> &records) {
    for (const CameraPoseRecord &record : records) {
        // Row 2 is the camera's viewing axis in world coordinates, so the product is the depth. A
        // NaN depth compares false and does not count as behind.
        if (record.worldToCamera.row(2).dot(point - record.cameraCentre) < 0) return true;
    }
    return false;
}

Eigen::Vector3d inverseDepthToWorld(const Eigen::Vector3d &parameters, const CameraPoseRecord &anchor) {
    // For (0.5, 0, 0.25) the camera-frame point is (2, 0, 4). Nothing here checks rho, so callers
    // must pass a nonzero one.
    return anchor.cameraCentre +
        anchor.worldToCamera.transpose() * Eigen::Vector3d(parameters(0), parameters(1), 1.0) / parameters(2);
}

} // namespace odometry
