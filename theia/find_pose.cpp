/*
 * Estimates a world-to-camera pose by sample consensus, optionally followed by a choice among
 * direct-solver candidates or a rigid alignment of 3-D points. FindPoseImplementation::find runs
 * sample consensus first, and the inliers it reports feed both later stages. A candidate stage
 * that answers ends the call; otherwise the alignment stage runs if it is switched on, after
 * dropping far inliers. The estimator and the list members are kept between calls and rewritten by
 * them, so one object must not run two finds at once.
 */
#include "theia/find_pose.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "codegen/parameters.hpp"
#include "core/util/eigen_decompositions.hpp"
#include "core/util/logging.hpp"
#include "core/util/rotation.hpp"
#include "theia/pose_candidates.hpp"

namespace util {

namespace {

// Starting from the identity supplies the bottom row 0 0 0 1 that the two block assignments leave
// alone.
Eigen::Matrix4d rigidTransform(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
    transform.topLeftCorner<3, 3>() = rotation;
    transform.topRightCorner<3, 1>() = translation;
    return transform;
}

// Guards reads of the camera points, a separate list whose length find does not compare with the
// correspondences. The result refers into points and is valid only while that vector is unchanged.
const Eigen::Vector3d &checkedAt(const std::vector<Eigen::Vector3d> &points, std::int32_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= points.size()) util::throwInvalidSubscript();
    return points[index];
}

class FindPoseImplementation : public FindPose {
public:
    FindPoseImplementation(const odometry::Parameters &parameters, std::uint32_t minInliers, bool lowMinInlierRatio)
        : parameters_(parameters), minInliers_(minInliers) {
        const odometry::TrackerParameters &tracker = parameters.tracker;
        // Seeded once per object, so successive finds continue the random sequence instead of
        // repeating it, and a result can depend on the calls made before it.
        options_.rng = std::make_shared<theia::RandomNumberGenerator>(static_cast<std::uint32_t>(tracker.ransacSeed));
        options_.errorThreshold = tracker.stereoPoseRansacThreshold;
        options_.failureProbability = tracker.stereoPoseRansacFailureProbability;
        options_.minInlierRatio = lowMinInlierRatio ? 0.01 : tracker.ransacMinInlierRatio;
        options_.minIterations = tracker.stereoPoseRansacMinIterations;
        options_.maxIterations = tracker.stereoPoseRansacMaxIterations;
        options_.useMle = tracker.stereoPoseRansacUseMle;
        options_.useSampleSizePlusOne = false;
    }

    bool find(const std::vector<theia::FeatureCorrespondence2D3D> &correspondences,
        const std::vector<Eigen::Vector3d> &cameraPoints, const Eigen::Matrix4d &prior, Result &result,
        theia::SamplingMethod samplingMethod) override;

private:
    bool candidateStage(const std::vector<theia::FeatureCorrespondence2D3D> &correspondences,
        const std::vector<std::int32_t> &inliers, const Eigen::Matrix4d &prior, Result &result);
    bool alignmentStage(const std::vector<theia::FeatureCorrespondence2D3D> &correspondences,
        const std::vector<Eigen::Vector3d> &cameraPoints, std::vector<std::int32_t> &inliers, Result &result);

    // Empty until the first find that gets past the size checks. It refers to options_, which is
    // why those options are a member and not a local of find.
    std::unique_ptr<theia::ReusableCalibratedAbsolutePoseEstimator> estimator_;
    // Its two stage switches are read at every call.
    const odometry::Parameters &parameters_;
    const std::uint32_t minInliers_;
    theia::RobustEstimationOptions options_;

