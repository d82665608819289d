// Map slices: what the builder selects, filters, ranks and drops; what a
// copy of a slice carries into a scratch map; and how writing an optimised
// slice back moves key frames and the map points hanging on them, checked
// on random maps against a computation of its own.

#include "slam/map/map_slice.hpp"

#include "slam/support/random_slam_map.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace test_map_slice {

namespace {

using slam::Map;
using slam::MapSlice;
using Entry = MapSlice::Entry;
using Builder = MapSlice::Builder;

// Plain integers, so they can be used both in braced entries and in comparisons with Entry::kind.
constexpr int MP = Entry::MAP_POINT;
constexpr int KF = Entry::KEY_FRAME;
constexpr int CAM = Entry::CAMERA;

// Keeps order and repeats, and writes a space after each entry, so expected strings must end in a
// space too. Any kind other than map point or key frame prints as a camera.
std::string describe(const std::vector<Entry> &entries) {
    std::string text;
    for (const Entry &entry : entries) {
        text += (entry.kind == MP ? "mp" : entry.kind == KF ? "kf" : "cam") + std::to_string(entry.id) + " ";
    }
    return text;
}

// Cameras 0 and 1; key frames 1-4 in a chain; map points 10-15:
//   key frame 1 sees 10 11 12, 2 sees 11 12 13, 3 sees 12 13 14, 4 sees 14 15.
// Map points 10 and 12 have descriptors.
std::unique_ptr<Map> smallMap() {
    auto map = Map::create();
    for (int id : {0, 1}) {
        const double intrinsics[4] = {400, 400, 320, 240};
        map->addCamera(id).model = slam::Camera::Model::create(1, intrinsics, 4);
    }
    const std::map<int, std::vector<int>> seen = {{1, {10, 11, 12}}, {2, {11, 12, 13}}, {3, {12, 13, 14}}, {4, {14, 15}}};
    // The x coordinate equals the id, so positions are distinct.
    for (int mapPointId = 10; mapPointId <= 15; ++mapPointId) map->addMapPoint(mapPointId).position = Eigen::Vector3d(mapPointId, 0, 4);
    for (const auto &[keyFrameId, mapPointIds] : seen) {
        map->addKeyFrame(keyFrameId).time = keyFrameId;
        // Key frame 1 starts the chain. The later ones get both a previous pointer and a separate
        // link record, and copying a slice has to treat the two alike.
        if (keyFrameId > 1) {
            map->setPreviousKeyFrame(keyFrameId, keyFrameId - 1);
            map->getOrAddKeyFrameLink(keyFrameId - 1, keyFrameId).type = 1;
        }
        for (int mapPointId : mapPointIds) {
            // Key points all belong to camera 0, which lets a test tell apart an observation it
            // adds itself with camera 1.
            slam::KeyFrameObservation &observation = map->addObservation(keyFrameId, mapPointId);
            observation.keyPoints.push_back({0, 320.0f, 240.0f});
            observation.depth = 4.0f;
        }
    }
    // One descriptor value serves both map points, since the filters ask only whether a map point
    // has any.
    slam::DescriptorObservationImpl<32> descriptor;
    map->addDescriptor(10, descriptor, 32);
    map->addDescriptor(12, descriptor, 32);
    return map;
}

// Drops cameras and key frames but keeps order and repeated map points, so the comparisons also
// cover the order of selection.
std::vector<int> mapPointEntries(const MapSlice &slice) {
    std::vector<int> ids;
    for (const Entry &entry : slice.entries) {
        if (entry.kind == MP) ids.push_back(entry.id);
    }
    return ids;
}

TEST(MapSliceBuilder, FiltersSelectMapPointsByObserversAndDescriptors) {
    const auto map = smallMap();
    struct Case {
        std::uint32_t minObservations;
        // Positive keeps only map points with descriptors, 0 asks nothing, and the other values
        // tried, 2 and -1, keep only those without.
        int descriptorRequirement;
        std::vector<int> all;       // addAllMapPoints
        // Key frame 2 sees 11, 12 and 13. Map point 11 is recorded beforehand, so it is missing
        // here even where the filter would admit it.
        std::vector<int> observed;  // addObservedMapPoints of key frame 2 after map point 11
    };
    // Observer counts: 10:1 11:2 12:3 13:2 14:2 15:1.
    const std::vector<Case> cases = {
        {0, 0, {10, 11, 12, 13, 14, 15}, {12, 13}},
        {2, 0, {11, 12, 13, 14}, {12, 13}},
        {3, 0, {12}, {12}},
        {0, 1, {10, 12}, {12}},
        {0, 2, {11, 13, 14, 15}, {13}},
        {0, -1, {11, 13, 14, 15}, {13}},
        {2, 1, {12}, {12}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("minObservations " + std::to_string(c.minObservations) + ", descriptors " + std::to_string(c.descriptorRequirement));
        // The leading true makes the map points added through the filter constant, which the count
        // of constant entries below relies on.
        const Builder::MapPointFilter filter{true, c.minObservations, c.descriptorRequirement};
        MapSlice all, observed;
        Builder builder = Builder::create();
        // A builder needs reset() before use, and again after each build(), since building ends
        // its use.
        builder.reset(*map).addAllMapPoints(filter).build(all);
        EXPECT_EQ(mapPointEntries(all), c.all);
        EXPECT_EQ(all.constantEntries.size(), c.all.size());

        builder.reset(*map).addMapPoint(11).addObservedMapPoints(2, filter).build(observed);
        std::vector<int> expected = {11};
        expected.insert(expected.end(), c.observed.begin(), c.observed.end());
        EXPECT_EQ(mapPointEntries(observed), expected);
        // Map point 11 was added as variable. The constant filter skips recorded ids, so it must
        // not turn it constant afterwards.
        EXPECT_FALSE(observed.isConstant(MP, 11));
    }
}

TEST(MapSliceBuilder, RecordsIdsAndRepeatsOnlyWhereAsked) {
    const auto map = smallMap();
    map->beginKeyFrame(5);
    map->setPreviousKeyFrame(5, 4);
    MapSlice slice;
    Builder builder = Builder::create();
    // addKeyFrameIfAbsent(2) adds nothing. The points of key frame 1 are 10, 11 and 12, of which
    // 11 is skipped as recorded. addMapPoint(11) and addAllMapPoints do not look at the record:
    // the first repeats 11, the second repeats 12, the only map point with three observers.
    builder.reset(*map)
        .addConstantCameras()
        .addAllKeyFrames(true)
        .addKeyFrameIfAbsent(2)
        .addMapPoint(11)
        .addMapPointsOfKeyFrame(1)
        .addMapPoint(11)
        .addAllMapPoints({false, 3, 0});
    EXPECT_EQ(builder.keyFrameCount(), 5u);
    // Counts distinct ids 10, 11 and 12, although five map-point entries are in the slice.
    EXPECT_EQ(builder.mapPointCount(), 3u);
    EXPECT_TRUE(builder.hasKeyFrame(5));
    EXPECT_FALSE(builder.hasMapPoint(13));
    // The last setting for a key frame wins, so key frame 1 ends up variable again and key frame 3
    // constant.
    builder.setKeyFrameConstant(3, true).setKeyFrameConstant(1, true).setKeyFrameConstant(1, false).build(slice);
    EXPECT_EQ(describe(slice.entries), "cam0 cam1 kf1 kf2 kf3 kf4 kf5 mp11 mp10 mp12 mp11 mp12 ");
    EXPECT_EQ(slice.constantEntries, (absl::flat_hash_set<Entry>{{CAM, 0}, {CAM, 1}, {KF, 3}}));

    // Without the pending key frame, and a key frame added twice.
    builder.reset(*map).addAllKeyFrames(false).addKeyFrame(4).addConstantKeyFrame(2).build(slice);
    // Building into the used slice replaces its contents, so nothing of the first build is left.
    EXPECT_EQ(describe(slice.entries), "kf1 kf2 kf3 kf4 kf4 kf2 ");
    // Being constant belongs to the kind and id, not to one entry, so it holds for both entries of
    // key frame 2.
    EXPECT_TRUE(slice.isConstant(KF, 2));
}

TEST(MapSliceBuilder, RemoveWeaklyObservedMapPoints) {
    const auto map = smallMap();
    struct Case {
        std::string name;
        std::function<void(Builder &)> build;
        // A variable map point needs at least this many observers among the key frames recorded in
        // the builder.
        int minKeyFrames;
        std::string entries;
        // Ids that lose their record in the builder as well as their entry.
        std::vector<int> forgotten;
    };
    // The second case step by step: from mp10 kf2 mp11 cam0 cam1 kf1, each non-map-point swaps
    // with the foremost map point. kf2 swaps with mp10, cam0 with mp10, cam1 with mp11 and kf1
    // with mp10, leaving mp11 before mp10. In the fourth case map point 13 goes because its
    // observers 2 and 3 are not recorded.
    const std::vector<Case> cases = {
        // Swaps: kf1 to the front puts mp10 where kf1 was; mp12 stays last.
        {"zero only reorders", [](Builder &b) { b.addMapPoint(10).addMapPoint(11).addKeyFrame(1).addMapPoint(12); }, 0,
            "kf1 mp11 mp10 mp12 ", {}},
        {"zero moves every non-map-point forward in order",
            [](Builder &b) { b.addMapPoint(10).addKeyFrame(2).addMapPoint(11).addVariableCameras().addKeyFrame(1); }, 0,
            "kf2 cam0 cam1 kf1 mp11 mp10 ", {}},
        // Key frames 1 and 2 recorded: 11 is seen by both, 12 by both (and 3),
        // 10 and 13 by one of them.
        {"threshold is inclusive",
            [](Builder &b) { b.addKeyFrame(1).addKeyFrame(2).addMapPointsOfKeyFrame(1).addMapPoint(13); }, 2,
            "kf1 kf2 mp11 mp12 ", {10, 13}},
        {"only recorded key frames count", [](Builder &b) { b.addKeyFrame(4).addMapPoint(13).addMapPoint(14).addMapPoint(15); },
            1, "kf4 mp14 mp15 ", {13}},
        {"constant map points stay",
            [](Builder &b) { b.addKeyFrame(4).addObservedMapPoints(3, {true, 0, 0}).addMapPoint(10); }, 5,
            "kf4 mp12 mp13 mp14 ", {10}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Builder builder = Builder::create();
        builder.reset(*map);
        c.build(builder);
        // Has to be read before the removal, which lowers the count.
        const std::size_t recordedBefore = builder.mapPointCount();
        MapSlice slice;
        builder.removeWeaklyObservedMapPoints(c.minKeyFrames).build(slice);
        EXPECT_EQ(describe(slice.entries), c.entries);
        EXPECT_EQ(builder.mapPointCount(), recordedBefore - c.forgotten.size());
        for (int id : c.forgotten) EXPECT_FALSE(builder.hasMapPoint(id)) << id;
    }
}

TEST(MapSliceBuilder, KeepBestMapPoints) {
    const auto map = smallMap();
    struct Case {
        std::string name;
        std::size_t count;
        std::function<float(int)> score;
        std::vector<int> kept;
    };
    // Four map points are recorded, 10 to 13. The score ranks first and the larger id breaks ties:
    // with 10 scoring 5 and the others 1, three places go to 10, then 13, then 12.
    const std::vector<Case> cases = {
        {"ties keep the larger ids", 2, [](int) { return 1.0f; }, {12, 13}},
        {"greater scores first", 2, [](int id) { return -float(id); }, {10, 11}},
        {"score before id", 3, [](int id) { return id == 10 ? 5.0f : 1.0f; }, {10, 12, 13}},
        {"count 0 changes nothing", 0, [](int) { return 1.0f; }, {10, 11, 12, 13}},
        {"count equal to the recorded ones changes nothing", 4, [](int) { return 1.0f; }, {10, 11, 12, 13}},
        // Map point 10 is constant and scores lowest: it goes like any other.
        {"constant map points get no protection", 3, [](int id) { return float(id); }, {11, 12, 13}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Builder builder = Builder::create();
        // Map points 10 and 12 (those with descriptors) are constant.
        builder.reset(*map).addAllMapPoints({true, 1, 1}).addKeyFrame(1).addMapPoint(11).addMapPoint(13);
        builder.setKeyFrameConstant(1, true);
        MapSlice slice;
        int calls = 0;
        // The score function receives the builder that is calling it, so it can query what is
        // recorded so far.
        builder.keepBestMapPoints(c.count, [&](int id, const Builder &self) {
            ++calls;
            EXPECT_EQ(&self, &builder);
            return c.score(id);
        });
        builder.build(slice);
        std::set<int> recorded(c.kept.begin(), c.kept.end());
        std::vector<int> expected;
        // The order in which they were added: 10 and 12 through the descriptor filter, then 11 and
        // 13. Ranking decides who stays but must not reorder the survivors.
        for (int id : {10, 12, 11, 13}) {
            if (recorded.count(id)) expected.push_back(id);
        }
        EXPECT_EQ(mapPointEntries(slice), expected);
        EXPECT_EQ(builder.mapPointCount(), c.kept.size());
        // Nothing is scored when the count is 0 or covers all four map points; otherwise each one
        // is scored exactly once.
        EXPECT_EQ(calls, c.count == 0 || c.count >= 4 ? 0 : 4);
        EXPECT_TRUE(slice.isConstant(KF, 1));
        // Holds even in the cases that drop map point 10: its constant mark stays behind without
        // an entry, so constantEntries may name ids that `entries` does not.
        EXPECT_TRUE(slice.isConstant(MP, 10));
    }
    Builder builder = Builder::create();
    builder.reset(*map).addAllMapPoints({});
    // An empty std::function throws when called, so this also shows that a count of 2 reaches the
    // scoring.
    EXPECT_THROW(builder.keepBestMapPoints(2, Builder::Score()), std::bad_function_call);
}

TEST(MapSlice, InitializeFromTakesTheWholeMapUnlessGivenEntries) {
    const auto map = smallMap();
    MapSlice slice;
    // A leftover value, to show that taking the whole map resets the anchor to -1.
    slice.anchorKeyFrameId = 3;
    slice.initializeFrom(*map, nullptr);
    EXPECT_EQ(describe(slice.entries), "cam0 cam1 kf1 kf2 kf3 kf4 mp10 mp11 mp12 mp13 mp14 mp15 ");
    EXPECT_TRUE(slice.constantEntries.empty());
    EXPECT_EQ(slice.anchorKeyFrameId, -1);

    // Has constants and an anchor but no entries. The whole map is then taken and the constants
    // are kept, while the anchor is dropped.
    MapSlice constantsOnly;
    constantsOnly.constantEntries.insert({KF, 1});
    constantsOnly.anchorKeyFrameId = 2;
    slice.initializeFrom(*map, &constantsOnly);
    // Two cameras, four key frames and six map points.
    EXPECT_EQ(slice.entries.size(), 12u);
    EXPECT_EQ(slice.constantEntries, constantsOnly.constantEntries);
    EXPECT_EQ(slice.anchorKeyFrameId, -1);

    MapSlice given;
    given.entries = {{KF, 2}, {MP, 11}};
    given.anchorKeyFrameId = 2;
    slice.initializeFrom(*map, &given);
    EXPECT_EQ(describe(slice.entries), "kf2 mp11 ");
    // The anchor is taken over only together with given entries.
    EXPECT_EQ(slice.anchorKeyFrameId, 2);
}

TEST(MapSliceBuilderDeathTest, BuiltBuilderMustBeResetBeforeUse) {
    const auto map = smallMap();
    Builder builder = Builder::create();
    MapSlice slice;
    // build() ends the builder's use, so the next call without a reset() must stop the process.
    builder.reset(*map).addAllKeyFrames(false).build(slice);
    EXPECT_DEATH(builder.addAllMapPoints({}), "Velmora ERROR: x:");
}

TEST(CopyMapSlice, CarriesOnlyWhatTheSliceHolds) {
    const auto source = smallMap();
    // A pending key frame after 4, landmarks, loop-closure links and priors.
    slam::KeyFrame &pending = source->beginKeyFrame(6);
    // Id 5 is left out, so the copy cannot assume consecutive ids within a chain.
    pending.time = 6;
    source->setPreviousKeyFrame(6, 4);
    source->getOrAddKeyFrameLink(4, 6).type = 1;
    // The only key point of camera 1, by which this observation is recognised in the copy.
    source->addObservation(6, 15).keyPoints.push_back({1, 1.0f, 2.0f});
    source->addLandmark(7).pose.t = Eigen::Vector3d(1, 2, 3);
    source->addLandmarkObservation(2, 7).cameraId = 1;
    source->addLandmark(8);
    // Only key frame 3 sees landmark 8, and it stays constant in both copies below, so this
    // landmark must never arrive.
    source->addLandmarkObservation(3, 8);
    source->addLoopClosureLink(4, 2).weight = 0.25;
    source->addLoopClosureLink(3, 2).weight = 0.5;
    source->addLoopClosureLink(3, 1).weight = 0.75;
    // Two priors on one key frame, with the larger type first, so a copy that sorted them or kept
    // just one would show.
    source->addKeyFramePrior(3).type = 2;
    source->addKeyFramePrior(3).type = 1;
    source->getKeyFrame(2, false).pointCloud = std::make_shared<util::PointCloud>();

    // Key frames 2, 3 (constant), 4 and the pending 6; map points 11-15 with
    // 12 and 13 constant; camera 1 only.
    MapSlice slice;
    slice.entries = {{KF, 2}, {KF, 3}, {KF, 4}, {KF, 6}, {CAM, 1}};
    for (int id = 11; id <= 15; ++id) slice.entries.push_back({MP, id});
    // Key frame 2 is constant only for the first copy; the second one below makes it variable.
    slice.constantEntries = {{KF, 3}, {KF, 2}, {MP, 12}, {MP, 13}};
    const auto destination = Map::create();
    // Already in the destination, to show that copying clears what was there.
    destination->addKeyFrame(99);
    slam::copyMapSlice(slice, *source, *destination);

    EXPECT_FALSE(destination->findKeyFrame(99, false));
    EXPECT_EQ(destination->keyFrameCount(), 4u);
    // The pending key frame 6 arrives as a stored one, so lookups that leave out pending key
    // frames find it.
    EXPECT_EQ(destination->getPendingKeyFrame(), nullptr);
    EXPECT_EQ(destination->getKeyFrame(6, false).time, 6.0);
    // Key frame 1 is outside: 2 starts the chain without a link.
    EXPECT_EQ(destination->getKeyFrame(2, false).previous, nullptr);
    // The pointer must lead to the copy's own key frame 2; one carried over unchanged would still
    // point into the source map.
    EXPECT_EQ(destination->getKeyFrame(3, false).previous, &destination->getKeyFrame(2, false));
    EXPECT_EQ(destination->getKeyFrame(6, false).previous, &destination->getKeyFrame(4, false));
    EXPECT_FALSE(destination->hasKeyFrameLink(1, 2));
    EXPECT_TRUE(destination->hasKeyFrameLink(2, 3));
    EXPECT_TRUE(destination->hasKeyFrameLink(4, 6));
    // Compares pointers: the cloud is shared between the maps, not duplicated, so changing it
    // through one map shows in the other.
    EXPECT_EQ(destination->getKeyFrame(2, false).pointCloud, source->getKeyFrame(2, false).pointCloud);

    EXPECT_FALSE(destination->hasCamera(0));
    ASSERT_TRUE(destination->hasCamera(1));
    EXPECT_EQ(destination->getCamera(1).model->getType(), 1);

    EXPECT_FALSE(destination->hasMapPoint(10, false));
    EXPECT_EQ(destination->mapPointCount(), 5u);
    EXPECT_TRUE(destination->hasDescriptors(12));
    EXPECT_FALSE(destination->hasDescriptors(11));
    // The size set in the source comes along with the descriptors of map point 12.
    EXPECT_EQ(destination->getDescriptorSize(), 32u);
    // Constant key frames keep observations of variable map points only.
    EXPECT_EQ(destination->getMapPointIdsOfKeyFrame(2), (std::vector<int>{11}));
    EXPECT_EQ(destination->getMapPointIdsOfKeyFrame(3), (std::vector<int>{14}));
    // Key frame 4 is variable and keeps its whole list.
    EXPECT_EQ(destination->getMapPointIdsOfKeyFrame(4), (std::vector<int>{14, 15}));
    EXPECT_EQ(destination->getObservation(6, 15).keyPoints[0].cameraId, 1);
    EXPECT_EQ(destination->getObservation(4, 14).depth, 4.0f);

    // Landmarks come with variable key frames only.
    EXPECT_FALSE(destination->hasLandmark(7));
    // Landmark 7 is seen by key frame 2 and landmark 8 by key frame 3, and both are constant in
    // this copy.
    EXPECT_FALSE(destination->hasLandmark(8));
    // Loop-closure links: 4 -> 2 (variable to constant) stays; 3 -> 2 joins
    // two constant key frames; 3 -> 1 leaves the slice.
    EXPECT_TRUE(destination->hasLoopClosureLink(4, 2));
    EXPECT_EQ(destination->getLoopClosureLink(4, 2).weight, 0.25);
    EXPECT_FALSE(destination->hasLoopClosureLink(3, 2));
    EXPECT_FALSE(destination->hasLoopClosureLink(3, 1));
    const auto priors = destination->getKeyFramePriors(3);
    // Asserted, because the indexing below needs both priors.
    ASSERT_EQ(priors.size(), 2u);
    EXPECT_EQ(priors[0].type, 2);
    EXPECT_EQ(priors[1].type, 1);

    // A variable key frame brings its landmarks and their observations.
    slice.constantEntries.erase(Entry{KF, 2});
    slam::copyMapSlice(slice, *source, *destination);
    ASSERT_TRUE(destination->hasLandmark(7));
    EXPECT_EQ(destination->getLandmark(7).pose.t, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(destination->getLandmarkObservation(2, 7).cameraId, 1);
    EXPECT_FALSE(destination->hasLandmark(8));
}

// A map whose key frames 1-3 each see one map point of their own (10-12) at
// depth 2 straight ahead, with key frame 2 also seeing map point 10.
struct ApplyFixture {
    std::unique_ptr<Map> map = Map::create();
    // Built identically to `map`, so any difference the update finds comes from what a test
    // changes afterwards.
    std::unique_ptr<Map> optimized = Map::create();
    // Holds plain pointers to the two maps, which the fixture owns.
    slam::OptimizedSliceUpdate update;

    ApplyFixture() {
        for (Map *m : {map.get(), optimized.get()}) {
            const double intrinsics[4] = {100, 100, 50, 50};
            m->addCamera(0).model = slam::Camera::Model::create(1, intrinsics, 4);
            for (int id = 1; id <= 3; ++id) {
                m->addKeyFrame(id).pose.t = Eigen::Vector3d(id, 0, 0);
                m->addMapPoint(9 + id).position = Eigen::Vector3d(id, 0, 2);
                observe(*m, id, 9 + id, 2.0f);
            }
            // Added last, so map point 10 has the observers 1 and 2 in that order. A slice with
            // key frame 2 alone moves both 10 and 11.
            observe(*m, 2, 10, 2.0f);
        }
        update.optimizedMap = optimized.get();
        update.map = map.get();
    }

    // The pixel (50, 50) is the principal point of these cameras, so the viewing ray runs straight
    // ahead and a depth of 2 is a point 2 in front of the key frame.
    static void observe(Map &m, int keyFrameId, int mapPointId, float depth) {
        slam::KeyFrameObservation &observation = m.addObservation(keyFrameId, mapPointId);
        observation.keyPoints.push_back({0, 50.0f, 50.0f});
        observation.depth = depth;
    }

    // Reads the map being updated, not the optimised one.
    Eigen::Vector3d position(int id) const { return map->getMapPoint(id, false).position; }
};

TEST(ApplyOptimizedSlice, MovedKeyFramesCarryTheirMapPoints) {
    struct Case {
        std::string name;
        // Reaching either threshold is enough: the case with exactly 0.5 moves without any
        // rotation while the rotation threshold stands at 30.
        float minTranslation;
        float minRotationDegrees;
        bool rigid;
        // Change of key frame 2 in the optimised map.
        util::SE3 change;
        std::vector<Entry> entries;
        std::vector<Entry> constants;
        // Optional further changes to the fixture, made after key frame 2 has been changed and
        // before the update runs.
        std::function<void(ApplyFixture &)> prepare;
        int movedKeyFrames;
        int movedMapPoints;
        // Ids the update reports, which can be more than movedMapPoints counts. Map points of the
        // slice itself, and those claimed by a constant key frame when both thresholds are 0, are
        // reported but not counted.
        std::set<int> recorded;
        std::function<void(const ApplyFixture &)> check;
    };
    // Exactly representable in binary, so the results can be compared without a tolerance.
    const util::SE3 halfMetre(Eigen::Vector3d(0.5, 0, 0), Eigen::Quaterniond::Identity());
    // About the x axis: the point 2 m ahead ends up 2 m behind.
    const util::SE3 halfTurn(Eigen::Vector3d::Zero(), Eigen::Quaterniond(0, 1, 0, 0));
    // The fixture puts map point id at x = id - 9, so 11 starts at x = 2.
    const auto unchanged = [](int id) {
        return [id](const ApplyFixture &f) { EXPECT_EQ(f.position(id), Eigen::Vector3d(id - 9, 0, 2)); };
    };
    // In the first case key frame 1 is constant and claims map point 10 without moving it. Key
    // frame 2 comes next and carries only 11, from x = 2 to 2.5. Key frame 3 is counted as moved,
    // and so is map point 12, although its pose and therefore the point's position are the same as
    // before.
    const std::vector<Case> cases = {
        {"both thresholds 0: every key frame moves, constant ones carry nothing", 0, 0, true, halfMetre,
            {{KF, 1}, {KF, 2}, {KF, 3}}, {{KF, 1}}, nullptr, 2, 2, {10, 11, 12},
            [](const ApplyFixture &f) {
                EXPECT_EQ(f.position(10), Eigen::Vector3d(1, 0, 2));  // first seen by constant key frame 1
                EXPECT_EQ(f.position(11), Eigen::Vector3d(2.5, 0, 2));
                EXPECT_EQ(f.position(12), Eigen::Vector3d(3, 0, 2));  // key frame 3 did not change
            }},
        {"a translation equal to the threshold moves", 0.5f, 30, true, halfMetre, {{KF, 2}}, {}, nullptr, 1, 2, {10, 11},
            [](const ApplyFixture &f) { EXPECT_EQ(f.position(10), Eigen::Vector3d(1.5, 0, 2)); }},
        {"a smaller translation does not", 0.5000001f, 30, true, halfMetre, {{KF, 2}}, {}, nullptr, 0, 0, {},
            unchanged(11)},
        {"a rotation equal to the threshold moves", 1, 180, true, halfTurn, {{KF, 2}}, {}, nullptr, 1, 2, {10, 11},
            [](const ApplyFixture &f) { EXPECT_TRUE(f.position(11).isApprox(Eigen::Vector3d(2, 0, -2), 1e-12)); }},
        {"a constant key frame does not move under thresholds", 0.1f, 1, true, halfMetre, {{KF, 2}}, {{KF, 2}}, nullptr, 0,
            0, {}, unchanged(11)},
        {"without rigid motion points are placed by depth", 0.1f, 1, false, halfMetre, {{KF, 2}}, {}, nullptr, 1, 2,
            {10, 11},
            [](const ApplyFixture &f) {
                // Depth 2 along the optical axis of the optimised key frame.
                EXPECT_EQ(f.position(10), Eigen::Vector3d(2.5, 0, 2));
                // Both points land at x = 2.5, because placing by depth ignores the old position.
                // Moved rigidly, map point 10 would keep its offset from the key frame and go from
                // 1 to 1.5.
                EXPECT_EQ(f.position(11), Eigen::Vector3d(2.5, 0, 2));
            }},
        {"a point without depth keeps its position but counts", 0.1f, 1, false, halfMetre, {{KF, 2}}, {},
            [](ApplyFixture &f) { f.map->getObservation(2, 11).depth = -1.0f; }, 1, 2, {10, 11}, unchanged(11)},
        {"slice map points take the optimised position and are not moved again", 0.1f, 1, true, halfMetre,
            {{MP, 11}, {MP, 12}, {KF, 2}}, {{MP, 12}},
            [](ApplyFixture &f) {
                f.optimized->getMapPoint(11, false).position = Eigen::Vector3d(7, 7, 7);
                f.optimized->getMapPoint(12, false).position = Eigen::Vector3d(8, 8, 8);
            },
            1, 1, {10, 11, 12},
            [](const ApplyFixture &f) {
                EXPECT_EQ(f.position(11), Eigen::Vector3d(7, 7, 7));
                // A constant map point of the slice ignores the optimised position (8, 8, 8).
                EXPECT_EQ(f.position(12), Eigen::Vector3d(3, 0, 2));
                // Not in the slice, so key frame 2 carries it by half a metre.
                EXPECT_EQ(f.position(10), Eigen::Vector3d(1.5, 0, 2));
            }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ApplyFixture f;
        slam::KeyFrame &optimizedKeyFrame = f.optimized->getKeyFrame(2, false);
        // Multiplied from the right, so the change applies in the key frame's own axes and the
        // half turn leaves its position alone.
        optimizedKeyFrame.pose = optimizedKeyFrame.pose * c.change;
        if (c.prepare) c.prepare(f);
        MapSlice slice;
        slice.entries = c.entries;
        for (const Entry &entry : c.constants) slice.constantEntries.insert(entry);
        f.update.minTranslation = c.minTranslation;
        f.update.minRotationDegrees = c.minRotationDegrees;
        f.update.moveMapPointsRigidly = c.rigid;
        // A stale id that no case expects, so the update has to clear the list before filling it.
        f.update.movedMapPoints = {99};
        slam::applyOptimizedSlice(slice, f.update);
        EXPECT_EQ(f.update.movedKeyFrameCount, c.movedKeyFrames);
        EXPECT_EQ(f.update.movedMapPointCount, c.movedMapPoints);
        // Compared as sets, so the order of the reported ids is left open.
        EXPECT_EQ(std::set<int>(f.update.movedMapPoints.begin(), f.update.movedMapPoints.end()), c.recorded);
        c.check(f);
        // Every key frame of the slice takes the optimised pose.
        for (const Entry &entry : c.entries) {
            if (entry.kind != KF) continue;
            // Holds also for key frames that do not count as moved. With the change just below the
            // threshold, key frame 2 still goes to x = 2.5 while map point 11 stays at 2.
            EXPECT_EQ(f.map->getKeyFrame(entry.id, false).pose.t, f.optimized->getKeyFrame(entry.id, false).pose.t);
            EXPECT_EQ(f.map->getKeyFrame(entry.id, false).pose.q.coeffs(), f.optimized->getKeyFrame(entry.id, false).pose.q.coeffs());
        }
    }
}

TEST(ApplyOptimizedSlice, LoopClosureWeightsAreClampedAndNewLinksAdded) {
    ApplyFixture f;
    f.map->addLoopClosureLink(3, 1).weight = 0.5;
    f.map->addLoopClosureLink(3, 2).weight = 0.5;
    // Outside the range 0 to 1 on purpose: 1.7 must be written back as 1 and -0.2 as 0.
    f.optimized->addLoopClosureLink(3, 1).weight = 1.7;
    f.optimized->addLoopClosureLink(3, 2).weight = -0.2;
    // Missing in the map to update, so the update has to create it. Its other end, key frame 1, is
    // not in the slice either.
    slam::LoopClosureLink &added = f.optimized->addLoopClosureLink(2, 1);
    added.weight = 0.3;
    added.pose.t = Eigen::Vector3d(1, 2, 3);
    added.uncertainty[4] = 2.0f;
    MapSlice slice;
    slice.entries = {{KF, 2}, {KF, 3}};
    slam::applyOptimizedSlice(slice, f.update);
    EXPECT_EQ(f.map->getLoopClosureLink(3, 1).weight, 1.0);
    EXPECT_EQ(f.map->getLoopClosureLink(3, 2).weight, 0.0);
    // Asserted first, because the lookup below needs the link to exist.
    ASSERT_TRUE(f.map->hasLoopClosureLink(2, 1));
    const slam::LoopClosureLink &copied = f.map->getLoopClosureLink(2, 1);
    EXPECT_EQ(copied.keyFrameId, 2);
    EXPECT_EQ(copied.otherKeyFrameId, 1);
    EXPECT_EQ(copied.weight, 0.3);
    EXPECT_EQ(copied.pose.t, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(copied.uncertainty[4], 2.0f);
}

// The place of an observed point from its depth, computed with Eigen
// isometries and the pinhole intrinsics directly.
Eigen::Vector3d placeByDepth(const Map &cameras, const slam::KeyFrameObservation &observation, const util::SE3 &keyFramePose) {
    const slam::KeyFrameObservation::KeyPoint &keyPoint = observation.keyPoints.front();
    const Eigen::Vector4d k = velmora_test::randomSlamMapIntrinsics(keyPoint.cameraId);
    // The ray is normalised, so the depth is a distance along it and not a z coordinate. A
    // direction (0.75, 0, 1) becomes (0.6, 0, 0.8), and a depth of 5 gives (3, 0, 4).
    const Eigen::Vector3d ray = Eigen::Vector3d((keyPoint.x - k[2]) / k[0], (keyPoint.y - k[3]) / k[1], 1.0).normalized();
    // The camera stores the transform from key frame to camera, so the way back needs its inverse.
    const Eigen::Isometry3d cameraToKeyFrame = velmora_test::toIsometry(cameras.getCamera(keyPoint.cameraId).keyFrameToCamera).inverse();
    return velmora_test::toIsometry(keyFramePose) * (cameraToKeyFrame * (ray * double(observation.depth)));
}

TEST(ApplyOptimizedSlice, CopyChangeAndApplyMoveEachPointWithItsFirstObserver) {
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        for (bool rigid : {true, false}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + (rigid ? ", rigid" : ", by depth"));
            velmora_test::RandomSlamMapOptions options;
            options.keyFrames = 9;
            options.mapPoints = 120;
            const auto map = velmora_test::makeRandomSlamMap(seed, options);
            // A second map from the same seed. The update changes `map` in place, so the old poses
            // and positions must be read from here.
            const auto original = velmora_test::makeRandomSlamMap(seed, options);
            std::vector<int> keyFrameIds;
            for (const auto &keyFrame : map->keyFrames()) keyFrameIds.push_back(keyFrame.first);

            // Key frames 2-5 (by position), the first one constant, and the
            // map points of the third one; cameras constant.
            Builder builder = Builder::create();
            builder.reset(*map).addConstantCameras().addConstantKeyFrame(keyFrameIds[2]);
            for (int i = 3; i <= 5; ++i) builder.addKeyFrame(keyFrameIds[i]);
            // Only the points of this key frame belong to the slice. What the other key frames see
            // beyond them has to be carried along by the update.
            builder.addMapPointsOfKeyFrame(keyFrameIds[4]);
            MapSlice slice;
            builder.build(slice);

            const auto scratch = Map::create();
            slam::copyMapSlice(slice, *map, *scratch);
            // The "optimisation": variable key frames turn and move, slice map
            // points shift.
            std::mt19937 random(seed);
            // Lies between -0.1 and 0.1, since the generator's output divided by 2^32 is below 1.
            const auto small = [&random]() { return (random() / 4294967296.0 - 0.5) * 0.2; };
            for (int i = 3; i <= 5; ++i) {
                slam::KeyFrame &keyFrame = scratch->getKeyFrame(keyFrameIds[i], false);
                // The angle is at least 0.05 radians, about 2.9 degrees, so each variable key
                // frame passes the 1 degree threshold below however small its shift is.
                const Eigen::Quaterniond turn(Eigen::AngleAxisd(0.05 + std::abs(small()), Eigen::Vector3d(small(), 1, small()).normalized()));
                keyFrame.pose = util::SE3(keyFrame.pose.t + Eigen::Vector3d(small(), small(), small()), turn * keyFrame.pose.q);
            }
            for (auto &mapPoint : scratch->mapPoints()) mapPoint.second.position += Eigen::Vector3d(small(), small(), small());

            // Expected positions, walking the slice as the update must.
            std::map<int, Eigen::Vector3d> expected;
            for (const auto &mapPoint : map->mapPoints()) expected[mapPoint.first] = mapPoint.second.position;
            std::set<int> handled;
            // A pass of its own, so slice map points are settled before any key frame can carry
            // them, wherever they stand in the entries.
            for (const Entry &entry : slice.entries) {
                if (entry.kind == MP) {
                    handled.insert(entry.id);
                    expected[entry.id] = scratch->getMapPoint(entry.id, false).position;
                }
            }
            int movedPoints = 0;
            for (const Entry &entry : slice.entries) {
                // A constant key frame is skipped without claiming its points, unlike in the case
                // with both thresholds 0. A point it sees can still move with a variable key
                // frame.
                if (entry.kind != KF || slice.isConstant(KF, entry.id)) continue;
                const util::SE3 &before = original->getKeyFrame(entry.id, false).pose;
                const util::SE3 &after = scratch->getKeyFrame(entry.id, false).pose;
                for (int mapPointId : original->getMapPointIdsOfKeyFrame(entry.id)) {
                    // The first key frame in slice order that sees a point moves it; later
                    // observers must not move it again.
                    if (!handled.insert(mapPointId).second) continue;
                    // Counted before the depth is looked at, since a point without depth counts as
                    // moved though it stays in place.
                    ++movedPoints;
                    const slam::KeyFrameObservation &observation = original->getObservation(entry.id, mapPointId);
                    if (rigid) {
                        // Keeps the point's place relative to the key frame. With the key frame
                        // going from x = 2 to 2.5, a point at 1 lies at -1 relative to it and ends
                        // at 1.5.
                        expected[mapPointId] = velmora_test::toIsometry(after) * (velmora_test::toIsometry(before).inverse() * expected[mapPointId]);
                    } else if (observation.depth >= 0) {
                        expected[mapPointId] = placeByDepth(*original, observation, after);
                    }
                }
            }

            slam::OptimizedSliceUpdate update;
            update.optimizedMap = scratch.get();
            update.map = map.get();
            // Both thresholds are above 0; at 0 the constant key frame would claim its points and
            // the expected positions would differ.
            update.minTranslation = 0.01f;
            update.minRotationDegrees = 1.0f;
            update.moveMapPointsRigidly = rigid;
            slam::applyOptimizedSlice(slice, update);

            // The three variable key frames; the constant one is not counted.
            EXPECT_EQ(update.movedKeyFrameCount, 3);
            EXPECT_EQ(update.movedMapPointCount, movedPoints);
            // Makes sure the seed gives points outside the slice to carry, so that the comparison
            // has something to check.
            EXPECT_GT(movedPoints, 0);
            for (const auto &[id, position] : expected) {
                // A tolerance is needed because the expected positions come from matrix
                // isometries, whose rounding may differ from that of the poses.
                EXPECT_LT((map->getMapPoint(id, false).position - position).norm(), 1e-9) << "map point " << id;
            }
            for (int id : keyFrameIds) {
                const slam::KeyFrame *inScratch = scratch->findKeyFrame(id, false);
                // Key frames of the slice must have the pose from the scratch map, and those
                // outside it keep their old one. The constant key frame was not changed in the
                // scratch map.
                const util::SE3 &pose = (inScratch ? *inScratch : original->getKeyFrame(id, false)).pose;
                // Compared exactly, because poses are taken over as they are and not computed
                // anew.
                EXPECT_EQ(map->getKeyFrame(id, false).pose.t, pose.t) << "key frame " << id;
            }
        }
    }
}

} // namespace

} // namespace test_map_slice
