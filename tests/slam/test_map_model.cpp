// The SLAM map against a reference model built from plain ordered
// containers: long seeded sequences of random operations (key frames begun,
// committed, discarded and removed; map points, observations, landmarks and
// their observations, links, loop-closure links, priors, descriptors of both
// widths) must leave the two agreeing on every query after every step, with
// the map passing its full consistency check throughout.

#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace test_map_model {

namespace {

using slam::Map;

// The predecessor is kept as an id, with -1 for none, whereas the map holds a pointer;
// storedOrNull turns the id into the pointer for the comparison.
struct ModelKeyFrame {
    double time = 0;
    int previous = -1;
    bool hasVioPrior = false;
};

// The defaults are what a fresh observation in the map must report, because observe leaves the
// depth alone in about three of ten cases. Key points are compared by number only.
struct ModelObservation {
    float depth = -1.0f;
    bool useDepth = false;
    std::size_t keyPointCount = 0;
};

// Holds as many bytes as the descriptor width in use. Equality is exact, also for the floats,
// since both sides receive the same values and no arithmetic follows.
struct ModelDescriptor {
    std::vector<std::uint8_t> bytes;
    float scale = 0;
    float logDistance = 0;

    bool operator==(const ModelDescriptor &other) const {
        return bytes == other.bytes && scale == other.scale && logDistance == other.logDistance;
    }
};

// The ids default to 0 for links that come into being through a lookup instead of an explicit add;
// see loopClosureOperation.
struct ModelLoopLink {
    int keyFrameId = 0;
    int otherKeyFrameId = 0;
    double weight = 1.0;
};

using Pair = std::pair<int, int>;

// The map's behaviour written out on ordered containers, operation by
// operation as the map is specified.
struct Model {
    // Stored key frames only. The pending one lives in the fields below until commit moves it
    // here.
    std::map<int, ModelKeyFrame> keyFrames;
    bool pending = false;
    int pendingId = 0;
    ModelKeyFrame pendingKeyFrame;
    std::map<int, Eigen::Vector3d> mapPoints;
    // Map points added along with the pending key frame. They become stored only if that key frame
    // observes them when it is committed.
    std::map<int, Eigen::Vector3d> pendingPoints;
    // A missing entry means that the observer queries must throw, while an empty set is a valid
    // count of zero. An entry can outlive its point: commit and discard drop unobserved pending
    // points but leave their empty sets here.
    std::map<int, std::set<int>> observers;
    // Map point ids in the order they were observed, which the map must reproduce. The operations
    // skip pairs that are already observed, so an id appears once per list.
    std::map<int, std::vector<int>> lists;
    std::map<Pair, ModelObservation> observations;
    // One table per width, because a list filled under one width remains when the width changes
    // and is visible again after changing back.
    std::map<int, std::vector<ModelDescriptor>> descriptors32;
    std::map<int, std::vector<ModelDescriptor>> descriptors64;
    // Width of the last descriptor added, and 0 before the first. It decides which of the two
    // tables the queries and the clearing and erasing helpers work on.
    std::size_t width = 0;
    std::set<int> landmarks;
    std::map<int, std::set<int>> landmarkObservers;
    std::map<int, std::vector<int>> landmarkLists;
    // Records are never erased one by one: they stay when the observation, the landmark or the key
    // frame goes, and only clear() drops them. checkAgreement expects the same of the map.
    std::map<Pair, int> landmarkRecords; // camera id
    // Keyed by an ordered pair, so (a, b) and (b, a) are separate links. Removing a key frame
    // drops at most a link with a chain neighbour; its links to other key frames remain.
    std::map<Pair, int> links;           // type
    std::map<Pair, ModelLoopLink> loopLinks;
    std::map<int, std::vector<int>> priors; // types
    std::set<int> cameras;

    // Looks at the pending key frame first. The pointer leads into the model, so
    // removeStoredKeyFrame can rewrite `previous` through it wherever the successor lives.
    ModelKeyFrame *keyFrame(int id) {
        if (pending && id == pendingId) return &pendingKeyFrame;
        auto it = keyFrames.find(id);
        return it == keyFrames.end() ? nullptr : &it->second;
    }

    static void eraseAll(std::vector<int> &list, int id) {
        list.erase(std::remove(list.begin(), list.end(), id), list.end());
    }

    // Under width 32 or 64 only that table is touched; under 0 or 48 both are. The index operator
    // also creates missing lists, so a point added under width 32 has no list in the 64-byte
    // table, and after a change to 64 its queries throw until one is made.
    void clearDescriptors(int p) {
        if (width != 64) descriptors32[p].clear();
        if (width != 32) descriptors64[p].clear();
    }
    // Mirrors clearDescriptors: with width 64 a removed point keeps its entry in the 32-byte
    // table, and the other way round.
    void eraseDescriptors(int p) {
        if (width != 64) descriptors32.erase(p);
        if (width != 32) descriptors64.erase(p);
    }
    // Widths other than 64, including 0 and 48, read the 32-byte table.
    std::map<int, std::vector<ModelDescriptor>> &descriptorTable() {
        return width == 64 ? descriptors64 : descriptors32;
    }

    // The index operator creates both lists, so that a key frame without observations answers with
    // empty lists where an unknown id throws.
    void begin(int id) {
        pending = true;
        pendingId = id;
        pendingKeyFrame = ModelKeyFrame();
        lists[id].clear();
        landmarkLists[id].clear();
    }

    void addMapPoint(std::map<int, Eigen::Vector3d> &table, int p) {
        observers[p].clear();
        clearDescriptors(p);
        // emplace does not overwrite, so a position already in the table would stay. The caller
        // sets the real position afterwards.
        table.emplace(p, Eigen::Vector3d::Zero());
    }

