// The engine's camera inputs: images, caller-tracked features and frame sets
// become pooled tracker frame sets with their cameras and configuration, and
// go to the odometry.
//
// Every frame input runs the same sequence: argument checks, recording, auto
// exposure (which may drop the frame until the exposure settled), counting
// (recording-only engines and the first skipFirstFrames - 1 frames stop
// there), then the frame set is built, prepared and handed over. Nothing the
// caller owns is kept once an input returns: the image factories copy the
// pixels they use, and the frame-set route copies into pooled bitmaps.

#include "api/internal_api_implementation.hpp"

#include "api/auto_exposure.hpp"
#include "api/calibration.hpp"
#include "api/conversions.hpp"
#include "api/engine_recorder.hpp"
#include "api/vio_output_assembly.hpp"
#include "api/visualization/visualization_helper.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"
#include "odometry/control.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/image/frontend_image.hpp"
#include "tracker/image/pre_tracked_image.hpp"
#include "tracker/image/rgbd_image.hpp"
#include "tracker/undistort/frame_rectifier.hpp"
#include "tracker/undistort/image_factory.hpp"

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

// Frame rate written with the recorded image streams.
constexpr double kRecordedFrameRate = 30.0;

constexpr const char *kMonoNeedsMonoSetting = "Must set parameter `useStereo: False` if using monocular input.";
constexpr const char *kStereoNeedsStereoSetting = "Must set parameter `useStereo: True` if using stereo input.";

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
std::unique_ptr<util::Bitmap> wrapDepth(
    int width, int height, const std::uint8_t *data, velmora::ColorFormat format, cv::Mat &widened) {
    std::uint8_t *pixels = const_cast<std::uint8_t *>(data);
    if (format == velmora::ColorFormat::GRAY) {
        cv::Mat(height, width, CV_8UC1, pixels).convertTo(widened, CV_16UC1);
        pixels = widened.data;
    }
    return util::Bitmap::createReferenceToData(width, height, 1, util::DataType::UINT16, pixels, 0);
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

} // namespace

// ---------------------------------------------------------------------------
// Public image operations.

void InternalAPIImplementation::addMonoFrame(double time, int width, int height, const std::uint8_t *data,
    velmora::ColorFormat colorFormat, int frameNumber) {
    addMonoFrameWithCameraParameters(time, util::CameraParameters(), width, height, data, colorFormat, frameNumber);
}

void InternalAPIImplementation::addMonoFrameWithCameraParameters(double time,
    const util::CameraParameters &cameraParameters, int width, int height, const std::uint8_t *data,
    velmora::ColorFormat colorFormat, int frameNumber) {
    const char *operation = "addMonoFrame";
    checkBuffer(operation, "image", width, height, data, true);
    imageChannels(colorFormat);
    checkFrameNumber(operation, frameNumber);
    if (debugParameters.parameters.tracker.useStereo) util::fatal("%s", kMonoNeedsMonoSetting);
    takeCameraFrames(operation, {{0, width, height}});
    const std::unique_ptr<util::Bitmap> image = wrapImage(width, height, data, colorFormat);
    addFrame(time, *image, colorFormat, cameraParameters, frameNumber, true);
}

void InternalAPIImplementation::addStereoFrames(double time, int width, int height, const std::uint8_t *leftData,
    const std::uint8_t *rightData, velmora::ColorFormat colorFormat, int frameNumber) {
    const char *operation = "addStereoFrames";
    checkBuffer(operation, "left image", width, height, leftData, true);
    checkBuffer(operation, "right image", width, height, rightData, true);
    imageChannels(colorFormat);
    if (!debugParameters.parameters.tracker.useStereo) util::fatal("%s", kStereoNeedsStereoSetting);
    takeCameraFrames(operation, {{0, width, height}, {1, width, height}});
    const std::unique_ptr<util::Bitmap> left = wrapImage(width, height, leftData, colorFormat);
    const std::unique_ptr<util::Bitmap> right = wrapImage(width, height, rightData, colorFormat);
    addStereoFrames(time, time, *left, *right, colorFormat, util::CameraParameters(), util::CameraParameters(),
        frameNumber);
}

void InternalAPIImplementation::addRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth,
    int depthHeight, const std::uint8_t *colorData, const std::uint8_t *depthData, velmora::ColorFormat colorFormat,
    velmora::ColorFormat depthFormat, double depthScale, int frameNumber) {
    addRgbdFrame(time, colorWidth, colorHeight, depthWidth, depthHeight, colorData, depthData, colorFormat,
        depthFormat, depthScale, frameNumber, true);
}

