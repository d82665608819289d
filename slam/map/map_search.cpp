/*
 * Answers neighbourhood queries by walking the map's index both ways, from a key frame to its
 * listed map points and from a map point to its observers. The neighbour count is the base: the
 * second-neighbour search walks the lists of the key frames it returns, and the consistency check
 * runs that search for each stored key frame. The scratch containers are emptied at the start of
 * each use, so no result carries over, but a running search must not be interrupted by another on
 * the same instance.
 */
#include "slam/map/map_search.hpp"

#include "core/util/logging.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace slam {
namespace {

// Assertion codes of the consistency check, one per invariant.
enum ConsistencyCode : int {
    // The fatal message prints these numbers as "x:<n>", so renumbering one changes what a logged
    // failure means.
    KEY_FRAME_ID_MISMATCH = 76,
    LISTED_MAP_POINT_MISSING = 78,
    LISTED_OBSERVATION_MISSING = 79,
    NEIGHBOR_MAP_POINT_MISSING = 83,
    PREVIOUS_ID_NOT_SMALLER = 87,
    PREVIOUS_TIME_LATER = 88,
    PREVIOUS_NOT_STORED = 90,
    OLDEST_HAS_PREVIOUS = 92,
    PREVIOUS_NOT_ADJACENT = 95,
    NO_PREVIOUS_NOT_OLDEST = 97,
    PENDING_MAP_POINT_MISSING = 103,
    PENDING_OBSERVATION_MISSING = 104,
    PENDING_PREVIOUS_NOT_STORED = 108,
    PENDING_PREVIOUS_NOT_NEWEST = 109,
    PENDING_WITHOUT_PREVIOUS = 111,
    MAP_POINT_ID_MISMATCH = 116,
    OBSERVER_MISSING = 120,
    MAP_POINT_LISTED_TWICE = 125,
    MAP_POINT_RECORD_MISMATCH = 127,
    MAP_POINT_NOT_LISTED = 130,
};

// Key-frame id in the upper 32 bits, map-point id in the lower. Going through uint32 keeps a
// negative id from spreading its sign into the other half: (1, -1) gives 0x00000001FFFFFFFF.
std::uint64_t pairKey(int keyFrameId, int mapPointId) {
    return (std::uint64_t(std::uint32_t(keyFrameId)) << 32) | std::uint64_t(std::uint32_t(mapPointId));
}

// The condition is evaluated before the call, so a lookup in it that throws does so before a code
// is reported.
void require(bool holds, ConsistencyCode code) {
    if (!holds) util::fatal("x:%d", static_cast<int>(code));
}

// absl's clear() frees tables above 127 slots; erasing element by element
// keeps the storage.
template <class Table>
void emptyKeepingStorage(Table &table) {
    table.erase(table.begin(), table.end());
}

class MapSearchImpl final : public MapSearch {
public:
    void findNeighborKeyFrames(const Map &map, const KeyFrame &keyFrame, const std::function<void(int)> &callback,
        int minSharedMapPoints) override {
        // The loop walks the neighbors member itself; a callback that started another search on
        // this instance would rewrite the vector under it.
        for (int id : findNeighbors(map, keyFrame, minSharedMapPoints)) callback(id);
    }

    void findSecondNeighborMapPoints(const Map &map, const KeyFrame &keyFrame,
        const std::function<void(int)> &callback, bool includeOwnMapPoints, int minSharedMapPoints) override {
        visitSecondNeighbors(map, keyFrame, callback, includeOwnMapPoints, minSharedMapPoints);
    }

