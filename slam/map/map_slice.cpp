/*
 * Selects the cameras, key frames and map points that take part in an optimisation, copies them
 * into a separate map and carries the optimised result back. A builder is reset with a map, filled
 * by the add steps, optionally thinned out, and then copied out by build, after which it needs
 * another reset. Its id sets mirror the entry list, while constant entries are marked in a set of
 * their own. copyMapSlice creates the records first and their relations second;
 * applyOptimizedSlice updates the slice's own points first and then lets moved key frames carry
 * along other points they observe.
 */
#include "slam/map/map_slice.hpp"

#include "core/util/logging.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace slam {
namespace {

using Entry = MapSlice::Entry;

// A minObservations of 0 or less switches the count test off. A descriptorRequirement of 0 accepts
// either case, 1 demands descriptors, and any other value demands that there are none.
bool passes(const Map &map, int mapPointId, const MapSlice::Builder::MapPointFilter &filter) {
    if (filter.minObservations > 0 && map.getObservationCount(mapPointId) < filter.minObservations) return false;
    if (filter.descriptorRequirement == 0) return true;
    return map.hasDescriptors(mapPointId) == (filter.descriptorRequirement == 1);
}

// absl's clear() frees tables above 127 slots; erasing element by element
// keeps the storage for the next slice.
template <class Set>
void emptyKeepingStorage(Set &set) {
    set.erase(set.begin(), set.end());
}

// Rotation angle of a rigid transform in degrees, from the trace of its
// rotation matrix. The cosine is clamped: rounding can push it just past 1
// for a near-identity rotation, which would otherwise give NaN.
double rotationAngleDegrees(const util::SE3 &transform) {
    // A rotation by angle a has trace 1 + 2 cos(a). A quarter turn has trace 1, so the cosine is 0
    // and the result 90 degrees.
    const double cosine = (transform.rotationMatrix().trace() - 1.0) / 2.0;
    return std::acos(std::clamp(cosine, -1.0, 1.0)) * (180.0 / M_PI);
}

} // namespace

void MapSlice::reset() {
    entries.clear();
    emptyKeepingStorage(constantEntries);
    anchorKeyFrameId = -1;
}

// A given slice with entries is taken over whole; otherwise the slice covers the map's tables of
// cameras, key frames and map points. given must not be this slice itself, since reset() has
// emptied it before it is read.
void MapSlice::initializeFrom(const Map &map, const MapSlice *given) {
    reset();
    if (given && !given->entries.empty()) {
        *this = *given;
        return;
    }
    for (const auto &camera : map.cameras()) entries.push_back({Entry::CAMERA, camera.first});
    for (const auto &keyFrame : map.keyFrames()) entries.push_back({Entry::KEY_FRAME, keyFrame.first});
    for (const auto &mapPoint : map.mapPoints()) entries.push_back({Entry::MAP_POINT, mapPoint.first});
    // A given slice without entries still counts for its constant marks, so a caller can ask for
    // the whole map with some parts held fixed.
    if (given) constantEntries = given->constantEntries;
}

// mapPointIds and keyFrameIds hold the ids listed in slice.entries, for quick lookups and counts.
// A step that drops map points has to change both the set and the list, or later steps will skip
// or count the wrong ones.
struct MapSlice::Builder::State {
    const Map *map = nullptr;
    MapSlice slice;
    absl::flat_hash_set<int> mapPointIds;
    absl::flat_hash_set<int> keyFrameIds;
    // Scratch of keepBestMapPoints, kept here so that its storage is reused.
    std::vector<std::pair<int, float>> scores;

    const Map &requireMap() const {
        // Using a builder that was never reset, or built and not reset again.
        VELMORA_ASSERT(map != nullptr);
        return *map;
    }

    // Does not look for an earlier entry: an id appended twice is listed twice but counted once in
    // mapPointIds. Callers that may meet a point again test the set first.
    void appendMapPoint(int id, bool constant) {
        mapPointIds.insert(id);
        slice.entries.push_back({Entry::MAP_POINT, id});
        if (constant) slice.constantEntries.insert({Entry::MAP_POINT, id});
    }

