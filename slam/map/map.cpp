/*
 * Keeps a SLAM map in memory: key frames, map points, cameras, landmarks, and the observations,
 * links and priors that tie them together. Each observation relation is held in three places, a
 * record per pair, the observers of each point and the ids listed by each key frame, and adding or
 * removing updates these in concert. New work starts as one pending key frame with pending map
 * points, which a commit moves into the stored tables and a discard drops again. Removals cascade:
 * a key frame takes along the points and landmarks that it alone observes. The cascades look up
 * what they need before changing anything, so their steps depend on order and on shared scratch
 * containers.
 */
#include "slam/map/map.hpp"

#include "core/util/logging.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace slam {
namespace {

// Assertion code of removing a key frame that has links on both sides of the
// chain (they must be merged into one first).
constexpr int LINKS_ON_BOTH_SIDES_ASSERTION = 347;

using IdSet = absl::flat_hash_set<int>;
// Id -> the key frames that observe it.
using ObserverTable = absl::node_hash_map<int, IdSet>;
// Key frame -> the ids it observes, in the order they were added.
using ListTable = absl::node_hash_map<int, std::vector<int>>;
[[noreturn]] void throwMissingOrderedKey() { throw std::out_of_range("invalid map<K, T> key"); }
[[noreturn]] void throwMissingHashKey() { throw std::out_of_range("invalid unordered_map<K, T> key"); }

// Deduces the constness of its result from the table, so one template serves the const and
// non-const getters. The lookup never inserts, unlike operator[].
template <class Table, class Key>
auto &orderedAt(Table &table, const Key &key) {
    auto it = table.find(key);
    if (it == table.end()) throwMissingOrderedKey();
    return it->second;
}

template <class Table, class Key>
auto &hashAt(Table &table, const Key &key) {
    auto it = table.find(key);
    if (it == table.end()) throwMissingHashKey();
    return it->second;
}

// Records of (key frame, map point or landmark) pairs, grouped by key frame:
// a key frame's records are built, walked and removed together, and a small
// table per key frame keeps that work within the cache. Node-based at both
// levels, so records stay where they are while others come and go.
template <class Record>
class PairRecords {
public:
    // Creates both levels as needed. A pair that already exists comes back with its old contents,
    // so callers reset whatever must start fresh.
    Record &getOrAdd(int keyFrameId, int id) { return table[keyFrameId][id]; }

    // The const overload does the search; casting the result back is sound because this object
    // itself is not const here.
    Record *find(int keyFrameId, int id) {
        return const_cast<Record *>(std::as_const(*this).find(keyFrameId, id));
    }
    const Record *find(int keyFrameId, int id) const {
        auto records = table.find(keyFrameId);
        if (records == table.end()) return nullptr;
        auto record = records->second.find(id);
        return record == records->second.end() ? nullptr : &record->second;
    }
    bool contains(int keyFrameId, int id) const { return find(keyFrameId, id) != nullptr; }

    // Throws std::out_of_range when absent.
    Record &at(int keyFrameId, int id) {
        return const_cast<Record &>(std::as_const(*this).at(keyFrameId, id));
    }
    const Record &at(int keyFrameId, int id) const {
        const Record *record = find(keyFrameId, id);
        if (!record) throwMissingHashKey();
        return *record;
    }

    // An absent pair is ignored. The inner table goes with its last record, so key frames without
    // records take no space in the outer one.
    void erase(int keyFrameId, int id) {
        auto records = table.find(keyFrameId);
        if (records == table.end()) return;
        records->second.erase(id);
        if (records->second.empty()) table.erase(records);
    }

    void clear() { table.clear(); }

private:
    // Key frame id, then map point or landmark id, to the record.
    absl::node_hash_map<int, absl::node_hash_map<int, Record>> table;
};

// The position must be below the list's size; a range that outlived removals from its list ends up
// here with a position too large.
template <class List>
auto &listAt(List &list, std::size_t position) {
    if (position >= list.size()) util::throwInvalidSubscript();
    return list[position];
}

// absl's clear() frees tables above 127 slots; erasing element by element
// keeps the storage, so scratch sets stop allocating once grown.
void emptyKeepingStorage(IdSet &set) { set.erase(set.begin(), set.end()); }

// std::remove shifts the kept ids forward in their old order, and the tail is then cut off, so the
// list's order survives.
void eraseAll(std::vector<int> &list, int id) { list.erase(std::remove(list.begin(), list.end(), id), list.end()); }

// The record of (key frame, id), created when absent, with the key frame
// added to id's observers and id appended to the key frame's list, even when
// the pair existed (callers test for the record first).
template <class Records>
auto &addRelation(Records &records, ObserverTable &observers, ListTable &lists, int keyFrameId, int id) {
    auto &record = records.getOrAdd(keyFrameId, id);
    observers[id].insert(keyFrameId);
    lists[keyFrameId].push_back(id);
    return record;
}

// Takes the key frame out of id's observers and every occurrence of id out of
// the key frame's list (a repeated add lists it twice for one record). Throws
// before changing anything when either is missing; true when id has no
// observer left.
bool detachRelation(ObserverTable &observers, ListTable &lists, int keyFrameId, int id) {
    IdSet &observerSet = hashAt(observers, id);
    std::vector<int> &list = hashAt(lists, keyFrameId);
    observerSet.erase(keyFrameId);
    eraseAll(list, id);
    return observerSet.empty();
}

// Looks at the translation and the four quaternion coefficients. An infinite value does not count
// as NaN.
bool hasNaN(const util::SE3 &pose) { return pose.t.hasNaN() || pose.q.coeffs().hasNaN(); }

// The base assignment carries over the fields common to both widths; the descriptor bytes are
// outside the base and follow by memcpy. The source must have at least N readable bytes.
template <std::size_t N>
void appendDescriptor(std::vector<DescriptorObservationImpl<N>> &list, const DescriptorObservation &observation) {
    DescriptorObservationImpl<N> copy;
    static_cast<DescriptorObservationBase &>(copy) = observation;
    std::memcpy(copy.descriptor.data(), observation.data(), N);
    list.push_back(copy);
}

// The hash tables that hand out references (records, observer sets, lists)
// are node-based, so that what a caller holds survives the insertion of
// other entries; the observer sets themselves are flat.
class MapImpl final : public Map {
public:
    // The point table and the index of iterators into it have to be emptied together. The pending
    // key frame's contents are left as they are, since nothing uses them once the flag is down and
    // beginKeyFrame resets them.
    void clear() override {
        keyFrameTable.clear();
        mapPointTable.clear();
        storedMapPointIndex.clear();
        pendingMapPoints.clear();
        cameraTable.clear();
        landmarkTable.clear();
        keyFrameLinks.clear();
        loopClosureLinks.clear();
        priors.clear();
        mapPointObservers.clear();
        keyFrameMapPoints.clear();
        observations.clear();
        descriptors32.clear();
        descriptors64.clear();
        landmarkObservers.clear();
        keyFrameLandmarks.clear();
        landmarkObservations.clear();
        pending = false;
    }

