// Map-point de-duplication: an older point seen by three key frames, one of
// which already sees the kept point, hands over exactly two observations and
// disappears; an empty list changes nothing.

#include "slam/features/map_point_deduplication.hpp"

#include "slam/map/map_slice.hpp"
#include "slam/support/loop_scene.hpp"
#include "slam/support/map_comparison.hpp"

#include "codegen/parameters.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace test_map_point_deduplication {

namespace {

using velmora_test::LoopScene;

constexpr int kKept = 20;
constexpr int kOlder = 10;

// Key frames 1, 2, 3 see the older point; 3 and the pending key frame 4 see
// the kept one (a pending point); key frame 3 sees them in different places.
struct Fixture {
    LoopScene scene;
    Fixture() {
        for (int k = 1; k <= 3; ++k) scene.addKeyFrame(k, k, LoopScene::poseAt(Eigen::Vector3d(0.1 * k, 0, 0)), k - 1 > 0 ? k - 1 : -1);
        scene.beginKeyFrame(4, 4.0, LoopScene::poseAt(Eigen::Vector3d(0.4, 0, 0)), 3);
        const Eigen::Vector3d older(0.3, 4.0, 0.2), kept(0.35, 4.0, 0.2);
        scene.addPoint(kOlder, older, 1);
        scene.addPointLike(kKept, kept, kOlder, 4, true);
        for (int k = 1; k <= 3; ++k) scene.observe(k, kOlder, scene.map().getKeyFrame(k, false).pose, older, 0, k == 2);
        scene.observe(3, kKept, scene.map().getKeyFrame(3, false).pose, kept);
        scene.observe(4, kKept, scene.map().getKeyFrame(4, true).pose, kept);
    }
};

TEST(Deduplicator, ThreeObserversOfTheOlderPoint) {
    Fixture f;
    slam::Map &map = f.scene.map();
    const slam::KeyFrameObservation before3 = map.getObservation(3, kKept);
    std::vector<slam::KeyFrameObservation> olderSeen;
    for (int k = 1; k <= 2; ++k) olderSeen.push_back(map.getObservation(k, kOlder));

    const odometry::Parameters parameters;
    auto deduplicator = slam::Deduplicator::create(parameters.slam);
    deduplicator->deduplicate(map, {cv::DMatch(kKept, kOlder, 0, 1.0f)});

    EXPECT_FALSE(map.hasMapPoint(kOlder, true));
    EXPECT_THROW(map.getObservingKeyFrames(kOlder), std::out_of_range);
    EXPECT_EQ(std::vector<int>(map.listObservingKeyFrames(kKept).begin(), map.listObservingKeyFrames(kKept).end()),
        (std::vector<int>{1, 2, 3, 4}));
    for (int k = 1; k <= 2; ++k) {
        SCOPED_TRACE(k);
        const slam::KeyFrameObservation &moved = map.getObservation(k, kKept);
        const slam::KeyFrameObservation &original = olderSeen[static_cast<std::size_t>(k - 1)];
        EXPECT_EQ(moved.mapPointId, kKept);
        EXPECT_EQ(moved.depth, original.depth);
        ASSERT_EQ(moved.keyPoints.size(), original.keyPoints.size());
        for (std::size_t i = 0; i < moved.keyPoints.size(); ++i) {
            EXPECT_EQ(moved.keyPoints[i].cameraId, original.keyPoints[i].cameraId);
            EXPECT_EQ(moved.keyPoints[i].x, original.keyPoints[i].x);
            EXPECT_EQ(moved.keyPoints[i].y, original.keyPoints[i].y);
        }
        EXPECT_EQ(map.getMapPointIdsOfKeyFrame(k), std::vector<int>{kKept});
    }
    // Key frame 3 keeps its own view of the kept point.
    EXPECT_EQ(map.getObservation(3, kKept).keyPoints[0].x, before3.keyPoints[0].x);
    EXPECT_EQ(map.getMapPointIdsOfKeyFrame(3), std::vector<int>{kKept});
}

TEST(Deduplicator, NothingToMergeChangesNothing) {
    Fixture f;
    slam::Map &map = f.scene.map();
    map.commitPendingKeyFrame();
    auto copy = slam::Map::create();
    slam::MapSlice whole;
    whole.initializeFrom(map, nullptr);
    slam::copyMapSlice(whole, map, *copy);

    const odometry::Parameters parameters;
    auto deduplicator = slam::Deduplicator::create(parameters.slam);
    deduplicator->deduplicate(map, {});
    // A pair naming one point twice would delete it.
    deduplicator->deduplicate(map, {cv::DMatch(kKept, kKept, 0, 1.0f)});
    velmora_test::expectSameMaps(*copy, map);
    EXPECT_THROW(deduplicator->deduplicate(map, {cv::DMatch(kKept, 999, 0, 1.0f)}), std::out_of_range);
}

} // namespace

} // namespace test_map_point_deduplication
