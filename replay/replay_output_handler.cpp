/*
 * Joins each engine output with the pictures that belong to it and hands both to the callbacks.
 * onFrameSet fills a bounded queue on one side; onOutput takes from it on the other, using the
 * output's tag as the key. Both the queue and the colour stream are walked forwards only, so the
 * matching relies on tags that rise from output to output. A picture that cannot be matched is
 * left out of the list, and the output is delivered all the same.
 */
#include "replay/replay_output_handler.hpp"

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/timing_stats.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/camera_impl.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/image.hpp"
#include "tracker/undistort/undistorter.hpp"

#include <utility>

namespace {

// Frame sets kept beyond the engine's output queue: an output comes a few
// frames after its frame set when delivery keeps up. When the delivery
// thread lags (a slow callback, a loaded machine), every output queued for
// delivery may still need its frame set, so the queue's capacity is kept as
// well; older ones are dropped by tag as their outputs pass.
constexpr std::size_t kRecentFrameSets = 5;

// Takes over the pose and the image without copying pixels, so a picture that still belongs to the
// engine has to go through copyBitmap first.
std::shared_ptr<const velmora::Frame> makeFrame(int index, velmora::CameraPose pose,
    std::shared_ptr<const velmora::Bitmap> image) {
    auto frame = std::make_shared<velmora::Frame>();
    frame->index = index;
    frame->cameraPose = std::move(pose);
    frame->image = std::move(image);
    return frame;
}

// Row by column product a x b. With column vectors b acts first, so swapping the arguments gives a
// different transform.
velmora::Matrix4d multiply(const velmora::Matrix4d &a, const velmora::Matrix4d &b) {
    velmora::Matrix4d product{};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            double sum = 0;
            for (int k = 0; k < 4; ++k) sum += a[r][k] * b[k][c];
            product[r][c] = sum;
        }
    }
    return product;
}

} // namespace

// The flags and tracker parameters are kept as references and read again for later outputs, so
// changes made to them after construction are seen. With 10 queued outputs the capacity is 5 + 10
// = 15 frame sets.
ReplayOutputHandler::ReplayOutputHandler(const FeedFlags &flags, LatencyQueue *latency,
    util::TimingStats *latencyStats, std::function<double()> now,
    const odometry::TrackerParameters &trackerParameters, std::unique_ptr<ColourStream> colour,
    std::size_t queuedOutputs)
    : flags(flags), latency(latency), latencyStats(latencyStats), now(std::move(now)),
      trackerParameters(trackerParameters), recentFrameSetCapacity(kRecentFrameSets + queuedOutputs),
      colour(std::move(colour)) {
    // The parameter has been moved from, hence this->colour. The stream's camera must be set by
    // now: openColourStream leaves it null and settleCalibration fills it in.
    if (this->colour) colourCamera = std::make_shared<tracker::CameraImpl>(this->colour->camera);
}

// Defined here, where tracker::Undistorter is a complete type; the header only declares it, and
// the unique_ptr needs the full type to delete it.
ReplayOutputHandler::~ReplayOutputHandler() = default;

namespace {

// Swaps `stored` for the new callback under the lock; the old one is released
// after the lock is given back (releasing a caller's callable may take locks
// of its own, such as the Python interpreter lock).
template <class Callback>
void replaceCallback(std::mutex &mutex, std::shared_ptr<const Callback> &stored, Callback callback) {
    std::shared_ptr<const Callback> replacement;
    // An empty callable stays a null pointer, which is what onOutput and hasExtendedOutputCallback
    // test for. The allocation is done before the lock is taken.
    if (callback) replacement = std::make_shared<const Callback>(std::move(callback));
    {
        std::lock_guard<std::mutex> lock(mutex);
        stored.swap(replacement);
    }
}

} // namespace

void ReplayOutputHandler::setOutputCallback(velmora::Replay::OutputCallback callback) {
    replaceCallback(callbackMutex, outputCallback, std::move(callback));
}

void ReplayOutputHandler::setExtendedOutputCallback(velmora::Replay::ExtendedOutputCallback callback) {
    replaceCallback(callbackMutex, extendedCallback, std::move(callback));
}