    KeyFrame *getPendingKeyFrame() override { return pending ? &pendingKeyFrame : nullptr; }
    const KeyFrame *getPendingKeyFrame() const override { return pending ? &pendingKeyFrame : nullptr; }

    // Any earlier pending key frame is overwritten in place: the returned reference names the same
    // member object for every pending key frame. Both id lists are created empty here, because
    // later lookups such as checkRemovable throw when a key frame has no list.
    KeyFrame &beginKeyFrame(int id) override {
        pendingKeyFrame = KeyFrame();
        pendingKeyFrame.id = id;
        pending = true;
        keyFrameMapPoints[id].clear();
        keyFrameLandmarks[id].clear();
        return pendingKeyFrame;
    }

    // Undoes beginKeyFrame and what was added since. Points that only this key frame observes go;
    // points shared with stored key frames merely lose one observer. The lists must survive until
    // detachMapPoints has walked them, so dropKeyFrameRelations, which erases them, comes later.
    void discardPendingKeyFrame() override {
        VELMORA_ASSERT(pending);
        const int id = pendingKeyFrame.id;
        checkRemovable(id);
        detachMapPoints(id);
        if (pendingKeyFrame.previous) keyFrameLinks.erase({pendingKeyFrame.previous->id, id});
        dropKeyFrameRelations(id);
        pendingMapPoints.clear();
        pending = false;
    }

    // Copies the pending key frame into the table and moves over the pending points it lists.
    // Observations, observers and links need no work, because they are keyed by id and the id does
    // not change.
    KeyFrame &commitPendingKeyFrame() override {
        VELMORA_ASSERT(pending);
        const int id = pendingKeyFrame.id;
        // Assigning into an existing node keeps pointers to it valid.
        KeyFrame &stored = keyFrameTable.insert_or_assign(id, pendingKeyFrame).first->second;
        // A point listed twice is harmless: the first visit takes its node out of the pending
        // table, so the second finds nothing and moves on.
        auto list = keyFrameMapPoints.find(id);
        if (list != keyFrameMapPoints.end()) {
            for (int mapPointId : list->second) {
                auto point = pendingMapPoints.find(mapPointId);
                if (point == pendingMapPoints.end()) continue;
                // When the id is already stored, the pending contents are assigned into the stored
                // node, so pointers to the stored point stay valid and its index entry needs no
                // change.
                auto stored = storedMapPointIndex.find(mapPointId);
                if (stored != storedMapPointIndex.end()) {
                    stored->second->second = point->second;
                } else {
                    // The pending record's node moves over: no copy, and a
                    // reference to the pending point now names the stored one.
                    auto moved = mapPointTable.insert(pendingMapPoints.extract(point));
                    // The index must learn the node's new place, or findMapPoint would not see the
                    // point after the commit.
                    storedMapPointIndex.emplace(mapPointId, moved.position);
                }
            }
        }
        // Whatever is left here was either copied over a stored point or is not listed by the key
        // frame, and is dropped.
        pendingMapPoints.clear();
        pending = false;
        return stored;
    }

    KeyFrame &getKeyFrame(int id, bool includePending) override {
        return const_cast<KeyFrame &>(std::as_const(*this).getKeyFrame(id, includePending));
    }
    // An unknown id throws std::out_of_range; findKeyFrame is the variant that reports it with
    // null.
    const KeyFrame &getKeyFrame(int id, bool includePending) const override {
        const KeyFrame *keyFrame = findKeyFrame(id, includePending);
        if (!keyFrame) throwMissingOrderedKey();
        return *keyFrame;
    }

    KeyFrame *findKeyFrame(int id, bool includePending) override {
        return const_cast<KeyFrame *>(std::as_const(*this).findKeyFrame(id, includePending));
    }
    const KeyFrame *findKeyFrame(int id, bool includePending) const override {
        // The pending key frame hides a stored one of the same id. For map points the precedence
        // is the other way round, see findMapPoint.
        if (includePending && pending && id == pendingKeyFrame.id) return &pendingKeyFrame;
        auto it = keyFrameTable.find(id);
        return it == keyFrameTable.end() ? nullptr : &it->second;
    }

