#ifndef VELMORA_TESTS_SUPPORT_RENDERED_FRAME_SETS_HPP
#define VELMORA_TESTS_SUPPORT_RENDERED_FRAME_SETS_HPP

// Tracker input from grey images of a camera rig: frame sets with one camera
// frame per image, configured against one shared configuration, and the
// rig's overlap list as odometry's tracker control keeps it.

#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "codegen/parameters.hpp"
#include "support/scene_renderer.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/frame_info.hpp"

namespace tracker {
class FrameSet;
class FrameSetConfig;
class Image;
} // namespace tracker

namespace velmora_test {

class RigFrameSets {
public:
    // The parameters are referenced (overlap options) and must outlive this.
    RigFrameSets(std::vector<RigCamera> rig, const odometry::Parameters &parameters);
    ~RigFrameSets();

    // A new frame set holding copies of the images (one per rig camera).
    // The first call also fills the overlap list.
    std::shared_ptr<tracker::FrameSet> make(const std::vector<cv::Mat> &images, double time, int frameNumber);

    // A new frame set of image frames: the given tracker images (the first
    // rig cameras', in order) stand in for bitmaps, as the API's image
    // factories make them. The first call also fills the overlap list.
    std::shared_ptr<tracker::FrameSet> makeFromImages(
        const std::vector<std::shared_ptr<tracker::Image>> &images, double time, int frameNumber);

    // IMU-to-camera matrices of the rig, in order.
    std::vector<Eigen::Matrix4d> imuToCameras() const;

    const std::vector<tracker::OverlapRect> &overlaps() const { return overlapList; }
    const std::vector<RigCamera> &rig() const { return cameras; }

    // Tracker input for a frame set: these overlaps and a prediction hook
    // that stands in for odometry's: over time each point is predicted where
    // it was, between cameras at a nominal depth of 3 m.
    tracker::TrackerInput input(std::shared_ptr<tracker::FrameSet> frameSet) const;

private:
    std::shared_ptr<tracker::FrameSet> start(std::size_t frameCount, double time, int frameNumber) const;
    void configure(tracker::FrameSet &frameSet);

    std::vector<RigCamera> cameras;
    const odometry::Parameters &parameters;
    std::shared_ptr<tracker::FrameSetConfig> config;
    std::vector<tracker::OverlapRect> overlapList;
    tracker::FeaturePredictionHook predictionHook;
};

} // namespace velmora_test

#endif
