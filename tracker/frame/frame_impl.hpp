#ifndef VELMORA_TRACKER_FRAME_FRAME_IMPL_HPP
#define VELMORA_TRACKER_FRAME_FRAME_IMPL_HPP

// The only Frame implementation. Shared by the frame set, which creates
// frames, and the frame-set configuration, which reads the per-frame values
// given through the setters and points the frame at its FrameInfo; nothing
// else includes this header.

#include "tracker/frame/frame.hpp"

namespace tracker {

class FrameImpl : public Frame {
public:
    FrameImpl();

    void setWidth(int width) override;
    void setHeight(int height) override;
    void setImuToCamera(const Eigen::Matrix4d &imuToCamera) override;
    void setRollingShutter(const RollingShutter &rollingShutter) override;
    void setDerived(bool derived) override;
    void setSourceIndex(int sourceIndex) override;
    void setRelatedFrames(const std::vector<std::size_t> &relatedFrames) override;
    void clear() override;
    void setInput(const velmora::InputFrame &input) override;
    void copyFrom(const Frame &other) override;
    int getIndex() const override;
    int getWidth() const override;
    int getHeight() const override;
    int getInputWidth() const override;
    int getInputHeight() const override;
    Eigen::Matrix4d getImuToCamera() const override;
    RollingShutter getRollingShutter() const override;
    bool isDerived() const override;
    int getSourceIndex() const override;

    // Null until the configuration step sets it; cleared by every refill.
    const FrameInfo *info = nullptr;
    int inputWidth = -1;
    int inputHeight = -1;
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
    RollingShutter rollingShutter;
    bool derived = false;
    int sourceIndex = -1;
    std::vector<std::size_t> relatedFrames;

private:
    const FrameInfo &configuredInfo() const;
};

std::unique_ptr<Frame> createFrame();

} // namespace tracker

#endif
