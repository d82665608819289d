/*
 * Refines key-frame poses and map points together over a chosen part of the map. Each kind of
 * adjustment selects key frames and points into one shared builder, stops if the selection is too
 * small, builds the slice from it and hands that to the map optimizer. After a solve that did not
 * fail, outlier observations are dropped, observation depths are refreshed and points left with
 * bad geometry or too few observations are removed. The kinds differ mainly in what they hold
 * constant, since something must fix the map's position. Builder, slice and work sets are reused
 * from call to call, so adjustments must not overlap.
 */
#include "slam/optimization/bundle_adjuster.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "slam/map/map_search.hpp"

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_set.h>

#include <limits>

namespace slam {
namespace {

using Entry = MapSlice::Entry;

// Absl's hash sets may free a large table in clear(), while erasing the full range keeps it. The
// sets are refilled on each adjustment, so this saves growing them again.
template <class Set>
void emptyKeepingStorage(Set &set) {
    set.erase(set.begin(), set.end());
}

// Squared distance between two key-frame positions, compared in single
// precision.
float squaredDistance(const KeyFrame &a, const KeyFrame &b) {
    return static_cast<float>((a.pose.t - b.pose.t).squaredNorm());
}

// Holds the state of the latest adjustment as well as its work space, so the slice queries
// describe whatever was selected or built last.
class BundleAdjusterImpl final : public BundleAdjuster {
public:
    explicit BundleAdjusterImpl(const odometry::Parameters &record)
        : parameters(record.slam),
          maxDistanceSquared(record.odometry.maxTriangulationDistance * record.odometry.maxTriangulationDistance),
          mapOptimizer(MapOptimizer::create(record, MapOptimizer::PARAMETER_BACKEND)),
          mapSearch(MapSearch::create()), builder(MapSlice::Builder::create()) {}

    Status localBundleAdjustment(Map &map, int minVariableKeyFrameId, const Scorer &scorer) override {
        begin("local BA");
        if (!parameters.localBundleAdjustmentEnabled) return status;
        const std::size_t window = parameters.localBundleAdjustmentKeyFrames;
        // A map no larger than the window has no older key frames to hold constant, so it is
        // adjusted as a whole. Past this line the map has more key frames than the window, hence
        // at least one, and `newest` exists.
        if (parameters.localBundleAdjustmentAll || map.keyFrameCount() <= window) return globalBundleAdjustment(map);

        builder.reset(map);
        addCameras(map.keyFrameCount());
        const KeyFrame &newest = map.keyFramesReversed().begin()->second;

        emptyKeepingStorage(covisibleCandidates);
        selectedKeyFrames.clear();
        mapSearch->findNeighborKeyFrames(
            map, newest, [this](int id) { covisibleCandidates.insert(id); }, 1);

        // The window of variable key frames, newest first, closed by one
        // constant key frame when the map goes on beyond it.
        std::size_t variableCount = 0;
        std::size_t constantCount = 0;
        for (const auto &entry : map.keyFramesReversed()) {
            const int id = entry.first;
            // Key frames the walk passes are dropped from the candidates, the closing constant one
            // included. What remains are covisible key frames older than the window.
            covisibleCandidates.erase(id);
            selectedKeyFrames.push_back(&entry.second);
            // With a window of 5, key frames 20, 19, 18, 17 and so on, and minVariableKeyFrameId
            // 18, the first three are variable and 17 closes the window. The variableCount test
            // keeps the newest key frame variable even when its id is below the minimum, provided
            // the window is at least 1.
            if (variableCount >= window || (id < minVariableKeyFrameId && variableCount > 0)) {
                builder.addConstantKeyFrame(id);
                constantCount = 1;
                break;
            }
            // Map points come from the variable key frames alone; the constant ones add views of
            // those points, not points of their own.
            builder.addKeyFrame(id).addMapPointsOfKeyFrame(id);
            ++variableCount;
        }

        // Covisible constant key frames: all of them when they fit, else
        // alternately the one nearest to the newest key frame and the one
        // farthest from everything chosen so far, which spreads the fixed
        // frames over the scene instead of bunching them behind the window.
        const std::size_t maxConstant = parameters.localBundleAdjustmentFixedKeyFrames;
        while (constantCount < maxConstant && !covisibleCandidates.empty()) {
            int chosen = *covisibleCandidates.begin();
            // Each pass moves one key frame from the candidates to the constant ones, so this sum,
            // and with it the choice of branch, stays the same throughout the loop. With a limit
            // of 4, one closing key frame and 5 candidates, 6 exceeds 4 and the picks are nearest,
            // farthest, nearest.
            if (constantCount + covisibleCandidates.size() > maxConstant) {
                chosen = constantCount % 2 == 1 ? nearestCandidate(map, newest) : farthestCandidate(map);
            }
            builder.addConstantKeyFrame(chosen);
            covisibleCandidates.erase(chosen);
            // The farthest pick measures against every key frame chosen so far, so each new one
            // must join the list before the next pass.
            selectedKeyFrames.push_back(&map.getKeyFrame(chosen, true));
            ++constantCount;
        }

        if (scorer) builder.keepBestMapPoints(parameters.maxBundleAdjustmentMapPoints, scorer);
        // Dropping weakly observed points cannot raise the count, so a selection already too small
        // leaves early, with the status still NOT_OPTIMIZED.
        if (builder.mapPointCount() < parameters.minMapPoints) return status;
        builder.removeWeaklyObservedMapPoints(static_cast<int>(parameters.observingKeyFrameCount));
        if (!passesGates()) return status;
        builder.build(slice);
        return solveAndApply(map);
    }

