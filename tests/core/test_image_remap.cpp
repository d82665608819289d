/*
 * Checks a lookup-table image remapper: a mapping gives a source position for each output pixel,
 * create builds the table from it, and remap applies the table to image buffers. Bilinear output
 * is compared with OpenCV within a tolerance, while nearest output, weights and edge positions are
 * checked against exact values. Positions without a full 2x2 source block must give 0, and output
 * buffers are filled with a non-zero pattern first so that an unwritten pixel shows. The death
 * tests cover pixel formats and source sizes that end the process.
 */
#include "core/util/image_remap.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

namespace test_image_remap {

namespace {

using util::ImageRemap;

// A lens-like mapping: radial distortion around an off-centre point, with a
// small rotation and scale, so that positions have all fractional parts and
// the border region maps outside the source.
ImageRemap::Point distortedPoint(int x, int y, int width, int height) {
    const double cx = 0.52 * width, cy = 0.47 * height;
    // Both axes are divided by the width, so the distortion stays round in pixels even though the
    // image is not square.
    const double nx = (x - cx) / width, ny = (y - cy) / width;
    const double r2 = nx * nx + ny * ny;
    // The factor is 1 at the centre and grows outwards, which pushes the positions near the edges
    // beyond the source.
    const double k = 1.0 + 0.3 * r2 + 0.1 * r2 * r2;
    const double a = 0.05, s = 1.03;
    const double dx = s * k * (std::cos(a) * nx - std::sin(a) * ny);
    const double dy = s * k * (std::sin(a) * nx + std::cos(a) * ny);
    return {float(cx + dx * width), float(cy + dy * width)};
}

// Smooth content keeps the difference between our 8-bit weights and
// OpenCV's 1/32-pixel fixed-point positions small and measurable.
cv::Mat smoothImage(int width, int height, int type, unsigned seed) {
    cv::Mat noise(height, width, type);
    cv::RNG rng(seed);
    // The upper bound is exclusive, so bytes cover 0..255. The seed makes the content the same on
    // each run.
    rng.fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::Mat smooth;
    cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 3.0);
    // Blurring pulls the values towards the middle; this stretches them back to the full 0..255
    // range. The one-channel view applies the same scale to all channels.
    cv::normalize(smooth.reshape(1), smooth, 0, 255, cv::NORM_MINMAX);
    // Restores the channel count and returns a packed copy. The remap call receives no row step,
    // so rows must follow each other without padding.
    return smooth.reshape(noise.channels()).clone();
}

// The source must be stored without row padding, because only its data pointer is passed on. The
// output starts as 0xAB, which differs from the 0 expected for empty pixels.
std::vector<std::uint8_t> remapOurs(const ImageRemap &remap, const cv::Mat &source, int outW, int outH,
    bool interpolate) {
    const int bytesPerChannel = int(source.elemSize1());
    std::vector<std::uint8_t> out(std::size_t(outW) * outH * source.elemSize(), 0xAB);
    remap.remap(source.data, source.channels(), bytesPerChannel, interpolate, out.data());
    return out;
}

class RemapAgainstOpenCv : public testing::TestWithParam<int> {};

TEST_P(RemapAgainstOpenCv, BilinearWithinTwoGreyLevels) {
    const int channels = GetParam();
    const int srcW = 160, srcH = 120, outW = 150, outH = 110;
    const cv::Mat source = smoothImage(srcW, srcH, CV_8UC(channels), 17 + channels);

    cv::Mat mapX(outH, outW, CV_32F), mapY(outH, outW, CV_32F);
    std::vector<ImageRemap::Point> points;
    for (int y = 0; y < outH; ++y) {
        for (int x = 0; x < outW; ++x) {
            // Output larger than the inner region: part of the border maps outside.
            ImageRemap::Point p = distortedPoint(x - 5, y - 5, srcW, srcH);
            // Positions are kept as floats in the maps and read from there by both remappers and
            // by the inside test, so all of them see the same rounded values.
            mapX.at<float>(y, x) = p.x;
            mapY.at<float>(y, x) = p.y;
        }
    }
    auto remap = ImageRemap::create(srcW, srcH, outW, outH, [&](int x, int y) {
        return ImageRemap::Point{mapX.at<float>(y, x), mapY.at<float>(y, x)};
    });
    const std::vector<std::uint8_t> ours = remapOurs(*remap, source, outW, outH, true);

    cv::Mat reference;
    cv::remap(source, reference, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));