    void addObservation(int k, int p) {
        // A record that already exists keeps its depth fields and only has its key points reset; a
        // new one starts from the defaults.
        auto [it, added] = observations.emplace(Pair(k, p), ModelObservation());
        it->second.keyPointCount = 0;
        observers[p].insert(k);
        lists[k].push_back(p);
    }

    // Works in three passes: erase the observation records and note the key frames concerned,
    // filter the lists of those key frames, then drop the points. The observer sets drive the
    // first pass, so they must still be complete when this is called. With includePending false,
    // whatever the pending key frame holds is spared.
    void removeMapPoints(const std::set<int> &ids, bool includePending) {
        const bool spare = pending && !includePending;
        std::set<int> touched;
        for (int p : ids) {
            for (int k : observers.at(p)) {
                if (spare && k == pendingId) continue;
                observations.erase({k, p});
                touched.insert(k);
            }
        }
        // Filters each list once for the whole set of ids, keeping the order of the ids that stay.
        for (int k : touched) {
            auto list = lists.find(k);
            if (list == lists.end()) continue;
            std::vector<int> kept;
            for (int p : list->second) {
                if (!ids.count(p)) kept.push_back(p);
            }
            list->second = kept;
        }
        for (int p : ids) {
            mapPoints.erase(p);
            if (includePending) pendingPoints.erase(p);
            // A spared point loses its stored side only. With observers {2, 3, 5} and 5 pending,
            // the set shrinks to {5} and the descriptors stay; a pending point that 5 does not
            // observe keeps an empty set.
            if (spare) {
                const bool pendingObserves = observers[p].count(pendingId) > 0;
                if (pendingObserves || pendingPoints.count(p)) {
                    observers[p] = pendingObserves ? std::set<int>{pendingId} : std::set<int>{};
                    continue;
                }
            }
            observers.erase(p);
            eraseDescriptors(p);
        }
    }

    void removeObservation(int k, int p) {
        observers.at(p).erase(k);
        eraseAll(lists.at(k), p);
        observations.erase({k, p});
        // A map point does not outlive its last observation. The set is already empty here, so the
        // call only has the point and its descriptors left to drop.
        if (observers.at(p).empty()) removeMapPoints({p}, true);
    }

    void removeObservationsOfKeyFrame(int k) {
        // Points that lose their last observer are gathered and removed together, after the list
        // of the key frame has been emptied. The key frame itself stays, with an empty list.
        std::set<int> emptied;
        for (int p : lists.at(k)) {
            observations.erase({k, p});
            observers.at(p).erase(k);
            if (observers.at(p).empty()) emptied.insert(p);
        }
        lists.at(k).clear();
        removeMapPoints(emptied, true);
    }

    // Takes the landmark off the lists of its observers before its observer set goes, since that
    // set is what names the lists. The entries in landmarkRecords stay.
    void removeLandmark(int l) {
        for (int k : landmarkObservers.at(l)) {
            auto list = landmarkLists.find(k);
            if (list != landmarkLists.end()) eraseAll(list->second, l);
        }
        landmarks.erase(l);
        landmarkObservers.erase(l);
    }

    void addLandmarkObservation(int k, int l) {
        // emplace leaves an older record for the pair in place; landmarkOperation then writes the
        // camera id, so the latest value counts either way.
        landmarkRecords.emplace(Pair(k, l), 0);
        landmarkObservers[l].insert(k);
        landmarkLists[k].push_back(l);
    }

    void removeLandmarkObservation(int k, int l) {
        landmarkObservers.at(l).erase(k);
        eraseAll(landmarkLists.at(k), l);
        // As with map points, a landmark disappears together with its last observation.
        if (landmarkObservers.at(l).empty()) removeLandmark(l);
    }

    // Splits the points of k. With observers 1: {4} and 2: {3, 4}, detaching 4 removes point 1
    // altogether and leaves point 2 with {3}.
    void detachMapPoints(int k) {
        std::set<int> sole;
        for (int p : lists.at(k)) {
            std::set<int> &set = observers.at(p);
            if (set == std::set<int>{k}) {
                // The observer set is left untouched here because removeMapPoints needs it to find
                // and erase the observation record and the list entry.
                sole.insert(p);
            } else {
                set.erase(k);
                observations.erase({k, p});
            }
        }
        std::vector<int> kept;
        for (int p : lists.at(k)) {
            if (sole.count(p)) kept.push_back(p);
        }
        lists.at(k) = kept;
        removeMapPoints(sole, true);
    }

    void dropRelations(int k) {
        // The ids are collected first because removeLandmark erases from the very list this loop
        // walks.
        std::set<int> sole;
        for (int l : landmarkLists.at(k)) {
            if (landmarkObservers.at(l) == std::set<int>{k}) sole.insert(l);
        }
        for (int l : sole) removeLandmark(l);
        for (int l : std::vector<int>(landmarkLists.at(k))) {
            auto set = landmarkObservers.find(l);
            // Landmarks that other key frames also see only lose k from their observer set.
            if (set == landmarkObservers.end()) continue;
            set->second.erase(k);
            if (set->second.empty()) {
                landmarks.erase(l);
                landmarkObservers.erase(set);
            }
        }
        for (auto it = loopLinks.begin(); it != loopLinks.end();) {
            // Either end counts. erase returns the iterator after the removed element, which keeps
            // the walk valid.
            it = (it->first.first == k || it->first.second == k) ? loopLinks.erase(it) : std::next(it);
        }
        priors.erase(k);
        // Erased and not just cleared: from here on the list queries for k must throw.
        lists.erase(k);
        landmarkLists.erase(k);
    }

