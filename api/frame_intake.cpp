// Every route prepares its set the same way, the tracker's frame preparation
// doing what readies it for tracking: a pooled frame set reset for the input,
// its cameras (made once per index, except the monocular image route's
// camera 0), its images, optional colour copies and frame picture, then the
// layout's shared configuration and the frame-set callback. The image routes
// have the caller's pixels copied while the images are made; the frame-set
// routes copy into pooled bitmaps first.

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
#include "tracker/frame/frame_preparation.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/image.hpp"

#include <Eigen/Core>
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
using CameraPtr = tracker::FramePreparation::CameraPtr;
using FrameSetPtr = tracker::FramePreparation::FrameSetPtr;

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
    // The helper for frame inputs (with the visualisation flag), made at the
    // input's image size (0 x 0 for frame sets) when none exists yet. One a
    // view made before any frame, at the views' size, is replaced: its
    // camera regions would not fit the images.
    VisualizationHelper &visualizationHelperFor(int width, int height);

    const odometry::Parameters &parameters;
    const bool recordingOnly;
    // Cameras, images, rectification and configuration of the frame sets.
    const std::unique_ptr<tracker::FramePreparation> preparation;

    // Per camera index, the size of its first frame (0 x 0: none yet); and
    // that of the first depth map registered to camera 0.
    std::vector<std::pair<int, int>> cameraFrameSizes;
    std::pair<int, int> alignedDepthSize{0, 0};

    // Set by the "VIDEO" visualisation; images are then copied for drawing.
    bool visualizationEnabled = false;
    bool warnedFreakWithoutFeatures = false;
    // Colour images kept with the frame sets (mapping output, drawing).
    bool retainImages = false;
    VisualizationHelperSlot visualizationHelper;
    // Whether a frame input made the current helper (and so fixed its size).
    bool visualizationHelperSizedByFrames = false;
    InternalAPI::FrameSetCallback frameSetCallback;

    // Refilled by every feature input.
    std::vector<tracker::Feature> pointFeatures;
    // The frame-set route's copies, before they go to prepareTrackerFrameSet.
    tracker::FrameSet workingFrameSet;
    // 8-bit depth widened to the 16-bit units the depth readers take.
    cv::Mat widenedDepth;

    // Made on first use; released by release().
    std::unique_ptr<util::Allocator<util::Bitmap>> rawCopyPool;
    std::unique_ptr<util::Allocator<util::Bitmap>> colorCopyPool;
    std::unique_ptr<util::Allocator<util::Bitmap>> grayCopyPool;
};

// The preparation reads the calibration and publishes through the caller's
// publisher, in the public types.
std::unique_ptr<tracker::FramePreparation> createPreparation(FrameIntake::Setup &setup) {
    const Calibration &calibration = *setup.calibration;
    tracker::FramePreparation::Setup preparation;
    preparation.parameters = setup.parameters;
    preparation.calibratedModel = [&calibration](int cameraIndex) {
        return calibration.getCameraCalibration(cameraIndex).modelParameters;
    };
    preparation.imuToCameras = calibration.getImuToCameraMatrices();
    preparation.rollingShutters = calibration.getRollingShutters();
    preparation.frontend = std::move(setup.frontend);
    if (setup.publishCameras) {
        preparation.publishCameras = [publisher = std::move(setup.publishCameras)](
                                         const std::vector<std::shared_ptr<const tracker::CameraImpl>> &cameraEntries,
                                         const std::vector<std::shared_ptr<const tracker::CameraImpl>> &publicCameras,
                                         const std::vector<Eigen::Matrix4d> &cameraToOutput) {
            std::vector<std::shared_ptr<const velmora::Camera>> entries(cameraEntries.begin(), cameraEntries.end());
            std::vector<std::shared_ptr<const velmora::Camera>> publicList(publicCameras.begin(), publicCameras.end());
            std::vector<velmora::Matrix4d> transforms;
            transforms.reserve(cameraToOutput.size());
            for (const Eigen::Matrix4d &transform : cameraToOutput) transforms.push_back(matrixToArray4(transform));
            publisher(entries, publicList, transforms);
        };
    }
    return tracker::FramePreparation::create(std::move(preparation));
}

FrameIntakeImpl::FrameIntakeImpl(Setup setup)
    : parameters(*setup.parameters),
      recordingOnly(setup.recordingOnly),
      preparation(createPreparation(setup)),
      retainImages(parameters.slam.retainInputImages),
      visualizationHelper(parameters, *setup.visualizationSettings) {}

