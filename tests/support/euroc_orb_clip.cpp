/*
 * Turns the EuRoC image folders into frame sets ready for a descriptor tracker. Calibration and
 * image paths are loaded per camera first; then each time step gets a frame set whose frames
 * receive a bitmap, a camera and ORB features, and one shared config configures it. Failure to
 * load a camera or an image returns a clip without frame sets, so callers test for that rather
 * than for null.
 */
#include "support/euroc_orb_clip.hpp"

#include <opencv2/features2d.hpp>

#include "core/util/bitmap.hpp"
#include "support/euroc_rig.hpp"
#include "support/image_euroc.hpp"
#include "support/orb_features.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set_config.hpp"

namespace velmora_test {

std::unique_ptr<EurocOrbClip> loadEurocOrbClip(
    const std::string &mav0, int cameraCount, int featuresPerCamera, std::size_t frameCount) {
    auto clip = std::make_unique<EurocOrbClip>();
    clip->parameters.tracker.useOrbDescriptors = true;
    if (mav0.empty()) return clip;
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    std::vector<Eigen::Matrix4d> imuToCameras;
    std::vector<std::vector<std::string>> images;
    for (int c = 0; c < cameraCount; ++c) {
        const EurocCamera euroc = loadEurocCamera(mav0, c);
        if (euroc.width == 0) return clip;
        cameras.push_back(tracker::Camera::create(euroc.parameters, euroc.width, euroc.height));
        imuToCameras.push_back(euroc.imuToCamera);
        images.push_back(eurocImagePaths(mav0, c));
        if (images.back().empty()) return clip;
    }
    std::size_t count = images[0].size();
    // Each step needs an image from every camera, so the shortest list sets the limit: 100 and 98
    // images with frameCount 50 give 50 steps, with frameCount 0 they give 98.
    for (const auto &paths : images) count = std::min(count, paths.size());
    if (frameCount > 0) count = std::min(count, frameCount);

    cv::Ptr<cv::ORB> orb = cv::ORB::create(featuresPerCamera);
    auto config = std::shared_ptr<tracker::FrameSetConfig>(tracker::FrameSetConfig::create());
    for (std::size_t k = 0; k < count; ++k) {
        auto frameSet = std::make_shared<tracker::FrameSet>();
        // The clip's 20 Hz.
        frameSet->reset(0.05 * static_cast<double>(k), static_cast<int>(k), config);
        frameSet->frameNumber = static_cast<int>(k);
        frameSet->resizeFrames(static_cast<std::size_t>(cameraCount));
        for (std::size_t c = 0; c < cameras.size(); ++c) {
            // Images are paired by position in the sorted lists, not by comparing timestamps.
            const cv::Mat image = loadGreyPng(images[c][k]);
            if (image.empty()) {
                // One unreadable image drops the sets built so far, so callers do not get a clip
                // cut off in the middle.
                clip->frameSets.clear();
                return clip;
            }
            tracker::Frame &frame = *frameSet->frames[c];
            frame.bitmap = util::Bitmap::create(image.cols, image.rows, 1, util::DataType::UINT8);
            // copyTo keeps its target's buffer only when size and type match, hence the bitmap
            // made with the image's size and one 8-bit channel.
            image.copyTo(frame.bitmap->getMat());
            frame.camera = cameras[c];
            clip->featureCount += attachOrbFeatures(*orb, image, frame);
        }
        config->configure(*frameSet, imuToCameras, {}, clip->parameters);
        if (k == 0) {
            // Read once, after the first set has been configured; doing it for each set would
            // append to the list at every step.
            for (std::size_t i = 0; i < config->getFrameInfoCount(); ++i) {
                const auto &overlaps = config->getFrameInfo(i).overlaps;
                clip->overlaps.insert(clip->overlaps.end(), overlaps.begin(), overlaps.end());
            }
        }
        clip->frameSets.push_back(frameSet);
    }
    return clip;
}

} // namespace velmora_test