    // Detaching has to come before dropRelations, which erases the list that detachMapPoints
    // reads. Of the ordinary links only the one from the previous key frame goes.
    void discard() {
        detachMapPoints(pendingId);
        if (pendingKeyFrame.previous >= 0) links.erase({pendingKeyFrame.previous, pendingId});
        dropRelations(pendingId);
        pendingPoints.clear();
        pending = false;
    }

    void commit() {
        keyFrames[pendingId] = pendingKeyFrame;
        // Only pending points on the list of the key frame are stored. A pending point that nobody
        // observed is dropped by the clear below.
        for (int p : lists.at(pendingId)) {
            auto point = pendingPoints.find(p);
            if (point != pendingPoints.end()) mapPoints[p] = point->second;
        }
        pendingPoints.clear();
        pending = false;
    }

    // The key frame that takes over the removed one's previous, -1 for none.
    int successorOf(int k) const {
        // A pending key frame chained to k comes first. Otherwise it is the next higher stored id,
        // provided it has a previous at all: among 3, 5 and 8, removing 5 gives 8.
        if (pending && pendingKeyFrame.previous == k) return pendingId;
        auto next = keyFrames.upper_bound(k);
        if (next != keyFrames.end() && next->second.previous >= 0) return next->first;
        return -1;
    }

    void removeStoredKeyFrame(int k) {
        // Both neighbours are read before anything changes. For the chain 3, 5, 8 the removal of 5
        // makes 3 the previous of 8.
        const int successor = successorOf(k);
        const int previous = keyFrames.at(k).previous;
        bool erased = false;
        if (successor >= 0) {
            keyFrame(successor)->previous = previous;
            // The link to the successor goes first, and a link from the previous key frame goes
            // only if the other did not exist. Both at once is a state the sequence has to avoid,
            // hence the expectation below.
            erased = links.erase({k, successor}) > 0;
        }
        if (previous >= 0 && links.count({previous, k})) {
            EXPECT_FALSE(erased) << "the sequence must merge links first";
            links.erase({previous, k});
        }
        detachMapPoints(k);
        dropRelations(k);
        keyFrames.erase(k);
    }

    // The descriptor width survives a clear, so points added afterwards get their list in the same
    // table as before.
    void clear() {
        const std::size_t keptWidth = width;
        *this = Model();
        width = keptWidth;
    }
};

// The keys come out ascending, the order in which the map's own iteration must deliver them.
template <class T>
std::vector<int> keysOf(const std::map<int, T> &table) {
    std::vector<int> keys;
    for (const auto &entry : table) keys.push_back(entry.first);
    return keys;
}

// Applies each random operation to the map and to the model and then compares them. Operations
// record the ids they touch in `probes`, so that ids which have just been removed are queried as
// well.
class Sequence {
public:
    explicit Sequence(unsigned seed)
        : random(seed), map(Map::create()), other(Map::create()), search(slam::MapSearch::create()) {}

    void run(int steps) {
        for (int step = 0; step < steps; ++step) {
            SCOPED_TRACE(testing::Message() << "step " << step);
            probes.clear();
            applyRandomOperation();
            checkAgreement();
            // Stops at the first step that fails: once the two differ, later steps would only
            // repeat the difference, and the trace already names the step.
            if (testing::Test::HasFailure()) return;
        }
    }

private:
    // Gives 0 to count - 1. The count must be positive, so pick needs a non-empty vector and
    // callers return early on empty ones.
    int draw(int count) { return int(random() % unsigned(count)); }
    bool chance(int percent) { return draw(100) < percent; }
    template <class T>
    T pick(const std::vector<T> &values) {
        return values[std::size_t(draw(int(values.size())))];
    }

    std::vector<int> storedKeyFrames() const { return keysOf(model.keyFrames); }
    // The pending id is appended last, so operations that pick from this list treat it like a
    // stored key frame.
    std::vector<int> allKeyFrames() const {
        std::vector<int> ids = storedKeyFrames();
        if (model.pending) ids.push_back(model.pendingId);
        return ids;
    }

    // Fills the whole 64-byte buffer, but describes only the first `width` bytes, the part the map
    // is to keep. Whole numbers and eighths are exact in a float, so the values compare equal
    // later.
    slam::DescriptorObservationImpl<64> randomDescriptor(ModelDescriptor &described, std::size_t width) {
        slam::DescriptorObservationImpl<64> observation;
        for (auto &byte : observation.descriptor) byte = std::uint8_t(random());
        observation.scale = float(draw(10));
        observation.logDistance = float(draw(100)) / 8;
        described.bytes.assign(observation.descriptor.begin(), observation.descriptor.begin() + width);
        described.scale = observation.scale;
        described.logDistance = observation.logDistance;
        return observation;
    }

    // Must be called with no key frame pending. The id is new and the time rises by 0.1 to 0.3, so
    // ids and times grow together.
    void beginKeyFrame() {
        const int id = nextKeyFrameId++;
        time += 0.1 + draw(5) * 0.05;
        slam::KeyFrame &keyFrame = map->beginKeyFrame(id);
        model.begin(id);
        keyFrame.time = time;
        keyFrame.hasVioPrior = chance(50);
        model.pendingKeyFrame.time = time;
        model.pendingKeyFrame.hasVioPrior = keyFrame.hasVioPrior;
        if (!model.keyFrames.empty()) {
            // The highest stored id becomes the previous key frame, which keeps the chain in id
            // order, as successorOf relies on.
            const int previous = model.keyFrames.rbegin()->first;
            map->setPreviousKeyFrame(id, previous);
            model.pendingKeyFrame.previous = previous;
            if (chance(50)) {
                map->getOrAddKeyFrameLink(previous, id).type = 1;
                model.links[{previous, id}] = 1;
            }
        }
        probes.insert(id);
    }

