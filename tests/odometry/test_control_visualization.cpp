// What the odometry writes into the frame visualisation of each frame set it
// processes, on a rendered stereo clip through odometry control: the record
// a frame set carries in comes out with the output made at that frame, with
// the tracker image, the overlap areas, the features, their histories over
// the window, the visual update's track records and the map-point corners.
#include "support/synthetic_control_run.hpp"

#include "tracker/frame/frame_set.hpp"
#include "tracker/tracking/frame_visualization.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace test_control_visualization {

namespace {

void deleteVisualization(odometry::FrameVisualization *visualization) {
    delete visualization;
}

struct Seen {
    double time = 0;
    const odometry::FrameVisualization *record = nullptr;
    std::shared_ptr<odometry::FrameVisualization> visualization;
};

TEST(ControlVisualization, FrameSetsCarryTheirRecordFilledToTheirOutputs) {
    velmora_test::SyntheticClipOptions options;
    options.duration = 6.0;
    velmora_test::SyntheticClip clip(options);
    clip.renderAll(3);
    odometry::Parameters parameters;
    clip.configure(parameters);
    parameters.odometry.vioThread = false;
    const int width = options.width;
    const int height = options.height;

    // Per frame: the record attached and the tracker image it should keep.
    std::map<const odometry::FrameVisualization *, const tracker::Image *> trackerImages;
    std::mutex mutex;
    std::vector<Seen> seen;
    velmora_test::ControlRunHooks hooks;
    hooks.makeVisualization = [&](int, const tracker::FrameSet &frameSet) {
        tracker::FrameVisualizationPtr visualization(new odometry::FrameVisualization, deleteVisualization);
        visualization->regions = {cv::Rect(0, 0, width, height), cv::Rect(width, 0, width, height)};
        trackerImages[visualization.get()] = frameSet.images[0].get();
        return visualization;
    };
    hooks.onOutput = [&](const odometry::Output &output) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back({output.time, output.frameVisualization.get(), output.frameVisualization});
    };
    const std::vector<velmora_test::DeliveredPose> delivered = velmora_test::runThroughControl(clip, parameters, hooks);
    ASSERT_EQ(seen.size(), delivered.size());
    ASSERT_GT(seen.size(), 60u);

    std::set<const odometry::FrameVisualization *> distinct;
    std::size_t withFeatures = 0, withHistories = 0, withUpdateTracks = 0;
    for (const Seen &s : seen) {
        SCOPED_TRACE("output at " + std::to_string(s.time));
        // Every output here is made at a frame and carries that frame's own
        // record, which no other output carries.
        ASSERT_NE(s.record, nullptr);
        ASSERT_EQ(trackerImages.count(s.record), 1u);
        EXPECT_TRUE(distinct.insert(s.record).second);
        const odometry::FrameVisualization &v = *s.visualization;
        ASSERT_EQ(v.regions.size(), 2u);

        EXPECT_EQ(v.trackerImage.get(), trackerImages[s.record]);
        // The rig's two cameras see much of the same room.
        ASSERT_NE(v.overlapAreas, nullptr);
        EXPECT_FALSE(v.overlapAreas->empty());

        std::map<int, const tracker::Feature *> features;
        for (const tracker::Feature &feature : v.features) {
            EXPECT_TRUE(features.emplace(feature.id, &feature).second) << "track " << feature.id << " twice";
            for (int j = 0; j < 2; ++j) {
                if (!tracker::isValidTrackStatus(feature.status[j])) continue;
                EXPECT_TRUE(feature.cameraIndex[j] == 0 || feature.cameraIndex[j] == 1);
                EXPECT_GE(feature.point[j].x, -0.5f);
                EXPECT_LT(feature.point[j].x, static_cast<float>(width));
                EXPECT_GE(feature.point[j].y, -0.5f);
                EXPECT_LT(feature.point[j].y, static_cast<float>(height));
            }
        }
        if (features.size() > 50) ++withFeatures;

        // Histories are of the newest frame's tracks, newest point first:
        // that point is the feature's own first-camera pixel.
        for (const auto &[id, history] : v.trackHistories) {
            const auto found = features.find(id);
            ASSERT_NE(found, features.end()) << "history of track " << id << " without a feature";
            ASSERT_FALSE(history.empty());
            EXPECT_NEAR(history[0].x, found->second->point[0].x, 1e-3);
            EXPECT_NEAR(history[0].y, found->second->point[0].y, 1e-3);
            EXPECT_LE(history.size(), static_cast<std::size_t>(parameters.odometry.cameraTrailLength) + 1);
        }
        if (!v.trackHistories.empty()) ++withHistories;

        for (const odometry::VisualUpdateTrack &track : v.visualUpdateTracks) {
            EXPECT_EQ(track.region[0], 0);
            EXPECT_EQ(track.history[0].size(), track.estimate[0].size());
        }
        if (!v.visualUpdateTracks.empty()) ++withUpdateTracks;

        // No SLAM: one empty corner list per camera, and no feature has a
        // map point. No VPS.
        EXPECT_EQ(v.corners.size(), 2u);
        for (const auto &corners : v.corners) EXPECT_TRUE(corners.empty());
        ASSERT_EQ(v.featureCorner.size(), v.features.size());
        for (int corner : v.featureCorner) EXPECT_EQ(corner, -1);
        EXPECT_TRUE(v.vpsProjected.empty());
    }
    // Tracking runs from the first frames on; the visual update runs at
    // its candidate frames once the window is full.
    EXPECT_GT(withFeatures, seen.size() * 9 / 10);
    EXPECT_GT(withHistories, seen.size() * 9 / 10);
    EXPECT_GT(withUpdateTracks, seen.size() / 3);
}

} // namespace

} // namespace test_control_visualization
