#ifndef VELMORA_TRACKER_FRAME_FRAME_HPP
#define VELMORA_TRACKER_FRAME_FRAME_HPP

// One camera's input in a frame set.
//
// The public members are written by the API layer and read directly by the
// trackers, odometry and SLAM. The per-frame values given through the setters
// (size, IMU-to-camera transform, rolling shutter, derivation) are copied once
// into the configuration's FrameInfo by FrameSetConfig::configure; the getters
// read that FrameInfo and are valid only on a configured frame.
//
// Pixel ownership: setInput and copyFrom do not copy pixels. After setInput
// `bitmap` refers to the caller's memory, which must stay valid for as long
// as the frame (or anything that shares its bitmap) uses it. The API layer
// must therefore copy the pixels into its own (pooled) buffers before a frame
// set is queued or handed to another thread.

#include "tracker/frame/descriptor_feature.hpp"
#include "tracker/frame/frame_info.hpp"
#include "tracker/image/image_pyramid.hpp"

#include <velmora/types.hpp>

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace util {
class Bitmap;
}

namespace velmora {
struct InputFrame;
}

namespace tracker {

class Camera;
class DepthFrame;
class ImagePyramid;

class Frame {
public:
    std::shared_ptr<const Camera> camera;
    std::shared_ptr<util::Bitmap> bitmap;
    // A depth map belonging to the frame; a frame set with one is configured
    // with depth-set lists.
    std::shared_ptr<util::Bitmap> depthBitmap;
    std::shared_ptr<DepthFrame> depthFrame;
    // Disparity-to-depth transform of a rectified stereo frame; all zero
    // means none.
    Eigen::Matrix4d disparityToDepth = Eigen::Matrix4d::Zero();
    // Optical-flow pyramid of `bitmap`, built on demand.
    std::shared_ptr<ImagePyramid> pyramid;
    std::vector<velmora::MonocularFeature> inputFeatures;
    std::vector<OrbDescriptorFeature> orbFeatures;
    std::vector<odometry::FreakDescriptorFeature> freakFeatures;

    virtual void setWidth(int width) = 0;
    virtual void setHeight(int height) = 0;
    // All-zero means "no transform of its own": configuration then takes the
    // calibration's.
    virtual void setImuToCamera(const Eigen::Matrix4d &imuToCamera) = 0;
    virtual void setRollingShutter(const RollingShutter &rollingShutter) = 0;
    virtual void setDerived(bool derived) = 0;
    virtual void setSourceIndex(int sourceIndex) = 0;
    virtual void setRelatedFrames(const std::vector<std::size_t> &relatedFrames) = 0;

    // Back to the state of a new frame.
    virtual void clear() = 0;
    // Refills the frame from a caller record; pixels are referenced, not
    // copied (see above).
    virtual void setInput(const velmora::InputFrame &input) = 0;
    // Shares the other frame's bitmaps and copies its lists and per-frame
    // values; camera, pyramid, depth frame and frame info are left empty.
    virtual void copyFrom(const Frame &other) = 0;

    // From the frame info (configured frames only).
    virtual int getIndex() const = 0;
    virtual int getWidth() const = 0;
    virtual int getHeight() const = 0;
    // The size given by the caller, -1 when none.
    virtual int getInputWidth() const = 0;
    virtual int getInputHeight() const = 0;
    // From the frame info (configured frames only).
    virtual Eigen::Matrix4d getImuToCamera() const = 0;
    virtual RollingShutter getRollingShutter() const = 0;
    virtual bool isDerived() const = 0;
    virtual int getSourceIndex() const = 0;

    // Builds `pyramid` from `bitmap` with the factory unless the frame already
    // has one, so that every user of a frame (duplicate check, flow, SLAM)
    // shares one pyramid per image.
    void ensurePyramid(ImagePyramid::Factory &factory);

    virtual ~Frame();
};

} // namespace tracker

#endif