void InternalAPIImplementation::addRGBDFrameSameSize(double time, int width, int height,
    const std::uint8_t *colorData, const std::uint8_t *depthData, velmora::ColorFormat colorFormat,
    velmora::ColorFormat depthFormat, double depthScale, int frameNumber) {
    addRgbdFrame(time, width, height, width, height, colorData, depthData, colorFormat, depthFormat, depthScale,
        frameNumber, true);
}

void InternalAPIImplementation::addUnalignedRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth,
    int depthHeight, const std::uint8_t *colorData, const std::uint8_t *depthData, velmora::ColorFormat colorFormat,
    velmora::ColorFormat depthFormat, double depthScale, int frameNumber) {
    addRgbdFrame(time, colorWidth, colorHeight, depthWidth, depthHeight, colorData, depthData, colorFormat,
        depthFormat, depthScale, frameNumber, false);
}

// ---------------------------------------------------------------------------
// Image workers.

void InternalAPIImplementation::addFrame(double time, const util::Bitmap &image, velmora::ColorFormat colorFormat,
    const util::CameraParameters &cameraParameters, int frameNumber, bool recreateCamera) {
    const int width = image.getWidth();
    const int height = image.getHeight();
    if (recorder && debugParameters.recordInputs) {
        recorder->recordMonoFrame(time, width, height, image.getDataReadOnly(), &cameraParameters, colorFormat,
            kRecordedFrameRate);
    }
    if (!admitFrame(time, &image, colorFormat, 0, frameNumber, true)) return;

    const odometry::Parameters &parameters = debugParameters.parameters;
    if (!parameters.tracker.useDirectImageInput) {
        addCopiedFrames(time, {&image}, frameNumber, "API copy addFrame()");
        return;
    }
    const std::shared_ptr<const tracker::Camera> camera = getOrCreateCamera(0,
        resolveCameraParameters(cameraParameters, width, height, 0), parameters.tracker, width, height,
        recreateCamera);
    const std::shared_ptr<tracker::FrameSet> frameSet = nextFrameSet(time, frameNumber);
    if (hasFrontend) {
        if (image.getChannelCount() != 1) util::fatal("Frontend tracker requires single-channel images");
        if (!frontendImageFactory) {
            frontendImageFactory = tracker::Image::FrontendFactory::create(std::move(frontend), parameters);
        }
        frameSet->images[0] = frontendImageFactory->createImage(image, camera, 0, imuToCameras);
    } else {
        frameSet->images[0] = imageFactory->createImage(image, camera, 0, imuToCameras);
    }
    if (visualizationEnabled) {
        // Drawn over the picture the tracker sees: the processed image when
        // it is rectified. The copy is not kept with the image.
        tracker::Image &tracked = *frameSet->images[0];
        const std::shared_ptr<util::Bitmap> copy = parameters.tracker.useRectification
            ? copyAsColorFrame(*tracked.getBitmap(), velmora::ColorFormat::GRAY)
            : copyAsColorFrame(image, colorFormat);
        frameSet->visualization = visualizationHelperFor(tracked.width, tracked.height).visualizeMonoFrame(copy);
    }
    prepareFrameSet(frameSet);
    handOver(frameSet);
}