    void addStoredKeyFrame() {
        const int id = nextKeyFrameId++;
        time += 0.1;
        map->addKeyFrame(id).time = time;
        model.keyFrames[id] = ModelKeyFrame();
        model.keyFrames[id].time = time;
        model.lists[id].clear();
        model.landmarkLists[id].clear();
        if (model.keyFrames.size() > 1) {
            // The new key frame has the highest id and is therefore the last entry; the one before
            // it is its predecessor. With ids 2, 6 and the new 9, that is 6.
            const int previous = std::prev(model.keyFrames.end(), 2)->first;
            map->setPreviousKeyFrame(id, previous);
            model.keyFrames[id].previous = previous;
        }
    }

    void observe(int k, int p) {
        slam::KeyFrameObservation &observation = map->addObservation(k, p);
        model.addObservation(k, p);
        ModelObservation &expected = model.observations.at({k, p});
        // In the other cases neither side is written, which tests that the map's defaults match
        // those of ModelObservation.
        if (chance(70)) {
            observation.depth = expected.depth = float(draw(50)) / 10;
            observation.useDepth = expected.useDepth = chance(50);
        }
        const int keyPoints = 1 + draw(2);
        // Only appends, so the count agrees only if addObservation returned an observation without
        // key points.
        for (int i = 0; i < keyPoints; ++i) observation.keyPoints.push_back({i, float(draw(640)), float(draw(480))});
        expected.keyPointCount = std::size_t(keyPoints);
    }

    void addPendingMapPoint() {
        const int id = nextMapPointId++;
        const Eigen::Vector3d position(draw(100), draw(100), draw(100));
        map->addPendingMapPoint(id).position = position;
        model.addMapPoint(model.pendingPoints, id);
        model.pendingPoints[id] = position;
        // Some points stay unobserved on purpose: they must vanish when the key frame is
        // committed.
        if (chance(85)) observe(model.pendingId, id);
        probes.insert(id);
    }

    void addStoredMapPoint() {
        const int id = nextMapPointId++;
        map->addMapPoint(id);
        model.addMapPoint(model.mapPoints, id);
        const std::vector<int> keyFrames = storedKeyFrames();
        // Up to three attempts at an observer, and a repeated key frame is skipped. A stored point
        // may thus end up with no observer at all and must still be kept.
        for (int i = draw(4); i > 0 && !keyFrames.empty(); --i) {
            const int k = pick(keyFrames);
            if (!model.observations.count({k, id})) observe(k, id);
        }
        probes.insert(id);
    }

    void addObservation() {
        std::vector<int> keyFrames = allKeyFrames();
        const std::vector<int> stored = keysOf(model.mapPoints);
        if (keyFrames.empty() || stored.empty()) return;
        const int k = pick(keyFrames);
        int p = pick(stored);
        // Only the pending key frame sees pending map points, so that every
        // commit and discard leaves a consistent map.
        if (model.pending && k == model.pendingId && !model.pendingPoints.empty() && chance(30)) {
            p = pick(keysOf(model.pendingPoints));
        }
        // The model would put the id on the list a second time, so pairs that are already observed
        // are left alone.
        if (map->hasObservation(k, p)) return;
        observe(k, p);
        probes.insert(p);
    }

    void removeKeyFrame() {
        const std::vector<int> stored = storedKeyFrames();
        if (stored.empty()) return;
        const int k = pick(stored);
        // The pipeline merges the links on both sides before it removes a
        // key frame.
        const int successor = model.successorOf(k);
        const int previous = model.keyFrames.at(k).previous;
        // With links 3-5 and 5-8, removing 5 would find one on each side. The 5-8 link is taken
        // out of both map and model first, leaving a single one for the removal.
        if (successor >= 0 && previous >= 0 && model.links.count({k, successor}) && model.links.count({previous, k})) {
            map->removeKeyFrameLink(k, successor);
            model.links.erase({k, successor});
        }
        // Noted before the removal because the list is gone afterwards, while these points are the
        // ones that may have lost their last observer.
        for (int p : model.lists.at(k)) probes.insert(p);
        // The second argument is random, and the model makes no use of it: for a stored key frame
        // both values have to give the same result.
        map->removeKeyFrame(k, chance(50));
        model.removeStoredKeyFrame(k);
    }

    void removeObservation() {
        if (model.observations.empty()) return;
        auto it = std::next(model.observations.begin(), draw(int(model.observations.size())));
        // The pair is copied, since the model call erases the element the iterator points to.
        const auto [k, p] = it->first;
        map->removeObservation(k, p);
        model.removeObservation(k, p);
        probes.insert(p);
    }

    void removeObservationsOfKeyFrame() {
        const std::vector<int> keyFrames = allKeyFrames();
        if (keyFrames.empty()) return;
        const int k = pick(keyFrames);
        for (int p : model.lists.at(k)) probes.insert(p);
        map->removeObservationsOfKeyFrame(k);
        model.removeObservationsOfKeyFrame(k);
    }

    void removeMapPoints() {
        std::vector<int> candidates = keysOf(model.mapPoints);
        for (int p : keysOf(model.pendingPoints)) candidates.push_back(p);
        if (candidates.empty()) return;
        std::set<int> chosen;
        // A set, so drawing the same point twice just makes the request smaller.
        for (int i = 1 + draw(3); i > 0; --i) chosen.insert(pick(candidates));
        bool includePending = chance(70);
        if (!includePending && model.pending) {
            // Sparing pending data must not strand the pending key frame's
            // observation of a stored map point.
            for (int p : chosen) {
                const bool pendingObserves = model.observers.at(p).count(model.pendingId) > 0;
                if (pendingObserves && !model.pendingPoints.count(p)) includePending = true;
            }
        }
        probes.insert(chosen.begin(), chosen.end());
        // A single point goes through either of the two functions, so both are held to the same
        // model behaviour.
        if (chosen.size() == 1 && chance(50)) {
            map->removeMapPoint(*chosen.begin(), includePending);
        } else {
            map->removeMapPoints(absl::flat_hash_set<int>(chosen.begin(), chosen.end()), includePending);
        }
        model.removeMapPoints(chosen, includePending);
    }

