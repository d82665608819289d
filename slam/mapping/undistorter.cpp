/*
 * Resamples images of a distorted camera as if an ideal pinhole camera had taken them.
 * Construction does the costly work: it compares the source intrinsics with the ideal, measures
 * through a trial pinhole where the source's borders land, fixes the final focal length and sets
 * up a remap from target pixels to source positions. Undistorting a frame then only runs that
 * remap over its pixels. The object does not change after construction, which is what lets threads
 * share it.
 */
#include "slam/mapping/undistorter.hpp"

#include "core/util/logging.hpp"
#include "slam/mapping/frame_pixels.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/camera_impl.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace slam {
namespace {

// Log readers know a non-positive undistortion scale by this code.
constexpr int kNonPositiveScaleCode = 435;

// A distortion-free pinhole camera with equal focal lengths and the
// principal point at (width >> 1, height >> 1).
std::shared_ptr<const velmora::Camera> centredPinhole(double focalLength, int width, int height) {
    tracker::CameraModelParameters parameters;
    parameters.focalLengthX = focalLength;
    parameters.focalLengthY = focalLength;
    // Integer halves: a width of 641 gives 320, not 320.5. The constructor's exact comparison
    // relies on the same rounding.
    parameters.principalPointX = width >> 1;
    parameters.principalPointY = height >> 1;
    parameters.model = static_cast<int>(tracker::CameraModel::PINHOLE);
    std::shared_ptr<const tracker::Camera> model = tracker::Camera::create(parameters, width, height);
    return std::make_shared<tracker::CameraImpl>(std::move(model));
}

// The target-image coordinate (x when `horizontal`, else y) of a source
// pixel, or false when either camera has no answer for it.
bool toTarget(const velmora::Camera &source, const velmora::Camera &target, float x, float y, bool horizontal,
    float &value) {
    // The source camera turns the pixel into a ray, which undoes its lens model, and the target
    // camera projects that ray again.
    velmora::Vector3d ray;
    if (!source.pixelToRay({x, y}, ray)) return false;
    velmora::PixelCoordinates pixel;
    if (!target.rayToPixel(ray, pixel)) return false;
    value = horizontal ? pixel.x : pixel.y;
    // A NaN would break the ordering that the sort in borderValue needs, so a coordinate that is
    // not finite counts as no answer.
    return std::isfinite(value);
}

// The value at 95 % of a border's sorted values, counted from the image's
// inside: ascending for the top and left borders, descending for the bottom
// and right ones, so the outermost 5 % of the border are ignored.
bool borderValue(std::vector<float> &values, bool ascending, float &value) {
    if (values.empty()) return false;
    if (ascending) {
        std::sort(values.begin(), values.end());
    } else {
        std::sort(values.begin(), values.end(), std::greater<float>());
    }
    // With 640 values, 639 x 0.95 is 607.05, so k is 607 and 32 values lie beyond it. The empty
    // case has to be gone by now, or size() - 1 would wrap around.
    const std::size_t k = static_cast<std::size_t>(static_cast<float>(values.size() - 1) * 0.95f);
    value = values[k];
    return true;
}

} // namespace

std::shared_ptr<const Undistorter> Undistorter::create(
    std::shared_ptr<const velmora::Camera> sourceCamera, int width, int height) {
    if (!sourceCamera) throw std::invalid_argument("getUndistortedFrame called with a frame without camera");
    if (width < 1 || height < 1) {
        throw std::invalid_argument("getUndistortedFrame called with an image of " + std::to_string(width) + "x" +
            std::to_string(height) + " pixels");
    }
    // The remap table stores source positions in 16 bits.
    if (width >= 65535 || height >= 65535) {
        throw std::invalid_argument("getUndistortedFrame called with an image of " + std::to_string(width) + "x" +
            std::to_string(height) + " pixels, more than the undistortion supports");
    }
    return std::shared_ptr<const Undistorter>(new Undistorter(std::move(sourceCamera), width, height));
}

Undistorter::Undistorter(std::shared_ptr<const velmora::Camera> source, int width, int height)
    : sourceCamera(std::move(source)), width(width), height(height) {
    const velmora::Matrix3d K = sourceCamera->getIntrinsicMatrix();
    // Exact comparisons: only a camera that already is the target keeps its
    // frames.
    if (K[0][2] == static_cast<double>(width >> 1) && K[1][2] == static_cast<double>(height >> 1) &&
        K[0][0] == K[1][1]) {
        // Neither the pinhole camera nor the remap exists in this case, so undistort and
        // sourcePosition test `needed` before they touch them.
        needed = false;
        return;
    }
    needed = true;
    const double meanFocalLength = (K[0][0] + K[1][1]) * 0.5;
    // The trial camera has scale 1. computeScale measures the borders in its pixels, and the
    // resulting factor multiplies the same mean focal length.
    const std::shared_ptr<const velmora::Camera> firstTarget = centredPinhole(meanFocalLength, width, height);
    scale = computeScale(*firstTarget);
    // Written as !(scale > 0) so that NaN fails too. A border that reaches the image centre makes
    // its bound zero or negative, and the scale then infinite or negative.
    if (!(scale > 0) || !std::isfinite(scale)) util::fatal("x:%d", kNonPositiveScaleCode);
    undistortedCamera = centredPinhole(meanFocalLength * scale, width, height);
    // sourcePosition reads `needed` and undistortedCamera, so both must be set before the remap is
    // made.
    remap = util::ImageRemap::create(width, height, width, height, [this](int x, int y) { return sourcePosition(x, y); });
}

