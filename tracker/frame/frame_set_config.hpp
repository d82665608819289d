#ifndef VELMORA_TRACKER_FRAME_FRAME_SET_CONFIG_HPP
#define VELMORA_TRACKER_FRAME_FRAME_SET_CONFIG_HPP

// One input layout: how many frames a frame set has, which are original
// camera images and which derived copies, which frames the trackers use,
// which carry depth, which pairs see the same scene, and each frame's fixed
// data. Frame sets of one layout share a configuration; configure() fills in
// whatever was not set explicitly and checks each frame set against it.
//
// Frames point into the configuration's frame infos; those never move while
// the configuration lives, also when later frame sets add frames.

#include "tracker/frame/frame_info.hpp"

#include <Eigen/Core>

#include <cstddef>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
struct TrackerParameters;
} // namespace odometry

namespace tracker {

class FrameSet;

// How configure() places overlap rectangles between frames.
enum OverlapMode : int {
    // From the overlap ratio: 0 none, 1 full, positive consecutive stereo
    // pairs, negative estimated from the camera models.
    OVERLAP_FROM_RATIO = 0,
    OVERLAP_NONE = 1,
    // Every pair of frames overlaps fully.
    OVERLAP_FULL = 2,
    // Fixed stereo pairs (0, 1), (2, 3), ...
    OVERLAP_STEREO_PAIRS = 3,
};

class FrameSetConfig {
public:
    // The tracker parameters configure() reads.
    struct Options {
        // Scene distance (metres) of the overlap estimate's probe points;
        // negative: directions only.
        float overlapDistance = 50.0f;
        int overlapMode = OVERLAP_FROM_RATIO;
        // Share of the image width a stereo partner sees; 0 no rectangles,
        // 1 full overlap, negative estimate from the camera models.
        float overlapRatio = -1.0f;
        bool useOrbDescriptors = false;
        bool detectFreakFeatures = false;
        bool useRecordedFreakFeatures = false;

        // The same values from the engine's tracker parameters.
        static Options fromParameters(const odometry::TrackerParameters &tracker);
    };

    // Empty: no frame infos, every flag false, colour and depth index -1,
    // RGB-D and feature-depth index 0, no descriptors.
    static std::unique_ptr<FrameSetConfig> create();
    // Deep copy.
    static std::unique_ptr<FrameSetConfig> clone(const FrameSetConfig &other);

    virtual ~FrameSetConfig();

    virtual void setDerivedFrames(const std::vector<std::size_t> &indices) = 0;
    virtual void setOriginalFrames(const std::vector<std::size_t> &indices) = 0;
    virtual void setDepthSetFrames(const std::vector<std::size_t> &indices) = 0;
    virtual void setColorDepthPair(int colorIndex, int depthIndex) = 0;
    virtual void setRgbdFrameIndex(std::size_t index) = 0;
    virtual void setFeatureDepthFrame(std::size_t index) = 0;
    virtual void setDescriptorFrames(const std::vector<std::size_t> &indices, int kind) = 0;

    // Creates frame infos for new frames (their transform from the frame or
    // else from `imuToCameras`, their rolling shutter from `rollingShutters`),
    // resolves every frame's size, computes overlaps for the new frames,
    // collects role lists, points each frame at its frame info and checks the
    // set against the configuration. Disagreements end the process. A new
    // frame without a transform of its own beyond `imuToCameras`, or an odd
    // number of new frames for fixed stereo pairs, throws std::out_of_range
    // before the configuration changes.
    virtual void configure(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCameras,
        const std::vector<RollingShutter> &rollingShutters, const Options &options) = 0;
    // The same, reading the options from the engine's parameter record.
    void configure(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCameras,
        const std::vector<RollingShutter> &rollingShutters, const odometry::Parameters &parameters);

    // Points each frame of a set at its frame info, changing nothing here:
    // for a set that was configured against an equal configuration (so the
    // set and every frame set sharing this configuration agree). A set with
    // another frame count ends the process.
    virtual void attachFrames(FrameSet &frameSet) const = 0;

    virtual bool equals(const FrameSetConfig &other) const = 0;
    // Called with the previous configuration when the layout keeps changing;
    // nothing to do for this configuration.
    virtual void onConfigChanged(const FrameSetConfig &previous) = 0;

    // Read access for the frame set's role getters and the image layers.
    virtual std::size_t getFrameInfoCount() const = 0;
    // Throws std::out_of_range for an index without a frame info.
    virtual const FrameInfo &getFrameInfo(std::size_t index) const = 0;
    virtual bool hasCameraFrames() const = 0;
    virtual bool hasDerivedFrames() const = 0;
    virtual bool hasOriginalFrames() const = 0;
    virtual bool hasDepthSetFrames() const = 0;
    virtual bool hasImageFrames() const = 0;
    // Lists whose flag is not set are empty.
    virtual const std::vector<std::size_t> &getCameraFrameIndices() const = 0;
    virtual const std::vector<std::size_t> &getDerivedFrameIndices() const = 0;
    virtual const std::vector<std::size_t> &getOriginalFrameIndices() const = 0;
    virtual const std::vector<std::size_t> &getDepthSetFrameIndices() const = 0;
    virtual const std::vector<std::size_t> &getImageFrameIndices() const = 0;
    virtual const std::vector<std::size_t> &getDescriptorFrameIndices() const = 0;
    virtual int getDescriptorKind() const = 0;
    virtual bool hasColorDepthPair() const = 0;
    // -1 until found; an index found without a partner stays stored.
    virtual int getColorFrameIndex() const = 0;
    virtual int getDepthFrameIndex() const = 0;
    virtual bool hasRgbdFrame() const = 0;
    virtual std::size_t getRgbdFrameIndex() const = 0;
    virtual bool hasFeatureDepthFrame() const = 0;
    virtual std::size_t getFeatureDepthFrameIndex() const = 0;
};

} // namespace tracker

#endif