void InternalAPIImplementation::addStereoFrames(double leftTime, double, const util::Bitmap &left,
    const util::Bitmap &right, velmora::ColorFormat colorFormat, const util::CameraParameters &leftParameters,
    const util::CameraParameters &rightParameters, int frameNumber) {
    if (recorder && debugParameters.recordInputs) {
        recorder->recordStereoFrame(leftTime, left.getWidth(), left.getHeight(), left.getDataReadOnly(),
            right.getDataReadOnly(), &leftParameters, &rightParameters, colorFormat, kRecordedFrameRate);
    }
    if (!admitFrame(leftTime, &left, colorFormat, 0, frameNumber, true)) return;

    // Both routes make the cameras first; a camera made once stays.
    const odometry::Parameters &parameters = debugParameters.parameters;
    const std::shared_ptr<const tracker::Camera> leftCamera = getOrCreateCamera(0,
        resolveCameraParameters(leftParameters, left.getWidth(), left.getHeight(), 0), parameters.tracker,
        left.getWidth(), left.getHeight(), false);
    const std::shared_ptr<const tracker::Camera> rightCamera = getOrCreateCamera(1,
        resolveCameraParameters(rightParameters, right.getWidth(), right.getHeight(), 1), parameters.tracker,
        right.getWidth(), right.getHeight(), false);
    if (!parameters.tracker.useDirectImageInput) {
        addCopiedFrames(leftTime, {&left, &right}, frameNumber, "API copy addStereoFrames()");
        return;
    }

    const std::shared_ptr<tracker::FrameSet> frameSet = nextFrameSet(leftTime, frameNumber);
    if (hasFrontend) {
        if (left.getChannelCount() != 1) util::fatal("Frontend tracker requires single-channel images");
        if (!frontendImageFactory) {
            frontendImageFactory = tracker::Image::FrontendFactory::create(std::move(frontend), parameters);
        }
        frameSet->images[0] = frontendImageFactory->createImage(left, leftCamera, 0, imuToCameras);
        frameSet->images[1] = frontendImageFactory->createImage(right, rightCamera, 1, imuToCameras);
    } else {
        auto images = imageFactory->createStereoImages(left, right, leftCamera, rightCamera, imuToCameras);
        frameSet->images[0] = std::move(images.first);
        frameSet->images[1] = std::move(images.second);
    }
    if (retainImages || visualizationEnabled) {
        const bool processed = parameters.tracker.useRectification;
        std::shared_ptr<util::Bitmap> leftCopy =
            processed ? copyAsColorFrame(*frameSet->images[0]->getBitmap(), velmora::ColorFormat::GRAY)
                      : copyAsColorFrame(left, colorFormat);
        std::shared_ptr<util::Bitmap> rightCopy =
            processed ? copyAsColorFrame(*frameSet->images[1]->getBitmap(), velmora::ColorFormat::GRAY)
                      : copyAsColorFrame(right, colorFormat);
        if (visualizationEnabled) {
            frameSet->visualization =
                visualizationHelperFor(left.getWidth(), left.getHeight()).visualizeStereoFrames(leftCopy, rightCopy);
        }
        if (retainImages) {
            frameSet->images[0]->setRgbBitmap(std::move(leftCopy));
            frameSet->images[1]->setRgbBitmap(std::move(rightCopy));
        }
    }
    prepareFrameSet(frameSet);
    handOver(frameSet);
}

void InternalAPIImplementation::addCopiedFrames(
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
    addTrackerFrameSet(workingFrameSet);
    // The pooled copies now belong to the frame set handed over.
    for (const std::unique_ptr<tracker::Frame> &frame : workingFrameSet.frames) frame->bitmap.reset();
}

void InternalAPIImplementation::addRgbdFrame(double time, int colorWidth, int colorHeight, int depthWidth,
    int depthHeight, const std::uint8_t *colorData, const std::uint8_t *depthData, velmora::ColorFormat colorFormat,
    velmora::ColorFormat depthFormat, double depthScale, int frameNumber, bool aligned) {
    const char *operation = aligned ? "addRGBDFrame" : "addUnalignedRGBDFrame";
    checkBuffer(operation, "colour image", colorWidth, colorHeight, colorData, true);
    checkBuffer(operation, "depth image", depthWidth, depthHeight, depthData, true);
    imageChannels(colorFormat);
    checkDepthFormat(depthFormat);
    checkFrameNumber(operation, frameNumber);
    // Without stereo processing the depth map is not used.
    if (debugParameters.parameters.tracker.useStereo) {
        takeCameraFrames(
            operation, {{0, colorWidth, colorHeight}, {aligned ? kAlignedDepth : 1, depthWidth, depthHeight}});
    } else {
        takeCameraFrames(operation, {{0, colorWidth, colorHeight}});
    }
    if (recorder && debugParameters.recordInputs) {
        recorder->recordRGBDFrame(time, colorWidth, colorHeight, depthWidth, depthHeight, colorData, depthData,
            colorFormat, depthFormat, depthScale, kRecordedFrameRate, aligned);
    }
    const std::unique_ptr<util::Bitmap> color = wrapImage(colorWidth, colorHeight, colorData, colorFormat);
    if (!admitFrame(time, color.get(), colorFormat, 0, frameNumber, true)) return;

    const odometry::Parameters &parameters = debugParameters.parameters;
    const std::shared_ptr<const tracker::Camera> colorCamera = calibratedCamera(0, colorWidth, colorHeight);
    if (visualizationEnabled) visualizationHelperFor(colorWidth, colorHeight);
    const std::shared_ptr<tracker::FrameSet> frameSet = nextFrameSet(time, frameNumber);
    if (!parameters.tracker.useStereo) {
        // Without stereo processing the depth is not used.
        frameSet->images[0] = imageFactory->createImage(*color, colorCamera, 0, imuToCameras);
        prepareFrameSet(frameSet);
        handOver(frameSet);
        return;
    }

    const std::shared_ptr<const tracker::Camera> depthCamera =
        aligned ? nullptr : calibratedCamera(1, depthWidth, depthHeight);
    if (!rgbdImageFactory) rgbdImageFactory = tracker::Image::RGBDFactory::create(parameters, imuToCameras);
    const std::unique_ptr<util::Bitmap> depth =
        wrapDepth(depthWidth, depthHeight, depthData, depthFormat, widenedDepth);
    auto images = rgbdImageFactory->createImages(colorCamera, *color, depthCamera, *depth, depthScale, imuToCameras);
    frameSet->images[0] = std::move(images.first);
    frameSet->images[1] = std::move(images.second);
    if (aligned) placeDepthFrame(*frameSet);
    if (retainImages) {
        frameSet->images[0]->setRgbBitmap(parameters.tracker.useRectification
                ? copyAsColorFrame(*frameSet->images[0]->getBitmap(), velmora::ColorFormat::GRAY)
                : copyAsColorFrame(*color, colorFormat));
        if (visualizationEnabled) {
            api_visualization_helpers::VisualizationHelper &helper = visualizationHelperFor(colorWidth, colorHeight);
            const std::shared_ptr<util::Bitmap> colorCopy = frameSet->images[0]->getSharedRgbBitmap();
            // The helper draws depth beside the colour image only with the
            // depth view on (and refuses it otherwise): without it, the
            // colour image alone.
            frameSet->visualization = parameters.tracker.visualizeDepth
                ? helper.visualizeRgbdFrame(colorCopy->getMat(), depth->getMat(), depthScale, aligned)
                : helper.visualizeMonoFrame(colorCopy);
        }
    }
    prepareFrameSet(frameSet);
    handOver(frameSet);
}