    // Adjusts all key frames except those the caller fixes, with the cameras held constant. If the
    // caller fixes none and the map has no fixed gauge either, nothing would hold the solution in
    // place, so the global adjustment, which can fix the first key frame, takes over.
    Status vioBundleAdjustment(Map &map, const std::vector<int> &fixedKeyFrameIds, const Scorer &scorer) override {
        if (fixedKeyFrameIds.empty() && !map.hasFixedGauge()) return globalBundleAdjustment(map);
        begin("VIO BA");
        emptyKeepingStorage(vioFixedKeyFrames);
        builder.reset(map).addConstantCameras();
        for (const int id : fixedKeyFrameIds) {
            builder.addConstantKeyFrame(id);
            vioFixedKeyFrames.insert(id);
        }
        int oldestVariable = -1;
        for (const auto &entry : map.keyFramesReversed()) {
            const int id = entry.first;
            // The set already holds the fixed key frames, so a failed insertion means that this
            // one was added as constant above.
            if (!vioFixedKeyFrames.insert(id).second) continue;
            builder.addKeyFrame(id).addMapPointsOfKeyFrame(id);
            oldestVariable = id;
        }
        if (scorer) builder.keepBestMapPoints(parameters.maxBundleAdjustmentMapPoints, scorer);
        // The odometry placed the fixed key frames: two views of a point
        // suffice whatever observingKeyFrameCount says.
        builder.removeWeaklyObservedMapPoints(2);
        if (!passesGates()) return status;
        builder.build(slice);
        // The walk runs from newest to oldest, so oldestVariable is the last id it added. It
        // serves as the anchor when the caller fixed no key frame; this point is then reached only
        // if the map itself has a fixed gauge.
        if (fixedKeyFrameIds.empty()) slice.anchorKeyFrameId = oldestVariable;

        status = toStatus(mapOptimizer->optimize(map, &slice));
        // The solver's result is not passed through applyOptimizedSlice here, unlike in
        // solveAndApply. After a failed solve the clean-up is skipped, as its tests would run on
        // unrefined values.
        if (status != FAILED) removeOutliersAndUpdateDepths(map);
        return finish();
    }