    void moveMapPoint() {
        const std::vector<int> stored = keysOf(model.mapPoints);
        if (stored.empty()) return;
        const int p = pick(stored);
        const Eigen::Vector3d position(draw(1000) * 0.01, -draw(1000) * 0.01, 1.5);
        // Writes through the returned reference. The model gets the same vector, so the exact
        // comparison of positions holds.
        map->getMapPoint(p, false).position = position;
        model.mapPoints[p] = position;
    }

    // Of ten draws three add a landmark, four add an observation, two remove one and one removes a
    // landmark. With no landmarks left, it adds one whatever was drawn.
    void landmarkOperation() {
        const std::vector<int> existing(model.landmarks.begin(), model.landmarks.end());
        const int choice = draw(10);
        if (choice < 3 || existing.empty()) {
            const int id = nextLandmarkId++;
            map->addLandmark(id).points.assign(std::size_t(draw(5)), Eigen::Vector3d(1, 2, 3));
            model.landmarks.insert(id);
            model.landmarkObservers[id].clear();
            probes.insert(id);
        } else if (choice < 7) {
            const std::vector<int> keyFrames = allKeyFrames();
            if (keyFrames.empty()) return;
            const int k = pick(keyFrames);
            const int l = pick(existing);
            // Avoids a second list entry for a pair that is already observed.
            if (model.landmarkObservers.at(l).count(k)) return;
            const int cameraId = draw(3);
            map->addLandmarkObservation(k, l).cameraId = cameraId;
            model.addLandmarkObservation(k, l);
            model.landmarkRecords[{k, l}] = cameraId;
        } else if (choice < 9) {
            // The pairs are built from the observer sets because landmarkRecords still contains
            // pairs whose observation has been removed.
            std::vector<Pair> observed;
            for (const auto &[l, set] : model.landmarkObservers) {
                for (int k : set) observed.emplace_back(k, l);
            }
            if (observed.empty()) return;
            const Pair chosen = pick(observed);
            map->removeLandmarkObservation(chosen.first, chosen.second);
            model.removeLandmarkObservation(chosen.first, chosen.second);
        } else {
            const int l = pick(existing);
            map->removeLandmark(l);
            model.removeLandmark(l);
        }
    }

    void linkOperation() {
        const std::vector<int> keyFrames = allKeyFrames();
        if (keyFrames.size() < 2) return;
        // The two draws may be equal, so links from a key frame to itself occur too, and either
        // direction is possible.
        const int a = pick(keyFrames), b = pick(keyFrames);
        if (chance(60)) {
            const int type = draw(2);
            map->getOrAddKeyFrameLink(a, b).type = type;
            model.links[{a, b}] = type;
        } else {
            // The link often does not exist; removing it must then change nothing, as erase does
            // in the model.
            map->removeKeyFrameLink(a, b);
            model.links.erase({a, b});
        }
    }

    void loopClosureOperation() {
        const std::vector<int> keyFrames = allKeyFrames();
        if (keyFrames.empty()) return;
        const int a = pick(keyFrames), b = pick(keyFrames);
        const double weight = draw(11) / 10.0;
        if (chance(70)) {
            // Adding the same pair again must leave one link carrying the new weight, not two.
            map->addLoopClosureLink(a, b).weight = weight;
            ModelLoopLink &link = model.loopLinks[{a, b}];
            link.keyFrameId = a;
            link.otherKeyFrameId = b;
            link.weight = weight;
        } else {
            // Looking up a missing link is expected to create it with both ids 0, just as the
            // index operator does in the model. Only addLoopClosureLink fills in the ids, and
            // checkAgreement compares them.
            map->getLoopClosureLink(a, b).weight = weight;
            model.loopLinks[{a, b}].weight = weight;
        }
    }

    void priorOperation() {
        const std::vector<int> keyFrames = allKeyFrames();
        if (keyFrames.empty()) return;
        const int k = pick(keyFrames);
        if (chance(75)) {
            const int type = 1 + draw(2);
            slam::KeyFramePrior &prior = map->addKeyFramePrior(k);
            prior.type = type;
            prior.data()->time = k;
            // Priors pile up in the order they are added, also several of one type, and the query
            // must return them in that order.
            model.priors[k].push_back(type);
        } else {
            map->removeKeyFramePriors(k);
            model.priors.erase(k);
        }
    }

    void descriptorOperation() {
        // Taken from the observer sets, so pending points take part, as do ids whose empty set was
        // left behind by a commit or discard.
        std::vector<int> points = keysOf(model.observers);
        if (points.empty()) return;
        const int p = pick(points);
        probes.insert(p);
        const int choice = draw(10);
        if (choice < 6) {
            // One width per stretch of the run, with an occasional change.
            if (chance(3)) runWidth = runWidth == 32 ? 64 : 32;
            // Width 48 belongs to neither table: nothing is recorded in the model, but the current
            // width becomes 48, and queries then read the 32-byte table.
            const std::size_t width = chance(2) ? 48 : runWidth;
            ModelDescriptor described;
            const auto observation = randomDescriptor(described, width == 48 ? 0 : width);
            map->addDescriptor(p, observation, width);
            model.width = width;
            if (width == 32) model.descriptors32[p].push_back(described);
            if (width == 64) model.descriptors64[p].push_back(described);
        } else if (choice < 8) {
            map->clearDescriptors(p);
            model.clearDescriptors(p);
        } else {
            // Copying divides the widths differently from descriptorTable(): only 32 uses the
            // 32-byte table, while 0 and 48 use the 64-byte one.
            auto &table = model.width == 32 ? model.descriptors32 : model.descriptors64;
            auto &otherTable = model.width == 32 ? otherDescriptors32 : otherDescriptors64;
            auto source = table.find(p);
            if (source == table.end()) {
                // Without a list for the point in that table the copy must throw. The second map's
                // mirror is left as it was.
                EXPECT_THROW(map->copyDescriptorsTo(p, *other), std::out_of_range);
                return;
            }
            map->copyDescriptorsTo(p, *other);
            // A copy replaces what the second map held for this point; it does not append to it.
            otherTable[p] = source->second;
            otherWidth = model.width;
            // Compared at once because checkAgreement only looks at the first map.
            expectDescriptors(*other, p, otherWidth == 64 ? otherDescriptors64 : otherDescriptors32);
        }
    }

