/*
 * Plain records of settings whose in-class initialisers give each member a value, so a
 * default-constructed Parameters is complete without a loading step.
 */
#ifndef VELMORA_TRACKER_PENDING_PARAMETERS_HPP
#define VELMORA_TRACKER_PENDING_PARAMETERS_HPP

// Temporary stand-in for the parameter record until the configuration code
// lands; holds only the members the image core reads, with their defaults.

#include <string>

namespace odometry {

struct VioParameters {
    // Lower end of a range whose upper end is the next member; nothing here enforces that the
    // minimum stays below the maximum.
    double minTriangulationDistance = 0.25;
    double maxTriangulationDistance = 1e6;
};

struct TrackerParameters {
    int maxTracks = 200;
    std::string featureDetector = "FAST";
    int fastThreshold = 10;
    double gfttQualityLevel = 0.01;
    double gfttMinDistance = 50.0;
    int gfttBlockSize = 3;
    double gfttHarrisK = 0.04;
    int subPixelMaxIterations = 20;
    int subPixelWindowSize = 7;
    double subPixelEpsilon = 0.03;
    int opticalFlowPyramidLevels = 3;
    int opticalFlowWindowSize = 11;
    int opticalFlowMaxIterations = 20;
    double opticalFlowEpsilon = 0.03;
    double opticalFlowMinEigenThreshold = 0.001;
    bool useRectification = false;
    bool pointCloudNormalsEnabled = false;
    int pointCloudNormalRadius = 1;
    float pointCloudNormalMaxDistance = 0.1f;
    bool inputsRectified = false;
    unsigned stereoPointCloudStride = 5;
    float stereoPointCloudMinDepth = 0.2f;
    float stereoPointCloudMaxDepth = 20.0f;
    double duplicateFrameThreshold = 0.1;
    bool visualizeDetectionMask = false;
};

// Holds both records by value, so copying it copies every setting, while code that keeps a
// reference sees later changes to that one object.
struct Parameters {
    VioParameters odometry;
    TrackerParameters tracker;
};

} // namespace odometry

#endif
