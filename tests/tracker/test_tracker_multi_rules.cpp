// The multi-camera worker's stereo rules on hand-built track lists: which
// tracks are matched into the second camera of an overlap, the status of a
// match outside the overlap rectangle, late stereo matches, and the
// detection masks made from the overlaps.
//
// Both cameras see the same image from the same place, so every stereo match
// lands where its track is and passes the epipolar check; what the tests see
// is the bookkeeping.

#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "support/camera_checks.hpp"
#include "support/image_synthetic.hpp"
#include "tracker/frame/frame_info.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/track/feature_detector.hpp"
#include "tracker/tracking/frame_visualization.hpp"
#include "tracker/tracking/tracker_worker.hpp"

namespace test_tracker_multi_rules {

namespace {

using tracker::Feature;
using Status = std::array<std::uint32_t, 2>;
using Cameras = std::array<std::int32_t, 2>;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

class TrackerMultiRules : public testing::Test {
protected:
    void SetUp() override {
        image = velmora_test::makeTexturedImage(kWidth, kHeight, 17);
        config = tracker::FrameSetConfig::create();
        previousSet = makeSet(0);
        currentSet = makeSet(1);
        // Corners of the image, where optical flow is well conditioned.
        auto detector = tracker::FeatureDetector::create(kWidth, kHeight, parameters.tracker, nullptr, 0);
        auto bitmap = util::Bitmap::createReferenceToData(kWidth, kHeight, 1, util::DataType::UINT8, image.data,
            static_cast<int>(image.step));
        detector->detect(*bitmap, corners, {}, 20, nullptr);
        for (const Feature::Point &p : corners) {
            if (p.x < 40 || p.y < 40 || p.x > kWidth - 40 || p.y > kHeight - 40) continue;
            (p.x < 300 ? left : right).push_back(p);
        }
        ASSERT_GE(left.size(), 4u);
        ASSERT_GE(right.size(), 4u);
    }

    std::shared_ptr<tracker::FrameSet> makeSet(int number) {
        auto set = std::make_shared<tracker::FrameSet>();
        set->reset(0.1 * number, number, config);
        set->frameNumber = number;
        set->resizeFrames(2);
        for (auto &frame : set->frames) {
            frame->camera = camera_test::centredPinhole(400, kWidth, kHeight);
            frame->bitmap = util::Bitmap::create(kWidth, kHeight, 1, util::DataType::UINT8);
            image.copyTo(frame->bitmap->getMat());
        }
        tracker::FrameSetConfig::Options options;
        options.overlapMode = tracker::OVERLAP_NONE;
        config->configure(*set, {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()}, {}, options);
        return set;
    }

    tracker::TrackerInput input() const {
        tracker::TrackerInput result;
        result.frameSet = currentSet;
        result.overlaps = &overlaps;
        return result;
    }

    static Feature track(int id, Feature::Point p, Status status, Cameras cameras) {
        Feature f;
        f.id = id;
        f.point[0] = p;
        f.status = status;
        f.cameraIndex = cameras;
        return f;
    }