    void appendCameras(bool constant) {
        for (const auto &camera : requireMap().cameras()) {
            slice.entries.push_back({Entry::CAMERA, camera.first});
            if (constant) slice.constantEntries.insert({Entry::CAMERA, camera.first});
        }
    }

    // Drops the map-point entries whose ids are no longer recorded, keeping
    // the order of the rest.
    void dropForgottenMapPoints() {
        auto &entries = slice.entries;
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                          [this](const Entry &entry) {
                              return entry.kind == Entry::MAP_POINT && !mapPointIds.contains(entry.id);
                          }),
            entries.end());
    }
};

MapSlice::Builder::Builder(std::unique_ptr<State> state) : state(std::move(state)) {}
// A moved-from builder has a null state, and its methods dereference the state unchecked, so it
// may only be destroyed or assigned to.
MapSlice::Builder::Builder(Builder &&) noexcept = default;
MapSlice::Builder &MapSlice::Builder::operator=(Builder &&) noexcept = default;
// Defaulted here, where State is a complete type, because unique_ptr needs that to delete it.
MapSlice::Builder::~Builder() = default;

MapSlice::Builder MapSlice::Builder::create() { return Builder(std::make_unique<State>()); }

MapSlice::Builder &MapSlice::Builder::reset(const Map &map) {
    // Only the address is kept, so the map must stay alive and in place until build() lets go of
    // it.
    state->map = &map;
    state->slice.reset();
    emptyKeepingStorage(state->mapPointIds);
    emptyKeepingStorage(state->keyFrameIds);
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addVariableCameras() {
    state->appendCameras(false);
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addConstantCameras() {
    state->appendCameras(true);
    return *this;
}

// Appends without testing for ids already present, so a key frame added earlier would be listed
// twice. The pending key frame is not part of the table walked here and is added separately.
MapSlice::Builder &MapSlice::Builder::addAllKeyFrames(bool includePending) {
    const Map &map = state->requireMap();
    for (const auto &keyFrame : map.keyFrames()) {
        state->slice.entries.push_back({Entry::KEY_FRAME, keyFrame.first});
        state->keyFrameIds.insert(keyFrame.first);
    }
    const KeyFrame *pending = map.getPendingKeyFrame();
    if (includePending && pending) addKeyFrame(pending->id);
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addAllMapPoints(const MapPointFilter &filter) {
    const Map &map = state->requireMap();
    for (const auto &mapPoint : map.mapPoints()) {
        if (passes(map, mapPoint.first, filter)) state->appendMapPoint(mapPoint.first, filter.constant);
    }
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addConstantKeyFrame(int id) {
    addKeyFrame(id);
    state->slice.constantEntries.insert({Entry::KEY_FRAME, id});
    return *this;
}

// The id is not checked against the map here; copyMapSlice is where it is looked up.
MapSlice::Builder &MapSlice::Builder::addKeyFrame(int id) {
    state->slice.entries.push_back({Entry::KEY_FRAME, id});
    state->keyFrameIds.insert(id);
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addKeyFrameIfAbsent(int id) {
    if (!state->keyFrameIds.contains(id)) addKeyFrame(id);
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addMapPoint(int id) {
    state->appendMapPoint(id, false);
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addMapPointsOfKeyFrame(int keyFrameId) {
    for (int id : state->requireMap().getMapPointIdsOfKeyFrame(keyFrameId)) {
        if (!state->mapPointIds.contains(id)) state->appendMapPoint(id, false);
    }
    return *this;
}

MapSlice::Builder &MapSlice::Builder::addObservedMapPoints(int keyFrameId, const MapPointFilter &filter) {
    const Map &map = state->requireMap();
    for (const KeyFrameObservation &observation : map.getObservationsOfKeyFrame(keyFrameId)) {
        const int id = observation.mapPointId;
        // A point already in the slice keeps the state it was first added with: if 7 went in as
        // variable, a later call with filter.constant set leaves it variable.
        if (!state->mapPointIds.contains(id) && passes(map, id, filter)) state->appendMapPoint(id, filter.constant);
    }
    return *this;
}

MapSlice::Builder &MapSlice::Builder::build(MapSlice &out) {
    // A copy, so the counts and membership tests of the builder still answer after build. Clearing
    // the map pointer makes further steps that need the map fail their assertion until the next
    // reset.
    out = state->slice;
    state->map = nullptr;
    return *this;
}

// Counts observers against the key frames added so far, so the key frames must be in before this
// runs. With minKeyFrames 0 it only moves the map points to the back.
MapSlice::Builder &MapSlice::Builder::removeWeaklyObservedMapPoints(int minKeyFrames) {
    auto &entries = state->slice.entries;
    // Each non-map-point entry, in order, swaps into the next front position;
    // the map points end up behind them in whatever order the swaps leave
    // (problem construction follows that order).
    std::size_t front = 0;
    // For example P1 C0 P2 K5 becomes C0 P1 P2 K5 and then C0 K5 P2 P1: the map points have
    // changed order.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].kind != Entry::MAP_POINT) std::swap(entries[front++], entries[i]);
    }
    if (minKeyFrames == 0) return *this;

    const Map &map = state->requireMap();
    auto kept = entries.begin() + front;
    for (auto it = kept; it != entries.end(); ++it) {
        // Constant map points stay however few key frames see them.
        bool keep = state->slice.constantEntries.contains(*it);
        if (!keep) {
            int seen = 0;
            // Only observers inside the slice count: a point seen by five key frames of which two
            // were added scores 2, and is dropped when minKeyFrames is 3.
            for (int keyFrameId : map.getObservingKeyFrames(it->id)) seen += state->keyFrameIds.contains(keyFrameId);
            keep = seen >= minKeyFrames;
        }
        if (keep) {
            *kept++ = *it;
        } else {
            state->mapPointIds.erase(it->id);
        }
    }
    entries.erase(kept, entries.end());
    return *this;
}

MapSlice::Builder &MapSlice::Builder::keepBestMapPoints(std::size_t count, const Score &score) {
    // A count of 0 means no limit, not an empty result. Past this line count is smaller than the
    // number of ids, which keeps the partition point and the loop below in range. Constant map
    // points get no exemption here.
    if (count == 0 || count >= state->mapPointIds.size()) return *this;
    auto &scores = state->scores;
    scores.clear();
    for (int id : state->mapPointIds) scores.emplace_back(id, score(id, *this));
    // Greater score first, the greater id first on equal scores. A NaN score
    // ranks below every number so that the order stays strict.
    const auto ranksBefore = [](const std::pair<int, float> &a, const std::pair<int, float> &b) {
        const bool aNaN = std::isnan(a.second);
        const bool bNaN = std::isnan(b.second);
        if (aNaN != bNaN) return bNaN;
        if (!aNaN && a.second != b.second) return a.second > b.second;
        return a.first > b.first;
    };
    // Only splits off the best count pairs, without sorting them; the surviving entries keep their
    // own order anyway. The tie rule makes the choice independent of hash order: for (4, 0.5), (9,
    // 0.5), (2, 0.1) and count 1, point 9 stays.
    std::nth_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(count), scores.end(), ranksBefore);
    emptyKeepingStorage(state->mapPointIds);
    for (std::size_t i = 0; i < count; ++i) state->mapPointIds.insert(scores[i].first);
    state->dropForgottenMapPoints();
    return *this;
}

// Changes the mark alone; it neither adds the key frame to the entries nor checks that it is
// there.
MapSlice::Builder &MapSlice::Builder::setKeyFrameConstant(int id, bool constant) {
    if (constant) {
        state->slice.constantEntries.insert({Entry::KEY_FRAME, id});
    } else {
        state->slice.constantEntries.erase(Entry{Entry::KEY_FRAME, id});
    }
    return *this;
}

std::size_t MapSlice::Builder::keyFrameCount() const { return state->keyFrameIds.size(); }
std::size_t MapSlice::Builder::mapPointCount() const { return state->mapPointIds.size(); }
bool MapSlice::Builder::hasKeyFrame(int id) const { return state->keyFrameIds.contains(id); }
bool MapSlice::Builder::hasMapPoint(int id) const { return state->mapPointIds.contains(id); }

// Relations wait for a second pass because both of their ends must exist in the destination first.
// The destination is cleared at the start, so it must not be the source.
void copyMapSlice(const MapSlice &slice, const Map &source, Map &destination) {
    destination.clear();
    for (const Entry &entry : slice.entries) {
        switch (entry.kind) {
        case Entry::KEY_FRAME: {
            KeyFrame &keyFrame = destination.addKeyFrame(entry.id);
            keyFrame = source.getKeyFrame(entry.id, true);
            // The assignment copied a pointer into the source map. It is cleared here and set
            // again below, to the destination's own record, if the previous key frame is in the
            // slice.
            keyFrame.previous = nullptr;
            break;
        }
        case Entry::MAP_POINT:
            destination.addMapPoint(entry.id) = source.getMapPoint(entry.id, true);
            if (source.hasDescriptors(entry.id)) source.copyDescriptorsTo(entry.id, destination);
            break;
        case Entry::CAMERA: source.getCamera(entry.id).copyTo(destination.addCamera(entry.id)); break;
        default: break;
        }
    }

    for (auto &[id, keyFrame] : destination.keyFrames()) {
        const KeyFrame &original = source.getKeyFrame(id, true);
        const bool constant = slice.isConstant(Entry::KEY_FRAME, id);
        if (original.previous) {
            const int previousId = original.previous->id;
            // A gap in the slice breaks the chain and is not bridged: with 3, 5, 9 in the source
            // and only 3 and 9 in the slice, 9 ends up without a previous key frame or link.
            if (destination.findKeyFrame(previousId, false)) {
                destination.setPreviousKeyFrame(id, previousId);
                if (const KeyFrameLink *link = source.findKeyFrameLink(previousId, id)) {
                    destination.getOrAddKeyFrameLink(previousId, id) = *link;
                }
            }
        }
        for (int mapPointId : source.getMapPointIdsOfKeyFrame(id)) {
            if (!destination.hasMapPoint(mapPointId, false)) continue;
            // With both the key frame and the point constant, the observation has no unknown left
            // to constrain.
            if (constant && slice.isConstant(Entry::MAP_POINT, mapPointId)) continue;
            KeyFrameObservation &observation = destination.addObservation(id, mapPointId);
            observation = source.getObservation(id, mapPointId);
        }
        // Landmarks have no entries in the slice; they come in through the variable key frames
        // that see them. The test below adds a landmark once however many key frames share it.
        if (!constant) {
            for (int landmarkId : source.getLandmarkIdsOfKeyFrame(id)) {
                if (!destination.hasLandmark(landmarkId)) destination.addLandmark(landmarkId) = source.getLandmark(landmarkId);
            }
            for (const LandmarkObservation &observation : source.getLandmarkObservationsOfKeyFrame(id)) {
                destination.addLandmarkObservation(id, observation.landmarkId) = observation;
            }
        }
        for (const auto &[otherId, link] : source.getLoopClosureLinks(id)) {
            if (!destination.findKeyFrame(otherId, false)) continue;
            // As for observations, a link between two constant key frames constrains nothing.
            if (constant && slice.isConstant(Entry::KEY_FRAME, otherId)) continue;
            destination.addLoopClosureLink(id, otherId) = link;
        }
        for (const KeyFramePrior &prior : source.getKeyFramePriors(id)) destination.addKeyFramePrior(id) = prior;
    }
}

void applyOptimizedSlice(const MapSlice &slice, OptimizedSliceUpdate &update) {
    VELMORA_ASSERT(update.optimizedMap != nullptr && update.map != nullptr);
    const Map &optimized = *update.optimizedMap;
    Map &map = *update.map;

    update.movedMapPoints.clear();
    for (const Entry &entry : slice.entries) {
        if (entry.kind != Entry::MAP_POINT) continue;
        // Constant points are recorded too, though their position stays. The insert test in the
        // key-frame pass then skips every point of the slice, so no optimised position is
        // overwritten there.
        update.movedMapPoints.insert(entry.id);
        if (!slice.isConstant(Entry::MAP_POINT, entry.id)) {
            map.getMapPoint(entry.id, true).position = optimized.getMapPoint(entry.id, true).position;
        }
    }

    // Counts points outside the slice that moved key frames take along; the slice's own points are
    // not included.
    update.movedMapPointCount = 0;
    update.movedKeyFrameCount = 0;
    const double minSquaredTranslation = double(update.minTranslation) * double(update.minTranslation);
    // With both thresholds at 0 all key frames of the slice count as moved, even constant ones.
    // With only one at 0 the constant ones stay out, but the >= test still lets the variable ones
    // through.
    const bool everyKeyFrameMoves = !(minSquaredTranslation > 0.0) && !(update.minRotationDegrees > 0.0f);
    for (const Entry &entry : slice.entries) {
        if (entry.kind != Entry::KEY_FRAME) continue;
        const KeyFrame &optimizedKeyFrame = optimized.getKeyFrame(entry.id, true);
        KeyFrame &keyFrame = map.getKeyFrame(entry.id, true);
        const bool constant = slice.isConstant(Entry::KEY_FRAME, entry.id);

        bool moved = everyKeyFrameMoves;
        if (!moved && !constant) {
            // Relative to the old pose, so the length of t is how far the key frame's origin
            // travelled. The map-space correction below would not serve, as its translation also
            // grows with distance from the map origin when the pose turns. With limits of 0.1 m
            // and 2 degrees, a shift of 0.05 m with a 3 degree turn counts as moved.
            const util::SE3 change = keyFrame.pose.inverse() * optimizedKeyFrame.pose;
            moved = change.t.squaredNorm() >= minSquaredTranslation
                || rotationAngleDegrees(change) >= double(update.minRotationDegrees);
        }
        if (moved) {
            // The correction in map coordinates: old pose to optimised pose.
            const util::SE3 correction = optimizedKeyFrame.pose * keyFrame.pose.inverse();
            if (!constant) ++update.movedKeyFrameCount;
            for (const KeyFrameObservation &observation : map.getObservationsOfKeyFrame(entry.id)) {
                // The first moved key frame in entry order claims a point, so a point seen by
                // several is moved once. A constant key frame also claims its points, which then
                // stay where they are.
                if (!update.movedMapPoints.insert(observation.mapPointId).second) continue;
                if (constant) continue;
                Eigen::Vector3d &position = map.getMapPoint(observation.mapPointId, true).position;
                // The rigid way keeps a point's place relative to its key frame; the other way
                // recomputes it from the measured depth and the optimised pose.
                if (update.moveMapPointsRigidly) {
                    position = correction.transformPoint(position);
                } else {
                    // A point without depth keeps its position.
                    observation.unprojectWithDepth(optimizedKeyFrame.pose, optimized, position);
                }
                ++update.movedMapPointCount;
            }
        }

        for (const auto &[otherId, link] : optimized.getLoopClosureLinks(entry.id)) {
            if (map.hasLoopClosureLink(entry.id, otherId)) {
                // A link the map already has takes over just the weight, held to the confidence
                // range: 1.2 becomes 1. A link it lacks is copied whole.
                map.getLoopClosureLink(entry.id, otherId).weight = std::clamp(link.weight, 0.0, 1.0);
            } else {
                map.addLoopClosureLink(entry.id, otherId) = link;
            }
        }
        // Written last, since the change and the correction above need the old pose. It is stored
        // even when the change is below the thresholds; those decide only about carried points and
        // the count.
        keyFrame.pose = optimizedKeyFrame.pose;
    }
}

} // namespace slam