    void applyRandomOperation() {
        // The ranges below are shares of a thousand, so a clear happens in about 0.2 percent of
        // the steps and the map has time to grow in between.
        const int choice = draw(1000);
        // Above 16 stored key frames, draws from 12 up lead to finishing the pending key frame or
        // removing a stored one. That bounds the map and the cost of comparing it after each step.
        const bool tooMany = model.keyFrames.size() > 16;
        if (choice < 2) {
            map->clear();
            model.clear();
        } else if (choice < 10 && !model.pending) {
            addStoredKeyFrame();
        } else if (choice < 12) {
            cameraOperation();
        } else if (choice < 50 || tooMany) {
            if (model.pending) {
                if (chance(75)) {
                    map->commitPendingKeyFrame();
                    model.commit();
                } else if (chance(50)) {
                    for (int p : model.lists.at(model.pendingId)) probes.insert(p);
                    map->discardPendingKeyFrame();
                    model.discard();
                } else {
                    for (int p : model.lists.at(model.pendingId)) probes.insert(p);
                    // Removing the pending key frame by its id must have the same effect as
                    // discarding it, so the model uses discard for both.
                    map->removeKeyFrame(model.pendingId, true);
                    model.discard();
                }
            } else if (tooMany || chance(20)) {
                removeKeyFrame();
            } else {
                beginKeyFrame();
            }
        } else if (choice < 300) {
            // The most common source of new key frames: if none is pending, the draw begins one
            // and later draws fill it with points.
            if (model.pending) addPendingMapPoint();
            else beginKeyFrame();
        } else if (choice < 480) {
            addObservation();
        } else if (choice < 520) {
            addStoredMapPoint();
        } else if (choice < 545) {
            removeObservation();
        } else if (choice < 555) {
            removeObservationsOfKeyFrame();
        } else if (choice < 575) {
            removeMapPoints();
        } else if (choice < 600) {
            moveMapPoint();
        } else if (choice < 690) {
            landmarkOperation();
        } else if (choice < 760) {
            linkOperation();
        } else if (choice < 820) {
            loopClosureOperation();
        } else if (choice < 870) {
            priorOperation();
        } else {
            descriptorOperation();
        }
    }

    void cameraOperation() {
        if (chance(10)) {
            map->clearCameras();
            model.cameras.clear();
            return;
        }
        const int id = draw(4);
        // With only four ids many calls name a camera that exists already; the call must then
        // return that camera and not add another.
        EXPECT_EQ(map->addCamera(id).id, id);
        model.cameras.insert(id);
    }

    void expectDescriptors(const Map &target, int p, const std::map<int, std::vector<ModelDescriptor>> &table) {
        auto expected = table.find(p);
        // A missing list must throw, while an empty one is reported as having no descriptors.
        if (expected == table.end()) {
            EXPECT_THROW(target.hasDescriptors(p), std::out_of_range) << p;
            EXPECT_THROW(target.getDescriptors(p), std::out_of_range) << p;
            return;
        }
        EXPECT_EQ(target.hasDescriptors(p), !expected->second.empty()) << p;
        std::vector<ModelDescriptor> actual;
        // Bytes are read by the width of the target map, with 32 for anything but 64, matching the
        // choice of table in the model.
        const std::size_t width = target.getDescriptorSize() == 64 ? 64 : 32;
        for (const slam::DescriptorObservation &observation : target.getDescriptors(p)) {
            actual.push_back({std::vector<std::uint8_t>(observation.data(), observation.data() + width),
                observation.scale, observation.logDistance});
        }
        EXPECT_EQ(actual, expected->second) << "descriptors of " << p;
    }

    // The stored key frame a model `previous` names, or null for -1.
    const slam::KeyFrame *storedOrNull(int id) const { return id < 0 ? nullptr : map->findKeyFrame(id, false); }