// ---------------------------------------------------------------------------
// Feature inputs.

void InternalAPIImplementation::addMonoFeatures(double time, int width, int height,
    const velmora::MonocularFeature *features, std::size_t count, int frameNumber) {
    const char *operation = "addMonoFeatures";
    checkFeatures(operation, features, count);
    checkBuffer(operation, "frame", width, height, nullptr, false);
    if (debugParameters.parameters.tracker.useStereo) util::fatal("%s", kMonoNeedsMonoSetting);
    takeCameraFrames(operation, {{0, width, height}});
    if (recorder && debugParameters.recordInputs) {
        recorder->recordMonoFeaturesWithDepth(time, width, height, features, count, nullptr,
            velmora::ColorFormat::NONE, nullptr, nullptr, velmora::ColorFormat::NONE, 1.0, kRecordedFrameRate);
    }
    addMonoFeatureFrame(time, width, height, features, count, width, height, nullptr, velmora::ColorFormat::NONE,
        1.0, nullptr, nullptr, velmora::ColorFormat::NONE, true, frameNumber);
}

void InternalAPIImplementation::addMonoFeaturesWithDepth(double time, int width, int height,
    const velmora::MonocularFeature *features, std::size_t count, const std::uint8_t *depthData,
    velmora::ColorFormat depthFormat, const std::uint8_t *imageData, const std::uint8_t *secondImageData,
    velmora::ColorFormat imageFormat, double depthScale, int frameNumber) {
    const char *operation = "addMonoFeaturesWithDepth";
    checkFeatures(operation, features, count);
    checkBuffer(operation, "frame", width, height, nullptr, false);
    if (depthData) checkDepthFormat(depthFormat);
    if (imageData || secondImageData) imageChannels(imageFormat);
    takeCameraFrames(operation, {{0, width, height}});
    if (recorder && debugParameters.recordInputs) {
        recorder->recordMonoFeaturesWithDepth(time, width, height, features, count, depthData, depthFormat,
            imageData, secondImageData, imageFormat, depthScale, kRecordedFrameRate);
    }
    addMonoFeatureFrame(time, width, height, features, count, width, height, depthData, depthFormat, depthScale,
        imageData, secondImageData, imageFormat, true, frameNumber);
}

void InternalAPIImplementation::addMonoFeaturesWithUnalignedDepth(double time, int width, int height,
    const velmora::MonocularFeature *features, std::size_t count, int depthWidth, int depthHeight,
    const std::uint8_t *depthData, velmora::ColorFormat depthFormat, double depthScale, const std::uint8_t *imageData,
    velmora::ColorFormat imageFormat, int frameNumber) {
    const char *operation = "addMonoFeaturesWithUnalignedDepth";
    checkFeatures(operation, features, count);
    checkBuffer(operation, "frame", width, height, nullptr, false);
    checkBuffer(operation, "depth image", depthWidth, depthHeight, nullptr, false);
    if (depthData) checkDepthFormat(depthFormat);
    if (imageData) imageChannels(imageFormat);
    takeCameraFrames(operation, {{0, width, height}, {1, depthWidth, depthHeight}});
    if (recorder && debugParameters.recordInputs) {
        recorder->recordUnalignedStereoDepth(time, width, height, features, count, depthWidth, depthHeight,
            depthData, depthFormat, depthScale, imageData, imageFormat, kRecordedFrameRate);
    }
    addMonoFeatureFrame(time, width, height, features, count, depthWidth, depthHeight, depthData, depthFormat,
        depthScale, imageData, nullptr, imageFormat, false, frameNumber);
}

