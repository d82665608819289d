// Map search against brute force on random maps (neighbours, second-neighbour
// map points, next and nearest key frames), and the consistency check's
// verdicts on maps that map operations leave broken.

#include "slam/map/map_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace test_map_search {

namespace {

using slam::Map;
using slam::MapSearch;

// A consistent map: a chain of stored key frames with gaps in their ids, a
// pending key frame, map points seen by key frames near each other in the
// chain, and point clouds on some key frames. `lists` mirrors every key
// frame's map-point list as built.
struct RandomMap {
    // Owned through a pointer, so references into the map stay good when the struct is returned by
    // value.
    std::unique_ptr<Map> map = Map::create();
    // Keyed in ascending id order, the pending key frame included, and each list keeps the order
    // in which observations were added. The brute-force results take their order from both.
    std::map<int, std::vector<int>> lists;
    // Strictly ascending, so front() is the oldest key frame and back() the newest one.
    std::vector<int> stored;
    // Stays -1 until randomMap sets it to the last stored id plus one, which makes it larger than
    // any stored id.
    int pending = -1;
};

// Everything is drawn from one generator, so adding, removing or moving a draw changes all that
// follows it for the same seed.
RandomMap randomMap(unsigned seed) {
    std::mt19937 random(seed);
    // Gives 0 to count - 1, so count must be positive. draw(10) is at most 9, which puts the
    // number of stored key frames between 25 and 34.
    const auto draw = [&](int count) { return int(random() % unsigned(count)); };
    RandomMap out;
    Map &map = *out.map;
    const int keyFrameCount = 25 + draw(10);
    const int pointCount = 400;
    for (int p = 0; p < pointCount; ++p) map.addMapPoint(p);

    int id = 0;
    // The pose is drawn before the early return, so key frames without a cloud are posed too. The
    // turn is about the z axis only, between 0 and 6.27 radians.
    const auto addClouds = [&](slam::KeyFrame &keyFrame) {
        keyFrame.pose = util::SE3(Eigen::Vector3d(draw(20), draw(20), draw(3)),
            Eigen::Quaterniond(Eigen::AngleAxisd(draw(628) / 100.0, Eigen::Vector3d::UnitZ())));
        // About one key frame in three stays without a cloud, which gives the nearest-key-frame
        // search candidates it has to skip.
        if (draw(3) == 0) return;
        keyFrame.pointCloud = std::make_shared<util::PointCloud>();
        keyFrame.pointCloud->centroid = Eigen::Vector3f(draw(40) / 10.0f, draw(40) / 10.0f, draw(40) / 10.0f);
    };
    // Makes 30 draws from the ids centre - 30 to centre + 29, clamped to the existing map points.
    // With centre 0, a draw of 12 gives -18 and lands on map point 0.
    const auto observeNear = [&](int k, int centre) {
        std::set<int> seen;
        for (int i = 0; i < 30; ++i) {
            const int p = std::clamp(centre + draw(60) - 30, 0, pointCount - 1);
            // A map point must be observed only once per key frame here: a repeated observation
            // makes the consistency check end the process, as the case observationAddedTwice
            // shows.
            if (!seen.insert(p).second) continue;
            map.addObservation(k, p);
            out.lists[k].push_back(p);
        }
    };
    for (int i = 0; i < keyFrameCount; ++i) {
        // Ids grow by 1 to 3, so some ids between stored key frames belong to none.
        id += 1 + draw(3);
        slam::KeyFrame &keyFrame = map.addKeyFrame(id);
        // Times rise with the ids, because the check refuses a key frame whose previous one is
        // later.
        keyFrame.time = id;
        out.lists[id];
        // Only the first key frame may lack a previous one. Any later one has to point at the
        // newest stored before it, or the check finds a second chain or a gap.
        if (!out.stored.empty()) map.setPreviousKeyFrame(id, out.stored.back());
        addClouds(keyFrame);
        // Spreads the centres evenly over the map points. With 25 key frames they lie 16 ids
        // apart, so windows of 60 ids overlap by 12 for key frames three apart and not at all for
        // four apart. That gives both neighbours and strangers.
        observeNear(id, i * pointCount / keyFrameCount);
        out.stored.push_back(id);
    }
    out.pending = id + 1;
    slam::KeyFrame &pending = map.beginKeyFrame(out.pending);
    pending.time = out.pending;
    map.setPreviousKeyFrame(out.pending, out.stored.back());
    addClouds(pending);
    out.lists[out.pending];
    // Centre 360 covers ids 330 to 389, which the last stored key frames also draw from, so the
    // pending key frame can be a neighbour in both directions.
    observeNear(out.pending, pointCount - 40);
    // Map points 400 to 409 are pending and seen by the pending key frame alone, so they never
    // count as shared with a stored one.
    for (int p = pointCount; p < pointCount + 10; ++p) {
        map.addPendingMapPoint(p);
        map.addObservation(out.pending, p);
        out.lists[out.pending].push_back(p);
    }
    return out;
}

// Neighbours by brute force: every other key frame's count of listed entries
// it also lists.
std::vector<int> bruteNeighbors(const RandomMap &random, int k, int minShared) {
    std::vector<int> neighbors;
    for (const auto &[other, list] : random.lists) {
        if (other == k) continue;
        int shared = 0;
        // The comparison turns the count into 0 or 1 for each entry of k's list. A repeat in k's
        // own list therefore counts again, while a repeat in the other list does not.
        for (int p : random.lists.at(k)) shared += std::count(list.begin(), list.end(), p) > 0;
        // The first condition makes a threshold of 0 behave like 1: key frames that share nothing
        // are never neighbours.
        if (shared > 0 && shared >= minShared) neighbors.push_back(other);
    }
    return neighbors;
}

// Lists each map point once, at its first appearance over the neighbours in id order. Neighbours
// listing 3 4 and 4 5 give 3 4 5. With includeOwn false, k's own points are marked as reported
// beforehand; with true they still appear only if a neighbour lists them.
std::vector<int> bruteSecondNeighbors(const RandomMap &random, int k, bool includeOwn, int minShared) {
    std::set<int> reported;
    if (!includeOwn) reported.insert(random.lists.at(k).begin(), random.lists.at(k).end());
    std::vector<int> out;
    for (int neighbor : bruteNeighbors(random, k, minShared)) {
        // The pending key frame counts as a neighbour but passes on no map points.
        if (neighbor == random.pending) continue;
        for (int p : random.lists.at(neighbor)) {
            if (reported.insert(p).second) out.push_back(p);
        }
    }
    return out;
}

// Keeps the ids in the order of the callbacks, so comparing the vectors also checks the order in
// which a search reports.
std::vector<int> collect(const std::function<void(const std::function<void(int)> &)> &search) {
    std::vector<int> out;
    search([&](int id) { out.push_back(id); });
    return out;
}

TEST(MapSearch, NeighborsAndSecondNeighborsMatchBruteForce) {
    auto search = MapSearch::create();
    for (unsigned seed = 1; seed <= 4; ++seed) {
        const RandomMap random = randomMap(seed);
        const Map &map = *random.map;
        // A broken map would end the process here, so the comparisons below run only on maps that
        // satisfy the check.
        search->fullConsistencyCheck(map);
        for (const auto &[k, list] : random.lists) {
            // The keys include the pending key frame, so the lookup has to admit it as well.
            const slam::KeyFrame &keyFrame = map.getKeyFrame(k, true);
            // 0 and 1 must give the same neighbours; 12 leaves only key frames with a large
            // overlap.
            for (int minShared : {0, 1, 3, 12}) {
                SCOPED_TRACE(testing::Message() << "seed " << seed << " key frame " << k << " min " << minShared);
                EXPECT_EQ(collect([&](const auto &callback) {
                    search->findNeighborKeyFrames(map, keyFrame, callback, minShared);
                }),
                    bruteNeighbors(random, k, minShared));
                for (bool includeOwn : {false, true}) {
                    EXPECT_EQ(collect([&](const auto &callback) {
                        search->findSecondNeighborMapPoints(map, keyFrame, callback, includeOwn, minShared);
                    }),
                        bruteSecondNeighbors(random, k, includeOwn, minShared))
                        << includeOwn;
                }
            }
        }
    }
}

TEST(MapSearch, RepeatedListEntriesCountTwice) {
    auto map = Map::create();
    auto search = MapSearch::create();
    map->addKeyFrame(1);
    map->addKeyFrame(2);
    map->addMapPoint(5);
    map->addObservation(1, 5);
    map->addObservation(1, 5);
    map->addObservation(2, 5);
    const auto neighbors = [&](int minShared) {
        return collect([&](const auto &callback) {
            search->findNeighborKeyFrames(*map, map->getKeyFrame(1, false), callback, minShared);
        });
    };
    // Key frame 1 lists map point 5 twice and key frame 2 lists it once. Both entries of key frame
    // 1 find a match, so the count is 2, which meets a threshold of 2 and misses 3.
    EXPECT_EQ(neighbors(2), std::vector<int>{2});
    EXPECT_TRUE(neighbors(3).empty());
    // A key frame without map points has no neighbours at any threshold.
    map->addKeyFrame(3);
    EXPECT_TRUE(collect([&](const auto &callback) {
        search->findNeighborKeyFrames(*map, map->getKeyFrame(3, false), callback, 0);
    }).empty());
    EXPECT_TRUE(collect([&](const auto &callback) {
        search->findSecondNeighborMapPoints(*map, map->getKeyFrame(3, false), callback, true, 0);
    }).empty());
    // The null pointer becomes an empty std::function, which throws once called. Threshold 1
    // matters: key frame 2 qualifies, so there is something to report.
    EXPECT_THROW(search->findNeighborKeyFrames(*map, map->getKeyFrame(1, false), nullptr, 1), std::bad_function_call);
}

TEST(MapSearch, NextKeyFramesMatchBruteForce) {
    auto search = MapSearch::create();
    const RandomMap random = randomMap(7);
    const Map &map = *random.map;
    // Belongs to no map and has only its id set, so the search may rely on nothing but the id.
    slam::KeyFrame unstored;
    // The first id leaves all but one key frame to find, the newest and the pending one leave
    // none, and -3 leaves all. The second falls behind the sixth key frame, into a gap or onto the
    // next stored id.
    for (int id : {random.stored.front(), random.stored[5] + 1, random.stored.back(), random.pending, -3}) {
        unstored.id = id;
        for (std::size_t maxCount : {std::size_t(0), std::size_t(1), std::size_t(4), std::size_t(100)}) {
            std::vector<const slam::KeyFrame *> expected;
            for (int stored : random.stored) {
                // Strictly greater, in ascending order, cut at maxCount. The pending key frame is
                // not in `stored` and so is never expected. A maximum of 100 exceeds the at most
                // 34 stored key frames and cuts nothing.
                if (stored > id && expected.size() < maxCount) expected.push_back(&map.getKeyFrame(stored, false));
            }
            EXPECT_EQ(search->findNextKeyFrames(map, unstored, maxCount), expected) << id << " " << maxCount;
        }
    }
    // The id is still -3 from the last round, so the result is empty because the map is, not
    // because of the id.
    EXPECT_TRUE(search->findNextKeyFrames(*Map::create(), unstored, 5).empty());
}

TEST(MapSearch, NearestKeyFrameMatchesBruteForce) {
    auto search = MapSearch::create();
    std::mt19937 random(11);
    for (unsigned seed = 1; seed <= 3; ++seed) {
        const RandomMap randomMapped = randomMap(seed);
        const Map &map = *randomMapped.map;
        std::vector<int> all = randomMapped.stored;
        all.push_back(randomMapped.pending);
        for (int trial = 0; trial < 200; ++trial) {
            const slam::KeyFrame &keyFrame = map.getKeyFrame(all[random() % all.size()], true);
            std::vector<int> candidates;
            // Draws 0 to 11 candidates, which may repeat, include the pending key frame or name
            // the reference itself.
            for (int i = int(random() % 12); i > 0; --i) candidates.push_back(all[random() % all.size()]);
            // In ten trials one has the limit 0, one has -1, and the rest lie between 0 and 39.9.
            const float maxDistance = trial % 10 == 0 ? 0.0f : (trial % 10 == 1 ? -1.0f : float(random() % 400) / 10);

            const slam::KeyFrame *expected = nullptr;
            // The sign has to be tested before squaring: -1 squared is 1 and would let near
            // candidates through.
            if (maxDistance >= 0 && keyFrame.pointCloud) {
                const Eigen::Vector3d reference = keyFrame.pose.transformPoint(keyFrame.pointCloud->centroid);
                // Limit and distances are compared squared: a limit of 3 becomes 9, and a
                // candidate 2.5 away enters with 6.25.
                float best = maxDistance * maxDistance;
                for (int id : candidates) {
                    const slam::KeyFrame &candidate = map.getKeyFrame(id, true);
                    if (id == keyFrame.id || !candidate.pointCloud) continue;
                    const Eigen::Vector3d centre = candidate.pose.transformPoint(candidate.pointCloud->centroid);
                    const float distance = float((centre - reference).squaredNorm());
                    // The strict comparison excludes a candidate exactly at the limit and keeps
                    // the earlier of two equally near ones.
                    if (distance < best) {
                        best = distance;
                        expected = &candidate;
                    }
                }
            }
            EXPECT_EQ(search->findNearestKeyFrame(map, candidates, keyFrame, maxDistance), expected)
                << "seed " << seed << " trial " << trial;
        }
        // Looks for one key frame with a cloud, since without a cloud there is no nearest key
        // frame to search for, then stops after it.
        for (int id : all) {
            const slam::KeyFrame &keyFrame = map.getKeyFrame(id, true);
            if (!keyFrame.pointCloud) continue;
            // The pending id is the largest in the map, so this id belongs to no key frame.
            const std::vector<int> unknown = {randomMapped.pending + 5};
            EXPECT_THROW(search->findNearestKeyFrame(map, unknown, keyFrame, 10.0f), std::out_of_range);
            break;
        }
    }
}

TEST(MapSearch, NearestKeyFramePrefersTheEarlierOnEqualDistance) {
    auto map = Map::create();
    auto search = MapSearch::create();
    for (int id = 1; id <= 3; ++id) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.pointCloud = std::make_shared<util::PointCloud>();
        keyFrame.pose.t = Eigen::Vector3d(id == 1 ? 0 : 1, 0, 0);
    }
    // Key frames 2 and 3 now lie at x = 1 and x = -1, both at distance 1 from key frame 1, so only
    // the candidate order can decide between them.
    map->getKeyFrame(3, false).pose.t = Eigen::Vector3d(-1, 0, 0);
    const slam::KeyFrame &reference = map->getKeyFrame(1, false);
    // The limit squared is 4. Key frame 3 comes first with 1, key frame 2 is not strictly nearer,
    // and key frame 1 is the reference itself.
    EXPECT_EQ(search->findNearestKeyFrame(*map, {3, 2, 1}, reference, 2.0f), &map->getKeyFrame(3, false));
    EXPECT_EQ(search->findNearestKeyFrame(*map, {2, 3}, reference, 2.0f), &map->getKeyFrame(2, false));
    // Strictly below the limit.
    EXPECT_EQ(search->findNearestKeyFrame(*map, {2, 3}, reference, 1.0f), nullptr);
    // The key frame itself never qualifies; a key frame without a cloud has
    // no nearest key frame.
    EXPECT_EQ(search->findNearestKeyFrame(*map, {1}, reference, 5.0f), nullptr);
    // `reference` refers to this same key frame, so it loses its cloud too.
    map->getKeyFrame(1, false).pointCloud.reset();
    EXPECT_EQ(search->findNearestKeyFrame(*map, {2, 3}, reference, 5.0f), nullptr);
}

