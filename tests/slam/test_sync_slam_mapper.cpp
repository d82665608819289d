// The SLAM pipeline's mapping output on rendered stereo frames of the
// synthetic room: one output per candidate when a mapper callback listens,
// the final one at shutdown after the closing adjustment, and none at all
// without a listener.

#include "slam/pipeline/sync_slam.hpp"

#include "slam/support/mapper_scene.hpp"
#include "slam/support/room_clip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace test_sync_slam_mapper {

namespace {

using velmora::mapping::MapperOutput;

TEST(SyncSlamMapper, AnOutputPerCandidateAndTheAdjustedFinalMapAtShutdown) {
    velmora_test::RoomClip clip(true, [](odometry::Parameters &p) {
        // The closing global adjustment runs for the mapper alone (no map
        // is saved) and moves the key frames of the last ordinary output.
        p.slam.finalGlobalBundleAdjustment = true;
        p.slam.finalOptimizationRounds = 1;
    }, 32);
    velmora_test::RecordingSink sink(true);
    const auto candidates = clip.candidates();
    auto pipeline = slam::SyncSlam::create(clip.parameters, *candidates.front(), &sink, nullptr);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        slam::Slam::Result result;
        pipeline->process(*candidates[i], result);
        ASSERT_EQ(sink.outputs.size(), i + 1);
        EXPECT_FALSE(sink.outputs.back()->finalMap);
    }
    const std::shared_ptr<const MapperOutput> beforeShutdown = sink.outputs.back();
    ASSERT_GE(beforeShutdown->map->keyFrames.size(), 2u);
    // Every key frame listed as new when it first appears.
    for (std::size_t i = 1; i < sink.outputs.size(); ++i) {
        for (const auto &[id, keyFrame] : sink.outputs[i]->map->keyFrames) {
            if (sink.outputs[i - 1]->map->keyFrames.count(id)) continue;
            const std::vector<std::int64_t> &updated = sink.outputs[i]->updatedKeyFrames;
            EXPECT_NE(std::find(updated.begin(), updated.end(), id), updated.end()) << id;
        }
    }

    pipeline->shutdown();
    ASSERT_EQ(sink.outputs.size(), candidates.size() + 1);
    const MapperOutput &last = *sink.outputs.back();
    EXPECT_TRUE(last.finalMap);
    ASSERT_EQ(last.map->keyFrames.size(), beforeShutdown->map->keyFrames.size());
    EXPECT_FALSE(last.updatedKeyFrames.empty());
    for (const auto &[id, keyFrame] : last.map->keyFrames) {
        const auto &before = *beforeShutdown->map->keyFrames.at(id)->frameSet->primaryFrame;
        const auto &after = *keyFrame->frameSet->primaryFrame;
        const bool listed =
            std::find(last.updatedKeyFrames.begin(), last.updatedKeyFrames.end(), id) != last.updatedKeyFrames.end();
        const bool moved = before.cameraPose.pose.position.x != after.cameraPose.pose.position.x ||
                           before.cameraPose.pose.position.y != after.cameraPose.pose.position.y ||
                           before.cameraPose.pose.position.z != after.cameraPose.pose.position.z;
        // A listed key frame may have moved in its orientation only.
        if (moved) {
            EXPECT_TRUE(listed) << id;
        }
    }
    pipeline.reset();
    EXPECT_EQ(sink.outputs.size(), candidates.size() + 1) << "the shutdown ran once";
}

TEST(SyncSlamMapper, NoOutputWithoutAListener) {
    velmora_test::RoomClip clip(true, {}, 9);
    velmora_test::RecordingSink sink(false);
    auto pipeline = slam::SyncSlam::create(clip.parameters, *clip.candidate(0), &sink, nullptr);
    for (const auto &input : clip.candidates()) {
        slam::Slam::Result result;
        pipeline->process(*input, result);
    }
    pipeline->shutdown();
    EXPECT_TRUE(sink.outputs.empty());
}

} // namespace

} // namespace test_sync_slam_mapper
