/*
 * Computes disparity maps from grey image pairs with OpenCV's block matcher and turns them into 3D
 * points, distances or colour pictures. computeDisparity fills a pooled 16-bit map, and the other
 * operations take such a map as input, so they can run on any map kept from an earlier call.
 * Points and depths come from multiplying (x, y, disparity, 1) by the 4x4 matrix given at creation
 * and dividing by the fourth component. Image size, matrix and disparity range are fixed for the
 * object's lifetime.
 */
#include "tracker/image/stereo_disparity.hpp"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/util/allocator.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/logging.hpp"

namespace tracker {

StereoDisparity::~StereoDisparity() = default;

namespace {

// OpenCV's block matcher stores disparities with four fractional bits.
constexpr float kDisparityScale = 0.0625f;

// The negated test also sends NaN to 0. Both limits are needed because converting an out-of-range
// float to an 8-bit integer is undefined. Fractions are cut off, so 127.5 gives 127.
std::uint8_t toChannel(float value) {
    if (!(value > 0)) return 0;
    if (value >= 255) return 255;
    return static_cast<std::uint8_t>(value);
}

class OpenCvStereoDisparity : public StereoDisparity {
public:
    // For width 752 the disparity count is 75.2 / 32 = 2.35, rounded up to 3, times 32 = 96. Even
    // a very narrow image gets 32.
    OpenCvStereoDisparity(int width, int height, const Eigen::Matrix4d &disparityToDepth)
        : width(width),
          height(height),
          disparityToDepth(disparityToDepth),
          disparityToDepthFloat(disparityToDepth.cast<float>()),
          // A tenth of the width, raised to the multiple of 32 the matcher needs.
          disparityCount(static_cast<int>(std::ceil(static_cast<float>(width) * 0.1f * 0.03125f) * 32.0f)),
          bitmapPool([width, height] { return util::Bitmap::create(width, height, 1, util::DataType::INT16); },
              "disparity image factory")
    {
        VELMORA_ASSERT(width > 0 && height > 0);
        // Disparity maps stay with the tracker images' depth frames, which a
        // caller may keep through a kept output's frame visualisation.
        bitmapPool.setOverCapacity(util::PoolOverCapacity::WARN_ONCE);
    }

    std::unique_ptr<util::Bitmap> createVisualizationBitmap() const final {
        return util::Bitmap::create(width, height, 4, util::DataType::UINT8);
    }

    std::shared_ptr<util::Bitmap> computeDisparity(const util::Bitmap &left, const util::Bitmap &right) final {
        const cv::Mat &l = left.getMat();
        const cv::Mat &r = right.getMat();
        VELMORA_ASSERT(l.type() == CV_8UC1 && r.type() == CV_8UC1);
        VELMORA_ASSERT(l.cols == width && l.rows == height && r.cols == width && r.rows == height);
        // The matcher is built on the first call and kept. Its block size of 21 pixels must be
        // odd; the speckle settings discard small isolated patches of up to 500 pixels as
        // unmatched.
        if (!matcher) {
            matcher = cv::StereoBM::create(disparityCount, 21);
            matcher->setSpeckleWindowSize(500);
            matcher->setSpeckleRange(10);
        }
        std::shared_ptr<util::Bitmap> disparity = bitmapPool.next();
        // The pooled bitmap already has the size and type the matcher writes, so OpenCV fills its
        // memory instead of allocating a new matrix. The size assertion above keeps this true.
        matcher->compute(l, r, disparity->getMat());
        return disparity;
    }

    // unprojectAt returns the squared distance, so 25 becomes 5 here; its -1 for "no depth" is
    // passed on without a square root.
    float getDistanceAt(const util::Bitmap &disparity, const Eigen::Vector2f &pixel) const final {
        Eigen::Vector3f point;
        const float r = unprojectAt(disparity, pixel, point);
        return r >= 0 ? std::sqrt(r) : r;
    }

    // Returns the squared distance from the origin, or -1 with point left untouched. The
    // conversion truncates towards zero, so -0.5 reads column 0 and 639.9 reads column 639; the
    // point is computed from that whole pixel, not the fractional position.
    float unprojectAt(const util::Bitmap &disparity, const Eigen::Vector2f &pixel, Eigen::Vector3f &point) const final {
        // NaN and huge coordinates must not reach the integer conversion.
        if (!(pixel.x() > -1.0f && pixel.y() > -1.0f && pixel.x() < width && pixel.y() < height)) return -1;
        const int px = static_cast<int>(pixel.x());
        const int py = static_cast<int>(pixel.y());
        const cv::Mat &map = disparity.getMat();
        VELMORA_ASSERT(map.type() == CV_16SC1);
        // The map may be smaller than the configured size, and at() does no bounds check in
        // release builds.
        if (px >= map.cols || py >= map.rows) return -1;
        const float d = map.at<std::int16_t>(py, px) * kDisparityScale;
        // Rejects disparities below one pixel, that is raw values below 16. The matcher marks
        // unmatched pixels with a negative value, so they end here as well.
        if (d < 1) return -1;
        const Eigen::Vector4f v = disparityToDepthFloat * Eigen::Vector4f(px, py, d, 1.0f);
        point = v.head<3>() / v.w();
        return point.squaredNorm();
    }