void InternalAPIImplementation::addStereoFeatures(double time, int width, int height,
    const velmora::StereoFeature *features, std::size_t count, int frameNumber) {
    addStereoFeaturesWithImages(time, width, height, features, count, nullptr, nullptr, velmora::ColorFormat::NONE,
        frameNumber);
}

void InternalAPIImplementation::addStereoFeaturesWithImages(double time, int width, int height,
    const velmora::StereoFeature *features, std::size_t count, const std::uint8_t *leftData,
    const std::uint8_t *rightData, velmora::ColorFormat colorFormat, int frameNumber) {
    const char *operation = "addStereoFeatures";
    checkFeatures(operation, features, count);
    checkBuffer(operation, "frame", width, height, nullptr, false);
    if (leftData || rightData) imageChannels(colorFormat);
    if (!debugParameters.parameters.tracker.useStereo) util::fatal("%s", kStereoNeedsStereoSetting);
    takeCameraFrames(operation, {{0, width, height}, {1, width, height}});
    // The images are not part of the recording.
    if (recorder && debugParameters.recordInputs) recorder->recordStereoFeatures(time, width, height, features, count);
    stereoToPointFeatures(features, static_cast<int>(count), pointFeatures);
    addStereoFeatureFrame(time, width, height, leftData, rightData, colorFormat, frameNumber);
}

void InternalAPIImplementation::addMonoFeatureFrame(double time, int width, int height,
    const velmora::MonocularFeature *features, std::size_t count, int depthWidth, int depthHeight,
    const std::uint8_t *depthData, velmora::ColorFormat depthFormat, double depthScale, const std::uint8_t *imageData,
    const std::uint8_t *secondImageData, velmora::ColorFormat imageFormat, bool depthAligned, int frameNumber) {
    checkFrameNumber("addMonoFeatures", frameNumber);
    const odometry::Parameters &parameters = debugParameters.parameters;
    const bool useSlam = parameters.slam.useSlam;
    const std::unique_ptr<util::Bitmap> image = wrapOptionalImage(width, height, imageData, imageFormat);
    // The images matter only to SLAM, and so does their exposure.
    if (!admitFrame(time, useSlam ? image.get() : nullptr, imageFormat, 0, frameNumber, true)) return;

    monocularToPointFeatures(features, static_cast<int>(count), pointFeatures);
    const std::shared_ptr<const tracker::Camera> camera = calibratedCamera(0, width, height);
    const std::shared_ptr<const tracker::Camera> secondCamera =
        depthAligned ? camera : calibratedCamera(1, depthWidth, depthHeight);
    const std::shared_ptr<tracker::FrameSet> frameSet = nextFrameSet(time, frameNumber);
    if (!preTrackedImageFactory) preTrackedImageFactory = tracker::Image::PreTrackedFactory::create(parameters);

    const std::unique_ptr<util::Bitmap> depth =
        depthData ? wrapDepth(depthWidth, depthHeight, depthData, depthFormat, widenedDepth) : nullptr;
    const std::unique_ptr<util::Bitmap> second = wrapOptionalImage(width, height, secondImageData, imageFormat);
    if (!depthData || !parameters.tracker.useStereo) {
        frameSet->images[0] = preTrackedImageFactory->createImage(width, height, pointFeatures, camera, imuToCameras);
    } else {
        tracker::Image::PreTrackedFactory::ImagePair images;
        if (!useSlam || !image) {
            images = preTrackedImageFactory->createDepthImages(width, height, pointFeatures, camera, secondCamera,
                *depth, depthScale, depthAligned, imuToCameras);
        } else {
            images = preTrackedImageFactory->createDepthImagesWithBitmaps(width, height, pointFeatures, camera,
                secondCamera, *depth, *image, second.get(), depthScale, depthAligned, imuToCameras);
            if (retainImages) {
                images.first->setRgbBitmap(copyAsColorFrame(*image, imageFormat));
                if (second) images.second->setRgbBitmap(copyAsColorFrame(*second, imageFormat));
            }
        }
        frameSet->images[0] = std::move(images.first);
        frameSet->images[1] = std::move(images.second);
        if (depthAligned) placeDepthFrame(*frameSet);
    }
    if (visualizationEnabled) {
        // The two optional images are drawn only together.
        const bool bothImages = image && second;
        frameSet->visualization = visualizationHelperFor(width, height)
                                      .visualizeDepthFrame(depth ? depth->getMat() : cv::Mat(), depthScale,
                                          depthAligned, bothImages ? image.get() : nullptr,
                                          bothImages ? second.get() : nullptr);
    }
    prepareFrameSet(frameSet);
    handOver(frameSet);
}