    void fullConsistencyCheck(const Map &map) override {
        // How often each key frame lists each map point, gathered while the
        // lists are walked anyway, answers the last checks without scanning
        // a list per observer.
        emptyKeepingStorage(listedCounts);
        // The stored key frame visited just before the current one; the chain checks rely on the
        // table being walked in ascending id.
        const KeyFrame *before = nullptr;
        for (const auto &[id, keyFrame] : map.keyFrames()) {
            require(id == keyFrame.id, KEY_FRAME_ID_MISMATCH);
            for (int mapPointId : map.getMapPointIdsOfKeyFrame(id)) {
                require(map.hasMapPoint(mapPointId, true), LISTED_MAP_POINT_MISSING);
                require(map.hasObservation(id, mapPointId), LISTED_OBSERVATION_MISSING);
                ++listedCounts[pairKey(id, mapPointId)];
            }
            // This search uses the other scratch containers and leaves listedCounts alone, so the
            // counts gathered so far survive it.
            visitSecondNeighbors(map, keyFrame,
                [&map](int mapPointId) { require(map.hasMapPoint(mapPointId, true), NEIGHBOR_MAP_POINT_MISSING); },
                true, 1);
            if (const KeyFrame *previous = keyFrame.previous) {
                require(previous->id < id, PREVIOUS_ID_NOT_SMALLER);
                require(keyFrame.time >= previous->time, PREVIOUS_TIME_LATER);
                // Compares addresses, not ids: a pointer to a copy in another map fails here even
                // when the ids agree.
                require(map.findKeyFrame(previous->id, false) == previous, PREVIOUS_NOT_STORED);
                require(before != nullptr, OLDEST_HAS_PREVIOUS);
                // The chain may not skip a stored key frame. With ids 3, 5 and 9, key frame 9 must
                // point to 5; pointing to 3 passes the checks above and fails here.
                require(before == previous, PREVIOUS_NOT_ADJACENT);
            } else {
                require(before == nullptr, NO_PREVIOUS_NOT_OLDEST);
            }
            before = &keyFrame;
        }

        if (const KeyFrame *pending = map.getPendingKeyFrame()) {
            for (int mapPointId : map.getMapPointIdsOfKeyFrame(pending->id)) {
                require(map.hasMapPoint(mapPointId, true), PENDING_MAP_POINT_MISSING);
                require(map.hasObservation(pending->id, mapPointId), PENDING_OBSERVATION_MISSING);
                ++listedCounts[pairKey(pending->id, mapPointId)];
            }
            if (const KeyFrame *previous = pending->previous) {
                require(map.findKeyFrame(previous->id, false) == previous, PENDING_PREVIOUS_NOT_STORED);
                // The check above has found previous in the table, so the table is not empty and
                // begin() may be dereferenced.
                require(&map.keyFramesReversed().begin()->second == previous, PENDING_PREVIOUS_NOT_NEWEST);
            } else {
                require(map.keyFrameCount() == 0, PENDING_WITHOUT_PREVIOUS);
            }
        }

        // The reverse direction: each observer of a map point must list that point exactly once. A
        // list of 4, 7, 4 gives point 4 a count of 2 and fails as listed twice.
        for (const auto &[id, mapPoint] : map.mapPoints()) {
            require(id == mapPoint.id, MAP_POINT_ID_MISMATCH);
            for (int keyFrameId : map.getObservingKeyFrames(id)) {
                require(map.findKeyFrame(keyFrameId, true) != nullptr, OBSERVER_MISSING);
                // The order of a walk through the list: the record at the
                // first occurrence, then a second occurrence, or none.
                auto listed = listedCounts.find(pairKey(keyFrameId, id));
                if (listed == listedCounts.end()) {
                    // The result is dropped; if this lookup throws for the key frame, that error
                    // comes out in place of the assertion.
                    map.getMapPointIdsOfKeyFrame(keyFrameId);
                    require(false, MAP_POINT_NOT_LISTED);
                }
                require(&map.getMapPoint(id, true) == &mapPoint, MAP_POINT_RECORD_MISMATCH);
                require(listed->second == 1, MAP_POINT_LISTED_TWICE);
            }
        }
    }

    std::vector<const KeyFrame *> findNextKeyFrames(
        const Map &map, const KeyFrame &keyFrame, std::size_t maxCount) override {
        std::vector<const KeyFrame *> next;
        // Walks from the oldest key frame, so the first larger ids found are the closest ones.
        // With ids 2, 5, 8, 9, key frame 5 and maxCount 1, the result is 8; a maxCount of 0 stops
        // before anything is added.
        for (const auto &[id, stored] : map.keyFrames()) {
            if (next.size() >= maxCount) break;
            if (id > keyFrame.id) next.push_back(&stored);
        }
        return next;
    }

