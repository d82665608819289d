/*
 * Wraps the colour image made by the base image factory in two tracker images that stand in for a
 * stereo pair. The factory gives both wrappers the same inner image and number, but attaches the
 * depth map to the primary alone. The primary forwards detection, flow and comparison to the inner
 * image, first unwrapping the other operand, which must itself be a primary. The secondary does no
 * pixel matching: its flow takes the primary as source and has it reproject the points through its
 * depth map.
 */
#include "tracker/image/rgbd_image.hpp"

#include <opencv2/core.hpp>

#include <cstdlib>

#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/undistort/image_factory.hpp"

namespace tracker {
namespace {

class RGBDBase : public ImageWithDepthMap {
public:
    // The base class is initialised before the members, so the size is read from innerImage while
    // it still holds the image; the move into inner comes last.
    RGBDBase(int imageNumber, std::shared_ptr<Image> innerImage, int cameraIndex, std::shared_ptr<const Camera> camera,
        std::shared_ptr<const Camera> secondCamera, double depthScale, bool aligned, SharedDataBase &shared)
        : ImageWithDepthMap(innerImage->width, innerImage->height, cameraIndex, std::move(camera),
              std::move(secondCamera), depthScale, aligned, shared),
          imageNumber(imageNumber), inner(std::move(innerImage)) {}

    // Depth comes from the attached map, not from matching two images, so there is nothing to
    // compute.
    void computeStereoDepth(Image &) override {}
    bool isPreTracked() const override { return false; }
    bool supportsEpipolarCheck(float) const override { return false; }
    util::Bitmap *getBitmap() override { return inner->getBitmap(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() override { return inner->getSharedBitmap(); }
    void renderVisualization(cv::Mat &output, int kind) override { inner->renderVisualization(output, kind); }
    const cv::Mat &getImageMatrix() const override {
        // The base factory's images all have an image matrix.
        const CpuImage *cpu = dynamic_cast<const CpuImage *>(inner.get());
        VELMORA_ASSERT(cpu != nullptr);
        return cpu->getImageMatrix();
    }

    // A secondary carries its primary's number.
    const int imageNumber;

protected:
    // Owned by the primary's frame set entry and the secondary's alike.
    std::shared_ptr<Image> inner;
};

class RGBDPrimary : public RGBDBase {
public:
    using RGBDBase::RGBDBase;

    // Must run before any flow into the secondary, because that flow lifts the points with this
    // map.
    void attachDepth(std::shared_ptr<util::Bitmap> depth) { depthFrame->setDepthBitmap(std::move(depth), nullptr); }
    const std::shared_ptr<Image> &innerImage() const { return inner; }

    void detectFeatures(const std::vector<Feature::Point> &existing, int minDistance,
        std::vector<Feature::Point> &output, odometry::FrameVisualization *visualization) override {
        inner->detectFeatures(existing, minDistance, output, visualization);
    }

    // The inner image is handed the source's inner image, not its wrapper, so both sides of the
    // flow are images of the base factory.
    void computeOpticalFlow(Image &source, const std::vector<Feature::Point> &sourcePoints,
        std::vector<Feature::Point> &targetPoints, std::vector<int> &status, bool initialFlow,
        int iterationOverride) override {
        inner->computeOpticalFlow(*primaryOf(source, "Optical flow").innerImage(), sourcePoints, targetPoints, status,
            initialFlow, iterationOverride);
    }

    bool hasBitmap() const override { return true; }

    bool differsFrom(Image &other) override {
        return inner->differsFrom(*primaryOf(other, "Image comparison").innerImage());
    }

private:
    // The dereference after the check relies on util::fatal not returning. A secondary passed as
    // the other image ends there too.
    static RGBDPrimary &primaryOf(Image &other, const char *operation) {
        RGBDPrimary *primary = dynamic_cast<RGBDPrimary *>(&other);
        if (!primary) util::fatal("%s needs two RGB-D primary images", operation);
        return *primary;
    }
};

class RGBDSecondary : public RGBDBase {
public:
    // Scale 1.0 and the aligned flag describe no real map: createImages attaches depth only to the
    // primary, and the flow below calls the source for its projection.
    RGBDSecondary(const RGBDPrimary &primary, std::shared_ptr<const Camera> camera, SharedDataBase &shared)
        : RGBDBase(primary.imageNumber, primary.innerImage(), 1, camera, camera, 1.0, true, shared) {}

    // Features come only from the primary.
    void detectFeatures(const std::vector<Feature::Point> &, int, std::vector<Feature::Point> &,
        odometry::FrameVisualization *) override {
        VELMORA_ASSERT(false);
        std::abort();
    }

    // The source (the primary) lifts its points with its depth map.
    void computeOpticalFlow(Image &source, const std::vector<Feature::Point> &sourcePoints,
        std::vector<Feature::Point> &targetPoints, std::vector<int> &status, bool, int) override {
        // The cast is to the depth-map base type, so the source need not be an RGBDPrimary. The
        // initial-flow flag and the iteration override go unused because the points are projected
        // directly, not searched for.
        const ImageWithDepthMap *withDepth = dynamic_cast<const ImageWithDepthMap *>(&source);
        if (!withDepth) util::fatal("Depth reprojection needs an image with a depth map as its source");
        withDepth->reprojectToSecondCamera(sourcePoints, targetPoints, status);
    }

    // The inherited getBitmap still returns the shared colour bitmap, so this flag is what tells a
    // caller that the secondary has no picture of its own.
    bool hasBitmap() const override { return false; }
    bool differsFrom(Image &) override { return true; }
};

class RGBDFactoryImplementation : public Image::RGBDFactory {
public:
    // Reprojection works with the matrices given here; those passed to createImages go only to the
    // base factory.
    RGBDFactoryImplementation(const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &cameraMatrices)
        : baseFactory(Image::Factory::create(parameters)),
          sharedData(std::make_unique<ImageWithDepthMap::SharedDataBase>(parameters, cameraMatrices)) {}

    std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createImages(std::shared_ptr<const Camera> camera,
        const util::Bitmap &colour, std::shared_ptr<const Camera> depthCamera, const util::Bitmap &depth,
        double depthScale, const std::vector<Eigen::Matrix4d> &cameraMatrices) override {
        std::shared_ptr<Image> inner = baseFactory->createImage(colour, camera, 0, cameraMatrices);
        // Both images of a pair carry this number: the first pair gets 0, the next 1.
        const int number = imageCounter++;
        const bool aligned = depthCamera == nullptr;
        // Chosen before camera is moved into the primary. The primary gets a copy of the pointer
        // because the secondary takes it over afterwards.
        std::shared_ptr<const Camera> secondCamera = aligned ? camera : depthCamera;
        auto primary = std::make_unique<RGBDPrimary>(
            number, std::move(inner), 0, std::move(camera), secondCamera, depthScale, aligned, *sharedData);
        primary->attachDepth(sharedData->copyDepthImage(depth));
        auto secondary = std::make_unique<RGBDSecondary>(*primary, std::move(secondCamera), *sharedData);
        return {std::move(primary), std::move(secondary)};
    }

private:
    int imageCounter = 0;
    std::unique_ptr<Image::Factory> baseFactory;
    std::unique_ptr<ImageWithDepthMap::SharedDataBase> sharedData;
};

} // namespace

Image::RGBDFactory::~RGBDFactory() = default;

std::unique_ptr<Image::RGBDFactory> Image::RGBDFactory::create(
    const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &cameraMatrices) {
    return std::make_unique<RGBDFactoryImplementation>(parameters, cameraMatrices);
}

} // namespace tracker
