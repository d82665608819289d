#ifndef VELMORA_SLAM_PIPELINE_CONFIGURATION_CHECK_HPP
#define VELMORA_SLAM_PIPELINE_CONFIGURATION_CHECK_HPP

// Refuses SLAM settings that could only end in a fatal stop once SLAM runs,
// before anything runs: the engine builder calls this with the finished
// parameter record. checkSlamConfiguration checks nothing while useSlam is off.

namespace odometry {
struct Parameters;
}

namespace slam {

// What the engine will be fed, as far as the record does not tell it.
struct SlamInputDescription {
    // Depth images come with the frames (RGB-D input, a depth camera).
    bool depthFrames = false;
};

// Throws std::invalid_argument naming the settings at fault (the marker
// file's reader throws its own):
//  - useLandmarks without aprilTagEnabled, which alone makes landmarks;
//  - with aprilTagEnabled, what readAprilTagSetup (april_tag.hpp) refuses:
//    a marker file that cannot be read (its own exception types), one
//    without markers or with two families, an unknown family, and without
//    a file an aprilTagSize that is not positive;
//  - mapLoadPath without fixedMap ("mapLoadPath requires: -fixedMap"): a
//    loaded map is only used for localisation;
//  - slamFeedbackIterations below 1 while SLAM results are fed back
//    (fixedMap or slamFeedback, slamFeedbackMode not 0);
//  - useAlternativeOptimizer: that solver back end is not built;
//  - optimizeCameraIntrinsics with a SLAM camera model that has intrinsics
//    (slamCameraModel 1 or 2) while SLAM makes depth observations (stereo
//    input without useSecondCamera, depth frames, or useLandmarks): the
//    optimizer has no residual for a depth observation on a camera whose
//    intrinsics vary;
//  - icpEnabled with icpPointToPlane or a positive icpMaxCorrespondenceAngle
//    while no normal source is set (pointCloudNormalsEnabled,
//    icpComputeNormals, icpSpectralDecomposition): ICP reads normals then.
void checkSlamConfiguration(const odometry::Parameters &parameters, const SlamInputDescription &input = {});

// The files SLAM reads and writes, checked whether or not SLAM is on, so
// that none is silently left unread or unwritten. Throws
// std::invalid_argument naming the parameter and the path:
//  - mapLoadPath, mapSavePath or keyFrameTrajectoryPath without useSlam:
//    nothing would be loaded or written;
//  - with useSlam, a mapLoadPath that is not a readable file, and a
//    mapSavePath or keyFrameTrajectoryPath that is a folder or whose folder
//    does not exist (found out only at shutdown, after the whole run).
void checkSlamFiles(const odometry::Parameters &parameters);

// Throws std::invalid_argument naming the missing switch for dense
// reconstruction settings that would have no effect: denseReconstruction
// without useSlam, meshTextures or meshOutputPath without
// denseReconstruction, and meshTextures with useLidar but without
// lidarIntensityColors (uncoloured clouds name no key frame for a face).
// Checked whether or not useSlam is set.
void checkReconstructionSwitches(const odometry::Parameters &parameters);

} // namespace slam

#endif
