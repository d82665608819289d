#include "slam/configuration_check.hpp"

#include "codegen/parameters.hpp"

#include <stdexcept>
#include <string>

namespace slam {

void checkSlamConfiguration(const odometry::Parameters &parameters, const SlamInputDescription &input) {
    const odometry::SlamParameters &slam = parameters.slam;
    if (!slam.useSlam) return;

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