    // Takes a key frame out of the chain and joins its neighbours. With 1, 2 and 3 chained in that
    // order, removing 2 makes 1 the previous of 3 and erases link (2, 3). Link (1, 2) may exist
    // only if (2, 3) did not; when both are there the process ends.
    void removeKeyFrame(int id, bool includePending) override {
        if (includePending && pending && id == pendingKeyFrame.id) {
            discardPendingKeyFrame();
            return;
        }
        auto it = keyFrameTable.find(id);
        VELMORA_ASSERT(it != keyFrameTable.end());
        KeyFrame &removed = it->second;
        // Missing lists or observer sets throw here, while the map is still unchanged.
        checkRemovable(id);

        // The pending key frame is asked first, since it is not in the table and the next stored
        // entry would miss it. Otherwise the next higher id takes the role, provided it has a
        // previous at all; the first key frame of a chain has none.
        KeyFrame *successor = nullptr;
        if (pending && pendingKeyFrame.previous == &removed) {
            successor = &pendingKeyFrame;
        } else if (auto next = std::next(it); next != keyFrameTable.end() && next->second.previous) {
            successor = &next->second;
        }
        // Only the successor may name the removed key frame as its previous;
        // any other would be left pointing at freed storage.
        for (const auto &entry : keyFrameTable) {
            const KeyFrame &keyFrame = entry.second;
            VELMORA_ASSERT(keyFrame.previous != &removed || &keyFrame == successor || &keyFrame == &removed);
        }
        VELMORA_ASSERT(!pending || pendingKeyFrame.previous != &removed || successor == &pendingKeyFrame);

        bool linkToSuccessorErased = false;
        if (successor) {
            // Null when the removed key frame was the first of the chain, which makes the
            // successor the new first.
            successor->previous = removed.previous;
            linkToSuccessorErased = keyFrameLinks.erase({id, successor->id}) > 0;
        }
        if (removed.previous) {
            auto link = keyFrameLinks.find({removed.previous->id, id});
            if (link != keyFrameLinks.end()) {
                // Dropping the link on one side is accepted, but two links have to be merged by
                // the caller beforehand, since erasing both would lose what connects the
                // neighbours.
                if (linkToSuccessorErased) util::fatal("x:%d", LINKS_ON_BOTH_SIDES_ASSERTION);
                keyFrameLinks.erase(link);
            }
        }
        detachMapPoints(id);
        dropKeyFrameRelations(id);
        // Erased last, because the steps above still use the reference to this entry.
        keyFrameTable.erase(it);
    }

    std::size_t keyFrameCount() const override { return keyFrameTable.size(); }

    // Stores a key frame directly, without the pending stage. An existing entry is reset within
    // its node, so other key frames that name it as their previous keep a valid pointer.
    KeyFrame &addKeyFrame(int id) override {
        KeyFrame &keyFrame = keyFrameTable[id];
        keyFrame = KeyFrame();
        keyFrame.id = id;
        keyFrameMapPoints[id].clear();
        keyFrameLandmarks[id].clear();
        return keyFrame;
    }

    // The key frame itself may be pending, but its previous must already be stored: the pointer
    // refers to a table node, which stays put until that key frame is removed.
    void setPreviousKeyFrame(int id, int previousId) override {
        KeyFrame &keyFrame = getKeyFrame(id, true);
        auto previous = keyFrameTable.find(previousId);
        VELMORA_ASSERT(previous != keyFrameTable.end());
        keyFrame.previous = &previous->second;
    }

    Range<KeyFrameTable::iterator> keyFrames() override { return {keyFrameTable.begin(), keyFrameTable.end()}; }
    Range<KeyFrameTable::const_iterator> keyFrames() const override {
        return {keyFrameTable.begin(), keyFrameTable.end()};
    }
    Range<KeyFrameTable::reverse_iterator> keyFramesReversed() override {
        return {keyFrameTable.rbegin(), keyFrameTable.rend()};
    }
    Range<KeyFrameTable::const_reverse_iterator> keyFramesReversed() const override {
        return {keyFrameTable.rbegin(), keyFrameTable.rend()};
    }

    // Adding an id that is present returns the same camera with its placement, model and
    // calibration untouched.
    Camera &addCamera(int id) override {
        Camera &camera = cameraTable[id];
        camera.id = id;
        return camera;
    }
    bool hasCamera(int id) const override { return cameraTable.count(id) > 0; }
    Camera &getCamera(int id) override { return orderedAt(cameraTable, id); }
    const Camera &getCamera(int id) const override { return orderedAt(cameraTable, id); }
    std::size_t cameraCount() const override { return cameraTable.size(); }
    Range<CameraTable::iterator> cameras() override { return {cameraTable.begin(), cameraTable.end()}; }
    Range<CameraTable::const_iterator> cameras() const override { return {cameraTable.begin(), cameraTable.end()}; }
    void clearCameras() override { cameraTable.clear(); }

    bool hasMapPoint(int id, bool includePending) const override {
        return findMapPoint(id, includePending) != nullptr;
    }
    MapPoint &getMapPoint(int id, bool includePending) override {
        return const_cast<MapPoint &>(std::as_const(*this).getMapPoint(id, includePending));
    }
    // A missing point fails an assertion here, whereas a missing key frame or camera throws; use
    // hasMapPoint when the id may be unknown.
    const MapPoint &getMapPoint(int id, bool includePending) const override {
        const MapPoint *point = findMapPoint(id, includePending);
        VELMORA_ASSERT(point != nullptr);
        return *point;
    }
    // Observers and descriptors start empty even if the id was in use, while an existing pending
    // record keeps its other fields. Lookups find the point only when they include pending ones
    // and a key frame is pending.
    MapPoint &addPendingMapPoint(int id) override {
        resetMapPointRelations(id);
        MapPoint &point = pendingMapPoints[id];
        point.id = id;
        return point;
    }

