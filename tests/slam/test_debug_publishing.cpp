// What the SLAM pipeline streams to a debug publisher after every key frame:
// the order of one map update, the last update against the map saved at
// shutdown with its flags and links worked out by brute force, the key-frame
// details on a hand-made map, and that publishing changes nothing the
// pipeline computes (without a publisher nothing is called or cleared).

#include "slam/pipeline/debug_publishing.hpp"

#include "codegen/parameters.hpp"
#include "slam/map/binary_map.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "slam/optimization/pose_optimizer.hpp"
#include "slam/pipeline/key_frame_creator.hpp"
#include "slam/pipeline/sync_slam.hpp"
#include "slam/support/loop_scene.hpp"
#include "slam/support/recording_debug_publisher.hpp"
#include "slam/support/room_clip.hpp"
#include "support/test_data.hpp"
#include "tracker/frame/frame_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace test_debug_publishing {

namespace {

using slam::Slam;
using velmora_test::RecordedCall;
using velmora_test::RecordingDebugPublisher;

// Records the calls the SLAM pipeline makes to a debug publisher as text, parses them back and
// compares them with the map. One test streams a whole clip, destroys the pipeline so that the map
// is saved, then recomputes flags and links from the loaded file; another runs pipelines with and
// without a publisher side by side. The remaining tests call DebugPublishing directly on
// HandMadeMap, where the expected calls can be written out by hand. Key-frame flags are 11 binary
// digits with bit 0 at the right, so this constant is bit 4 alone.
const std::string kOdometryPoseFlags = "00000010000";

// The argument is a 4 x 4 matrix printed column by column, which puts the translation at entries
// 12 to 14. A shorter argument makes at() throw instead of giving a wrong position.
Eigen::Vector3d translationOf(const RecordedCall &call, std::size_t index) {
    const std::vector<double> m = call.numbers(index);
    return Eigen::Vector3d(m.at(12), m.at(13), m.at(14));
}

// Checks the order of one map update: the odometry pose (-2), the
// re-recognition, optionally the re-recognition link and pose, the key
// frames in ascending id each followed by its own details, an uncommitted
// key frame, the map points in ascending id, then statistics and landmarks.
void expectUpdateOrder(const std::vector<RecordedCall> &update) {
    // A failed ASSERT leaves only this helper; the calling test goes on. The two entries it
    // guarantees are read right below.
    ASSERT_GE(update.size(), 2u);
    EXPECT_EQ(update[0].name, "publishKeyFrame");
    EXPECT_EQ(update[0].integer(0), -2);
    EXPECT_EQ(update[0].arguments.at(3), kOdometryPoseFlags);
    EXPECT_EQ(update[1].name, "publishReRecognition");
    // From here on i is a cursor through the update: each section advances it past the calls it
    // recognizes, and the next section starts where it stopped.
    std::size_t i = 2;
    // The third argument is the kind of link: 0 to the previous key frame, 1 to a co-visible one,
    // 2 to a re-recognition proposal. Only kind 2 may stand before the key frames.
    if (i < update.size() && update[i].name == "publishKeyFrameLink" && update[i].integer(2) == 2) ++i;
    if (i < update.size() && update[i].name == "publishKeyFrame" && update[i].integer(0) == -2) {
        EXPECT_EQ(update[i].arguments.at(3), "11111111111");
        ++i;
    }
    const std::set<std::string> details = {"publishKeyFrameLink", "publishPointCloud", "publishLoopClosureLink",
        "publishKeyFramePrior", "publishLandmarkObservation"};
    // Doubles as "no key frame yet": stored ids are not negative, so the first one passes the
    // ascending check, and a detail that comes too early is caught.
    int lastKeyFrame = -1;
    bool uncommittedSeen = false;
    // Ends at the first map point, so an update needs at least one. Without it the loop would run
    // on into statistics and landmarks and report them as unexpected.
    for (; i < update.size() && update[i].name != "publishMapPoint"; ++i) {
        if (update[i].name == "publishKeyFrame") {
            const int id = update[i].integer(0);
            // Bit 2 alone marks the uncommitted key frame. Its id must still be greater than the
            // ids before it.
            if (update[i].arguments.at(3) == "00000000100") {
                EXPECT_FALSE(uncommittedSeen) << "one uncommitted key frame at most";
                uncommittedSeen = true;
            } else {
                EXPECT_FALSE(uncommittedSeen) << "the uncommitted key frame comes last";
            }
            EXPECT_GT(id, lastKeyFrame);
            lastKeyFrame = id;
        } else {
            EXPECT_TRUE(details.count(update[i].name)) << update[i].name;
            EXPECT_GE(lastKeyFrame, 0) << update[i].name << " before any key frame";
        }
    }
    int lastPoint = -1;
    for (; i < update.size() && update[i].name == "publishMapPoint"; ++i) {
        // Strictly greater, so a point published twice fails as well as one out of order.
        EXPECT_GT(update[i].integer(0), lastPoint);
        lastPoint = update[i].integer(0);
    }
    for (; i < update.size(); ++i) {
        EXPECT_TRUE(update[i].name == "publishLoopClosureStatsEntry" || update[i].name == "publishLandmark")
            << update[i].name << " after the map points";
    }
}

TEST(SlamDebugPublishing, EveryKeyFrameStreamsTheMapAsSavedAtShutdown) {
    const std::string mapFile = velmora_test::scratchFolder() + "/map.bin";
    velmora_test::RoomClip clip(true, [&](odometry::Parameters &p) {
        p.slam.localBundleAdjustmentEnabled = true;
        p.slam.mapSavePath = mapFile;
    });
    const std::vector<std::shared_ptr<Slam::Input>> inputs = clip.candidates();
    RecordingDebugPublisher publisher;
    // The publisher is passed as a raw pointer and is declared first, so it outlives the pipeline.
    auto pipeline = slam::SyncSlam::create(clip.parameters, *inputs[0], nullptr, &publisher);
    for (const auto &input : inputs) {
        Slam::Result result;
        pipeline->process(*input, result);
    }
    // The map is written on shutdown, so the pipeline has to be destroyed before loadMap reads the
    // file below.
    pipeline.reset();

    const std::vector<std::vector<RecordedCall>> updates = publisher.mapUpdates();
    ASSERT_EQ(updates.size(), inputs.size()) << "one update per candidate";
    // Carried across the updates, so "appears now" means absent from the earlier ones.
    std::set<int> seenPoints;
    for (std::size_t k = 0; k < updates.size(); ++k) {
        SCOPED_TRACE("candidate " + std::to_string(k));
        const std::vector<RecordedCall> &update = updates[k];
        expectUpdateOrder(update);
        // The odometry pose of the candidate (truth here: the map starts in
        // odometry's frame and the key frames stay on the truth).
        EXPECT_NEAR(update[0].number(1), inputs[k]->poseTrail[0].time, 1e-6);
        // The inverse of worldToCamera has the camera's position in the world as its last column.
        const Eigen::Vector3d truth = inputs[k]->poseTrail[0].worldToCamera.inverse().topRightCorner<3, 1>();
        EXPECT_LT((translationOf(update[0], 2) - truth).norm(), 0.05);

        // A point that appears now with a single observer was made by the
        // current key frame: seen only by it (1 and 16). The per-point
        // checks that never apply stay clear.
        for (const RecordedCall &call : update) {
            if (call.name != "publishMapPoint") continue;
            const int id = call.integer(0);
            // Bit values used in this test: 1 for fewer than two observers, 2 for in the slice, 4
            // for constant there, 8 for descriptors, 16 for seen by the current key frame, 32 for
            // seen by a neighbour.
            const int flags = call.integer(2);
            if (!seenPoints.count(id) && (flags & 1)) {
                EXPECT_EQ(flags & 16, 16) << "point " << id;
            }
            // The first update has one key frame, so there is no second observer and no neighbour:
            // under the mask 1 + 16 + 32 the result must be 17.
            if (k == 0) {
                EXPECT_EQ(flags & (1 | 16 | 32), 1 | 16) << "point " << id << " of the only key frame";
            }
            EXPECT_EQ(flags & (64 | 128 | 256), 0);
            seenPoints.insert(id);
        }
    }

    // The last update against the map as saved right after it, with every
    // flag and link from the saved map by brute force.
    auto map = slam::Map::create();
    slam::loadMap(*map, mapFile);
    const std::vector<RecordedCall> &last = updates.back();
    // The first entry in reversed order is the newest key frame, the one the last update was
    // published for.
    const int current = map->keyFramesReversed().begin()->first;
    // Neighbours share at least one point with the current key frame. Their points, collected
    // next, include ones that the current key frame does not see itself.
    std::set<int> neighbors;
    for (const int id : map->getMapPointIdsOfKeyFrame(current)) {
        for (const int observer : map->listObservingKeyFrames(id)) {
            if (observer != current) neighbors.insert(observer);
        }
    }
    std::set<int> neighborPoints;
    for (const int neighbor : neighbors) {
        for (const int id : map->getMapPointIdsOfKeyFrame(neighbor)) neighborPoints.insert(id);
    }
    // Links published per key frame: (first, second, kind).
    std::map<int, std::set<std::vector<int>>> links;
    std::vector<int> keyFrameIds;
    std::vector<int> pointIds;
    // Remains -1 until the first stored key frame, which keeps the re-recognition link out of the
    // per-key-frame links.
    int owner = -1;
    int anchors = 0;
    for (const RecordedCall &call : last) {
        // Leaves out the poses published under id -2. From here on the links that follow belong to
        // this key frame.
        if (call.name == "publishKeyFrame" && call.integer(0) >= 0) {
            owner = call.integer(0);
            keyFrameIds.push_back(owner);
            const slam::KeyFrame &keyFrame = map->getKeyFrame(owner, false);
            EXPECT_LT((translationOf(call, 2) - keyFrame.pose.t).norm(), 1e-4);
            const std::string flags = call.arguments.at(3);
            // Bits from the right: 0 in the slice, 1 constant there, 10 anchor.
            if (flags[9] == '1') {
                EXPECT_EQ(flags[10], '1') << "a constant key frame lies in the slice";
            }
            anchors += flags[0] == '1';
            if (owner == current) {
                // The last two characters are bits 1 and 0: in the slice but not held constant.
                EXPECT_EQ(flags.substr(9), "01") << "the newest key frame is adjusted";
            }
        } else if (call.name == "publishKeyFrameLink" && owner >= 0) {
            links[owner].insert({call.integer(0), call.integer(1), call.integer(2)});
        } else if (call.name == "publishMapPoint") {
            const int id = call.integer(0);
            pointIds.push_back(id);
            EXPECT_LT((Eigen::Vector3d(call.numbers(1).data()) - map->getMapPoint(id, false).position).norm(), 1e-4);
            const int flags = call.integer(2);
            EXPECT_EQ((flags & 1) != 0, map->getObservationCount(id) < 2) << "point " << id;
            EXPECT_EQ((flags & 8) != 0, map->hasDescriptors(id)) << "point " << id;
            EXPECT_EQ((flags & 16) != 0, map->hasObservation(current, id)) << "point " << id;
            EXPECT_EQ((flags & 32) != 0, neighborPoints.count(id) > 0) << "point " << id;
            if (flags & 4) {
                EXPECT_TRUE(flags & 2) << "a constant point lies in the slice";
            }
        }
    }
    EXPECT_LE(anchors, 1);
    std::vector<int> savedKeyFrames;
    for (const auto &entry : map->keyFrames()) savedKeyFrames.push_back(entry.first);
    // Comparing whole vectors checks the ids, their order and that none is repeated or missing.
    EXPECT_EQ(keyFrameIds, savedKeyFrames);
    std::vector<int> savedPoints;
    for (const auto &entry : map->mapPoints()) savedPoints.push_back(entry.first);
    EXPECT_EQ(pointIds, savedPoints);
    for (const auto &[id, keyFrame] : map->keyFrames()) {
        std::set<std::vector<int>> expected;
        // The link to the previous key frame names the newer one first, but a co-visible link
        // names the older one first. Each co-visible pair is expected once, under its newer key
        // frame, hence the test for smaller ids.
        if (keyFrame.previous) expected.insert({id, keyFrame.previous->id, 0});
        std::set<int> shared;
        for (const int point : map->getMapPointIdsOfKeyFrame(id)) {
            for (const int observer : map->listObservingKeyFrames(point)) {
                if (observer < id) shared.insert(observer);
            }
        }
        for (const int older : shared) expected.insert({older, id, 1});
        // A key frame without links gets an empty set from operator[], which then matches an empty
        // expectation.
        EXPECT_EQ(links[id], expected) << "key frame " << id;
    }
}

TEST(SlamDebugPublishing, PublishingChangesNothingThePipelineHandsBack) {
    velmora_test::RoomClip clip(false);
    const std::vector<std::shared_ptr<Slam::Input>> inputs = clip.candidates();
    RecordingDebugPublisher publisher;
    auto withPublisher = slam::SyncSlam::create(clip.parameters, *inputs[0], nullptr, &publisher);
    auto without = slam::SyncSlam::create(clip.parameters, *inputs[0], nullptr, nullptr);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        SCOPED_TRACE("candidate " + std::to_string(k));
        Slam::Result a, b;
        // Both pipelines get the same input object one after the other, so the comparison needs
        // process() to leave it unchanged.
        withPublisher->process(*inputs[k], a);
        without->process(*inputs[k], b);
        EXPECT_EQ(a.state, b.state);
        // Has to stop on a mismatch, because the loop indexes both lists with the size of the
        // first.
        ASSERT_EQ(a.keyFrames.size(), b.keyFrames.size());
        for (std::size_t i = 0; i < a.keyFrames.size(); ++i) {
            EXPECT_EQ(a.keyFrames[i].frameId, b.keyFrames[i].frameId);
            // Exact comparison, since even a tiny numeric influence of publishing would be a
            // change.
            EXPECT_EQ(a.keyFrames[i].pose, b.keyFrames[i].pose);
            EXPECT_EQ(a.keyFrames[i].observations.size(), b.keyFrames[i].observations.size());
        }
        ASSERT_EQ(a.mapPoints.size(), b.mapPoints.size());
        for (std::size_t i = 0; i < a.mapPoints.size(); ++i) {
            EXPECT_EQ(a.mapPoints[i].id, b.mapPoints[i].id);
            EXPECT_EQ(a.mapPoints[i].position, b.mapPoints[i].position);
        }
    }
    // Shows that the publisher was really in use; otherwise two silent pipelines would agree
    // trivially.
    EXPECT_EQ(publisher.mapUpdates().size(), inputs.size());
}