    void checkAgreement() {
        // Key frames, stored and pending.
        EXPECT_EQ(map->keyFrameCount(), model.keyFrames.size());
        std::vector<int> ids, reversed;
        for (const auto &[id, keyFrame] : map->keyFrames()) {
            ids.push_back(id);
            // at() throws if the map has a key frame unknown to the model; the id lists compared
            // after the loop catch one that is missing.
            const ModelKeyFrame &expected = model.keyFrames.at(id);
            EXPECT_EQ(keyFrame.id, id);
            EXPECT_EQ(keyFrame.time, expected.time);
            EXPECT_EQ(keyFrame.hasVioPrior, expected.hasVioPrior);
            // Compares addresses: `previous` has to point at the key frame stored in this map, not
            // at a copy or at one that was removed.
            EXPECT_EQ(keyFrame.previous, storedOrNull(expected.previous)) << id;
        }
        for (const auto &entry : map->keyFramesReversed()) reversed.push_back(entry.first);
        EXPECT_EQ(ids, storedKeyFrames());
        EXPECT_EQ(reversed, std::vector<int>(ids.rbegin(), ids.rend()));
        const slam::KeyFrame *pending = map->getPendingKeyFrame();
        // Has to be an assertion that returns, since the block below reads the pending key frame
        // of both sides.
        ASSERT_EQ(pending != nullptr, model.pending);
        if (pending) {
            EXPECT_EQ(pending->id, model.pendingId);
            EXPECT_EQ(pending->time, model.pendingKeyFrame.time);
            EXPECT_EQ(pending->previous, storedOrNull(model.pendingKeyFrame.previous));
            EXPECT_EQ(map->findKeyFrame(model.pendingId, true), pending);
        }

        // Map points.
        EXPECT_EQ(map->mapPointCount(), model.mapPoints.size());
        std::vector<int> pointIds;
        for (const auto &[id, point] : map->mapPoints()) {
            pointIds.push_back(id);
            EXPECT_EQ(point.id, id);
            ASSERT_TRUE(model.mapPoints.count(id)) << id;
            EXPECT_EQ(point.position, model.mapPoints.at(id));
        }
        EXPECT_EQ(pointIds, keysOf(model.mapPoints));

        std::set<int> pointProbes = probes;
        for (const auto &entry : model.observers) pointProbes.insert(entry.first);
        for (const auto &entry : model.pendingPoints) pointProbes.insert(entry.first);
        for (const auto &entry : model.descriptorTable()) pointProbes.insert(entry.first);
        // One random id from 0 up to the next unused one. Neither end of the range is ever in use,
        // and many ids between them are long removed, so the answers for absent points are tested
        // too.
        pointProbes.insert(draw(nextMapPointId + 1));
        for (int p : pointProbes) {
            const bool stored = model.mapPoints.count(p) > 0;
            const bool inPending = model.pending && model.pendingPoints.count(p) > 0;
            EXPECT_EQ(map->hasMapPoint(p, false), stored) << p;
            EXPECT_EQ(map->hasMapPoint(p, true), stored || inPending) << p;
            if (inPending && !stored) {
                EXPECT_EQ(map->getMapPoint(p, true).position, model.pendingPoints.at(p));
            }
            auto set = model.observers.find(p);
            if (set == model.observers.end()) {
                EXPECT_THROW(map->getObservationCount(p), std::out_of_range) << p;
                EXPECT_THROW(map->listObservingKeyFrames(p), std::out_of_range) << p;
            } else {
                EXPECT_EQ(map->getObservationCount(p), set->second.size()) << p;
                const absl::Span<const int> listed = map->listObservingKeyFrames(p);
                // The set is ordered, so the map has to list the observing key frames in ascending
                // order.
                EXPECT_EQ(std::vector<int>(listed.begin(), listed.end()),
                    std::vector<int>(set->second.begin(), set->second.end()))
                    << p;
            }
            // Lists missing after a change of width are probed only where
            // the step touched them: each probe of a missing list throws.
            if (model.descriptorTable().count(p) || probes.count(p)) {
                expectDescriptors(*map, p, model.descriptorTable());
            }
        }

        // Key-frame lists, observations, landmark observations, priors and
        // loop-closure links per key frame.
        std::set<int> keyFrameProbes(probes);
        for (const auto &entry : model.lists) keyFrameProbes.insert(entry.first);
        for (const auto &entry : model.priors) keyFrameProbes.insert(entry.first);
        for (const auto &entry : model.loopLinks) keyFrameProbes.insert(entry.first.first);
        keyFrameProbes.insert(draw(nextKeyFrameId + 1));
        for (int k : keyFrameProbes) {
            auto list = model.lists.find(k);
            if (list == model.lists.end()) {
                EXPECT_THROW(map->getMapPointIdsOfKeyFrame(k), std::out_of_range) << k;
                EXPECT_THROW(map->getObservationsOfKeyFrame(k), std::out_of_range) << k;
            } else {
                EXPECT_EQ(map->getMapPointIdsOfKeyFrame(k), list->second) << k;
                std::size_t position = 0;
                for (const slam::KeyFrameObservation &observation : std::as_const(*map).getObservationsOfKeyFrame(k)) {
                    // at() throws if the map returns more observations than the list has ids, and
                    // the check after the loop catches too few.
                    const int p = list->second.at(position++);
                    EXPECT_EQ(observation.mapPointId, p);
                    const ModelObservation &expected = model.observations.at({k, p});
                    EXPECT_EQ(observation.depth, expected.depth);
                    EXPECT_EQ(observation.useDepth, expected.useDepth);
                    EXPECT_EQ(observation.keyPoints.size(), expected.keyPointCount);
                }
                EXPECT_EQ(position, list->second.size());
            }
            auto landmarkList = model.landmarkLists.find(k);
            if (landmarkList == model.landmarkLists.end()) {
                EXPECT_THROW(map->getLandmarkIdsOfKeyFrame(k), std::out_of_range) << k;
            } else {
                EXPECT_EQ(map->getLandmarkIdsOfKeyFrame(k), landmarkList->second) << k;
                std::size_t position = 0;
                for (const slam::LandmarkObservation &observation : map->getLandmarkObservationsOfKeyFrame(k)) {
                    const int l = landmarkList->second.at(position++);
                    EXPECT_EQ(observation.landmarkId, l);
                    EXPECT_EQ(observation.cameraId, model.landmarkRecords.at({k, l}));
                }
            }
            std::vector<int> priorTypes;
            for (const slam::KeyFramePrior &prior : map->getKeyFramePriors(k)) priorTypes.push_back(prior.getType());
            auto priors = model.priors.find(k);
            EXPECT_EQ(priorTypes, priors == model.priors.end() ? std::vector<int>() : priors->second) << k;
            if (priors != model.priors.end()) {
                const slam::KeyFramePrior *typeTwo = map->findKeyFramePrior(k, 2);
                // Only whether a prior of type 2 is found is compared, not which one of several.
                const auto firstTwo = std::find(priors->second.begin(), priors->second.end(), 2);
                EXPECT_EQ(typeTwo == nullptr, firstTwo == priors->second.end());
            }
            std::vector<std::tuple<int, int, int, double>> loopLinks, expectedLoopLinks;
            for (const auto &[b, link] : map->getLoopClosureLinks(k)) {
                loopLinks.emplace_back(b, link.keyFrameId, link.otherKeyFrameId, link.weight);
            }
            // The smallest possible second id makes this the first link of k; the loop then runs
            // until the first id changes.
            for (auto it = model.loopLinks.lower_bound({k, INT32_MIN});
                 it != model.loopLinks.end() && it->first.first == k; ++it) {
                expectedLoopLinks.emplace_back(
                    it->first.second, it->second.keyFrameId, it->second.otherKeyFrameId, it->second.weight);
            }
            EXPECT_EQ(loopLinks, expectedLoopLinks) << k;
        }
        for (const auto &[pair, expected] : model.observations) {
            EXPECT_TRUE(map->hasObservation(pair.first, pair.second));
        }
        // Most random pairs are not observed, which tests the negative answer that the loop over
        // known observations cannot give.
        const int someKeyFrame = draw(nextKeyFrameId + 1), somePoint = draw(nextMapPointId + 1);
        const bool observed = model.observations.count({someKeyFrame, somePoint}) > 0;
        EXPECT_EQ(map->hasObservation(someKeyFrame, somePoint), observed);
        EXPECT_EQ(map->findObservation(someKeyFrame, somePoint) != nullptr, observed);

        // Landmarks.
        std::vector<int> landmarkIds;
        for (const auto &entry : map->landmarks()) landmarkIds.push_back(entry.first);
        EXPECT_EQ(landmarkIds, std::vector<int>(model.landmarks.begin(), model.landmarks.end()));
        EXPECT_EQ(map->landmarkCount(), model.landmarks.size());
        std::set<int> landmarkProbes(probes);
        for (const auto &entry : model.landmarkObservers) landmarkProbes.insert(entry.first);
        landmarkProbes.insert(draw(nextLandmarkId + 1));
        for (int l : landmarkProbes) {
            auto set = model.landmarkObservers.find(l);
            if (set == model.landmarkObservers.end()) {
                EXPECT_THROW(map->getLandmarkObservationCount(l), std::out_of_range) << l;
            } else {
                EXPECT_EQ(map->getLandmarkObservationCount(l), set->second.size()) << l;
            }
        }
        // Runs over all records, also those of landmarks and key frames that no longer exist,
        // since the map is expected to keep them until it is cleared.
        for (const auto &[pair, cameraId] : model.landmarkRecords) {
            EXPECT_TRUE(map->hasLandmarkObservation(pair.first, pair.second));
            EXPECT_EQ(map->getLandmarkObservation(pair.first, pair.second).cameraId, cameraId);
        }
        EXPECT_EQ(map->hasLandmarkObservation(someKeyFrame, nextLandmarkId - 1),
            model.landmarkRecords.count({someKeyFrame, nextLandmarkId - 1}) > 0);

        // Links.
        for (const auto &[pair, type] : model.links) {
            // Stops on a missing link so that the lookup on the next line is made only for links
            // that exist.
            ASSERT_TRUE(map->hasKeyFrameLink(pair.first, pair.second)) << pair.first << " " << pair.second;
            EXPECT_EQ(map->getKeyFrameLink(pair.first, pair.second).type, type);
        }
        const int otherKeyFrame = draw(nextKeyFrameId + 1);
        EXPECT_EQ(map->hasKeyFrameLink(someKeyFrame, otherKeyFrame),
            model.links.count({someKeyFrame, otherKeyFrame}) > 0);
        EXPECT_EQ(map->hasLoopClosureLink(someKeyFrame, otherKeyFrame),
            model.loopLinks.count({someKeyFrame, otherKeyFrame}) > 0);

        // Cameras and the rest.
        std::vector<int> cameraIds;
        for (const auto &entry : map->cameras()) cameraIds.push_back(entry.first);
        EXPECT_EQ(cameraIds, std::vector<int>(model.cameras.begin(), model.cameras.end()));
        EXPECT_EQ(map->getDescriptorSize(), model.width);
        EXPECT_FALSE(map->containsNaN());

        search->fullConsistencyCheck(*map);
    }