    odometry::Parameters parameters;
    cv::Mat image;
    std::shared_ptr<tracker::FrameSetConfig> config;
    std::shared_ptr<tracker::FrameSet> previousSet;
    std::shared_ptr<tracker::FrameSet> currentSet;
    std::vector<Feature::Point> corners, left, right;
    // Camera 0 sees the part of camera 1's image inside (100, 50)-(400.7,
    // 300.9); camera 1 sees the left part (x < 300) of camera 0's image. A
    // record of zero width stands for a pair that does not overlap.
    std::vector<tracker::OverlapRect> overlaps = {
        {0, 1, 100.0f, 50.0f, 400.7f, 300.9f},
        {1, 0, 0.0f, 0.0f, 300.0f, 480.0f},
        {0, 1, 500.0f, 0.0f, 500.0f, 480.0f},
    };
};

TEST_F(TrackerMultiRules, StereoMatchingStatuses) {
    struct Setting {
        const char *what;
        bool preferStereo, allowLate, acceptLate;
        // Expected statuses of tracks A to F (below).
        std::vector<Status> expected;
    };
    const Setting settings[] = {
        {"defaults", true, false, false, {{1, 3}, {1, 1}, {1, 6}, {1, 6}, {1, 0}, {1, 0}}},
        {"late stereo accepted", true, true, true, {{1, 2}, {1, 1}, {1, 6}, {1, 6}, {1, 0}, {1, 0}}},
        {"late stereo allowed but not accepted", true, true, false, {{1, 3}, {1, 1}, {1, 6}, {1, 6}, {1, 0}, {1, 0}}},
        // Without mono tracks a failed match fails the track.
        {"no mono tracks", false, false, false, {{3, 3}, {1, 1}, {6, 6}, {6, 6}, {1, 0}, {1, 0}}},
    };
    for (const Setting &setting : settings) {
        SCOPED_TRACE(setting.what);
        parameters.tracker.preferStereoTracks = setting.preferStereo;
        parameters.tracker.allowLateStereoMatch = setting.allowLate;
        parameters.tracker.acceptLateStereoMatch = setting.acceptLate;
        auto worker = tracker::createTrackerMulti(*previousSet, &overlaps, parameters);
        const std::vector<Feature> previous = {
            track(1, left[0], {1, 0}, {0, -1}),   // A: mono, inside: a late match
            track(2, left[1], {1, 1}, {0, 1}),    // B: stereo, inside
            track(3, right[0], {1, 0}, {0, -1}),  // C: mono, outside the rectangle
            track(4, right[1], {1, 1}, {0, 1}),   // D: stereo, outside
            track(5, left[2], {1, 0}, {0, 2}),    // E: paired with another camera
            track(6, left[3], {1, 0}, {1, -1}),   // F: first seen in camera 1
        };
        std::vector<Feature> current = previous;
        worker->track(input(), *previousSet, previous, current, nullptr);

        ASSERT_EQ(current.size(), previous.size());
        for (std::size_t i = 0; i < current.size(); ++i) {
            const Feature &f = current[i];
            EXPECT_EQ(f.status, setting.expected[i]) << "track " << f.id;
            // Unmoved images: flow keeps every point where it was.
            EXPECT_NEAR(f.point[0].x, previous[i].point[0].x, 0.05) << "track " << f.id;
            EXPECT_NEAR(f.point[0].y, previous[i].point[0].y, 0.05) << "track " << f.id;
        }
        // Every candidate of the (1, 0) record is tied to camera 1, also when
        // its match failed; the others keep their second camera.
        for (std::size_t i : {0u, 1u, 2u, 3u}) EXPECT_EQ(current[i].cameraIndex, (Cameras{0, 1})) << i;
        EXPECT_EQ(current[4].cameraIndex, (Cameras{0, 2}));
        EXPECT_EQ(current[5].cameraIndex, (Cameras{1, -1}));
        // Matches of candidates inside the rectangle land on their track.
        EXPECT_NEAR(current[1].point[1].x, previous[1].point[0].x, 0.05);
        EXPECT_NEAR(current[1].point[1].y, previous[1].point[0].y, 0.05);
        // Tracks that are not candidates have no second observation.
        EXPECT_EQ(current[4].point[1].x, -1.0f);
        EXPECT_EQ(current[5].point[1].x, -1.0f);
    }
}

TEST_F(TrackerMultiRules, DetectionMasksComeFromTheOverlaps) {
    parameters.tracker.visualizeDetectionMask = true;
    auto worker = tracker::createTrackerMulti(*previousSet, &overlaps, parameters);
    odometry::FrameVisualization visualization;
    std::vector<Feature> detections;
    worker->detect(input(), {}, detections, 10, &visualization);

    // Camera 1 leaves out the part camera 0 sees: corner (100, 50), width and
    // height truncated (300, 250). Camera 0 is the lower index of both pairs
    // and detects everywhere; the record without area blanks nothing.
    ASSERT_EQ(visualization.detectionMasks.size(), 2u);
    const cv::Mat &mask0 = visualization.detectionMasks[0];
    const cv::Mat &mask1 = visualization.detectionMasks[1];
    ASSERT_EQ(mask1.size(), cv::Size(kWidth, kHeight));
    EXPECT_EQ(cv::countNonZero(mask0), kWidth * kHeight);
    const cv::Rect blank(100, 50, 300, 250);
    EXPECT_EQ(cv::countNonZero(mask1(blank)), 0);
    EXPECT_EQ(cv::countNonZero(mask1), kWidth * kHeight - blank.area());

    std::size_t fromCamera1 = 0;
    for (const Feature &f : detections) {
        EXPECT_EQ(f.id, -1);
        if (f.cameraIndex[0] != 1) continue;
        ++fromCamera1;
        EXPECT_FALSE(blank.contains(cv::Point(static_cast<int>(f.point[0].x), static_cast<int>(f.point[0].y))))
            << f.point[0].x << ", " << f.point[0].y;
        // Camera 1 is the higher index of every pair: no match is sought.
        EXPECT_EQ(f.status, (Status{1, 0}));
    }
    EXPECT_GT(fromCamera1, 10u);

    // New detections of camera 0 are matched into camera 1 through the
    // (1, 0) record: inside it a match, outside status 6, never the late
    // stereo code (there is no previous list).
    std::size_t inside = 0, outside = 0;
    for (const Feature &f : detections) {
        if (f.cameraIndex[0] != 0) continue;
        EXPECT_EQ(f.cameraIndex[1], 1);
        if (f.point[0].x < 300) {
            EXPECT_EQ(f.status, (Status{1, 1})) << f.point[0].x << ", " << f.point[0].y;
            ++inside;
        } else {
            EXPECT_EQ(f.status, (Status{1, 6}));
            ++outside;
        }
    }
    EXPECT_GT(inside, 10u);
    EXPECT_GT(outside, 10u);
}

} // namespace

} // namespace test_tracker_multi_rules