double Undistorter::computeScale(const velmora::Camera &target) const {
    const velmora::Camera &source = *sourceCamera;
    std::vector<float> values;
    values.reserve(static_cast<std::size_t>(std::max(width, height)));
    float value = 0;
    const float H = static_cast<float>(height) * 0.5f;
    const float W = static_cast<float>(width) * 0.5f;
    // Border pixels that either camera cannot carry are left out; a border
    // of which nothing is left sets no bound.
    float smallest = std::numeric_limits<float>::infinity();

    // Only the coordinate across a border matters: y for the top and bottom rows, x for the left
    // and right columns.
    values.clear();
    for (int x = 0; x < width; ++x) {
        if (toTarget(source, target, static_cast<float>(x), 0.0f, false, value)) values.push_back(value);
    }
    // For a height of 480, H is 240. A top border landing at row 10 gives (240 - 12) / 240 = 0.95,
    // and a focal length divided by 0.95 carries what lay 228 pixels above the centre out to 240,
    // the image edge.
    if (borderValue(values, true, value)) smallest = std::min(smallest, (H - (value + 2.0f)) / H);

    values.clear();
    for (int x = 0; x < width; ++x) {
        if (toTarget(source, target, static_cast<float>(x), static_cast<float>(height - 1), false, value)) {
            values.push_back(value);
        }
    }
    if (borderValue(values, false, value)) {
        smallest = std::min(smallest, ((value - 2.0f) - static_cast<float>(height) - 1.0f + H) / H);
    }

    values.clear();
    for (int y = 0; y < height; ++y) {
        if (toTarget(source, target, 0.0f, static_cast<float>(y), true, value)) values.push_back(value);
    }
    if (borderValue(values, true, value)) smallest = std::min(smallest, (W - (value + 2.0f)) / W);

    values.clear();
    for (int y = 0; y < height; ++y) {
        if (toTarget(source, target, static_cast<float>(width - 1), static_cast<float>(y), true, value)) {
            values.push_back(value);
        }
    }
    if (borderValue(values, false, value)) {
        smallest = std::min(smallest, ((value - 2.0f) - static_cast<float>(width) - 1.0f + W) / W);
    }

    // No border could be measured, so the mean focal length is kept as it is.
    if (smallest == std::numeric_limits<float>::infinity()) return 1.0;
    return 1.0 / static_cast<double>(smallest);
}

util::ImageRemap::Point Undistorter::sourcePosition(int x, int y) const {
    const util::ImageRemap::Point none{-1.0f, -1.0f};
    // undistortedCamera is null in this case, so the identity is answered directly.
    if (!needed) return {static_cast<float>(x), static_cast<float>(y)};
    velmora::Vector3d ray;
    // A ray with z at or below 0 does not point forwards; the negated test also catches NaN.
    if (!undistortedCamera->pixelToRay({static_cast<float>(x), static_cast<float>(y)}, ray) || !(ray.z > 0)) {
        return none;
    }
    velmora::PixelCoordinates pixel;
    if (!sourceCamera->rayToPixel(ray, pixel)) return none;
    return {pixel.x, pixel.y};
}

std::shared_ptr<velmora::mapping::Frame> Undistorter::undistort(
    const std::shared_ptr<velmora::mapping::Frame> &frame) const {
    // The caller gets its own frame object back, not a copy, and the image is not looked at.
    if (!needed) return frame;
    const FramePixels pixels = readFramePixels(*frame->image, "getUndistortedFrame");
    // The remap holds positions for one image size only; with any other size they would point at
    // the wrong pixels or past the end of the data.
    if (pixels.width != width || pixels.height != height) {
        throw std::invalid_argument("getUndistortedFrame called with an image of " + std::to_string(pixels.width) +
            "x" + std::to_string(pixels.height) + " pixels, but this camera's undistortion was made for " +
            std::to_string(width) + "x" + std::to_string(height));
    }
    std::shared_ptr<velmora::Bitmap> image = velmora::Bitmap::create(width, height, pixels.colorFormat);
    remap->remap(pixels.data, pixels.channels, pixels.bytesPerChannel, pixels.bytesPerChannel == 1,
        image->getDataReadWrite());
    auto undistorted = std::make_shared<velmora::mapping::Frame>();
    // The pose carries over because target rays are handed to the source camera without any
    // rotation: both cameras share one set of axes and differ only in how they project.
    undistorted->cameraPose.pose = frame->cameraPose.pose;
    undistorted->cameraPose.camera = undistortedCamera;
    undistorted->image = std::move(image);
    undistorted->depthScale = frame->depthScale;
    return undistorted;
}

} // namespace slam
