/*
 * Splits the tracks of one step into stereo and mono groups, fits a motion model to each group and
 * writes the outlier status into the current records. For each group, rejectOutliers fills the
 * shared point lists and frame lists, verifyGroup picks one stage and sets inlierFlags, and
 * applyVerdict turns those flags into statuses. Stereo groups must run first, because the mono
 * pass takes only tracks they did not mark as handled. Two-view checks compare a rotation with a
 * relative pose and copy the chosen candidate into the result.
 */
#include "tracker/ransac/ransac_pipeline.hpp"

#include <algorithm>

#include <Eigen/LU>
#include <random>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "core/util/logging.hpp"
#include "theia/absolute_pose.hpp"
#include "theia/relative_pose.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_info.hpp"
#include "tracker/ransac/estimation_options.hpp"
#include "tracker/ransac/rot_ransac.hpp"
#include "tracker/ransac/stereo_group_geometry.hpp"
#include "tracker/ransac/stereo_upright_2p.hpp"
#include "tracker/ransac/two_view_choice.hpp"

namespace tracker {
namespace {

using ModelKind = RansacPipeline::ModelKind;

// Outcome of verifying one group of tracks.
enum class Verdict {
    // A stage accepted a model: tracks without an inlier flag are rejected.
    VERIFIED,
    // A stage ran and found no model: every track of the group is rejected.
    FAILED,
    // No enabled stage applies to the group: its tracks are kept as they are,
    // exactly as when every stage is switched off.
    NOT_COVERED,
};

// The group being verified lives in member lists that every step reads and overwrites, so one
// object can work on only one group at a time and must not be called from two threads at once.
class RansacPipelineImplementation : public RansacPipeline {
public:
    // Both option records are built even if their stage is disabled. The upright stage exists only
    // when enabled, and verifyGroup uses the null pointer as its switch.
    explicit RansacPipelineImplementation(const odometry::Parameters &parameters)
        : parameters(parameters),
          engine(static_cast<std::uint32_t>(parameters.tracker.ransacSeed)),
          rotRansac(RotRansac::create(parameters)) {
        const odometry::TrackerParameters &p = parameters.tracker;
        relativePoseOptions = makeEstimationOptions(p, p.relativePoseRansacThreshold,
            p.relativePoseRansacFailureProbability, p.relativePoseRansacMinIterations,
            p.relativePoseRansacMaxIterations, p.relativePoseRansacUseMle);
        absolutePoseOptions = makeEstimationOptions(p, p.stereoPoseRansacThreshold, p.stereoPoseRansacFailureProbability,
            p.stereoPoseRansacMinIterations, p.stereoPoseRansacMaxIterations, p.stereoPoseRansacUseMle);
        if (p.uprightRansacEnabled) uprightRansac = StereoUpright2p::create(parameters);
    }

