/*
 * Turns one input into a configured frame set. A pooled frame set is filled by one of the make*
 * steps, which set its images, or by prepareFrames, which works on its frames, and finish joins
 * both routes by configuring the frames and attaching them to a shared configuration. Along the
 * way camera() fills per-index camera tables that outlive the input, so later inputs reuse the
 * first camera made. Each change to those tables is published as a whole. finish must come last,
 * since it reads the sizes, cameras and transforms that the earlier steps left on the images and
 * frames.
 */
#include "tracker/frame/frame_preparation.hpp"

#include "codegen/parameters.hpp"
#include "core/util/allocator.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"
#include "tracker/camera/camera_impl.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/image/frontend_image.hpp"
#include "tracker/image/image.hpp"
#include "tracker/image/pre_tracked_image.hpp"
#include "tracker/image/rgbd_image.hpp"
#include "tracker/undistort/frame_rectifier.hpp"
#include "tracker/undistort/image_factory.hpp"

#include <velmora/types.hpp>

#include <Eigen/LU>

#include <utility>

namespace tracker {
namespace {

class FramePreparationImpl : public FramePreparation {
public:
    explicit FramePreparationImpl(Setup setup);

    const std::vector<Eigen::Matrix4d> &imuToCameras() const override { return cameraMatrices; }

    CameraModelParameters resolveCameraParameters(
        const util::CameraParameters &given, int width, int height, int cameraIndex) const override;
    CameraPtr camera(
        int cameraIndex, CameraModelParameters modelParameters, int width, int height, bool recreate) override;
    CameraPtr calibratedCamera(int cameraIndex, int width, int height) override;

    FrameSetPtr nextFrameSet(double time, int frameNumber) override;
    FrameSetPtr nextFrameSet(const velmora::InputFrameSet &input, int count) override;
    FrameSetPtr nextFrameSet(const FrameSet &input, int count) override;

    void makeMonoImage(FrameSet &frameSet, const util::Bitmap &image, CameraPtr camera) override;
    void makeStereoImages(FrameSet &frameSet, const util::Bitmap &left, const util::Bitmap &right,
        CameraPtr leftCamera, CameraPtr rightCamera) override;
    void makeRgbdImages(FrameSet &frameSet, CameraPtr colorCamera, const util::Bitmap &color, CameraPtr depthCamera,
        const util::Bitmap *depth, double depthScale) override;
    bool makeMonoFeatureImages(FrameSet &frameSet, const FeatureInput &input) override;
    void makeStereoFeatureImages(FrameSet &frameSet, const FeatureInput &input) override;
    void prepareFrames(FrameSet &frameSet) override;
    void finish(FrameSet &frameSet) override;
    void release() override;

private:
    void placeDepthFrame(FrameSet &frameSet) const;
    Image::FrontendFactory &frontendFactory(const util::Bitmap &image);
    Image::PreTrackedFactory &preTrackedFactory();
    void configureFrameSet(FrameSet &frameSet);
    void addPublicCameras(const FrameSet &frameSet);
    // Makes the public camera of an index over `camera` and turns its
    // camera-to-output transform into the rectified camera's.
    void addPublicCamera(std::size_t cameraIndex, CameraPtr camera);
    void publishCameras();

    const odometry::Parameters &parameters;
    const std::function<CameraModelParameters(int)> calibratedModel;
    CameraPublisher publisher;
    // Fixed for the life of the object. The count also matters: with fewer than two matrices
    // placeDepthFrame has to supply the second frame's transform itself.
    const std::vector<Eigen::Matrix4d> cameraMatrices;
    const std::vector<RollingShutter> rollingShutters;

    // Per camera index (grown on demand): the public camera over the model
    // (empty until made), the public camera over the rectified model (only
    // with useRectification) and the camera-to-output transform.
    std::vector<std::shared_ptr<const CameraImpl>> cameraEntries;
    // Grown together with cameraEntries, but only with useRectification; otherwise it stays empty,
    // so it must not be indexed by a camera index without that setting.
    std::vector<std::shared_ptr<const CameraImpl>> publicCameras;
    // All zero until the camera of that index is made. It then belongs to the unrectified camera
    // until addPublicCamera converts it.
    std::vector<Eigen::Matrix4d> cameraToOutput;

    // Oldest first, and back() is the configuration new frame sets start with. It must never be
    // empty, because back() is read without a check.
    std::vector<std::shared_ptr<FrameSetConfig>> frameSetConfigHistory;
    // The inputs configure this one, never a shared configuration.
    std::unique_ptr<FrameSetConfig> workingFrameSetConfig;
    std::unique_ptr<util::Allocator<FrameSet>> frameSetPool;

