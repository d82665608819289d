/*
 * Re-renders a 16-bit depth image from the viewpoint of another camera with a fixed relative pose.
 * Creation does the work that depends only on the cameras and image sizes: it combines the two
 * poses, turns each depth pixel into a direction already rotated into the target camera, and picks
 * the splat size and projection path. Aligning then needs one multiply and add per sample before
 * projecting it and keeping the smallest depth per target pixel. Nothing stored changes after
 * creation, so aligning checks that the images it receives still have the sizes the stored tables
 * were made for.
 */
#include "slam/mapping/aligner.hpp"

#include "core/util/bitmap.hpp"
#include "slam/mapping/frame_pixels.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/camera_impl.hpp"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace slam {
namespace {

const char *const kOperation = "getAlignedDepthFrame";

// Copies by row and column index, so Eigen's column-major storage plays no part in the result.
Eigen::Matrix4d toEigen(const velmora::Matrix4d &m) {
    Eigen::Matrix4d out;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) out(r, c) = m[r][c];
    }
    return out;
}

std::string sizeText(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// The intrinsics of a distortion-free pinhole camera without rectification,
// whose projection the aligner then does itself (as the model would).
bool pinholeIntrinsics(const velmora::Camera &camera, double &fx, double &fy, double &cx, double &cy) {
    // The cast gives null for a camera of another implementation; returning false then sends the
    // aligner through the camera's own rayToPixel. The four outputs are written only when the
    // result is true.
    const auto *impl = dynamic_cast<const tracker::CameraImpl *>(&camera);
    if (!impl || !impl->camera) return false;
    const tracker::CameraModelParameters parameters = impl->camera->getParameters();
    const std::vector<double> &coefficients = parameters.distortionCoefficients;
    if (parameters.model != static_cast<int>(tracker::CameraModel::PINHOLE)) return false;
    // A single zero coefficient counts as no distortion. Two or more are refused even if all are
    // zero, which costs only the shortcut, not correctness.
    if (!(coefficients.empty() || (coefficients.size() == 1 && coefficients[0] == 0.0))) return false;
    // The comparison is exact: a rectification even slightly off identity must go through the
    // camera model, because the shortcut applies no rotation.
    if (impl->camera->getRectification() != Eigen::Matrix3d::Identity()) return false;
    fx = parameters.focalLengthX;
    fy = parameters.focalLengthY;
    cx = parameters.principalPointX;
    cy = parameters.principalPointY;
    return true;
}

// Used by both create and align, so the null check comes before the image is dereferenced, and the
// format check before align reads the bytes as 16-bit samples.
FramePixels depthPixels(const velmora::mapping::Frame &depthFrame) {
    if (!depthFrame.image) throw std::invalid_argument("getAlignedDepthFrame called with null depth frame");
    FramePixels pixels = readFramePixels(*depthFrame.image, kOperation);
    if (pixels.colorFormat != velmora::ColorFormat::GRAY16) {
        throw std::invalid_argument("getAlignedDepthFrame called with a depth image that is not GRAY16");
    }
    return pixels;
}

} // namespace

