/*
 * Prepares grey 8-bit bitmaps from camera input, undistorted when configured, and wraps them in
 * images that run detection, optical flow and stereo matching. Whichever create call comes first
 * runs initialize, which builds the undistorters, the buffer pool and the shared tools for the
 * calls that follow. A bitmap then goes through createImageForCamera: size and type check, grey
 * conversion or copy into a pooled buffer where needed, then the undistorter of its camera slot,
 * if there is one. The resulting image hands its pixels or its lazily built pyramid to the tools
 * in SharedData. Stereo depth is a separate step, run by computeStereoDepth.
 */
#include "tracker/undistort/image_factory.hpp"

#include "codegen/parameters.hpp"
#include "core/util/allocator.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/image_pyramid.hpp"
#include "tracker/image/image_utils.hpp"
#include "tracker/image/stereo_disparity.hpp"
#include "tracker/track/feature_detector.hpp"
#include "tracker/track/optical_flow.hpp"
#include "tracker/track/sub_pixel_adjuster.hpp"
#include "tracker/undistort/stereo_rectifier.hpp"
#include "tracker/undistort/undistorter.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>

namespace tracker {
namespace {

// Data shared by all images of one factory. Members are destroyed in reverse
// order: the disparity first, the detector last, then the base's pools.
class SharedData : public ImageWithDepthMap::SharedDataBase {
public:
    using SharedDataBase::SharedDataBase;

    std::unique_ptr<FeatureDetector> featureDetector;
    // Null when subPixelMaxIterations is zero or less; detectFeatures then returns the points as
    // the detector found them.
    std::unique_ptr<SubPixelAdjuster> subPixelAdjuster;
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<OpticalFlow> opticalFlow;
    std::unique_ptr<StereoDisparity> stereoDisparity;
};

class ImageImplementation : public ImageWithDepthMap {
public:
    // The initialisation order matters: the base and imageMatrix read `grey` before it is moved
    // into `bitmap`. That holds because imageMatrix is declared before `bitmap`; swapping the two
    // members would make grey->getMat() dereference an empty pointer.
    ImageImplementation(SharedData &shared, std::shared_ptr<util::Bitmap> grey,
        std::shared_ptr<const Camera> camera, int cameraIndex)
        : ImageWithDepthMap(grey->getWidth(), grey->getHeight(), cameraIndex, camera, camera, 1.0, true, shared),
          sharedData(&shared), imageMatrix(grey->getMat()), bitmap(std::move(grey)) {}

    void detectFeatures(const std::vector<Feature::Point> &existing, int minDistance,
        std::vector<Feature::Point> &output, odometry::FrameVisualization *visualization) override {
        sharedData->featureDetector->detect(*this, output, existing, minDistance, visualization);
        if (sharedData->subPixelAdjuster) sharedData->subPixelAdjuster->adjust(imageMatrix, output);
    }

    // Tracks from `source` into this image, so the source pyramid goes first. Both pyramids are
    // built on demand and cached, so an image that is the target of one call and the source of the
    // next builds its pyramid once.
    void computeOpticalFlow(Image &source, const std::vector<Feature::Point> &sourcePoints,
        std::vector<Feature::Point> &targetPoints, std::vector<int> &status,
        bool initialFlow, int iterationOverride) override {
        ImageImplementation &from = sameKind(source, "Optical flow");
        sharedData->opticalFlow->compute(from.getPyramid(), getPyramid(), sourcePoints, targetPoints, status,
            initialFlow, iterationOverride);
    }

    // Call this on the first image of a pair with the second as argument: the disparity is the
    // first image's column minus the second's, and the resulting depth belongs to this image's
    // pixels.
    void computeStereoDepth(Image &other) override {
        const odometry::TrackerParameters &tracker = sharedData->parameters.tracker;
        // Block matching searches along rows, which only rectified pairs share.
        VELMORA_ASSERT(tracker.useRectification || tracker.inputsRectified);
        // Depth is computed at most once per image; a later call returns here, even with a
        // different second image.
        if (depthFrame->getSharedDepthBitmap()) return;
        const CpuImage *otherImage = dynamic_cast<const CpuImage *>(&other);
        if (!otherImage) util::fatal("Stereo depth needs a second image with an image matrix");
        cv::Mat otherMatrix = otherImage->getImageMatrix();
        if (otherMatrix.type() != CV_8UC1 || otherMatrix.size() != imageMatrix.size()) {
            util::fatal("Stereo depth needs a second grey image of %dx%d", imageMatrix.cols, imageMatrix.rows);
        }
        // Wraps the other image's pixels for the duration of this call, with the row stride passed
        // along because matrix rows may be padded.
        const std::unique_ptr<util::Bitmap> second = util::Bitmap::createReferenceToData(otherMatrix.cols,
            otherMatrix.rows, 1, util::DataType::UINT8, otherMatrix.data, static_cast<int>(otherMatrix.step[0]));
        std::shared_ptr<util::Bitmap> disparity = sharedData->stereoDisparity->computeDisparity(*bitmap, *second);
        // The depth frame also receives a raw pointer to the shared StereoDisparity, which is one
        // more reason why the factory's shared data has to outlive the image.
        depthFrame->setDepthBitmap(std::move(disparity), sharedData->stereoDisparity.get());
    }