void InternalAPIImplementation::addStereoFeatureFrame(double time, int width, int height,
    const std::uint8_t *leftData, const std::uint8_t *rightData, velmora::ColorFormat imageFormat, int frameNumber) {
    checkFrameNumber("addStereoFeatures", frameNumber);
    const std::unique_ptr<util::Bitmap> left = wrapOptionalImage(width, height, leftData, imageFormat);
    const std::unique_ptr<util::Bitmap> right = wrapOptionalImage(width, height, rightData, imageFormat);
    if (!admitFrame(time, left.get(), imageFormat, 0, frameNumber, true)) return;

    const odometry::Parameters &parameters = debugParameters.parameters;
    if (visualizationEnabled) visualizationHelperFor(width, height);
    if (!preTrackedImageFactory) preTrackedImageFactory = tracker::Image::PreTrackedFactory::create(parameters);
    const std::shared_ptr<tracker::FrameSet> frameSet = nextFrameSet(time, frameNumber);
    const std::shared_ptr<const tracker::Camera> camera = calibratedCamera(0, width, height);
    const std::shared_ptr<const tracker::Camera> secondCamera = calibratedCamera(1, width, height);
    auto images = preTrackedImageFactory->createStereoImages(width, height, pointFeatures, camera, secondCamera,
        left.get(), right.get(), imuToCameras);
    if (retainImages && left && right) {
        images.first->setRgbBitmap(copyAsColorFrame(*left, imageFormat));
        images.second->setRgbBitmap(copyAsColorFrame(*right, imageFormat));
        if (visualizationEnabled) {
            frameSet->visualization = visualizationHelperFor(width, height)
                                          .visualizeStereoFrames(images.first->getSharedRgbBitmap(),
                                              images.second->getSharedRgbBitmap());
        }
    }
    frameSet->images[0] = std::move(images.first);
    frameSet->images[1] = std::move(images.second);
    prepareFrameSet(frameSet);
    handOver(frameSet);
}

// ---------------------------------------------------------------------------
// Frame-set inputs.

void InternalAPIImplementation::addFrameSet(const velmora::InputFrameSet *input) {
    if (!input) util::fatal("addFrameSet: the frame set is missing");
    if (input->count > 0 && !input->frames) util::fatal("addFrameSet: %zu frames given without a frame array", input->count);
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

    if (recorder && debugParameters.recordInputs) recorder->recordFrameSet(*input, kRecordedFrameRate);
    if (autoExposure) {
        for (std::size_t i = 0; i < input->count; ++i) {
            const velmora::InputFrame &frame = input->frames[i];
            if (frame.depth) continue;
            if (frame.data) {
                autoExposure->update(input->time, frame.width, frame.height, frame.data, frame.colorFormat,
                    frame.stride, input->number);
            }
            break;
        }
    }
    if (!admitFrame(input->time, nullptr, velmora::ColorFormat::NONE, 0, input->number, false)) return;
    for (std::size_t i = 0; i < input->count; ++i) {
        if (input->frames[i].depth) {
            util::fatal("Depth inputs to VIO are currently not supported with `addFrameSet()`. To record, use "
                        "`Vio::Builder::setRecordingOnly()`.");
        }
    }
    const std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->setInputFrames(*input, frameSetConfigHistory.back(), static_cast<int>(usedFrameCount(input->count)));
    processFrameSet(frameSet, true);
}

void InternalAPIImplementation::addTrackerFrameSet(const tracker::FrameSet &input) {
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
    const std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->copyFrom(input, frameSetConfigHistory.back(), static_cast<int>(usedFrameCount(input.frames.size())));
    processFrameSet(frameSet, false);
}