    // Work lists refilled by the candidate stage; keeping them as members retains their capacity.
    // Index k means the same candidate in candidatePoses_, candidateRotations_ and
    // candidateTranslations_.
    std::vector<Eigen::Matrix4d> candidatePoses_;
    std::vector<Eigen::Vector2d> inlierFeatures_;
    std::vector<Eigen::Vector3d> inlierWorldPoints_;
    std::vector<Eigen::Quaterniond> candidateRotations_;
    std::vector<Eigen::Vector3d> candidateTranslations_;
};

bool FindPoseImplementation::find(const std::vector<theia::FeatureCorrespondence2D3D> &correspondences,
    const std::vector<Eigen::Vector3d> &cameraPoints, const Eigen::Matrix4d &prior, Result &result,
    theia::SamplingMethod samplingMethod) {
    // This exit has to come before the reset, the later one after it. With minInliers_ = 5, four
    // correspondences leave the caller's old result in place; with minInliers_ = 2, two
    // correspondences clear it and then fail.
    if (correspondences.size() < minInliers_) return false;

    result.pose.setIdentity();
    result.inliers.clear();
    result.fromCandidates = false;
    result.fromAlignment = false;
    result.ransacPoseInverse.setIdentity();
    result.alignedPoseInverse.setIdentity();

    if (correspondences.size() < 3) return false;
    if (!estimator_) estimator_ = theia::ReusableCalibratedAbsolutePoseEstimator::create(options_, samplingMethod);

    theia::CalibratedAbsolutePose absolutePose;
    theia::RobustEstimationSummary summary;
    if (!estimator_->estimate(correspondences, absolutePose, summary)) return false;

    // A copy: the alignment stage later erases entries from summary.inliers, while the result goes
    // on reporting the full sample-consensus set.
    result.inliers = summary.inliers;
    if (result.inliers.size() < minInliers_) return false;

    // The estimator's model is R (X - c), so the translation of the [R | t] form is -R c.
    result.pose = rigidTransform(absolutePose.rotation, -absolutePose.rotation * absolutePose.position);
    result.ransacPoseInverse = invertRigidTransform(result.pose).cast<float>();

    const bool useCandidates = parameters_.odometry.findPoseDlsRefinement;
    const bool useAlignment = parameters_.odometry.findPoseAlignmentRefinement;
    // With fewer than four inliers the candidate stage is skipped as if it had failed. If
    // alignment is off too, find returns false although result.pose already holds the
    // sample-consensus pose, so callers must go by the return value.
    if (useCandidates && summary.inliers.size() >= 4) {
        if (candidateStage(correspondences, summary.inliers, prior, result)) return true;
    }
    if (useAlignment) return alignmentStage(correspondences, cameraPoints, summary.inliers, result);
    // The sample-consensus pose stands only when no candidate was wanted.
    return !useCandidates;
}

bool FindPoseImplementation::candidateStage(const std::vector<theia::FeatureCorrespondence2D3D> &correspondences,
    const std::vector<std::int32_t> &inliers, const Eigen::Matrix4d &prior, Result &result) {
    inlierFeatures_.clear();
    inlierWorldPoints_.clear();
    // Both lists are filled in the same order, so entry i of each belongs to the same inlier.
    for (std::int32_t index : inliers) {
        inlierFeatures_.push_back(correspondences[index].feature);
        inlierWorldPoints_.push_back(correspondences[index].worldPoint);
    }
    candidateRotations_.clear();
    candidateTranslations_.clear();
    // Draws from the generator that the options also hand to the estimator, so running this stage
    // shifts the random numbers available to later finds.
    theia::findPoseCandidates(inlierFeatures_, inlierWorldPoints_, options_.rng->randomVector4(), candidateRotations_,
        candidateTranslations_);

    candidatePoses_.clear();
    for (std::size_t k = 0; k < candidateRotations_.size(); ++k) {
        candidatePoses_.push_back(rigidTransform(candidateRotations_[k].toRotationMatrix(), candidateTranslations_[k]));
    }
    // A negative index means that every candidate puts some inlier behind the camera, or that
    // there was no usable candidate; find then goes on to the alignment stage if enabled.
    const int chosen = choosePoseCandidate(candidatePoses_, inlierWorldPoints_, prior);
    if (chosen < 0) return false;
    // The candidate nearest the prior may be a worse minimum than the one the
    // sample-consensus pose sits in: it replaces that pose only when it fits
    // the inliers better, by the cost the solver minimises.
    const std::size_t k = static_cast<std::size_t>(chosen);
    const Eigen::Quaterniond ransacRotation(result.pose.topLeftCorner<3, 3>());
    // Both costs are taken over the same inlier lists, otherwise they could not be compared.
    const double ransacCost = theia::objectSpaceCost(
        inlierFeatures_, inlierWorldPoints_, ransacRotation, result.pose.topRightCorner<3, 1>());
    const double candidateCost = theia::objectSpaceCost(
        inlierFeatures_, inlierWorldPoints_, candidateRotations_[k], candidateTranslations_[k]);
    // An equal or NaN candidate cost keeps the sample-consensus pose. Either way the stage returns
    // true, and find does not go on to alignment.
    if (candidateCost < ransacCost) {
        result.pose = candidatePoses_[k];
        result.fromCandidates = true;
    }
    return true;
}

bool FindPoseImplementation::alignmentStage(const std::vector<theia::FeatureCorrespondence2D3D> &correspondences,
    const std::vector<Eigen::Vector3d> &cameraPoints, std::vector<std::int32_t> &inliers, Result &result) {
    // Twice the harmonic mean of the world points' distances from the origin:
    // far points, whose camera coordinates are least accurate, are left out.
    double inverseDistanceSum = 0.0;
    // Sums over all correspondences, not just inliers. The floor of 0.001 prevents a division by
    // zero for a point at the origin. Distances 1, 2 and 4 sum to 1.75, so the limit is 6 / 1.75 =
    // 3.43 and the point at 4 is dropped.
    for (const auto &correspondence : correspondences) {
        inverseDistanceSum += 1.0 / std::max(correspondence.worldPoint.norm(), 0.001);
    }
    const double limit = 2.0 * static_cast<double>(correspondences.size()) / inverseDistanceSum;
    const double squaredLimit = limit * limit;
    inliers.erase(std::remove_if(inliers.begin(), inliers.end(),
                      [&](std::int32_t index) {
                          const double squaredWorld = correspondences[index].worldPoint.squaredNorm();
                          // A point is dropped when it is too far in either frame, although the
                          // limit comes from world distances alone.
                          const double squaredCamera = checkedAt(cameraPoints, index).squaredNorm();
                          return std::max(squaredWorld, squaredCamera) > squaredLimit;
                      }),
        inliers.end());
    // The separate empty test matters when minInliers_ is 0: without it the means below would
    // divide by zero.
    if (inliers.size() < minInliers_ || inliers.empty()) return false;

    Eigen::Vector3d worldMean = Eigen::Vector3d::Zero();
    Eigen::Vector3d cameraMean = Eigen::Vector3d::Zero();
    for (std::int32_t index : inliers) {
        worldMean += correspondences[index].worldPoint;
        cameraMean += checkedAt(cameraPoints, index);
    }
    worldMean /= static_cast<double>(inliers.size());
    cameraMean /= static_cast<double>(inliers.size());
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    for (std::int32_t index : inliers) {
        // World offset times transposed camera offset: this order makes V D U^T below the
        // world-to-camera rotation, and the reverse order would give its inverse. The sum is not
        // divided by the count, since scaling it does not change the rotation.
        covariance += (correspondences[index].worldPoint - worldMean) *
            (checkedAt(cameraPoints, index) - cameraMean).transpose();
    }

    // Kabsch: the proper rotation maximising trace(R H).
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(covariance, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3d U = svd.matrixU();
    const Eigen::Matrix3d V = svd.matrixV();
    Eigen::Matrix3d D = Eigen::Matrix3d::Identity();
    // U V^T has determinant 1 or -1, and -1 would make the result a reflection. Eigen sorts
    // singular values in decreasing order, so flipping the third direction gives up the least of
    // the fit; for coplanar points that singular value is zero.
    if ((U * V.transpose()).determinant() < 0.0) D(2, 2) = -1.0;
    const Eigen::Matrix3d rotation = V * D * U.transpose();
    // Chosen so that the mean of the world points lands exactly on the mean of the camera points.
    const Eigen::Vector3d translation = cameraMean - rotation * worldMean;

    result.pose = rigidTransform(rotation, translation);
    result.fromAlignment = true;
    result.alignedPoseInverse = invertRigidTransform(result.pose).cast<float>();
    return true;
}

} // namespace

int choosePoseCandidate(const std::vector<Eigen::Matrix4d> &candidates, const std::vector<Eigen::Vector3d> &points,
    const Eigen::Matrix4d &prior) {
    // The translation column of the inverted transform is the camera centre in world coordinates;
    // the prior's own translation column is not.
    const Eigen::Vector3d priorPosition = invertRigidTransform(prior).topRightCorner<3, 1>();
    double bestDistance = std::numeric_limits<double>::infinity();
    int best = -1;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const Eigen::Matrix4d &candidate = candidates[k];
        // With an empty point list none_of is true, so each candidate passes and distance alone
        // decides.
        const bool inFront = std::none_of(points.begin(), points.end(), [&](const Eigen::Vector3d &point) {
            return (candidate.topLeftCorner<3, 3>() * point + candidate.topRightCorner<3, 1>()).z() < 0.0;
        });
        if (!inFront) continue;
        // Squared distances order candidates as plain ones do: centres at 3 and 1 from the prior
        // compare as 9 and 1, and the second wins. A NaN distance fails the comparison below, so a
        // NaN pose is not chosen.
        const double distance = (invertRigidTransform(candidate).topRightCorner<3, 1>() - priorPosition).squaredNorm();
        // Strictly nearer: of equal candidates the solver's first wins.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = static_cast<int>(k);
        }
    }
    return best;
}

std::unique_ptr<FindPose> FindPose::create(
    const odometry::Parameters &parameters, std::uint32_t minInliers, bool lowMinInlierRatio) {
    return std::make_unique<FindPoseImplementation>(parameters, minInliers, lowMinInlierRatio);
}

} // namespace util