    Status globalBundleAdjustment(Map &map) override {
        if (!selectGlobal(map)) return status;
        return solveAndApply(map);
    }

    // Adjusts the stretch from the newest key frame back to the loop key frame, which is held
    // constant and ends the walk. Its map points are added before the id is tested, so they take
    // part although its pose does not move. Older key frames are not added.
    Status loopClosureBundleAdjustment(Map &map, const int &loopKeyFrameId) override {
        begin("loop closure BA post");
        builder.reset(map).addConstantCameras();
        for (const auto &entry : map.keyFramesReversed()) {
            const int id = entry.first;
            builder.addMapPointsOfKeyFrame(id);
            if (id == loopKeyFrameId) {
                builder.addConstantKeyFrame(id);
                break;
            }
            builder.addKeyFrame(id);
        }
        builder.removeWeaklyObservedMapPoints(static_cast<int>(parameters.observingKeyFrameCount));
        if (!passesGates()) return status;
        builder.build(slice);
        return solveAndApply(map);
    }

    // Nothing clears the flag again: from here on, global adjustments of this object no longer
    // hold the first key frame constant.
    void setResetFlag() override { resetFlag = true; }

    // Membership is answered by the builder's latest selection, constancy and the anchor by the
    // slice last built. The two describe the same selection only once it has passed its size
    // gates.
    bool sliceHasMapPoint(int id) const override { return builder.hasMapPoint(id); }
    bool sliceHasConstantMapPoint(int id) const override { return slice.isConstant(Entry::MAP_POINT, id); }
    bool sliceHasKeyFrame(int id) const override { return builder.hasKeyFrame(id); }
    bool sliceHasConstantKeyFrame(int id) const override { return slice.isConstant(Entry::KEY_FRAME, id); }
    bool isSliceAnchor(int id) const override { return slice.anchorKeyFrameId == id; }
    void reservedHook() override {}
    MapOptimizer *getMapOptimizer() override { return mapOptimizer.get(); }

    // The reference leads to the member that the next adjustment rebuilds. When a size gate stops
    // this selection, it still holds the slice built before.
    const MapSlice &globalBundleAdjustmentSlice(Map &map) override {
        selectGlobal(map);
        return slice;
    }

private:
    // The status is reset first because the early exits return it as it stands, which makes a
    // skipped adjustment report NOT_OPTIMIZED.
    void begin(const char *name) {
        status = NOT_OPTIMIZED;
        label = name;
        removedMapPoints = 0;
        removedObservations = 0;
    }

    Status finish() {
        util::logDebug("%s: status %d, removed %d observations and %d map points", label, static_cast<int>(status),
            removedObservations, removedMapPoints);
        return status;
    }

    static Status toStatus(SolveStatus solve) {
        if (solve == SOLVE_DECREASED) return OPTIMIZED;
        if (solve == SOLVE_NOT_DECREASED) return NOT_OPTIMIZED;
        return FAILED;
    }

    // Camera placements and intrinsics are refined only once enough key
    // frames see them to keep them from absorbing the poses' errors.
    void addCameras(std::size_t keyFrameCount) {
        if (keyFrameCount < parameters.cameraRefinementMinKeyFrames) {
            builder.addConstantCameras();
        } else {
            builder.addVariableCameras();
        }
    }

    // Both minimums are inclusive. The builder is asked, not the slice, so a selection that is too
    // small never replaces the slice.
    bool passesGates() const {
        return builder.keyFrameCount() >= parameters.minBundleAdjustmentKeyFrames &&
               builder.mapPointCount() >= parameters.minMapPoints;
    }