    void rejectOutliers(const std::vector<Feature> &previous, std::vector<Feature> &current,
        const std::vector<Frame *> &previousFrames, const std::vector<Frame *> &currentFrames,
        const std::vector<OverlapRect> &overlaps, const Eigen::Matrix4d *predictedPoses) final {
        const odometry::TrackerParameters &p = parameters.tracker;
        // With every stage off nothing is touched, including the result, which stays as the last
        // call left it.
        if (!p.stereoPoseRansacEnabled && !p.uprightRansacEnabled && !p.monoRansacEnabled) return;

        // One flag per track, set when a stereo group takes it. The flag stays set whatever the
        // verdict, so a track is not judged a second time by the mono pass.
        handled.assign(current.size(), false);

        // Stereo groups, each camera pair once (lower index first).
        for (const OverlapRect &overlap : overlaps) {
            // An overlap listed as both (0, 1) and (1, 0) is processed only as (0, 1). A pair of
            // equal indices is skipped too.
            if (overlap.camera >= overlap.otherCamera) continue;
            const auto c = static_cast<std::int32_t>(overlap.camera);
            const auto o = static_cast<std::int32_t>(overlap.otherCamera);
            clearGroup();
            for (std::size_t i = 0; i < current.size(); ++i) {
                const Feature &now = current[i];
                // The order of the two observations matters: a track with cameras (1, 0) does not
                // match the group (0, 1) and is left for the mono group of camera 1.
                if (now.cameraIndex[0] != c || now.cameraIndex[1] != o) continue;
                if (!isValidTrackStatus(now.status[0]) || !isValidTrackStatus(now.status[1])) continue;
                const Feature &before = previous.at(i);
                // Both cameras must have seen the track before and after the step, since the
                // absolute-pose stage triangulates from the previous pair. A track that fails here
                // is not marked as handled and can still join a mono group.
                if (!isValidTrackStatus(before.status[0]) || !isValidTrackStatus(before.status[1])) continue;
                // Position j in the group lists belongs to track trackIndices[j]. All five lists
                // must grow together, or a verdict would land on the wrong track.
                trackIndices.push_back(i);
                previousPoints[0].push_back(before.point[0]);
                currentPoints[0].push_back(now.point[0]);
                previousPoints[1].push_back(before.point[1]);
                currentPoints[1].push_back(now.point[1]);
                handled[i] = true;
            }
            if (trackIndices.empty()) continue;
            groupPreviousFrames.assign({previousFrames.at(overlap.camera), previousFrames.at(overlap.otherCamera)});
            groupCurrentFrames.assign({currentFrames.at(overlap.camera), currentFrames.at(overlap.otherCamera)});
            const Verdict verdict = verifyGroup(predictedPoses);
            // Both observations share the verdict, even where the stage looked only at the first
            // camera.
            applyVerdict(verdict, current, 2);
        }

        // Mono groups: what the stereo groups did not take, per camera of
        // observation 0. The previous record's status is not examined.
        for (std::size_t k = 0; k < previousFrames.size(); ++k) {
            clearGroup();
            for (std::size_t i = 0; i < current.size(); ++i) {
                const Feature &now = current[i];
                // This also picks up tracks with two observations that no stereo group took, and
                // judges them by the first one.
                if (handled[i] || now.cameraIndex[0] != static_cast<std::int32_t>(k)) continue;
                if (!isValidTrackStatus(now.status[0])) continue;
                trackIndices.push_back(i);
                previousPoints[0].push_back(previous.at(i).point[0]);
                currentPoints[0].push_back(now.point[0]);
            }
            if (trackIndices.empty()) continue;
            groupPreviousFrames.assign({previousFrames.at(k)});
            groupCurrentFrames.assign({currentFrames.at(k)});
            const Verdict verdict = verifyGroup(predictedPoses);
            // Only the first status is written, so a second observation of the track keeps its own
            // status.
            applyVerdict(verdict, current, 1);
        }
    }

    const Result &getLastResult() const final { return result; }

private:
    // Both slots are cleared, so a mono group that follows a stereo group sees an empty second
    // list and not old points.
    void clearGroup() {
        trackIndices.clear();
        for (int s = 0; s < 2; ++s) {
            previousPoints[s].clear();
            currentPoints[s].clear();
        }
    }

    // Rejection sets the first `slots` statuses of a track.
    void applyVerdict(Verdict verdict, std::vector<Feature> &current, int slots) const {
        if (verdict == Verdict::NOT_COVERED) return;
        for (std::size_t j = 0; j < trackIndices.size(); ++j) {
            if (verdict == Verdict::VERIFIED && inlierFlags[j]) continue;
            Feature &feature = current[trackIndices[j]];
            for (int s = 0; s < slots; ++s) feature.status[s] = TRACK_RANSAC_OUTLIER;
        }
    }