bool ReplayOutputHandler::hasExtendedOutputCallback() const {
    // The answer may be outdated once the lock is released, so it serves only to filter; onOutput
    // takes its own copy of the pointer.
    std::lock_guard<std::mutex> lock(callbackMutex);
    return extendedCallback != nullptr;
}

std::shared_ptr<util::Bitmap> ReplayOutputHandler::copyBitmap(const util::Bitmap &bitmap) {
    return std::shared_ptr<util::Bitmap>(bitmap.clone());
}

void ReplayOutputHandler::onFrameSet(std::shared_ptr<const tracker::FrameSet> frameSet) {
    // Without an extended callback nothing would take them out again.
    if (!hasExtendedOutputCallback()) return;
    // The callback mutex has already been released here, so the two mutexes are never nested and
    // cannot deadlock on their order.
    std::lock_guard<std::mutex> lock(frameSetMutex);
    while (recentFrameSets.size() >= recentFrameSetCapacity) recentFrameSets.pop_front();
    // Room was made first, so the queue never exceeds its capacity. An output whose frame set was
    // pushed out is delivered without camera pictures.
    recentFrameSets.push_back(std::move(frameSet));
}

void ReplayOutputHandler::onOutput(std::shared_ptr<const velmora::VioOutput> output) {
    if (latencyStats && latency) {
        // The clock is read before the lookup, so the time spent in take does not count as
        // latency.
        const double wallNow = now();
        const double stamp = latency->take(output->tag);
        // A negative stamp means there is no start time for the tag; it becomes -1 and is not
        // recorded. A stamp of 12.000 s read at 12.035 s gives 35 ms.
        const double milliseconds = stamp >= 0 ? (wallNow - stamp) * 1000.0 : -1.0;
        if (milliseconds > 0) latencyStats->add("totalLatency", milliseconds);
    }
    std::shared_ptr<const velmora::Replay::OutputCallback> plain;
    std::shared_ptr<const velmora::Replay::ExtendedOutputCallback> extended;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        plain = outputCallback;
        extended = extendedCallback;
    }
    if (plain) (*plain)(output);
    if (extended) {
        std::vector<std::shared_ptr<const velmora::Frame>> frames;
        // The colour frame comes first in the list although its index is 2, so a receiver should
        // go by index and not by position.
        addColourFrame(*output, frames);
        addCameraFrames(*output, frames);
        (*extended)(output, frames);
    }
}

void ReplayOutputHandler::addColourFrame(
    const velmora::VioOutput &output, std::vector<std::shared_ptr<const velmora::Frame>> &list) {
    if (!colour || output.tag <= 0) return;
    std::shared_ptr<util::Bitmap> image;
    // The picture for tag t is number t - 1. After tag 1 the counter is 2; if tag 4 comes next,
    // pictures 1, 2 and 3 are read and only 3 is kept. A tag already passed reads nothing and
    // leaves the image null.
    while (output.tag >= colourFramesRead) {
        image = colour->video->readFrame(colourFramesRead - 1);
        ++colourFramesRead;
    }
    if (!image || image->isEmpty()) return;

    std::shared_ptr<const velmora::Camera> camera = colourCamera;
    const bool pinhole = colour->camera->getParameters().model == static_cast<int>(tracker::CameraModel::PINHOLE);
    if (trackerParameters.useRectification && !pinhole) {
        if (!colourUndistorterMade) {
            // Set before the attempt, so that a factory returning null is not called again for
            // each later picture.
            colourUndistorterMade = true;
            colourUndistorter = tracker::Undistorter::createFromParameters(image->getWidth(), image->getHeight(),
                static_cast<float>(colour->camera->getFocalLength()), trackerParameters);
            if (colourUndistorter) {
                const tracker::CameraModelParameters target = colourUndistorter->getCamera().getParameters();
                const velmora::Matrix3d intrinsics{{{target.focalLengthX, 0, target.principalPointX},
                    {0, target.focalLengthY, target.principalPointY}, {0, 0, 1}}};
                // The size is that of the first picture, and the undistorter made from it serves
                // all later ones.
                undistortedCamera = velmora::Camera::buildPinhole(intrinsics, image->getWidth(), image->getHeight());
            }
        }
        if (colourUndistorter) {
            image = colourUndistorter->undistort(*image, colour->camera).bitmap;
            // The undistorted picture follows the pinhole target, so the camera has to change
            // along with the pixels.
            camera = undistortedCamera;
        }
    }
    const velmora::CameraPose primary = output.getCameraPose(0);
    velmora::CameraPose pose;
    // rgbToPrimary acts first and takes colour camera coordinates to the primary camera, whose
    // pose is then applied.
    pose.pose = velmora::Pose::fromMatrix(output.pose.time, multiply(primary.pose.asMatrix(), colour->rgbToPrimary));
    pose.camera = std::move(camera);
    list.push_back(makeFrame(2, std::move(pose), std::move(image)));
}

