#include "slam/loop/loop_closure_ransac.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "slam/map/camera.hpp"
#include "slam/map/map.hpp"
#include "theia/find_pose.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cstdint>
#include <random>

namespace slam {

LoopClosureRansac::~LoopClosureRansac() = default;

void LoopClosureRansac::Result::reset() {
    pose = util::SE3();
    success = false;
    flags = {false, false};
    debugMatches.clear();
    debugTransform.setIdentity();
    debugRansacPose.setIdentity();
    debugAlignedPose.setIdentity();
}

namespace {

// A map point that the caller's matches name; a missing one is a broken map.
const MapPoint &mapPointOf(const Map &map, int id) {
    if (!map.hasMapPoint(id, true)) util::throwInvalidSubscript();
    return map.getMapPoint(id, true);
}

class LoopClosureRansacImpl final : public LoopClosureRansac {
public:
    LoopClosureRansacImpl(const odometry::Parameters &record, int seed, DebugPublisher *publisher)
        : poseSearch(util::FindPose::create(record, record.slam.minLoopClosureReprojectionMatches, true)),
          parameters(record.slam), random(static_cast<std::uint32_t>(seed)), publisher(publisher) {}

    void verify(const Map &map, const KeyFrame &keyFrame, const Camera &camera, std::vector<cv::DMatch> &matches,
        Result &result) override {
        // Best matches first: the pose search samples in this order.
        std::stable_sort(matches.begin(), matches.end(),
            [](const cv::DMatch &a, const cv::DMatch &b) { return a.distance < b.distance; });
        result.reset();
        correspondences.clear();
        cameraPoints.clear();
        matchOfCorrespondence.clear();
        VELMORA_ASSERT(camera.model != nullptr);

        // Map coordinates into the camera under the key frame's current pose.
        const util::SE3 mapToCamera = camera.keyFrameToCamera * keyFrame.pose.inverse();
        for (std::size_t i = 0; i < matches.size(); ++i) {
            const cv::DMatch &match = matches[i];
            const MapPoint &older = mapPointOf(map, match.trainIdx);
            const MapPoint &current = mapPointOf(map, match.queryIdx);
            const KeyFrameObservation &observation = map.getObservation(keyFrame.id, match.queryIdx);
            if (observation.keyPoints.empty()) util::throwInvalidSubscript();
            const KeyFrameObservation::KeyPoint &keyPoint = observation.keyPoints.front();
            if (keyPoint.cameraId != camera.id) continue;
            theia::FeatureCorrespondence2D3D correspondence;
            if (!camera.model->pixelToNormalized(Eigen::Vector2f(keyPoint.x, keyPoint.y), correspondence.feature)) {
                continue;
            }
            correspondence.worldPoint = older.position;
            correspondences.push_back(correspondence);
            cameraPoints.push_back(mapToCamera.transformPoint(current.position));
            // The pose search numbers correspondences; a match that made none
            // must not shift the others.
            matchOfCorrespondence.push_back(i);
        }

        // The search leaves its output alone when it has too few
        // correspondences to start; nothing of an earlier call may show.
        output.inliers.clear();
        output.fromCandidates = false;
        output.fromAlignment = false;
        output.ransacPoseInverse.setIdentity();
        output.alignedPoseInverse.setIdentity();
        const bool found =
            poseSearch->find(correspondences, cameraPoints, mapToCamera.toMatrix(), output, theia::kSamplingProsac);
        if (publisher) {
            result.flags = {output.fromCandidates, output.fromAlignment};
            result.debugRansacPose = output.ransacPoseInverse;
            result.debugAlignedPose = output.alignedPoseInverse;
        }
        if (!found) {
            matches.clear();
            return;
        }

        isInlier.assign(matches.size(), 0);
        for (const std::int32_t index : output.inliers) {
            isInlier.at(matchOfCorrespondence.at(static_cast<std::size_t>(index))) = 1;
        }
        if (publisher) fillDebugMatches(map, keyFrame, camera, matches, result);
        if (output.inliers.size() < parameters.minLoopClosureReprojectionMatches) {
            matches.clear();
            return;
        }

        // The estimate maps the map into the camera; the record holds the
        // map-to-key-frame transform.
        result.pose = camera.keyFrameToCamera.inverse() * util::SE3::fromMatrix(output.pose);
        result.success = true;

        // Inliers only, then one match per map point, the better score first.
        usedMapPoints.clear();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < matches.size(); ++i) {
            if (!isInlier[i]) continue;
            const cv::DMatch match = matches[i];
            if (usedMapPoints.contains(match.queryIdx) || usedMapPoints.contains(match.trainIdx)) continue;
            usedMapPoints.insert(match.queryIdx);
            usedMapPoints.insert(match.trainIdx);
            matches[kept++] = match;
        }
        matches.resize(kept);
    }

private:
    void fillDebugMatches(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
        const std::vector<cv::DMatch> &matches, Result &result) const {
        result.debugTransform = output.pose.cast<float>();
        // The older points carried by the estimate into the map frame of the
        // key frame's current pose, where the current points lie.
        const util::SE3 moved = keyFrame.pose * camera.keyFrameToCamera.inverse() * util::SE3::fromMatrix(output.pose);
        for (std::size_t i = 0; i < matches.size(); ++i) {
            DebugPublisher::VerificationMatch entry;
            const Eigen::Vector3d older = map.getMapPoint(matches[i].trainIdx, true).position;
            entry.older = older.cast<float>();
            entry.current = map.getMapPoint(matches[i].queryIdx, true).position.cast<float>();
            entry.moved = moved.transformPoint(older).cast<float>();
            entry.inlier = isInlier[i] != 0;
            result.debugMatches.push_back(entry);
        }
    }

    std::unique_ptr<util::FindPose> poseSearch;
    const odometry::SlamParameters &parameters;
    // Kept for the seed's sake; verification draws nothing from it.
    std::mt19937 random;
    DebugPublisher *publisher;
    absl::flat_hash_set<int> usedMapPoints;
    std::vector<theia::FeatureCorrespondence2D3D> correspondences;
    std::vector<Eigen::Vector3d> cameraPoints;
    std::vector<std::size_t> matchOfCorrespondence;
    std::vector<char> isInlier;
    util::FindPose::Result output;
};

} // namespace

std::unique_ptr<LoopClosureRansac> LoopClosureRansac::create(
    const odometry::Parameters &parameters, int seed, DebugPublisher *publisher) {
    return std::make_unique<LoopClosureRansacImpl>(parameters, seed, publisher);
}

} // namespace slam
