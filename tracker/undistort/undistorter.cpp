#include "tracker/undistort/undistorter.hpp"

#include "codegen/parameters.hpp"
#include "core/util/allocator.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/image_remap.hpp"
#include "core/util/logging.hpp"
#include "tracker/camera/camera.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>

namespace tracker {
namespace {

class UndistorterImplementation : public Undistorter {
public:
    explicit UndistorterImplementation(std::shared_ptr<const Camera> target)
        : targetCamera(std::move(target)) {
        VELMORA_ASSERT(targetCamera != nullptr);
        targetCamera->getImageSize(targetWidth, targetHeight);
    }

    const Camera &getCamera() const override {
        return *targetCamera;
    }

    Result undistort(const util::Bitmap &image, std::shared_ptr<const Camera> camera) override {
        if (!pool) {
            VELMORA_ASSERT(camera != nullptr);
            sourceWidth = image.getWidth();
            sourceHeight = image.getHeight();
            channels = image.getChannelCount();
            const int width = targetWidth;
            const int height = targetHeight;
            const int outputChannels = channels;
            pool = std::make_unique<util::Allocator<util::Bitmap>>(
                [width, height, outputChannels] {
                    return util::Bitmap::createZeroed(width, height, outputChannels, util::DataType::UINT8);
                },
                "Undistorter image");
            // Held by the tracker images made from them, which a caller
            // may keep through a kept output's frame visualisation.
            pool->setOverCapacity(util::PoolOverCapacity::WARN_ONCE);
        }
        const std::uint8_t *source = preparedSource(image);
        std::shared_ptr<util::Bitmap> output = pool->next();

        if (sourceCamera) {
            if (camera) {
                const double difference = std::abs(sourceCamera->getFocalLength() - camera->getFocalLength());
                if (difference > 1e-6) {
                    util::logWarn("Per-frame camera parameters ignored in undistortion (diff %g)", difference);
                }
            }
        } else {
            sourceCamera = std::move(camera);
            buildTable();
        }

        remapTable->remap(source, channels, 1, true, output->getDataReadWrite());
        return Result{targetCamera, output};
    }

private:
    void buildTable() {
        const Camera &target = *targetCamera;
        const Camera &source = *sourceCamera;
        remapTable = util::ImageRemap::create(sourceWidth, sourceHeight, targetWidth, targetHeight,
            [&target, &source](int x, int y) {
                Eigen::Vector3d ray;
                Eigen::Vector2d pixel;
                if (target.pixelToRay(Eigen::Vector2d(x, y), ray) && source.rayToPixel(ray, pixel)) {
                    return util::ImageRemap::Point{float(pixel.x()), float(pixel.y())};
                }
                return util::ImageRemap::Point{-1.0f, -1.0f};
            });
    }

    // The table reads packed rows of the first image's size and channel
    // count. Returns the image's own pixels when they fit that layout, else a
    // packed copy (grey conversion of colour input, or rows with a stride);
    // every other change would read outside the image or garble it.
    const std::uint8_t *preparedSource(const util::Bitmap &image) {
        if (image.getBytesPerChannel() != 1) {
            util::fatal("Undistorter supports 8-bit images only, got %d bytes per channel",
                image.getBytesPerChannel());
        }
        if (image.getWidth() != sourceWidth || image.getHeight() != sourceHeight) {
            util::fatal("Undistorter input is %dx%d but its stream started with %dx%d images",
                image.getWidth(), image.getHeight(), sourceWidth, sourceHeight);
        }
        const int inputChannels = image.getChannelCount();
        const cv::Mat &input = image.getMat();
        if (inputChannels == channels) {
            if (input.isContinuous()) return image.getDataReadOnly();
            input.copyTo(scratch);
            return scratch.data;
        }
        if (channels == 1 && (inputChannels == 3 || inputChannels == 4)) {
            cv::cvtColor(input, scratch, cv::COLOR_RGB2GRAY);
            return scratch.data;
        }
        util::fatal("Undistorter input has %d channels but its stream started with %d-channel images",
            inputChannels, channels);
    }

    int targetWidth = 0;
    int targetHeight = 0;
    std::unique_ptr<util::Allocator<util::Bitmap>> pool;
    std::shared_ptr<const Camera> sourceCamera;
    std::shared_ptr<const Camera> targetCamera;
    std::unique_ptr<util::ImageRemap> remapTable;
    // Fixed by the first image.
    int sourceWidth = 0;
    int sourceHeight = 0;
    int channels = 0;
    // Packed source pixels when the input cannot be read directly.
    cv::Mat scratch;
};

} // namespace

std::unique_ptr<Undistorter> Undistorter::createFromParameters(int width, int height, float focalLength,
    const odometry::TrackerParameters &parameters) {
    if (!parameters.useRectification) return nullptr;
    // Already rectified input needs no undistortion of a single camera, so
    // asking for both is a broken configuration.
    VELMORA_ASSERT(!parameters.inputsRectified);

    // Single precision as in the rest of the rectification settings, so that
    // sizes and focal lengths agree with the stereo rectifier's.
    float scale = 1.0f;
    int targetWidth = width;
    int targetHeight = height;
    if (parameters.rectifiedImageWidth > 0) {
        scale = float(parameters.rectifiedImageWidth) / float(width);
        targetWidth = parameters.rectifiedImageWidth;
        targetHeight = int(double(float(height) * scale) + 0.5);
    }

    CameraModelParameters target;
    const float focal = focalLength * parameters.rectifiedFocalLengthScale * scale;
    target.focalLengthX = double(focal);
    target.focalLengthY = double(focal);
    target.principalPointX = double(float(targetWidth) * 0.5f);
    target.principalPointY = double(float(targetHeight) * 0.5f);
    target.model = int(parameters.rectifyToCylindrical ? CameraModel::CYLINDRICAL : CameraModel::PINHOLE);
    std::shared_ptr<const Camera> camera = Camera::create(target, targetWidth, targetHeight);
    return std::make_unique<UndistorterImplementation>(std::move(camera));
}

std::unique_ptr<Undistorter> Undistorter::create(int, int, std::shared_ptr<const Camera> targetCamera,
    const odometry::TrackerParameters &parameters) {
    if (!parameters.useRectification || parameters.inputsRectified) return nullptr;
    return std::make_unique<UndistorterImplementation>(std::move(targetCamera));
}

} // namespace tracker