    void renderDisparity(const util::Bitmap &disparity, util::Bitmap &output) const final {
        const cv::Mat &map = checkedMap(disparity, output);
        cv::Mat &out = output.getMat();
        // The channels saturate at the full range, two thirds and one third of it. With a count of
        // 96, a disparity of 48 gives 127, 191 and 255.
        const double k = disparityCount / 3.0;
        const float k1 = static_cast<float>(k), k2 = static_cast<float>(2 * k), k3 = static_cast<float>(3 * k);
        for (int y = 0; y < height; ++y) {
            const std::int16_t *in = map.ptr<std::int16_t>(y);
            std::uint8_t *o = out.ptr<std::uint8_t>(y);
            for (int x = 0; x < width; ++x, o += 4) {
                const float d = in[x] * kDisparityScale;
                const float v = d * 255.0f;
                setPixel(o, toChannel(v / k3), toChannel(v / k2), toChannel(v / k1));
                // Overwrites the ramp: grey for no match or zero disparity, the third channel
                // alone for values between 0 and 1, which unprojectAt rejects too.
                if (d <= 0) setPixel(o, 170, 170, 170);
                else if (d < 1) setPixel(o, 0, 0, 255);
            }
        }
    }

    void renderDepth(const util::Bitmap &disparity, util::Bitmap &output) const final {
        const cv::Mat &map = checkedMap(disparity, output);
        cv::Mat &out = output.getMat();
        // Only depth is drawn, so two rows of the matrix are enough; x and y of the point are
        // never computed.
        const Eigen::RowVector4d zRow = disparityToDepth.row(2);
        const Eigen::RowVector4d wRow = disparityToDepth.row(3);
        for (int y = 0; y < height; ++y) {
            const std::int16_t *in = map.ptr<std::int16_t>(y);
            std::uint8_t *o = out.ptr<std::uint8_t>(y);
            for (int x = 0; x < width; ++x, o += 4) {
                const double d = in[x] * kDisparityScale;
                const Eigen::Vector4d h(x, y, d, 1.0);
                const float z = static_cast<float>(zRow.dot(h) / wRow.dot(h));
                const float v = z * 255.0f;
                // The same ramp as for disparity, with limits at depths of 40, 26.67 and 13.33 in
                // the matrix's units. A depth of 20 gives 127, 191 and 255; an infinite one
                // saturates all three.
                setPixel(o, toChannel(v / 40.0f), toChannel(v / 26.666666f), toChannel(v / 13.333333f));
                // Also catches NaN from a zero homogeneous coordinate.
                if (!(z > 0)) setPixel(o, 170, 170, 170);
                else if (z < 1) setPixel(o, 0, 0, 255);
            }
        }
    }

private:
    static void setPixel(std::uint8_t *o, std::uint8_t c0, std::uint8_t c1, std::uint8_t c2) {
        o[0] = c0;
        o[1] = c1;
        o[2] = c2;
        o[3] = 255;
    }

    // The render loops walk raw row pointers without checks, so both bitmaps must cover width by
    // height, with four bytes per output pixel. Larger ones are accepted and only their top-left
    // part is used. The returned reference belongs to the disparity bitmap.
    const cv::Mat &checkedMap(const util::Bitmap &disparity, util::Bitmap &output) const {
        const cv::Mat &map = disparity.getMat();
        VELMORA_ASSERT(map.type() == CV_16SC1 && map.cols >= width && map.rows >= height);
        const cv::Mat &out = output.getMat();
        VELMORA_ASSERT(out.elemSize() == 4 && out.cols >= width && out.rows >= height);
        return map;
    }

    const int width;
    const int height;
    // Kept in double precision for renderDepth.
    const Eigen::Matrix4d disparityToDepth;
    // Cast once: unprojection runs per feature and per pixel.
    const Eigen::Matrix4f disparityToDepthFloat;
    // Both the matcher's search range and the full scale of renderDisparity's colours.
    const int disparityCount;
    util::Allocator<util::Bitmap> bitmapPool;
    // Null until the first computeDisparity call.
    cv::Ptr<cv::StereoBM> matcher;
};

} // namespace

std::unique_ptr<StereoDisparity> StereoDisparity::create(int width, int height, const Eigen::Matrix4d &disparityToDepth) {
    return std::make_unique<OpenCvStereoDisparity>(width, height, disparityToDepth);
}

} // namespace tracker
