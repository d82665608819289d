#ifndef VELMORA_TRACKER_FRAME_FRAME_SET_HPP
#define VELMORA_TRACKER_FRAME_FRAME_SET_HPP

// The frames of one time instant with their shared configuration and up to
// two prepared tracker images. Frame sets are pooled and refilled for every input, so every filling
// operation resets all per-input state it owns.

#include "tracker/frame/frame.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velmora {
struct InputFrameSet;
}

namespace odometry {
struct FrameVisualization;
}

namespace tracker {

class DepthFrame;
class FrameSetConfig;
class Image;

// Two frames of a list that see the same scene, with the rectangle of the
// other frame's image that the first one covers.
struct FrameOverlap {
    const Frame *frame = nullptr;
    const Frame *otherFrame = nullptr;
    float xMin = 0;
    float yMin = 0;
    float xMax = 0;
    float yMax = 0;
    std::size_t frameListIndex = 0;
    std::size_t otherListIndex = 0;
};

// Owned visualisation record of a frame set, made beside it by the frame
// intake and filled by tracking and the session. The record type belongs to
// odometry, so its creator supplies the deleter; an empty pointer has a
// no-op one.
using FrameVisualizationPtr =
    std::unique_ptr<odometry::FrameVisualization, void (*)(odometry::FrameVisualization *)>;

// An empty record pointer.
FrameVisualizationPtr noFrameVisualization();

class FrameSet {
public:
    FrameSet();
    ~FrameSet();
    FrameSet(const FrameSet &) = delete;
    FrameSet &operator=(const FrameSet &) = delete;

    std::shared_ptr<const FrameSetConfig> config;
    double time = 0; // seconds on the device clock
    std::int32_t index = -1;
    // Running count of queued frame sets, assigned by odometry's sample
    // synchroniser; no operation here changes it.
    std::int32_t frameNumber = 0;
    // The position in the list is the frame index of the configuration.
    std::vector<std::unique_ptr<Frame>> frames;
    std::array<std::shared_ptr<Image>, 2> images;

    // Keeps the number of frames, clears each of them.
    void reset(double time, int index, std::shared_ptr<const FrameSetConfig> config);
    void resizeFrames(std::size_t count);
    // Drops the images and the frames' bitmaps, depth and pyramids, which
    // belong to pools and callers of their own, keeping the frames and the
    // memory of their lists: for a frame set that waits in its pool, so that
    // it does not keep image buffers from being reused or freed. Every
    // refill sets what this drops.
    void releaseShared();
    // Refills from the caller's record (pixels referenced, not copied). A
    // negative count takes every input frame; a count above the record's
    // frame count throws std::out_of_range and changes nothing.
    void setInputFrames(const velmora::InputFrameSet &input, std::shared_ptr<const FrameSetConfig> config, int count);
    // Takes the other set's time, index, frames (bitmaps shared) and images,
    // with the given configuration. A negative count takes every frame; a
    // count above the other's number of frames throws std::out_of_range.
    void copyFrom(const FrameSet &other, std::shared_ptr<const FrameSetConfig> config, int count);

    // Role lists; each empties the output first.
    void getTrackingFrames(std::vector<Frame *> &out) const;
    void getDescriptorFrames(std::vector<Frame *> &out) const;
    void getImageFrames(std::vector<Frame *> &out) const;
    void getCameraFrames(std::vector<Frame *> &out) const;
    void getDerivedFrames(std::vector<Frame *> &out) const;
    // Stops at the first listed frame without a bitmap.
    void getDepthSetFrames(std::vector<Frame *> &out) const;

    void getOverlappingFramePairs(const std::vector<Frame *> &list, std::vector<FrameOverlap> &out) const;

    // The depth of the first camera, wherever it came from (a depth camera's
    // image, stereo matching into the first image, or the stereo depth of a
    // pair of frames without images): the first image's depth frame when it
    // has a depth bitmap, else that of the first tracking frame; empty when
    // neither has one. `scratch` receives the tracking frames.
    std::shared_ptr<DepthFrame> getDepthFrame(std::vector<Frame *> &scratch) const;
    bool hasDepth(std::vector<Frame *> &scratch) const { return getDepthFrame(scratch) != nullptr; }

    int getDescriptorKind() const;
    bool hasDescriptorKind() const;
    bool hasImageFrames() const;
    bool hasCameraFrames() const;
    bool hasDepthSetFrames() const;
    bool hasDerivedFrames() const;

private:
    void appendFrames(const std::vector<std::size_t> &indices, std::vector<Frame *> &out) const;
};

} // namespace tracker

#endif
