/*
 * Lets a caller-supplied front end do detection and optical flow for images that the base factory
 * prepares. The factory owns one holder with the front end and its scratch lists, and its images
 * all point to that holder, so each call overwrites the lists of the call before. Points are
 * copied into the holder, passed on with tightly packed pixels, and copied back into the tracker's
 * types. Flow runs on the newer image with the older one as its source.
 */
#include "tracker/image/frontend_image.hpp"

#include <velmora/frontend.hpp>

#include <opencv2/core.hpp>

#include <cstdint>
#include <cstdlib>

#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"
#include "tracker/undistort/image_factory.hpp"

namespace velmora {

Frontend::~Frontend() = default;

void Frontend::configure(const std::string &) {}

} // namespace velmora

namespace tracker {
namespace {

// The caller's front end with the lists every call reuses. The public
// interface speaks velmora::PixelCoordinates, the tracker Feature::Point:
// the same two floats, copied across.
struct FrontendHolder {
    FrontendHolder(std::unique_ptr<velmora::Frontend> frontend, const odometry::Parameters &parameters)
        : parameters(parameters), frontend(std::move(frontend)) {}

    const odometry::Parameters &parameters;
    std::unique_ptr<velmora::Frontend> frontend;
    // Parallel to currentPoints after a flow call, though it may be shorter.
    std::vector<bool> trackedFlags;
    // Input of a flow call: the source points in the earlier image.
    std::vector<velmora::PixelCoordinates> previousPoints;
    // Output of both detection and flow. With an initial flow it also carries the guesses in.
    std::vector<velmora::PixelCoordinates> currentPoints;
};

// Replaces the contents of `out`. Clearing keeps the vector's capacity, so the holder's lists stop
// allocating once they have grown to the usual point count.
void toPublic(const std::vector<Feature::Point> &points, std::vector<velmora::PixelCoordinates> &out) {
    out.clear();
    for (const Feature::Point &p : points) out.push_back({p.x, p.y});
}

class FrontendImage : public CpuImage {
public:
    FrontendImage(std::unique_ptr<Image> innerImage, int cameraIndex, std::shared_ptr<const Camera> camera,
        FrontendHolder &holder)
        : inner(std::move(innerImage)), camera(std::move(camera)), holder(&holder) {
        // Reads the member, since innerImage was moved from above. The size is that of the
        // prepared image, and inner must not be null.
        width = inner->width;
        height = inner->height;
        this->cameraIndex = cameraIndex;
    }

    // The existing points and the minimum distance are not passed on, so the front end may report
    // points close to ones that are already tracked.
    void detectFeatures(const std::vector<Feature::Point> &, int, std::vector<Feature::Point> &output,
        odometry::FrameVisualization *) override {
        const cv::Mat &image = getImageMatrix();
        holder->currentPoints.clear();
        holder->frontend->detectFeatures(image.cols, image.rows, packedPixels(), holder->currentPoints);
        output.clear();
        for (const velmora::PixelCoordinates &p : holder->currentPoints) output.push_back({p.x, p.y});
    }

    void computeOpticalFlow(Image &source, const std::vector<Feature::Point> &sourcePoints,
        std::vector<Feature::Point> &targetPoints, std::vector<int> &status, bool initialFlow, int) override {
        // The source must be of this class as well, because its packed pixels are read through a
        // private method.
        FrontendImage *previous = dynamic_cast<FrontendImage *>(&source);
        if (!previous) util::fatal("Front-end optical flow needs two front-end images");
        // Flow of an image into itself means the caller reused one buffer.
        VELMORA_ASSERT(previous->getImageMatrix().data != getImageMatrix().data);
        toPublic(sourcePoints, holder->previousPoints);
        if (initialFlow) {
            // On entry targetPoints holds the guesses. They are copied here because the same
            // vector is overwritten with the results below.
            toPublic(targetPoints, holder->currentPoints);
        } else {
            holder->currentPoints.clear();
        }
        // Cleared so that a front end that writes too few flags cannot leave
        // flags of an earlier call behind.
        holder->trackedFlags.clear();
        const cv::Mat &previousImage = previous->getImageMatrix();
        // One width and height describe both pixel buffers, so the two images must have the same
        // size.
        holder->frontend->trackFeatures(previousImage.cols, previousImage.rows, previous->packedPixels(),
            packedPixels(), holder->previousPoints, holder->currentPoints, holder->trackedFlags, initialFlow);

        // One output and one status per source point, whatever the front end
        // wrote: a point it left out is lost at its source position.
        const std::size_t n = sourcePoints.size();
        const std::vector<bool> &flags = holder->trackedFlags;
        const std::vector<velmora::PixelCoordinates> &tracked = holder->currentPoints;
        targetPoints.resize(n);
        status.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            // With 3 source points, 2 returned points and a single true flag, point 0 is valid,
            // point 1 takes its returned position but is lost, and point 2 keeps its source
            // position and is lost. Entries beyond n are ignored.
            const bool reported = i < tracked.size();
            targetPoints[i] = reported ? Feature::Point{tracked[i].x, tracked[i].y} : sourcePoints[i];
            status[i] = reported && i < flags.size() && flags[i] ? TRACK_VALID : TRACK_LOST;
        }
    }