    // Uses a scratch set of its own: removeMapPoints reads the ids to its very end while refilling
    // touchedKeyFrames, so the two must not be the same container.
    void removeMapPoint(int id, bool includePending) override {
        emptyKeepingStorage(singleMapPoint);
        singleMapPoint.insert(id);
        removeMapPoints(singleMapPoint, includePending);
    }

    Range<MapPointTable::iterator> mapPoints() override { return {mapPointTable.begin(), mapPointTable.end()}; }
    Range<MapPointTable::const_iterator> mapPoints() const override {
        return {mapPointTable.begin(), mapPointTable.end()};
    }
    std::size_t mapPointCount() const override { return mapPointTable.size(); }

    // Works in passes over all ids, so the list of each touched key frame is filtered once,
    // however many points go. An id without an observer set throws before anything changes. With
    // includePending false, a point the pending key frame observes, or one with a pending record,
    // survives in pending form.
    void removeMapPoints(const IdSet &ids, bool includePending) override {
        // Each observer set is looked up once; erasing other entries keeps
        // these iterators valid.
        removedObservers.clear();
        for (int id : ids) {
            auto observers = mapPointObservers.find(id);
            if (observers == mapPointObservers.end()) throwMissingHashKey();
            removedObservers.push_back(observers);
        }
        // Without includePending the pending key frame keeps its observations.
        const bool sparePending = pending && !includePending;
        const int pendingId = pendingKeyFrame.id;
        if (sparePending) {
            for (ObserverTable::iterator observers : removedObservers) {
                const int id = observers->first;
                const bool pendingObserves = observers->second.contains(pendingId);
                // A point the pending key frame observes needs a pending record if its stored one
                // is about to go; otherwise that key frame would observe a point that exists
                // nowhere.
                VELMORA_ASSERT(!pendingObserves || pendingMapPoints.count(id) || !storedMapPointIndex.contains(id));
            }
        }

        emptyKeepingStorage(touchedKeyFrames);
        for (ObserverTable::iterator observers : removedObservers) {
            for (int keyFrameId : observers->second) {
                if (sparePending && keyFrameId == pendingId) continue;
                observations.erase(keyFrameId, observers->first);
                touchedKeyFrames.insert(keyFrameId);
            }
        }
        for (int keyFrameId : touchedKeyFrames) {
            auto list = keyFrameMapPoints.find(keyFrameId);
            if (list == keyFrameMapPoints.end()) continue;
            std::vector<int> &listed = list->second;
            // Repeated entries of an id are all dropped, and the remaining ids keep their order.
            listed.erase(std::remove_if(listed.begin(), listed.end(), [&](int id) { return ids.contains(id); }),
                listed.end());
        }
        for (ObserverTable::iterator observers : removedObservers) {
            const int id = observers->first;
            // The iterator held by the index is what finds the table entry, so the table is erased
            // from before the index entry goes.
            if (auto stored = storedMapPointIndex.find(id); stored != storedMapPointIndex.end()) {
                mapPointTable.erase(stored->second);
                storedMapPointIndex.erase(stored);
            }
            if (includePending) pendingMapPoints.erase(id);
            if (sparePending) {
                const bool pendingObserves = observers->second.contains(pendingId);
                if (pendingObserves || pendingMapPoints.count(id)) {
                    // The spared point keeps its descriptors and an observer set matching what is
                    // left. Point 7, observed by stored key frames 3 and 4 and by pending key
                    // frame 5, ends with the set {5}; without any pending observation the set
                    // stays, but empty.
                    observers->second.clear();
                    if (pendingObserves) observers->second.insert(pendingId);
                    continue;
                }
            }
            eraseDescriptorLists(id);
            mapPointObservers.erase(observers);
        }
    }

    // Stores a point directly, past the pending stage. Observers and descriptors are emptied, so
    // observations have to be added after this call.
    MapPoint &addMapPoint(int id) override {
        resetMapPointRelations(id);
        MapPoint &point = storeMapPoint(id);
        point.id = id;
        return point;
    }

    // The end is fixed from the list's size at this moment: observations added during a walk are
    // not reached, and removing some leaves positions that observationAt rejects. A key frame
    // without a list throws.
    Range<ObservationIterator> getObservationsOfKeyFrame(int keyFrameId) override {
        const std::size_t count = hashAt(keyFrameMapPoints, keyFrameId).size();
        return {ObservationIterator(this, keyFrameId, 0), ObservationIterator(this, keyFrameId, count)};
    }
    Range<ConstObservationIterator> getObservationsOfKeyFrame(int keyFrameId) const override {
        const std::size_t count = hashAt(keyFrameMapPoints, keyFrameId).size();
        return {ConstObservationIterator(this, keyFrameId, 0), ConstObservationIterator(this, keyFrameId, count)};
    }

    // The key frame stays, with an empty list; points left without an observer are removed,
    // pending ones included.
    void removeObservationsOfKeyFrame(int keyFrameId) override {
        std::vector<int> &list = hashAt(keyFrameMapPoints, keyFrameId);
        // Looks up every observer set only for its exception, so a missing one is reported before
        // the first change and the plain find below can be dereferenced.
        for (int id : list) hashAt(mapPointObservers, id);
        emptyKeepingStorage(soleMapPoints);
        for (int id : list) {
            observations.erase(keyFrameId, id);
            IdSet &observers = mapPointObservers.find(id)->second;
            observers.erase(keyFrameId);
            if (observers.empty()) soleMapPoints.insert(id);
        }
        list.clear();
        // The observer sets of these points are empty by now, so this call touches no key-frame
        // list and only drops the points with their descriptors.
        removeMapPoints(soleMapPoints, true);
    }

    // Counts distinct key frames, the pending one included; adding the same observation twice does
    // not raise it.
    std::size_t getObservationCount(int mapPointId) const override {
        return hashAt(mapPointObservers, mapPointId).size();
    }

