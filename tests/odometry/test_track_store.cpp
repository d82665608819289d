/*
 * Checks how a TrackStore keeps a window of camera frames with the track observations of each, and
 * how a TrackSlotTable hands out slots to track ids. Entry 0 is the newest frame and indices grow
 * with age, so adding or removing a frame renumbers entries while frame ids stay. The helpers make
 * observations and a filled store; the cases then write straight into frame(i) and call a lookup,
 * a selection or an update. Many cases change the parameters after the store exists and rely on
 * the store seeing the change. Steps within a case build on the state left by earlier ones, so
 * their order matters.
 */
#include "codegen/parameters.hpp"
#include "odometry/visual/track_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

namespace test_track_store {

namespace {

using odometry::ObservationPair;
using odometry::TrackObservation;
using odometry::TrackStore;

// A one-camera observation at a pixel, with normalized = pixel / 100.
TrackObservation mono(double u, double v, int camera = 0) {
    TrackObservation o;
    // The argument is the camera number stored in slot 0, not the slot to fill. mono(12, 22, 1) is
    // therefore a camera 1 observation that still sits in slot 0, which is what the pair (3, 0)
    // would address.
    o.cameraIndex[0] = camera;
    o.camera[0].pixel = Eigen::Vector2d(u, v);
    o.camera[0].normalized = o.camera[0].pixel / 100;
    // Raw and normalized start out equal. The velocity case overwrites the raw value alone, so
    // that it can tell which of the two the store reads and which it writes.
    o.camera[0].rawNormalized = o.camera[0].normalized;
    return o;
}

// Fills both slots, with camera 1 seeing the point 20 pixels further left on the same row.
// stereo(30, 40) gives normalized (0.3, 0.4) in slot 0 and (0.1, 0.4) in slot 1, so the two slots
// cannot be confused in an expectation.
TrackObservation stereo(double u, double v) {
    TrackObservation o = mono(u, v, 0);
    o.cameraIndex[1] = 1;
    o.camera[1].pixel = Eigen::Vector2d(u - 20, v);
    o.camera[1].normalized = o.camera[1].pixel / 100;
    o.camera[1].rawNormalized = o.camera[1].normalized;
    return o;
}

// A store whose window holds `entries` frames with ids 100, 101, ... from the
// oldest to the newest (entry i has id 100 + entries - 1 - i and time = id).
struct Window {
    // A window holds trailLength + 1 frames, so Window(21) with the default trail of 20 is exactly
    // full and filling it has removed nothing. The next addFrame on it would have to drop an
    // entry.
    explicit Window(int entries, int trailLength = 20) {
        parameters.odometry.cameraTrailLength = trailLength;
        // Most cases leave entries without observations. Without this flag an empty entry switches
        // removal to the oldest-first rule, and the decimation counter under test would never be
        // consulted.
        parameters.odometry.keepEmptyTrailFrames = true;
        store = std::make_unique<TrackStore>(parameters);
        for (int k = 0; k < entries; ++k) store->addFrame(100 + k, 100.0 + k);
    }
    // Replaces the store by a new one built from the current parameters, so that settings the
    // constructor checks go through it. The frames get the same ids and times by the constructor's
    // formula, but observations, kept frames and the removal counter start afresh.
    void rebuild() {
        const int entries = static_cast<int>(store->size());
        store = std::make_unique<TrackStore>(parameters);
        for (int k = 0; k < entries; ++k) store->addFrame(100 + k, 100.0 + k);
    }
    // The store goes on reading this object after construction: cases switch flags here and expect
    // the next call to follow. It is declared before the store so that it is destroyed after it.
    odometry::Parameters parameters;
    std::unique_ptr<TrackStore> store;
};

// Lists frame ids from the newest to the oldest, the order of the entry indices. Window(3) gives
// 102, 101, 100.
std::vector<int> ids(const TrackStore &store) {
    std::vector<int> out;
    for (std::size_t i = 0; i < store.size(); ++i) out.push_back(store.getFrameId(static_cast<int>(i)));
    return out;
}

// ------------------------------------------------------------------ removal

struct RemovalCase {
    const char *name;
    // The highest entry index, so a full window has one entry more than this.
    int trailLength;
    // The counter works on the oldest levels + 1 entries: 3 levels with a trail of 20 use entries
    // 17 to 20. With 0 levels it has nothing to alternate between.
    int levels;
    // Moves the first removable entry towards the newest one: it is trailLength - levels - margin,
    // so 20 - 3 - 2 = 15 for the margin case.
    int margin;
    // Matters only with a margin. At 2, every second removal goes to the counter and the others
    // take the boundary entry; at 1, each removal goes to the counter.
    int period;
    // The indices addFrame must return, in order, counted in the window as it was before the new
    // frame went in.
    std::vector<int> removed;
};

class RemovalOrderTest : public ::testing::TestWithParam<RemovalCase> {};

// Fills a window to the brim and then adds one frame per expected removal. Each step compares the
// returned index and the whole id list with a copy taken just before, so both a wrong choice and a
// disturbed order show up.
TEST_P(RemovalOrderTest, FullWindowRemovesByTheDecimationRule) {
    const RemovalCase &c = GetParam();
    // Starts without frames because the filling is itself part of the check. The decimation
    // settings are written next and rebuild then passes them through the store's constructor.
    Window w(0, c.trailLength);
    w.parameters.odometry.trailDecimationLevels = c.levels;
    w.parameters.odometry.trailDecimationMargin = c.margin;
    w.parameters.odometry.trailDecimationPeriod = c.period;
    w.rebuild();
    // Filling: nothing is removed while the window has room.
    for (int k = 0; k <= c.trailLength; ++k) EXPECT_EQ(w.store->addFrame(k, k), c.trailLength);
    ASSERT_EQ(w.store->size(), std::size_t(c.trailLength + 1));
    std::vector<int> removed;
    for (std::size_t k = 0; k < c.removed.size(); ++k) {
        const std::vector<int> before = ids(*w.store);
        const int index = w.store->addFrame(1000 + int(k), 1000.0 + k);
        // The index belongs to the numbering of the list copied before the call. Afterwards the
        // same index names a different frame, since the new one has pushed the newer entries back
        // by one.
        removed.push_back(index);
        ASSERT_EQ(w.store->size(), std::size_t(c.trailLength + 1));
        // The removed entry's frame is gone, everything else kept its order.
        std::vector<int> expected = before;
        expected.erase(expected.begin() + index);
        expected.insert(expected.begin(), 1000 + int(k));
        EXPECT_EQ(ids(*w.store), expected);
    }
    EXPECT_EQ(removed, c.removed);
}

// Pass n of the counter removes entry 17 plus the number of trailing zero bits of n: passes 1, 2,
// 4 and 8 give 17, 18, 19 and 20, so older entries are thinned less often. In the margin case the
// counter runs on the even removals only, hence the sixteenth removal is its eighth pass and takes
// entry 20. Without levels the boundary is 6 - 0 - 3 = 3 every time.
INSTANTIATE_TEST_SUITE_P(Cases, RemovalOrderTest,
    ::testing::Values(
        // Defaults: binary counter over entries 17 .. 20.
        RemovalCase{"defaults", 20, 3, 0, 2, {17, 18, 17, 19, 17, 18, 17, 20, 17, 18}},
        // Margin 2, period 2: odd passes take the oldest of the dense part.
        RemovalCase{"margin", 20, 3, 2, 2, {15, 17, 15, 18, 15, 17, 15, 19, 15, 17, 15, 18, 15, 17, 15, 20}},
        // A period of 0 with a margin is taken as 1 instead of a modulo by 0.
        RemovalCase{"zeroPeriod", 20, 3, 2, 0, {17, 18, 17, 19, 17, 18, 17, 20}},
        // No levels (the low-latency set): always the boundary.
        RemovalCase{"noLevels", 6, 0, 3, 2, {3, 3, 3, 3}}),
    [](const ::testing::TestParamInfo<RemovalCase> &info) { return std::string(info.param.name); });

TEST(TrackStoreTest, KeptFramesAreSkippedAndForcedOutOnlyWhenEverythingIsKept) {
    Window w(21);
    // Entry 17 is kept: the counter's first pass fails there and the second
    // (entry 18) succeeds.
    const int kept = w.store->getFrameId(17);
    w.store->keepFrame(kept);
    EXPECT_EQ(w.store->chooseFrameToRemove(), 18);
    // The pass that failed on the kept entry counts too, so a single removal can advance the
    // counter by more than one.
    EXPECT_EQ(w.store->getRemovalCounter(), 2);
    // Removing entry 18 renumbers only the entries older than it, so the kept frame at 17 stays
    // where it was.
    EXPECT_EQ(w.store->findFrameIndex(kept), 17);

    // Every frame kept: entry a = 17 goes anyway.
    Window all(21);
    for (int i = 0; i < 21; ++i) all.store->keepFrame(all.store->getFrameId(i));
    // The id has to be read before the removal, since entry 17 names another frame afterwards.
    const int victim = all.store->getFrameId(17);
    EXPECT_EQ(all.store->chooseFrameToRemove(), 17);
    EXPECT_EQ(all.store->findFrameIndex(victim), -1);
    EXPECT_EQ(all.store->size(), 20u);

    // Released kept frames become removable again.
    Window r(21);
    for (int i = 20; i >= 0; --i) r.store->keepFrame(r.store->getFrameId(i));
    // Entry 17 has id 103, so the limit of 104 includes it among the released frames. Entry 10 has
    // id 110 and remains kept, which is why removing it is refused below.
    r.store->releaseKeptFramesBefore(r.store->getFrameId(17) + 1);
    EXPECT_TRUE(r.store->removeFrameIfFree(17));
    EXPECT_FALSE(r.store->removeFrameIfFree(10));
}

// Protection set through setProtectedFrames holds only when slamFeedback or fixedMap is on and the
// feedback mode is one of 1, 2, 5 and 6. In the other listed combinations the same entry can be
// removed although it was named as protected.
TEST(TrackStoreTest, ProtectedFramesCountOnlyUnderSlamFeedbackModes) {
    struct Case {
        bool feedback;
        bool fixedMap;
        int mode;
        bool honoured;
    };
    // The first case has a mode that would count but neither flag, and the last three have the
    // flag but a mode that does not count, so both halves of the condition are exercised
    // separately.
    const Case cases[] = {
        {false, false, 2, false}, {true, false, 1, true}, {true, false, 2, true}, {false, true, 5, true},
        {true, false, 6, true}, {true, false, 3, false}, {true, false, 4, false}, {true, false, 0, false},
    };
    for (const Case &c : cases) {
        Window w(5);
        w.parameters.slam.slamFeedback = c.feedback;
        w.parameters.slam.fixedMap = c.fixedMap;
        w.parameters.slam.slamFeedbackMode = c.mode;
        w.store->setProtectedFrames({w.store->getFrameId(3)});
        // removeFrameIfFree returns true when the entry went away, so the expectation is the
        // negation of honoured.
        EXPECT_EQ(w.store->removeFrameIfFree(3), !c.honoured)
            << c.feedback << " " << c.fixedMap << " mode " << c.mode;
    }
}

TEST(TrackStoreTest, AnEmptyEntryMakesTheOldestRemovableEntryGoFirst) {
    Window w(21);
    w.parameters.odometry.keepEmptyTrailFrames = false;
    for (int i = 0; i < 21; ++i) {
        // Entry 6 alone is left without observations. Its emptiness triggers the rule, but the
        // entry that goes is the oldest removable one, not the empty one itself.
        if (i != 6) w.store->frame(i).observations[1] = mono(1, 1);
    }
    const int oldest = w.store->getFrameId(20);
    w.store->keepFrame(oldest);
    // 20 is kept, so 19 goes; the counter is not consulted.
    EXPECT_EQ(w.store->chooseFrameToRemove(), 19);
    EXPECT_EQ(w.store->getRemovalCounter(), 0);
    // The kept frame was entry 20 and moves to 19 because its newer neighbour was removed.
    EXPECT_EQ(w.store->findFrameIndex(oldest), 19);
    // With keepEmptyTrailFrames the counter decides.
    w.parameters.odometry.keepEmptyTrailFrames = true;
    // The removal above left 20 entries, so this addition finds room and drops nothing. It brings
    // the window back to 21 entries, and the next choice is then the counter's first pass, entry
    // 17.
    w.store->addFrame(500, 500);
    EXPECT_EQ(w.store->chooseFrameToRemove(), 17);
}

TEST(TrackStoreTest, RefusesDecimationSettingsOutsideTheWindow) {
    odometry::Parameters p;
    p.odometry.cameraTrailLength = 4;
    p.odometry.trailDecimationLevels = 3;
    p.odometry.trailDecimationMargin = 2;
    // 3 + 2 = 5 exceeds the trail length of 4, so the first candidate would have a negative index.
    EXPECT_THROW(TrackStore{p}, std::invalid_argument);
    p.odometry.trailDecimationMargin = -1;
    // A negative margin is refused on its own account: 3 - 1 = 2 would fit inside the window.
    EXPECT_THROW(TrackStore{p}, std::invalid_argument);
    // A sum equal to the trail length would make entry 0 (the current pose)
    // a removal candidate.
    p.odometry.trailDecimationMargin = 1;
    EXPECT_THROW(TrackStore{p}, std::invalid_argument);
    p.odometry.trailDecimationMargin = 0;
    // 3 + 0 leaves entry 1 as the newest candidate, the closest to the current pose that is
    // accepted.
    EXPECT_NO_THROW(TrackStore{p});
}

TEST(TrackStoreTest, WindowUpkeepAndIndexErrors) {
    Window w(3);
    w.store->frame(0).observations[7] = mono(1, 2);
    w.store->frame(1).observations[7] = mono(3, 4);
    // The session's reuse of the previous frame's entry.
    w.store->dropNewestFrame();
    EXPECT_EQ(ids(*w.store), (std::vector<int>{101, 100}));
    // This is the former entry 1, which did hold track 7. dropNewestFrame removes the newest frame
    // and also clears the observations of the one that takes its place, so a caller must fill them
    // in again.
    EXPECT_TRUE(w.store->frame(0).observations.empty());
    EXPECT_EQ(w.store->getFrameTime(1), 100.0);
    // Two entries remain, so index 2 is the first one past the end. The accessors throw for it
    // instead of clamping, and for negative indices as well.
    EXPECT_THROW(w.store->getFrameId(2), std::out_of_range);
    EXPECT_THROW(w.store->getFrameTime(-1), std::out_of_range);
    EXPECT_THROW(w.store->removeFrameIfFree(5), std::out_of_range);
    EXPECT_THROW(w.store->frame(9), std::out_of_range);
}

// ------------------------------------------------------------------ lookups

TEST(TrackStoreTest, Lookups) {
    Window w(5); // times 104 (entry 0) .. 100 (entry 4)
    EXPECT_EQ(w.store->findFrameIndex(102), 2);
    EXPECT_EQ(w.store->findFrameIndex(99), -1);
    EXPECT_EQ(w.store->nearestFrameIndex(102.4), 2);
    EXPECT_EQ(w.store->nearestFrameIndex(102.5), 1); // tie: the newer entry
    // A time outside the window is matched to its nearest end, here the oldest entry.
    EXPECT_EQ(w.store->nearestFrameIndex(0), 4);

    TrackObservation withPoint = stereo(10, 20);
    // The stored point is (x/z, y/z, 1/z), not a Cartesian position. With 1/z = 0.5 the depth is
    // 2, and dividing the first two values by 0.5 gives the (0.2, -0.4, 2.0) expected from
    // findStoredPoint.
    withPoint.stereoPoint = Eigen::Vector3d(0.1, -0.2, 0.5);
    w.store->frame(1).observations[3] = mono(11, 21);
    w.store->frame(2).observations[3] = withPoint;
    w.store->frame(3).observations[3] = mono(12, 22, 1);
    EXPECT_EQ(w.store->trackAge(3), 3);
    // Track 4 is in no entry, and its age is then the number of entries in the window.
    EXPECT_EQ(w.store->trackAge(4), 5);
    EXPECT_FLOAT_EQ(w.store->trackDepth(3), -1.0f); // not in entry 0

    // Entry 0 lacks the track and is skipped; entry 1 has no point.
    std::size_t index = 99;
    int camera = -5;
    Eigen::Vector3d point;
    ASSERT_TRUE(w.store->findStoredPoint(3, index, camera, point));
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(camera, 0);
    EXPECT_TRUE(point.isApprox(Eigen::Vector3d(0.2, -0.4, 2.0)));
    // A missing entry other than 0 ends the scan.
    w.store->frame(1).observations.erase(3);
    EXPECT_FALSE(w.store->findStoredPoint(3, index, camera, point));
    // A failed search still writes the index: it names the entry at which the scan stopped, so
    // callers must look at the return value before using it.
    EXPECT_EQ(index, 1u);
    EXPECT_FALSE(w.store->findStoredPoint(3, index, camera, point, 0, 1));

    Eigen::Vector2f pixel;
    // Entry 2 still has the track, but with entries 0 and 1 both lacking it the observation does
    // not count as recent. One in entry 1 is enough, as the next lines show.
    EXPECT_FALSE(w.store->findRecentObservation(3, pixel, index, camera));
    w.store->frame(1).observations[3] = mono(11, 21, 1);
    ASSERT_TRUE(w.store->findRecentObservation(3, pixel, index, camera));
    EXPECT_EQ(pixel, Eigen::Vector2f(11, 21));
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(camera, 1);

    std::size_t first = 0, last = 0;
    Eigen::Vector2d nFirst, nLast;
    // The pair consists of the newest and the oldest observation by the same camera. Entries 1 and
    // 3 are both camera 1, and entry 2 between them, with camera 0 in slot 0, does not break the
    // pair. The pixels (11, 21) and (12, 22) come back divided by 100.
    ASSERT_TRUE(w.store->findTriangulationPair(3, first, last, camera, nFirst, nLast));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(last, 3u);
    EXPECT_EQ(camera, 1);
    EXPECT_EQ(nFirst, Eigen::Vector2d(0.11, 0.21));
    EXPECT_EQ(nLast, Eigen::Vector2d(0.12, 0.22));
    w.store->frame(0).observations[8] = mono(1, 1);
    // A single observation has no partner to triangulate with, so the search fails.
    EXPECT_FALSE(w.store->findTriangulationPair(8, first, last, camera, nFirst, nLast));

    w.store->frame(0).observations[3] = withPoint;
    EXPECT_FLOAT_EQ(w.store->trackDepth(3), 2.0f);

    std::vector<ObservationPair> all;
    w.store->allFramesForCamera(all, 1);
    ASSERT_EQ(all.size(), 5u);
    // The listing has a pair for each entry of the window whether or not anything was observed
    // there: entry 4 has no observations at all.
    EXPECT_EQ(all[4], (ObservationPair{4, 1}));
}

// ------------------------------------------------------------------ selection

TEST(TrackStoreTest, SelectionModesOneAndZero) {
    Window w(6);
    for (int i = 0; i < 5; ++i) w.store->frame(i).observations[5] = mono(i, i, 0);
    w.store->frame(1).observations[5].usedInUpdate = true;
    w.store->frame(2).observations[5].usedInUpdate = true;
    w.store->frame(4).observations[5].usedInUpdate = true;
    std::mt19937 random(1);
    std::vector<ObservationPair> pairs;
    std::size_t count = 0;

    // The return value tells the kind of listing: 2 for a plain one, 1 and 0 for the two stereo
    // forms checked further below, and -1 when nothing is left to select.
    EXPECT_EQ(w.store->selectTrackFrames(5, pairs, TrackStore::SELECT_ALL, random, false, count), 2);
    EXPECT_EQ(count, 5u);
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(pairs[4], (ObservationPair{4, 0}));

    // Unused entries only: the oldest (entry 4, used) does not serve again.
    EXPECT_EQ(w.store->selectTrackFrames(5, pairs, TrackStore::SELECT_UNUSED_AND_OLDEST, random, false, count), 2);
    EXPECT_EQ(pairs, (std::vector<ObservationPair>{{0, 0}, {3, 0}}));
    EXPECT_EQ(count, 2u);

    // Every observation used: nothing left, which is no error.
    for (int i = 0; i < 5; ++i) w.store->frame(i).observations[5].usedInUpdate = true;
    EXPECT_EQ(w.store->selectTrackFrames(5, pairs, TrackStore::SELECT_UNUSED_AND_OLDEST, random, false, count), -1);
    EXPECT_TRUE(pairs.empty());
    EXPECT_EQ(count, 0u);
    // Puts back the state with entries 0 and 3 unused. SELECT_ALL below ignores the flags, so only
    // the gap made next decides what it lists.
    for (int i : {0, 3}) w.store->frame(i).observations[5].usedInUpdate = false;

    // A gap ends the scan unless late stereo matches are allowed.
    w.store->frame(3).observations.erase(5);
    w.store->selectTrackFrames(5, pairs, TrackStore::SELECT_ALL, random, false, count);
    EXPECT_EQ(count, 3u);
    w.parameters.tracker.allowLateStereoMatch = true;
    w.store->selectTrackFrames(5, pairs, TrackStore::SELECT_ALL, random, false, count);
    EXPECT_EQ(pairs, (std::vector<ObservationPair>{{0, 0}, {1, 0}, {2, 0}, {4, 0}}));

    // Not observed in entry 0: nothing to select.
    w.store->frame(0).observations.erase(5);
    w.parameters.tracker.allowLateStereoMatch = false;
    // A track the newest entry does not have is an error of the caller and throws, unlike the
    // fully used track above, which returns -1.
    EXPECT_THROW(w.store->selectTrackFrames(5, pairs, TrackStore::SELECT_ALL, random, false, count),
        std::out_of_range);
}

TEST(TrackStoreTest, ALongUnusedRunIsThinnedEvenlyKeepingItsEnds) {
    // The tracker's error drifts along a track, so a long run of unused
    // observations holds little more than a few of them spread over it: the
    // update takes minTrackFrames, always with the run's newest and oldest
    // (its parallax), and the rest is consumed with them.
    struct Case {
        int run;
        int minTrackFrames;
        std::vector<int> entries;
    };
    // Pick k of m from a run of n is entry k(n - 1)/(m - 1), rounded. For n = 6 and m = 4 the step
    // is 5/3, so 0, 1.67, 3.33 and 5 become 0, 2, 3 and 5. A run no longer than m is taken whole,
    // and so is one with m of 1 or 0, where a run cannot keep both ends and the divisor would be 0
    // or negative.
    const std::vector<Case> cases = {
        {10, 4, {0, 3, 6, 9}},
        {6, 4, {0, 2, 3, 5}},
        {9, 5, {0, 2, 4, 6, 8}},
        {7, 2, {0, 6}},
        {4, 4, {0, 1, 2, 3}},
        {3, 4, {0, 1, 2}},
        {5, 1, {0, 1, 2, 3, 4}},
        {5, 0, {0, 1, 2, 3, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.run << " unused, minTrackFrames " << c.minTrackFrames);
        // Twelve entries hold the longest run of 10 plus the two used observations behind it.
        Window w(12);
        w.parameters.odometry.minTrackFrames = c.minTrackFrames;
        for (int i = 0; i < c.run; ++i) w.store->frame(i).observations[5] = mono(i, i, 0);
        // Older observations that served an earlier update stay out.
        for (int i = c.run; i < c.run + 2; ++i) {
            w.store->frame(i).observations[5] = mono(i, i, 0);
            w.store->frame(i).observations[5].usedInUpdate = true;
        }
        std::mt19937 random(1);
        std::vector<ObservationPair> pairs;
        std::size_t count = 0;
        ASSERT_EQ(w.store->selectTrackFrames(5, pairs, TrackStore::SELECT_UNUSED_AND_OLDEST, random, false, count), 2);
        std::vector<int> entries;
        for (const ObservationPair &pair : pairs) entries.push_back(pair.frame);
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(count, c.entries.size());

        // Applied, the whole run is used: the next update has nothing of it.
        w.store->flagObservationsUsed(5, pairs, TrackStore::SELECT_UNUSED_AND_OLDEST);
        // Flagging in this mode reaches past the listed pairs to the entries that thinning left
        // out. If those stayed unused, a second update would take the same run's observations
        // again.
        EXPECT_EQ(w.store->selectTrackFrames(5, pairs, TrackStore::SELECT_UNUSED_AND_OLDEST, random, false, count), -1);
    }
}

TEST(TrackStoreTest, RandomSelectionHoldsEntryZeroSortedAndTheFraction) {
    Window w(6);
    for (int i = 0; i < 6; ++i) w.store->frame(i).observations[5] = mono(i, i);
    w.store->frame(2).observations[5].usedInUpdate = true;
    w.store->frame(5).observations[5].usedInUpdate = true;
    // Unused: 0, 1, 3, 4; 0.75 of four is three.
    std::vector<ObservationPair> pairs;
    std::size_t count = 0;
    // Collects the distinct selections over 40 seeds. Entry 0 is fixed and two of the entries 1, 3
    // and 4 join it, which makes exactly three possible subsets.
    std::vector<std::vector<std::int64_t>> seen;
    for (std::uint32_t seed = 0; seed < 40; ++seed) {
        std::mt19937 random(seed);
        EXPECT_EQ(w.store->selectTrackFrames(5, pairs, TrackStore::SELECT_RANDOM, random, false, count), 2);
        ASSERT_EQ(count, 3u);
        std::vector<std::int64_t> entries;
        for (const ObservationPair &p : pairs) entries.push_back(p.frame);
        EXPECT_EQ(entries.front(), 0);
        EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
        for (std::int64_t e : entries) EXPECT_TRUE(e == 0 || e == 1 || e == 3 || e == 4);
        if (std::find(seen.begin(), seen.end(), entries) == seen.end()) seen.push_back(entries);
    }
    // Different seeds reach each of the three subsets with entry 0.
    EXPECT_EQ(seen.size(), 3u);

    // The draws themselves: candidate r mod (remaining), its place taken by
    // the last candidate.
    std::mt19937 random(7);
    // Starts from the same seed as the generator passed to the store, so the hand-written draws
    // below see the same numbers. The match also needs the store to take one raw value per draw; a
    // standard distribution could consume them differently between library implementations.
    std::mt19937 replay(7);
    std::vector<std::int64_t> candidates = {0, 1, 3, 4};
    std::vector<std::int64_t> drawn;
    for (int d = 0; d < 3; ++d) {
        const std::size_t pick = std::uint32_t(replay()) % candidates.size();
        drawn.push_back(candidates[pick]);
        candidates[pick] = candidates.back();
        candidates.pop_back();
    }
    // When entry 0 was not drawn it replaces the first draw, not the last. Draws of 3, 4, 1 become
    // 0, 4, 1 and sort to 0, 1, 4.
    if (std::find(drawn.begin(), drawn.end(), 0) == drawn.end()) drawn[0] = 0;
    std::sort(drawn.begin(), drawn.end());
    w.store->selectTrackFrames(5, pairs, TrackStore::SELECT_RANDOM, random, false, count);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(pairs[k].frame, drawn[k]);

    // A fraction above 1 takes every candidate; a tiny one still one entry.
    w.parameters.odometry.randomFrameFraction = 3.0;
    // The size is kept between one and the number of unused candidates: 3.0 x 4 = 12 is cut to 4,
    // while 0.01 x 4 rounds to 0 and is raised to 1, which leaves entry 0 alone.
    w.store->selectTrackFrames(5, pairs, TrackStore::SELECT_RANDOM, random, false, count);
    EXPECT_EQ(count, 4u);
    w.parameters.odometry.randomFrameFraction = 0.01;
    w.store->selectTrackFrames(5, pairs, TrackStore::SELECT_RANDOM, random, false, count);
    EXPECT_EQ(pairs, (std::vector<ObservationPair>{{0, 0}}));
}

TEST(TrackStoreTest, StereoListings) {
    Window w(4);
    for (int i = 0; i < 3; ++i) w.store->frame(i).observations[9] = stereo(50 + i, 60);
    std::mt19937 random(3);
    std::vector<ObservationPair> pairs;
    std::size_t count = 0;

    // All stereo: first-camera observations, then second-camera ones.
    EXPECT_EQ(w.store->selectTrackFrames(9, pairs, TrackStore::SELECT_ALL, random, true, count), 1);
    // Count is in entries, not pairs: three stereo entries yield six pairs.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(pairs, (std::vector<ObservationPair>{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}));
    // Without the stereo flag, or with one mono entry, a plain listing.
    EXPECT_EQ(w.store->selectTrackFrames(9, pairs, TrackStore::SELECT_ALL, random, false, count), 2);
    EXPECT_EQ(pairs.size(), 3u);
    w.store->frame(1).observations[9] = mono(51, 60);
    EXPECT_EQ(w.store->selectTrackFrames(9, pairs, TrackStore::SELECT_ALL, random, true, count), 2);
    EXPECT_EQ(pairs, (std::vector<ObservationPair>{{0, 0}, {1, 0}, {2, 0}}));

    // Per-slot listing with late stereo matches: (entry, slot), count of
    // stereo entries, result 0; gaps are skipped.
    w.parameters.tracker.allowLateStereoMatch = true;
    w.store->frame(3).observations[9] = stereo(1, 1);
    w.store->frame(2).observations.erase(9);
    EXPECT_EQ(w.store->selectTrackFrames(9, pairs, TrackStore::SELECT_ALL, random, true, count), 0);
    // Entries 0 and 3 are stereo and entry 1 is mono, so entry 1 appears for slot 0 only and is
    // not counted. The number of pairs, five, can therefore not be derived from the count.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(pairs, (std::vector<ObservationPair>{{0, 0}, {1, 0}, {3, 0}, {0, 1}, {3, 1}}));
}

TEST(TrackStoreDeathTest, UnknownSelectionModeIsFatal) {
    Window w(2);
    w.store->frame(0).observations[1] = mono(1, 1);
    std::mt19937 random(1);
    std::vector<ObservationPair> pairs;
    std::size_t count = 0;
    // The failure ends the process, so it is observed in a child process through EXPECT_DEATH,
    // which matches the message on the child's error output. The suite name ends in DeathTest so
    // that googletest runs it before the ordinary suites.
    EXPECT_DEATH(w.store->selectTrackFrames(1, pairs, 3, random, false, count), "Velmora ERROR");
    EXPECT_DEATH(w.store->trackMotionScore(1, 0.5f, -1), "Velmora ERROR");
}

TEST(TrackStoreTest, MeasurementsStereoPointsAndUsedFlags) {
    Window w(3);
    TrackObservation o = stereo(30, 40);
    o.camera[1].normalizedVelocity = Eigen::Vector2d(0.5, -0.5);
    o.hasStereoPoint = true;
    o.stereoPoint = Eigen::Vector3d(0.1, 0.2, 0.25);
    // The Jacobian and the covariance get different values so that a mix-up of the two in the
    // copied records would be noticed.
    o.stereoPointJacobian.setConstant(2.0);
    o.stereoPointCovariance = Eigen::Matrix3d::Identity() * 3;
    w.store->frame(0).observations[4] = o;
    w.store->frame(1).observations[4] = mono(31, 41);
    // The order is deliberately neither by entry nor by slot. Results must follow the pairs, two
    // measurement values for each, with pair k at positions 2k and 2k + 1.
    const std::vector<ObservationPair> pairs = {{0, 1}, {1, 0}, {0, 0}};

    std::vector<Eigen::Vector2d> normalized, velocities;
    Eigen::VectorXd measurement;
    w.store->collectTrackMeasurements(4, pairs, normalized, velocities, measurement);
    ASSERT_EQ(measurement.size(), 6);
    EXPECT_EQ(measurement.head<2>(), Eigen::Vector2d(0.1, 0.4));  // slot 1 of entry 0
    EXPECT_EQ(measurement.segment<2>(2), Eigen::Vector2d(0.31, 0.41));
    EXPECT_EQ(velocities[0], Eigen::Vector2d(0.5, -0.5));
    EXPECT_EQ(normalized[2], Eigen::Vector2d(0.3, 0.4));

    std::vector<odometry::CameraPoseRecord> records(3);
    // Returns true only if each pair found a stereo point. Entry 1 is mono, so the result is
    // false, yet the other records are filled in all the same.
    EXPECT_FALSE(w.store->attachStereoPoints(4, pairs, records));
    // Record 0 belongs to slot 1 of entry 0. The point is a property of the entry, so a pair for
    // either slot receives it.
    EXPECT_TRUE(records[0].hasStereoPoint);
    EXPECT_FALSE(records[1].hasStereoPoint);
    EXPECT_TRUE(records[2].hasStereoPoint);
    EXPECT_EQ(records[2].stereoPoint, o.stereoPoint);
    EXPECT_EQ(records[2].stereoPointJacobian, o.stereoPointJacobian);
    EXPECT_EQ(records[2].stereoPointCovariance, o.stereoPointCovariance);
    EXPECT_TRUE(w.store->attachStereoPoints(4, {{0, 0}}, records));
    std::vector<odometry::CameraPoseRecord> tooFew(2);
    // Records run parallel to the pairs, and two records for three pairs are refused with an
    // exception.
    EXPECT_THROW(w.store->attachStereoPoints(4, pairs, tooFew), std::out_of_range);
    // A pair naming an entry without the track.
    EXPECT_THROW(w.store->collectTrackMeasurements(4, {{2, 0}}, normalized, velocities, measurement),
        std::out_of_range);

    // What gets flagged depends on the mode: SELECT_ALL flags nothing, SELECT_RANDOM flags the
    // listed pairs, and SELECT_UNUSED_AND_OLDEST flags the track's observations even with an empty
    // list, as the last lines show.
    w.store->flagObservationsUsed(4, {{1, 0}}, TrackStore::SELECT_ALL);
    EXPECT_FALSE(w.store->frame(1).observations[4].usedInUpdate);
    w.store->flagObservationsUsed(4, {{1, 0}}, TrackStore::SELECT_RANDOM);
    EXPECT_TRUE(w.store->frame(1).observations[4].usedInUpdate);
    EXPECT_FALSE(w.store->frame(0).observations[4].usedInUpdate);
    w.store->flagObservationsUsed(4, {}, TrackStore::SELECT_UNUSED_AND_OLDEST);
    EXPECT_TRUE(w.store->frame(0).observations[4].usedInUpdate);
}

TEST(TrackStoreTest, MotionScore) {
    Window w(4);
    w.store->frame(0).observations[2] = mono(10, 10);
    w.store->frame(1).observations[2] = mono(13, 6);
    w.store->frame(2).observations[2] = mono(20, 20);
    // All: the first two entries, |3| + |4|.
    EXPECT_FLOAT_EQ(w.store->trackMotionScore(2, 0.5f, TrackStore::SELECT_ALL), 7.0f);
    // A used observation is skipped but becomes the previous one.
    w.store->frame(0).observations[2].usedInUpdate = true;
    // Entry 1 is the first unused one and is compared with entry 0: 3 + 4 = 7. The walk ends with
    // that pair, otherwise entry 2 would add another 21.
    EXPECT_FLOAT_EQ(w.store->trackMotionScore(2, 0.5f, TrackStore::SELECT_UNUSED_AND_OLDEST), 7.0f);
    w.store->frame(1).observations[2].usedInUpdate = true;
    // Mode 0: the oldest entry is evaluated even when used, against entry 1.
    w.store->frame(2).observations[2].usedInUpdate = true;
    // With the three observations used, entry 2 is compared with entry 1: |20 - 13| + |20 - 6| =
    // 21.
    EXPECT_FLOAT_EQ(w.store->trackMotionScore(2, 0.5f, TrackStore::SELECT_UNUSED_AND_OLDEST), 21.0f);
    // Mode 2: round(fraction x evaluated), here nothing unused.
    EXPECT_FLOAT_EQ(w.store->trackMotionScore(2, 0.5f, TrackStore::SELECT_RANDOM), 0.0f);
    for (int i = 0; i < 3; ++i) w.store->frame(i).observations[2].usedInUpdate = false;
    // Two evaluated before the pair ends the walk: round(0.75 x 2).
    EXPECT_FLOAT_EQ(w.store->trackMotionScore(2, 0.5f, TrackStore::SELECT_RANDOM), 2.0f);
    // Different cameras do not make a pair; the one-camera weight applies
    // with late stereo matches.
    w.store->frame(1).observations[2] = mono(13, 6, 1);
    EXPECT_FLOAT_EQ(w.store->trackMotionScore(2, 0.5f, TrackStore::SELECT_ALL), 0.0f);
    w.parameters.tracker.allowLateStereoMatch = true;
    w.store->frame(1).observations.erase(2);
    // With entry 1 gone, late matches let the scan pass the gap and pair entries 0 and 2: 10 + 10
    // = 20 pixels, halved by the weight argument. Without late matches the weight is not applied,
    // as the first score of 7 shows.
    EXPECT_FLOAT_EQ(w.store->trackMotionScore(2, 0.5f, TrackStore::SELECT_ALL), 0.5f * 20.0f);
}

// ------------------------------------------------------------------ intake support

TEST(TrackStoreTest, VelocitiesAndRollingShutterCorrection) {
    for (const bool correction : {false, true}) {
        Window w(3); // times 102, 101, 100
        w.parameters.odometry.rollingShutterCorrection = correction;
        TrackObservation o0 = stereo(0, 0), o1 = stereo(0, 0), o2 = mono(0, 0);
        // Only the raw values are set apart; normalized stays at (0, 0). Velocities must therefore
        // come from the raw values, and an uncorrected run must leave normalized at zero.
        o0.camera[0].rawNormalized = Eigen::Vector2d(0.30, 0.10);
        o1.camera[0].rawNormalized = Eigen::Vector2d(0.20, 0.14);
        o2.camera[0].rawNormalized = Eigen::Vector2d(0.05, 0.20);
        o0.camera[1].rawNormalized = Eigen::Vector2d(0.25, 0.10);
        o1.camera[1].rawNormalized = Eigen::Vector2d(0.15, 0.14);
        // The fractions say how far into the readout the pixel's row was exposed. Slot 1 keeps
        // equal fractions in both entries, so its interval remains exactly one second with or
        // without the correction.
        o0.camera[0].rollingShutterFraction = 0.8;
        o1.camera[0].rollingShutterFraction = 0.2;
        o2.camera[0].rollingShutterFraction = 0.5;
        w.store->frame(0).observations[1] = o0;
        w.store->frame(1).observations[1] = o1;
        w.store->frame(2).observations[1] = o2;
        const double readout = 0.5;
        w.store->updateObservationVelocities(1, readout);

        const TrackObservation &a = w.store->frame(0).observations[1];
        const TrackObservation &b = w.store->frame(1).observations[1];
        // Intervals between readouts of the pixel rows.
        const double dt01 = correction ? 1.0 + 0.6 * readout : 1.0;
        const double dt02 = correction ? 2.0 + 0.3 * readout : 2.0;
        EXPECT_TRUE(a.camera[0].normalizedVelocity.isApprox(Eigen::Vector2d(0.10, -0.04) / dt01));
        // Entry 1's velocity spans its two neighbours, entry 0 minus entry 2: (0.30 - 0.05, 0.10 -
        // 0.20) over 2 + (0.8 - 0.5) x 0.5 = 2.15.
        EXPECT_TRUE(b.camera[0].normalizedVelocity.isApprox(Eigen::Vector2d(0.25, -0.10) / dt02));
        // Slot 1 of entry 2 is empty (-1, -1): entry 1's velocity is taken
        // against it like any other.
        const double dt01b = 1.0;
        EXPECT_TRUE(a.camera[1].normalizedVelocity.isApprox(Eigen::Vector2d(0.10, -0.04) / dt01b));
        if (correction) {
            // The correction moves a point to where it would be at the middle of the readout.
            // Entry 0 was read 0.3 of the readout after the middle and goes back along its
            // velocity; entry 1 was read as much before it and goes forward.
            EXPECT_TRUE(a.camera[0].normalized.isApprox(
                o0.camera[0].rawNormalized - 0.3 * readout * a.camera[0].normalizedVelocity));
            EXPECT_TRUE(b.camera[0].normalized.isApprox(
                o1.camera[0].rawNormalized + 0.3 * readout * b.camera[0].normalizedVelocity));
        } else {
            EXPECT_EQ(a.camera[0].normalized, o0.camera[0].normalized);
        }
        // Entry 2 is never corrected.
        EXPECT_EQ(w.store->frame(2).observations[1].camera[0].normalized, o2.camera[0].normalized);
    }

    // Entry 1 not older than entry 0: nothing changes.
    Window same(2);
    // Equal times would make the interval zero and the velocity a division by it, so the update
    // must leave the observations untouched.
    same.store->frame(1).time = same.store->frame(0).time;
    same.store->frame(0).observations[1] = mono(10, 10);
    same.store->frame(1).observations[1] = mono(0, 0);
    same.store->updateObservationVelocities(1, 0.0);
    EXPECT_EQ(same.store->frame(0).observations[1].camera[0].normalizedVelocity, Eigen::Vector2d::Zero());
}

TEST(TrackStoreTest, PruningKeepsOnlyTracksOfTheNewestEntry) {
    odometry::Parameters parameters;
    parameters.odometry.extraStateVectorCount = 3;
    TrackStore store(parameters);
    for (int k = 0; k < 5; ++k) store.addFrame(k, k);
    store.frame(0).observations[1] = mono(1, 1);
    store.frame(0).observations[2] = mono(1, 1);
    store.frame(1).observations[1] = mono(1, 1);
    store.frame(1).observations[3] = mono(1, 1);
    store.frame(2).observations[3] = mono(1, 1); // becomes empty
    store.frame(3).observations[1] = mono(1, 1); // older than an empty entry
    store.frame(4).observations[2] = mono(1, 1);
    // Track 3 is missing from the newest entry and track 2 is in it, so pruning has to free one
    // slot and keep the other.
    EXPECT_EQ(store.slotTable().assign(3), 0);
    EXPECT_EQ(store.slotTable().assign(2), 1);
    store.pruneObservations();

    EXPECT_EQ(store.frame(0).observations.size(), 2u);
    EXPECT_EQ(store.frame(1).observations.size(), 1u);
    EXPECT_TRUE(store.frame(1).observations.contains(1));
    EXPECT_TRUE(store.frame(2).observations.empty());
    // Track 1 is in the newest entry, yet this observation goes: once pruning empties an entry,
    // the older ones are emptied as well, because the track no longer reaches them without a gap.
    EXPECT_TRUE(store.frame(3).observations.empty());
    EXPECT_TRUE(store.frame(4).observations.empty());
    EXPECT_EQ(store.slotTable()[0], -1);
    // Track 2 stays in slot 1 although slot 0 has become free. Pruning does not compact the table,
    // so a slot number remains valid while its track lives.
    EXPECT_EQ(store.slotTable()[1], 2);

    std::map<std::int32_t, std::vector<tracker::Feature::Point>> histories;
    store.frame(1).observations[1] = mono(5, 6);
    store.collectTrackHistories(histories);
    ASSERT_EQ(histories.size(), 2u);
    ASSERT_EQ(histories[1].size(), 2u);
    // Each history runs from the newest entry to the oldest, so the pixel just written to entry 1
    // comes second.
    EXPECT_EQ(histories[1][1].x, 5.0f);
    EXPECT_EQ(histories[2].size(), 1u);
}

// Pruning looks track ids up in the newest entry; whatever ids the tracker
// hands out (close together, far apart, negative, at the ends of the int
// range), the older entries keep exactly the ids the newest one has.
TEST(TrackStoreTest, PruningMatchesTheNewestIdsWhateverTheirRange) {
    constexpr int lowest = std::numeric_limits<int>::min();
    constexpr int highest = std::numeric_limits<int>::max();
    struct Case {
        const char *name;
        std::vector<int> newest;
        std::vector<int> older;
    };
    // The cases cover ids packed closely enough for a lookup by offset as well as ids spread too
    // far for it. In the range ends case highest minus lowest does not fit in an int, so a span
    // computed in that type would overflow.
    const std::vector<Case> cases = {
        {"consecutive", {10, 11, 12, 14}, {9, 10, 12, 13, 14, 15, 400}},
        {"far apart", {3, 5000000, 90000000}, {3, 4, 5000000, 5000001, 90000000, 2}},
        {"negative", {-7, -3, 0, 2}, {-8, -7, -4, -3, 0, 1, 2, 3}},
        {"range ends", {lowest, highest, 0}, {lowest, lowest + 1, highest - 1, highest, 0, 1}},
        {"one id", {42}, {41, 42, 43}},
        {"newest empty", {}, {1, 2, 3}},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.extraStateVectorCount = 2;
        TrackStore store(parameters);
        for (int k = 0; k < 3; ++k) store.addFrame(k, k);
        for (int id : c.newest) store.frame(0).observations[id] = mono(1, 1);
        for (int id : c.older) {
            store.frame(1).observations[id] = mono(2, 2);
            store.frame(2).observations[id] = mono(3, 3);
        }
        // The first older id is kept in some cases and pruned in others (3 is kept in the second
        // case, 9 goes in the first), so both outcomes for the slot are covered.
        const int slotted = c.older.front();
        ASSERT_EQ(store.slotTable().assign(slotted), 0);
        store.pruneObservations();

        std::vector<int> kept;
        for (int id : c.older) {
            if (std::find(c.newest.begin(), c.newest.end(), id) != c.newest.end()) kept.push_back(id);
        }
        EXPECT_EQ(store.frame(0).observations.size(), c.newest.size()) << c.name;
        for (std::size_t entry = 1; entry < 3; ++entry) {
            std::vector<int> actual;
            for (const auto &observation : store.frame(entry).observations) actual.push_back(observation.first);
            // The order in which the container yields its ids is not part of the check, so both
            // lists are sorted before they are compared.
            std::sort(actual.begin(), actual.end());
            std::vector<int> expected = kept;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(actual, expected) << c.name << ", entry " << entry;
        }
        const bool slotKept = std::find(c.newest.begin(), c.newest.end(), slotted) != c.newest.end();
        EXPECT_EQ(store.slotTable()[0], slotKept ? slotted : -1) << c.name;
    }
}

TEST(TrackSlotTableTest, AssignMapAndClear) {
    odometry::TrackSlotTable table(3);
    EXPECT_EQ(table.assign(10), 0);
    EXPECT_EQ(table.assign(11), 1);
    // A track assigned twice occupies two slots, so callers have to make sure it has none yet.
    EXPECT_EQ(table.assign(10), 2); // no duplicate check
    EXPECT_EQ(table.assign(12), -1);
    std::map<int, int> map;
    map[99] = 1;
    table.slotMap(map);
    // slotMap discards what the map held before, hence 99 is gone, and for a track in two slots
    // the later one wins: 10 maps to 2.
    EXPECT_EQ(map, (std::map<int, int>{{10, 2}, {11, 1}}));

    odometry::TrackSlotTable partial(4);
    partial.assign(5);
    partial.slotMap(map);
    // Free slots hold -1 and are entered in the map like tracks. Slots 1 to 3 all write key -1,
    // and the last of them, 3, remains.
    EXPECT_EQ(map, (std::map<int, int>{{5, 0}, {-1, 3}}));
    partial.clear();
    EXPECT_EQ(partial[0], -1);
    EXPECT_THROW(partial[4], std::out_of_range);
    EXPECT_EQ(odometry::TrackSlotTable(0).assign(1), -1);
}

} // namespace

} // namespace test_track_store
