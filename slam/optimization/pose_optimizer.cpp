#include "slam/optimization/pose_optimizer.hpp"

#include "codegen/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/map_optimizer.hpp"

#include <absl/container/flat_hash_set.h>

namespace slam {

PoseOptimizer::~PoseOptimizer() = default;

namespace {

class PoseOptimizerImpl final : public PoseOptimizer {
public:
    explicit PoseOptimizerImpl(const odometry::Parameters &record)
        : parameters(record.slam), mapOptimizer(MapOptimizer::create(record, MapOptimizer::PARAMETER_BACKEND)),
          scratch(Map::create()), builder(MapSlice::Builder::create()) {
        update.optimizedMap = scratch.get();
        // With an external pose constraint every key frame may move; those
        // that moved by less than a centimetre and a degree keep their map
        // points where they are.
        update.minTranslation = 0.01f;
        update.minRotationDegrees = 1.0f;
        update.moveMapPointsRigidly = true;
    }

    bool optimize(Map &map, KeyFrame &keyFrame, bool poseOnly) override {
        if (map.findKeyFramePrior(keyFrame.id, EXTERNAL_POSE_PRIOR)) return optimizeAllKeyFrames(map);

        const bool useMapPoints = parameters.visualKeyFrameStage && !poseOnly;
        builder.reset(map).addConstantCameras().addKeyFrame(keyFrame.id);
        if (keyFrame.previous) builder.addConstantKeyFrame(keyFrame.previous->id);
        if (useMapPoints) {
            // Points seen from two key frames or more, with descriptors: the
            // ones whose positions the map has already checked.
            MapSlice::Builder::MapPointFilter filter;
            filter.constant = true;
            filter.minObservations = 2;
            filter.descriptorRequirement = 1;
            builder.addObservedMapPoints(keyFrame.id, filter);
        }
        builder.build(slice);
        copyMapSlice(slice, map, *scratch);

        KeyFrame &solved = scratch->getKeyFrame(keyFrame.id, false);
        // A pose-only refinement follows an ICP alignment that rewrote the
        // link; the odometry prior would pull the pose back.
        solved.hasVioPrior = solved.hasVioPrior && !poseOnly;
        if (useMapPoints && scratch->mapPointCount() < parameters.minMapPoints) return false;
        if (mapOptimizer->optimize(*scratch, &slice) == SOLVE_FAILED) return false;
        if (!poseOnly && !removeOutliersAndCheckSuccess(map)) return false;
        keyFrame.pose = solved.pose;
        return true;
    }

    cv::Mat debugImage(const Map &, const cv::Mat &image, const KeyFrame &) override { return image.clone(); }

    bool reservedCheck(int) const override { return false; }

    bool isOutlier(int mapPointId) const override { return outliers.contains(mapPointId); }

private:
    // Every key frame of the map, the pending one included, against the
    // external pose constraints; cameras constant, no map points.
    bool optimizeAllKeyFrames(Map &map) {
        builder.reset(map).addConstantCameras().addAllKeyFrames(true).build(slice);
        copyMapSlice(slice, map, *scratch);
        if (mapOptimizer->optimize(*scratch, &slice) == SOLVE_FAILED) return false;
        update.map = &map;
        applyOptimizedSlice(slice, update);
        return true;
    }

    // Takes the outlier observations out of the live map (for good, whatever
    // the outcome) and counts the inliers.
    bool removeOutliersAndCheckSuccess(Map &map) {
        outliers.clear();
        std::uint32_t inliers = 0;
        mapOptimizer->visitReprojectionResiduals(*scratch, [&](int keyFrameId, int mapPointId, int, bool outlier) {
            if (!outlier) {
                ++inliers;
                return;
            }
            outliers.insert(mapPointId);
            // An observation with key points in two cameras has two residuals.
            if (map.hasObservation(keyFrameId, mapPointId)) map.removeObservation(keyFrameId, mapPointId);
        });
        return !parameters.visualKeyFrameStage || inliers >= parameters.minPoseInliers;
    }

    const odometry::SlamParameters &parameters;
    std::unique_ptr<MapOptimizer> mapOptimizer;
    absl::flat_hash_set<int> outliers;
    std::unique_ptr<Map> scratch;
    MapSlice slice;
    OptimizedSliceUpdate update;
    MapSlice::Builder builder;
};

} // namespace

std::unique_ptr<PoseOptimizer> PoseOptimizer::create(const odometry::Parameters &parameters) {
    return std::make_unique<PoseOptimizerImpl>(parameters);
}

} // namespace slam