    // Front-end images have no depth.
    float getDistanceAt(const Eigen::Vector2f &) const override {
        VELMORA_ASSERT(false);
        std::abort();
    }
    bool hasBitmap() const override { return true; }
    bool isPreTracked() const override { return false; }
    bool supportsEpipolarCheck(float) const override { return true; }
    bool differsFrom(Image &) override { return true; }
    util::Bitmap *getBitmap() override { return inner->getBitmap(); }
    std::shared_ptr<util::Bitmap> getSharedBitmap() override { return inner->getSharedBitmap(); }
    std::shared_ptr<const Camera> getFrameCamera() const override { return camera; }
    // Callers get an empty pointer and must test it before use.
    std::shared_ptr<DepthFrame> getDepthFrame() const override { return {}; }
    void renderVisualization(cv::Mat &output, int kind) override { inner->renderVisualization(output, kind); }
    const cv::Mat &getImageMatrix() const override {
        // The base factory's images all have an image matrix.
        const CpuImage *cpu = dynamic_cast<const CpuImage *>(inner.get());
        VELMORA_ASSERT(cpu != nullptr);
        return cpu->getImageMatrix();
    }

private:
    // The front end reads width bytes per row; a padded image is packed once.
    const std::uint8_t *packedPixels() {
        const cv::Mat &image = getImageMatrix();
        // With 640 pixels per row and a step of 704 bytes, a reader that advances by 640 would
        // drift 64 bytes further off with each row. The clone has no such gap.
        if (image.isContinuous()) return image.data;
        if (packed.empty()) packed = image.clone();
        return packed.data;
    }

    std::unique_ptr<Image> inner;
    std::shared_ptr<const Camera> camera;
    FrontendHolder *holder;
    // Stays empty until packedPixels meets a padded image. The copy is not refreshed, so the inner
    // image's pixels must not change after that.
    cv::Mat packed;
};

class FrontendFactoryImplementation : public Image::FrontendFactory {
public:
    FrontendFactoryImplementation(std::unique_ptr<velmora::Frontend> frontend, const odometry::Parameters &parameters)
        : baseFactory(Image::Factory::create(parameters)),
          holder(std::make_unique<FrontendHolder>(std::move(frontend), parameters)) {}

    std::unique_ptr<Image> createImage(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
        int cameraIndex, const std::vector<Eigen::Matrix4d> &cameraMatrices) override {
        // The camera is passed without a move because the next line still has to hand it to the
        // wrapper.
        std::unique_ptr<Image> inner = baseFactory->createImage(bitmap, camera, cameraIndex, cameraMatrices);
        return std::make_unique<FrontendImage>(std::move(inner), cameraIndex, std::move(camera), *holder);
    }

private:
    std::unique_ptr<Image::Factory> baseFactory;
    std::unique_ptr<FrontendHolder> holder;
};

} // namespace

Image::FrontendFactory::~FrontendFactory() = default;

std::unique_ptr<Image::FrontendFactory> Image::FrontendFactory::create(
    std::unique_ptr<velmora::Frontend> frontend, const odometry::Parameters &parameters) {
    return std::make_unique<FrontendFactoryImplementation>(std::move(frontend), parameters);
}

} // namespace tracker
