#ifndef VELMORA_SLAM_MAP_MAP_HPP
#define VELMORA_SLAM_MAP_MAP_HPP

// The SLAM map: cameras, key frames, map points, landmarks, the observations
// between them, descriptors of map points, key-frame links, loop-closure
// links and key-frame priors, with every cross-reference kept in step when
// records come and go. One key frame at a time can be pending while it is
// built; it is then committed into the stored key frames or discarded with
// everything hanging on it.
//
// Invariants the operations keep: an observation (k, p) exists exactly when k
// is in p's observer set and p is in k's map-point list (likewise for
// landmarks, except that a removed landmark observation's record stays in the
// record table); every map point has an observer set from the moment it is
// added; the pending key frame is never in the key-frame table, while its
// observations live in the shared tables from the moment they are added.
//
// Errors:
//  - lookups that miss throw std::out_of_range: "invalid map<K, T> key" from
//    the ordered tables (key frames, cameras, key-frame links), "invalid
//    unordered_map<K, T> key" from the relation tables (observations,
//    observer sets, key-frame lists, descriptor lists), "invalid vector
//    subscript" from an index iterator past the end of its list. A removal
//    that misses a set or list it needs throws before it changes anything.
//  - "unchecked" operations take ids the caller knows exist; a missing id (or
//    committing or discarding with nothing pending) is a broken invariant and
//    ends the process with a fatal assertion.
//
// References to records stay valid while other records are added or
// removed; what is removed is gone. Ranges of ordered tables are ordinary
// map iterators. Ranges of observations, landmark observations and
// descriptors are index iterators: they hold the owner's id and a position
// and look the element up when dereferenced, so a range is good while its
// list is unchanged.
//
// Not thread-safe, not even the const operations, which may write scratch
// storage: one thread uses a map at a time.

#include "slam/map/camera.hpp"
#include "slam/map/map_records.hpp"

#include <absl/container/flat_hash_set.h>
#include <absl/types/span.h>

#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace slam {

class Map {
public:
    // A begin/end pair usable in range-for.
    template <class Iterator>
    class Range {
    public:
        Range(Iterator first, Iterator last) : first(first), last(last) {}
        Iterator begin() const { return first; }
        Iterator end() const { return last; }
        bool empty() const { return first == last; }

    private:
        Iterator first;
        Iterator last;
    };

    // Iterates an owner's id list by position; dereferencing looks the record
    // up at that moment.
    template <class Element, bool Constant>
    class IndexIterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Element;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Constant, const Element &, Element &>;
        using pointer = std::conditional_t<Constant, const Element *, Element *>;
        using MapPointer = std::conditional_t<Constant, const Map *, Map *>;

        IndexIterator() = default;
        IndexIterator(MapPointer map, int owner, std::size_t position) : map(map), owner(owner), position(position) {}

        // The lookups read only; the const iterator hands out const records.
        reference operator*() const {
            return Map::elementAt(*const_cast<Map *>(map), owner, position, static_cast<Element *>(nullptr));
        }
        pointer operator->() const { return &**this; }
        IndexIterator &operator++() {
            ++position;
            return *this;
        }
        IndexIterator operator++(int) {
            IndexIterator before = *this;
            ++position;
            return before;
        }
        bool operator==(const IndexIterator &other) const {
            return position == other.position && owner == other.owner && map == other.map;
        }
        bool operator!=(const IndexIterator &other) const { return !(*this == other); }
        // Position in the owner's list.
        std::size_t index() const { return position; }