    // The selection of a global adjustment, built into `slice`; false at a
    // size gate.
    bool selectGlobal(Map &map) {
        begin("global BA");
        // Without landmarks or a reset nothing else anchors the map: the
        // first key frame holds the gauge.
        const bool fixFirst = !resetFlag && !map.hasFixedGauge() && map.landmarkCount() == 0;
        builder.reset(map);
        addCameras(map.keyFrameCount());
        bool first = true;
        for (const auto &entry : map.keyFrames()) {
            builder.addKeyFrame(entry.first);
            // The key frame has to be in the selection before it can be marked constant, hence the
            // call after addKeyFrame.
            if (first && fixFirst) builder.setKeyFrameConstant(entry.first, true);
            first = false;
        }
        MapSlice::Builder::MapPointFilter filter;
        filter.constant = false;
        filter.minObservations = parameters.observingKeyFrameCount;
        filter.descriptorRequirement = 0;
        builder.addAllMapPoints(filter);
        if (!passesGates()) return false;
        builder.build(slice);
        // Assigned after the build so that -1, no anchor, stands whatever the build left there.
        slice.anchorKeyFrameId = -1;
        return true;
    }

    // Solves `slice`, writes it back and cleans up; the map keeps the
    // solver's values untouched when the solve failed.
    Status solveAndApply(Map &map) {
        status = toStatus(mapOptimizer->optimize(map, &slice));
        if (status == FAILED) return finish();
        // Both maps are the live one and both thresholds 0: every key frame
        // counts as moved, so the map points its variable key frames observe
        // outside the slice are re-placed from their observation depths.
        applyContext.optimizedMap = &map;
        applyContext.map = &map;
        applyContext.minTranslation = 0;
        applyContext.minRotationDegrees = 0;
        applyContext.moveMapPointsRigidly = false;
        // This must precede the clean-up, whose distance tests and depths are computed from the
        // poses and positions then in the map.
        applyOptimizedSlice(slice, applyContext);
        removeOutliersAndUpdateDepths(map);
        return finish();
    }

    // Works in three steps: drop outlier observations, test the geometry of the slice's points
    // while refreshing depths, then remove points. Removal waits for the end because the second
    // step holds references into the map while it walks a point's observations.
    void removeOutliersAndUpdateDepths(Map &map) {
        emptyKeepingStorage(touchedMapPoints);
        emptyKeepingStorage(badGeometryMapPoints);
        mapOptimizer->visitReprojectionResiduals(map, [&](int keyFrameId, int mapPointId, int, bool outlier) {
            if (!outlier) return;
            // A stereo observation reports once per key point; the first
            // report removes it and the visit skips the rest.
            if (!map.hasObservation(keyFrameId, mapPointId)) return;
            map.removeObservation(keyFrameId, mapPointId);
            touchedMapPoints.insert(mapPointId);
            ++removedObservations;
        });

        for (const Entry &entry : slice.entries) {
            // A point may be gone from the map by now, since the step above took observations away
            // from it.
            if (entry.kind != Entry::MAP_POINT || !map.hasMapPoint(entry.id, false)) continue;
            const MapPoint &mapPoint = map.getMapPoint(entry.id, false);
            for (const int keyFrameId : map.getObservingKeyFrames(mapPoint.id)) {
                KeyFrameObservation &observation = map.getObservation(keyFrameId, mapPoint.id);
                const util::SE3 mapToKeyFrame = map.getKeyFrame(keyFrameId, true).pose.inverse();
                const Eigen::Vector3d inKeyFrame = mapToKeyFrame.transformPoint(mapPoint.position);
                bool firstKeyPoint = true;
                for (const auto &keyPoint : observation.keyPoints) {
                    const Eigen::Vector3d inCamera =
                        map.getCamera(keyPoint.cameraId).keyFrameToCamera.transformPoint(inKeyFrame);
                    // One key point behind its camera or too far away condemns the whole map
                    // point. Squares are compared to save the root: with a limit of 20, a point 21
                    // away gives 441 against 400.
                    if (inCamera.z() < 0 || inCamera.squaredNorm() > maxDistanceSquared) {
                        badGeometryMapPoints.insert(mapPoint.id);
                        touchedMapPoints.insert(mapPoint.id);
                    } else if (!observation.useDepth && firstKeyPoint) {
                        // The depth is the distance along the ray, not z: a point at (3, 0, 4)
                        // gets 5. It comes from the first key point alone, and observations that
                        // use a depth of their own keep it.
                        observation.depth = static_cast<float>(inCamera.norm());
                    }
                    firstKeyPoint = false;
                }
            }
        }

        // A negative setting becomes 0; cast directly, it would turn into a huge count and every
        // touched point would be removed.
        const std::size_t minObservations =
            parameters.minMapPointObservations > 0 ? static_cast<std::size_t>(parameters.minMapPointObservations) : 0;
        for (const int id : touchedMapPoints) {
            // A touched point that has already left the map still counts as removed in the log.
            if (!map.hasMapPoint(id, false)) {
                ++removedMapPoints;
            } else if (map.getObservationCount(id) < minObservations || badGeometryMapPoints.contains(id)) {
                map.removeMapPoint(id, true);
                ++removedMapPoints;
            }
        }
    }

