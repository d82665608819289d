// The records between odometry and SLAM: fresh records are empty, and the
// descriptor store's views against a store built by hand, including what the
// map keeps of a view once the store changes.

#include "odometry/slam_records.hpp"

#include "slam/map/map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace test_slam_records {

namespace {

using slam::Slam;
using slam::StereoTrackDescriptorStore;

// A const object without an initialiser compiles only if its type supplies the starting values
// itself, so these checks read what the types set.
TEST(SlamRecords, FreshRecordsAreEmpty) {
    const Slam::Input input;
    EXPECT_EQ(input.frameSet, nullptr);
    EXPECT_TRUE(input.features.empty());
    EXPECT_EQ(input.descriptors.descriptorSize, 0u);
    EXPECT_TRUE(input.descriptors.keyPoints.empty());
    EXPECT_TRUE(input.descriptors.descriptors.empty());
    EXPECT_TRUE(input.descriptors.views.empty());
    EXPECT_TRUE(input.poseTrail.empty());
    EXPECT_TRUE(input.pointCloud.positions.empty());
    EXPECT_TRUE(input.pointCloud.colors.empty());
    EXPECT_FALSE(input.externalPoseConstraint.valid);
    EXPECT_FALSE(input.externalPoseAligned);
    EXPECT_EQ(input.frameNumber, 0);

    const Slam::Input::TrailPose pose;
    // An untouched pose is the zero matrix, not the identity. Eigen leaves fixed-size matrices
    // uninitialised by default, so the record has to ask for the zeros.
    EXPECT_TRUE(pose.worldToCamera.isZero());
    EXPECT_TRUE(pose.motionUncertainty.isZero());
    EXPECT_EQ(pose.time, 0.0);
    EXPECT_EQ(pose.frameId, 0);

    const Slam::Result result;
    EXPECT_FALSE(result.state);
    EXPECT_TRUE(result.mapPoints.empty());
    EXPECT_TRUE(result.keyFrames.empty());
    EXPECT_EQ(result.mesh, nullptr);
    EXPECT_FALSE(result.icpUpdated);

    const Slam::Result::MapPoint point;
    EXPECT_EQ(point.id, 0);
    EXPECT_TRUE(point.position.isZero());
    EXPECT_TRUE(point.observations.empty());
    const Slam::Result::KeyFrame keyFrame;
    EXPECT_EQ(keyFrame.time, 0.0);
    EXPECT_TRUE(keyFrame.pose.isZero());
    EXPECT_TRUE(keyFrame.observations.empty());

    const slam::DebugPublisher::CurrentLoopClosureStats stats;
    EXPECT_EQ(stats.candidates, 0u);
    EXPECT_FALSE(stats.loopClosureApplied);
    EXPECT_TRUE(stats.entries.empty());
}

// Three described key points of 32 bytes; feature 0 has view 0 only (key
// point 2), feature 1 both views (0 and 1), feature 2 none, feature 3 view 1
// only (key point 1).
StereoTrackDescriptorStore handBuiltStore() {
    StereoTrackDescriptorStore store;
    // Byte b of key point k is k * 40 + b, which gives the ranges 0 to 31, 40 to 71 and 80 to 111.
    // They do not overlap, so a byte tells which key point it came from.
    for (std::uint8_t k = 0; k < 3; ++k) {
        std::vector<std::uint8_t> bytes(32);
        for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<std::uint8_t>(k * 40 + b);
        const float f = static_cast<float>(k);
        EXPECT_EQ(store.addKeyPoint({0.1f + f, 0.2f + f, 0.3f + f, 1.5f + f, -1.0f - f}, bytes.data(), bytes.size()), k);
    }
    // Each pair is a valid flag and a key-point index. Index 0 beside a false flag is filler,
    // although key point 0 exists.
    store.views = {
        {{{true, 2}, {false, 0}}},
        {{{true, 0}, {true, 1}}},
        {{{false, 0}, {false, 0}}},
        {{{false, 0}, {true, 1}}},
    };
    return store;
}

TEST(StereoTrackDescriptorStore, ViewsPointIntoTheStore) {
    const StereoTrackDescriptorStore store = handBuiltStore();
    ASSERT_EQ(store.descriptorSize, 32u);
    ASSERT_EQ(store.descriptors.size(), 96u);
    struct Case {
        std::uint64_t feature;
        // Key-point index per view, -1 for an invalid view.
        int first, second;
    };
    for (const Case &c : std::vector<Case>{{0, 2, -1}, {1, 0, 1}, {2, -1, -1}, {3, -1, 1}}) {
        SCOPED_TRACE(c.feature);
        const std::array<StereoTrackDescriptorStore::View, 2> views = store.getViews(c.feature);
        const int expected[2] = {c.first, c.second};
        for (int v = 0; v < 2; ++v) {
            const StereoTrackDescriptorStore::View &view = views[v];
            // Stops on a mismatch, because the checks below read through the pointer. An invalid
            // view must come back blank instead of leading to key point 0.
            ASSERT_EQ(view.valid, expected[v] >= 0);
            if (!view.valid) {
                EXPECT_EQ(view.view.scale, 0.0f);
                EXPECT_EQ(view.view.data(), nullptr);
                continue;
            }
            const float f = static_cast<float>(expected[v]);
            EXPECT_EQ(view.view.viewDirection, (std::array<float, 3>{0.1f + f, 0.2f + f, 0.3f + f}));
            EXPECT_EQ(view.view.scale, 1.5f + f);
            EXPECT_EQ(view.view.logDistance, -1.0f - f);
            // Comparing addresses shows that the view is no copy. Feature 0's first view is key
            // point 2, so it starts at byte 64 and its byte 5 is 2 * 40 + 5 = 85.
            EXPECT_EQ(view.view.data(), store.descriptors.data() + 32 * expected[v]);
            EXPECT_EQ(view.view.data()[5], static_cast<std::uint8_t>(expected[v] * 40 + 5));
        }
    }
}

TEST(StereoTrackDescriptorStore, LookupsPastTheRecordsThrow) {
    StereoTrackDescriptorStore store = handBuiltStore();
    // Four rows give features 0 to 3, so 4 is one past the end.
    EXPECT_THROW(store.getViews(4), std::out_of_range);
    // Feature 4 now has a row, but it names key point 3 while the store holds 0 to 2.
    store.views.push_back({{{true, 3}, {false, 0}}});
    EXPECT_THROW(store.getViews(4), std::out_of_range);
    // Key-point headers without their bytes.
    store.keyPoints.push_back({});
    // Key point 3 now has a header, yet its bytes would be 96 to 127 and the store ends after 96
    // bytes.
    EXPECT_THROW(store.getViews(4), std::out_of_range);
    store.clear();
    EXPECT_EQ(store.descriptorSize, 0u);
    EXPECT_THROW(store.getViews(0), std::out_of_range);
}

TEST(StereoTrackDescriptorStore, TheMapCopiesAViewsBytes) {
    StereoTrackDescriptorStore store = handBuiltStore();
    auto map = slam::Map::create();
    map->addMapPoint(7);
    map->addDescriptor(7, store.getViews(1)[1].view, store.descriptorSize);
    // Overwriting in place keeps the buffer alive, so a map that had kept the pointer would read 0
    // where 1 * 40 + 5 = 45 is expected. The scale 2.5 is key point 1's 1.5 + 1.
    std::fill(store.descriptors.begin(), store.descriptors.end(), 0);
    store.keyPoints.clear();
    const slam::DescriptorObservation &kept = *map->getDescriptors(7).begin();
    EXPECT_EQ(kept.data()[5], 45);
    EXPECT_EQ(kept.scale, 2.5f);
}

} // namespace

} // namespace test_slam_records