    // Copies the hash set, whose order is arbitrary, and sorts it, so observers {9, 2, 5} come out
    // as 2, 5, 9. The span refers to one shared buffer and holds only until the next call, even
    // one for another point.
    absl::Span<const int> listObservingKeyFrames(int mapPointId) const override {
        const IdSet &observers = hashAt(mapPointObservers, mapPointId);
        observerList.assign(observers.begin(), observers.end());
        std::sort(observerList.begin(), observerList.end());
        return observerList;
    }

    // This is the live set, not a copy: removing observations of the point while walking it
    // changes the set underfoot. The sorted span above is detached from such changes.
    const IdSet &getObservingKeyFrames(int mapPointId) const override { return hashAt(mapPointObservers, mapPointId); }
    const std::vector<int> &getMapPointIdsOfKeyFrame(int keyFrameId) const override {
        return hashAt(keyFrameMapPoints, keyFrameId);
    }
    bool hasObservation(int keyFrameId, int mapPointId) const override {
        return observations.contains(keyFrameId, mapPointId);
    }
    KeyFrameObservation &getObservation(int keyFrameId, int mapPointId) override {
        return observations.at(keyFrameId, mapPointId);
    }
    const KeyFrameObservation &getObservation(int keyFrameId, int mapPointId) const override {
        return observations.at(keyFrameId, mapPointId);
    }
    KeyFrameObservation *findObservation(int keyFrameId, int mapPointId) override {
        return observations.find(keyFrameId, mapPointId);
    }
    const KeyFrameObservation *findObservation(int keyFrameId, int mapPointId) const override {
        return observations.find(keyFrameId, mapPointId);
    }

    // Adding a pair again returns the same record with its key points cleared, and lists the point
    // a second time. Neither id is checked to exist; a missing observer set or list is created.
    KeyFrameObservation &addObservation(int keyFrameId, int mapPointId) override {
        KeyFrameObservation &observation =
            addRelation(observations, mapPointObservers, keyFrameMapPoints, keyFrameId, mapPointId);
        observation.mapPointId = mapPointId;
        observation.keyPoints.clear();
        return observation;
    }

    void removeObservation(int keyFrameId, int mapPointId) override {
        // Goes first because it throws on unknown ids, before the record is touched. It leaves an
        // emptied observer set in place, which removeMapPoint needs to find or it would throw.
        const bool unobserved = detachRelation(mapPointObservers, keyFrameMapPoints, keyFrameId, mapPointId);
        observations.erase(keyFrameId, mapPointId);
        if (unobserved) removeMapPoint(mapPointId, true);
    }

    // Throws for a point that has no list at all. Before the first descriptor the width is 0 and
    // the 32-byte table answers; that works because clearDescriptors creates a list in both tables
    // at that stage.
    bool hasDescriptors(int mapPointId) const override {
        if (descriptorWidth == 64) return !hashAt(descriptors64, mapPointId).empty();
        return !hashAt(descriptors32, mapPointId).empty();
    }

    Range<DescriptorIterator> getDescriptors(int mapPointId) override {
        const std::size_t count = descriptorCount(mapPointId);
        return {DescriptorIterator(this, mapPointId, 0), DescriptorIterator(this, mapPointId, count)};
    }
    Range<ConstDescriptorIterator> getDescriptors(int mapPointId) const override {
        const std::size_t count = descriptorCount(mapPointId);
        return {ConstDescriptorIterator(this, mapPointId, 0), ConstDescriptorIterator(this, mapPointId, count)};
    }

    // Creates the list when absent, so the throwing lookups succeed for a point without
    // descriptors. While the width is 0 neither test excludes a table, and both get an empty list.
    void clearDescriptors(int mapPointId) override {
        if (descriptorWidth != 64) descriptors32[mapPointId].clear();
        if (descriptorWidth != 32) descriptors64[mapPointId].clear();
    }

    // The width belongs to the whole map, not to the point: once it changes, the readers turn to
    // the other table and no longer see what was added under the old width. A map is therefore to
    // be filled with one width.
    void addDescriptor(int mapPointId, const DescriptorObservation &observation, std::size_t width) override {
        descriptorWidth = width;
        if (width == 32) appendDescriptor(descriptors32[mapPointId], observation);
        else if (width == 64) appendDescriptor(descriptors64[mapPointId], observation);
    }

    void copyDescriptorsTo(int mapPointId, Map &other) const override {
        // The map has one implementation.
        MapImpl &target = static_cast<MapImpl &>(other);
        // The copy is taken before the target is indexed, so an unknown point throws without
        // leaving an empty list or a changed width in the target. The target's own list for the
        // point is replaced, not extended.
        if (descriptorWidth == 32) {
            auto copy = hashAt(descriptors32, mapPointId);
            target.descriptors32[mapPointId] = std::move(copy);
        } else {
            auto copy = hashAt(descriptors64, mapPointId);
            target.descriptors64[mapPointId] = std::move(copy);
        }
        target.descriptorWidth = descriptorWidth;
    }

    bool hasLandmark(int id) const override { return landmarkTable.count(id) > 0; }
    Landmark &getLandmark(int id) override { return const_cast<Landmark &>(std::as_const(*this).getLandmark(id)); }
    const Landmark &getLandmark(int id) const override {
        auto it = landmarkTable.find(id);
        VELMORA_ASSERT(it != landmarkTable.end());
        return it->second;
    }
    // An existing landmark keeps its other fields but loses its observers.
    Landmark &addLandmark(int id) override {
        Landmark &landmark = landmarkTable[id];
        landmark.id = id;
        landmarkObservers[id].clear();
        return landmark;
    }