    int compared = 0, empty = 0, maxDiff = 0;
    for (int y = 0; y < outH; ++y) {
        for (int x = 0; x < outW; ++x) {
            const float px = mapX.at<float>(y, x), py = mapY.at<float>(y, x);
            // A 2x2 block also needs the pixels at x + 1 and y + 1, so the last column and row
            // cannot start one: with a width of 160, px must be below 159.
            const bool inside = px >= 0 && py >= 0 && px < srcW - 1 && py < srcH - 1;
            const std::uint8_t *o = &ours[(std::size_t(y) * outW + x) * channels];
            for (int c = 0; c < channels; ++c) {
                if (!inside) {
                    // Checked against 0 and not against OpenCV, which blends edge pixels with the
                    // border colour where a block lies partly outside.
                    ASSERT_EQ(o[c], 0) << "x " << x << " y " << y;
                    continue;
                }
                const int diff = std::abs(int(o[c]) - int(reference.ptr<std::uint8_t>(y)[x * channels + c]));
                maxDiff = std::max(maxDiff, diff);
            }
            (inside ? compared : empty)++;
        }
    }
    EXPECT_LE(maxDiff, 2);
    // Both regions must be exercised for the comparison to mean anything.
    EXPECT_GT(compared, outW * outH / 2);
    // Output pixels, not channels, are counted, so the thresholds hold for each channel count.
    EXPECT_GT(empty, 100);
}

TEST_P(RemapAgainstOpenCv, NearestCopiesTopLeftBlockPixel) {
    const int channels = GetParam();
    const int srcW = 64, srcH = 48;
    const cv::Mat source = smoothImage(srcW, srcH, CV_8UC(channels), 3);
    auto mapping = [&](int x, int y) { return distortedPoint(x - 3, y - 3, srcW, srcH); };
    auto remap = ImageRemap::create(srcW, srcH, srcW, srcH, mapping);
    const std::vector<std::uint8_t> ours = remapOurs(*remap, source, srcW, srcH, false);
    for (int y = 0; y < srcH; ++y) {
        for (int x = 0; x < srcW; ++x) {
            const ImageRemap::Point p = mapping(x, y);
            const bool inside = p.x >= 0 && p.y >= 0 && p.x < srcW - 1 && p.y < srcH - 1;
            for (int c = 0; c < channels; ++c) {
                // Inside positions are not negative, so the int cast rounds down and picks the
                // top-left pixel. The cast is not evaluated for outside positions, which may be
                // negative.
                const int expected = inside ? source.ptr<std::uint8_t>(int(p.y))[int(p.x) * channels + c] : 0;
                ASSERT_EQ(ours[(std::size_t(y) * srcW + x) * channels + c], expected) << x << "," << y;
            }
        }
    }
}

// One byte per channel, so the parameter is both the channel count and the pixel size in bytes.
INSTANTIATE_TEST_SUITE_P(BytesPerPixel, RemapAgainstOpenCv, testing::Values(1, 2, 3, 4));

// The weight of one corner of a block, read back through interpolation: the
// block at (0, 0) of a 3x3 source is 0 except that corner, which is 255, and
// 255 x w / 255 == w.
int weightOf(float fx, float fy, int corner) {
    std::uint8_t source[9] = {0};
    // Corners run 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right. Corner 3 gives index 1 *
    // 3 + 1 = 4, the centre of the 3x3 source.
    source[(corner / 2) * 3 + (corner % 2)] = 255;
    auto remap = ImageRemap::create(3, 3, 1, 1, [&](int, int) { return ImageRemap::Point{fx, fy}; });
    std::uint8_t out = 0xAB;
    remap->remap(source, 1, 1, true, &out);
    return out;
}