void ReplayOutputHandler::addCameraFrames(
    const velmora::VioOutput &output, std::vector<std::shared_ptr<const velmora::Frame>> &list) {
    if (output.tag < 1) return;
    std::lock_guard<std::mutex> lock(frameSetMutex);
    while (!recentFrameSets.empty() && recentFrameSets.front()->index < output.tag) recentFrameSets.pop_front();
    // A front set newer than the tag stays for its own output. With sets 4, 5 and 7, tag 5 drops 4
    // and takes 5, while tag 6 finds nothing and leaves 7.
    if (recentFrameSets.empty() || recentFrameSets.front()->index != output.tag) return;
    const std::shared_ptr<const tracker::FrameSet> frameSet = std::move(recentFrameSets.front());
    // The move left a null pointer at the front; it must go before anything reads front()->index
    // again.
    recentFrameSets.pop_front();

    const std::shared_ptr<tracker::Image> &first = frameSet->images[0];
    // Every camera image carries a depth frame that stereo depth may fill:
    // only an image with a depth picture and no second camera picture beside
    // it comes from a depth input.
    const std::shared_ptr<tracker::DepthFrame> depthFrame = first ? first->getDepthFrame() : nullptr;
    const bool stereoPictures = frameSet->images[1] && frameSet->images[1]->hasBitmap();
    if (depthFrame && depthFrame->getSharedDepthBitmap() && !stereoPictures) {
        if (!flags.depthFeaturesFed) {
            if (std::shared_ptr<util::Bitmap> image = first->getSharedBitmap()) {
                list.push_back(makeFrame(0, output.getCameraPose(0), copyBitmap(*image)));
            }
        }
        if (std::shared_ptr<util::Bitmap> depth = depthFrame->getSharedDepthBitmap()) {
            // Aligned depth shares the pose of camera 0, other depth has that of camera 1. The
            // frame index is 1 in both cases.
            list.push_back(makeFrame(1, output.getCameraPose(flags.alignedDepthFed ? 0 : 1), copyBitmap(*depth)));
        }
    } else if (first) {
        const int cameras = frameSet->images[1] ? 2 : 1;
        for (int k = 0; k < cameras; ++k) {
            const std::shared_ptr<tracker::Image> &trackerImage = frameSet->images[k];
            if (!trackerImage) continue;
            if (std::shared_ptr<util::Bitmap> image = trackerImage->getSharedBitmap()) {
                list.push_back(makeFrame(k, output.getCameraPose(k), copyBitmap(*image)));
            }
        }
    } else {
        // Without a first tracker image the pictures come from the camera frames themselves. The
        // vector holds raw pointers, used only while frameSet is held here; the next call fills it
        // anew.
        frameSet->getCameraFrames(cameraFrames);
        for (std::size_t i = 0; i < cameraFrames.size(); ++i) {
            if (!cameraFrames[i]->bitmap) continue;
            const int index = static_cast<int>(i);
            list.push_back(makeFrame(index, output.getCameraPose(index), copyBitmap(*cameraFrames[i]->bitmap)));
        }
    }
}