    // Takes the landmark out of the list of every key frame that observes it, the pending one
    // included. An id without an observer set throws before any change.
    void removeLandmark(int id) override {
        auto observers = landmarkObservers.find(id);
        if (observers == landmarkObservers.end()) throwMissingHashKey();
        for (int keyFrameId : observers->second) {
            auto list = keyFrameLandmarks.find(keyFrameId);
            if (list != keyFrameLandmarks.end()) eraseAll(list->second, id);
        }
        landmarkTable.erase(id);
        landmarkObservers.erase(observers);
    }

    Range<LandmarkTable::iterator> landmarks() override { return {landmarkTable.begin(), landmarkTable.end()}; }
    Range<LandmarkTable::const_iterator> landmarks() const override {
        return {landmarkTable.begin(), landmarkTable.end()};
    }
    std::size_t landmarkCount() const override { return landmarkTable.size(); }

    Range<LandmarkObservationIterator> getLandmarkObservationsOfKeyFrame(int keyFrameId) override {
        const std::size_t count = hashAt(keyFrameLandmarks, keyFrameId).size();
        return {LandmarkObservationIterator(this, keyFrameId, 0), LandmarkObservationIterator(this, keyFrameId, count)};
    }
    Range<ConstLandmarkObservationIterator> getLandmarkObservationsOfKeyFrame(int keyFrameId) const override {
        const std::size_t count = hashAt(keyFrameLandmarks, keyFrameId).size();
        return {ConstLandmarkObservationIterator(this, keyFrameId, 0),
            ConstLandmarkObservationIterator(this, keyFrameId, count)};
    }
    std::size_t getLandmarkObservationCount(int landmarkId) const override {
        return hashAt(landmarkObservers, landmarkId).size();
    }
    const std::vector<int> &getLandmarkIdsOfKeyFrame(int keyFrameId) const override {
        return hashAt(keyFrameLandmarks, keyFrameId);
    }
    bool hasLandmarkObservation(int keyFrameId, int landmarkId) const override {
        return landmarkObservations.contains(keyFrameId, landmarkId);
    }
    LandmarkObservation &getLandmarkObservation(int keyFrameId, int landmarkId) override {
        return landmarkObservations.at(keyFrameId, landmarkId);
    }
    const LandmarkObservation &getLandmarkObservation(int keyFrameId, int landmarkId) const override {
        return landmarkObservations.at(keyFrameId, landmarkId);
    }

    // Only the landmark id is set here. A record that already existed for the pair keeps its other
    // fields, unlike addObservation, which clears the key points, so the caller has to fill in the
    // rest.
    LandmarkObservation &addLandmarkObservation(int keyFrameId, int landmarkId) override {
        LandmarkObservation &observation =
            addRelation(landmarkObservations, landmarkObservers, keyFrameLandmarks, keyFrameId, landmarkId);
        observation.landmarkId = landmarkId;
        return observation;
    }

    // The record stays.
    void removeLandmarkObservation(int keyFrameId, int landmarkId) override {
        // The observer set is empty but still present at this point, which is what lets
        // removeLandmark find the landmark.
        if (detachRelation(landmarkObservers, keyFrameLandmarks, keyFrameId, landmarkId)) removeLandmark(landmarkId);
    }

    // The pair is ordered: (3, 5) and (5, 3) are different links. The removal code looks for the
    // previous key frame's id first, so links along the chain must be added in that order.
    KeyFrameLink &getOrAddKeyFrameLink(int a, int b) override { return keyFrameLinks[{a, b}]; }
    KeyFrameLink &getKeyFrameLink(int a, int b) override { return orderedAt(keyFrameLinks, std::make_pair(a, b)); }
    const KeyFrameLink &getKeyFrameLink(int a, int b) const override {
        return orderedAt(keyFrameLinks, std::make_pair(a, b));
    }
    KeyFrameLink *findKeyFrameLink(int a, int b) override {
        return const_cast<KeyFrameLink *>(std::as_const(*this).findKeyFrameLink(a, b));
    }
    const KeyFrameLink *findKeyFrameLink(int a, int b) const override {
        auto it = keyFrameLinks.find({a, b});
        return it == keyFrameLinks.end() ? nullptr : &it->second;
    }
    bool hasKeyFrameLink(int a, int b) const override { return keyFrameLinks.count({a, b}) > 0; }
    void removeKeyFrameLink(int a, int b) override { keyFrameLinks.erase({a, b}); }

    // Stores one direction only, under a. A caller that wants to find the link from both ends adds
    // (b, a) as well.
    LoopClosureLink &addLoopClosureLink(int a, int b) override {
        LoopClosureLink &link = loopClosureLinks[a][b];
        link.keyFrameId = a;
        link.otherKeyFrameId = b;
        return link;
    }
    bool hasLoopClosureLink(int a, int b) const override {
        auto links = loopClosureLinks.find(a);
        return links != loopClosureLinks.end() && links->second.count(b) > 0;
    }
    // Inserts a link when the pair is absent, where getKeyFrameLink would throw, and does not set
    // the ids as addLoopClosureLink does; hasLoopClosureLink tells whether it is there.
    LoopClosureLink &getLoopClosureLink(int a, int b) override { return loopClosureLinks[a][b]; }
    Range<LoopClosureLinkTable::iterator> getLoopClosureLinks(int a) override {
        auto links = loopClosureLinks.find(a);
        // A key frame without links yields an empty range over a member table, because the
        // iterators need a container that outlives the call.
        if (links == loopClosureLinks.end()) return {noLoopClosureLinks.begin(), noLoopClosureLinks.end()};
        return {links->second.begin(), links->second.end()};
    }
    Range<LoopClosureLinkTable::const_iterator> getLoopClosureLinks(int a) const override {
        auto links = loopClosureLinks.find(a);
        if (links == loopClosureLinks.end()) return {noLoopClosureLinks.begin(), noLoopClosureLinks.end()};
        return {links->second.begin(), links->second.end()};
    }

