/*
 * Holds tracker::detectFastCorners to OpenCV's FAST with suppression: the same corners in the same
 * order, with every keypoint field equal. Seeded generators make the images, so a failure repeats,
 * and one shared comparison runs both detectors on the image at a given threshold. Further tests
 * pass it regions of a larger image and hand-drawn circles, where the expected corner and score
 * are also known without OpenCV.
 */
#include <gtest/gtest.h>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/image_synthetic.hpp"
#include "tracker/track/fast_corners.hpp"

namespace {

cv::Mat noise(int width, int height, std::uint64_t seed) {
    cv::Mat image(height, width, CV_8UC1);
    cv::RNG rng(seed);
    // The upper bound is exclusive, so 256 is needed to reach grey level 255.
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

// Few grey levels in blocks: many equal scores side by side, which only
// the strict comparison of the suppression separates.
cv::Mat blocks(int width, int height, std::uint64_t seed) {
    cv::Mat small = noise((width + 3) / 4, (height + 3) / 4, seed);
    cv::Mat levels;
    // Rounding to the nearest gives levels 0 to 4, not 0 to 3: 255 / 64 = 3.98 becomes 4. Times 80
    // they are 0, 80, 160, 240 and 320, which saturates to 255.
    small.convertTo(levels, CV_8UC1, 1.0 / 64.0);
    levels.convertTo(levels, CV_8UC1, 80.0);
    cv::Mat image;
    cv::resize(levels, image, cv::Size(width, height), 0, 0, cv::INTER_NEAREST);
    return image;
}

// Only black and white: differences reach both ends of the byte range.
cv::Mat blackAndWhite(int width, int height, std::uint64_t seed) {
    cv::Mat image = noise(width, height, seed);
    cv::threshold(image, image, 127, 255, cv::THRESH_BINARY);
    return image;
}

cv::Mat smoothNoise(int width, int height, std::uint64_t seed) {
    cv::Mat image = noise(width, height, seed);
    cv::GaussianBlur(image, image, cv::Size(5, 5), 1.2);
    return image;
}

cv::Mat textured(int width, int height, std::uint64_t seed) {
    return velmora_test::makeTexturedImage(width, height, static_cast<std::uint32_t>(seed));
}

struct ImageCase {
    std::string name;
    std::function<cv::Mat(int, int, std::uint64_t)> make;
    int width;
    int height;
};

void expectSameCorners(const cv::Mat &image, int threshold) {
    std::vector<cv::KeyPoint> expected;
    cv::FAST(image, expected, threshold, true, cv::FastFeatureDetector::TYPE_9_16);
    // A leftover entry goes in: the detector must replace the list, since an appended result would
    // be one longer than OpenCV's.
    std::vector<cv::KeyPoint> corners = {cv::KeyPoint(1.f, 2.f, 3.f)};
    tracker::detectFastCorners(image, threshold, corners);
    ASSERT_EQ(corners.size(), expected.size());
    for (std::size_t i = 0; i < corners.size(); ++i) {
        const cv::KeyPoint &a = corners[i];
        const cv::KeyPoint &b = expected[i];
        ASSERT_TRUE(a.pt == b.pt && a.size == b.size && a.angle == b.angle && a.response == b.response &&
                    a.octave == b.octave && a.class_id == b.class_id)
            << "corner " << i << ": (" << a.pt.x << ", " << a.pt.y << ") response " << a.response << ", expected ("
            << b.pt.x << ", " << b.pt.y << ") response " << b.response;
    }
}

// Sizes cover rows narrower than every block width, widths just past a
// block (an overlapping last block) and the images the pipeline sees.
TEST(FastCorners, MatchOpenCvFastWithSuppression) {
    // The circle has radius 3, so a 7 x 7 image has one pixel to test and a side of 6 has none.
    const std::vector<ImageCase> images = {
        {"noise", noise, 640, 480},
        {"noise", noise, 7, 7},
        {"noise", noise, 6, 40},
        {"noise", noise, 40, 6},
        {"noise", noise, 12, 30},
        {"noise", noise, 22, 25},
        {"noise", noise, 23, 9},
        {"noise", noise, 39, 20},
        {"noise", noise, 71, 33},
        {"noise", noise, 177, 133},
        {"blocks", blocks, 320, 240},
        {"blocks", blocks, 37, 50},
        {"black and white", blackAndWhite, 101, 77},
        {"smooth noise", smoothNoise, 400, 300},
        {"textured", textured, 640, 480},
        {"textured", textured, 533, 400},
    };
    // A corner needs differences above the threshold, so at 254 only black against white counts
    // and at 255 nothing does. OpenCV clamps the threshold to 0..255; -4 and 300 check that the
    // detector agrees outside that range.
    const int thresholds[] = {-4, 0, 1, 10, 25, 60, 254, 255, 300};
    std::uint64_t seed = 1;
    for (const ImageCase &c : images) {
        const cv::Mat image = c.make(c.width, c.height, seed++);
        for (const int threshold : thresholds) {
            SCOPED_TRACE(::testing::Message()
                         << c.name << " " << c.width << " x " << c.height << ", threshold " << threshold);
            expectSameCorners(image, threshold);
        }
    }
}

TEST(FastCorners, ReadRowsThroughTheirStep) {
    // A region of a larger image: rows are further apart than its width.
    const cv::Mat whole = smoothNoise(300, 200, 99);
    // The last area ends at the bottom right corner of the image, so a block read past the
    // region's width on its last row would run beyond the image's data.
    for (const cv::Rect &area : {cv::Rect(0, 0, 150, 100), cv::Rect(17, 31, 200, 150), cv::Rect(290, 190, 10, 10)}) {
        SCOPED_TRACE(::testing::Message() << area);
        const cv::Mat region = whole(area);
        ASSERT_FALSE(region.isContinuous());
        expectSameCorners(region, 10);
        expectSameCorners(region, 0);
    }
}

TEST(FastCorners, ExactArcLengthAndScore) {
    // A dark centre with bright pixels on a run of the circle: a corner from
    // 9 contiguous pixels on, scored by the smallest difference of the best
    // run less one.
    const int ring[16][2] = {{0, 3}, {1, 3}, {2, 2}, {3, 1}, {3, 0}, {3, -1}, {2, -2}, {1, -3}, {0, -3}, {-1, -3},
        {-2, -2}, {-3, -1}, {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}};
    struct Case {
        int run;
        int start;
        int bright;
        bool corner;
    };
    // The detector runs at threshold 10 on a ground of 50: 61 differs by 11 and is a corner with
    // score 61 - 50 - 1 = 10, while 60 differs by exactly 10 and is none. The run of 9 from 11
    // covers 11 to 15 and then 0 to 3, so it crosses the end of the ring.
    const Case cases[] = {{8, 0, 200, false}, {9, 0, 200, true}, {9, 11, 200, true}, {12, 5, 61, true},
        {9, 3, 60, false}, {16, 0, 255, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "run " << c.run << " from " << c.start << " at " << c.bright);
        cv::Mat image(15, 15, CV_8UC1, cv::Scalar(50));
        for (int k = 0; k < c.run; ++k) {
            const int *offset = ring[(c.start + k) % 16];
            image.at<std::uint8_t>(7 + offset[1], 7 + offset[0]) = static_cast<std::uint8_t>(c.bright);
        }
        std::vector<cv::KeyPoint> corners;
        tracker::detectFastCorners(image, 10, corners);
        const auto atCentre = std::find_if(corners.begin(), corners.end(),
            [](const cv::KeyPoint &k) { return k.pt == cv::Point2f(7.f, 7.f); });
        // Ends the test on a mismatch, so atCentre is not dereferenced below when it is the end
        // iterator.
        ASSERT_EQ(atCentre != corners.end(), c.corner);
        if (c.corner) {
            EXPECT_EQ(atCentre->response, static_cast<float>(c.bright - 50 - 1));
        }
        expectSameCorners(image, 10);
    }
}

} // namespace
