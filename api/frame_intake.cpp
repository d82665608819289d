// Every route prepares its set the same way: a pooled frame set reset for
// the input, its cameras (made once per index, except the monocular image
// route's camera 0), its images from the route's factory, optional colour
// copies and frame picture, then the layout's shared configuration and the
// frame-set callback. The image routes copy the caller's pixels inside the
// factories; the frame-set routes copy into pooled bitmaps first.

#include "api/frame_intake.hpp"

#include "api/calibration.hpp"
#include "api/conversions.hpp"
#include "api/visualization/visualization_helper.hpp"
#include "core/util/allocator.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/camera_impl.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/image/frontend_image.hpp"
#include "tracker/image/image.hpp"
#include "tracker/image/pre_tracked_image.hpp"
#include "tracker/image/rgbd_image.hpp"
#include "tracker/undistort/frame_rectifier.hpp"
#include "tracker/undistort/image_factory.hpp"

#include <Eigen/Core>
#include <Eigen/LU>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>
#include <utility>

namespace api {
namespace {

using api_visualization_helpers::VisualizationHelper;
using api_visualization_helpers::VisualizationHelperSlot;
using CameraPtr = std::shared_ptr<const tracker::Camera>;
using FrameSetPtr = std::shared_ptr<tracker::FrameSet>;

constexpr const char *kMonoNeedsMonoSetting = "Must set parameter `useStereo: False` if using monocular input.";
constexpr const char *kStereoNeedsStereoSetting = "Must set parameter `useStereo: True` if using stereo input.";

// Index of the size check for depth maps registered to camera 0, which have a
// size of their own.
constexpr int kAlignedDepth = -1;

// Channels of an 8-bit image format. Other formats are refused before any
// pixel is read, so no buffer is read beyond its format's size.
int imageChannels(velmora::ColorFormat format) {
    switch (format) {
    case velmora::ColorFormat::GRAY:
    case velmora::ColorFormat::RGB:
    case velmora::ColorFormat::BGR:
    case velmora::ColorFormat::RGBA:
    case velmora::ColorFormat::BGRA:
        return util::colorFormatChannels(format);
    default:
        util::fatal("Unsupported image format %d: images are GRAY, RGB, RGBA, BGR or BGRA",
            static_cast<int>(format));
    }
}

void checkDepthFormat(velmora::ColorFormat format) {
    if (format != velmora::ColorFormat::GRAY && format != velmora::ColorFormat::GRAY16) {
        util::fatal("Unsupported depth format %d", static_cast<int>(format));
    }
}

std::string sizeText(int width, int height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

// Every image size makes a camera model and sizes the tracker's buffers, so
// an empty one is refused here rather than deep inside them.
void checkSize(const char *operation, const std::string &what, int width, int height) {
    if (width <= 0 || height <= 0) {
        throw std::invalid_argument(std::string(operation) + ": the " + what + " size " + sizeText(width, height)
            + " is not positive.");
    }
}

// A positive size, and pixels for it (missing pixels are a mistake in the
// calling code).
void checkBuffer(const char *operation, const char *what, int width, int height, const void *data, bool required) {
    checkSize(operation, what, width, height);
    if (required && !data) {
        util::fatal("%s: the %s pixels are missing for a %d x %d image", operation, what, width, height);
    }
}

void checkFrameNumber(const char *operation, int frameNumber) {
    if (frameNumber < 0) util::fatal("%s: negative frame number %d", operation, frameNumber);
}

void checkFeatures(const char *operation, const void *features, std::size_t count) {
    if (count > 0 && !features) util::fatal("%s: %zu features given without a feature array", operation, count);
    if (count > static_cast<std::size_t>(INT_MAX)) util::fatal("%s: too many features (%zu)", operation, count);
}

// The caller's pixels, not copied; valid during the call only.
std::unique_ptr<util::Bitmap> wrapImage(int width, int height, const std::uint8_t *data, velmora::ColorFormat format) {
    return util::Bitmap::createReferenceToData(width, height, imageChannels(format), util::DataType::UINT8,
        const_cast<std::uint8_t *>(data), 0);
}

std::unique_ptr<util::Bitmap> wrapOptionalImage(
    int width, int height, const std::uint8_t *data, velmora::ColorFormat format) {
    if (!data) return nullptr;
    return wrapImage(width, height, data, format);
}

// The caller's depth map as 16-bit elements, which is what the depth readers
// take: GRAY16 is wrapped, 8-bit GRAY is widened into `widened` with the same
// values. The factories copy the depth, so neither is kept.
std::unique_ptr<util::Bitmap> wrapDepth(const FrameIntake::Depth &depth, cv::Mat &widened) {
    std::uint8_t *pixels = const_cast<std::uint8_t *>(depth.data);
    if (depth.format == velmora::ColorFormat::GRAY) {
        cv::Mat(depth.height, depth.width, CV_8UC1, pixels).convertTo(widened, CV_16UC1);
        pixels = widened.data;
    }
    return util::Bitmap::createReferenceToData(depth.width, depth.height, 1, util::DataType::UINT16, pixels, 0);
}

// Pools whose bitmaps may stay with frame sets a caller keeps (the frame-set
// callback, outputs) warn once and grow instead of ending the process.
std::unique_ptr<util::Allocator<util::Bitmap>> makeCopyPool(
    const char *name, int width, int height, int channels, util::DataType type) {
    auto pool = std::make_unique<util::Allocator<util::Bitmap>>(
        [width, height, channels, type] { return util::Bitmap::createZeroed(width, height, channels, type); },
        name);
    pool->setOverCapacity(util::PoolOverCapacity::WARN_ONCE);
    return pool;
}

class FrameIntakeImpl : public FrameIntake {
public:
    explicit FrameIntakeImpl(Setup setup);

    void check(const MonoImage &input) override;
    void check(const StereoImages &input) override;
    void check(const RgbdImages &input) override;
    void check(const MonoFeatures &input) override;
    void check(const StereoFeatures &input) override;
    void check(const velmora::InputFrameSet *input) override;

    PreparedFrameSet prepare(const MonoImage &input) override;
    PreparedFrameSet prepare(const StereoImages &input) override;
    PreparedFrameSet prepare(const RgbdImages &input) override;
    PreparedFrameSet prepare(const MonoFeatures &input) override;
    PreparedFrameSet prepare(const StereoFeatures &input) override;
    PreparedFrameSet prepare(const velmora::InputFrameSet &input) override;
    PreparedFrameSet prepareTrackerFrameSet(const tracker::FrameSet &input) override;

    void setFrameSetCallback(const InternalAPI::FrameSetCallback &callback) override { frameSetCallback = callback; }
    void enableVideoVisualization() override {
        visualizationEnabled = true;
        retainImages = true;
    }
    VisualizationHelper &viewHelper() override {
        return visualizationHelper.get(VisualizationHelperSlot::kViewWidth, VisualizationHelperSlot::kViewHeight);
    }
    void release() override;

private:
    struct CameraFrame {
        int cameraIndex;
        int width;
        int height;
    };

    // The frames of a set of `count` that are used: all with useStereo, else
    // the first.
    std::size_t usedFrameCount(std::size_t count) const;
    // Before anything is recorded, checkCameraFrame refuses a camera index
    // that calibration.json does not have (std::out_of_range, naming it) and
    // a size other than the one that camera's first frame had
    // (std::invalid_argument); keepCameraFrameSize then fixes the size of a
    // camera seen for the first time. takeCameraFrames checks all frames of
    // one input before it keeps any.
    void checkCameraFrame(const char *operation, int cameraIndex, int width, int height) const;
    void keepCameraFrameSize(int cameraIndex, int width, int height);
    void takeCameraFrames(const char *operation, std::initializer_list<CameraFrame> frames);

    // A pooled frame set reset for a new input.
    FrameSetPtr nextFrameSet(double time, int frameNumber);
    void placeDepthFrame(tracker::FrameSet &frameSet) const;
    tracker::CameraModelParameters resolveCameraParameters(
        const util::CameraParameters &given, int width, int height, int cameraIndex) const;
    CameraPtr getOrCreateCamera(
        int cameraIndex, tracker::CameraModelParameters modelParameters, int width, int height, bool recreate);
    // resolveCameraParameters from default (not given) parameters, then
    // getOrCreateCamera without recreation.
    CameraPtr calibratedCamera(int cameraIndex, int width, int height);
    tracker::Image::FrontendFactory &frontendFactory(const util::Bitmap &image);
    tracker::Image::PreTrackedFactory &preTrackedFactory();
    std::shared_ptr<util::Bitmap> copyAsColorFrame(const util::Bitmap &bitmap, velmora::ColorFormat colorFormat);
    std::shared_ptr<util::Bitmap> copyAsGrayFrame(const util::Bitmap &bitmap);
    // The colour copy of an image the tracker sees: the processed picture
    // when it is rectified, else the caller's.
    std::shared_ptr<util::Bitmap> trackedColorCopy(
        tracker::Image &tracked, const util::Bitmap &input, velmora::ColorFormat colorFormat);

    // The frame-set route of the image inputs: pixel copies into the working
    // frame set, then prepareTrackerFrameSet.
    PreparedFrameSet prepareCopies(double time, const std::vector<const util::Bitmap *> &images, int frameNumber,
        const char *poolName);
    // Grey copies, cameras, rectification and configuration of a frame-set
    // route's set, and its frame picture; null for a FREAK set without
    // descriptors.
    PreparedFrameSet processFrameSet(const FrameSetPtr &frameSet, bool fromInput);
    // The frames of the images, the layout's shared configuration, the public
    // cameras and the frame-set callback.
    void prepareFrameSet(const FrameSetPtr &frameSet);
    void configureFrameSet(tracker::FrameSet &frameSet);
    void addPublicCameras(const tracker::FrameSet &frameSet);
    // Makes the public camera of an index over `camera` and turns its
    // camera-to-output transform into the rectified camera's.
    void addPublicCamera(std::size_t cameraIndex, CameraPtr camera);
    void publishCameras();
    // The helper for frame inputs (with the visualisation flag), made at the
    // input's image size (0 x 0 for frame sets) when none exists yet. One a
    // view made before any frame, at the views' size, is replaced: its
    // camera regions would not fit the images.
    VisualizationHelper &visualizationHelperFor(int width, int height);

    const odometry::Parameters &parameters;
    const Calibration &calibration;
    const bool recordingOnly;
    CameraPublisher publisher;
    // The calibration's, read once.
    const std::vector<Eigen::Matrix4d> imuToCameras;
    const std::vector<tracker::RollingShutter> rollingShutters;

    // Per camera index, the size of its first frame (0 x 0: none yet); and
    // that of the first depth map registered to camera 0.
    std::vector<std::pair<int, int>> cameraFrameSizes;
    std::pair<int, int> alignedDepthSize{0, 0};
    // Per camera index (grown on demand): the camera model entry (empty until
    // made), the public camera (only with useRectification) and the
    // camera-to-output transform.
    std::vector<std::shared_ptr<const InternalAPI::CameraImpl>> cameraEntries;
    std::vector<std::shared_ptr<const InternalAPI::CameraImpl>> publicCameras;
    std::vector<Eigen::Matrix4d> cameraToOutput;

    // Set by the "VIDEO" visualisation; images are then copied for drawing.
    bool visualizationEnabled = false;
    bool warnedFreakWithoutFeatures = false;
    // Colour images kept with the frame sets (mapping output, drawing).
    bool retainImages = false;
    VisualizationHelperSlot visualizationHelper;
    // Whether a frame input made the current helper (and so fixed its size).
    bool visualizationHelperSizedByFrames = false;
    InternalAPI::FrameSetCallback frameSetCallback;

    std::vector<std::shared_ptr<tracker::FrameSetConfig>> frameSetConfigHistory;
    // The inputs configure this one, never a shared configuration.
    std::unique_ptr<tracker::FrameSetConfig> workingFrameSetConfig;
    std::unique_ptr<util::Allocator<tracker::FrameSet>> frameSetPool;
    // Refilled by every feature input.
    std::vector<tracker::Feature> pointFeatures;
    // The frame-set route's copies, before they go to prepareTrackerFrameSet.
    tracker::FrameSet workingFrameSet;
    // 8-bit depth widened to the 16-bit units the depth readers take.
    cv::Mat widenedDepth;

    // Moved into the front-end factory when that is made.
    std::unique_ptr<velmora::Frontend> frontend;
    const bool hasFrontend;
    // Made at construction; the others on first use. All released by
    // release().
    std::unique_ptr<tracker::Image::Factory> imageFactory;
    std::unique_ptr<tracker::Image::FrontendFactory> frontendImageFactory;
    std::unique_ptr<tracker::Image::RGBDFactory> rgbdImageFactory;
    std::unique_ptr<tracker::Image::PreTrackedFactory> preTrackedImageFactory;
    std::unique_ptr<tracker::FrameRectifier> frameRectifier;
    std::unique_ptr<util::Allocator<util::Bitmap>> rawCopyPool;
    std::unique_ptr<util::Allocator<util::Bitmap>> colorCopyPool;
    std::unique_ptr<util::Allocator<util::Bitmap>> grayCopyPool;
};

FrameIntakeImpl::FrameIntakeImpl(Setup setup)
    : parameters(*setup.parameters),
      calibration(*setup.calibration),
      recordingOnly(setup.recordingOnly),
      publisher(std::move(setup.publishCameras)),
      imuToCameras(calibration.getImuToCameraMatrices()),
      rollingShutters(calibration.getRollingShutters()),
      retainImages(parameters.slam.retainInputImages),
      visualizationHelper(parameters, *setup.visualizationSettings),
      frontend(std::move(setup.frontend)),
      hasFrontend(frontend != nullptr) {
    imageFactory = tracker::Image::Factory::create(parameters);
    // A caller may keep frame sets it received through the frame-set
    // callback: that may not end the process, so the pool warns once and
    // grows.
    frameSetPool = std::make_unique<util::Allocator<tracker::FrameSet>>("FrameSet");
    frameSetPool->setOverCapacity(util::PoolOverCapacity::WARN_ONCE);
    frameSetConfigHistory.push_back(tracker::FrameSetConfig::create());
    frameSetConfigHistory.push_back(tracker::FrameSetConfig::create());
    workingFrameSetConfig = tracker::FrameSetConfig::create();
}

void FrameIntakeImpl::release() {
    visualizationHelper.release();
    visualizationHelperSizedByFrames = false;
    imageFactory.reset();
    frontendImageFactory.reset();
    rgbdImageFactory.reset();
    preTrackedImageFactory.reset();
    frameRectifier.reset();
    rawCopyPool.reset();
    colorCopyPool.reset();
    grayCopyPool.reset();
}

// ---------------------------------------------------------------------------
// Checks.

void FrameIntakeImpl::check(const MonoImage &input) {
    const char *operation = "addMonoFrame";
    checkBuffer(operation, "image", input.width, input.height, input.data, true);
    imageChannels(input.colorFormat);
    checkFrameNumber(operation, input.frameNumber);
    if (parameters.tracker.useStereo) util::fatal("%s", kMonoNeedsMonoSetting);
    takeCameraFrames(operation, {{0, input.width, input.height}});
}

void FrameIntakeImpl::check(const StereoImages &input) {
    const char *operation = "addStereoFrames";
    checkBuffer(operation, "left image", input.width, input.height, input.leftData, true);
    checkBuffer(operation, "right image", input.width, input.height, input.rightData, true);
    imageChannels(input.colorFormat);
    if (!parameters.tracker.useStereo) util::fatal("%s", kStereoNeedsStereoSetting);
    takeCameraFrames(operation, {{0, input.width, input.height}, {1, input.width, input.height}});
}

void FrameIntakeImpl::check(const RgbdImages &input) {
    const char *operation = input.aligned ? "addRGBDFrame" : "addUnalignedRGBDFrame";
    const Depth &depth = input.depth;
    checkBuffer(operation, "colour image", input.colorWidth, input.colorHeight, input.colorData, true);
    checkBuffer(operation, "depth image", depth.width, depth.height, depth.data, true);
    imageChannels(input.colorFormat);
    checkDepthFormat(depth.format);
    checkFrameNumber(operation, input.frameNumber);
    // Without stereo processing the depth map is not used.
    if (parameters.tracker.useStereo) {
        takeCameraFrames(operation, {{0, input.colorWidth, input.colorHeight},
                                        {input.aligned ? kAlignedDepth : 1, depth.width, depth.height}});
    } else {
        takeCameraFrames(operation, {{0, input.colorWidth, input.colorHeight}});
    }
}

void FrameIntakeImpl::check(const MonoFeatures &input) {
    const Depth &depth = input.depth;
    const char *operation = "addMonoFeatures";
    if (input.kind == MonoFeatureKind::ALIGNED_DEPTH) operation = "addMonoFeaturesWithDepth";
    if (input.kind == MonoFeatureKind::UNALIGNED_DEPTH) operation = "addMonoFeaturesWithUnalignedDepth";
    checkFeatures(operation, input.features, input.count);
    checkBuffer(operation, "frame", input.width, input.height, nullptr, false);
    switch (input.kind) {
    case MonoFeatureKind::PLAIN:
        if (parameters.tracker.useStereo) util::fatal("%s", kMonoNeedsMonoSetting);
        takeCameraFrames(operation, {{0, input.width, input.height}});
        break;
    case MonoFeatureKind::ALIGNED_DEPTH:
        if (depth.data) checkDepthFormat(depth.format);
        if (input.imageData || input.secondImageData) imageChannels(input.imageFormat);
        takeCameraFrames(operation, {{0, input.width, input.height}});
        break;
    case MonoFeatureKind::UNALIGNED_DEPTH:
        checkBuffer(operation, "depth image", depth.width, depth.height, nullptr, false);
        if (depth.data) checkDepthFormat(depth.format);
        if (input.imageData) imageChannels(input.imageFormat);
        takeCameraFrames(operation, {{0, input.width, input.height}, {1, depth.width, depth.height}});
        break;
    }
    checkFrameNumber("addMonoFeatures", input.frameNumber);
}

void FrameIntakeImpl::check(const StereoFeatures &input) {
    const char *operation = "addStereoFeatures";
    checkFeatures(operation, input.features, input.count);
    checkBuffer(operation, "frame", input.width, input.height, nullptr, false);
    if (input.leftData || input.rightData) imageChannels(input.imageFormat);
    if (!parameters.tracker.useStereo) util::fatal("%s", kStereoNeedsStereoSetting);
    takeCameraFrames(operation, {{0, input.width, input.height}, {1, input.width, input.height}});
    checkFrameNumber(operation, input.frameNumber);
}

void FrameIntakeImpl::check(const velmora::InputFrameSet *input) {
    if (!input) util::fatal("addFrameSet: the frame set is missing");
    if (input->count > 0 && !input->frames) {
        util::fatal("addFrameSet: %zu frames given without a frame array", input->count);
    }
    const char *operation = "addFrameSet";
    if (input->count == 0) throw std::invalid_argument("addFrameSet: the frame set has no frames.");
    for (std::size_t i = 0; i < input->count; ++i) {
        const velmora::InputFrame &frame = input->frames[i];
        checkSize(operation, "frame " + std::to_string(i), frame.width, frame.height);
        if (frame.featureCount > 0 && !frame.features) {
            util::fatal("addFrameSet: frame %zu has %zu features without a feature array", i, frame.featureCount);
        }
        if (!frame.data) continue;
        int channels = 0, bytesPerChannel = 1;
        if (frame.depth) {
            checkDepthFormat(frame.colorFormat);
            channels = 1;
            bytesPerChannel = frame.colorFormat == velmora::ColorFormat::GRAY16 ? 2 : 1;
        } else {
            channels = imageChannels(frame.colorFormat);
        }
        if (frame.stride != 0 && frame.stride < frame.width * channels * bytesPerChannel) {
            util::fatal("addFrameSet: frame %zu has rows of %d bytes, shorter than its %d pixels", i, frame.stride,
                frame.width);
        }
    }
    const std::size_t used = usedFrameCount(input->count);
    for (std::size_t i = 0; i < used; ++i) {
        checkCameraFrame(operation, static_cast<int>(i), input->frames[i].width, input->frames[i].height);
    }
    for (std::size_t i = 0; i < used; ++i) {
        keepCameraFrameSize(static_cast<int>(i), input->frames[i].width, input->frames[i].height);
    }
}

std::size_t FrameIntakeImpl::usedFrameCount(std::size_t count) const {
    return parameters.tracker.useStereo ? count : std::min<std::size_t>(count, 1);
}

void FrameIntakeImpl::checkCameraFrame(const char *operation, int cameraIndex, int width, int height) const {
    if (recordingOnly) return;
    const std::pair<int, int> *first = &alignedDepthSize;
    std::string what = "a depth map registered to camera 0";
    if (cameraIndex != kAlignedDepth) {
        if (cameraIndex < 0 || static_cast<std::size_t>(cameraIndex) >= imuToCameras.size()) {
            const std::size_t count = imuToCameras.size();
            throw std::out_of_range(std::string(operation) + ": camera " + std::to_string(cameraIndex)
                + " is not in calibration.json, which has " + std::to_string(count)
                + (count == 1 ? " camera." : " cameras."));
        }
        what = "a frame of camera " + std::to_string(cameraIndex);
        const std::size_t index = static_cast<std::size_t>(cameraIndex);
        first = index < cameraFrameSizes.size() ? &cameraFrameSizes[index] : nullptr;
    }
    if (!first || first->first == 0) return;
    if (first->first != width || first->second != height) {
        throw std::invalid_argument(std::string(operation) + ": " + what + " is " + sizeText(width, height)
            + ", but the first was " + sizeText(first->first, first->second)
            + "; an engine keeps the size of each camera's first frame (build a new engine for another size).");
    }
}

void FrameIntakeImpl::takeCameraFrames(const char *operation, std::initializer_list<CameraFrame> frames) {
    for (const CameraFrame &frame : frames) checkCameraFrame(operation, frame.cameraIndex, frame.width, frame.height);
    for (const CameraFrame &frame : frames) keepCameraFrameSize(frame.cameraIndex, frame.width, frame.height);
}

void FrameIntakeImpl::keepCameraFrameSize(int cameraIndex, int width, int height) {
    if (recordingOnly) return;
    std::pair<int, int> *size = &alignedDepthSize;
    if (cameraIndex != kAlignedDepth) {
        const std::size_t index = static_cast<std::size_t>(cameraIndex);
        if (index >= cameraFrameSizes.size()) cameraFrameSizes.resize(index + 1, {0, 0});
        size = &cameraFrameSizes[index];
    }
    if (size->first == 0) *size = {width, height};
}

// ---------------------------------------------------------------------------
// Image routes.

PreparedFrameSet FrameIntakeImpl::prepare(const MonoImage &input) {
    const std::unique_ptr<util::Bitmap> image = wrapImage(input.width, input.height, input.data, input.colorFormat);
    if (!parameters.tracker.useDirectImageInput) {
        return prepareCopies(input.time, {image.get()}, input.frameNumber, "API copy addFrame()");
    }
    const CameraPtr camera = getOrCreateCamera(0,
        resolveCameraParameters(input.intrinsics, input.width, input.height, 0), input.width, input.height, true);
    const FrameSetPtr frameSet = nextFrameSet(input.time, input.frameNumber);
    if (hasFrontend) {
        frameSet->images[0] = frontendFactory(*image).createImage(*image, camera, 0, imuToCameras);
    } else {
        frameSet->images[0] = imageFactory->createImage(*image, camera, 0, imuToCameras);
    }
    tracker::FrameVisualizationPtr visualization = tracker::noFrameVisualization();
    if (visualizationEnabled) {
        // Drawn over the picture the tracker sees. The copy is not kept with
        // the image.
        tracker::Image &tracked = *frameSet->images[0];
        visualization = visualizationHelperFor(tracked.width, tracked.height)
                            .visualizeMonoFrame(trackedColorCopy(tracked, *image, input.colorFormat));
    }
    prepareFrameSet(frameSet);
    return {frameSet, std::move(visualization)};
}

PreparedFrameSet FrameIntakeImpl::prepare(const StereoImages &input) {
    const std::unique_ptr<util::Bitmap> left =
        wrapImage(input.width, input.height, input.leftData, input.colorFormat);
    const std::unique_ptr<util::Bitmap> right =
        wrapImage(input.width, input.height, input.rightData, input.colorFormat);
    // Both routes make the cameras first; a camera made once stays.
    const CameraPtr leftCamera = getOrCreateCamera(0,
        resolveCameraParameters(input.leftIntrinsics, input.width, input.height, 0), input.width, input.height,
        false);
    const CameraPtr rightCamera = getOrCreateCamera(1,
        resolveCameraParameters(input.rightIntrinsics, input.width, input.height, 1), input.width, input.height,
        false);
    if (!parameters.tracker.useDirectImageInput) {
        return prepareCopies(input.time, {left.get(), right.get()}, input.frameNumber, "API copy addStereoFrames()");
    }

    const FrameSetPtr frameSet = nextFrameSet(input.time, input.frameNumber);
    if (hasFrontend) {
        tracker::Image::FrontendFactory &factory = frontendFactory(*left);
        frameSet->images[0] = factory.createImage(*left, leftCamera, 0, imuToCameras);
        frameSet->images[1] = factory.createImage(*right, rightCamera, 1, imuToCameras);
    } else {
        auto images = imageFactory->createStereoImages(*left, *right, leftCamera, rightCamera, imuToCameras);
        frameSet->images[0] = std::move(images.first);
        frameSet->images[1] = std::move(images.second);
    }
    tracker::FrameVisualizationPtr visualization = tracker::noFrameVisualization();
    if (retainImages || visualizationEnabled) {
        std::shared_ptr<util::Bitmap> leftCopy = trackedColorCopy(*frameSet->images[0], *left, input.colorFormat);
        std::shared_ptr<util::Bitmap> rightCopy = trackedColorCopy(*frameSet->images[1], *right, input.colorFormat);
        if (visualizationEnabled) {
            visualization =
                visualizationHelperFor(input.width, input.height).visualizeStereoFrames(leftCopy, rightCopy);
        }
        if (retainImages) {
            frameSet->images[0]->setRgbBitmap(std::move(leftCopy));
            frameSet->images[1]->setRgbBitmap(std::move(rightCopy));
        }
    }
    prepareFrameSet(frameSet);
    return {frameSet, std::move(visualization)};
}

PreparedFrameSet FrameIntakeImpl::prepare(const RgbdImages &input) {
    const std::unique_ptr<util::Bitmap> color =
        wrapImage(input.colorWidth, input.colorHeight, input.colorData, input.colorFormat);
    const CameraPtr colorCamera = calibratedCamera(0, input.colorWidth, input.colorHeight);
    if (visualizationEnabled) visualizationHelperFor(input.colorWidth, input.colorHeight);
    const FrameSetPtr frameSet = nextFrameSet(input.time, input.frameNumber);
    if (!parameters.tracker.useStereo) {
        // Without stereo processing the depth is not used.
        frameSet->images[0] = imageFactory->createImage(*color, colorCamera, 0, imuToCameras);
        prepareFrameSet(frameSet);
        return {frameSet};
    }

    const Depth &depthInput = input.depth;
    const CameraPtr depthCamera =
        input.aligned ? nullptr : calibratedCamera(1, depthInput.width, depthInput.height);
    if (!rgbdImageFactory) rgbdImageFactory = tracker::Image::RGBDFactory::create(parameters, imuToCameras);
    const std::unique_ptr<util::Bitmap> depth = wrapDepth(depthInput, widenedDepth);
    auto images =
        rgbdImageFactory->createImages(colorCamera, *color, depthCamera, *depth, depthInput.scale, imuToCameras);
    frameSet->images[0] = std::move(images.first);
    frameSet->images[1] = std::move(images.second);
    if (input.aligned) placeDepthFrame(*frameSet);
    tracker::FrameVisualizationPtr visualization = tracker::noFrameVisualization();
    if (retainImages) {
        frameSet->images[0]->setRgbBitmap(trackedColorCopy(*frameSet->images[0], *color, input.colorFormat));
        if (visualizationEnabled) {
            VisualizationHelper &helper = visualizationHelperFor(input.colorWidth, input.colorHeight);
            const std::shared_ptr<util::Bitmap> colorCopy = frameSet->images[0]->getSharedRgbBitmap();
            // The helper draws depth beside the colour image only with the
            // depth view on (and refuses it otherwise): without it, the
            // colour image alone.
            visualization = parameters.tracker.visualizeDepth
                ? helper.visualizeRgbdFrame(colorCopy->getMat(), depth->getMat(), depthInput.scale, input.aligned)
                : helper.visualizeMonoFrame(colorCopy);
        }
    }
    prepareFrameSet(frameSet);
    return {frameSet, std::move(visualization)};
}

// ---------------------------------------------------------------------------
// Feature routes.

PreparedFrameSet FrameIntakeImpl::prepare(const MonoFeatures &input) {
    const bool useSlam = parameters.slam.useSlam;
    const bool depthAligned = input.kind != MonoFeatureKind::UNALIGNED_DEPTH;
    const int width = input.width;
    const int height = input.height;
    Depth depthInput = input.depth;
    if (depthAligned) {
        depthInput.width = width;
        depthInput.height = height;
    }
    const std::unique_ptr<util::Bitmap> image = wrapOptionalImage(width, height, input.imageData, input.imageFormat);
    monocularToPointFeatures(input.features, static_cast<int>(input.count), pointFeatures);
    const CameraPtr camera = calibratedCamera(0, width, height);
    const CameraPtr secondCamera =
        depthAligned ? camera : calibratedCamera(1, depthInput.width, depthInput.height);
    const FrameSetPtr frameSet = nextFrameSet(input.time, input.frameNumber);
    tracker::Image::PreTrackedFactory &factory = preTrackedFactory();

    const std::unique_ptr<util::Bitmap> depth = depthInput.data ? wrapDepth(depthInput, widenedDepth) : nullptr;
    const std::unique_ptr<util::Bitmap> second =
        wrapOptionalImage(width, height, input.secondImageData, input.imageFormat);
    if (!depthInput.data || !parameters.tracker.useStereo) {
        frameSet->images[0] = factory.createImage(width, height, pointFeatures, camera, imuToCameras);
    } else {
        tracker::Image::PreTrackedFactory::ImagePair images;
        if (!useSlam || !image) {
            images = factory.createDepthImages(width, height, pointFeatures, camera, secondCamera, *depth,
                depthInput.scale, depthAligned, imuToCameras);
        } else {
            images = factory.createDepthImagesWithBitmaps(width, height, pointFeatures, camera, secondCamera, *depth,
                *image, second.get(), depthInput.scale, depthAligned, imuToCameras);
            if (retainImages) {
                images.first->setRgbBitmap(copyAsColorFrame(*image, input.imageFormat));
                if (second) images.second->setRgbBitmap(copyAsColorFrame(*second, input.imageFormat));
            }
        }
        frameSet->images[0] = std::move(images.first);
        frameSet->images[1] = std::move(images.second);
        if (depthAligned) placeDepthFrame(*frameSet);
    }
    tracker::FrameVisualizationPtr visualization = tracker::noFrameVisualization();
    if (visualizationEnabled) {
        // The two optional images are drawn only together.
        const bool bothImages = image && second;
        visualization = visualizationHelperFor(width, height)
                            .visualizeDepthFrame(depth ? depth->getMat() : cv::Mat(), depthInput.scale,
                                depthAligned, bothImages ? image.get() : nullptr, bothImages ? second.get() : nullptr);
    }
    prepareFrameSet(frameSet);
    return {frameSet, std::move(visualization)};
}

PreparedFrameSet FrameIntakeImpl::prepare(const StereoFeatures &input) {
    const int width = input.width;
    const int height = input.height;
    stereoToPointFeatures(input.features, static_cast<int>(input.count), pointFeatures);
    const std::unique_ptr<util::Bitmap> left = wrapOptionalImage(width, height, input.leftData, input.imageFormat);
    const std::unique_ptr<util::Bitmap> right = wrapOptionalImage(width, height, input.rightData, input.imageFormat);
    if (visualizationEnabled) visualizationHelperFor(width, height);
    tracker::Image::PreTrackedFactory &factory = preTrackedFactory();
    const FrameSetPtr frameSet = nextFrameSet(input.time, input.frameNumber);
    const CameraPtr camera = calibratedCamera(0, width, height);
    const CameraPtr secondCamera = calibratedCamera(1, width, height);
    auto images = factory.createStereoImages(
        width, height, pointFeatures, camera, secondCamera, left.get(), right.get(), imuToCameras);
    tracker::FrameVisualizationPtr visualization = tracker::noFrameVisualization();
    if (retainImages && left && right) {
        images.first->setRgbBitmap(copyAsColorFrame(*left, input.imageFormat));
        images.second->setRgbBitmap(copyAsColorFrame(*right, input.imageFormat));
        if (visualizationEnabled) {
            visualization = visualizationHelperFor(width, height)
                                .visualizeStereoFrames(
                                    images.first->getSharedRgbBitmap(), images.second->getSharedRgbBitmap());
        }
    }
    frameSet->images[0] = std::move(images.first);
    frameSet->images[1] = std::move(images.second);
    prepareFrameSet(frameSet);
    return {frameSet, std::move(visualization)};
}

// ---------------------------------------------------------------------------
// Frame-set routes.

PreparedFrameSet FrameIntakeImpl::prepare(const velmora::InputFrameSet &input) {
    for (std::size_t i = 0; i < input.count; ++i) {
        if (input.frames[i].depth) {
            util::fatal("Depth inputs to VIO are currently not supported with `addFrameSet()`. To record, use "
                        "`Vio::Builder::setRecordingOnly()`.");
        }
    }
    const FrameSetPtr frameSet = frameSetPool->next();
    frameSet->setInputFrames(input, frameSetConfigHistory.back(), static_cast<int>(usedFrameCount(input.count)));
    return processFrameSet(frameSet, true);
}

PreparedFrameSet FrameIntakeImpl::prepareTrackerFrameSet(const tracker::FrameSet &input) {
    const char *operation = "addTrackerFrameSet";
    const std::size_t used = usedFrameCount(input.frames.size());
    for (std::size_t i = 0; i < used; ++i) {
        const tracker::Frame &frame = *input.frames[i];
        checkSize(operation, "frame " + std::to_string(i), frame.getInputWidth(), frame.getInputHeight());
        checkCameraFrame(operation, static_cast<int>(i), frame.getInputWidth(), frame.getInputHeight());
    }
    for (std::size_t i = 0; i < used; ++i) {
        keepCameraFrameSize(static_cast<int>(i), input.frames[i]->getInputWidth(), input.frames[i]->getInputHeight());
    }
    const FrameSetPtr frameSet = frameSetPool->next();
    frameSet->copyFrom(input, frameSetConfigHistory.back(), static_cast<int>(used));
    return processFrameSet(frameSet, false);
}

PreparedFrameSet FrameIntakeImpl::prepareCopies(
    double time, const std::vector<const util::Bitmap *> &images, int frameNumber, const char *poolName) {
    if (!rawCopyPool) {
        // Shared by both image inputs; sized by the first frame.
        const util::Bitmap &first = *images.front();
        rawCopyPool = makeCopyPool(poolName, first.getWidth(), first.getHeight(), first.getChannelCount(),
            first.getDataType());
    }
    workingFrameSet.resizeFrames(images.size());
    workingFrameSet.reset(time, frameNumber, nullptr);
    for (std::size_t i = 0; i < images.size(); ++i) {
        tracker::Frame &frame = *workingFrameSet.frames[i];
        std::shared_ptr<util::Bitmap> copy = rawCopyPool->next();
        images[i]->getMat().copyTo(copy->getMat());
        frame.bitmap = std::move(copy);
        frame.setWidth(images[i]->getWidth());
        frame.setHeight(images[i]->getHeight());
    }
    PreparedFrameSet prepared = prepareTrackerFrameSet(workingFrameSet);
    // The pooled copies now belong to the prepared frame set.
    for (const std::unique_ptr<tracker::Frame> &frame : workingFrameSet.frames) frame->bitmap.reset();
    return prepared;
}

PreparedFrameSet FrameIntakeImpl::processFrameSet(const FrameSetPtr &frameSet, bool fromInput) {
    // Caller memory is never kept, and the trackers work on grey images.
    for (const std::unique_ptr<tracker::Frame> &frame : frameSet->frames) {
        if (frame->bitmap && (fromInput || frame->bitmap->getChannelCount() > 1)) {
            frame->bitmap = copyAsGrayFrame(*frame->bitmap);
        }
    }
    for (std::size_t j = 0; j < frameSet->frames.size(); ++j) {
        tracker::Frame &frame = *frameSet->frames[j];
        if (parameters.tracker.inputsRectified) frame.setDerived(true);
        frame.camera = calibratedCamera(static_cast<int>(j), frame.getInputWidth(), frame.getInputHeight());
    }
    if (parameters.tracker.useRectification || parameters.tracker.inputsRectified) {
        if (!frameRectifier) frameRectifier = tracker::FrameRectifier::create(*frameSet, imuToCameras, parameters);
        frameRectifier->rectify(*frameSet, imuToCameras);
    }
    prepareFrameSet(frameSet);
    PreparedFrameSet prepared{frameSet};
    if (visualizationEnabled) prepared.visualization = visualizationHelperFor(0, 0).visualizeFrameSet(*frameSet);
    if (frameSet->getDescriptorKind() == tracker::FRAME_DESCRIPTORS_FREAK) {
        std::size_t descriptors = 0;
        for (const std::unique_ptr<tracker::Frame> &frame : frameSet->frames) descriptors += frame->freakFeatures.size();
        if (descriptors == 0) {
            // Recorded FREAK features come only with frame sets; a caller
            // feeding pictures alone would otherwise see no output and no
            // reason.
            if (!warnedFreakWithoutFeatures) {
                warnedFreakWithoutFeatures = true;
                util::logWarn("A frame set at %.3f s has no FREAK features and is dropped: with "
                              "useRecordedFreakFeatures every frame needs its features, which only the frame-set "
                              "inputs carry (warned once)",
                    frameSet->time);
            }
            return {};
        }
    }
    return prepared;
}

// ---------------------------------------------------------------------------
// Shared steps.

FrameSetPtr FrameIntakeImpl::nextFrameSet(double time, int frameNumber) {
    FrameSetPtr frameSet = frameSetPool->next();
    frameSet->reset(time, frameNumber, frameSetConfigHistory.back());
    return frameSet;
}

// The second image of an aligned depth pair is seen from the first camera.
// A calibration without a second camera has no transform for it, so its
// frame brings the first camera's.
void FrameIntakeImpl::placeDepthFrame(tracker::FrameSet &frameSet) const {
    if (imuToCameras.size() >= 2) return;
    frameSet.resizeFrames(2);
    frameSet.frames[1]->setImuToCamera(imuToCameras.front());
}

tracker::CameraModelParameters FrameIntakeImpl::resolveCameraParameters(
    const util::CameraParameters &given, int width, int height, int cameraIndex) const {
    const CameraCalibration calibrated = calibration.getCameraCalibration(cameraIndex);
    tracker::CameraModelParameters result = calibrated.modelParameters;
    const tracker::CameraModelParameters &c = calibrated.modelParameters;
    result.focalLengthX = given.focalLengthX >= 0 ? given.focalLengthX : c.focalLengthX;
    result.focalLengthY = given.focalLengthY >= 0 ? given.focalLengthY : c.focalLengthY;
    result.principalPointX = given.principalPointX >= 0 ? given.principalPointX : c.principalPointX;
    result.principalPointY = given.principalPointY >= 0 ? given.principalPointY : c.principalPointY;
    if (result.principalPointX < 0) result.principalPointX = width * 0.5;
    if (result.principalPointY < 0) result.principalPointY = height * 0.5;
    if (result.focalLengthX < 0 || result.focalLengthY < 0) {
        util::fatal("No focal lengths found. Please provide values in calibration.json.");
    }
    if (parameters.tracker.secondCameraUpsideDown && cameraIndex == 1) {
        result.principalPointX = width - result.principalPointX;
        result.principalPointY = height - result.principalPointY;
    }
    return result;
}

CameraPtr FrameIntakeImpl::getOrCreateCamera(
    int cameraIndex, tracker::CameraModelParameters modelParameters, int width, int height, bool recreate) {
    const std::size_t index = static_cast<std::size_t>(cameraIndex);
    if (index >= cameraEntries.size()) {
        cameraEntries.resize(index + 1);
        cameraToOutput.resize(index + 1, Eigen::Matrix4d::Zero());
        if (parameters.tracker.useRectification) publicCameras.resize(index + 1);
    }
    if (cameraEntries[index] && !recreate) return cameraEntries[index]->camera;

    const CameraCalibration calibrated = calibration.getCameraCalibration(cameraIndex);
    modelParameters.fieldOfView = parameters.tracker.cameraFieldOfView;
    modelParameters.model = calibrated.modelParameters.model;
    CameraPtr camera = tracker::Camera::create(modelParameters, width, height);
    cameraEntries[index] = std::make_shared<InternalAPI::CameraImpl>(camera);
    cameraToOutput[index] = parameters.imuToOutput * imuToCameras.at(index).inverse();
    publishCameras();
    return camera;
}

CameraPtr FrameIntakeImpl::calibratedCamera(int cameraIndex, int width, int height) {
    return getOrCreateCamera(cameraIndex,
        resolveCameraParameters(util::CameraParameters(), width, height, cameraIndex), width, height, false);
}

tracker::Image::FrontendFactory &FrameIntakeImpl::frontendFactory(const util::Bitmap &image) {
    if (image.getChannelCount() != 1) util::fatal("Frontend tracker requires single-channel images");
    if (!frontendImageFactory) {
        frontendImageFactory = tracker::Image::FrontendFactory::create(std::move(frontend), parameters);
    }
    return *frontendImageFactory;
}

tracker::Image::PreTrackedFactory &FrameIntakeImpl::preTrackedFactory() {
    if (!preTrackedImageFactory) preTrackedImageFactory = tracker::Image::PreTrackedFactory::create(parameters);
    return *preTrackedImageFactory;
}

std::shared_ptr<util::Bitmap> FrameIntakeImpl::copyAsColorFrame(
    const util::Bitmap &bitmap, velmora::ColorFormat colorFormat) {
    if (!colorCopyPool) {
        colorCopyPool = makeCopyPool(
            "API copy as color frame", bitmap.getWidth(), bitmap.getHeight(), 3, util::DataType::UINT8);
    }
    std::shared_ptr<util::Bitmap> copy = colorCopyPool->next();
    const int channels = bitmap.getChannelCount();
    const bool blueFirst = colorFormat == velmora::ColorFormat::BGR || colorFormat == velmora::ColorFormat::BGRA;
    if (channels == 1) {
        cv::cvtColor(bitmap.getMat(), copy->getMat(), cv::COLOR_GRAY2RGB);
    } else if ((channels == 3 || channels == 4) && blueFirst) {
        cv::cvtColor(bitmap.getMat(), copy->getMat(), channels == 3 ? cv::COLOR_BGR2RGB : cv::COLOR_BGRA2RGB);
    } else if (channels == 3 || channels == 4) {
        bitmap.getMat().copyTo(copy->getMat());
    } else {
        util::fatal("unsuppored number of channels %d", channels);
    }
    return copy;
}

std::shared_ptr<util::Bitmap> FrameIntakeImpl::copyAsGrayFrame(const util::Bitmap &bitmap) {
    if (!grayCopyPool) {
        grayCopyPool =
            makeCopyPool("API copy as gray frame", bitmap.getWidth(), bitmap.getHeight(), 1, util::DataType::UINT8);
    }
    std::shared_ptr<util::Bitmap> copy = grayCopyPool->next();
    switch (bitmap.getChannelCount()) {
    case 1:
        bitmap.getMat().copyTo(copy->getMat());
        break;
    case 3:
        cv::cvtColor(bitmap.getMat(), copy->getMat(), cv::COLOR_RGB2GRAY);
        break;
    case 4:
        cv::cvtColor(bitmap.getMat(), copy->getMat(), cv::COLOR_RGBA2GRAY);
        break;
    default:
        util::fatal("unsuppored number of channels %d", bitmap.getChannelCount());
    }
    return copy;
}

std::shared_ptr<util::Bitmap> FrameIntakeImpl::trackedColorCopy(
    tracker::Image &tracked, const util::Bitmap &input, velmora::ColorFormat colorFormat) {
    return parameters.tracker.useRectification ? copyAsColorFrame(*tracked.getBitmap(), velmora::ColorFormat::GRAY)
                                               : copyAsColorFrame(input, colorFormat);
}

void FrameIntakeImpl::prepareFrameSet(const FrameSetPtr &frameSet) {
    if (frameSet->images[0]) {
        const std::size_t count = frameSet->images[1] ? 2 : 1;
        frameSet->resizeFrames(count);
        for (std::size_t i = 0; i < count; ++i) {
            const tracker::Image &image = *frameSet->images[i];
            tracker::Frame &frame = *frameSet->frames[i];
            frame.camera = image.getFrameCamera();
            frame.setWidth(image.width);
            frame.setHeight(image.height);
        }
    }
    configureFrameSet(*frameSet);
    frameSet->config = frameSetConfigHistory.back();
    if (parameters.tracker.useRectification) addPublicCameras(*frameSet);
    if (frameSetCallback) frameSetCallback(frameSet);
}

void FrameIntakeImpl::configureFrameSet(tracker::FrameSet &frameSet) {
    // The shared configurations are never configured again: frame sets
    // already handed over keep the layout they were made with. A layout
    // with another frame count starts from an empty configuration, since
    // configuring only ever adds frames.
    if (workingFrameSetConfig->getFrameInfoCount() != 0
        && workingFrameSetConfig->getFrameInfoCount() != frameSet.frames.size()) {
        workingFrameSetConfig = tracker::FrameSetConfig::create();
    }
    workingFrameSetConfig->configure(frameSet, imuToCameras, rollingShutters, parameters);
    if (!workingFrameSetConfig->equals(*frameSetConfigHistory.back())) {
        frameSetConfigHistory.push_back(tracker::FrameSetConfig::clone(*workingFrameSetConfig));
    }
    frameSetConfigHistory.back()->attachFrames(frameSet);
}

void FrameIntakeImpl::addPublicCameras(const tracker::FrameSet &frameSet) {
    if (frameSet.images[0]) {
        // Only indices with an image can get a public camera now; the others
        // wait for an input that has one.
        for (std::size_t i = 0; i < cameraEntries.size() && i < frameSet.images.size(); ++i) {
            if (!publicCameras[i] && frameSet.images[i]) addPublicCamera(i, frameSet.images[i]->getFrameCamera());
        }
        return;
    }
    for (const std::unique_ptr<tracker::Frame> &frame : frameSet.frames) {
        const int source = frame->getSourceIndex();
        if (source < 0) continue;
        const std::size_t index = static_cast<std::size_t>(source);
        if (index >= cameraEntries.size() || index >= publicCameras.size()) {
            util::fatal("Derived frame of camera %d, which has no camera entry", source);
        }
        if (!publicCameras[index]) addPublicCamera(index, frame->camera);
    }
}

void FrameIntakeImpl::addPublicCamera(std::size_t cameraIndex, CameraPtr camera) {
    auto publicCamera = std::make_shared<InternalAPI::CameraImpl>(std::move(camera));
    cameraToOutput[cameraIndex] = tracker::applyRectificationToTransform(cameraToOutput[cameraIndex], *publicCamera);
    publicCameras[cameraIndex] = std::move(publicCamera);
    publishCameras();
}

void FrameIntakeImpl::publishCameras() {
    if (!publisher) return;
    std::vector<std::shared_ptr<const velmora::Camera>> entries(cameraEntries.begin(), cameraEntries.end());
    std::vector<std::shared_ptr<const velmora::Camera>> publicList(publicCameras.begin(), publicCameras.end());
    std::vector<velmora::Matrix4d> transforms;
    transforms.reserve(cameraToOutput.size());
    for (const Eigen::Matrix4d &transform : cameraToOutput) transforms.push_back(matrixToArray4(transform));
    publisher(entries, publicList, transforms);
}

VisualizationHelper &FrameIntakeImpl::visualizationHelperFor(int width, int height) {
    if (!visualizationHelperSizedByFrames) {
        // Views keep no reference to the helper between calls, so one they
        // made can go; nothing of it depends on frames yet.
        visualizationHelper.release();
        visualizationHelperSizedByFrames = true;
    }
    return visualizationHelper.get(width, height);
}

} // namespace

std::unique_ptr<FrameIntake> FrameIntake::create(Setup setup) {
    return std::make_unique<FrameIntakeImpl>(std::move(setup));
}

} // namespace api