    // Empty for a key frame without priors. The span points into the vector, so adding another
    // prior to the same key frame may invalidate it.
    absl::Span<const KeyFramePrior> getKeyFramePriors(int keyFrameId) const override {
        auto list = priors.find(keyFrameId);
        if (list == priors.end()) return {};
        return list->second;
    }
    // The reference holds until the next prior is added to the same key frame, since the vector
    // may then move its elements.
    KeyFramePrior &addKeyFramePrior(int keyFrameId) override { return priors[keyFrameId].emplace_back(); }
    void removeKeyFramePriors(int keyFrameId) override { priors.erase(keyFrameId); }
    // Priors are searched in the order they were added, so the earliest of several with the same
    // type wins.
    const KeyFramePrior *findKeyFramePrior(int keyFrameId, int type) const override {
        for (const KeyFramePrior &prior : getKeyFramePriors(keyFrameId)) {
            if (prior.getType() == type) return &prior;
        }
        return nullptr;
    }

    // Covers map-point positions and key-frame poses, stored and pending. Camera placements,
    // landmarks, links and priors are not looked at.
    bool containsNaN() const override {
        for (const auto &entry : mapPointTable) {
            if (entry.second.position.hasNaN()) return true;
        }
        for (const auto &entry : pendingMapPoints) {
            if (entry.second.position.hasNaN()) return true;
        }
        for (const auto &entry : keyFrameTable) {
            if (hasNaN(entry.second.pose)) return true;
        }
        // The flag is tested first because the member keeps its old contents after a commit or
        // discard, and a stale pose must not count.
        return pending && hasNaN(pendingKeyFrame.pose);
    }

    std::size_t getDescriptorSize() const override { return descriptorWidth; }
    bool hasFixedGauge() const override { return false; }

private:
    // Turns a position of the observation range into a record in two steps: the key frame's list
    // gives the map-point id, and the pair gives the record. The walk therefore follows the order
    // in which observations were added.
    KeyFrameObservation &observationAt(int keyFrameId, std::size_t position) override {
        const int mapPointId = listAt(hashAt(keyFrameMapPoints, keyFrameId), position);
        return observations.at(keyFrameId, mapPointId);
    }
    LandmarkObservation &landmarkObservationAt(int keyFrameId, std::size_t position) override {
        const int landmarkId = listAt(hashAt(keyFrameLandmarks, keyFrameId), position);
        return landmarkObservations.at(keyFrameId, landmarkId);
    }
    DescriptorObservation &descriptorAt(int mapPointId, std::size_t position) override {
        if (descriptorWidth == 64) return listAt(hashAt(descriptors64, mapPointId), position);
        return listAt(hashAt(descriptors32, mapPointId), position);
    }

    std::size_t descriptorCount(int mapPointId) const {
        if (descriptorWidth == 64) return hashAt(descriptors64, mapPointId).size();
        return hashAt(descriptors32, mapPointId).size();
    }

    // The stored record wins when the id is in both tables, so changes made to the pending one
    // stay invisible to lookups until the commit copies them over.
    const MapPoint *findMapPoint(int id, bool includePending) const {
        auto it = storedMapPointIndex.find(id);
        if (it != storedMapPointIndex.end()) return &it->second->second;
        if (includePending && pending) {
            auto pendingIt = pendingMapPoints.find(id);
            if (pendingIt != pendingMapPoints.end()) return &pendingIt->second;
        }
        return nullptr;
    }

    // A map point being added gets an empty observer set and descriptor list.
    void resetMapPointRelations(int id) {
        mapPointObservers[id].clear();
        clearDescriptors(id);
    }

    // The stored record of the id, created when absent (an existing one keeps
    // its fields).
    MapPoint &storeMapPoint(int id) {
        // The index entry is made only for a new node; for an existing one it already holds the
        // right iterator.
        auto [it, added] = mapPointTable.try_emplace(id);
        if (added) storedMapPointIndex.emplace(id, it);
        return it->second;
    }

    // The list of the width in use; both while the width is neither.
    void eraseDescriptorLists(int mapPointId) {
        if (descriptorWidth != 64) descriptors32.erase(mapPointId);
        if (descriptorWidth != 32) descriptors64.erase(mapPointId);
    }

    // What removing or discarding key frame id needs, checked before anything
    // changes; keeps the observer set of each listed map point, in list
    // order, for detachMapPoints.
    void checkRemovable(int id) {
        listedObservers.clear();
        for (int mapPointId : hashAt(keyFrameMapPoints, id)) {
            // Taking the address is fine because the table is node-based: the set stays where it
            // is until its own point is erased.
            listedObservers.push_back(&hashAt(mapPointObservers, mapPointId));
        }
        for (int landmarkId : hashAt(keyFrameLandmarks, id)) hashAt(landmarkObservers, landmarkId);
    }

