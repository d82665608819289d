#ifndef VELMORA_SLAM_OPTIMIZATION_BUNDLE_ADJUSTER_HPP
#define VELMORA_SLAM_OPTIMIZATION_BUNDLE_ADJUSTER_HPP

// Bundle adjustment of the SLAM map in four kinds: global (every key frame
// and map point), local (a window of the newest key frames with covisible
// constant ones), VIO (around key frames the odometry already placed) and
// after a loop closure (the key frames since the loop key frame). Each
// selects a map slice, has its map optimizer solve it in place, writes the
// result back to the map points hanging on the adjusted key frames and
// removes outlier observations and badly placed map points.
//
// Results: OPTIMIZED when the solve decreased the cost; NOT_OPTIMIZED when
// the adjustment is disabled, its selection is too small (fewer than
// minBundleAdjustmentKeyFrames key frames or minMapPoints map points; the
// map is then left unchanged) or the solve did not decrease the cost;
// FAILED when the solve failed: the map keeps the solver's values and
// nothing is written back or removed.
//
// After an adjustment:
//  - observations whose reprojection residual is an outlier (see
//    MapOptimizer::visitReprojectionResiduals) are removed;
//  - a slice map point lying behind an observing camera, or farther from it
//    than maxTriangulationDistance, is removed;
//  - a map point that lost an observation is removed when fewer than
//    minMapPointObservations key frames still observe it;
//  - an observation without measured depth takes the distance from its
//    first key point's camera to the point as its depth.
//
// One thread (the SLAM stage's); the map must not change while an
// adjustment runs. The slice queries describe the last adjustment; after
// one that stopped at a size gate the builder queries (sliceHasMapPoint,
// sliceHasKeyFrame) answer for the new selection while the others still
// describe the previous slice.

#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/map_optimizer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace slam {

class BundleAdjuster {
public:
    enum Status : std::int32_t { OPTIMIZED = 0, NOT_OPTIMIZED = 1, FAILED = 2 };
    // Ranks map points when an adjustment keeps only the best
    // maxBundleAdjustmentMapPoints of them; may be empty (no limit).
    using Scorer = MapSlice::Builder::Score;

    virtual ~BundleAdjuster();
    // The newest localBundleAdjustmentKeyFrames key frames variable (not
    // older than minVariableKeyFrameId, except the newest, which always is;
    // -1 limits by count only), then up to localBundleAdjustmentFixedKeyFrames
    // constant ones that share map points with the newest. NOT_OPTIMIZED
    // when localBundleAdjustmentEnabled is off; a global adjustment when
    // localBundleAdjustmentAll is set or the map has no more key frames than
    // the window.
    virtual Status localBundleAdjustment(Map &map, int minVariableKeyFrameId, const Scorer &scorer) = 0;
    // The listed key frames (which the map must hold) constant, every other
    // key frame variable, cameras constant; the map points seen by at least
    // two of them. With an empty list: a global adjustment.
    virtual Status vioBundleAdjustment(Map &map, const std::vector<int> &fixedKeyFrameIds, const Scorer &scorer) = 0;
    // Every key frame, the first one constant unless setResetFlag was called
    // or the map holds landmarks; cameras variable from
    // cameraRefinementMinKeyFrames key frames on.
    virtual Status globalBundleAdjustment(Map &map) = 0;
    // The key frames newer than the loop key frame variable, the loop key
    // frame constant (every key frame variable when the map does not hold
    // it), cameras constant.
    virtual Status loopClosureBundleAdjustment(Map &map, const int &loopKeyFrameId) = 0;
    // From now on global adjustments keep the first key frame variable.
    virtual void setResetFlag() = 0;
    virtual bool sliceHasMapPoint(int id) const = 0;
    virtual bool sliceHasConstantMapPoint(int id) const = 0;
    // Constant key frames included.
    virtual bool sliceHasKeyFrame(int id) const = 0;
    virtual bool sliceHasConstantKeyFrame(int id) const = 0;
    virtual bool isSliceAnchor(int id) const = 0;
    // Reserved; no effect.
    virtual void reservedHook() = 0;
    virtual MapOptimizer *getMapOptimizer() = 0;
    // Only the selection of a global adjustment; the slice it built (the
    // previous one when the selection is too small).
    virtual const MapSlice &globalBundleAdjustmentSlice(Map &map) = 0;

    // The record must outlive the adjuster.
    static std::unique_ptr<BundleAdjuster> create(const odometry::Parameters &parameters);
};

} // namespace slam

#endif
