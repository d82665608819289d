/*
 * Draws one SLAM step as a sequence of publisher calls between beginMap and endMap.
 * publishDebugMap first collects the neighbours' map points, sends the current key frame's poses,
 * then passes the map's key frames one by one to publishDebugKeyFrame, and after them come map
 * points, ICP alignments, loop-closure statistics and landmarks. The flags come from asking the
 * bundle adjuster, pose optimizer, re-recognition and key-frame creator about their latest state,
 * so the call belongs after those have run for this key frame. Clearing the re-recognition result
 * is the last step, because the drawing before it still reads that result.
 */
#include "slam/pipeline/debug_publishing.hpp"

#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "slam/optimization/pose_optimizer.hpp"
#include "slam/pipeline/key_frame_creator.hpp"

#include <absl/container/flat_hash_set.h>

namespace slam {

DebugPublishing::~DebugPublishing() = default;

namespace {

using KeyFrameFlags = DebugPublisher::KeyFrameFlags;

// Id under which the current key frame's odometry and re-recognised poses
// are drawn, apart from the map's own key frames.
constexpr int kCurrentPoseId = -2;

// Single bits are combined with OR: a slice key frame that is also the anchor gets 1 + 1024 =
// 1025. RE_RECOGNIZED_POSE is no bit of its own but all eleven set, so it contains the others; a
// reader of the flags has to compare for the whole value before testing single bits.
enum KeyFrameFlag : unsigned long {
    IN_SLICE = 1,
    CONSTANT_IN_SLICE = 2,
    NOT_COMMITTED = 4,
    ODOMETRY_POSE = 16,
    SLICE_ANCHOR = 1024,
    RE_RECOGNIZED_POSE = 2047,
};

// Independent bits, added up per map point. A point with descriptors that the current key frame
// alone observes gets 1 + 8 + 16 = 25, plus whatever the slice and outlier queries add.
enum MapPointFlag : int {
    FEW_OBSERVERS = 1,
    POINT_IN_SLICE = 2,
    CONSTANT_POINT = 4,
    HAS_DESCRIPTORS = 8,
    SEEN_BY_CURRENT = 16,
    SEEN_BY_NEIGHBOR = 32,
    CREATOR_CHECK = 64,
    RE_RECOGNITION_CHECK = 128,
    POSE_OPTIMIZER_CHECK = 256,
    POSE_OUTLIER = 512,
};

// Tells the publisher why two key frames are joined: consecutive in the trail, sharing map points,
// or matched by re-recognition. Loop-closure links stored in the map do not use these kinds; they
// go through publishLoopClosureLink with a weight.
enum LinkKind : int { ODOMETRY_LINK = 0, COVISIBILITY_LINK = 1, RE_RECOGNITION_LINK = 2 };

// Owns nothing but its map search and a scratch set; the publisher and the collaborators are
// borrowed.
class DebugPublishingImpl final : public DebugPublishing {
public:
    DebugPublishingImpl(DebugPublisher *publisher, KeyFrameCreator &keyFrameCreator, const ReRecognition &reRecognition,
        const PoseOptimizer &poseOptimizer, const BundleAdjuster &bundleAdjuster)
        : publisher(publisher), keyFrameCreator(keyFrameCreator), reRecognition(reRecognition),
          poseOptimizer(poseOptimizer), bundleAdjuster(bundleAdjuster), mapSearch(MapSearch::create()) {}