    // Picks the stage by fixed priority: absolute pose, then upright, then two-view. The first one
    // that applies decides alone; if it fails, the group is rejected and no later stage is tried.
    Verdict verifyGroup(const Eigen::Matrix4d *predictedPoses) {
        const odometry::TrackerParameters &p = parameters.tracker;
        const std::size_t n = trackIndices.size();
        // The flags must be reset and resized for each group, because the stages set accepted
        // entries and would otherwise inherit flags from the previous group.
        inlierFlags.assign(n, false);
        const bool stereo = groupPreviousFrames.size() == 2;
        if (p.stereoPoseRansacEnabled && stereo) {
            return estimateAbsolutePose() ? Verdict::VERIFIED : Verdict::FAILED;
        }
        // Without predicted poses a stereo group skips this stage and falls through to the
        // two-view check, which uses only the points of its first camera.
        if (uprightRansac && stereo && predictedPoses) {
            const bool verified = uprightRansac->estimate(groupPreviousFrames, groupCurrentFrames, previousPoints,
                currentPoints, predictedPoses, result, inlierFlags);
            return verified ? Verdict::VERIFIED : Verdict::FAILED;
        }
        if (p.monoRansacEnabled) {
            verifyTwoView(previousPoints[0], currentPoints[0], cameraOf(*groupPreviousFrames[0]),
                cameraOf(*groupCurrentFrames[0]));
            if (result.modelKind == ModelKind::NO_MODEL) return Verdict::FAILED;
            // The mask has one entry per group position here, because verifyTwoView sizes both
            // candidate masks to the length of the point list.
            for (std::size_t i = 0; i < n; ++i) inlierFlags[i] = result.mask[i] == 1;
            return Verdict::VERIFIED;
        }
        return Verdict::NOT_COVERED;
    }

    // Triangulates each track from the previous camera pair into the first camera's coordinates
    // and fits the pose that projects these points onto the current pixels of the first camera.
    // The second camera's current pixels take no part. Tracks that cannot be triangulated or
    // unprojected keep a false flag and so are rejected even when the fit succeeds.
    bool estimateAbsolutePose() {
        const Frame &previousA = *groupPreviousFrames[0];
        const Frame &previousB = *groupPreviousFrames[1];
        const Frame &currentA = *groupCurrentFrames[0];
        const Eigen::Matrix4d bToA = secondToFirstCamera(previousA, previousB);
        correspondences2d3d.clear();
        correspondenceIndices.clear();
        for (std::size_t j = 0; j < trackIndices.size(); ++j) {
            theia::FeatureCorrespondence2D3D correspondence;
            if (!triangulateStereoPixels(previousA, previousB, bToA, previousPoints[0][j], previousPoints[1][j],
                    correspondence.worldPoint)) {
                continue;
            }
            if (!cameraOf(currentA).pixelToNormalized(toVector(currentPoints[0][j]), correspondence.feature)) continue;
            correspondences2d3d.push_back(correspondence);
            // Remembers which group position each correspondence came from, since skipped tracks
            // shift the numbering. If position 1 of five is skipped, the list is {0, 2, 3, 4} and
            // inlier 1 of the estimator means position 2.
            correspondenceIndices.push_back(j);
        }
        // A calibrated pose from points needs at least three of them; with fewer the whole group
        // fails.
        if (correspondences2d3d.size() < 3) return false;
        // Created on first use and then kept, so its options are fixed from that moment on.
        if (!absolutePoseEstimator) {
            absolutePoseEstimator =
                theia::ReusableCalibratedAbsolutePoseEstimator::create(absolutePoseOptions, theia::kSamplingRansac);
        }
        theia::CalibratedAbsolutePose pose;
        theia::RobustEstimationSummary summary;
        if (!absolutePoseEstimator->estimate(correspondences2d3d, pose, summary)) return false;
        result.inlierCount = summary.inliers.size();
        for (std::int32_t inlier : summary.inliers) inlierFlags[correspondenceIndices.at(inlier)] = true;
        result.modelKind = ModelKind::ABSOLUTE_POSE;
        return true;
    }