void InternalAPIImplementation::processFrameSet(const std::shared_ptr<tracker::FrameSet> &frameSet, bool fromInput) {
    const odometry::Parameters &parameters = debugParameters.parameters;
    // A set the odometry dropped comes back with the record of its last use.
    frameSet->visualization.reset();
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
    // After the frame-set callback: the callback sees the set without it.
    if (visualizationEnabled) frameSet->visualization = visualizationHelperFor(0, 0).visualizeFrameSet(*frameSet);
    if (frameSet->getDescriptorKind() == tracker::FRAME_DESCRIPTORS_FREAK) {
        std::size_t descriptors = 0;
        for (const std::unique_ptr<tracker::Frame> &frame : frameSet->frames) descriptors += frame->freakFeatures.size();
        // Nothing to track without descriptors.
        if (descriptors == 0) return;
    }
    handOver(frameSet);
}

// ---------------------------------------------------------------------------
// Shared steps.

std::size_t InternalAPIImplementation::usedFrameCount(std::size_t count) const {
    return debugParameters.parameters.tracker.useStereo ? count : std::min<std::size_t>(count, 1);
}

void InternalAPIImplementation::checkCameraFrame(
    const char *operation, int cameraIndex, int width, int height) const {
    if (debugParameters.recordingOnly) return;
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

void InternalAPIImplementation::takeCameraFrames(const char *operation, std::initializer_list<CameraFrame> frames) {
    for (const CameraFrame &frame : frames) checkCameraFrame(operation, frame.cameraIndex, frame.width, frame.height);
    for (const CameraFrame &frame : frames) keepCameraFrameSize(frame.cameraIndex, frame.width, frame.height);
}

void InternalAPIImplementation::keepCameraFrameSize(int cameraIndex, int width, int height) {
    if (debugParameters.recordingOnly) return;
    std::pair<int, int> *size = &alignedDepthSize;
    if (cameraIndex != kAlignedDepth) {
        const std::size_t index = static_cast<std::size_t>(cameraIndex);
        if (index >= cameraFrameSizes.size()) cameraFrameSizes.resize(index + 1, {0, 0});
        size = &cameraFrameSizes[index];
    }
    if (size->first == 0) *size = {width, height};
}

bool InternalAPIImplementation::admitFrame(double time, const util::Bitmap *exposureImage,
    velmora::ColorFormat colorFormat, int stride, int frameNumber, bool settleWait) {
    imuStampGate.noteFrame(time);
    if (autoExposure && exposureImage) {
        autoExposure->update(time, exposureImage->getWidth(), exposureImage->getHeight(),
            exposureImage->getDataReadOnly(), colorFormat, stride, frameNumber);
        // Frames taken before the exposure settled are neither counted nor
        // processed.
        if (settleWait && debugParameters.parameters.odometry.aeWaitForSettle && !autoExposure->hasAdjusted()) {
            return false;
        }
    }
    ++frameCount;
    if (debugParameters.recordingOnly) return false;
    // With a skip count of N the first N - 1 frames are dropped.
    if (frameCount < debugParameters.parameters.odometry.skipFirstFrames) return false;
    controlForInput();
    return true;
}

// The second image of an aligned depth pair is seen from the first camera.
// A calibration without a second camera has no transform for it, so its
// frame brings the first camera's.
void InternalAPIImplementation::placeDepthFrame(tracker::FrameSet &frameSet) const {
    if (imuToCameras.size() >= 2) return;
    frameSet.resizeFrames(2);
    frameSet.frames[1]->setImuToCamera(imuToCameras.front());
}

std::shared_ptr<tracker::FrameSet> InternalAPIImplementation::nextFrameSet(double time, int frameNumber) {
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->reset(time, frameNumber, frameSetConfigHistory.back());
    // A set the odometry dropped comes back with the record of its last use.
    frameSet->visualization.reset();
    return frameSet;
}

void InternalAPIImplementation::handOver(const std::shared_ptr<tracker::FrameSet> &frameSet) {
    odometry::Control &odometry = controlForInput();
    odometry.addFrameSet(frameSet);
    odometry.pollOutputs();
}

tracker::CameraModelParameters InternalAPIImplementation::resolveCameraParameters(
    const util::CameraParameters &given, int width, int height, int cameraIndex) const {
    const CameraCalibration calibrated = calibration->getCameraCalibration(cameraIndex);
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
    if (debugParameters.parameters.tracker.secondCameraUpsideDown && cameraIndex == 1) {
        result.principalPointX = width - result.principalPointX;
        result.principalPointY = height - result.principalPointY;
    }
    return result;
}

std::shared_ptr<const tracker::Camera> InternalAPIImplementation::getOrCreateCamera(int cameraIndex,
    tracker::CameraModelParameters modelParameters, const odometry::TrackerParameters &trackerParameters, int width,
    int height, bool recreate) {
    const std::size_t index = static_cast<std::size_t>(cameraIndex);
    if (index >= cameraEntries.size()) {
        cameraEntries.resize(index + 1);
        cameraToOutput.resize(index + 1, Eigen::Matrix4d::Zero());
        if (trackerParameters.useRectification) publicCameras.resize(index + 1);
    }
    if (cameraEntries[index] && !recreate) return cameraEntries[index]->camera;

    const CameraCalibration calibrated = calibration->getCameraCalibration(cameraIndex);
    modelParameters.fieldOfView = trackerParameters.cameraFieldOfView;
    modelParameters.model = calibrated.modelParameters.model;
    std::shared_ptr<const tracker::Camera> camera = tracker::Camera::create(modelParameters, width, height);
    cameraEntries[index] = std::make_shared<InternalAPI::CameraImpl>(camera);
    cameraToOutput[index] = debugParameters.parameters.imuToOutput * imuToCameras.at(index).inverse();
    publishCameras();
    return camera;
}

std::shared_ptr<const tracker::Camera> InternalAPIImplementation::calibratedCamera(
    int cameraIndex, int width, int height) {
    return getOrCreateCamera(cameraIndex, resolveCameraParameters(util::CameraParameters(), width, height, cameraIndex),
        debugParameters.parameters.tracker, width, height, false);
}

std::shared_ptr<util::Bitmap> InternalAPIImplementation::copyAsColorFrame(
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

std::shared_ptr<util::Bitmap> InternalAPIImplementation::copyAsGrayFrame(const util::Bitmap &bitmap) {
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

void InternalAPIImplementation::prepareFrameSet(const std::shared_ptr<tracker::FrameSet> &frameSet) {
    const odometry::Parameters &parameters = debugParameters.parameters;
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

    // The shared configurations are never configured again: frame sets
    // already handed over keep the layout they were made with. A layout
    // with another frame count starts from an empty configuration, since
    // configuring only ever adds frames.
    if (workingFrameSetConfig->getFrameInfoCount() != 0
        && workingFrameSetConfig->getFrameInfoCount() != frameSet->frames.size()) {
        workingFrameSetConfig = tracker::FrameSetConfig::create();
    }
    workingFrameSetConfig->configure(*frameSet, imuToCameras, rollingShutters, parameters);
    if (!workingFrameSetConfig->equals(*frameSetConfigHistory.back())) {
        frameSetConfigHistory.push_back(tracker::FrameSetConfig::clone(*workingFrameSetConfig));
    }
    frameSetConfigHistory.back()->attachFrames(*frameSet);
    frameSet->config = frameSetConfigHistory.back();

    if (parameters.tracker.useRectification) {
        if (frameSet->images[0]) {
            // Only indices with an image can get a public camera now; the
            // others wait for an input that has one.
            for (std::size_t i = 0; i < cameraEntries.size() && i < frameSet->images.size(); ++i) {
                if (!publicCameras[i] && frameSet->images[i]) addPublicCamera(i, frameSet->images[i]->getFrameCamera());
            }
        } else {
            for (const std::unique_ptr<tracker::Frame> &frame : frameSet->frames) {
                const int source = frame->getSourceIndex();
                if (source < 0) continue;
                const std::size_t index = static_cast<std::size_t>(source);
                if (index >= cameraEntries.size() || index >= publicCameras.size()) {
                    util::fatal("Derived frame of camera %d, which has no camera entry", source);
                }
                if (!publicCameras[index]) addPublicCamera(index, frame->camera);
            }
        }
    }
    if (frameSetCallback) frameSetCallback(frameSet);
}

void InternalAPIImplementation::addPublicCamera(std::size_t cameraIndex, std::shared_ptr<const tracker::Camera> camera) {
    auto publicCamera = std::make_shared<InternalAPI::CameraImpl>(std::move(camera));
    cameraToOutput[cameraIndex] = applyRectificationToTransform(cameraToOutput[cameraIndex], *publicCamera);
    publicCameras[cameraIndex] = std::move(publicCamera);
    publishCameras();
}

void InternalAPIImplementation::publishCameras() {
    std::vector<std::shared_ptr<const velmora::Camera>> entries(cameraEntries.begin(), cameraEntries.end());
    std::vector<std::shared_ptr<const velmora::Camera>> publicList(publicCameras.begin(), publicCameras.end());
    std::vector<velmora::Matrix4d> transforms;
    transforms.reserve(cameraToOutput.size());
    for (const Eigen::Matrix4d &transform : cameraToOutput) transforms.push_back(matrixToArray4(transform));
    outputAssembly->setCameras(entries, publicList, transforms);
}

} // namespace api
