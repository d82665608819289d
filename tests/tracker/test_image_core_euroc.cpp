// Detection and optical flow on the first frames of the real EuRoC clip
// (the vehicle is nearly still there).

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>

#include "core/util/bitmap.hpp"
#include "support/image_euroc.hpp"
#include "support/test_data.hpp"
#include "tracker/image/image_pyramid.hpp"
#include "tracker/track/feature_detector.hpp"
#include "tracker/track/optical_flow.hpp"
#include "tracker/track/sub_pixel_adjuster.hpp"

namespace test_image_core_euroc {

namespace {

using tracker::Feature;

class EurocImageCore : public ::testing::TestWithParam<int> {};

TEST_P(EurocImageCore, CornersSpreadOverTheImageAndFollowIntoNextFrame) {
    VELMORA_REQUIRE_EUROC(mav0);
    const int cameraIndex = GetParam();
    const auto paths = velmora_test::eurocImagePaths(mav0, cameraIndex);
    ASSERT_GE(paths.size(), 2u);
    cv::Mat first = velmora_test::loadGreyPng(paths[0]);
    const cv::Mat second = velmora_test::loadGreyPng(paths[1]);
    ASSERT_EQ(first.cols, 752);
    ASSERT_EQ(first.rows, 480);

    odometry::TrackerParameters parameters;
    // GFTT keeps its corners 33 px apart (50 px at a 720-pixel short side)
    // and drops weak ones, so it finds fewer.
    const struct {
        const char *kind;
        size_t minCorners;
    } detectors[] = {{"FAST", 100}, {"GFTT", 50}};
    for (const auto &d : detectors) {
        SCOPED_TRACE(d.kind);
        parameters.featureDetector = d.kind;
        auto detector = tracker::FeatureDetector::create(first.cols, first.rows, parameters, nullptr, 0);
        auto bitmap = util::Bitmap::createReferenceToData(first.cols, first.rows, 1, util::DataType::UINT8,
            first.data, static_cast<int>(first.step));
        std::vector<Feature::Point> corners;
        // The tracker's spacing for a 480-pixel short side.
        detector->detect(*bitmap, corners, {}, 32, nullptr);
        auto adjuster = tracker::SubPixelAdjuster::create(parameters);
        adjuster->adjust(first, corners);
        ASSERT_GE(corners.size(), d.minCorners);
        EXPECT_LE(corners.size(), static_cast<size_t>(parameters.maxTracks));

        // Spread: corners in most cells of a 4 x 4 grid.
        int cells[16] = {};
        for (const auto &c : corners) {
            ASSERT_TRUE(c.x >= 0 && c.x < first.cols && c.y >= 0 && c.y < first.rows);
            ++cells[static_cast<int>(c.y / first.rows * 4) * 4 + static_cast<int>(c.x / first.cols * 4)];
        }
        int occupied = 0;
        for (int n : cells) occupied += n > 0;
        EXPECT_GE(occupied, 13);

        auto pyramids = tracker::ImagePyramid::Factory::create(parameters);
        auto a = pyramids->createPyramid(first);
        auto b = pyramids->createPyramid(second);
        auto flow = tracker::OpticalFlow::create(parameters);
        std::vector<Feature::Point> tracked;
        std::vector<int> status;
        flow->compute(*a, *b, corners, tracked, status, false);
        size_t kept = 0;
        double motion = 0;
        for (size_t i = 0; i < corners.size(); ++i) {
            if (status[i] != tracker::TRACK_VALID) continue;
            ++kept;
            motion += std::hypot(tracked[i].x - corners[i].x, tracked[i].y - corners[i].y);
        }
        EXPECT_GE(kept, 0.95 * corners.size()) << kept << " of " << corners.size();
        // Nearly still: the mean motion is small.
        EXPECT_LT(motion / kept, 2.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cameras, EurocImageCore, ::testing::Values(0, 1));

} // namespace

} // namespace test_image_core_euroc
