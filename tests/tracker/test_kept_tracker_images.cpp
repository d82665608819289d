// Tracker images kept long after they were made (as a caller keeps them
// through the frame visualisations of kept outputs) grow the pools behind
// them with one warning each instead of ending the process.

#include "tracker/undistort/image_factory.hpp"

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "tracker/camera/camera.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace test_kept_tracker_images {

namespace {

std::size_t occurrences(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(KeptTrackerImages, PoolsBehindThemGrowWithOneWarningEach) {
    odometry::Parameters parameters;
    parameters.tracker.useStereo = false;
    auto factory = tracker::Image::Factory::create(parameters);
    tracker::CameraModelParameters pinhole;
    pinhole.focalLengthX = pinhole.focalLengthY = 200;
    pinhole.principalPointX = 80;
    pinhole.principalPointY = 60;
    const std::shared_ptr<const tracker::Camera> camera = tracker::Camera::create(pinhole, 160, 120);
    const std::vector<Eigen::Matrix4d> matrices = {Eigen::Matrix4d::Identity()};

    cv::Mat pixels(120, 160, CV_8UC3);
    cv::RNG(3).fill(pixels, cv::RNG::UNIFORM, 0, 256);
    std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(pixels);
    pixels.copyTo(bitmap->getMat());

    // Three times the default pool capacity, each image with its grey
    // buffer, depth frame and (through optical flow) pyramid.
    std::vector<std::unique_ptr<tracker::Image>> kept;
    const std::string warnings = velmora_test::captureOutput([&] {
        std::vector<tracker::Feature::Point> points = {{80, 60}}, tracked;
        std::vector<int> status;
        for (int i = 0; i < 300; ++i) {
            kept.push_back(factory->createImage(*bitmap, camera, 0, matrices));
            if (i > 0) kept[i]->computeOpticalFlow(*kept[i - 1], points, tracked, status, false, -1);
        }
    }).err;
    EXPECT_EQ(kept.size(), 300u);
    EXPECT_EQ(occurrences(warnings, "grows past its max capacity"), 3u) << warnings;
    EXPECT_EQ(occurrences(warnings, "`image frame buffer`"), 1u) << warnings;
    EXPECT_EQ(occurrences(warnings, "`depth frame`"), 1u) << warnings;
    EXPECT_EQ(occurrences(warnings, "`CPU image pyramid`"), 1u) << warnings;
}

} // namespace

} // namespace test_kept_tracker_images