// The first three weights are cut to whole 1/255 steps and the last takes what is left, so the sum
// stays 255 and flat areas keep their value. For (0.5, 0.5) each product is 63.75, cut to 63, and
// the last is 255 - 189 = 66. For (0.25, 0) the last corner gets 255 - 191 - 63 = 1, although its
// geometric share is 0.
TEST(ImageRemap, WeightsTruncateAndLastAbsorbsRounding) {
    struct Case {
        float fx, fy;
        int w[4];
    };
    const Case cases[] = {
        {0.5f, 0.5f, {63, 63, 63, 66}},
        {0.0f, 0.0f, {255, 0, 0, 0}},
        {0.25f, 0.0f, {191, 63, 0, 1}},
        {0.0f, 0.75f, {63, 0, 191, 1}},
        {0.999f, 0.999f, {0, 0, 0, 255}},
    };
    for (const Case &c : cases) {
        for (int corner = 0; corner < 4; ++corner) {
            EXPECT_EQ(weightOf(c.fx, c.fy, corner), c.w[corner])
                << "fx " << c.fx << " fy " << c.fy << " corner " << corner;
        }
    }
}

TEST(ImageRemap, ExactPixelPositionReturnsPixelUnchanged) {
    const int w = 8, h = 6;
    std::vector<std::uint8_t> source(w * h);
    // 37 is odd, so the 48 bytes are all different modulo 256 and a read from the wrong pixel
    // shows up.
    for (int i = 0; i < w * h; ++i) source[i] = std::uint8_t(37 * i + 11);
    // Whole positions give the weights 255, 0, 0, 0, so interpolation must return the source byte
    // without rounding loss.
    auto remap = ImageRemap::create(w, h, w, h, [](int x, int y) { return ImageRemap::Point{float(x), float(y)}; });
    std::vector<std::uint8_t> out(w * h, 0xAB);
    remap->remap(source.data(), 1, 1, true, out.data());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The last column and row cannot start a 2x2 block.
            const int expected = (x == w - 1 || y == h - 1) ? 0 : source[y * w + x];
            EXPECT_EQ(out[y * w + x], expected) << x << "," << y;
        }
    }
}

TEST(ImageRemap, PositionsWithoutSource) {
    struct Case {
        ImageRemap::Point p;
        bool hasSource;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The edge cases sit on both sides of each limit: with a width of 640, 638.99 still has a
    // right neighbour at 639, while 639.0 would need column 640. NaN compares false with any
    // number, so a test that only looks for values out of range would accept it.
    const Case cases[] = {
        {{-0.1f, 10.0f}, false},
        {{0.0f, 10.0f}, true},
        {{10.0f, -0.1f}, false},
        {{70000.0f, 10.0f}, false},
        {{10.0f, 70000.0f}, false},
        {{638.99f, 10.0f}, true},
        {{639.0f, 10.0f}, false},
        {{10.0f, 478.5f}, true},
        {{10.0f, 479.0f}, false},
        {{nan, 10.0f}, false},
        {{10.0f, nan}, false},
        {{inf, 10.0f}, false},
        {{-inf, 10.0f}, false},
        {{1e30f, 1e30f}, false},
    };
    const int w = 640, h = 480;
    // A constant non-zero image makes "has source" visible as a non-zero output.
    const std::vector<std::uint8_t> source(w * h, 200);
    for (const Case &c : cases) {
        auto remap = ImageRemap::create(w, h, 1, 1, [&](int, int) { return c.p; });
        std::uint8_t out = 0xAB;
        remap->remap(source.data(), 1, 1, true, &out);
        // Equality is exact because the weights sum to 255: a flat 200 stays 200 at fractional
        // positions such as 638.99 too.
        EXPECT_EQ(out, c.hasSource ? 200 : 0) << c.p.x << "," << c.p.y;
    }
}

TEST(ImageRemap, NearestCopiesSixteenBitPixelsAndBytesOfGrey) {
    const int w = 5, h = 4;
    std::vector<std::uint16_t> wide(w * h);
    std::vector<std::uint8_t> grey(w * h);
    for (int i = 0; i < w * h; ++i) {
        // Values reach 19007, so the high byte matters and copying only half of a pixel would be
        // noticed.
        wide[i] = std::uint16_t(1000 * i + 7);
        grey[i] = std::uint8_t(13 * i);
    }
    // Shift by a fraction: nearest takes the top-left corner, not the rounded position.
    auto remap = ImageRemap::create(w, h, w, h, [](int x, int y) { return ImageRemap::Point{x + 0.9f, y + 0.2f}; });
    std::vector<std::uint16_t> wideOut(w * h, 0xABCD);
    std::vector<std::uint8_t> greyOut(w * h, 0xAB);
    // Buffers are passed as bytes, and the 2 gives the bytes per channel; nearest mode copies
    // whole pixels, so wide channels work here although interpolation refuses them.
    remap->remap(reinterpret_cast<const std::uint8_t *>(wide.data()), 1, 2, false,
        reinterpret_cast<std::uint8_t *>(wideOut.data()));
    remap->remap(grey.data(), 1, 1, false, greyOut.data());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The shift stays below one pixel, so x = 3 maps to 3.9 and is inside a width of 5,
            // while x = 4 maps to 4.9 and is not.
            const bool inside = x < w - 1 && y < h - 1;
            EXPECT_EQ(wideOut[y * w + x], inside ? wide[y * w + x] : 0) << x << "," << y;
            EXPECT_EQ(greyOut[y * w + x], inside ? grey[y * w + x] : 0) << x << "," << y;
        }
    }
}