struct BrokenMap {
    std::string name;
    // Some cases leave pointers into the second map behind, so it has to outlive the check.
    std::function<void(Map &, Map &)> breakIt; // the map, a second map
    // The number the check prints as it stops, which tells the broken invariants apart.
    int code;
};

// Test names print the case, not its bytes.
void PrintTo(const BrokenMap &value, std::ostream *out) { *out << value.name; }

// Links only key frames added by this call. The first one gets no previous, even if the map
// already holds older key frames.
void chain(Map &map, int first, int last) {
    for (int id = first; id <= last; ++id) {
        map.addKeyFrame(id).time = id;
        if (id > first) map.setPreviousKeyFrame(id, id - 1);
    }
}

// The check stops at the first problem it meets, so a case must leave intact whatever is examined
// earlier, or another code appears.
std::vector<BrokenMap> brokenMaps() {
    return {
        {"keyFrameIdDiffersFromKey", [](Map &map, Map &) { chain(map, 1, 2); map.getKeyFrame(1, false).id = 5; }, 76},
        {"listedMapPointMissing", [](Map &map, Map &) { chain(map, 1, 1); map.addObservation(1, 9); }, 78},
        {"neighborListsMissingMapPoint", [](Map &map, Map &) {
             // Sharing map point 1 makes the two key frames neighbours. The missing map point 9 is
             // listed by key frame 2 only, so it must be met while looking at key frame 1's
             // neighbours; met in key frame 2's own list it would give 78.
             chain(map, 1, 2);
             map.addMapPoint(1);
             map.addObservation(1, 1);
             map.addObservation(2, 1);
             map.addObservation(2, 9);
         }, 83},
        {"previousHasLargerId", [](Map &map, Map &) {
             map.addKeyFrame(1);
             map.addKeyFrame(2);
             map.setPreviousKeyFrame(1, 2);
         }, 87},
        {"previousIsLater", [](Map &map, Map &) { chain(map, 1, 2); map.getKeyFrame(2, false).time = 0.5; }, 88},
        {"previousFromAnotherMap", [](Map &map, Map &other) {
             chain(other, 1, 2);
             chain(map, 1, 1);
             // The assignment copies the previous pointer as well. Id and time fit this map, but
             // the pointer leads to key frame 1 of the other one.
             map.addKeyFrame(2) = other.getKeyFrame(2, false);
         }, 90},
        {"previousNotAdjacent", [](Map &map, Map &) { chain(map, 1, 3); map.setPreviousKeyFrame(3, 1); }, 95},
        {"secondChainWithoutPrevious", [](Map &map, Map &) { map.addKeyFrame(1); map.addKeyFrame(2); }, 97},
        {"pendingListsMissingMapPoint", [](Map &map, Map &) { map.beginKeyFrame(1); map.addObservation(1, 4); }, 103},
        {"pendingPreviousFromAnotherMap", [](Map &map, Map &other) {
             chain(other, 1, 1);
             chain(map, 1, 1);
             // Written directly, because setPreviousKeyFrame takes an id and so cannot name a key
             // frame of another map.
             map.beginKeyFrame(2).previous = &other.getKeyFrame(1, false);
         }, 108},
        {"pendingPreviousNotNewest", [](Map &map, Map &) {
             chain(map, 1, 2);
             map.beginKeyFrame(3);
             map.setPreviousKeyFrame(3, 1);
         }, 109},
        {"pendingWithoutPrevious", [](Map &map, Map &) { chain(map, 1, 1); map.beginKeyFrame(2); }, 111},
        {"mapPointIdDiffersFromKey", [](Map &map, Map &) { map.addMapPoint(3).id = 4; }, 116},
        {"observerMissing", [](Map &map, Map &) { map.addMapPoint(3); map.addObservation(7, 3); }, 120},
        {"observationAddedTwice", [](Map &map, Map &) {
             chain(map, 1, 1);
             map.addMapPoint(3);
             map.addObservation(1, 3);
             map.addObservation(1, 3);
         }, 125},
        {"listEmptiedByReplacingTheKeyFrame", [](Map &map, Map &) {
             chain(map, 1, 1);
             map.addMapPoint(3);
             map.addObservation(1, 3);
             // Adding an existing id replaces the key frame and empties its list, while map point
             // 3 still names it as an observer.
             map.addKeyFrame(1);
         }, 130},
    };
}