std::shared_ptr<const Aligner> Aligner::create(
    const velmora::mapping::Frame &depthFrame, const velmora::mapping::Frame &target) {
    if (!target.image) throw std::invalid_argument("getAlignedDepthFrame called with a target without image");
    if (!target.cameraPose.camera) {
        throw std::invalid_argument("getAlignedDepthFrame called with a target without camera");
    }
    if (!depthFrame.cameraPose.camera) {
        throw std::invalid_argument("getAlignedDepthFrame called with a depth frame without camera");
    }
    const FramePixels depth = depthPixels(depthFrame);
    const int targetWidth = target.image->getWidth();
    const int targetHeight = target.image->getHeight();
    if (targetWidth < 1 || targetHeight < 1) {
        throw std::invalid_argument("getAlignedDepthFrame called with an empty target image");
    }

    std::shared_ptr<Aligner> aligner(new Aligner());
    aligner->depthCamera = depthFrame.cameraPose.camera;
    // Both poses take camera coordinates into one common frame, so going to the target means
    // applying the depth pose, then the inverse target pose. With unrotated cameras, the depth one
    // at x = 0 and the target at x = 0.1, a point at x = 0 lands at x = -0.1.
    aligner->depthToTarget = toEigen(target.cameraPose.pose.asMatrix()).inverse() *
        toEigen(depthFrame.cameraPose.pose.asMatrix());
    aligner->targetWidth = targetWidth;
    aligner->targetHeight = targetHeight;
    aligner->depthWidth = depth.width;
    aligner->depthHeight = depth.height;

    const double none = std::numeric_limits<double>::quiet_NaN();
    aligner->directions.assign(static_cast<std::size_t>(depth.width) * depth.height, Eigen::Vector4d::Constant(none));
    const velmora::Camera &camera = *aligner->depthCamera;
    for (int j = 0; j < depth.height; ++j) {
        for (int i = 0; i < depth.width; ++i) {
            velmora::Vector3d ray;
            // Requiring a positive z keeps the division below valid; pixels that fail keep the NaN
            // from the fill above.
            if (camera.pixelToRay({static_cast<float>(i), static_cast<float>(j)}, ray) && ray.z > 0) {
                // The final 0 leaves the translation out, since it must not scale with depth;
                // align adds it once per sample. A ray (1, 0, 2) is stored as the transformed
                // (0.5, 0, 1), so with no rotation a depth of 3 gives (1.5, 0, 3) before
                // translation.
                aligner->directions[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * depth.width] =
                    aligner->depthToTarget * Eigen::Vector4d(ray.x / ray.z, ray.y / ray.z, 1.0, 0.0);
            }
        }
    }
    // Sharing ownership keeps this camera's address from being reused, so the pointer comparison
    // in align cannot mistake another camera for it.
    aligner->targetCamera = target.cameraPose.camera;
    aligner->pinholeTarget =
        pinholeIntrinsics(*aligner->targetCamera, aligner->fx, aligner->fy, aligner->cx, aligner->cy);

    // Subtracting 0.01 before truncation makes whole ratios round down. A target of 1280 columns
    // over 640 gives 1.99, so radius 1 and three columns per sample; equal widths give 0.99, so
    // radius 0 and a single column.
    aligner->radiusX = std::max(0, static_cast<int>(static_cast<double>(targetWidth) / depth.width - 0.01));
    aligner->radiusY = std::max(0, static_cast<int>(static_cast<double>(targetHeight) / depth.height - 0.01));
    return aligner;
}