TEST(ImageRemap, EmptyMappingThrowsOnFirstCall) {
    // The exception comes from create, which shows that the mapping is called while the table is
    // built, not later in remap.
    EXPECT_THROW(ImageRemap::create(4, 4, 2, 2, std::function<ImageRemap::Point(int, int)>()),
        std::bad_function_call);
}

TEST(ImageRemap, ConcurrentRemapsShareOneTable) {
    const int w = 96, h = 64;
    const cv::Mat source = smoothImage(w, h, CV_8UC1, 5);
    auto remap = ImageRemap::create(w, h, w, h, [&](int x, int y) { return distortedPoint(x, y, w, h); });
    const std::vector<std::uint8_t> expected = remapOurs(*remap, source, w, h, true);
    // Sized before the threads start, so the elements do not move while the threads hold
    // references to them.
    std::vector<std::vector<std::uint8_t>> outputs(4);
    std::vector<std::thread> threads;
    for (auto &o : outputs) {
        // Capturing the loop reference binds to the vector element itself, so each thread writes
        // only its own output while the remapper and source are shared and read.
        threads.emplace_back([&] { o = remapOurs(*remap, source, w, h, true); });
    }
    for (auto &t : threads) t.join();
    for (const auto &o : outputs) EXPECT_EQ(o, expected);
}

using ImageRemapDeathTest = testing::Test;

// GoogleTest runs suites whose names end in DeathTest before the others, which keeps the child
// processes apart from the threads started in the test above.
TEST_F(ImageRemapDeathTest, InterpolatingSixteenBitChannelsFailsAssertion) {
    auto remap = ImageRemap::create(4, 4, 4, 4, [](int x, int y) { return ImageRemap::Point{float(x), float(y)}; });
    std::vector<std::uint8_t> source(4 * 4 * 2), out(4 * 4 * 2);
    // The statement runs in a child process, and the anchored pattern means that its error output
    // must be this message and nothing more.
    EXPECT_DEATH(remap->remap(source.data(), 1, 2, true, out.data()), "^Velmora ERROR: x:140\n$");
}

TEST_F(ImageRemapDeathTest, UnsupportedBytesPerPixelIsFatal) {
    auto remap = ImageRemap::create(4, 4, 4, 4, [](int x, int y) { return ImageRemap::Point{float(x), float(y)}; });
    std::vector<std::uint8_t> source(4 * 4 * 6), out(4 * 4 * 6);
    // Six channels of one byte and three of two bytes both make 6-byte pixels. Interpolation is
    // off so that the pixel size, not the channel width, is what stops the call.
    EXPECT_DEATH(remap->remap(source.data(), 6, 1, false, out.data()),
        "^Velmora ERROR: unsupported bytes per pixel\n$");
    EXPECT_DEATH(remap->remap(source.data(), 3, 2, false, out.data()),
        "^Velmora ERROR: unsupported bytes per pixel\n$");
}

TEST_F(ImageRemapDeathTest, SourceTooLargeForSixteenBitPositionsIsFatal) {
    auto identity = [](int x, int y) { return ImageRemap::Point{float(x), float(y)}; };
    EXPECT_DEATH(ImageRemap::create(70000, 2, 1, 1, identity), "source sides must be below 65535");
    // 65535 itself is refused, so the limit is exclusive, and it holds for the height as well as
    // the width.
    EXPECT_DEATH(ImageRemap::create(2, 65535, 1, 1, identity), "source sides must be below 65535");
}

} // namespace

} // namespace test_image_remap