// The publishing component on a hand-made map.
struct HandMadeMap {
    odometry::Parameters parameters;
    velmora_test::LoopScene scene;
    velmora_test::RoomClip clip{false, {}, 1};
    // Declared before creator, which receives its address, so the counter is built earlier and
    // destroyed later.
    unsigned int nextMapPointId = 1;
    std::unique_ptr<slam::KeyFrameCreator> creator;
    std::unique_ptr<slam::ReRecognition> reRecognition;
    std::unique_ptr<slam::PoseOptimizer> poseOptimizer;
    std::unique_ptr<slam::BundleAdjuster> bundleAdjuster;

    HandMadeMap() {
        // The clip is needed only for this one rendered input; the map itself comes from scene.
        creator = slam::KeyFrameCreator::create(&nextMapPointId, *clip.render(0), parameters, nullptr);
        reRecognition = slam::ReRecognition::create(parameters, nullptr);
        poseOptimizer = slam::PoseOptimizer::create(parameters);
        bundleAdjuster = slam::BundleAdjuster::create(parameters);
        // Key frames 1 -> 2 -> 3 along x; 1 and 3 share two points, 2 sees
        // one of them.
        for (int id = 1; id <= 3; ++id) {
            const util::SE3 pose = velmora_test::LoopScene::poseAt(Eigen::Vector3d(0.5 * id, 0, 0));
            // -1 stands for no previous key frame. The poses put key frames 1, 2 and 3 at x = 0.5,
            // 1.0 and 1.5, the positions the tests below expect.
            scene.addKeyFrame(id, id, pose, id > 1 ? id - 1 : -1, &pose);
        }
        slam::Map &map = scene.map();
        for (int id = 10; id <= 11; ++id) {
            scene.addPoint(id, Eigen::Vector3d(0.2 * id - 1.0, 3.0, 0.1), 1);
            scene.observe(1, id, map.getKeyFrame(1, false).pose, map.getMapPoint(id, false).position);
            scene.observe(3, id, map.getKeyFrame(3, false).pose, map.getMapPoint(id, false).position);
        }
        scene.observe(2, 10, map.getKeyFrame(2, false).pose, map.getMapPoint(10, false).position);
        slam::KeyFrame &third = map.getKeyFrame(3, false);
        third.pointCloud = std::make_shared<util::PointCloud>();
        // The recorded call shows the number of points, 7, so their positions do not matter.
        third.pointCloud->positions.assign(7, Eigen::Vector3f::Zero());
        map.addLoopClosureLink(3, 1).weight = 0.25;
        // Two priors of different type are attached, but the key-frame test expects a single
        // publishKeyFramePrior call, the one with position 1, 2, 3. The type 2 prior must
        // therefore be left out.
        slam::KeyFramePrior &position = map.addKeyFramePrior(3);
        position.type = 2;
        slam::KeyFramePrior &pose = map.addKeyFramePrior(3);
        pose.type = 1;
        pose.payload.position = Eigen::Vector3d(1, 2, 3);
        pose.payload.hasOrientation = true;
        slam::Landmark &landmark = map.addLandmark(5);
        landmark.pose.t = Eigen::Vector3d(0, 4, 1);
        // Differs from the landmark's own pose, so a swap of the two published poses would be
        // noticed.
        map.addLandmarkObservation(3, 5).pose.t = Eigen::Vector3d(0, 1, 0);
    }

