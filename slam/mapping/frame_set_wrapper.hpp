#ifndef VELMORA_SLAM_MAPPING_FRAME_SET_WRAPPER_HPP
#define VELMORA_SLAM_MAPPING_FRAME_SET_WRAPPER_HPP

// The public frame set of one key frame (velmora::mapping::FrameSet), built
// from the tracker frame set the key frame was made from. The mapper makes
// one per key frame and copies it for every output: a copy is a new frame
// set object that shares the four frames, the alignment flag and the caches.

#include <velmora/mapping.hpp>

#include "slam/mapping/aligner.hpp"
#include "slam/mapping/undistorter.hpp"

#include <memory>

namespace tracker {
class FrameSet;
}

namespace slam {

// The cameras that a mapper gives the frames of its key frames. They are
// settled as frame sets arrive (see FrameSetWrapper::create) and kept for
// the mapper's life, so that every key frame's frames share camera objects
// and the caches, keyed by camera object, serve them all. Used on the SLAM
// thread only.
struct MappingCameras {
    // Over the first tracking camera of the first frame set.
    std::shared_ptr<const velmora::Camera> primaryCamera;
    // Over the second tracking camera of the first frame set that holds a
    // second image of its own.
    std::shared_ptr<const velmora::Camera> secondaryCamera;
    // The depth camera of the latest frame set with depth: the primary
    // camera when the depth is registered to it, else a new camera per
    // frame set.
    std::shared_ptr<const velmora::Camera> depthCamera;
    // Set for good once a depth map was found on the primary camera.
    bool depthAlignedToPrimary = false;
};

class FrameSetWrapper : public velmora::mapping::FrameSet {
public:
    // Settles the cameras from the frame set, then makes the frames (poses
    // left at their defaults for the mapper to set):
    //  - primaryFrame: the first image's bitmap (none without images);
    //  - rgbFrame, when there is a colour image: the first image's colour
    //    copy, or, without images, the first tracking frame's bitmap;
    //  - depthFrame, when the first image (or, without images, the first
    //    tracking frame) has a depth map: its depth bitmap and scale;
    //  - secondaryFrame, when a second image has a bitmap other than the
    //    first image's (an RGB-D pair's depth image shares it).
    // Colour and grey frames have depth scale -1.
    static std::shared_ptr<FrameSetWrapper> create(const tracker::FrameSet &frameSet, MappingCameras &cameras,
        std::shared_ptr<AlignerCache> alignerCache, std::shared_ptr<UndistorterCache> undistorterCache);

    FrameSetWrapper(const FrameSetWrapper &) = default;
    FrameSetWrapper &operator=(const FrameSetWrapper &) = delete;

    std::shared_ptr<velmora::mapping::Frame> getAlignedDepthFrame(
        const std::shared_ptr<velmora::mapping::Frame> &target) const override;
    std::shared_ptr<velmora::mapping::Frame> getUndistortedFrame(
        const std::shared_ptr<velmora::mapping::Frame> &frame) const override;

    // The depth map uses the primary camera (the mapper's flag when this
    // frame set was made).
    bool depthAlignedToPrimary = false;
    std::shared_ptr<AlignerCache> alignerCache;
    std::shared_ptr<UndistorterCache> undistorterCache;

private:
    FrameSetWrapper() = default;
};

} // namespace slam

#endif
