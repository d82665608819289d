#ifndef VELMORA_SLAM_MAP_MAP_SLICE_HPP
#define VELMORA_SLAM_MAP_MAP_SLICE_HPP

// The part of a SLAM map that one optimisation works on: which map points,
// key frames and cameras take part and which of them are held constant.
// Optimisers build slices with MapSlice::Builder; those that optimise a
// scratch copy instead of the live map copy the slice out with copyMapSlice
// and write the result back with applyOptimizedSlice, which also moves the map
// points hanging on key frames whose poses changed.
//
// Lookups that miss propagate the map's std::out_of_range (and its fatal
// assertions for unchecked lookups): a slice names records the source or
// optimised map must hold. Builders, slices and update contexts belong to
// one thread; their containers are reused from slice to slice, so building
// and applying stop allocating once they have grown.

#include "slam/map/map.hpp"

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace slam {

class MapSlice {
public:
    struct Entry {
        enum Kind : int { MAP_POINT = 0, KEY_FRAME = 1, CAMERA = 2 };
        int kind = MAP_POINT;
        int id = 0;

        bool operator==(const Entry &other) const { return kind == other.kind && id == other.id; }
        bool operator!=(const Entry &other) const { return !(*this == other); }
        template <class H>
        friend H AbslHashValue(H hash, const Entry &entry) {
            return H::combine(std::move(hash), entry.kind, entry.id);
        }
    };

    // Members in the order they were added; problem construction and
    // applyOptimizedSlice follow this order.
    std::vector<Entry> entries;
    // Members held constant; an entry may be here without being in `entries`.
    absl::flat_hash_set<Entry> constantEntries;
    // Key frame that problem construction fixes the gauge with; -1 for none.
    int anchorKeyFrameId = -1;

    bool isConstant(int kind, int id) const { return constantEntries.contains(Entry{kind, id}); }

    void reset();
    // A missing or empty `given` means the whole map: every camera, then every
    // stored key frame, then every stored map point, each ascending, all
    // variable except that an empty `given` passes on its constant entries.
    // A `given` with entries is copied.
    void initializeFrom(const Map &map, const MapSlice *given);

    // A handle owning its state; every building operation returns the
    // builder so that calls chain. The builder reads the map given to `reset`
    // until `build`, after which it must be reset before further use.
    class Builder {
    public:
        struct MapPointFilter {
            // Add the selected map points as constant.
            bool constant = false;
            // Observing key frames must be at least this; 0 disables the test.
            std::uint32_t minObservations = 0;
            // 0: any; 1: must have descriptors; any other value: must have none.
            std::int32_t descriptorRequirement = 0;
        };
        using Score = std::function<float(int, const Builder &)>;

        Builder(Builder &&) noexcept;
        Builder &operator=(Builder &&) noexcept;
        ~Builder();

        // An empty slice and no map.
        static Builder create();

        // Takes the map, empties the slice and the recorded ids.
        Builder &reset(const Map &map);
        // A camera entry per camera of the map, ascending id.
        Builder &addVariableCameras();
        // The same, each also constant.
        Builder &addConstantCameras();
        // A key-frame entry per stored key frame, ascending id; with
        // includePending the pending key frame (when there is one) after them.
        Builder &addAllKeyFrames(bool includePending);
        // A map-point entry per stored map point that passes the filter,
        // ascending id, also for ids recorded before.
        Builder &addAllMapPoints(const MapPointFilter &filter);
        Builder &addConstantKeyFrame(int id);
        // An id added twice gives two entries.
        Builder &addKeyFrame(int id);
        Builder &addKeyFrameIfAbsent(int id);
        // An id added twice gives two entries.
        Builder &addMapPoint(int id);
        // The key frame's map points not recorded yet, in its list order.
        Builder &addMapPointsOfKeyFrame(int keyFrameId);
        // The key frame's observed map points not recorded yet that pass the
        // filter, in observation order.
        Builder &addObservedMapPoints(int keyFrameId, const MapPointFilter &filter);
        // Copies the slice into `out` (reusing its storage) and forgets the
        // map.
        Builder &build(MapSlice &out);
        // Moves every entry that is not a map point to the front (keeping the
        // relative order of those); then, unless minKeyFrames is 0, drops each
        // variable map point seen by fewer than minKeyFrames of the recorded
        // key frames and forgets its id. Constant map points stay.
        Builder &removeWeaklyObservedMapPoints(int minKeyFrames);
        // Keeps the `count` recorded map points of highest score (on equal
        // scores the larger id), dropping the entries of the others; constant
        // ones get no protection. Nothing happens when count is 0 or not below
        // the recorded count. An empty score throws std::bad_function_call.
        Builder &keepBestMapPoints(std::size_t count, const Score &score);
        // Puts the key frame's entry in or out of the constant set; the
        // entries are not touched.
        Builder &setKeyFrameConstant(int id, bool constant);

        std::size_t keyFrameCount() const;
        std::size_t mapPointCount() const;
        bool hasKeyFrame(int id) const;
        bool hasMapPoint(int id) const;

    private:
        struct State;
        explicit Builder(std::unique_ptr<State> state);
        std::unique_ptr<State> state;
    };
};

// The context of applyOptimizedSlice, owned by the caller and reused.
struct OptimizedSliceUpdate {
    // Holds the optimised values: a scratch copy, or the live map itself.
    const Map *optimizedMap = nullptr;
    // The map to update.
    Map *map = nullptr;
    // A variable key frame counts as moved when its position changed by at
    // least this many metres...
    float minTranslation = 0.0f;
    // ...or its orientation by at least this many degrees. With neither
    // threshold positive every key frame counts as moved, constant ones too.
    float minRotationDegrees = 0.0f;
    // Moved key frames carry their map points along with the change of their
    // pose; otherwise the points are re-placed from their observation depth.
    bool moveMapPointsRigidly = false;
    // Map points handled during the last call (ordered; a B-tree, so that
    // filling it allocates a node per few dozen ids, not one per id).
    absl::btree_set<int> movedMapPoints;
    // Result: map points re-placed during the last call.
    int movedMapPointCount = 0;
    // Result: variable key frames that counted as moved during the last call.
    int movedKeyFrameCount = 0;
};

// Makes `destination` (cleared first) a self-contained copy of the slice of
// `source`: its cameras, key frames (the pending one included) and map points
// with descriptors, the observations, landmarks, loop-closure links and key
// frame priors among them, and the key-frame links between consecutive key
// frames of the chain. A `previous` outside the slice becomes null; pairs of
// two constant members carry no observation or loop-closure link.
void copyMapSlice(const MapSlice &slice, const Map &source, Map &destination);

// Writes the slice's optimised values from update.optimizedMap into
// update.map: positions of variable map points, the poses of every key frame,
// loop-closure link weights (clamped to [0, 1]) and new loop-closure links.
// A variable key frame that moved moves the map points it observes that were
// not moved yet (each at most once, by the first key frame in slice order;
// the slice's own map points never).
void applyOptimizedSlice(const MapSlice &slice, OptimizedSliceUpdate &update);

} // namespace slam

#endif
