/*
 * Builds tracker frame sets from the images of a camera rig. Both factories take the same path:
 * start() makes a set with a rig camera on each frame, the factory attaches pixels or image sizes,
 * and configure() applies the shared configuration. The overlap list is read out of that
 * configuration, so a frame set has to be made before input() has overlaps to point at.
 */
#include "support/rendered_frame_sets.hpp"

#include "support/prediction_hooks.hpp"

#include <opencv2/core.hpp>

#include "core/util/bitmap.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/image/image.hpp"

namespace velmora_test {

namespace {
// Metres; typical of the rendered room and of the EuRoC clip.
constexpr double kNominalDepth = 3.0;
} // namespace

RigFrameSets::RigFrameSets(std::vector<RigCamera> rig, const odometry::Parameters &parameters)
    : cameras(std::move(rig)), parameters(parameters), config(tracker::FrameSetConfig::create()) {
    predictionHook = nominalDepthPredictionHook(kNominalDepth);
}

RigFrameSets::~RigFrameSets() = default;

std::shared_ptr<tracker::FrameSet> RigFrameSets::start(std::size_t frameCount, double time, int frameNumber) const {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->reset(time, frameNumber, config);
    frameSet->frameNumber = frameNumber;
    frameSet->resizeFrames(frameCount);
    // A set may have fewer frames than the rig has cameras and then takes the first ones; with
    // more frames at() throws std::out_of_range.
    for (std::size_t i = 0; i < frameCount; ++i) frameSet->frames[i]->camera = cameras.at(i).camera;
    return frameSet;
}

void RigFrameSets::configure(tracker::FrameSet &frameSet) {
    std::vector<Eigen::Matrix4d> matrices = imuToCameras();
    // Cuts the list to one matrix per frame: two images from a rig of four cameras use the first
    // two matrices.
    matrices.resize(frameSet.frames.size());
    config->configure(frameSet, matrices, {}, parameters);
    // Gathered once and then left alone, because inputs already handed out point at this list.
    if (overlapList.empty()) {
        for (std::size_t i = 0; i < config->getFrameInfoCount(); ++i) {
            const auto &overlaps = config->getFrameInfo(i).overlaps;
            overlapList.insert(overlapList.end(), overlaps.begin(), overlaps.end());
        }
    }
}

std::vector<Eigen::Matrix4d> RigFrameSets::imuToCameras() const {
    std::vector<Eigen::Matrix4d> matrices;
    for (const RigCamera &camera : cameras) matrices.push_back(camera.imuToCamera);
    return matrices;
}

std::shared_ptr<tracker::FrameSet> RigFrameSets::make(const std::vector<cv::Mat> &images, double time, int frameNumber) {
    auto frameSet = start(cameras.size(), time, frameNumber);
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        // The bitmap is 8-bit with one channel at the image's size, since copyTo() reuses its
        // destination only when size and type match.
        std::shared_ptr<util::Bitmap> bitmap =
            util::Bitmap::create(images.at(i).cols, images.at(i).rows, 1, util::DataType::UINT8);
        images[i].copyTo(bitmap->getMat());
        frameSet->frames[i]->bitmap = bitmap;
    }
    configure(*frameSet);
    return frameSet;
}

std::shared_ptr<tracker::FrameSet> RigFrameSets::makeFromImages(
    const std::vector<std::shared_ptr<tracker::Image>> &images, double time, int frameNumber) {
    auto frameSet = start(images.size(), time, frameNumber);
    for (std::size_t i = 0; i < images.size(); ++i) {
        tracker::Frame &frame = *frameSet->frames[i];
        frame.setWidth(images[i]->width);
        frame.setHeight(images[i]->height);
        frameSet->images.at(i) = images[i];
    }
    configure(*frameSet);
    return frameSet;
}

tracker::TrackerInput RigFrameSets::input(std::shared_ptr<tracker::FrameSet> frameSet) const {
    tracker::TrackerInput input;
    input.frameSet = std::move(frameSet);
    // Both pointers lead to members of this object, so the input must not be used after it is
    // destroyed.
    input.overlaps = &overlapList;
    input.predictionHook = &predictionHook;
    return input;
}

} // namespace velmora_test