    void publishDebugMap(const Map &map, const KeyFrame &current, bool loopClosureApplied,
        ReRecognition::Result &reRecognitionResult, const IcpAlignments &icp) override {
        // This return also skips the reset at the end, so without a publisher the caller's result
        // keeps its matches and statistics.
        if (!publisher) return;
        publisher->beginMap();

        // The set is a member and still holds the previous key frame's points, so it must be
        // emptied before the search fills it. It is filled ahead of the map-point loop, which then
        // needs just one lookup per point for SEEN_BY_NEIGHBOR.
        neighborMapPoints.clear();
        mapSearch->findSecondNeighborMapPoints(
            map, current, [this](int id) { neighborMapPoints.insert(id); }, true, 1);

        KeyFrameFlags odometryFlags(ODOMETRY_POSE);
        publisher->publishKeyFrame(kCurrentPoseId, current.time, current.vioPose.toMatrix(), odometryFlags);

        reRecognitionResult.stats.loopClosureApplied = loopClosureApplied;
        publisher->publishReRecognition(reRecognitionResult.firstVerification.debugMatches);

        // The current key frame may still be pending, that is, absent from the map. This decides
        // both whether a re-recognition link can be drawn and whether the key frame has to be
        // published separately after the loop over the map.
        const bool currentCommitted = map.findKeyFrame(current.id, false) != nullptr;
        if (const KeyFrame *recognized = reRecognitionResult.keyFrame) {
            // The link needs both ends in the map; the re-recognised pose below is drawn even when
            // one of them is absent.
            if (currentCommitted && map.findKeyFrame(recognized->id, false)) {
                publisher->publishKeyFrameLink(current.id, recognized->id, RE_RECOGNITION_LINK);
            }
            KeyFrameFlags recognizedFlags(RE_RECOGNIZED_POSE);
            // Shares its id with the odometry pose published above, so the flags are what tells
            // the two apart.
            publisher->publishKeyFrame(kCurrentPoseId, current.time, reRecognitionResult.pose.toMatrix(), recognizedFlags);
        }

        for (const auto &[id, keyFrame] : map.keyFrames()) {
            unsigned long flags = 0;
            // The three queries are independent and their bits may add up. They describe the
            // adjuster's latest slice, not one made for this drawing.
            if (bundleAdjuster.sliceHasKeyFrame(id)) flags |= IN_SLICE;
            if (bundleAdjuster.sliceHasConstantKeyFrame(id)) flags |= CONSTANT_IN_SLICE;
            if (bundleAdjuster.isSliceAnchor(id)) flags |= SLICE_ANCHOR;
            publishDebugKeyFrame(map, keyFrame, KeyFrameFlags(flags));
        }
        // A pending key frame is not among map.keyFrames(), so the loop above has not drawn it. It
        // is sent with NOT_COMMITTED alone, without the slice queries.
        if (!currentCommitted) publishDebugKeyFrame(map, current, KeyFrameFlags(NOT_COMMITTED));

        // The creator's check takes no map point; it answers alike for all.
        const bool creatorCheck =
            map.cameraCount() > 0 && keyFrameCreator.reservedCheck(map, current, map.cameras().begin()->second);
        for (const auto &[id, mapPoint] : map.mapPoints()) {
            int flags = 0;
            if (map.getObservationCount(id) < 2) flags |= FEW_OBSERVERS;
            if (bundleAdjuster.sliceHasMapPoint(id)) flags |= POINT_IN_SLICE;
            if (bundleAdjuster.sliceHasConstantMapPoint(id)) flags |= CONSTANT_POINT;
            if (map.hasDescriptors(id)) flags |= HAS_DESCRIPTORS;
            if (map.hasObservation(current.id, id)) flags |= SEEN_BY_CURRENT;
            if (neighborMapPoints.contains(id)) flags |= SEEN_BY_NEIGHBOR;
            if (creatorCheck) flags |= CREATOR_CHECK;
            if (reRecognition.reservedCheck(id)) flags |= RE_RECOGNITION_CHECK;
            if (poseOptimizer.reservedCheck(id)) flags |= POSE_OPTIMIZER_CHECK;
            if (poseOptimizer.isOutlier(id)) flags |= POSE_OUTLIER;
            publisher->publishMapPoint(id, mapPoint.position, flags);
        }

        publishIcp(map, current, icp);

        // Has to run before resetForNextKeyFrame, which empties these entries.
        for (const DebugPublisher::LoopClosureStatsEntry &entry : reRecognitionResult.stats.entries) {
            publisher->publishLoopClosureStatsEntry(entry, entry.first, entry.second, 0.0f, 0, false);
        }
        for (const auto &[id, landmark] : map.landmarks()) publisher->publishLandmark(landmark.pose.toMatrix());
        publisher->endMap();

        resetForNextKeyFrame(reRecognitionResult);
    }

    // Used for the key frames of publishDebugMap and also callable by itself, hence its own check
    // for a missing publisher. It does not call beginMap or endMap.
    void publishDebugKeyFrame(const Map &map, const KeyFrame &keyFrame, KeyFrameFlags flags) override {
        if (!publisher) return;
        const Eigen::Matrix4d pose = keyFrame.pose.toMatrix();
        publisher->publishKeyFrame(keyFrame.id, keyFrame.time, pose, flags);
        if (keyFrame.previous) publisher->publishKeyFrameLink(keyFrame.id, keyFrame.previous->id, ODOMETRY_LINK);
        mapSearch->findNeighborKeyFrames(
            map, keyFrame,
            [&](int neighborId) {
                // Sharing map points is mutual, so a pair turns up from both sides when the whole
                // map is drawn. Sending it from the newer side alone avoids a double line: for key
                // frames 3 and 7, the call for 7 sends (3, 7) and the call for 3 skips 7.
                if (neighborId < keyFrame.id) publisher->publishKeyFrameLink(neighborId, keyFrame.id, COVISIBILITY_LINK);
            },
            1);
        if (keyFrame.pointCloud) publisher->publishPointCloud(keyFrame.id, keyFrame.pointCloud);
        for (const auto &[otherId, link] : map.getLoopClosureLinks(keyFrame.id)) {
            // Both ends are looked up by the ids in the link, so the line joins the positions the
            // key frames have in the map now, not those at the time the loop was closed.
            const KeyFrame &first = map.getKeyFrame(link.keyFrameId, true);
            const KeyFrame &second = map.getKeyFrame(link.otherKeyFrameId, true);
            publisher->publishLoopClosureLink(first.pose.t, second.pose.t, link.weight);
        }
        for (const KeyFramePrior &prior : map.getKeyFramePriors(keyFrame.id)) {
            // The payload is read as an external pose constraint, so priors of other types must be
            // passed over before that.
            if (prior.getType() != 1) continue;
            const odometry::ExternalPoseConstraint &constraint = prior.payload;
            publisher->publishKeyFramePrior(
                constraint.position, constraint.hasOrientation, constraint.orientation, constraint.transform, pose);
        }
        for (const LandmarkObservation &observation : map.getLandmarkObservationsOfKeyFrame(keyFrame.id)) {
            publisher->publishLandmarkObservation(
                map.getLandmark(observation.landmarkId).pose.toMatrix(), observation.pose.toMatrix());
        }
    }

private:
    using Publish = void (DebugPublisher::*)(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
        const Eigen::Matrix4d &, std::shared_ptr<const util::PointCloud>, std::shared_ptr<const util::PointCloud>);

