/*
 * Builds the public frames of one key frame from the tracker's images and answers requests for
 * aligned depth and undistorted images on them. The cameras are settled first and the frames made
 * afterwards, because each frame takes its camera pointer as it stands at that moment. Bitmaps are
 * shared with the tracker rather than copied. The two getters check their input and then fetch a
 * worker from a cache keyed by camera object, so the identity of camera objects, not their
 * contents, decides what is reused.
 */
#include "slam/mapping/frame_set_wrapper.hpp"

#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"
#include "tracker/camera/camera_impl.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/image.hpp"

#include <opencv2/core.hpp>

#include <stdexcept>
#include <vector>

namespace slam {
namespace {

std::shared_ptr<velmora::mapping::Frame> makeFrame(
    std::shared_ptr<const velmora::Camera> camera, std::shared_ptr<const velmora::Bitmap> image, double depthScale) {
    auto frame = std::make_shared<velmora::mapping::Frame>();
    frame->cameraPose.camera = std::move(camera);
    frame->image = std::move(image);
    frame->depthScale = depthScale;
    return frame;
}

// Makes a new object on every call: two calls with one tracker camera give two different public
// cameras, so the result is kept wherever identity matters.
std::shared_ptr<const velmora::Camera> publicCamera(std::shared_ptr<const tracker::Camera> camera) {
    if (!camera) return nullptr;
    return std::make_shared<tracker::CameraImpl>(std::move(camera));
}

// Only raw depth maps are depth frames: a stereo image's depth frame holds a
// disparity map, which is no depth in any unit.
bool hasRawDepth(const tracker::DepthFrame *depth) {
    if (!depth) return false;
    const std::shared_ptr<util::Bitmap> bitmap = depth->getSharedDepthBitmap();
    return bitmap && !bitmap->isEmpty() && bitmap->getMat().type() == CV_16UC1;
}

} // namespace

std::shared_ptr<FrameSetWrapper> FrameSetWrapper::create(const tracker::FrameSet &frameSet, MappingCameras &cameras,
    std::shared_ptr<AlignerCache> alignerCache, std::shared_ptr<UndistorterCache> undistorterCache) {
    // The getters dereference both caches unchecked, so a missing one is stopped here.
    VELMORA_ASSERT(alignerCache && undistorterCache);
    std::vector<tracker::Frame *> tracking;
    frameSet.getTrackingFrames(tracking);
    tracker::Image *first = frameSet.images[0].get();
    tracker::Image *second = frameSet.images[1].get();

    // The tracking frame's camera comes first and the image's is the fallback. With neither, the
    // primary camera stays null and a later frame set can still settle it.
    const std::shared_ptr<const tracker::Camera> firstCamera =
        !tracking.empty() ? tracking[0]->camera : (first ? first->getFrameCamera() : nullptr);
    if (!cameras.primaryCamera) cameras.primaryCamera = publicCamera(firstCamera);

    const std::shared_ptr<util::Bitmap> firstBitmap = first ? first->getSharedBitmap() : nullptr;
    const std::shared_ptr<util::Bitmap> secondBitmap = second ? second->getSharedBitmap() : nullptr;
    // An RGB-D pair's second image is its depth and shares the first's bitmap.
    const bool ownSecondImage = second && secondBitmap != firstBitmap;
    if (ownSecondImage && !cameras.secondaryCamera) {
        cameras.secondaryCamera =
            publicCamera(tracking.size() > 1 ? tracking[1]->camera : second->getFrameCamera());
    }

    const std::shared_ptr<tracker::DepthFrame> depth =
        first ? first->getDepthFrame() : (!tracking.empty() ? tracking[0]->depthFrame : nullptr);
    const bool withDepth = hasRawDepth(depth.get());
    if (withDepth) {
        const std::shared_ptr<const tracker::Camera> depthCamera = depth->getSecondCamera();
        // Compared as tracker cameras, since the public ones are separate wrapper objects whose
        // pointers would differ even for the same camera.
        if (depthCamera && depthCamera != firstCamera) {
            cameras.depthCamera = publicCamera(depthCamera);
        } else {
            // Sharing the very object, not an equal one, is what lets getAlignedDepthFrame
            // recognise the primary camera by its pointer.
            cameras.depthCamera = cameras.primaryCamera;
            cameras.depthAlignedToPrimary = true;
        }
    }

    std::shared_ptr<FrameSetWrapper> wrapper(new FrameSetWrapper());
    // Made even when firstBitmap is null, so the frame then carries a camera but no image.
    wrapper->primaryFrame = makeFrame(cameras.primaryCamera, firstBitmap, -1.0);
    const std::shared_ptr<util::Bitmap> colour =
        first ? first->getSharedRgbBitmap() : (!tracking.empty() ? tracking[0]->bitmap : nullptr);
    if (colour) wrapper->rgbFrame = makeFrame(cameras.primaryCamera, colour, -1.0);
    if (withDepth) {
        wrapper->depthFrame = makeFrame(cameras.depthCamera, depth->getSharedDepthBitmap(), depth->getDepthScale());
    }
    if (ownSecondImage) wrapper->secondaryFrame = makeFrame(cameras.secondaryCamera, secondBitmap, -1.0);
    // A copy of the flag: later changes to `cameras` leave this frame set as it is.
    wrapper->depthAlignedToPrimary = cameras.depthAlignedToPrimary;
    wrapper->alignerCache = std::move(alignerCache);
    wrapper->undistorterCache = std::move(undistorterCache);
    return wrapper;
}

std::shared_ptr<velmora::mapping::Frame> FrameSetWrapper::getAlignedDepthFrame(
    const std::shared_ptr<velmora::mapping::Frame> &target) const {
    if (!target) throw std::invalid_argument("getAlignedDepthFrame called with null target");
    if (!depthFrame || !depthFrame->image) {
        throw std::invalid_argument("getAlignedDepthFrame called with null depth frame");
    }
    const std::shared_ptr<const velmora::Camera> &camera = target->cameraPose.camera;
    if (!camera) throw std::invalid_argument("getAlignedDepthFrame called with a target without camera");
    // The depth already lies on the primary camera's pixels, so the stored frame itself is
    // returned, not a copy. The test comes before the image check, so a target without an image is
    // accepted on this path.
    if (depthAlignedToPrimary && primaryFrame && camera == primaryFrame->cameraPose.camera) return depthFrame;
    if (!target->image) throw std::invalid_argument("getAlignedDepthFrame called with a target without image");
    const std::shared_ptr<const Aligner> aligner =
        alignerCache->getOrBuild(camera, [&] { return Aligner::create(*depthFrame, *target); });
    return aligner->align(*target, *depthFrame);
}

std::shared_ptr<velmora::mapping::Frame> FrameSetWrapper::getUndistortedFrame(
    const std::shared_ptr<velmora::mapping::Frame> &frame) const {
    if (!frame || !frame->image) {
        throw std::invalid_argument("getUndistortedFrame called with null distortedFrame");
    }
    const std::shared_ptr<const velmora::Camera> &camera = frame->cameraPose.camera;
    if (!camera) throw std::invalid_argument("getUndistortedFrame called with a frame without camera");
    const int width = frame->image->getWidth();
    const int height = frame->image->getHeight();
    if (width < 1 || height < 1) throw std::invalid_argument("getUndistortedFrame called with an empty image");
    const std::shared_ptr<const Undistorter> undistorter =
        undistorterCache->getOrBuild(camera, [&] { return Undistorter::create(camera, width, height); });
    return undistorter->undistort(frame);
}

} // namespace slam