    private:
        MapPointer map = nullptr;
        int owner = 0;
        std::size_t position = 0;
    };

    using KeyFrameTable = std::map<int, KeyFrame>;
    using MapPointTable = std::map<int, MapPoint>;
    using CameraTable = std::map<int, Camera>;
    using LandmarkTable = std::map<int, Landmark>;
    // Loop-closure links stored under one key frame, by the other key frame.
    using LoopClosureLinkTable = std::map<int, LoopClosureLink>;

    using ObservationIterator = IndexIterator<KeyFrameObservation, false>;
    using ConstObservationIterator = IndexIterator<KeyFrameObservation, true>;
    using LandmarkObservationIterator = IndexIterator<LandmarkObservation, false>;
    using ConstLandmarkObservationIterator = IndexIterator<LandmarkObservation, true>;
    using DescriptorIterator = IndexIterator<DescriptorObservation, false>;
    using ConstDescriptorIterator = IndexIterator<DescriptorObservation, true>;

    // ---- Key frames and the pending key frame.

    virtual ~Map();
    // Empties every table and drops the pending key frame; the descriptor
    // width stays.
    virtual void clear() = 0;
    // Null when no key frame is pending.
    virtual KeyFrame *getPendingKeyFrame() = 0;
    virtual const KeyFrame *getPendingKeyFrame() const = 0;
    // Makes the pending record a fresh key frame with this id and gives the
    // id empty map-point and landmark lists (emptying existing ones). What an
    // earlier pending key frame added stays where it is.
    virtual KeyFrame &beginKeyFrame(int id) = 0;
    // Removes the pending key frame with its observations (map points only it
    // observes go too), the link from its previous key frame, its landmark
    // observations, loop-closure links, priors and lists, and every pending
    // map point. Unchecked: a key frame must be pending.
    virtual void discardPendingKeyFrame() = 0;
    // Stores the pending key frame (replacing one with its id) and those
    // pending map points its map-point list names (a point new to the stored
    // table moves there, so references to it stay good); the other pending
    // map points are dropped. Observations, links and priors are keyed by id
    // and stay. Unchecked: a key frame must be pending.
    virtual KeyFrame &commitPendingKeyFrame() = 0;
    // The pending key frame when includePending and the id is pending's, else
    // the stored one; throws when there is none.
    virtual KeyFrame &getKeyFrame(int id, bool includePending) = 0;
    virtual const KeyFrame &getKeyFrame(int id, bool includePending) const = 0;
    // The same lookup, null when there is none.
    virtual KeyFrame *findKeyFrame(int id, bool includePending) = 0;
    virtual const KeyFrame *findKeyFrame(int id, bool includePending) const = 0;
    // Discards the pending key frame when includePending and the id is
    // pending's. Otherwise removes the stored key frame: its successor (the
    // pending key frame or the next stored one, when that has a previous)
    // takes over its previous and loses the link from it; the link from its
    // previous goes; map points only it observes go, its other observations,
    // landmark observations, loop-closure links (both directions), priors and
    // lists go. Unchecked. A key frame with links on both sides of the chain
    // must have them merged first (fatal "x:347").
    virtual void removeKeyFrame(int id, bool includePending) = 0;
    // Stored key frames; the pending one is not counted.
    virtual std::size_t keyFrameCount() const = 0;
    // Stores a fresh key frame with this id (replacing one in place) and gives
    // the id empty map-point and landmark lists.
    virtual KeyFrame &addKeyFrame(int id) = 0;
    // Sets `previous` of key frame id (the pending one included; throws when
    // there is none) to the stored key frame previousId (unchecked).
    virtual void setPreviousKeyFrame(int id, int previousId) = 0;
    // Stored key frames, ascending id.
    virtual Range<KeyFrameTable::iterator> keyFrames() = 0;
    virtual Range<KeyFrameTable::const_iterator> keyFrames() const = 0;
    // Stored key frames, newest first.
    virtual Range<KeyFrameTable::reverse_iterator> keyFramesReversed() = 0;
    virtual Range<KeyFrameTable::const_reverse_iterator> keyFramesReversed() const = 0;

    // ---- Cameras.

    // The camera with this id, created without a model when absent.
    virtual Camera &addCamera(int id) = 0;
    virtual bool hasCamera(int id) const = 0;
    // Throws when absent.
    virtual Camera &getCamera(int id) = 0;
    virtual const Camera &getCamera(int id) const = 0;
    virtual std::size_t cameraCount() const = 0;
    // Ascending id.
    virtual Range<CameraTable::iterator> cameras() = 0;
    virtual Range<CameraTable::const_iterator> cameras() const = 0;
    virtual void clearCameras() = 0;

    // ---- Map points.

    // Stored map points, and with includePending the pending map points while
    // a key frame is pending.
    virtual bool hasMapPoint(int id, bool includePending) const = 0;
    // Same search order, stored first. Unchecked.
    virtual MapPoint &getMapPoint(int id, bool includePending) = 0;
    virtual const MapPoint &getMapPoint(int id, bool includePending) const = 0;
    // Adding a map point (pending or stored) gives it an empty observer set
    // and an empty descriptor list of the current width (both widths while
    // the width is neither 32 nor 64); an existing record keeps its position.
    virtual MapPoint &addPendingMapPoint(int id) = 0;
    virtual void removeMapPoint(int id, bool includePending) = 0;
    // Stored map points, ascending id.
    virtual Range<MapPointTable::iterator> mapPoints() = 0;
    virtual Range<MapPointTable::const_iterator> mapPoints() const = 0;
    virtual std::size_t mapPointCount() const = 0;
    // Removes the map points with their observations, observer sets and
    // descriptors. With includePending false the pending key frame and the
    // pending map points are left alone: the pending key frame keeps its
    // observations of these ids, and a map point that then still has an
    // observer or a pending record keeps its observer set and descriptors.
    // Removing a stored map point that the pending key frame observes and
    // that is not also pending that way would leave the pending key frame
    // naming nothing: fatal. Throws (changing nothing) when a map point has no
    // observer set.
    virtual void removeMapPoints(const absl::flat_hash_set<int> &ids, bool includePending) = 0;
    virtual MapPoint &addMapPoint(int id) = 0;

    // ---- Observations.

    // In the order of the key frame's map-point list; throws when it has none.
    virtual Range<ObservationIterator> getObservationsOfKeyFrame(int keyFrameId) = 0;
    virtual Range<ConstObservationIterator> getObservationsOfKeyFrame(int keyFrameId) const = 0;
    // Removes every observation of the key frame, and the map points it alone
    // observed; throws when the key frame has no list.
    virtual void removeObservationsOfKeyFrame(int keyFrameId) = 0;
    // Observing key frames; throws when the map point has no observer set.
    virtual std::size_t getObservationCount(int mapPointId) const = 0;
    // The observing key-frame ids, ascending, in the map's scratch list: good
    // until the next call. Throws when the map point has no observer set.
    virtual absl::Span<const int> listObservingKeyFrames(int mapPointId) const = 0;
    // The observer set itself, unordered; throws when absent.
    virtual const absl::flat_hash_set<int> &getObservingKeyFrames(int mapPointId) const = 0;
    // In the order the observations were added; throws when absent.
    virtual const std::vector<int> &getMapPointIdsOfKeyFrame(int keyFrameId) const = 0;
    virtual bool hasObservation(int keyFrameId, int mapPointId) const = 0;
    // Throws when absent.
    virtual KeyFrameObservation &getObservation(int keyFrameId, int mapPointId) = 0;
    virtual const KeyFrameObservation &getObservation(int keyFrameId, int mapPointId) const = 0;
    // Null when absent.
    virtual KeyFrameObservation *findObservation(int keyFrameId, int mapPointId) = 0;
    virtual const KeyFrameObservation *findObservation(int keyFrameId, int mapPointId) const = 0;
    // Gets or creates the record and empties its key points (an existing
    // record keeps depth and useDepth), adds the key frame to the observer
    // set and appends the map point to the key frame's list, even when the
    // pair existed: callers test hasObservation first.
    virtual KeyFrameObservation &addObservation(int keyFrameId, int mapPointId) = 0;
    // Removes the observation; a map point left without observers is removed.
    // Throws (changing nothing) when the map point has no observer set or the
    // key frame no list.
    virtual void removeObservation(int keyFrameId, int mapPointId) = 0;

    // ---- Descriptors. The width (bytes per descriptor) selects the table:
    // 64 the 64-byte one, anything else the 32-byte one, except where said.

    // The map point's list is non-empty; throws when it has no list.
    virtual bool hasDescriptors(int mapPointId) const = 0;
    // In insertion order; throws when the map point has no list.
    virtual Range<DescriptorIterator> getDescriptors(int mapPointId) = 0;
    virtual Range<ConstDescriptorIterator> getDescriptors(int mapPointId) const = 0;
    // Empties the list, creating it when absent; both widths' lists while the
    // width is neither 32 nor 64.
    virtual void clearDescriptors(int mapPointId) = 0;
    // Sets the map's width, then appends a copy of the observation's fields
    // and of the width bytes its data() returns (any implementation, a view
    // of bytes held elsewhere included). A width other than 32 or 64 stores
    // nothing.
    virtual void addDescriptor(int mapPointId, const DescriptorObservation &observation, std::size_t width) = 0;
    // Gives `other` this map's width and a copy of this map's list for the
    // map point: the 32-byte tables for width 32, the 64-byte ones otherwise.
    // Throws when this map has no such list.
    virtual void copyDescriptorsTo(int mapPointId, Map &other) const = 0;

    // ---- Landmarks.

    virtual bool hasLandmark(int id) const = 0;
    // Unchecked.
    virtual Landmark &getLandmark(int id) = 0;
    virtual const Landmark &getLandmark(int id) const = 0;
    // The landmark with this id, created when absent; its observer set is
    // made empty.
    virtual Landmark &addLandmark(int id) = 0;
    // Removes the landmark from its observers' lists, the landmark and its
    // observer set; the observation records stay. Throws when it has no
    // observer set.
    virtual void removeLandmark(int id) = 0;
    // Ascending id.
    virtual Range<LandmarkTable::iterator> landmarks() = 0;
    virtual Range<LandmarkTable::const_iterator> landmarks() const = 0;
    virtual std::size_t landmarkCount() const = 0;
    // In the order of the key frame's landmark list; throws when it has none.
    virtual Range<LandmarkObservationIterator> getLandmarkObservationsOfKeyFrame(int keyFrameId) = 0;
    virtual Range<ConstLandmarkObservationIterator> getLandmarkObservationsOfKeyFrame(int keyFrameId) const = 0;
    // Observing key frames; throws when the landmark has no observer set.
    virtual std::size_t getLandmarkObservationCount(int landmarkId) const = 0;
    // Throws when absent.
    virtual const std::vector<int> &getLandmarkIdsOfKeyFrame(int keyFrameId) const = 0;
    // Looks in the record table, which keeps removed observations.
    virtual bool hasLandmarkObservation(int keyFrameId, int landmarkId) const = 0;
    // Throws when absent.
    virtual LandmarkObservation &getLandmarkObservation(int keyFrameId, int landmarkId) = 0;
    virtual const LandmarkObservation &getLandmarkObservation(int keyFrameId, int landmarkId) const = 0;
    // As addObservation: an existing record keeps its fields but the id.
    virtual LandmarkObservation &addLandmarkObservation(int keyFrameId, int landmarkId) = 0;
    // Removes the observation from the observer set and the key frame's list
    // (the record stays); a landmark left without observers is removed.
    // Throws (changing nothing) when either is missing.
    virtual void removeLandmarkObservation(int keyFrameId, int landmarkId) = 0;

    // ---- Key-frame links, by ordered pair (a, b).

    // Created with type 0 when absent.
    virtual KeyFrameLink &getOrAddKeyFrameLink(int a, int b) = 0;
    // Throws when absent.
    virtual KeyFrameLink &getKeyFrameLink(int a, int b) = 0;
    virtual const KeyFrameLink &getKeyFrameLink(int a, int b) const = 0;
    // Null when absent.
    virtual KeyFrameLink *findKeyFrameLink(int a, int b) = 0;
    virtual const KeyFrameLink *findKeyFrameLink(int a, int b) const = 0;
    virtual bool hasKeyFrameLink(int a, int b) const = 0;
    // Nothing happens when there is none.
    virtual void removeKeyFrameLink(int a, int b) = 0;

    // ---- Loop-closure links, stored under their first key frame: (a, b)
    // and (b, a) are different links.

    // Created when absent (all zero, weight 1); sets both ids and keeps the
    // other fields of an existing link.
    virtual LoopClosureLink &addLoopClosureLink(int a, int b) = 0;
    virtual bool hasLoopClosureLink(int a, int b) const = 0;
    // Creates an all-zero entry with weight 1 and ids 0 when absent.
    virtual LoopClosureLink &getLoopClosureLink(int a, int b) = 0;
    // The links stored under a, ascending b; empty when there are none.
    virtual Range<LoopClosureLinkTable::iterator> getLoopClosureLinks(int a) = 0;
    virtual Range<LoopClosureLinkTable::const_iterator> getLoopClosureLinks(int a) const = 0;

    // ---- Key-frame priors.

    // In insertion order; empty when none. Good until the key frame's priors
    // change.
    virtual absl::Span<const KeyFramePrior> getKeyFramePriors(int keyFrameId) const = 0;
    // Appends a default prior; the caller sets type and payload.
    virtual KeyFramePrior &addKeyFramePrior(int keyFrameId) = 0;
    virtual void removeKeyFramePriors(int keyFrameId) = 0;
    // The first prior of the type, or null.
    virtual const KeyFramePrior *findKeyFramePrior(int keyFrameId, int type) const = 0;

    // ---- Checks.

    // A NaN in a stored or pending map point's position or in a stored or
    // pending key frame's pose.
    virtual bool containsNaN() const = 0;
    // 0 until the first addDescriptor or copyDescriptorsTo into this map.
    virtual std::size_t getDescriptorSize() const = 0;
    // Always false: the optimisers anchor the gauge themselves.
    virtual bool hasFixedGauge() const = 0;

    // A new, empty map.
    static std::unique_ptr<Map> create();

private:
    // What the index iterators dereference; they throw as the lookups do.
    virtual KeyFrameObservation &observationAt(int keyFrameId, std::size_t position) = 0;
    virtual LandmarkObservation &landmarkObservationAt(int keyFrameId, std::size_t position) = 0;
    virtual DescriptorObservation &descriptorAt(int mapPointId, std::size_t position) = 0;

    static KeyFrameObservation &elementAt(Map &map, int owner, std::size_t position, KeyFrameObservation *) {
        return map.observationAt(owner, position);
    }
    static LandmarkObservation &elementAt(Map &map, int owner, std::size_t position, LandmarkObservation *) {
        return map.landmarkObservationAt(owner, position);
    }
    static DescriptorObservation &elementAt(Map &map, int owner, std::size_t position, DescriptorObservation *) {
        return map.descriptorAt(owner, position);
    }
};

} // namespace slam

#endif
