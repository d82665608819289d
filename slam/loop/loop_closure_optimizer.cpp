#include "slam/loop/loop_closure_optimizer.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "slam/features/map_point_deduplication.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/map_optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace slam {

LoopClosureOptimizer::~LoopClosureOptimizer() = default;

namespace {

using Entry = MapSlice::Entry;

constexpr double DEGREES_PER_RADIAN = 57.29577951308232;

// Prefixes of the fatal message of a broken chain, naming the kind of loop
// closure (the landmark re-optimisation walks no chain).
constexpr const char *ICP_LABEL = "ICP:    ";
constexpr const char *SPARSE_LABEL = "Sparse: ";

class LoopClosureOptimizerImpl final : public LoopClosureOptimizer {
public:
    LoopClosureOptimizerImpl(const odometry::Parameters &record, Deduplicator *deduplicator, DebugPublisher *publisher)
        : parameters(record.slam), mapOptimizer(MapOptimizer::create(record, MapOptimizer::CERES_BACKEND)),
          deduplicator(deduplicator), publisher(publisher), scratch(Map::create()),
          builder(MapSlice::Builder::create()) {
        // Every entry is written back, constant ones unchanged.
        update.minTranslation = 0.0f;
        update.minRotationDegrees = 0.0f;
        update.moveMapPointsRigidly = true;
    }

    bool optimizeWithLandmarks(Map &map, DebugPublisher::CurrentLoopClosureStats &stats) override {
        builder.reset(map).addConstantCameras().addAllKeyFrames(true).build(slice);
        copyMapSlice(slice, map, *scratch);
        return optimizeAndCheck(map, true, stats);
    }

    bool closeLoop(Map &map, KeyFrame &current, const KeyFrame &recognized, const std::optional<util::SE3> &icpPose,
        const std::vector<cv::DMatch> &matches, bool apply, int maxIdGap,
        DebugPublisher::CurrentLoopClosureStats &stats) override {
        const char *label = icpPose ? ICP_LABEL : SPARSE_LABEL;
        if (publisher) stats.optimizationAttempted = true;
        collectChain(map, current, recognized.id, maxIdGap, label);
        if (publisher) stats.chainLength = chain.size();
        if (chain.size() < 2) return false;
        if (apply && chain.size() < parameters.minLoopClosureLinks) return false;
        const KeyFrame &terminal = *chain.back();
        chain.pop_back();

        buildProblem(map, current, recognized, terminal, icpPose, matches);
        if (!optimizeAndCheck(map, apply, stats)) return false;
        if (!apply) return true;
        if (icpPose) current.pose = *icpPose;
        // The current key frame's points take over the matched old ones.
        if (!matches.empty() && deduplicator) deduplicator->deduplicate(map, matches);
        return true;
    }

private:
    // From the current key frame back along `previous`: stops after the
    // recognised key frame, before a missing odometry link, or after the
    // first key frame beyond an id gap wider than maxIdGap.
    void collectChain(const Map &map, const KeyFrame &current, int recognizedId, int maxIdGap, const char *label) {
        chain.clear();
        const KeyFrame *q = &current;
        while (true) {
            chain.push_back(q);
            const KeyFrame *next = q->previous;
            if (!next) util::fatal("%sdetached loop closure", label);
            if (!map.hasKeyFrameLink(next->id, q->id)) return;
            if (next->id == recognizedId || (maxIdGap > 0 && next->id + maxIdGap < q->id)) {
                chain.push_back(next);
                return;
            }
            q = next;
        }
    }

