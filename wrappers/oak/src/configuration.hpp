#ifndef VELMORA_WRAPPERS_OAK_CONFIGURATION_HPP
#define VELMORA_WRAPPERS_OAK_CONFIGURATION_HPP

// The options of the depth-camera plugin. One record decides which device
// nodes a Pipeline adds to the caller's depthai pipeline, how a session
// reads the device, and the engine configuration text the plugin hands to
// the engine (generateVioConfigurationYaml).
//
// A plain value: copies are independent, except that they share the
// imuToGnss vector (never written through here). The Pipeline takes its own
// copy, so later changes to the caller's record change nothing there.

#include <velmora/types.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace velmora {
namespace daiPlugin {

struct Configuration {
    // Two mono cameras, the left one primary; false: one camera.
    bool useStereo = true;
    // SLAM on; with the feature tracker also the key-frame Script nodes.
    // The Pipeline turns it on when given a mapper callback or an AprilTag
    // file.
    bool useSlam = false;
    // Feature tracking on the device.
    bool useFeatureTracker = true;
    // Lighter VIO settings (the parameter set "fast-vio").
    bool fastVio = false;
    // Rectified images also with one camera.
    bool forceRectified = false;
    // Never rectify; overrides forceRectified and useStereo.
    bool forceUnrectified = false;
    // The colour camera is the tracking camera.
    bool useColor = false;
    // With useStereo: one grey image and depth, no secondary image.
    bool useGrayDepth = false;
    // With SLAM: where the map is saved (.ply, .csv, .pcd or .bin).
    std::string mapSavePath;
    // With SLAM: a saved map (.bin) to localise against, kept fixed.
    std::string mapLoadPath;
    // The engine's auto exposure, with a camera-control input on the device.
    bool useVioAutoExposure = false;
    // AprilTag marker file (JSON); not empty turns SLAM on.
    std::string aprilTagPath;
    bool meshRectification = false;   // deprecated, no effect
    bool depthScaleCorrection = false; // deprecated, no effect
    // The stereo node's extended disparity; with depth, sub-pixel mode is
    // its negation.
    bool extendedDisparity = false;
    // IMU messages of one report each instead of batches.
    bool fastImu = false;
    bool useReaderThread = true; // deprecated, no effect
    // Deprecated: a value other than 0 is only warned about.
    std::uint32_t imuFrequencyHz = 0;
    // Report rates of the raw accelerometer and gyroscope, Hz.
    std::uint32_t accFrequencyHz = 500;
    std::uint32_t gyroFrequencyHz = 400;
    // A USB link slower than SUPER is an error.
    bool ensureSufficientUsbSpeed = true;
    bool silenceUsbWarnings = false;
    // Device queue sizes: the image streams, the depth and feature streams,
    // the IMU stream.
    std::uint32_t monoQueueSize = 8;
    std::uint32_t depthQueueSize = 20;
    std::uint32_t imuQueueSize = 50;
    // With SLAM: every N-th frame is a key-frame candidate; at least 1.
    std::int32_t keyframeCandidateEveryNthFrame = 6;
    // Mono sensor resolution: "400p" (640 x 400) or "800p" (1280 x 800).
    std::string inputResolution = "400p";
    // Handed to the engine builder's recording folder.
    std::string recordingFolder;
    // Only record (with recordingFolder).
    bool recordingOnly = false;
    // Only the IMU nodes; the engine only records.
    bool disableCameras = false;
    // Position of the GNSS antenna in IMU coordinates (metres); empty: none.
    std::shared_ptr<Vector3d> imuToGnss;
    // Further engine parameters, copied into the configuration text as they
    // are (the keys "isRae" and "useRaeBackCameras" are the plugin's own).
    std::map<std::string, std::string> internalParameters;

    // "isRae" is "true" or "True" in internalParameters.
    bool isRae() const;
    // "useRaeBackCameras" is "true" or "True" in internalParameters.
    bool useRaeBackCameras() const;
    // The mono pictures are rectified by the device's stereo node: with two
    // cameras or forceRectified, unless forceUnrectified. The Pipeline builds
    // the device graph and the calibration conversion describes its pictures
    // by this one rule.
    bool rectified() const;

    // The engine configuration text: one "key: value" line per setting the
    // record asks for (see configuration.cpp), the internal parameters in key
    // order, then "parameterSets: [wrapper-base,oak-d,live...]". With all
    // defaults: "parameterSets: [wrapper-base,oak-d,live]\n". Throws a
    // runtime error when SLAM is on and keyframeCandidateEveryNthFrame is
    // below 1.
    std::string generateVioConfigurationYaml() const;
};

} // namespace daiPlugin
} // namespace velmora

#endif