// The geometry comes from the relative pose stored at creation; the poses of the frames passed
// here do not enter it, and the target's pose is only copied to the result.
std::shared_ptr<velmora::mapping::Frame> Aligner::align(
    const velmora::mapping::Frame &target, const velmora::mapping::Frame &depthFrame) const {
    if (!target.image) throw std::invalid_argument("getAlignedDepthFrame called with a target without image");
    if (!target.cameraPose.camera) {
        throw std::invalid_argument("getAlignedDepthFrame called with a target without camera");
    }
    const FramePixels depth = depthPixels(depthFrame);
    // The per-pixel directions and the splat sizes hold for these sizes only.
    if (depth.width != depthWidth || depth.height != depthHeight) {
        throw std::invalid_argument("getAlignedDepthFrame called with a depth image of " +
            sizeText(depth.width, depth.height) + " pixels, but the alignment to this camera was made for " +
            sizeText(depthWidth, depthHeight));
    }
    if (target.image->getWidth() != targetWidth || target.image->getHeight() != targetHeight) {
        throw std::invalid_argument("getAlignedDepthFrame called with a target image of " +
            sizeText(target.image->getWidth(), target.image->getHeight()) +
            " pixels, but the alignment to this camera was made for " + sizeText(targetWidth, targetHeight));
    }

    // Must start zeroed, because the splat loop takes 0 to mean that no sample has landed on the
    // pixel yet.
    std::shared_ptr<util::Bitmap> output =
        util::Bitmap::createZeroedFromFormat(targetWidth, targetHeight, velmora::ColorFormat::GRAY16);
    auto *out = reinterpret_cast<std::uint16_t *>(output->getDataReadWrite());
    const auto *in = reinterpret_cast<const std::uint16_t *>(depth.data);
    const double depthScale = depthFrame.depthScale;
    const velmora::Camera &camera = *target.cameraPose.camera;
    const float width = static_cast<float>(targetWidth);
    const float height = static_cast<float>(targetHeight);

    // The scale is metres per unit: at 0.001, a raw 1500 becomes 1.5 m on the way in, and this
    // factor of 1000 turns target depths back into units.
    const double unitsPerMetre = 1.0 / depthScale;
    const Eigen::Vector4d origin = depthToTarget.col(3);

    // Every sample through `project` (its target pixel), instantiated once
    // per kind of target camera, so that the loop has no per-sample branch
    // on it. Nearest wins, so the order of the samples does not matter: rows
    // outer for the memory order.
    const auto splatAll = [&](auto project) {
        for (int j = 0; j < depthHeight; ++j) {
            for (int i = 0; i < depthWidth; ++i) {
                const std::size_t index = static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * depthWidth;
                const std::uint16_t d = in[index];
                const Eigen::Vector4d &direction = directions[index];
                // Zero means no measurement. Testing x alone is enough, because a pixel without a
                // ray has all four components NaN.
                if (d == 0 || std::isnan(direction.x())) continue;
                const float z = static_cast<float>(static_cast<float>(d) * depthScale);
                const Eigen::Vector4d mapped = static_cast<double>(z) * direction + origin;
                // A rigid rig has w = 1 exactly.
                const Eigen::Vector3d point =
                    mapped.w() == 1.0 ? Eigen::Vector3d(mapped.head<3>()) : Eigen::Vector3d(mapped.head<3>() / mapped.w());
                velmora::PixelCoordinates pixel;
                if (!project(point, pixel)) continue;
                // Truncation towards zero puts (-1, 0) on column 0, as the
                // integer conversion of the pixel would.
                if (!(pixel.x > -1.0f && pixel.x < width && pixel.y > -1.0f && pixel.y < height)) continue;
                // The range test above has to come first: converting a float that int cannot hold
                // is undefined. Its negated form also drops NaN coordinates.
                const int U = static_cast<int>(pixel.x);
                const int V = static_cast<int>(pixel.y);
                // The depth written is z in the target camera, not the sample's original depth. At
                // 0.001 per unit, 1.2345 m gives 1234.5 and is stored as 1234. A point behind the
                // camera gives a negative value and is dropped below, whatever the projection
                // said.
                const double units = point.z() * unitsPerMetre;
                // Below one unit reads as "no depth"; beyond 16 bits a cut
                // value would make a far point near.
                if (!(units >= 1.0 && units < 65536.0)) continue;
                const std::uint16_t value = static_cast<std::uint16_t>(units);
                // U and V are already inside the image, so clamping trims the square but never
                // empties it: U = 0 with radius 2 covers columns 0 to 2.
                const int top = std::max(0, V - radiusY), bottom = std::min(targetHeight - 1, V + radiusY);
                const int left = std::max(0, U - radiusX), right = std::min(targetWidth - 1, U + radiusX);
                for (int row = top; row <= bottom; ++row) {
                    std::uint16_t *line = out + static_cast<std::size_t>(row) * targetWidth;
                    for (int column = left; column <= right; ++column) {
                        // Keeps the minimum while treating 0 as empty: 1500 fills an empty pixel,
                        // a later 1200 replaces it, and 1300 after that changes nothing.
                        if (line[column] == 0 || line[column] > value) line[column] = value;
                    }
                }
            }
        }
    };

    // The stored intrinsics belong to one camera object, compared by address. A target with a
    // different object is projected through that object's own rayToPixel, still using the stored
    // relative pose.
    if (pinholeTarget && target.cameraPose.camera == targetCamera) {
        splatAll([this](const Eigen::Vector3d &point, velmora::PixelCoordinates &pixel) {
            // Rejects points behind or on the camera plane before dividing; a point behind would
            // otherwise project to a mirrored pixel.
            if (!(point.z() > 0)) return false;
            // One division for both coordinates.
            const double inverseZ = 1.0 / point.z();
            pixel.x = static_cast<float>(fx * (point.x() * inverseZ) + cx);
            pixel.y = static_cast<float>(fy * (point.y() * inverseZ) + cy);
            return true;
        });
    } else {
        splatAll([&camera](const Eigen::Vector3d &point, velmora::PixelCoordinates &pixel) {
            return camera.rayToPixel({point.x(), point.y(), point.z()}, pixel);
        });
    }

    auto aligned = std::make_shared<velmora::mapping::Frame>();
    aligned->cameraPose = target.cameraPose;
    aligned->image = std::move(output);
    // The pixels were written in units of the depth frame's scale, so the result must carry that
    // same scale to read back as metres.
    aligned->depthScale = depthScale;
    return aligned;
}

} // namespace slam