    // Each alignment in map coordinates from `base`, the pose of the key
    // frame it is expressed against: before (the prior) and after.
    void publishIcp(const Map &map, const KeyFrame &current, const IcpAlignments &icp) {
        // Multiplying by base turns poses relative to key frame A into map poses of B. With base
        // at x = 10, a prior of 1.0 and a result of 1.2 (no rotation), B is drawn at 11.0 before
        // and 11.2 after. Cloud B is passed ahead of cloud A.
        const auto publish = [this](Publish method, const ICP::Result &result, const util::SE3 &base) {
            (publisher->*method)(result.success, (base * result.priorRelativePose).toMatrix(),
                (base * result.relativePose).toMatrix(), base.toMatrix(), pointCloudOf(result.cloudB),
                pointCloudOf(result.cloudA));
        };
        if (icp.odometry) {
            // The base is worked back from the current pose, so the "after" pose lands exactly on
            // current.pose. With the current key frame at x = 5, a result of 1.2 and a prior of
            // 1.0 (no rotation), the base is 3.8, "after" is 5.0 and "before" is 4.8.
            publish(&DebugPublisher::publishOdometryIcp, *icp.odometry, current.pose * icp.odometry->relativePose.inverse());
        }
        const KeyFrame *proposed = icp.loopClosure ? map.findKeyFrame(icp.loopClosureKeyFrameId, false) : nullptr;
        if (proposed) publish(&DebugPublisher::publishLoopClosureIcp, *icp.loopClosure, proposed->pose);
        const KeyFrame *candidate = icp.proximity ? map.findKeyFrame(icp.proximityKeyFrameId, false) : nullptr;
        // The other two alignments are sent even without clouds, with null pointers in their
        // place; this one is left out instead.
        if (candidate && icp.proximity->cloudA && icp.proximity->cloudB) {
            publish(&DebugPublisher::publishProximityIcp, *icp.proximity, candidate->pose);
        }
    }

    // Copies a registration cloud, one point per column, into the publisher's form; a null cloud
    // stays null. The centroid is summed in double so that large clouds do not lose precision, and
    // for an empty cloud it keeps its default, since the mean would divide by zero.
    static std::shared_ptr<const util::PointCloud> pointCloudOf(
        const std::shared_ptr<const registration::DataPoints> &cloud) {
        if (!cloud) return nullptr;
        auto out = std::make_shared<util::PointCloud>();
        const Eigen::Index n = cloud->size();
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (Eigen::Index i = 0; i < n; ++i) {
            out->positions.push_back(cloud->features.col(i).head<3>());
            sum += out->positions.back().cast<double>();
            if (cloud->hasNormals) out->normals.push_back(cloud->normals.col(i));
        }
        if (n > 0) out->centroid = (sum / double(n)).cast<float>();
        return out;
    }

    // Keeps the lists' storage: the result is reused from key frame to key
    // frame.
    static void resetForNextKeyFrame(ReRecognition::Result &result) {
        result.keyFrame = nullptr;
        result.matches.clear();
        result.firstVerification.reset();
        result.secondVerification.reset();
        result.usedKeyFramePose = false;
        result.pose = util::SE3();
        // The vector is taken out before the statistics are replaced and put back afterwards.
        // clear() keeps its capacity, whereas assigning fresh statistics directly would discard
        // the allocation.
        std::vector<DebugPublisher::LoopClosureStatsEntry> entries = std::move(result.stats.entries);
        entries.clear();
        result.stats = DebugPublisher::CurrentLoopClosureStats();
        result.stats.entries = std::move(entries);
    }

    DebugPublisher *publisher;
    KeyFrameCreator &keyFrameCreator;
    const ReRecognition &reRecognition;
    const PoseOptimizer &poseOptimizer;
    const BundleAdjuster &bundleAdjuster;
    std::unique_ptr<MapSearch> mapSearch;
    // Map points seen by the key frames that share one with the current key
    // frame; reused between calls.
    absl::flat_hash_set<int> neighborMapPoints;
};

} // namespace

// A null publisher still yields a usable object, whose publishing calls return at once.
std::unique_ptr<DebugPublishing> DebugPublishing::create(DebugPublisher *publisher, KeyFrameCreator &keyFrameCreator,
    const ReRecognition &reRecognition, const PoseOptimizer &poseOptimizer, const BundleAdjuster &bundleAdjuster) {
    return std::make_unique<DebugPublishingImpl>(publisher, keyFrameCreator, reRecognition, poseOptimizer, bundleAdjuster);
}

} // namespace slam