    bool hasBitmap() const override {
        return true;
    }

    bool isPreTracked() const override {
        return false;
    }

    bool supportsEpipolarCheck(float) const override {
        return true;
    }

    // Builds either pyramid if it is still missing, so comparing two new images already pays for
    // the pyramids that optical flow uses later.
    bool differsFrom(Image &other) override {
        ImageImplementation &previous = sameKind(other, "Image comparison");
        return imagePyramidsDiffer(previous.getPyramid().getLevels(), getPyramid().getLevels(),
            sharedData->parameters.tracker.duplicateFrameThreshold);
    }

    util::Bitmap *getBitmap() override {
        return bitmap.get();
    }

    std::shared_ptr<util::Bitmap> getSharedBitmap() override {
        return bitmap;
    }

    double getDepthScale() const override {
        // Stereo depth has no raw depth scale; the base reports that.
        return Image::getDepthScale();
    }

    void renderVisualization(cv::Mat &output, int kind) override {
        const std::shared_ptr<util::Bitmap> depth = depthFrame->getSharedDepthBitmap();
        switch (kind) {
        case 0:
            // Draws the pyramid only if flow or comparison has already built it; otherwise
            // `output` is left as it was.
            if (pyramid) sharedData->pyramidFactory->renderPyramid(*pyramid, output);
            break;
        case 1:
            // The mask comes from the detector shared by the factory's images, not from anything
            // stored in this image.
            sharedData->featureDetector->renderMask(output);
            break;
        case 2:
        case 3: {
            // Without stereo depth, `output` stays untouched, so a caller cannot rely on it having
            // been allocated.
            if (!depth) break;
            // The views write 4-byte pixels over the whole image.
            output.create(height, width, CV_8UC4);
            const std::unique_ptr<util::Bitmap> target = util::Bitmap::createReferenceToData(width, height, 4,
                util::DataType::UINT8, output.data, static_cast<int>(output.step[0]));
            if (kind == 2) {
                sharedData->stereoDisparity->renderDisparity(*depth, *target);
            } else {
                sharedData->stereoDisparity->renderDepth(*depth, *target);
            }
            break;
        }
        default:
            break;
        }
    }

    const cv::Mat &getImageMatrix() const override {
        return imageMatrix;
    }

private:
    // Built from imageMatrix on first use and kept for the image's lifetime, so images that are
    // never tracked or compared cost no pyramid.
    const ImagePyramid &getPyramid() {
        if (!pyramid) pyramid = sharedData->pyramidFactory->createPyramid(imageMatrix);
        return *pyramid;
    }

    // Flow and comparison read the other image's pyramid, which only images
    // of this kind have.
    static ImageImplementation &sameKind(Image &other, const char *operation) {
        ImageImplementation *image = dynamic_cast<ImageImplementation *>(&other);
        if (!image) util::fatal("%s needs two images of the same factory kind", operation);
        return *image;
    }

    SharedData *sharedData;
    // A view of `bitmap`'s pixels.
    cv::Mat imageMatrix;
    std::shared_ptr<ImagePyramid> pyramid;
    std::shared_ptr<util::Bitmap> bitmap;
};

class FactoryImplementation : public Image::Factory {
public:
    explicit FactoryImplementation(const odometry::Parameters &parameters) : parameters(parameters) {}

    std::unique_ptr<Image> createImage(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
        int cameraIndex, const std::vector<Eigen::Matrix4d> &cameraMatrices) override {
        if (!sharedData) initialize(bitmap, camera, nullptr, cameraMatrices);
        // Single images use undistorter slot 0 whatever `cameraIndex` is; the index is only stored
        // in the image. initialize has to run before this, while `camera` has not been moved from.
        auto prepared = createImageForCamera(bitmap, std::move(camera), 0, cameraMatrices);
        return std::make_unique<ImageImplementation>(*sharedData, std::move(prepared.first),
            std::move(prepared.second), cameraIndex);
    }