    // Moved into the front-end factory when that is made.
    std::unique_ptr<velmora::Frontend> frontend;
    // Remembers whether a front end was given, since `frontend` itself becomes null once it is
    // moved into the factory. It is initialised from `frontend`, so it has to stay declared after
    // it.
    const bool hasFrontend;
    std::unique_ptr<Image::Factory> imageFactory;
    std::unique_ptr<Image::FrontendFactory> frontendImageFactory;
    std::unique_ptr<Image::RGBDFactory> rgbdImageFactory;
    std::unique_ptr<Image::PreTrackedFactory> preTrackedImageFactory;
    std::unique_ptr<FrameRectifier> frameRectifier;
};

FramePreparationImpl::FramePreparationImpl(Setup setup)
    : parameters(*setup.parameters),
      calibratedModel(std::move(setup.calibratedModel)),
      publisher(std::move(setup.publishCameras)),
      cameraMatrices(std::move(setup.imuToCameras)),
      rollingShutters(std::move(setup.rollingShutters)),
      frontend(std::move(setup.frontend)),
      hasFrontend(frontend != nullptr) {
    imageFactory = Image::Factory::create(parameters);
    // A caller may keep frame sets it received through the engine's
    // frame-set callback: that may not end the process, so the pool warns
    // once and grows.
    frameSetPool = std::make_unique<util::Allocator<FrameSet>>("FrameSet");
    frameSetPool->setOverCapacity(util::PoolOverCapacity::WARN_ONCE);
    frameSetPool->setRelease([](FrameSet &frameSet) { frameSet.releaseShared(); });
    // Gives the first nextFrameSet a configuration to refer to, as it runs before any layout has
    // been configured.
    frameSetConfigHistory.push_back(FrameSetConfig::create());
    frameSetConfigHistory.push_back(FrameSetConfig::create());
    workingFrameSetConfig = FrameSetConfig::create();
}

// Meant as the last step. The base image factory is not made again on demand, and a front end
// already moved into its factory goes with it, so no images can be made through either afterwards.
// Cameras, configurations and the pool stay until destruction.
void FramePreparationImpl::release() {
    imageFactory.reset();
    frontendImageFactory.reset();
    rgbdImageFactory.reset();
    preTrackedImageFactory.reset();
    frameRectifier.reset();
}

// ---------------------------------------------------------------------------
// Cameras.

CameraModelParameters FramePreparationImpl::resolveCameraParameters(
    const util::CameraParameters &given, int width, int height, int cameraIndex) const {
    // Starting from the calibrated model keeps every field that is not one of the four intrinsics.
    // Each of the four is chosen separately and only a negative value counts as missing: given 500
    // with 450 calibrated yields 500, given -1 yields 450, and given 0 stays 0.
    const CameraModelParameters c = calibratedModel(cameraIndex);
    CameraModelParameters result = c;
    result.focalLengthX = given.focalLengthX >= 0 ? given.focalLengthX : c.focalLengthX;
    result.focalLengthY = given.focalLengthY >= 0 ? given.focalLengthY : c.focalLengthY;
    result.principalPointX = given.principalPointX >= 0 ? given.principalPointX : c.principalPointX;
    result.principalPointY = given.principalPointY >= 0 ? given.principalPointY : c.principalPointY;
    // Neither source had a principal point, so the centre is used: a width of 640 gives 320. Focal
    // lengths have no such default, hence the fatal error below.
    if (result.principalPointX < 0) result.principalPointX = width * 0.5;
    if (result.principalPointY < 0) result.principalPointY = height * 0.5;
    if (result.focalLengthX < 0 || result.focalLengthY < 0) {
        util::fatal("No focal lengths found. Please provide values in calibration.json.");
    }
    // An image turned by 180 degrees has its principal point mirrored through the centre: 300 in a
    // width of 640 becomes 340, while the focal lengths stay as they are. This must follow the
    // centre default, because mirroring a missing -1 would give 641, which looks like a real
    // value.
    if (parameters.tracker.secondCameraUpsideDown && cameraIndex == 1) {
        result.principalPointX = width - result.principalPointX;
        result.principalPointY = height - result.principalPointY;
    }
    return result;
}

FramePreparation::CameraPtr FramePreparationImpl::camera(
    int cameraIndex, CameraModelParameters modelParameters, int width, int height, bool recreate) {
    const std::size_t index = static_cast<std::size_t>(cameraIndex);
    // The tables grow in step, so an index valid for one is valid for the others. Asking for
    // camera 1 first gives size 2 with entry 0 empty, which is why readers must allow for empty
    // entries. The index must not be negative, since the cast would make it huge.
    if (index >= cameraEntries.size()) {
        cameraEntries.resize(index + 1);
        cameraToOutput.resize(index + 1, Eigen::Matrix4d::Zero());
        if (parameters.tracker.useRectification) publicCameras.resize(index + 1);
    }
    // The existing camera is returned whatever parameters and size were passed. A caller whose
    // intrinsics have changed must set `recreate`, or the change has no effect.
    if (cameraEntries[index] && !recreate) return cameraEntries[index]->camera;

    // Field of view and model type are not the caller's choice: they are overwritten from the
    // settings and the calibration, so only the other fields of modelParameters count.
    modelParameters.fieldOfView = parameters.tracker.cameraFieldOfView;
    modelParameters.model = calibratedModel(cameraIndex).model;
    CameraPtr made = Camera::create(modelParameters, width, height);
    cameraEntries[index] = std::make_shared<CameraImpl>(made);
    // Read from right to left: the inverse takes camera coordinates to the IMU, and imuToOutput
    // takes them on to the output frame. at() throws if the calibration has no matrix for this
    // index.
    cameraToOutput[index] = parameters.imuToOutput * cameraMatrices.at(index).inverse();
    publishCameras();
    return made;
}

FramePreparation::CameraPtr FramePreparationImpl::calibratedCamera(int cameraIndex, int width, int height) {
    // Passes empty intrinsics so that the calibration decides. Without recreation the size matters
    // only on the first call for an index; later calls get the same camera back.
    return camera(cameraIndex, resolveCameraParameters(util::CameraParameters(), width, height, cameraIndex), width,
        height, false);
}

// Runs at the end of every finish but fills each index only once, from the first input that can
// supply it. It indexes publicCameras directly, so it may be called only with useRectification.
void FramePreparationImpl::addPublicCameras(const FrameSet &frameSet) {
    if (frameSet.images[0]) {
        // Only indices with an image can get a public camera now; the others
        // wait for an input that has one.
        for (std::size_t i = 0; i < cameraEntries.size() && i < frameSet.images.size(); ++i) {
            if (!publicCameras[i] && frameSet.images[i]) addPublicCamera(i, frameSet.images[i]->getFrameCamera());
        }
        return;
    }
    for (const std::unique_ptr<Frame> &frame : frameSet.frames) {
        // The index of the camera this frame was derived from, which need not be the frame's own
        // position: a frame with source 1 supplies the public camera of index 1 wherever it stands
        // in the list. A negative value means no source. The getter reads the frame info, so the
        // frames must already be configured.
        const int source = frame->getSourceIndex();
        if (source < 0) continue;
        const std::size_t index = static_cast<std::size_t>(source);
        if (index >= cameraEntries.size() || index >= publicCameras.size()) {
            util::fatal("Derived frame of camera %d, which has no camera entry", source);
        }
        if (!publicCameras[index]) addPublicCamera(index, frame->camera);
    }
}

void FramePreparationImpl::addPublicCamera(std::size_t cameraIndex, CameraPtr rectified) {
    auto publicCamera = std::make_shared<CameraImpl>(std::move(rectified));
    // Converts the stored transform in place, so it must run once per unrectified transform; a
    // second run would apply the rectification twice. The callers' check for an empty public
    // camera ensures this.
    cameraToOutput[cameraIndex] = applyRectificationToTransform(cameraToOutput[cameraIndex], *publicCamera);
    publicCameras[cameraIndex] = std::move(publicCamera);
    publishCameras();
}

void FramePreparationImpl::publishCameras() {
    // The publisher is optional, and calling an empty std::function would throw.
    if (publisher) publisher(cameraEntries, publicCameras, cameraToOutput);
}

// ---------------------------------------------------------------------------
// Frame sets and their images.

FramePreparation::FrameSetPtr FramePreparationImpl::nextFrameSet(double time, int frameNumber) {
    FrameSetPtr frameSet = frameSetPool->next();
    // The newest configuration only serves as a starting value here; finish replaces it with the
    // one that matches this input's layout.
    frameSet->reset(time, frameNumber, frameSetConfigHistory.back());
    return frameSet;
}

FramePreparation::FrameSetPtr FramePreparationImpl::nextFrameSet(const velmora::InputFrameSet &input, int count) {
    FrameSetPtr frameSet = frameSetPool->next();
    frameSet->setInputFrames(input, frameSetConfigHistory.back(), count);
    return frameSet;
}

FramePreparation::FrameSetPtr FramePreparationImpl::nextFrameSet(const FrameSet &input, int count) {
    FrameSetPtr frameSet = frameSetPool->next();
    frameSet->copyFrom(input, frameSetConfigHistory.back(), count);
    return frameSet;
}

// The second image of an aligned depth pair is seen from the first camera.
// A calibration without a second camera has no transform for it, so its
// frame brings the first camera's.
void FramePreparationImpl::placeDepthFrame(FrameSet &frameSet) const {
    if (cameraMatrices.size() >= 2) return;
    // The second frame has to exist before its transform can be set. finish later asks for the
    // same count when both images are present. With two or more matrices none of this is needed,
    // as an unset transform is taken from the calibration.
    frameSet.resizeFrames(2);
    frameSet.frames[1]->setImuToCamera(cameraMatrices.front());
}

Image::FrontendFactory &FramePreparationImpl::frontendFactory(const util::Bitmap &image) {
    if (image.getChannelCount() != 1) util::fatal("Frontend tracker requires single-channel images");
    // The front end can be handed over only once, so the factory made here serves all later
    // images.
    if (!frontendImageFactory) frontendImageFactory = Image::FrontendFactory::create(std::move(frontend), parameters);
    return *frontendImageFactory;
}

Image::PreTrackedFactory &FramePreparationImpl::preTrackedFactory() {
    if (!preTrackedImageFactory) preTrackedImageFactory = Image::PreTrackedFactory::create(parameters);
    return *preTrackedImageFactory;
}

void FramePreparationImpl::makeMonoImage(FrameSet &frameSet, const util::Bitmap &image, CameraPtr imageCamera) {
    if (hasFrontend) {
        frameSet.images[0] = frontendFactory(image).createImage(image, std::move(imageCamera), 0, cameraMatrices);
    } else {
        frameSet.images[0] = imageFactory->createImage(image, std::move(imageCamera), 0, cameraMatrices);
    }
}

void FramePreparationImpl::makeStereoImages(FrameSet &frameSet, const util::Bitmap &left, const util::Bitmap &right,
    CameraPtr leftCamera, CameraPtr rightCamera) {
    if (hasFrontend) {
        Image::FrontendFactory &factory = frontendFactory(left);
        frameSet.images[0] = factory.createImage(left, std::move(leftCamera), 0, cameraMatrices);
        frameSet.images[1] = factory.createImage(right, std::move(rightCamera), 1, cameraMatrices);
    } else {
        auto images = imageFactory->createStereoImages(left, right, leftCamera, rightCamera, cameraMatrices);
        frameSet.images[0] = std::move(images.first);
        frameSet.images[1] = std::move(images.second);
    }
}

void FramePreparationImpl::makeRgbdImages(FrameSet &frameSet, CameraPtr colorCamera, const util::Bitmap &color,
    CameraPtr depthCamera, const util::Bitmap *depth, double depthScale) {
    // Without depth the base factory makes a plain image and images[1] is not touched, so finish
    // counts a single frame when that slot is empty.
    if (!depth) {
        frameSet.images[0] = imageFactory->createImage(color, std::move(colorCamera), 0, cameraMatrices);
        return;
    }
    const bool aligned = depthCamera == nullptr;
    if (!rgbdImageFactory) rgbdImageFactory = Image::RGBDFactory::create(parameters, cameraMatrices);
    auto images = rgbdImageFactory->createImages(colorCamera, color, depthCamera, *depth, depthScale, cameraMatrices);
    frameSet.images[0] = std::move(images.first);
    frameSet.images[1] = std::move(images.second);
    if (aligned) placeDepthFrame(frameSet);
}

bool FramePreparationImpl::makeMonoFeatureImages(FrameSet &frameSet, const FeatureInput &input) {
    Image::PreTrackedFactory &factory = preTrackedFactory();
    const std::vector<Feature> &features = *input.features;
    // Depth is tracked as a second image, so it is ignored when stereo is off, and the pictures
    // are then not kept either.
    if (!input.depth || !parameters.tracker.useStereo) {
        frameSet.images[0] = factory.createImage(input.width, input.height, features, input.camera, cameraMatrices);
        return false;
    }
    // The first picture decides: a second picture given alone does not select the variant with
    // bitmaps.
    const bool withBitmaps = parameters.slam.useSlam && input.image;
    Image::PreTrackedFactory::ImagePair images;
    if (!withBitmaps) {
        images = factory.createDepthImages(input.width, input.height, features, input.camera, input.secondCamera,
            *input.depth, input.depthScale, input.depthAligned, cameraMatrices);
    } else {
        images = factory.createDepthImagesWithBitmaps(input.width, input.height, features, input.camera,
            input.secondCamera, *input.depth, *input.image, input.secondImage, input.depthScale, input.depthAligned,
            cameraMatrices);
    }
    frameSet.images[0] = std::move(images.first);
    frameSet.images[1] = std::move(images.second);
    if (input.depthAligned) placeDepthFrame(frameSet);
    return withBitmaps;
}

void FramePreparationImpl::makeStereoFeatureImages(FrameSet &frameSet, const FeatureInput &input) {
    auto images = preTrackedFactory().createStereoImages(input.width, input.height, *input.features, input.camera,
        input.secondCamera, input.image, input.secondImage, cameraMatrices);
    frameSet.images[0] = std::move(images.first);
    frameSet.images[1] = std::move(images.second);
}

void FramePreparationImpl::prepareFrames(FrameSet &frameSet) {
    for (std::size_t j = 0; j < frameSet.frames.size(); ++j) {
        Frame &frame = *frameSet.frames[j];
        // Must be set before finish, because configuring copies the setters' values into the frame
        // info.
        if (parameters.tracker.inputsRectified) frame.setDerived(true);
        // The frame's position is its camera index here. The input size is used because getWidth
        // and getHeight need a configured frame, which this one is not yet.
        frame.camera = calibratedCamera(static_cast<int>(j), frame.getInputWidth(), frame.getInputHeight());
    }
    if (parameters.tracker.useRectification || parameters.tracker.inputsRectified) {
        // Built from the first frame set that needs it and reused for all later ones. The loop
        // above has already given every frame its camera by the time the rectifier sees the set.
        if (!frameRectifier) frameRectifier = FrameRectifier::create(frameSet, cameraMatrices, parameters);
        frameRectifier->rectify(frameSet, cameraMatrices);
    }
}

// ---------------------------------------------------------------------------
// Configuration.

void FramePreparationImpl::finish(FrameSet &frameSet) {
    // Image routes describe their frames only through the images, so camera and size are copied
    // over from there, before configuring reads them. Frame-set inputs have no first image and
    // keep what prepareFrames left on their frames.
    if (frameSet.images[0]) {
        const std::size_t count = frameSet.images[1] ? 2 : 1;
        frameSet.resizeFrames(count);
        for (std::size_t i = 0; i < count; ++i) {
            const Image &image = *frameSet.images[i];
            Frame &frame = *frameSet.frames[i];
            frame.camera = image.getFrameCamera();
            frame.setWidth(image.width);
            frame.setHeight(image.height);
        }
    }
    // The order matters: configuring may append to the history, so back() is read only afterwards,
    // and addPublicCameras needs the frame info attached by this call.
    configureFrameSet(frameSet);
    frameSet.config = frameSetConfigHistory.back();
    if (parameters.tracker.useRectification) addPublicCameras(frameSet);
}

void FramePreparationImpl::configureFrameSet(FrameSet &frameSet) {
    // The shared configurations are never configured again: frame sets
    // already handed over keep the layout they were made with. A layout
    // with another frame count starts from an empty configuration, since
    // configuring only ever adds frames.
    if (workingFrameSetConfig->getFrameInfoCount() != 0
        && workingFrameSetConfig->getFrameInfoCount() != frameSet.frames.size()) {
        workingFrameSetConfig = FrameSetConfig::create();
    }
    workingFrameSetConfig->configure(frameSet, cameraMatrices, rollingShutters, parameters);
    // Only the newest entry is compared. With inputs of one, two and again one frame, each switch
    // appends a clone, while a run of equal layouts shares a single entry. Cloning keeps the
    // working configuration private, so the next input can change it freely.
    if (!workingFrameSetConfig->equals(*frameSetConfigHistory.back())) {
        frameSetConfigHistory.push_back(FrameSetConfig::clone(*workingFrameSetConfig));
    }
    // Attaches the frames to the shared copy, not to the working configuration, whose contents the
    // next input overwrites while these frames may still be in use.
    frameSetConfigHistory.back()->attachFrames(frameSet);
}

} // namespace

// setup.parameters must not be null: the constructor dereferences it at once and keeps a
// reference.
std::unique_ptr<FramePreparation> FramePreparation::create(Setup setup) {
    return std::make_unique<FramePreparationImpl>(std::move(setup));
}

} // namespace tracker