    // Fits the rotation first and hands its inlier count to chooseTwoViewModel; the relative pose
    // is computed only if that function calls the lambda. Each candidate has its own record, so
    // the second fit does not overwrite the first.
    void verifyTwoView(const std::vector<Feature::Point> &previousGroup, const std::vector<Feature::Point> &currentGroup,
        const Camera &previousCamera, const Camera &currentCamera) {
        const odometry::TrackerParameters &p = parameters.tracker;
        const std::size_t n = previousGroup.size();

        // The rotation fit asserts that the mask already has n entries, so it must be sized before
        // the call.
        rotationResult.mask.assign(n, 1);
        rotationResult.inlierCount = 0;
        rotationResult.modelKind = ModelKind::NO_MODEL;
        // A rotation needs two correspondences. For a single one the model stays NO_MODEL, and the
        // chooser is told through its second argument that no rotation was fitted.
        if (n >= 2) {
            rotRansac->estimate(previousGroup, currentGroup, previousCamera, currentCamera, rotationResult.mask,
                rotationResult.inlierCount, engine);
            rotationResult.modelKind = ModelKind::ROTATION;
        }
        const TwoViewModel model = chooseTwoViewModel(n, n >= 2, rotationResult.inlierCount,
            [&](std::size_t &relativeInliers) {
                const bool succeeded = estimateRelativePose(previousGroup, currentGroup, previousCamera, currentCamera);
                relativeInliers = relativeResult.inlierCount;
                return succeeded;
            },
            p);
        const Result *chosen = nullptr;
        if (model == TwoViewModel::ROTATION) chosen = &rotationResult;
        if (model == TwoViewModel::RELATIVE_POSE) chosen = &relativeResult;
        if (chosen) {
            result.modelKind = chosen->modelKind;
            result.inlierCount = chosen->inlierCount;
            result.mask = chosen->mask;
        } else {
            // verifyGroup reads NO_MODEL as failure, so an older model must not remain here or a
            // group without a model would pass as verified.
            result.modelKind = ModelKind::NO_MODEL;
            result.inlierCount = 0;
            result.mask.clear();
        }
    }