    const KeyFrame *findNearestKeyFrame(const Map &map, const std::vector<int> &candidateIds,
        const KeyFrame &keyFrame, float maxDistance) override {
        if (maxDistance < 0 || candidateIds.empty() || !keyFrame.pointCloud) return nullptr;
        const Eigen::Vector3d reference = keyFrame.pose.transformPoint(keyFrame.pointCloud->centroid);
        const KeyFrame *nearest = nullptr;
        // Squared distances in single precision, as the limit.
        float nearestDistance = maxDistance * maxDistance;
        for (int id : candidateIds) {
            if (id == keyFrame.id) continue;
            const KeyFrame &candidate = map.getKeyFrame(id, true);
            if (!candidate.pointCloud) continue;
            const Eigen::Vector3d centre = candidate.pose.transformPoint(candidate.pointCloud->centroid);
            const float distance = static_cast<float>((centre - reference).squaredNorm());
            // The limit shrinks to the best distance so far, which makes the earlier candidate win
            // a tie. A maxDistance of 2 starts it at 4, so a centroid exactly 2 metres away is
            // refused.
            if (distance < nearestDistance) {
                nearest = &candidate;
                nearestDistance = distance;
            }
        }
        return nearest;
    }

private:
    // The neighbours of the key frame with at least minSharedMapPoints shared
    // map points, ascending id, in scratch storage good until the next call.
    const std::vector<int> &findNeighbors(const Map &map, const KeyFrame &keyFrame, int minSharedMapPoints) {
        emptyKeepingStorage(sharedCounts);
        // Adds one per list entry and observer. If the key frame lists points 10 and 11, and key
        // frame 2 sees both while key frame 3 sees only 11, the counts are 2 and 1; a threshold of
        // 2 leaves key frame 2.
        for (int mapPointId : map.getMapPointIdsOfKeyFrame(keyFrame.id)) {
            for (int observer : map.getObservingKeyFrames(mapPointId)) {
                if (observer != keyFrame.id) ++sharedCounts[observer];
            }
        }
        neighbors.clear();
        for (const auto &[id, count] : sharedCounts) {
            if (count >= minSharedMapPoints) neighbors.push_back(id);
        }
        // The hash table's iteration order is unspecified, so sorting is what makes the callback
        // order repeatable.
        std::sort(neighbors.begin(), neighbors.end());
        return neighbors;
    }

    // Seeding reported with the key frame's own points makes the one insert test below serve for
    // both exclusion and duplicates. With own points 1 and 2 and a neighbour listing 2, 3, 3, just
    // 3 is called back, once.
    template <class Callback>
    void visitSecondNeighbors(const Map &map, const KeyFrame &keyFrame, const Callback &callback,
        bool includeOwnMapPoints, int minSharedMapPoints) {
        emptyKeepingStorage(reported);
        if (!includeOwnMapPoints) {
            for (int mapPointId : map.getMapPointIdsOfKeyFrame(keyFrame.id)) reported.insert(mapPointId);
        }
        for (int neighbor : findNeighbors(map, keyFrame, minSharedMapPoints)) {
            // Only stored key frames contribute (not a pending neighbour).
            if (!map.findKeyFrame(neighbor, false)) continue;
            for (int mapPointId : map.getMapPointIdsOfKeyFrame(neighbor)) {
                if (reported.insert(mapPointId).second) callback(mapPointId);
            }
        }
    }

    // Shared map points per neighbouring key frame.
    absl::flat_hash_map<int, int> sharedCounts;
    std::vector<int> neighbors;
    // Map points already reported by the running second-neighbour search.
    absl::flat_hash_set<int> reported;
    // (key frame, map point) -> occurrences in the key frame's list.
    absl::flat_hash_map<std::uint64_t, int> listedCounts;
};

} // namespace

MapSearch::~MapSearch() = default;

std::unique_ptr<MapSearch> MapSearch::create() { return std::make_unique<MapSearchImpl>(); }

} // namespace slam