    void buildProblem(Map &map, const KeyFrame &current, const KeyFrame &recognized, const KeyFrame &terminal,
        const std::optional<util::SE3> &icpPose, const std::vector<cv::DMatch> &matches) {
        builder.reset(map).addConstantCameras();
        if (icpPose) builder.addConstantKeyFrame(current.id);
        builder.addConstantKeyFrame(recognized.id);
        if (terminal.id != recognized.id) builder.addConstantKeyFrame(terminal.id);
        for (const KeyFrame *keyFrame : chain) builder.addKeyFrameIfAbsent(keyFrame->id);
        // Key frames that earlier loop closures tied to the chain anchor it.
        for (const KeyFrame *keyFrame : chain) {
            for (const auto &entry : map.getLoopClosureLinks(keyFrame->id)) {
                if (!builder.hasKeyFrame(entry.first)) builder.addConstantKeyFrame(entry.first);
            }
        }
        builder.build(slice);
        copyMapSlice(slice, map, *scratch);

        for (const cv::DMatch &match : matches) {
            const KeyFrameObservation &observation = map.getObservation(current.id, match.queryIdx);
            if (!map.hasMapPoint(match.trainIdx, true)) util::throwInvalidSubscript();
            if (icpPose) continue;
            const int older = match.trainIdx;
            if (!scratch->hasMapPoint(older, false)) {
                scratch->addMapPoint(older).position = map.getMapPoint(older, true).position;
                slice.entries.push_back({Entry::MAP_POINT, older});
                slice.constantEntries.insert({Entry::MAP_POINT, older});
            }
            // The old point as the chain sees it: through the current key
            // frame's image of its matched point, and through chain key frames
            // that observe the old point themselves.
            for (const KeyFrame *keyFrame : chain) {
                const int id = keyFrame->id;
                if (slice.isConstant(Entry::KEY_FRAME, id) || scratch->hasObservation(id, older)) continue;
                const KeyFrameObservation *source =
                    id == current.id ? &observation : map.findObservation(id, older);
                if (!source) continue;
                KeyFrameObservation &copy = scratch->addObservation(id, older);
                copy = *source;
                copy.mapPointId = older;
            }
        }
        if (icpPose) scratch->getKeyFrame(current.id, false).pose = *icpPose;
    }

    bool optimizeAndCheck(Map &map, bool apply, DebugPublisher::CurrentLoopClosureStats &stats) {
        // The odometry priors would hold every key frame where the drift put
        // it.
        for (auto &entry : scratch->keyFrames()) entry.second.hasVioPrior = false;
        if (mapOptimizer->optimize(*scratch, &slice) == SOLVE_FAILED) {
            if (publisher) stats.optimizerFailed = true;
            return false;
        }

        // Gravity as each free key frame sees it, after the solve and in the
        // odometry; the largest angle between the two.
        const Eigen::Vector3d down(0.0, 0.0, -1.0);
        double smallestCosine = 1.0;
        for (const auto &[id, keyFrame] : scratch->keyFrames()) {
            if (slice.isConstant(Entry::KEY_FRAME, id)) continue;
            const Eigen::Vector3d solved = keyFrame.pose.q.conjugate() * down;
            const Eigen::Vector3d odometry = map.getKeyFrame(id, true).vioPose.q.conjugate() * down;
            smallestCosine = std::min(smallestCosine, solved.dot(odometry));
        }
        // Rounding may put the cosine of a zero angle just above 1, where
        // acos gives NaN, which no threshold comparison would reject.
        const double largestTilt = std::acos(std::clamp(smallestCosine, -1.0, 1.0)) * DEGREES_PER_RADIAN;
        stats.largestTiltChange = largestTilt;
        if (!(largestTilt <= static_cast<double>(parameters.loopClosureOutlierThreshold))) return false;

        bool linksValid = true;
        mapOptimizer->visitPoseGraphResiduals(*scratch, [&](int, int, bool consistent) { linksValid &= consistent; });
        if (!linksValid) {
            if (publisher) stats.odometryLinksInvalid = true;
            return false;
        }

        if (parameters.useLandmarks) {
            std::uint32_t inliers = 0;
            mapOptimizer->visitLandmarkResiduals(*scratch, [&](int, int, bool outlier) { inliers += !outlier; });
            if (inliers < parameters.minLandmarkObservations) return false;
        }

        update.optimizedMap = scratch.get();
        update.map = &map;
        if (apply) applyOptimizedSlice(slice, update);
        return true;
    }

    const odometry::SlamParameters &parameters;
    std::unique_ptr<MapOptimizer> mapOptimizer;
    Deduplicator *deduplicator;
    DebugPublisher *publisher;
    std::vector<const KeyFrame *> chain;
    MapSlice slice;
    std::unique_ptr<Map> scratch;
    OptimizedSliceUpdate update;
    MapSlice::Builder builder;
};

} // namespace

std::unique_ptr<LoopClosureOptimizer> LoopClosureOptimizer::create(
    const odometry::Parameters &parameters, Deduplicator *deduplicator, DebugPublisher *publisher) {
    return std::make_unique<LoopClosureOptimizerImpl>(parameters, deduplicator, publisher);
}

} // namespace slam
