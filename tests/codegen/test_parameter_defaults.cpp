// Checks every declared key of odometry::Parameters and every developer option
// against a table written out by hand, apart from codegen/parameter_definitions:
// type, default and order. The expected values are kept in a readable wording
// ("one entry, \"none\"", "position 1", "uint32") and interpreted here, so a
// slip in codegen/parameter_definitions or in the generator shows up as a
// mismatch rather than being copied into both sides.

#include "codegen/command_line_options.hpp"
#include "codegen/parameters.hpp"
#include "codegen/parameters_reflection_generated.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace test_parameter_defaults {

namespace {

// Checks default settings by walking the generated reflection and the hand-written tables in
// lockstep, so the n-th visited field must agree with the n-th row. Type wording goes through
// canonicalType. Default wording goes through scalarText and then expectValue, which calls
// listElement for list fields. The same helpers serve the parameter rows and the command line
// option rows. Further tests cover selected fields by name, second spellings, uniqueness of names,
// independence of copies and enumeration names shared between options and tracker keys. Row order
// matters: a row inserted in the wrong place makes the rows after it disagree too.
struct ExpectedKey {
    // Group the key belongs to: "odometry", "tracker" or "slam". It is compared with the part
    // reported by the walk, and the per-part totals at the end of the test are counted under these
    // same names.
    const char *part;
    // Exact, case-sensitive key. It also labels failures, and for enumerations the reported name
    // it must equal is the lookup key into kEnumCounts.
    const char *name;
    // Type in table wording, which varies between groups: "unsigned" and "uint32" mean the same
    // C++ type, as do "int" and "int32". A name count inside the text, as in "enumeration (3
    // names)", is not parsed; the count that gets checked comes from kEnumCounts.
    const char *type;
    // Default in table wording, kept as text so that one column can hold every type. Accepted
    // forms are a plain literal ("2.5", "true"), a quoted string, "empty" or "empty text",
    // "position N" for an enumeration, and a phrase ending in the single element of a list.
    const char *defaultValue;
};

// part, key, type and default exactly as the tables write them, in record order.
const ExpectedKey kExpectedKeys[] = {
    {"odometry", "parameterSets", "list of string", "one entry, \"none\""},
    {"odometry", "useVisualUpdate", "bool", "true"},
    {"odometry", "visualUpdateFrameInterval", "int", "1"},
    {"odometry", "maxTriangulationsPerUpdate", "int", "10"},
    {"odometry", "maxSuccessfulVisualUpdates", "int", "5"},
    {"odometry", "stackVisualUpdates", "bool", "false"},
    {"odometry", "visualUpdateOnEveryFrame", "bool", "true"},
    {"odometry", "stackedRowsFactor", "double", "1"},
    {"odometry", "minTrackFrames", "int", "4"},
    {"odometry", "visualRmsThreshold", "double", "-1"},
    {"odometry", "visualNoiseStd", "double", "2.5"},
    {"odometry", "visualGateGrowth", "double", "1.1"},
    {"odometry", "trackScoringMethod", "enumeration (3 names)", "position 1"},
    {"odometry", "useLinearTriangulation", "bool", "false"},
    {"odometry", "useStereoTriangulation", "bool", "true"},
    {"odometry", "stereoAsDepth", "bool", "false"},
    {"odometry", "depthErrorScale", "float", "1"},
    {"odometry", "triangulationConvergenceThreshold", "double", "0.01"},
    {"odometry", "triangulationCostScale", "double", "11"},
    {"odometry", "triangulationMinRcond", "double", "1e-8"},
    {"odometry", "triangulationMaxIterations", "unsigned", "10"},
    {"odometry", "minTriangulationDistance", "double", "0.25"},
    {"odometry", "maxTriangulationDistance", "double", "1e6"},
    {"odometry", "trackFrameSelection", "enumeration (3 names)", "position 0"},
    {"odometry", "randomFrameFraction", "double", "0.75"},
    {"odometry", "usePointFeatureOutput", "bool", "false"},
    {"odometry", "imuSyncQueueSize", "unsigned", "15"},
    {"odometry", "imuQueueBeforeFirstFrame", "int", "15"},
    {"odometry", "maxQueuedFrames", "unsigned", "10"},
    {"odometry", "maxQueuedImuSamples", "unsigned", "1000"},
    {"odometry", "maxQueuedLidarSamples", "unsigned", "100"},
    {"odometry", "maxQueuedTriggers", "unsigned", "2000"},
    {"odometry", "maxQueuedSideSamples", "unsigned", "50"},
    {"odometry", "frameRateLimiter", "bool", "false"},
    {"odometry", "imuProcessingDelay", "float", "0"},
    {"odometry", "cameraTrailLength", "int", "20"},
    {"odometry", "trailDecimationLevels", "int", "3"},
    {"odometry", "trailDecimationMargin", "int", "0"},
    {"odometry", "trailDecimationPeriod", "int", "2"},
    {"odometry", "keepEmptyTrailFrames", "bool", "false"},
    {"odometry", "useUnscentedPropagation", "bool", "false"},
    {"odometry", "useJosephForm", "bool", "false"},
    {"odometry", "extraStateVectorCount", "int", "0"},
    {"odometry", "covarianceScale", "double", "500"},
    {"odometry", "dropRejectedTracks", "bool", "true"},
    {"odometry", "visualUpdateNoiseStd", "double", "0.5"},
    {"odometry", "useHorizontalSpeedLimit", "bool", "false"},
    {"odometry", "horizontalSpeedLimit", "double", "1.4"},
    {"odometry", "horizontalSpeedTarget", "double", "0"},
    {"odometry", "horizontalSpeedVariance", "double", "1e-4"},
    {"odometry", "minimumVelocityVariance", "double", "1e-6"},
    {"odometry", "useStartupVelocityPrior", "bool", "true"},
    {"odometry", "startupVelocityPriorVariance", "double", "1e-4"},
    {"odometry", "startupVelocityPriorTimeConstant", "double", "4"},
    {"odometry", "startupVelocityPriorInterval", "double", "0.1"},
    {"odometry", "startupVelocityPriorDuration", "double", "2"},
    {"odometry", "useVisualStationarity", "bool", "true"},
    {"odometry", "visualStationaryDuration", "float", "0.2"},
    {"odometry", "visualStationaryVelocityVariance", "double", "1e-9"},
    {"odometry", "visualStationaryGyroBiasVariance", "double", "1e-6"},
    {"odometry", "stationaryVelocityVariance", "double", "1e-7"},
    {"odometry", "stationaryGyroBiasVariance", "double", "1e-6"},
    {"odometry", "stationaryAveraging", "bool", "true"},
    {"odometry", "freezeWhenStationary", "bool", "true"},
    {"odometry", "useImuStationarityTest", "bool", "false"},
    {"odometry", "stationarityTestThreshold", "double", "-3.8"},
    {"odometry", "stationarityMaxStd", "double", "0.05"},
    {"odometry", "stationarityWindowSize", "double", "50"},
    {"odometry", "gyroscopeAnomalyFilter", "bool", "false"},
    {"odometry", "accelerometerAnomalyFilter", "bool", "false"},
    {"odometry", "gyroscopeAnomalyMaxSamples", "unsigned", "2"},
    {"odometry", "accelerometerAnomalyMaxSamples", "unsigned", "2"},
    {"odometry", "gyroscopeAnomalyThreshold", "double", "0.5"},
    {"odometry", "accelerometerAnomalyThreshold", "double", "10"},
    {"odometry", "gravityMagnitude", "double", "9.819"},
    {"odometry", "initialGyroscopeBias", "list of double", "one value, 0"},
    {"odometry", "initialAccelerometerBias", "list of double", "one value, 0"},
    {"odometry", "initialAccelerometerTransform", "list of double", "one value, 0"},
    {"odometry", "initialPositionStd", "double", "1e-5"},
    {"odometry", "initialOrientationStd", "double", "0.0316227766"},
    {"odometry", "initialVelocityStd", "double", "0.1"},
    {"odometry", "initialTrailPositionStd", "double", "100"},
    {"odometry", "initialTrailOrientationStd", "double", "3.16227766"},
    {"odometry", "initialGyroscopeBiasStd", "double", "0.05"},
    {"odometry", "initialAccelerometerBiasStd", "double", "0.1"},
    {"odometry", "initialAccelerometerTransformStd", "double", "0"},
    {"odometry", "initialTimeShiftStd", "double", "1e-5"},
    {"odometry", "accelerometerNoiseStd", "double", "0.03"},
    {"odometry", "gyroscopeNoiseStd", "double", "0.002"},
    {"odometry", "accelerometerBiasRandomWalk", "double", "3e-3"},
    {"odometry", "gyroscopeBiasRandomWalk", "double", "2e-5"},
    {"odometry", "accelerometerBiasDecayRate", "double", "0"},
    {"odometry", "gyroscopeBiasDecayRate", "double", "0"},
    {"odometry", "extraVectorStd", "double", "100"},
    {"odometry", "conditionedPoseStd", "double", "100"},
    {"odometry", "conditionOnLastPoseInterval", "double", "-1"},
    {"odometry", "estimateTimeShift", "bool", "true"},
    {"odometry", "frontendSmoothing", "bool", "false"},
    {"odometry", "frontendSmoothingFactor", "float", "0.1"},
    {"odometry", "frontendSmoothingMaxJump", "double", "0.2"},
    {"odometry", "slamAlignmentUpdateDistance", "double", "0.05"},
    {"odometry", "useFrontend", "bool", "false"},
    {"odometry", "frontendOutputDelay", "double", "0"},
    {"odometry", "randomSeed", "int", "0"},
    {"odometry", "blockingReplay", "bool", "false"},
    {"odometry", "vioThread", "bool", "true"},
    {"odometry", "timeShiftOffset", "double", "0"},
    {"odometry", "secondCameraTimeShift", "double", "0"},
    {"odometry", "resetIfNotInitialized", "bool", "true"},
    {"odometry", "resetWhenLost", "bool", "true"},
    {"odometry", "resetTimeout", "double", "3"},
    {"odometry", "qualityLongWindow", "float", "2"},
    {"odometry", "qualityShortWindow", "float", "0.3"},
    {"odometry", "qualityLostThreshold", "float", "0.05"},
    {"odometry", "qualityDegradedThreshold", "float", "0.8"},
    {"odometry", "qualityRecoverThreshold", "float", "0.5"},
    {"odometry", "qualityInitThreshold", "float", "0.9"},
    {"odometry", "qualityWarmupTime", "float", "0"},
    {"odometry", "qualityShortWindowFill", "float", "1"},
    {"odometry", "qualityMinSuccessFraction", "float", "0.75"},
    {"odometry", "qualityMaxFailureFraction", "float", "0.5"},
    {"odometry", "outputWhileInitializing", "bool", "false"},
    {"odometry", "outputWhenLost", "bool", "false"},
    {"odometry", "outputAtFrames", "bool", "true"},
    {"odometry", "outputAlways", "bool", "false"},
    {"odometry", "requireExternalPoseForTracking", "bool", "false"},
    {"odometry", "useEkfInit", "bool", "true"},
    {"odometry", "ekfInitMeasurementVariance", "double", "1e-4"},
    {"odometry", "ekfInitMinCorrespondences", "unsigned", "10"},
    {"odometry", "useGnssFusion", "bool", "true"},
    {"odometry", "gnssUpdateFilter", "bool", "true"},
    {"odometry", "gnssMaxUncertainty", "double", "6"},
    {"odometry", "gnssNoiseScale", "double", "1"},
    {"odometry", "gnssAlignmentDistance", "double", "30"},
    {"odometry", "useLidar", "bool", "false"},
    {"odometry", "lidarIndex", "int", "-1"},
    {"odometry", "lidarStride", "unsigned", "4"},
    {"odometry", "lidarExcludedSector", "list of double", "one value, 0"},
    {"odometry", "lidarTimeOffset", "double", "0"},
    {"odometry", "lidarIntensityColors", "bool", "false"},
    {"odometry", "useExternalPoseFusion", "bool", "true"},
    {"odometry", "resetExternalPoseOnVps", "bool", "false"},
    {"odometry", "externalPoseUpdateFilter", "bool", "true"},
    {"odometry", "externalPoseAlwaysReset", "bool", "false"},
    {"odometry", "externalPoseMaxUncertainty", "double", "6"},
    {"odometry", "externalPoseNoiseScale", "float", "1"},
    {"odometry", "rollingShutterCorrection", "bool", "true"},
    {"odometry", "findPoseDlsRefinement", "bool", "true"},
    {"odometry", "findPoseAlignmentRefinement", "bool", "true"},
    {"odometry", "useAltitude", "bool", "false"},
    {"odometry", "altitudeStd", "double", "0.01"},
    {"odometry", "relativeAltitude", "bool", "false"},
    {"odometry", "useVps", "bool", "false"},
    {"odometry", "vpsUpdateNoiseStd", "double", "0.05"},
    {"odometry", "vpsNoiseStd", "double", "20"},
    {"odometry", "vpsGateGrowth", "double", "1.03"},
    {"odometry", "vpsCameraIndex", "int", "0"},
    {"odometry", "farStereoAsMono", "bool", "false"},
    {"odometry", "farStereoDistance", "float", "20"},
    {"odometry", "visualizationOrientation", "int", "0"},
    {"odometry", "replayStrictConsecutiveCheck", "bool", "false"},
    {"odometry", "replaySkipSeconds", "double", "0"},
    {"odometry", "pauseData", "string", "empty text"},
    {"odometry", "skipFirstFrames", "unsigned", "0"},
    {"odometry", "usePerCameraTimeShift", "bool", "false"},
    {"odometry", "outputInCameraFrame", "bool", "false"},
    {"odometry", "outputJsonExtras", "bool", "false"},
    {"odometry", "outputJsonPoseTrail", "bool", "false"},
    {"odometry", "outputQueueSize", "unsigned", "30"},
    {"odometry", "mapperOutputQueueSize", "unsigned", "4"},
    {"odometry", "dropOldestOutputs", "bool", "true"},
    {"odometry", "separateOutputThreads", "bool", "false"},
    {"odometry", "cpuAffinity", "string", "empty text"},
    {"odometry", "replayRepeatCount", "int", "1"},
    {"odometry", "replayPreloadVideo", "bool", "false"},
    {"odometry", "imagePreprocessing", "bool", "false"},
    {"odometry", "visualUpdateStatistics", "bool", "false"},
    {"odometry", "timingStatistics", "bool", "false"},
    {"odometry", "timingPerIteration", "bool", "false"},
    {"odometry", "videoEncoderOptions", "string", "\"libx264 -crf 15\""},
    {"odometry", "videoExtension", "string", "\"mkv\""},
    {"odometry", "recordRawStreams", "bool", "false"},
    {"odometry", "videoEncoderStallSeconds", "double", "2"},
    {"odometry", "aeEnabled", "bool", "false"},
    {"odometry", "aeWaitForSettle", "bool", "true"},
    {"odometry", "aeTargetBrightness", "unsigned", "127"},
    {"odometry", "aeTolerance", "unsigned", "10"},
    {"odometry", "aeIntegralTime", "float", "5"},
    {"odometry", "aeMinInterval", "float", "0.15"},
    {"odometry", "aeStride", "unsigned", "5"},
    {"odometry", "aeMargin", "unsigned", "10"},
    {"odometry", "aeDampingFactor", "float", "1"},
    {"odometry", "aeMinExposureTime", "unsigned", "1000"},
    {"odometry", "aeMaxExposureTime", "unsigned", "30000"},
    {"odometry", "aeMinSensitivity", "unsigned", "100"},
    {"odometry", "aeMaxSensitivity", "unsigned", "800"},
    {"tracker", "visualStationarityMaxAngle", "double", "0.2"},
    {"tracker", "visualStationarityMinTrackRatio", "float", "0.15"},
    {"tracker", "visualStationarityMinStillRatio", "float", "0.9"},
    {"tracker", "useDirectImageInput", "bool", "true"},
    {"tracker", "opticalFlowUsePrediction", "bool", "true"},
    {"tracker", "usePredictedTrackingPose", "bool", "false"},
    {"tracker", "independentSecondCameraTracking", "bool", "false"},
    {"tracker", "predictionDepth", "double", "3.0"},
    {"tracker", "preferStereoTracks", "bool", "true"},
    {"tracker", "allowLateStereoMatch", "bool", "false"},
    {"tracker", "acceptLateStereoMatch", "bool", "false"},
    {"tracker", "maxMonoTrackRatio", "float", "0.25"},
    {"tracker", "cameraOverlapDistance", "float", "50.0"},
    {"tracker", "cameraOverlapMode", "enum, 4 names", "0"},
    {"tracker", "cameraOverlapRatio", "float", "-1.0"},
    {"tracker", "stereoEpipolarMaxDistance", "float", "5.0"},
    {"tracker", "targetFrameRate", "double", "-1.0"},
    {"tracker", "replayFrameStride", "int", "-1"},
    {"tracker", "replayFrameSubsample", "int", "-1"},
    {"tracker", "useFisheyeModel", "bool", "false"},
    {"tracker", "cameraFieldOfView", "float", "140.0"},
    {"tracker", "maxTracks", "int", "200"},
    {"tracker", "monoRansacEnabled", "bool", "true"},
    {"tracker", "essentialRansacMaxIterations", "int", "75"},
    {"tracker", "rotationRansacThreshold", "float", "0.1"},
    {"tracker", "rotationRansacIterations", "int", "100"},
    {"tracker", "rotationOnlyInlierRatio", "double", "0.9"},
    {"tracker", "rotationPreferenceRatio", "double", "0.9"},
    {"tracker", "twoViewMaxErrorPixels", "double", "4.0"},
    {"tracker", "essentialRansacThreshold", "double", "0.005"},
    {"tracker", "essentialRansacConfidence", "double", "0.999"},
    {"tracker", "ransacMinInlierRatio", "double", "0.1"},
    {"tracker", "useFivePointRansac", "bool", "true"},
    {"tracker", "relativePoseRansacThreshold", "double", "0.00005"},
    {"tracker", "relativePoseRansacFailureProbability", "double", "0.0001"},
    {"tracker", "relativePoseRansacMaxIterations", "int", "75"},
    {"tracker", "relativePoseRansacMinIterations", "int", "50"},
    {"tracker", "relativePoseRansacUseMle", "bool", "true"},
    {"tracker", "stereoPoseRansacEnabled", "bool", "true"},
    {"tracker", "stereoPoseRansacThreshold", "double", "0.0001"},
    {"tracker", "stereoPoseRansacFailureProbability", "double", "0.0001"},
    {"tracker", "stereoPoseRansacMaxIterations", "int", "500"},
    {"tracker", "stereoPoseRansacMinIterations", "int", "50"},
    {"tracker", "stereoPoseRansacUseMle", "bool", "true"},
    {"tracker", "uprightRansacEnabled", "bool", "false"},
    {"tracker", "uprightRansacThreshold", "double", "0.0001"},
    {"tracker", "uprightRansacFailureProbability", "double", "0.0001"},
    {"tracker", "uprightRansacMaxIterations", "int", "500"},
    {"tracker", "uprightRansacMinIterations", "int", "50"},
    {"tracker", "uprightRansacUseMle", "bool", "true"},
    {"tracker", "ransacSeed", "int", "4649"},
    {"tracker", "minFeatureDistance", "double", "0.0667"},
    {"tracker", "trackExclusionAreas", "list of double", "one element: 0.0"},
    {"tracker", "featureDetector", "string", "\"FAST\""},
    {"tracker", "cornerSelectionMode", "enum, 3 names", "0"},
    {"tracker", "detectorGridWidth", "int", "50"},
    {"tracker", "detectorGridHeight", "int", "50"},
    {"tracker", "detectorResponseThreshold", "float", "0.06"},
    {"tracker", "detectorSuppressionRadius", "float", "5.0"},
    {"tracker", "detectorMinEigenvalue", "float", "0.001"},
    {"tracker", "detectorBlockSize", "int", "7"},
    {"tracker", "detectorPyramidLevels", "int", "4"},
    {"tracker", "detectorMaxCornersPerCell", "int", "50"},
    {"tracker", "detectorNonMaxSuppression", "bool", "true"},
    {"tracker", "detectorEdgeThreshold", "float", "0.05"},
    {"tracker", "detectorEpsilon", "float", "0.00001"},
    {"tracker", "detectorHarrisK", "float", "0.04"},
    {"tracker", "fastThreshold", "int", "10"},
    {"tracker", "gfttQualityLevel", "double", "0.01"},
    {"tracker", "gfttMinDistance", "double", "50.0"},
    {"tracker", "gfttBlockSize", "int", "3"},
    {"tracker", "gfttHarrisK", "double", "0.04"},
    {"tracker", "subPixelMinImprovement", "float", "0.001"},
    {"tracker", "subPixelMaxIterations", "int", "20"},
    {"tracker", "subPixelWindowSize", "int", "7"},
    {"tracker", "subPixelEpsilon", "double", "0.03"},
    {"tracker", "opticalFlowPyramidLevels", "int", "3"},
    {"tracker", "opticalFlowWindowSize", "int", "11"},
    {"tracker", "opticalFlowMaxIterations", "int", "20"},
    {"tracker", "opticalFlowEpsilon", "double", "0.03"},
    {"tracker", "opticalFlowMinEigenThreshold", "double", "0.001"},
    {"tracker", "useStereo", "bool", "true"},
    {"tracker", "monoTrackScoreFactor", "float", "0.05"},
    {"tracker", "depthWeightedScoring", "bool", "false"},
    {"tracker", "trackingAreaRatio", "double", "1.0"},
    {"tracker", "useRectification", "bool", "false"},
    {"tracker", "rectifiedFocalLengthScale", "float", "1.0"},
    {"tracker", "rectifiedImageWidth", "int", "0"},
    {"tracker", "rectifiedPrincipalPointOffsetX", "float", "0.0"},
    {"tracker", "rectifiedPrincipalPointOffsetY", "float", "0.0"},
    {"tracker", "rectifyToCylindrical", "bool", "false"},
    {"tracker", "stereoDepthForTracks", "bool", "false"},
    {"tracker", "keyframeStereoDepth", "bool", "false"},
    {"tracker", "computeStereoPointCloud", "bool", "false"},
    {"tracker", "pointCloudEveryFrame", "bool", "false"},
    {"tracker", "pointCloudNormalsEnabled", "bool", "false"},
    {"tracker", "pointCloudNormalRadius", "int", "1"},
    {"tracker", "pointCloudNormalMaxDistance", "float", "0.1"},
    {"tracker", "inputsRectified", "bool", "false"},
    {"tracker", "stereoPointCloudStride", "unsigned", "5"},
    {"tracker", "stereoPointCloudMinDepth", "float", "0.2"},
    {"tracker", "stereoPointCloudMaxDepth", "float", "20.0"},
    {"tracker", "duplicateFrameCheck", "bool", "true"},
    {"tracker", "duplicateFrameThreshold", "double", "0.1"},
    {"tracker", "descriptorMaxFeatures", "int", "400"},
    {"tracker", "maxDescriptorTrackCountByAge", "int", "400"},
    {"tracker", "descriptorMatchPositionWeight", "float", "0.005"},
    {"tracker", "descriptorMatchScaleWeight", "float", "0.1"},
    {"tracker", "descriptorBucketSize", "float", "0.1"},
    {"tracker", "descriptorCameraCount", "int", "0"},
    {"tracker", "descriptorCullingBucketSize", "float", "0.2"},
    {"tracker", "useOrbDescriptors", "bool", "false"},
    {"tracker", "useFreakDescriptors", "bool", "false"},
    {"tracker", "useRecordedFreakFeatures", "bool", "false"},
    {"tracker", "opticalFlowVisualization", "enum, 4 names", "0"},
    {"tracker", "stereoMatchingVisualization", "enum, 4 names", "0"},
    {"tracker", "useDetectionMasks", "bool", "false"},
    {"tracker", "trackStatistics", "bool", "false"},
    {"tracker", "replayReadImages", "bool", "true"},
    {"tracker", "trackerExperimentalMode", "bool", "false"},
    {"tracker", "replayVideoFilter", "string", "empty"},
    {"tracker", "replayVideoReadAhead", "bool", "true"},
    {"tracker", "replayGrayFrames", "bool", "false"},
    {"tracker", "replayMatchStereoIntensities", "bool", "false"},
    {"tracker", "replayIntensityMatching", "double", "0.0"},
    {"tracker", "imageProcessingThreads", "int", "2"},
    {"tracker", "trackerTimingStatistics", "bool", "false"},
    {"tracker", "targetFrameWidth", "list of int", "one element: -1"},
    {"tracker", "secondCameraUpsideDown", "bool", "false"},
    {"tracker", "trackerDebugObserver", "bool", "false"},
    {"slam", "useSlam", "bool", "false"},
    {"slam", "slamThread", "bool", "true"},
    {"slam", "keyframeCandidateInterval", "uint32", "8"},
    {"slam", "maxQueuedSlamInputs", "uint32", "4"},
    {"slam", "delayFrames", "uint32", "8"},
    {"slam", "keyFrameSelectionStride", "uint32", "1"},
    {"slam", "waitForResultsFrames", "uint32", "4"},
    {"slam", "blockingSlamResults", "bool", "false"},
    {"slam", "maxPendingSlamFrames", "uint32", "0"},
    {"slam", "retainInputImages", "bool", "false"},
    {"slam", "fixKeyFrameHeight", "bool", "false"},
    {"slam", "denseReconstruction", "bool", "false"},
    {"slam", "meshVoxelSize", "float", "0.05"},
    {"slam", "meshMinDistance", "float", "0.5"},
    {"slam", "meshMaxDistance", "float", "4.0"},
    {"slam", "freeSpaceSampleCount", "uint32", "5"},
    {"slam", "insideSampleCount", "uint32", "2"},
    {"slam", "randomSampleSpacing", "bool", "false"},
    {"slam", "minCellSamples", "uint32", "10"},
    {"slam", "splitCellSamples", "uint32", "50"},
    {"slam", "truncationFactor", "float", "1.3"},
    {"slam", "freeSpaceFraction", "float", "0.5"},
    {"slam", "meshSurfaceOffset", "float", "0.03"},
    {"slam", "minFaceScore", "float", "-1.0"},
    {"slam", "coloredPointsOnly", "bool", "false"},
    {"slam", "meshTextures", "bool", "false"},
    {"slam", "blendTextures", "bool", "true"},
    {"slam", "meshLimitCellSize", "bool", "false"},
    {"slam", "meshMaxCellSizeFactor", "float", "8.0"},
    {"slam", "meshChartScale", "float", "0.5"},
    {"slam", "meshTextureMaxSize", "uint32", "8192"},
    {"slam", "meshOutputPath", "string", "empty"},
    {"slam", "useNextGenBackEnd", "bool", "false"},
    {"slam", "disableOdometryConstraints", "bool", "false"},
    {"slam", "maxKeyFrames", "uint32", "200"},
    {"slam", "fixedMap", "bool", "false"},
    {"slam", "slamFeedback", "bool", "false"},
    {"slam", "slamFeedbackIterations", "int32", "10"},
    {"slam", "mapCullingKeyFrameAge", "int32", "3"},
    {"slam", "minMapPointObservations", "int32", "2"},
    {"slam", "slamFeedbackMode", "enum (int32)", "2"},
    {"slam", "slamFeedbackPixelStd", "float", "8.0"},
    {"slam", "slamFeedbackPixelLimit", "float", "8.0"},
    {"slam", "slamFeedbackPoseNoise", "float", "0.00001"},
    {"slam", "slamPoseUpdateOrientation", "bool", "true"},
    {"slam", "slamRelativePoses", "bool", "true"},
    {"slam", "slamAbsolutePoseUpdate", "bool", "false"},
    {"slam", "useSecondCamera", "bool", "false"},
    {"slam", "optimizeCameraPositions", "bool", "false"},
    {"slam", "optimizeCameraOrientations", "bool", "false"},
    {"slam", "optimizeCameraIntrinsics", "bool", "false"},
    {"slam", "useAlternativeOptimizer", "bool", "false"},
    {"slam", "optimizerMaxIterations", "uint32", "50"},
    {"slam", "optimizerLogging", "bool", "false"},
    {"slam", "optimizerInitialDamping", "float", "0.01"},
    {"slam", "optimizerThreads", "uint32", "1"},
    {"slam", "optimizerSparseSolver", "bool", "false"},
    {"slam", "optimizerFunctionTolerance", "float", "0.000001"},
    {"slam", "slamCameraModel", "enum (int32)", "0"},
    {"slam", "optimizerJacobiScaling", "bool", "true"},
    {"slam", "optimizerGradientTolerance", "float", "0.00000001"},
    {"slam", "optimizerParameterTolerance", "float", "0.000001"},
    {"slam", "stereoBaselineScale", "float", "1.0"},
    {"slam", "robustWeightPriorVariance", "float", "0.001"},
    {"slam", "huberLossScale", "float", "1.5"},
    {"slam", "slamVisualNoise", "float", "0.012"},
    {"slam", "reprojectionOutlierThreshold", "float", "2.0"},
    {"slam", "priorWeightStd", "float", "10.0"},
    {"slam", "localBundleAdjustmentEnabled", "bool", "false"},
    {"slam", "localBundleAdjustmentKeyFrames", "uint32", "8"},
    {"slam", "localBundleAdjustmentFixedKeyFrames", "uint32", "20"},
    {"slam", "localBundleAdjustmentMargin", "uint32", "0"},
    {"slam", "maxBundleAdjustmentMapPoints", "uint32", "1000"},
    {"slam", "observingKeyFrameCount", "uint32", "2"},
    {"slam", "cameraRefinementMinKeyFrames", "uint32", "10"},
    {"slam", "minBundleAdjustmentKeyFrames", "uint32", "1"},
    {"slam", "globalBundleAdjustmentOnLoopClosure", "bool", "false"},
    {"slam", "finalGlobalBundleAdjustment", "bool", "false"},
    {"slam", "finalOptimizationRounds", "int32", "1"},
    {"slam", "localBundleAdjustmentAll", "bool", "false"},
    {"slam", "gravityPriorStd", "float", "0.01"},
    {"slam", "poseGraphOrientationScale", "float", "0.1"},
    {"slam", "poseGraphPositionScale", "float", "0.25"},
    {"slam", "useVioAbsolutePrior", "bool", "true"},
    {"slam", "vioPriorOnNewestKeyFrameOnly", "bool", "false"},
    {"slam", "vioAbsolutePriorPositionStd", "float", "0.02"},
    {"slam", "vioAbsolutePriorOrientationStd", "float", "0.002"},
    {"slam", "slamCorrectionBlend", "float", "0.01"},
    {"slam", "useAbsolutePosePrior", "bool", "false"},
    {"slam", "externalPoseCovariance", "bool", "true"},
    {"slam", "absolutePosePriorPositionScale", "float", "1.0"},
    {"slam", "absolutePosePriorOrientationScale", "float", "1.0"},
    {"slam", "absolutePosePriorIgnoreAltitude", "bool", "false"},
    {"slam", "absolutePriorMinSpan", "double", "30.0"},
    {"slam", "keyFrameRedundancyDistance", "float", "0.15"},
    {"slam", "keyFrameDecisionByMotion", "bool", "false"},
    {"slam", "keyFrameMinMotion", "float", "0.01"},
    {"slam", "keyFrameRedundancyAngle", "float", "30.0"},
    {"slam", "keyFrameRedundantPointRatio", "float", "0.6"},
    {"slam", "triangulationMaxError", "double", "0.01"},
    {"slam", "stereoFlowPrediction", "bool", "false"},
    {"slam", "minMapPoints", "uint32", "10"},
    {"slam", "minPoseInliers", "uint32", "10"},
    {"slam", "minLocalMapMatches", "uint32", "50"},
    {"slam", "maxRelocalizationFailures", "uint32", "3"},
    {"slam", "trackLocalMap", "bool", "true"},
    {"slam", "loopClosureEnabled", "bool", "true"},
    {"slam", "minLocalMapMatchesAfterRelocalization", "uint32", "10"},
    {"slam", "minLoopClosureInliers", "uint32", "75"},
    {"slam", "minLoopClosureMatches", "uint32", "75"},
    {"slam", "minLoopClosureKeyFrameGap", "uint32", "5"},
    {"slam", "minLoopClosureReprojectionMatches", "uint32", "15"},
    {"slam", "reRecognitionMaxCandidates", "uint32", "500"},
    {"slam", "loopClosureNeighbors", "uint32", "6"},
    {"slam", "minLoopClosureLinks", "uint32", "3"},
    {"slam", "reprojectionSearchRatio", "float", "0.2"},
    {"slam", "loopClosureStrictVerification", "bool", "false"},
    {"slam", "loopClosureRansacAngle", "float", "1.0"},
    {"slam", "reprojectionSearchAngle", "float", "2.0"},
    {"slam", "loopClosureSearchInterval", "uint32", "2"},
    {"slam", "mapReorientationKeyFrames", "uint32", "20"},
    {"slam", "mapReorientationParameter", "float", "0.0"},
    {"slam", "addLoopClosureLinks", "bool", "true"},
    {"slam", "linkInformationScale", "float", "3.0"},
    {"slam", "poseGraphOutlierThreshold", "float", "15.0"},
    {"slam", "loopClosureOutlierThreshold", "float", "3.0"},
    {"slam", "odometryLinkScale", "float", "1.0"},
    {"slam", "loopClosureLinkScale", "float", "1.0"},
    {"slam", "orbFeatureCount", "uint32", "500"},
    {"slam", "orbPyramidLevels", "uint32", "8"},
    {"slam", "orbScaleFactor", "float", "1.2"},
    {"slam", "orbMinDistance", "float", "0.023"},
    {"slam", "trackDescriptorRadius", "float", "-1.0"},
    {"slam", "orbMergeRadius", "float", "-1.0"},
    {"slam", "matchNonStereoKeyPoints", "bool", "false"},
    {"slam", "useLandmarks", "bool", "false"},
    {"slam", "minLandmarkObservations", "uint32", "3"},
    {"slam", "minLandmarkKeyFrames", "uint32", "10"},
    {"slam", "visualKeyFrameStage", "bool", "true"},
    {"slam", "aprilTagEnabled", "bool", "false"},
    {"slam", "aprilTagPath", "string", "empty"},
    {"slam", "aprilTagCornerStd", "double", "0.01"},
    {"slam", "aprilTagId", "int32", "-1"},
    {"slam", "aprilTagSize", "float", "-1.0"},
    {"slam", "aprilTagFamily", "string", "\"tagStandard41h12\""},
    {"slam", "icpEnabled", "bool", "false"},
    {"slam", "icpMinPoints", "uint32", "100"},
    {"slam", "icpMaxTranslation", "float", "0.35"},
    {"slam", "icpMaxRotation", "float", "0.78"},
    {"slam", "icpPointToPlane", "bool", "true"},
    {"slam", "icpVioFourDof", "bool", "true"},
    {"slam", "icpVoxelSize", "float", "0.1"},
    {"slam", "icpMaxDistance", "float", "0.15"},
    {"slam", "icpMaxCorrespondenceAngle", "float", "0.78"},
    {"slam", "icpTrimRatio", "float", "0.85"},
    {"slam", "icpMaxIterations", "int32", "20"},
    {"slam", "icpMinDiffTranslation", "float", "0.001"},
    {"slam", "icpMinDiffRotation", "float", "0.001"},
    {"slam", "icpCachePointClouds", "bool", "true"},
    {"slam", "icpComputeNormals", "bool", "false"},
    {"slam", "icpNormalsKnn", "int32", "7"},
    {"slam", "icpNormalsMaxDistance", "float", "0.1"},
    {"slam", "icpSpectralDecomposition", "bool", "false"},
    {"slam", "icpRefineVio", "bool", "true"},
    {"slam", "icpVioMinOverlap", "float", "0.3"},
    {"slam", "icpVioMinEigenRatio", "float", "0.1"},
    {"slam", "icpVioKeyFrames", "int32", "10"},
    {"slam", "icpRefineLoopClosure", "bool", "true"},
    {"slam", "icpLoopClosureMinOverlap", "float", "0.3"},
    {"slam", "icpLoopClosureMinEigenRatio", "float", "0.1"},
    {"slam", "icpLoopClosureKeyFrames", "int32", "10"},
    {"slam", "icpProximityDetection", "bool", "false"},
    {"slam", "icpProximityMinOverlap", "float", "0.4"},
    {"slam", "icpProximityMinEigenRatio", "float", "0.25"},
    {"slam", "icpProximityRadius", "float", "3.0"},
    {"slam", "icpProximityKeyFrames", "int32", "10"},
    {"slam", "icpProximityMaxCandidates", "int32", "30"},
    {"slam", "icpDumpStats", "bool", "false"},
    {"slam", "finalMultiwayRegistration", "bool", "false"},
    {"slam", "multiwayRegistrationOnLoopClosure", "bool", "false"},
    {"slam", "multiwayGroupSize", "uint32", "10"},
    {"slam", "multiwayMinOverlap", "float", "0.15"},
    {"slam", "multiwayMinEigenRatio", "float", "0.25"},
    {"slam", "multiwayMaxDistance", "float", "3.0"},
    {"slam", "mapSavePath", "string", "empty"},
    {"slam", "mapLoadPath", "string", "empty"},
    {"slam", "keyFrameTrajectoryPath", "string", "empty"},
    {"slam", "outputAllKeyFramePoses", "bool", "false"},
    {"slam", "slamDebugChecks", "bool", "false"},
    {"slam", "slamVerbose", "bool", "false"},
};

// Enumerations: number of accepted names.
const std::map<std::string, size_t> kEnumCounts = {
    {"trackScoringMethod", 3},       {"trackFrameSelection", 3},         {"cameraOverlapMode", 4},
    {"cornerSelectionMode", 3},      {"opticalFlowVisualization", 4},    {"stereoMatchingVisualization", 4},
    {"slamFeedbackMode", 7},         {"slamCameraModel", 3},
};

// Reduces the table wordings to one spelling per type, the spelling that both declaredKeys() and
// cppTypeName use. A new wording in a table needs a case here, unless it already is the canonical
// spelling.
std::string canonicalType(const std::string &t) {
    if (t == "int32") return "int";
    if (t == "uint32") return "unsigned";
    // Prefix test: rfind with start position 0 can match only at the beginning of the text. "enum,
    // 4 names", "enum (int32)" and "enumeration (3 names)" therefore all become "enum", whatever
    // follows the first four letters.
    if (t.rfind("enum", 0) == 0) return "enum";
    // The bracketed list spellings have to match the strings returned by cppTypeName character for
    // character, since the two results are compared as plain text.
    if (t == "list of int") return "list<int>";
    if (t == "list of double") return "list<double>";
    if (t == "list of string") return "list<string>";
    // Wordings that are already canonical, such as "bool", "float" or "string", pass through. So
    // does an unknown wording, which then matches no C++ type name and shows up as a failed
    // comparison instead of being accepted silently.
    return t;
}

// The single element of "one entry, \"none\"", "one value, 0", "one element: -1".
std::string listElement(const std::string &text) {
    // Quoted elements are handled first, because a string element may itself contain spaces,
    // commas or colons, which the unquoted path below would treat as separators.
    auto quote = text.find('"');
    // Takes the text between the first and the last quote. For "one entry, "none"" the quotes sit
    // at positions 11 and 16, so the result starts at 12 and is 16 - 11 - 1 = 4 characters long:
    // none.
    if (quote != std::string::npos) return text.substr(quote + 1, text.rfind('"') - quote - 1);
    // Keeps what follows the last space, comma or colon: "one value, 0" gives "0" and "one
    // element: -1" gives "-1". With no separator present, find_last_of returns npos, adding 1
    // wraps it to 0, and the whole text is returned.
    return text.substr(text.find_last_of(" ,:") + 1);
}

// Turns the default wording into the bare literal that expectValue can parse. List phrases match
// none of the cases and come back unchanged, because their element is cut out later, once the
// field type is known to be a list.
std::string scalarText(const std::string &text) {
    // The whole text has to match, so this wording is reserved for the empty string. A string
    // default that really was the word empty would have to be written with quotes in the table to
    // reach the quote case below.
    if (text == "empty" || text == "empty text") return "";
    // Drops the nine characters of "position " so that "position 1" becomes "1". Enumeration
    // fields are held as int, and the remaining number is compared as the zero-based index of the
    // name.
    if (text.rfind("position ", 0) == 0) return text.substr(9);
    // Strips one character from each end, turning the quoted FAST into FAST and leaving inner
    // spaces alone, as in libx264 -crf 15. The size test comes first because front() must not be
    // called on an empty string and because size() - 2 would wrap around for shorter text.
    if (text.size() >= 2 && text.front() == '"') return text.substr(1, text.size() - 2);
    // Numbers, true, false and list phrases arrive here and are returned as written.
    return text;
}

// Chooses the parser from the static type of the field, not from the type column, so the default
// is read the way the field stores it. Only the matching branch is instantiated, which lets one
// body use value[0] for lists and direct comparison for scalars. It returns void because the
// ASSERT macros leave the function with a plain return; that ends this check but not the caller.
template <class T> void expectValue(const std::string &name, const T &value, const std::string &text) {
    if constexpr (std::is_same_v<T, bool>) {
        // Without this check any wording other than "true", a misspelled one for instance, would
        // be read as false by the next line and would agree with a field that defaults to false.
        ASSERT_TRUE(text == "true" || text == "false") << name;
        // After the check above the text is one of two words, so comparing it with "true" gives
        // the expected boolean directly.
        EXPECT_EQ(value, text == "true") << name;
    } else if constexpr (std::is_same_v<T, int>) {
        // Integer rows must be plain decimal digits with an optional sign. stoi stops at the first
        // character that does not fit, so "1e6" would be read as 1, and it throws when the text
        // does not start with a number.
        EXPECT_EQ(value, std::stoi(text)) << name;
    } else if constexpr (std::is_same_v<T, unsigned int>) {
        // stoul returns unsigned long, which is wider than the field on some platforms. The cast
        // gives both sides the same type, and the values in the tables, 30000 at the largest, fit
        // without wrapping.
        EXPECT_EQ(value, static_cast<unsigned int>(std::stoul(text))) << name;
    } else if constexpr (std::is_same_v<T, float>) {
        // The nearest single-precision value of the decimal, not a rounded double.
        EXPECT_EQ(value, std::strtof(text.c_str(), nullptr)) << name;
    } else if constexpr (std::is_same_v<T, double>) {
        // Exact equality is intended. Parsing "1e-8" gives the same double as the literal 1e-8 in
        // source code, so no tolerance is needed, and a default that had passed through float
        // would be caught: 0.01f widened to double is not equal to 0.01.
        EXPECT_EQ(value, std::strtod(text.c_str(), nullptr)) << name;
    } else if constexpr (std::is_same_v<T, std::string>) {
        // Compares the text as it stands, because scalarText has already removed the quotes or
        // turned the "empty" wording into an empty string.
        EXPECT_EQ(value, text) << name;
    } else {
        // Has to stop here on failure, since value[0] on an empty vector is undefined. It also
        // fixes a rule for the tables: a list default has exactly one element, and a longer
        // default list could not be expressed in the present wording.
        ASSERT_EQ(value.size(), 1u) << name;
        // Recurses with the element type, so a list of double reuses the double branch with its
        // exact comparison. For initialGyroscopeBias the text "one value, 0" is cut to "0" and
        // compared with the first element.
        expectValue(name, value[0], listElement(text));
    }
}

// Names the C++ type of a field in canonical spelling, so the real member type can be compared
// with the table. The reflection's own type string is checked separately, which means a field
// whose declared type and described type drift apart is noticed.
template <class T> std::string cppTypeName() {
    if constexpr (std::is_same_v<T, bool>) return "bool";
    if constexpr (std::is_same_v<T, int>) return "int";
    // Gives the short name "unsigned" for unsigned int, matching what canonicalType makes of
    // "uint32".
    if constexpr (std::is_same_v<T, unsigned int>) return "unsigned";
    if constexpr (std::is_same_v<T, float>) return "float";
    if constexpr (std::is_same_v<T, double>) return "double";
    if constexpr (std::is_same_v<T, std::string>) return "string";
    // Each list type is listed by its full vector type. A list with another element type needs a
    // line here, a matching case in canonicalType and a scalar branch in expectValue.
    if constexpr (std::is_same_v<T, std::vector<int>>) return "list<int>";
    if constexpr (std::is_same_v<T, std::vector<double>>) return "list<double>";
    if constexpr (std::is_same_v<T, std::vector<std::string>>) return "list<string>";
    // Fallback for a type not listed above. No table wording is reduced to "?", so an unexpected
    // member type fails the comparison at run time with the key's name in the trace, instead of
    // breaking the build.
    return "?";
}

// Compares three sources row by row: the hand-written table, the list from declaredKeys() and the
// fields visited by forEachParameter on a default-constructed object. All three must have the same
// order, since a single index is used for the table and for declaredKeys().
TEST(ParameterDefaults, EveryDeclaredKeyHasTheTableTypeAndDefault) {
    // Left untouched after construction, so what the walk reads are the defaults.
    odometry::Parameters parameters;
    const auto &info = velmora_codegen_reflection::declaredKeys();
    const size_t expectedCount = sizeof(kExpectedKeys) / sizeof(kExpectedKeys[0]);
    // Pins the length of the hand-written table itself. Adding or removing a key means changing
    // this number and the matching per-part total further down, which keeps an accidental deletion
    // of a row from passing unnoticed.
    ASSERT_EQ(expectedCount, 516u);
    // Needed before the walk: the lambda indexes info with the same counter as the table but
    // checks that counter only against expectedCount, so equal sizes keep both accesses in range.
    ASSERT_EQ(info.size(), expectedCount);

    // Position shared by the table and declaredKeys(). The lambda captures it by reference and
    // advances it once for each field it finishes.
    size_t index = 0;
    std::map<std::string, int> perPart;
    // The generic lambda is instantiated once per field type, with T being the member type without
    // reference or const. An ASSERT inside it returns from the lambda only, so the walk goes on to
    // the next field. After such an early return index is not advanced, and the following fields
    // are compared with the same row, so the first reported failure is the one to look at.
    velmora_codegen_reflection::forEachParameter(parameters, [&](const char *part, const char *name, auto &field) {
        using T = std::decay_t<decltype(field)>;
        // Guards the array access below if the walk visits more fields than there are rows. The
        // opposite case, too few fields, is caught by comparing index with the count after the
        // walk.
        ASSERT_LT(index, expectedCount);
        const ExpectedKey &expected = kExpectedKeys[index];
        // Adds the row's key to each failure message raised during this call, including those from
        // expectValue.
        SCOPED_TRACE(expected.name);
        // STREQ compares the characters. EXPECT_EQ on two C strings would compare pointers, which
        // may differ for equal text.
        EXPECT_STREQ(part, expected.part);
        EXPECT_STREQ(name, expected.name);
        // Together with the line above this ties the order of declaredKeys() to the order of the
        // walk, which the later uses of info[index] rely on.
        EXPECT_STREQ(info[index].name, expected.name);
        const std::string type = canonicalType(expected.type);
        // Checks the type text that the reflection reports. The actual C++ type of the member is
        // checked in the branches below.
        EXPECT_EQ(info[index].type, type);
        // Enumerations need their own path: the member is an int, so cppTypeName would say "int"
        // while the canonical table type is "enum".
        if (type == "enum") {
            // The extra parentheses are required, because the preprocessor would otherwise take
            // the comma in the template arguments as a separator between two macro arguments.
            EXPECT_TRUE((std::is_same_v<T, int>));
            // Must come before the at() call below, which throws when the key is absent. A new
            // enumeration key therefore needs an entry in kEnumCounts as well as a table row.
            ASSERT_EQ(kEnumCounts.count(name), 1u);
            // Compares only how many names are accepted. For slamFeedbackMode and slamCameraModel
            // the table row gives no count at all, so the 7 and the 3 in kEnumCounts are the only
            // expectation.
            EXPECT_EQ(info[index].enumNames.size(), kEnumCounts.at(name));
            for (const std::string &value : info[index].enumNames) {
                // Rejects the letters a to z only; digits and underscores are allowed. A name
                // containing a lower-case letter could never equal input that has been upper-cased
                // first.
                for (char c : value) EXPECT_FALSE(c >= 'a' && c <= 'z') << "enumeration names are matched upper-cased";
            }
        } else {
            // Checks the member's real type, so a float field behind a row that says double fails
            // even if its default would compare equal.
            EXPECT_EQ(cppTypeName<T>(), type);
            // Keys of other types must carry no names, so that a non-empty enumNames can be taken
            // as the mark of an enumeration.
            EXPECT_TRUE(info[index].enumNames.empty());
        }
        // Runs for both branches. For trackScoringMethod, "position 1" becomes "1" and is compared
        // with the int member; for a list the phrase passes through scalarText and is cut up
        // inside expectValue.
        expectValue(name, field, scalarText(expected.defaultValue));
        // Counts by the part the walk reports, not by the part in the row, so the totals below
        // describe the generated side. A part seen for the first time starts at 0.
        ++perPart[part];
        ++index;
    });
    // Fails when the walk ended early or when a visit returned before advancing the counter.
    EXPECT_EQ(index, expectedCount);
    // The three totals add up to the full table: 196 + 130 + 190 = 516. They show at once which
    // group gained or lost a key. A group that was never visited reads as 0 here, because
    // operator[] creates the missing entry.
    EXPECT_EQ(perPart["odometry"], 196);
    EXPECT_EQ(perPart["tracker"], 130);
    EXPECT_EQ(perPart["slam"], 190);
}

// Reads members directly by name, without the reflection, so a walk that handed out the wrong
// field could not hide a wrong default here. It also covers verbosity, imuToOutput, imuToGnss and
// lidars, which have no row in kExpectedKeys.
TEST(ParameterDefaults, DefaultsWorthNoting) {
    const odometry::Parameters p;
    EXPECT_EQ(p.verbosity, 1);
    EXPECT_TRUE(p.imuToOutput.isIdentity());
    EXPECT_TRUE(p.imuToGnss.isZero());
    EXPECT_TRUE(p.lidars.empty());
    // The default is a list holding the word none, which is different from an empty list. Code
    // that tests for "no parameter sets" by size alone would see one entry.
    EXPECT_EQ(p.odometry.parameterSets, std::vector<std::string>{"none"});
    // Compared exactly with this decimal. The value is close to the square root of 0.001, but a
    // default computed with sqrt would differ in the later digits and fail, so the literal has to
    // be kept as it is. The next line does the same for a value near the square root of 10.
    EXPECT_EQ(p.odometry.initialOrientationStd, 0.0316227766);
    EXPECT_EQ(p.odometry.initialTrailOrientationStd, 3.16227766);
    EXPECT_EQ(p.odometry.videoEncoderOptions, "libx264 -crf 15");
    EXPECT_EQ(p.odometry.videoExtension, "mkv");
    EXPECT_EQ(p.odometry.maxTriangulationDistance, 1e6);
    EXPECT_EQ(p.tracker.featureDetector, "FAST");
    // One element of 0.0, not an empty vector. The same shape is used for targetFrameWidth below,
    // whose single element is -1.
    EXPECT_EQ(p.tracker.trackExclusionAreas, std::vector<double>{0.0});
    EXPECT_EQ(p.tracker.targetFrameWidth, std::vector<int>{-1});
    EXPECT_EQ(p.slam.aprilTagFamily, "tagStandard41h12");
    // The table gives this default as the number 2, so both tests can pass only while
    // POINTS_STACKED has the value 2. Reordering the enumeration would be noticed here even if the
    // numeric default stayed the same.
    EXPECT_EQ(p.slam.slamFeedbackMode, odometry::SlamFeedbackMode::POINTS_STACKED);
    // Ties the table's "position 1" to a named constant in the same way: SCORE_AND_MOTION has to
    // be the second value, counted from 0.
    EXPECT_EQ(p.odometry.trackScoringMethod, odometry::TrackScoringMethod::SCORE_AND_MOTION);
}

// Keys that configure a declared field under a second spelling: the key,
// then the field (and key) it sets.
const std::pair<std::string, std::string> kExpectedSecondSpellings[] = {
    {"colorDepthPointClouds", "computeStereoPointCloud"},
};

// Compares key and field as pairs and in order, so a second spelling that sets a different field
// fails just as a missing one does. A new second spelling needs an entry in
// kExpectedSecondSpellings.
TEST(ParameterDefaults, SecondSpellingsAreTheTableOnes) {
    const auto &spellings = velmora_codegen_reflection::secondSpellings();
    // Equal sizes are required before the loop, because it is bounded by the generated list while
    // indexing the hand-written array.
    ASSERT_EQ(spellings.size(), std::size(kExpectedSecondSpellings));
    for (std::size_t i = 0; i < spellings.size(); ++i) EXPECT_EQ(spellings[i], kExpectedSecondSpellings[i]);
}

// Puts declared keys, second spellings, option names and option aliases into one map, so a name
// may occur only once across all four groups. A new short alias, for example, must not equal any
// parameter key.
TEST(ParameterDefaults, KeysAreUniqueAndLowerCamelCase) {
    std::map<std::string, int> seen;
    for (const auto &key : velmora_codegen_reflection::declaredKeys()) {
        // The post-increment yields the count before this occurrence: 0 for a new name, 1 for the
        // second use, which fails. The entry is created with 0 on first access, and since EXPECT
        // does not stop the test, every duplicate is reported.
        EXPECT_EQ(seen[key.name]++, 0) << key.name;
        // Looks at the first character only, so an underscore later in a key would not be noticed.
        // An empty name fails as well, because its first character is the terminating zero.
        EXPECT_TRUE(key.name[0] >= 'a' && key.name[0] <= 'z') << key.name;
    }
    // Only the spelling goes into the map. The field name beside it is a declared key and has been
    // counted already, so adding it would report a false duplicate.
    for (const auto &[spelling, field] : velmora_codegen_reflection::secondSpellings()) {
        EXPECT_EQ(seen[spelling]++, 0) << spelling;
        EXPECT_TRUE(spelling[0] >= 'a' && spelling[0] <= 'z') << spelling;
    }
    // Option names are checked for uniqueness only, without the lower-case test applied to the two
    // groups above.
    for (const auto &option : velmora_codegen_reflection::commandLineOptions()) {
        EXPECT_EQ(seen[option.name]++, 0) << option.name;
        // An empty alias means the option has none. Many options share that empty text, so
        // counting it would make the second such option fail as a duplicate.
        if (*option.alias) {
            EXPECT_EQ(seen[option.alias]++, 0) << option.alias;
        }
    }
}

// Checks that copying Parameters, or one part of it, gives separate storage. Both a plain number
// and a vector are changed, because a shared buffer would show up only in the vector.
TEST(ParameterDefaults, CopiesAreIndependent) {
    odometry::Parameters a;
    a.tracker.opticalFlowMaxIterations = 3;
    // Three elements instead of the default one, so the size checked later can come only from this
    // assignment.
    a.odometry.initialGyroscopeBias = {0.1, 0.2, 0.3};
    // The copy is made after a has been changed and before b is, so each later difference in a
    // could come only from a write through b.
    odometry::Parameters b = a;
    b.tracker.opticalFlowMaxIterations = 8;
    // Growing the copy brings it to four elements. If the two objects shared the list, a would
    // report 4 below instead of 3.
    b.odometry.initialGyroscopeBias.push_back(0.4);
    EXPECT_EQ(a.tracker.opticalFlowMaxIterations, 3);
    EXPECT_EQ(a.odometry.initialGyroscopeBias.size(), 3u);
    // Repeats the check for a single part copied out of the whole. The values 3, 8 and 1 all
    // differ, so a failing comparison shows which object's write reached a.
    odometry::TrackerParameters copy = a.tracker;
    copy.opticalFlowMaxIterations = 1;
    EXPECT_EQ(a.tracker.opticalFlowMaxIterations, 3);
}

// One row per command line option. It feeds two comparisons: name, alias, defaultText and help are
// checked against commandLineOptionTable, while type and defaultValue are checked against the
// members of CommandLineOptions.
struct ExpectedOption {
    const char *name;
    // Short form of the option, or an empty text when there is none. It must not be a null
    // pointer, since the test reads its first character to decide whether to count it.
    const char *alias;
    // Uses the same wording as the parameter rows, except that enumerations are written exactly
    // "enumeration", the word the test looks for.
    const char *type;
    // Wording that scalarText and expectValue interpret to get the value of the member, for
    // example "1000.0" for windowResolution.
    const char *defaultValue;
    // The default as the option table spells it, compared as text without interpretation. It can
    // differ from defaultValue for the same option: "1000" beside "1000.0", "{-1}" beside "one
    // element, -1", and NONE beside 0.
    const char *defaultText;
    // Compared in full with the option table, so an edit to a help text there has to be repeated
    // here, down to punctuation and spacing. An empty text is the expected value for options such
    // as showGrid and theme.
    const char *help;
};

const ExpectedOption kExpectedOptions[] = {
    {"inputPath", "i", "string", "empty", "", "input video path"},
    {"outputPath", "o", "string", "empty", "", "VIO output JSONL path. See also `-outputJsonExtras`."},
    {"outputType", "", "string", "empty", "", "extra output for `-outputPath` CSV format. Options: '', 'tail'"},
    {"recordingOnly", "", "bool", "false", "false", "Used with -recordingPath, do not run the VIO"},
    {"recordingPath", "r", "string", "empty", "", "recording JSONL path"},
    {"parametersPath", "", "string", "empty", "", "override parameters.txt"},
    {"calibrationPath", "", "string", "empty", "", "override calibration.json"},
    {"vioThreadMain", "", "bool", "false", "false", "Override vioThread setting"},
    {"openvx", "", "bool", "false", "false", "Use OpenVX tracker frontend"},
    {"displayVideo", "c", "bool", "true", "true", "show video with odometry and/or tracker visualizations"},
    {"displayPose", "p", "bool", "false", "false", "show odometry xy position in a window"},
    {"windowResolution", "", "double", "1000.0", "1000", "max. dimension of the video window. Use 0 to display in algorithm width"},
    {"windowScale", "", "double", "1.0", "1", "Factor to scale all OpenCV visualization windows"},
    {"logLevel", "v", "int", "1", "1", "log level (-2,-1,...,9)"},
    {"stepMode", "step", "bool", "false", "false", "start video playback paused"},
    {"targetFrameWidthUpsample", "width", "list of int", "one element, -1", "{-1}", "algorithm image widths (longer side), allowing upsampling. overrides -targetFrameWidth"},
    {"maxFrames", "frames", "int", "-1", "-1", "process only this many frames"},
    {"useFrameSets", "f", "bool", "false", "false", "Use a new/experimental API for inputting frame data (internal version)"},
    {"useInputFrameSets", "", "bool", "false", "false", "Use a new/experimental API for inputting frame data (public version)"},
    {"depthScaleCorrection", "", "float", "1.0", "1.0", "manipulate depth images by multiplying the depth values with this number"},
    {"displayPlainDebug", "cnone", "bool", "false", "false", "display video with the defaul debug visualizations disabled (saves disabling them one by one)"},
    {"displayCorners", "cc", "bool", "true", "true", "show feature detector corners in -c"},
    {"displayVisualUpdates", "cvu", "bool", "true", "true", "show visual update tracks in -c"},
    {"displayCorrelation", "corr", "bool", "false", "false", "show KF covariance correlation in a window"},
    {"displayCovarianceMagnitude", "magn", "bool", "false", "false", "show KF covariance magnitude in a window"},
    {"displayStereoMatching", "", "bool", "false", "false", "show stereo matching visualization"},
    {"displayStereoDisparity", "", "bool", "false", "false", "show stereo disparity (computed using OpenCV). Requires also -useRectification and -useStereo"},
    {"displayStereoDepth", "", "bool", "false", "false", "show single-frame stereo depth (computed using OpenCV). Requires also -useRectification and -useStereo"},
    {"displayTracks", "", "bool", "false", "false", "show active odometry tracks. requires -c"},
    {"displayTracksAll", "", "bool", "false", "false", "show all odometry tracks. requires -c"},
    {"displayOpticalFlow", "flow", "enumeration", "0", "NONE", "show optical flow. requires -c"},
    {"displayImagePyramid", "pyramid", "bool", "false", "false", "show tracker image pyramid"},
    {"displayCornerMeasure", "", "bool", "false", "false", "show tracker corner measure for each pixel"},
    {"displayStereoEpipolarCurves", "epipolar", "enumeration", "0", "NONE", "show feature location prediction based on epipolar geometry. Requires -useStereo and -c."},
    {"displayFeatureDetectionMask", "", "bool", "false", "false", "show feature detection masks in -c."},
    {"displayOverlap", "", "bool", "false", "false", "show tracker frame overlap areas in -c."},
    {"displayVps", "", "bool", "false", "false", "show VPS points in -c."},
    {"displayPlainVideo", "", "bool", "false", "false", "display video without any debug visualizations"},
    {"cpuAffinityMain", "", "string", "empty", "", "Comma-separated list of integers specifying the CPU cores that may be used by the main binary"},
    {"comment", "", "string", "empty", "", "Metadata: a free form text comment describing this run"},
    {"showGrid", "", "bool", "true", "true", ""},
    {"frameSize", "", "float", "0.2", "0.2", ""},
    {"theme", "", "int", "0", "0", ""},
    {"guiJumpFilterAlpha", "", "double", "0.1", "0.1", ""},
    {"full3dAlign", "", "bool", "false", "false", "Use 3d alignment (Wahba algorithm) instead of rotation around gravity axis."},
    {"visualizeLocalMapTracking", "", "bool", "false", "false", "Visualize SLAM local map tracking result"},
    {"visualizeOrbTriangulation", "", "bool", "false", "false", "Show a visualization window with ORB triangulation (stereo or mono)"},
    {"visualizeReRecognition", "", "bool", "false", "false", "Visualize re-recognition (loop closure search and reprojection)"},
    {"visualizeReprojectionSearch", "", "bool", "false", "false", "Visualize map point search via projection for new keyframes."},
    {"visualizeOrbPyramid", "", "bool", "false", "false", "Visualize ORB image pyramid on keyframe."},
    {"visualizeOrbs", "", "bool", "false", "false", "Visualize raw ORB data on the keyframe"},
    {"visualizeAprilTag", "", "bool", "false", "false", "Visualize april tags on keyframe."},
};

// Works in two passes over the same rows: first the descriptive table entry by entry, then the
// members of a default-constructed CommandLineOptions through the reflection. Both passes need the
// rows in declaration order.
TEST(CommandLineOptionDefaults, RecordAndTableFollowTheOptionTable) {
    const size_t expectedCount = sizeof(kExpectedOptions) / sizeof(kExpectedOptions[0]);
    // Pins the number of hand-written rows, so an option added to both sides still requires a
    // deliberate change here.
    ASSERT_EQ(expectedCount, 52u);
    // Stops the test on a difference in size, because the loop below indexes
    // commandLineOptionTable up to expectedCount.
    ASSERT_EQ(commandLineOptionTable.size(), expectedCount);
    size_t aliases = 0;
    for (size_t i = 0; i < expectedCount; ++i) {
        // In this pass the trace is the only thing that tells which option failed, as the
        // comparisons print just the two differing texts.
        SCOPED_TRACE(kExpectedOptions[i].name);
        EXPECT_EQ(commandLineOptionTable[i].name, kExpectedOptions[i].name);
        EXPECT_EQ(commandLineOptionTable[i].alias, kExpectedOptions[i].alias);
        EXPECT_EQ(commandLineOptionTable[i].defaultText, kExpectedOptions[i].defaultText);
        EXPECT_EQ(commandLineOptionTable[i].help, kExpectedOptions[i].help);
        // Counts the rows whose alias is not empty. The count is taken from the expected rows, so
        // the total below guards this table, while the comparison above covers the generated one.
        if (*kExpectedOptions[i].alias) ++aliases;
    }
    // With 52 options this leaves 34 without a short form.
    EXPECT_EQ(aliases, 18u);

    CommandLineOptions options;
    size_t index = 0;
    // The walk passes only a name and a field; options have no part. As in the parameter test, a
    // failed ASSERT leaves just this call, and index then stays where it was.
    velmora_codegen_reflection::forEachCommandLineOption(options, [&](const char *name, auto &field) {
        using T = std::decay_t<decltype(field)>;
        // Protects the row access when the record has more members than the table has rows.
        ASSERT_LT(index, expectedCount);
        const ExpectedOption &expected = kExpectedOptions[index];
        SCOPED_TRACE(expected.name);
        EXPECT_STREQ(name, expected.name);
        std::string type = expected.type;
        // Handled before canonicalType is called, since that would shorten the word to "enum", a
        // name cppTypeName never returns. The member is expected to be a plain int; the accepted
        // names are compared in the next test.
        if (type == "enumeration") {
            EXPECT_TRUE((std::is_same_v<T, int>));
        } else {
            // For targetFrameWidthUpsample, "list of int" becomes "list<int>", which has to match
            // a std::vector<int> member.
            EXPECT_EQ(cppTypeName<T>(), canonicalType(type));
        }
        // For displayOpticalFlow this compares the int member with 0, the position of NONE, while
        // the text NONE itself was checked in the first pass.
        expectValue(name, field, scalarText(expected.defaultValue));
        ++index;
    });
    // Catches a record with fewer members than the option table has entries.
    EXPECT_EQ(index, expectedCount);
}

// Collects the names of the two display options and of the two matching tracker keys, then
// requires each pair to be identical. Changing the names on one side only would let the same word
// be accepted in one place and not in the other.
TEST(CommandLineOptionDefaults, EnumerationsShareTheTrackerDisplayNames) {
    std::vector<std::string> flow, epipolar, trackerFlow, trackerEpipolar;
    for (const auto &o : velmora_codegen_reflection::commandLineOptions()) {
        // The conversion to std::string makes this a comparison of text instead of pointers. If no
        // option has this name, flow stays empty and the size check below reports it.
        if (std::string(o.name) == "displayOpticalFlow") flow = o.enumNames;
        if (std::string(o.name) == "displayStereoEpipolarCurves") epipolar = o.enumNames;
    }
    for (const auto &k : velmora_codegen_reflection::declaredKeys()) {
        if (std::string(k.name) == "opticalFlowVisualization") trackerFlow = k.enumNames;
        if (std::string(k.name) == "stereoMatchingVisualization") trackerEpipolar = k.enumNames;
    }
    // Both size checks must come before the indexed reads further down, which go up to element 3.
    // The tracker lists need no check of their own, since comparing whole vectors also compares
    // their lengths.
    ASSERT_EQ(flow.size(), 4u);
    ASSERT_EQ(epipolar.size(), 4u);
    EXPECT_EQ(flow, trackerFlow);
    EXPECT_EQ(epipolar, trackerEpipolar);
    // NONE has to stay at position 0, because the options and the tracker keys use 0 as their
    // default.
    EXPECT_EQ(flow[0], "NONE");
    EXPECT_EQ(epipolar[0], "NONE");
    // The two lists agree in the first and last name and differ in the two between. That makes a
    // mix-up visible: if both options had been given the same list, the comparisons at positions 1
    // and 2 would fail.
    EXPECT_EQ(flow[3], epipolar[3]);
    EXPECT_NE(flow[1], epipolar[1]);
    EXPECT_NE(flow[2], epipolar[2]);
}

} // namespace

} // namespace test_parameter_defaults