    // Needs at least one candidate, as the first one is dereferenced at once. The candidates are
    // ordered by id and the comparison is strict, so the lowest id wins a tie.
    int nearestCandidate(const Map &map, const KeyFrame &newest) const {
        int best = *covisibleCandidates.begin();
        float bestDistance = std::numeric_limits<float>::infinity();
        for (const int id : covisibleCandidates) {
            const float distance = squaredDistance(map.getKeyFrame(id, true), newest);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = id;
            }
        }
        return best;
    }

    // Picks the candidate whose closest selected key frame is farthest away. With squared
    // distances of 4 and 9 to two selected key frames, a candidate scores 4; another with 6 and 6
    // scores 6 and wins.
    int farthestCandidate(const Map &map) const {
        int best = *covisibleCandidates.begin();
        // Below any squared distance, so that even a candidate at the position of a selected key
        // frame, scoring 0, can be taken.
        float bestDistance = -1.0f;
        for (const int id : covisibleCandidates) {
            const KeyFrame &candidate = map.getKeyFrame(id, true);
            float nearest = std::numeric_limits<float>::infinity();
            for (const KeyFrame *selected : selectedKeyFrames) {
                nearest = std::min(nearest, squaredDistance(candidate, *selected));
            }
            if (nearest > bestDistance) {
                bestDistance = nearest;
                best = id;
            }
        }
        return best;
    }

    // A reference into the record passed to create, which must therefore outlive this object.
    const odometry::SlamParameters &parameters;
    const double maxDistanceSquared;
    // Destroyed last, after the map search, the slice, the builder and the
    // selection workspace.
    std::unique_ptr<MapOptimizer> mapOptimizer;
    std::unique_ptr<MapSearch> mapSearch;
    MapSlice slice;
    MapSlice::Builder builder;
    bool resetFlag = false;
    absl::flat_hash_set<int> touchedMapPoints;
    absl::flat_hash_set<int> badGeometryMapPoints;
    absl::flat_hash_set<int> vioFixedKeyFrames;
    // Ordered, unlike the hash sets, so that the picks among equal distances do not depend on
    // hashing.
    absl::btree_set<int> covisibleCandidates;
    std::vector<const KeyFrame *> selectedKeyFrames;
    OptimizedSliceUpdate applyContext;
    Status status = NOT_OPTIMIZED;
    // Diagnostics of the running adjustment, for the debug log.
    const char *label = "";
    int removedMapPoints = 0;
    int removedObservations = 0;
};

} // namespace

BundleAdjuster::~BundleAdjuster() = default;

std::unique_ptr<BundleAdjuster> BundleAdjuster::create(const odometry::Parameters &parameters) {
    return std::make_unique<BundleAdjusterImpl>(parameters);
}

} // namespace slam