    // Makes a new component per call around the fixture's own parts, so the fixture must stay
    // alive while it is used. A null publisher is accepted and makes publishDebugMap leave its
    // result alone.
    std::unique_ptr<slam::DebugPublishing> publishing(slam::DebugPublisher *publisher) {
        return slam::DebugPublishing::create(publisher, *creator, *reRecognition, *poseOptimizer, *bundleAdjuster);
    }
};

TEST(SlamDebugPublishing, AKeyFrameComesWithItsLinksCloudPriorAndLandmarks) {
    HandMadeMap fixture;
    RecordingDebugPublisher publisher;
    const slam::Map &map = fixture.scene.map();
    // 1024 + 1 sets bits 10 and 0, which must arrive as "10000000001".
    fixture.publishing(&publisher)->publishDebugKeyFrame(map, map.getKeyFrame(3, false), 1024 + 1);
    std::vector<std::string> names;
    for (const std::string &text : publisher.calls) names.push_back(velmora_test::parseCall(text).name);
    const std::vector<std::string> expected = {"publishKeyFrame", "publishKeyFrameLink", "publishKeyFrameLink",
        "publishKeyFrameLink", "publishPointCloud", "publishLoopClosureLink", "publishKeyFramePrior",
        "publishLandmarkObservation"};
    // Stops the test on a mismatch, since the checks below address the calls by position.
    ASSERT_EQ(names, expected);
    const RecordedCall keyFrame = velmora_test::parseCall(publisher.calls[0]);
    EXPECT_EQ(keyFrame.integer(0), 3);
    EXPECT_EQ(keyFrame.arguments[3], "10000000001");
    EXPECT_EQ(translationOf(keyFrame, 2), Eigen::Vector3d(1.5, 0, 0));
    // Odometry link to the previous key frame, then the older co-visible
    // ones in ascending id.
    EXPECT_EQ(publisher.calls[1], "publishKeyFrameLink(3, 2, 0)");
    EXPECT_EQ(publisher.calls[2], "publishKeyFrameLink(1, 3, 1)");
    EXPECT_EQ(publisher.calls[3], "publishKeyFrameLink(2, 3, 1)");
    EXPECT_EQ(publisher.calls[4], "publishPointCloud(3, 7)");
    // The link is drawn between positions, from key frame 3 at x = 1.5 to key frame 1 at x = 0.5,
    // followed by its weight.
    EXPECT_EQ(publisher.calls[5], "publishLoopClosureLink([1.5 0 0], [0.5 0 0], 0.25)");
    const RecordedCall prior = velmora_test::parseCall(publisher.calls[6]);
    EXPECT_EQ(prior.arguments[0], "[1 2 3]");
    EXPECT_EQ(prior.arguments[1], "1");
    EXPECT_EQ(translationOf(prior, 4), Eigen::Vector3d(1.5, 0, 0));
    const RecordedCall landmark = velmora_test::parseCall(publisher.calls[7]);
    EXPECT_EQ(translationOf(landmark, 0), Eigen::Vector3d(0, 4, 1));
    EXPECT_EQ(translationOf(landmark, 1), Eigen::Vector3d(0, 1, 0));
}