    // The one source of randomness, used for the operations and for the probe ids in
    // checkAgreement. An additional draw anywhere therefore changes all later steps of a seed.
    std::mt19937 random;
    std::unique_ptr<Map> map;
    std::unique_ptr<Map> other;
    std::unique_ptr<slam::MapSearch> search;
    Model model;
    // The mirror of `other`. Neither is cleared during a run, so copied lists stay there even
    // after the first map has been cleared.
    std::map<int, std::vector<ModelDescriptor>> otherDescriptors32;
    std::map<int, std::vector<ModelDescriptor>> otherDescriptors64;
    std::size_t otherWidth = 0;
    std::size_t runWidth = 32;
    // Counters only go up, also across a clear, so an id once removed is never given out again and
    // must stay absent. Starting at 1 leaves 0 as an id that never exists.
    int nextKeyFrameId = 1;
    int nextMapPointId = 1;
    int nextLandmarkId = 1;
    double time = 0;
    // Ids the last operation touched, queried besides the live ones.
    std::set<int> probes;
};

TEST(MapModel, RandomOperationsAgreeWithReferenceModel) {
    for (unsigned seed : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Sequence(seed).run(10000);
        // The second seed is skipped if the first one failed, which keeps the output to a single
        // divergence.
        if (HasFailure()) return;
    }
}

} // namespace

} // namespace test_map_model