    // Fits an essential-matrix model to normalised image points and marks the pairs that disagree.
    // Returns false only when fewer than five pairs can be unprojected; otherwise it returns true
    // even with zero inliers, so callers have to look at the count.
    bool estimateRelativePose(const std::vector<Feature::Point> &previousGroup,
        const std::vector<Feature::Point> &currentGroup, const Camera &previousCamera, const Camera &currentCamera) {
        const odometry::TrackerParameters &p = parameters.tracker;
        const std::size_t n = previousGroup.size();
        relativeResult.mask.assign(n, 1);
        relativeResult.inlierCount = 0;
        relativeResult.modelKind = ModelKind::NO_MODEL;

        correspondences2d2d.clear();
        correspondenceIndices.clear();
        for (std::size_t i = 0; i < n; ++i) {
            theia::FeatureCorrespondence correspondence;
            if (!previousCamera.pixelToNormalized(toVector(previousGroup[i]), correspondence.feature1) ||
                !currentCamera.pixelToNormalized(toVector(currentGroup[i]), correspondence.feature2)) {
                // Rejected here for good: such a pair never enters the fit, and the later loop
                // only adds rejections.
                relativeResult.mask[i] = TRACK_RANSAC_OUTLIER;
                continue;
            }
            correspondences2d2d.push_back(correspondence);
            correspondenceIndices.push_back(i);
        }
        const std::size_t kept = correspondences2d2d.size();
        if (kept < 5) return false;

        if (p.useFivePointRansac) {
            theia::RelativePose pose;
            theia::RobustEstimationSummary summary;
            // Its result is not consulted: a failed estimate has no inliers,
            // which rejects every pair below.
            theia::estimateRelativePoseRobust(
                relativePoseOptions, theia::kSamplingRansac, correspondences2d2d, pose, summary);
            keptInlier.assign(kept, 0);
            for (std::int32_t inlier : summary.inliers) keptInlier.at(inlier) = 1;
        } else {
            // One row per pair with x and y as two double channels, so row k lines up with
            // correspondences2d2d[k] and with mask entry k.
            cv::Mat points1(static_cast<int>(kept), 1, CV_64FC2);
            cv::Mat points2(static_cast<int>(kept), 1, CV_64FC2);
            for (std::size_t k = 0; k < kept; ++k) {
                const int row = static_cast<int>(k);
                points1.at<cv::Vec2d>(row) = cv::Vec2d(correspondences2d2d[k].feature1.x(), correspondences2d2d[k].feature1.y());
                points2.at<cv::Vec2d>(row) = cv::Vec2d(correspondences2d2d[k].feature2.x(), correspondences2d2d[k].feature2.y());
            }
            // Starts as all ones, so if OpenCV leaves it alone every pair that was kept counts as
            // an inlier.
            cv::Mat mask(static_cast<int>(kept), 1, CV_8UC1, cv::Scalar(1));
            // Focal length 1 and principal point (0, 0) fit points that are already normalised;
            // the threshold is therefore in normalised units and not in pixels.
            cv::findEssentialMat(points1, points2, 1.0, cv::Point2d(0, 0), cv::RANSAC, p.essentialRansacConfidence,
                p.essentialRansacThreshold, p.essentialRansacMaxIterations, mask);
            keptInlier.assign(kept, 0);
            // OpenCV leaves the mask alone when it cannot estimate; anything
            // else it resizes to one byte per point.
            if (mask.total() == kept) {
                for (std::size_t k = 0; k < kept; ++k) keptInlier[k] = mask.at<std::uint8_t>(static_cast<int>(k)) != 0;
            }
        }
        for (std::size_t k = 0; k < kept; ++k) {
            // Translates from kept pairs to group positions. If pair 2 of seven did not unproject,
            // kept pair 2 is position 3, and its rejection goes to mask[3].
            if (!keptInlier[k]) relativeResult.mask[correspondenceIndices[k]] = TRACK_RANSAC_OUTLIER;
        }
        // Counting the finished mask leaves out both the pairs that did not unproject and those
        // the fit rejected.
        relativeResult.inlierCount =
            static_cast<std::size_t>(std::count(relativeResult.mask.begin(), relativeResult.mask.end(), 1));
        relativeResult.modelKind = ModelKind::RELATIVE_POSE;
        return true;
    }

    const odometry::Parameters &parameters;
    // Only the rotation-only RANSAC draws from it; its state carries over.
    std::mt19937 engine;
    std::unique_ptr<RotRansac> rotRansac;
    // Only with uprightRansacEnabled.
    std::unique_ptr<StereoUpright2p> uprightRansac;
    // Reused across groups and calls; the two records after it are scratch space for the two-view
    // candidates.
    Result result;
    Result rotationResult;
    Result relativeResult;
    theia::RobustEstimationOptions relativePoseOptions;
    theia::RobustEstimationOptions absolutePoseOptions;
    std::unique_ptr<theia::ReusableCalibratedAbsolutePoseEstimator> absolutePoseEstimator;

    // Work lists, cleared with their capacity kept.
    std::vector<theia::FeatureCorrespondence2D3D> correspondences2d3d;
    std::vector<theia::FeatureCorrespondence> correspondences2d2d;
    // Shared by the absolute-pose and relative-pose fits, each of which clears it before filling
    // it.
    std::vector<std::size_t> correspondenceIndices;
    std::vector<std::uint8_t> keptInlier;
    std::vector<std::size_t> trackIndices;
    StereoPointLists previousPoints;
    StereoPointLists currentPoints;
    std::vector<const Frame *> groupPreviousFrames;
    std::vector<const Frame *> groupCurrentFrames;
    // Indexed by position in the group, unlike the next list, which is indexed by track.
    std::vector<bool> inlierFlags;
    std::vector<bool> handled;
};

} // namespace

std::unique_ptr<RansacPipeline> RansacPipeline::create(const odometry::Parameters &parameters) {
    return std::make_unique<RansacPipelineImplementation>(parameters);
}

} // namespace tracker
