/*
 * Refuses parameter combinations that SLAM could not honour, by throwing std::invalid_argument
 * with a message that names the parameters concerned. The three public checks cover the SLAM
 * settings themselves, the map and trajectory paths, and the mesh switches. They share no state
 * and leave the parameters unchanged, so none depends on another having run. Each stops at the
 * first broken rule, so a configuration with several conflicts reveals them one call at a time.
 */
#include "slam/pipeline/configuration_check.hpp"

#include "codegen/parameters.hpp"
#include "core/util/file_utils.hpp"
#include "slam/april_tag/april_tag.hpp"

#include <filesystem>
#include <fstream>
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
    // With both settings on, only the point-to-plane message appears. An angle limit of zero or
    // less asks for no normals.
    if (slam.icpEnabled && !normalSource) {
        if (slam.icpPointToPlane) {
            throw std::invalid_argument("Point to plane error minimizer requires normals: -pointCloudNormalsEnabled");
        }
        if (slam.icpMaxCorrespondenceAngle > 0) {
            throw std::invalid_argument(
                "Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled");
        }
    }
    // Landmarks come only from the AprilTag detector: without it the map
    // would never be localised.
    if (slam.useLandmarks && !slam.aprilTagEnabled) {
        throw std::invalid_argument("useLandmarks requires: -aprilTagEnabled (landmarks come from AprilTag detection)");
    }
    // The marker file and the tag settings, read as the detector will.
    if (slam.aprilTagEnabled) readAprilTagSetup(slam);
    // The rule runs one way: fixedMap without a mapLoadPath passes.
    if (!slam.mapLoadPath.empty() && !slam.fixedMap) throw std::invalid_argument("mapLoadPath requires: -fixedMap");
    // Feedback counts its map-point updates against this; with none allowed
    // the filter could only ever be re-anchored.
    if ((slam.fixedMap || slam.slamFeedback) && slam.slamFeedbackMode != 0 && slam.slamFeedbackIterations < 1) {
        // For example, fixedMap with mode 1 and 0 iterations ends here with "(it is 0)", while
        // mode 0 accepts any count.
        throw std::invalid_argument(
            "slamFeedbackIterations must be at least 1 (it is " + std::to_string(slam.slamFeedbackIterations) + ")");
    }

    if (slam.useAlternativeOptimizer) {
        throw std::invalid_argument("useAlternativeOptimizer: this build has no alternative SLAM optimizer "
                                    "(built without support 2); leave the parameter false");
    }

    // Model 0 (normalized) has no intrinsics, so nothing varies.
    const bool modelHasIntrinsics = slam.slamCameraModel == 1 || slam.slamCameraModel == 2;
    // Building the slice problem treats a depth observation on a camera with variable intrinsics
    // as fatal, so the conflict has to surface here, as an exception that names its cause.
    if (slam.optimizeCameraIntrinsics && modelHasIntrinsics) {
        // Stays null when nothing conflicts. The chain below names just the first source found:
        // stereo with useSecondCamera set passes the first test, yet is still refused as "depth
        // frames" if the input has those.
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

namespace {

// An empty path means no output is wanted and passes. The file itself is neither created nor
// opened, so one that already exists keeps its content.
void checkWritable(const char *name, const std::string &path) {
    if (path.empty()) return;
    if (util::isDirectory(path)) {
        throw std::invalid_argument(std::string(name) + ": " + path + " is a folder; name a file in it");
    }
    // "out/map.bin" gives "out", but a bare "map.bin" has an empty parent, which has to become "."
    // to stand for the working directory.
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    if (!util::isDirectory(folder.string())) {
        throw std::invalid_argument(std::string(name) + ": the folder " + folder.string() + " of " + path +
                                    " does not exist; create it first");
    }
}

} // namespace

void checkSlamFiles(const odometry::Parameters &parameters) {
    const odometry::SlamParameters &slam = parameters.slam;
    // Pointers rather than copies: the message below picks "loaded" or "written" by comparing
    // addresses with mapLoadPath, so two parameters holding equal text are still told apart.
    const std::pair<const char *, const std::string *> paths[] = {
        {"mapLoadPath", &slam.mapLoadPath},
        {"mapSavePath", &slam.mapSavePath},
        {"keyFrameTrajectoryPath", &slam.keyFrameTrajectoryPath},
    };
    for (const auto &[name, path] : paths) {
        // Must come before the early return on useSlam below, or a path set while SLAM is off
        // would be ignored silently.
        if (!path->empty() && !slam.useSlam) {
            throw std::invalid_argument(std::string(name) + " is set (" + *path +
                                        "), but SLAM is off, so nothing would be " +
                                        (path == &slam.mapLoadPath ? "loaded" : "written") + ": set useSlam");
        }
    }
    if (!slam.useSlam) return;
    if (!slam.mapLoadPath.empty()) {
        // A missing file leaves the stream unopened, so one test covers both absent and
        // unreadable. The content is not examined, and the stream closes at the end of the block.
        std::ifstream file;
        if (util::fileExists(slam.mapLoadPath)) file.open(slam.mapLoadPath, std::ios::binary);
        if (!file.is_open()) {
            throw std::invalid_argument("mapLoadPath: cannot read the map " + slam.mapLoadPath +
                                        " (no such file, or not readable)");
        }
    }
    checkWritable("mapSavePath", slam.mapSavePath);
    checkWritable("keyFrameTrajectoryPath", slam.keyFrameTrajectoryPath);
}

// The switches form a chain: meshTextures needs denseReconstruction, which needs useSlam. Once the
// first two tests pass, meshTextures therefore implies SLAM is on, and the later tests need not
// ask again.
void checkReconstructionSwitches(const odometry::Parameters &parameters) {
    const odometry::SlamParameters &slam = parameters.slam;
    // Each of these would otherwise be ignored without a word.
    if (slam.denseReconstruction && !slam.useSlam) {
        throw std::invalid_argument("denseReconstruction meshes the SLAM map: set useSlam");
    }
    if (slam.meshTextures && !slam.denseReconstruction) {
        throw std::invalid_argument("meshTextures textures the dense reconstruction's mesh: set denseReconstruction");
    }
    // Texturing finds a face's key frames through their coloured cloud
    // points; lidar clouds carry colours only by intensity, and without them
    // every face of the mesh would be dropped.
    if (slam.meshTextures && parameters.odometry.useLidar && !parameters.odometry.lidarIntensityColors) {
        throw std::invalid_argument("meshTextures needs coloured key-frame point clouds, which lidar clouds are only "
                                    "with lidarIntensityColors: set lidarIntensityColors");
    }
    // Dense reconstruction with an empty meshOutputPath is accepted; only a path without the
    // reconstruction is refused.
    if (!slam.meshOutputPath.empty() && !slam.denseReconstruction) {
        throw std::invalid_argument("meshOutputPath is where the dense reconstruction writes its mesh: set "
                                    "denseReconstruction");
    }
}

} // namespace slam