    std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createStereoImages(
        const util::Bitmap &first, const util::Bitmap &second,
        std::shared_ptr<const Camera> firstCamera, std::shared_ptr<const Camera> secondCamera,
        const std::vector<Eigen::Matrix4d> &cameraMatrices) override {
        // Both cameras must reach initialize from here. If it were left to createImageForCamera,
        // that would pass no second camera and set up the single-camera layout, with no
        // rectification.
        if (!sharedData) initialize(first, firstCamera, secondCamera, cameraMatrices);
        auto preparedSecond = createImageForCamera(second, std::move(secondCamera), 1, cameraMatrices);
        auto secondImage = std::make_unique<ImageImplementation>(*sharedData, std::move(preparedSecond.first),
            std::move(preparedSecond.second), 1);
        auto preparedFirst = createImageForCamera(first, std::move(firstCamera), 0, cameraMatrices);
        auto firstImage = std::make_unique<ImageImplementation>(*sharedData, std::move(preparedFirst.first),
            std::move(preparedFirst.second), 0);
        return {std::move(firstImage), std::move(secondImage)};
    }

    std::pair<std::shared_ptr<util::Bitmap>, std::shared_ptr<const Camera>> createImageForCamera(
        const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int cameraIndex,
        const std::vector<Eigen::Matrix4d> &cameraMatrices) override {
        if (!sharedData) initialize(bitmap, camera, nullptr, cameraMatrices);
        // A negative index turns into a huge unsigned value in the cast, so at() throws for it
        // just as it does for 2.
        Undistorter *undistorter = undistorters.at(static_cast<std::size_t>(cameraIndex)).get();
        checkInput(bitmap);

        // Grey single-channel input goes to the undistorter as it is; all
        // other input is first made grey in a pooled buffer.
        const util::Bitmap *prepared = &bitmap;
        const int channels = bitmap.getChannelCount();
        // Three cases need the buffer: the first image was colour, this image is colour, or there
        // is no undistorter. In the last case even grey input is copied, because the returned
        // bitmap needs shared ownership while the caller's bitmap is only borrowed. An undistorter
        // therefore receives single-channel input in every case.
        if (convertToBuffer || channels != 1 || !undistorter) {
            pendingBuffer = imageBufferPool->next();
            // copyTo and cvtColor reallocate a destination of another size or type. checkInput has
            // already ensured that the input matches the pool's 8-bit buffers, so the pixels land
            // in the pooled memory.
            cv::Mat &buffer = pendingBuffer->getMat();
            if (channels == 1) {
                bitmap.getMat().copyTo(buffer);
            } else if (channels == 3 || channels == 4) {
                // This conversion code accepts three or four channels and ignores the fourth. The
                // first channel is weighted as red: a pixel of (255, 0, 0) becomes about 76.
                cv::cvtColor(bitmap.getMat(), buffer, cv::COLOR_RGB2GRAY);
            } else {
                util::fatal("Input image has unsupported amount of channels");
            }
            prepared = pendingBuffer.get();
        }

        if (undistorter) {
            // The returned camera is the undistorter's target camera, which describes the output
            // pixels. The camera passed in describes the input; the undistorter keeps the first
            // one it gets and builds its table from it.
            Undistorter::Result result = undistorter->undistort(*prepared, std::move(camera));
            return {std::move(result.bitmap), std::move(result.camera)};
        }
        // Without an undistorter the branch above has always filled pendingBuffer, so this is
        // never null. Moving it out leaves the image, not the factory, holding the buffer.
        return {std::move(pendingBuffer), std::move(camera)};
    }

private:
    void initialize(const util::Bitmap &bitmap, const std::shared_ptr<const Camera> &firstCamera,
        const std::shared_ptr<const Camera> &secondCamera, const std::vector<Eigen::Matrix4d> &cameraMatrices) {
        VELMORA_ASSERT(firstCamera != nullptr);
        inputWidth = bitmap.getWidth();
        inputHeight = bitmap.getHeight();
        int width = inputWidth;
        int height = inputHeight;
        // Stays zero in the single-camera layout; only a stereo pair has a baseline to derive
        // depth from.
        Eigen::Matrix4d disparityToDepth = Eigen::Matrix4d::Zero();
        const odometry::TrackerParameters &tracker = parameters.tracker;

        if (secondCamera) {
            // The rectifier is built for every stereo pair, even when the undistorters below come
            // out null, because the disparity-to-depth matrix is taken from it. It ends the
            // process if useStereo is off or the cameras share a position.
            stereoRectifier = StereoRectifier::create(width, height,
                {firstCamera->getParameters(), secondCamera->getParameters()}, cameraMatrices, parameters);
            const auto rectified = stereoRectifier->getCameras();
            for (std::size_t k = 0; k < 2; ++k) {
                undistorters[k] = Undistorter::create(width, height, rectified[k], tracker);
            }
            disparityToDepth = stereoRectifier->getDisparityToDepth();
        } else {
            undistorters[0] = Undistorter::createFromParameters(width, height,
                static_cast<float>(firstCamera->getFocalLength()), tracker);
        }
        // From here on, width and height are the size of the prepared images. With 1280x720 input
        // and a rectifiedImageWidth of 640, the scale is 0.5 and they become 640x360. Asking slot
        // 0 is enough, since both rectified cameras are created with the same size.
        if (undistorters[0]) undistorters[0]->getCamera().getImageSize(width, height);

        auto shared = std::make_unique<SharedData>(parameters, cameraMatrices);
        shared->featureDetector = FeatureDetector::create(width, height, tracker, nullptr, 0);
        if (tracker.subPixelMaxIterations > 0) shared->subPixelAdjuster = SubPixelAdjuster::create(tracker);
        shared->pyramidFactory = ImagePyramid::Factory::create(tracker);
        shared->opticalFlow = OpticalFlow::create(tracker);
        shared->stereoDisparity = StereoDisparity::create(width, height, disparityToDepth);
        // A non-null sharedData marks the factory as initialised. Images hold raw pointers to this
        // object, so it must not be replaced later.
        sharedData = std::move(shared);

        // The buffers hold grey input before any undistortion, so they have
        // the input size (the undistorted size may differ).
        const int bufferWidth = inputWidth;
        const int bufferHeight = inputHeight;
        imageBufferPool = std::make_unique<util::Allocator<util::Bitmap>>(
            [bufferWidth, bufferHeight] {
                return util::Bitmap::create(bufferWidth, bufferHeight, 1, util::DataType::UINT8);
            },
            "image frame buffer");
        // A caller may keep images through a kept output's frame
        // visualisation: past the pool's cap it warns and grows.
        imageBufferPool->setOverCapacity(util::PoolOverCapacity::WARN_ONCE);
        // Decided once, from the first image. Slot 0 speaks for both slots, because
        // Undistorter::create returns null or not by the tracker parameters alone. Grey input with
        // rectification gives false; RGB input, or no rectification, gives true.
        convertToBuffer = bitmap.getChannelCount() != 1 || !undistorters[0];
    }

