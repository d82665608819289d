#include "slam/configuration_check.hpp"

#include "codegen/parameters.hpp"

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
    // The alignment module exists, but no pipeline step calls it yet.
    if (slam.icpEnabled) throw std::invalid_argument("icpEnabled=true but SDK built without ICP support!");
    // Switches of pipeline stages that are not part of this build; the
    // pipeline would otherwise run without them and silently ignore them.
    const std::pair<bool, const char *> absentStages[] = {
        {slam.aprilTagEnabled, "aprilTagEnabled: this build has no AprilTag detection"},
        {slam.useLandmarks, "useLandmarks: this build has no landmark localisation"},
        {slam.finalMultiwayRegistration, "finalMultiwayRegistration: this build has no multi-way registration"},
        {slam.multiwayRegistrationOnLoopClosure,
            "multiwayRegistrationOnLoopClosure: this build has no multi-way registration"},
    };
    for (const auto &[set, text] : absentStages) {
        if (set) throw std::invalid_argument(std::string(text) + "; leave the parameter false");
    }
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

void checkReconstructionSwitches(const odometry::Parameters &parameters) {
    const odometry::SlamParameters &slam = parameters.slam;
    // Each of these would otherwise be ignored without a word.
    if (slam.denseReconstruction && !slam.useSlam) {
        throw std::invalid_argument("denseReconstruction meshes the SLAM map: set useSlam");
    }
    if (slam.meshTextures && !slam.denseReconstruction) {
        throw std::invalid_argument("meshTextures textures the dense reconstruction's mesh: set denseReconstruction");
    }
    if (!slam.meshOutputPath.empty() && !slam.denseReconstruction) {
        throw std::invalid_argument("meshOutputPath is where the dense reconstruction writes its mesh: set "
                                    "denseReconstruction");
    }
}

} // namespace slam