// GoogleTest runs suites whose names end in DeathTest before the others.
class MapConsistencyDeathTest : public ::testing::TestWithParam<BrokenMap> {};

TEST_P(MapConsistencyDeathTest, StopsAtTheFirstBrokenInvariant) {
    auto map = Map::create();
    auto other = Map::create();
    auto search = MapSearch::create();
    GetParam().breakIt(*map, *other);
    // The statement runs in a child process, so the test itself survives. The pattern is anchored
    // at both ends: any further output, or a longer number that merely starts with the code,
    // fails.
    EXPECT_DEATH(search->fullConsistencyCheck(*map), "^Velmora ERROR: x:" + std::to_string(GetParam().code) + "\n$");
}

// The generated names become part of the test names, so each must be unique and contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(MapSearch, MapConsistencyDeathTest, ::testing::ValuesIn(brokenMaps()),
    [](const testing::TestParamInfo<BrokenMap> &info) { return info.param.name; });

// Needs no expectations: a check that found a fault would end the process.
TEST(MapSearch, ConsistencyCheckPassesOnEmptyAndEdgeMaps) {
    auto search = MapSearch::create();
    auto map = Map::create();
    search->fullConsistencyCheck(*map);
    // With no stored key frame, a pending one may lack a previous; once one is stored, the same
    // state is the case pendingWithoutPrevious.
    map->beginKeyFrame(1);
    search->fullConsistencyCheck(*map);
    map->commitPendingKeyFrame();
    chain(*map, 2, 2);
    // chain() left key frame 2 unlinked, and without this link the check would see a second chain.
    map->setPreviousKeyFrame(2, 1);
    map->addMapPoint(1);
    map->addObservation(1, 1);
    map->addObservation(2, 1);
    search->fullConsistencyCheck(*map);
}

} // namespace

} // namespace test_map_search