    // Detector, disparity, buffers and undistortion tables were all sized
    // for the first image.
    void checkInput(const util::Bitmap &bitmap) const {
        if (bitmap.getWidth() != inputWidth || bitmap.getHeight() != inputHeight) {
            util::fatal("Image factory input is %dx%d but the first image was %dx%d", bitmap.getWidth(),
                bitmap.getHeight(), inputWidth, inputHeight);
        }
        // Checked on every image, since the pooled buffers and the undistorter's reads assume one
        // byte per channel.
        if (bitmap.getDataType() != util::DataType::UINT8) {
            util::fatal("Image factory input must have 8-bit unsigned channels");
        }
    }

    std::unique_ptr<SharedData> sharedData;
    const odometry::Parameters &parameters;
    std::unique_ptr<util::Allocator<util::Bitmap>> imageBufferPool;
    // With an undistorter, this keeps the last grey conversion alive until the next one replaces
    // it; without one, it is empty between successful calls.
    std::shared_ptr<util::Bitmap> pendingBuffer;
    bool convertToBuffer = false;
    // Indexed by camera slot. A null entry means that slot's images are passed on without
    // undistortion; slot 1 stays null in the single-camera layout.
    std::array<std::unique_ptr<Undistorter>, 2> undistorters;
    std::unique_ptr<StereoRectifier> stereoRectifier;
    // Size of the first image, required of every later one.
    int inputWidth = 0;
    int inputHeight = 0;
};

} // namespace

Image::Factory::~Factory() = default;

// FactoryImplementation sits in the unnamed namespace, so other translation units can obtain one
// only through this function.
std::unique_ptr<Image::Factory> Image::Factory::create(const odometry::Parameters &parameters) {
    return std::make_unique<FactoryImplementation>(parameters);
}

} // namespace tracker