    // The key frame's observations go; so do the map points only it observes.
    // Runs right after checkRemovable.
    void detachMapPoints(int keyFrameId) {
        // Splits the listed points into those to delete and those that lose one observer. If key
        // frame 4 lists points 10 and 11, observed by {4} and {4, 6}, point 10 is removed
        // altogether, while 11 keeps {6} and only its observation by 4 goes.
        std::vector<int> &list = keyFrameMapPoints.find(keyFrameId)->second;
        emptyKeepingStorage(soleMapPoints);
        for (std::size_t i = 0; i < list.size(); ++i) {
            IdSet &observers = *listedObservers[i];
            const int id = list[i];
            // The size alone would not do. If point 11, observed by {4, 6}, is listed twice, the
            // first visit leaves {6}; on the second the size is 1, but the remaining observer is
            // another key frame and the point must stay.
            if (observers.size() == 1 && observers.contains(keyFrameId)) {
                soleMapPoints.insert(id);
            } else {
                observers.erase(keyFrameId);
                observations.erase(keyFrameId, id);
            }
        }
        // Only the points about to be deleted remain listed, and removeMapPoints takes those out
        // of the list itself.
        list.erase(std::remove_if(list.begin(), list.end(), [&](int id) { return !soleMapPoints.contains(id); }),
            list.end());
        // Pending points are included because this also serves the discard of the pending key
        // frame. The pointers in listedObservers to the removed sets are dead afterwards.
        removeMapPoints(soleMapPoints, true);
    }

    // Landmark observations (landmarks only this key frame observes go with
    // them), loop-closure links both ways, priors and both lists.
    void dropKeyFrameRelations(int keyFrameId) {
        std::vector<int> &landmarkList = keyFrameLandmarks.find(keyFrameId)->second;
        emptyKeepingStorage(soleLandmarks);
        // Collected first and removed in a second loop, because removeLandmark erases ids from the
        // very list being walked here.
        for (int id : landmarkList) {
            const IdSet &observers = landmarkObservers.find(id)->second;
            if (observers.size() == 1 && observers.contains(keyFrameId)) soleLandmarks.insert(id);
        }
        for (int id : soleLandmarks) removeLandmark(id);
        for (int id : landmarkList) {
            auto observers = landmarkObservers.find(id);
            // Skips a landmark listed twice whose observer set went on the first visit.
            if (observers == landmarkObservers.end()) continue;
            observers->second.erase(keyFrameId);
            // The set can have been empty all along, when addLandmark was called again after the
            // observation was added; such a landmark has no observer left and goes too.
            if (observers->second.empty()) {
                landmarkTable.erase(id);
                landmarkObservers.erase(observers);
            }
        }

        loopClosureLinks.erase(keyFrameId);
        // Links are stored by their first key frame, so those pointing to the removed one can sit
        // in any other table and all have to be visited. Tables left empty are dropped on the way.
        for (auto links = loopClosureLinks.begin(); links != loopClosureLinks.end();) {
            links->second.erase(keyFrameId);
            links = links->second.empty() ? loopClosureLinks.erase(links) : std::next(links);
        }

        priors.erase(keyFrameId);
        // The lists go last, since landmarkList above is a reference into one of them.
        keyFrameMapPoints.erase(keyFrameId);
        keyFrameLandmarks.erase(keyFrameId);
    }

    // KeyFrame::previous points straight at entries of this table, so an entry may be erased only
    // after its successor has been relinked.
    KeyFrameTable keyFrameTable;
    // Each entry has exactly one iterator in storedMapPointIndex, and the two have to change
    // together; an iterator left behind would refer to an erased node.
    MapPointTable mapPointTable;
    // Lookups by id: hashing beats the ordered table's tree walk.
    absl::flat_hash_map<int, MapPointTable::iterator> storedMapPointIndex;
    // Points created for the pending key frame; empty after a commit or a discard.
    MapPointTable pendingMapPoints;
    CameraTable cameraTable;
    LandmarkTable landmarkTable;
    // Keyed by an ordered pair of ids, with the previous key frame first for links along the
    // chain.
    std::map<std::pair<int, int>, KeyFrameLink> keyFrameLinks;
    std::map<int, LoopClosureLinkTable> loopClosureLinks;
    absl::node_hash_map<int, std::vector<KeyFramePrior>> priors;
    // With keyFrameMapPoints and observations, this is one of three views of the same relation;
    // changing one without the others makes later lookups throw or find stale records.
    ObserverTable mapPointObservers;
    ListTable keyFrameMapPoints;
    PairRecords<KeyFrameObservation> observations;
    // Only the table matching descriptorWidth is read; the other matters just while the width is
    // still 0.
    absl::node_hash_map<int, std::vector<DescriptorObservationImpl<32>>> descriptors32;
    absl::node_hash_map<int, std::vector<DescriptorObservationImpl<64>>> descriptors64;
    ObserverTable landmarkObservers;
    ListTable keyFrameLandmarks;
    PairRecords<LandmarkObservation> landmarkObservations;

    // Bytes per descriptor: 0 in a new map, then set by addDescriptor and
    // copyDescriptorsTo; clear() keeps it.
    std::size_t descriptorWidth = 0;
    // Holds the last key frame's contents even after it was committed or discarded, so it means
    // something only while the flag below is set.
    KeyFrame pendingKeyFrame;
    bool pending = false;
    // Must stay empty: it stands in for the table of any key frame without loop closures.
    LoopClosureLinkTable noLoopClosureLinks;

    // Scratch of the removal cascades and listObservingKeyFrames, reused so
    // that they stop allocating once grown.
    IdSet soleMapPoints;
    IdSet touchedKeyFrames;
    IdSet singleMapPoint;
    IdSet soleLandmarks;
    // Parallel to the key frame's map-point list, entry for entry. The list must not change
    // between checkRemovable, which fills this, and the loop in detachMapPoints.
    std::vector<IdSet *> listedObservers;
    std::vector<ObserverTable::iterator> removedObservers;
    // Mutable because a const query fills it, so even read-only use of the map from two threads at
    // once would clash here.
    mutable std::vector<int> observerList;
};

} // namespace

Map::~Map() = default;

// The only place that makes a map, which is what the downcast in copyDescriptorsTo relies on.
std::unique_ptr<Map> Map::create() { return std::make_unique<MapImpl>(); }

} // namespace slam