TEST(SlamDebugPublishing, TheReRecognitionResultIsClearedOnlyWithAPublisher) {
    HandMadeMap fixture;
    const slam::Map &map = fixture.scene.map();
    const slam::KeyFrame &current = map.getKeyFrame(3, false);
    // Builds the same filled-in result twice, with values that differ from the defaults, so that
    // clearing a field is visible. Its keyFrame points into the fixture's map.
    const auto proposal = [&] {
        slam::ReRecognition::Result result;
        result.keyFrame = &map.getKeyFrame(1, false);
        result.matches.emplace_back(10, 11, 0.5f);
        result.pose.t = Eigen::Vector3d(0.4, 0.1, 0);
        result.usedKeyFramePose = true;
        result.stats.candidates = 12;
        return result;
    };

    slam::ReRecognition::Result untouched = proposal();
    // Without a publisher the proposal has to come back as it went in.
    fixture.publishing(nullptr)->publishDebugMap(map, current, true, untouched);
    EXPECT_EQ(untouched.keyFrame, &map.getKeyFrame(1, false));
    EXPECT_EQ(untouched.matches.size(), 1u);
    EXPECT_EQ(untouched.pose.t, Eigen::Vector3d(0.4, 0.1, 0));
    EXPECT_FALSE(untouched.stats.loopClosureApplied);

    RecordingDebugPublisher publisher;
    slam::ReRecognition::Result cleared = proposal();
    fixture.publishing(&publisher)->publishDebugMap(map, current, true, cleared);
    EXPECT_EQ(cleared.keyFrame, nullptr);
    EXPECT_TRUE(cleared.matches.empty());
    // Cleared means back to defaults: an identity pose, not one filled with zeros.
    EXPECT_EQ(cleared.pose.toMatrix(), Eigen::Matrix4d::Identity());
    EXPECT_FALSE(cleared.usedKeyFramePose);
    EXPECT_EQ(cleared.stats.candidates, 0u);

    // The proposal as drawn: link and pose after the odometry pose, then the
    // three stored key frames; the points seen by key frame 3, and by its
    // neighbours 1 and 2.
    const std::vector<std::vector<RecordedCall>> updates = publisher.mapUpdates();
    ASSERT_EQ(updates.size(), 1u);
    expectUpdateOrder(updates[0]);
    // The begin and end markers appear in the raw call list, while mapUpdates() returns the calls
    // between them.
    EXPECT_EQ(publisher.calls.front(), "beginMap()");
    EXPECT_EQ(publisher.calls.back(), "endMap()");
    const std::vector<RecordedCall> &update = updates[0];
    EXPECT_EQ(update[2].name, "publishKeyFrameLink");
    // The link runs from the current key frame 3 to the proposed key frame 1 and has kind 2.
    EXPECT_EQ(update[2].arguments, (std::vector<std::string>{"3", "1", "2"}));
    EXPECT_EQ(update[3].arguments[3], "11111111111");
    EXPECT_EQ(translationOf(update[3], 2), Eigen::Vector3d(0.4, 0.1, 0));
    std::map<int, int> pointFlags;
    for (const RecordedCall &call : update) {
        if (call.name == "publishMapPoint") pointFlags[call.integer(0)] = call.integer(2);
    }
    // Both points have descriptors and are seen by key frame 3 and its
    // neighbours; 11 has two observers, 10 three.
    EXPECT_EQ(pointFlags, (std::map<int, int>{{10, 8 + 16 + 32}, {11, 8 + 16 + 32}}));
    // The opening bracket in the search text keeps publishLandmarkObservation calls out of the
    // count.
    EXPECT_EQ(publisher.count("publishLandmark("), 1u);
}

} // namespace

} // namespace test_debug_publishing
