#include "slam/configuration_check.hpp"

#include "codegen/parameters.hpp"
#include "slam/april_tag/april_tag.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace slam {

void checkSlamConfiguration(const odometry::Parameters &parameters, const SlamInputDescription &input) {
    const odometry::SlamParameters &slam = parameters.slam;
    if (!slam.useSlam) return;

    // ICP reads normals for point-to-plane minimisation and for the
    // correspondence-angle filter; without a source every alignment fails.
    const bool normalSource =
        parameters.tracker.pointCloudNormalsEnabled || slam.icpComputeNormals || slam.icpSpectralDecomposition;
    if (slam.icpEnabled && !normalSource) {
        if (slam.icpPointToPlane) {
            throw std::invalid_argument("Point to plane error minimizer requires normals: -pointCloudNormalsEnabled");
        }
        if (slam.icpMaxCorrespondenceAngle > 0) {
            throw std::invalid_argument(
                "Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled");
        }
    }
    // Switches of pipeline stages that are not part of this build; the
    // pipeline would otherwise run without them and silently ignore them.
    const std::pair<bool, const char *> absentStages[] = {
        {slam.denseReconstruction, "denseReconstruction: this build has no dense reconstruction"},
    };
    for (const auto &[set, text] : absentStages) {
        if (set) throw std::invalid_argument(std::string(text) + "; leave the parameter false");
    }
    // Landmarks come only from the AprilTag detector: without it the map
    // would never be localised.
    if (slam.useLandmarks && !slam.aprilTagEnabled) {
        throw std::invalid_argument("useLandmarks requires: -aprilTagEnabled (landmarks come from AprilTag detection)");
    }
    // The marker file and the tag settings, read as the detector will.
    if (slam.aprilTagEnabled) readAprilTagSetup(slam);
    if (!slam.mapLoadPath.empty() && !slam.fixedMap) throw std::invalid_argument("mapLoadPath requires: -fixedMap");
    // Feedback counts its map-point updates against this; with none allowed
    // the filter could only ever be re-anchored.
    if ((slam.fixedMap || slam.slamFeedback) && slam.slamFeedbackMode != 0 && slam.slamFeedbackIterations < 1) {
        throw std::invalid_argument(
            "slamFeedbackIterations must be at least 1 (it is " + std::to_string(slam.slamFeedbackIterations) + ")");
    }

    if (slam.useAlternativeOptimizer) {
        throw std::invalid_argument("useAlternativeOptimizer: this build has no alternative SLAM optimizer "
                                    "(built without support 2); leave the parameter false");
    }

    // Model 0 (normalized) has no intrinsics, so nothing varies.
    const bool modelHasIntrinsics = slam.slamCameraModel == 1 || slam.slamCameraModel == 2;
    if (slam.optimizeCameraIntrinsics && modelHasIntrinsics) {
        const char *depthSource = nullptr;
        if (parameters.tracker.useStereo && !slam.useSecondCamera) {
            depthSource = "stereo input without useSecondCamera";
        } else if (input.depthFrames) {
            depthSource = "depth frames";
        } else if (slam.useLandmarks) {
            depthSource = "useLandmarks";
        }
        if (depthSource) {
            throw std::invalid_argument(std::string("optimizeCameraIntrinsics cannot be combined with slamCameraModel ") +
                                        std::to_string(slam.slamCameraModel) + " and " + depthSource +
                                        ": SLAM then makes depth observations, which have no residual on a camera "
                                        "whose intrinsics are optimised");
        }
    }

}

} // namespace slam