void FrameIntakeImpl::release() {
    visualizationHelper.release();
    visualizationHelperSizedByFrames = false;
    preparation->release();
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
        if (cameraIndex < 0 || static_cast<std::size_t>(cameraIndex) >= preparation->imuToCameras().size()) {
            const std::size_t count = preparation->imuToCameras().size();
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
    const CameraPtr camera = preparation->camera(0,
        preparation->resolveCameraParameters(input.intrinsics, input.width, input.height, 0), input.width,
        input.height, true);
    const FrameSetPtr frameSet = preparation->nextFrameSet(input.time, input.frameNumber);
    preparation->makeMonoImage(*frameSet, *image, camera);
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
    const CameraPtr leftCamera = preparation->camera(0,
        preparation->resolveCameraParameters(input.leftIntrinsics, input.width, input.height, 0), input.width,
        input.height, false);
    const CameraPtr rightCamera = preparation->camera(1,
        preparation->resolveCameraParameters(input.rightIntrinsics, input.width, input.height, 1), input.width,
        input.height, false);
    if (!parameters.tracker.useDirectImageInput) {
        return prepareCopies(input.time, {left.get(), right.get()}, input.frameNumber, "API copy addStereoFrames()");
    }

    const FrameSetPtr frameSet = preparation->nextFrameSet(input.time, input.frameNumber);
    preparation->makeStereoImages(*frameSet, *left, *right, leftCamera, rightCamera);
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
    const CameraPtr colorCamera = preparation->calibratedCamera(0, input.colorWidth, input.colorHeight);
    if (visualizationEnabled) visualizationHelperFor(input.colorWidth, input.colorHeight);
    const FrameSetPtr frameSet = preparation->nextFrameSet(input.time, input.frameNumber);
    if (!parameters.tracker.useStereo) {
        // Without stereo processing the depth is not used.
        preparation->makeRgbdImages(*frameSet, colorCamera, *color, nullptr, nullptr, 0);
        prepareFrameSet(frameSet);
        return {frameSet};
    }

    const Depth &depthInput = input.depth;
    const CameraPtr depthCamera =
        input.aligned ? nullptr : preparation->calibratedCamera(1, depthInput.width, depthInput.height);
    const std::unique_ptr<util::Bitmap> depth = wrapDepth(depthInput, widenedDepth);
    preparation->makeRgbdImages(*frameSet, colorCamera, *color, depthCamera, depth.get(), depthInput.scale);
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
    const CameraPtr camera = preparation->calibratedCamera(0, width, height);
    const CameraPtr secondCamera =
        depthAligned ? camera : preparation->calibratedCamera(1, depthInput.width, depthInput.height);
    const FrameSetPtr frameSet = preparation->nextFrameSet(input.time, input.frameNumber);

    const std::unique_ptr<util::Bitmap> depth = depthInput.data ? wrapDepth(depthInput, widenedDepth) : nullptr;
    const std::unique_ptr<util::Bitmap> second =
        wrapOptionalImage(width, height, input.secondImageData, input.imageFormat);
    tracker::FramePreparation::FeatureInput features;
    features.width = width;
    features.height = height;
    features.features = &pointFeatures;
    features.camera = camera;
    features.secondCamera = secondCamera;
    features.depth = depth.get();
    features.depthScale = depthInput.scale;
    features.depthAligned = depthAligned;
    features.image = image.get();
    features.secondImage = second.get();
    const bool picturesKept = preparation->makeMonoFeatureImages(*frameSet, features);
    if (picturesKept && retainImages) {
        frameSet->images[0]->setRgbBitmap(copyAsColorFrame(*image, input.imageFormat));
        if (second) frameSet->images[1]->setRgbBitmap(copyAsColorFrame(*second, input.imageFormat));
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
    const FrameSetPtr frameSet = preparation->nextFrameSet(input.time, input.frameNumber);
    tracker::FramePreparation::FeatureInput features;
    features.width = width;
    features.height = height;
    features.features = &pointFeatures;
    features.camera = preparation->calibratedCamera(0, width, height);
    features.secondCamera = preparation->calibratedCamera(1, width, height);
    features.image = left.get();
    features.secondImage = right.get();
    preparation->makeStereoFeatureImages(*frameSet, features);
    tracker::FrameVisualizationPtr visualization = tracker::noFrameVisualization();
    if (retainImages && left && right) {
        frameSet->images[0]->setRgbBitmap(copyAsColorFrame(*left, input.imageFormat));
        frameSet->images[1]->setRgbBitmap(copyAsColorFrame(*right, input.imageFormat));
        if (visualizationEnabled) {
            visualization = visualizationHelperFor(width, height)
                                .visualizeStereoFrames(frameSet->images[0]->getSharedRgbBitmap(),
                                    frameSet->images[1]->getSharedRgbBitmap());
        }
    }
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
    const FrameSetPtr frameSet = preparation->nextFrameSet(input, static_cast<int>(usedFrameCount(input.count)));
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
    const FrameSetPtr frameSet = preparation->nextFrameSet(input, static_cast<int>(used));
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
    preparation->prepareFrames(*frameSet);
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
    preparation->finish(*frameSet);
    if (frameSetCallback) frameSetCallback(frameSet);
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
