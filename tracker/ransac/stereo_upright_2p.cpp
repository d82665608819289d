/*
 * Estimates an upright pose for the current camera from stereo tracks, taking only the
 * orientations from the predicted poses. estimate() filters the tracks into correspondences and
 * hands them to a RANSAC driver, which gets candidate poses from solveMinimal() and scores them
 * with squaredError(). Inliers come back as positions in the filtered list and are mapped to track
 * indices before the flags are set. The work lists are members reused by successive calls, so one
 * object must not run two estimates at the same time.
 */
#include "tracker/ransac/stereo_upright_2p.hpp"

#include <cstddef>

#include <Eigen/LU>

#include "core/util/logging.hpp"
#include "theia/upright_pose.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/ransac/estimation_options.hpp"
#include "tracker/ransac/stereo_group_geometry.hpp"

namespace tracker {

namespace {

class StereoUpright2pImplementation : public StereoUpright2p {
public:
    explicit StereoUpright2pImplementation(const odometry::Parameters &parameters) {
        const odometry::TrackerParameters &p = parameters.tracker;
        options = makeEstimationOptions(p, p.uprightRansacThreshold, p.uprightRansacFailureProbability,
            p.uprightRansacMinIterations, p.uprightRansacMaxIterations, p.uprightRansacUseMle);
    }

    bool estimate(const std::vector<const Frame *> &previousFrames, const std::vector<const Frame *> &currentFrames,
        const StereoPointLists &previousPoints, const StereoPointLists &currentPoints, const Eigen::Matrix4d *predictedPoses,
        RansacPipeline::Result &result, std::vector<bool> &inlierFlags) final {
        VELMORA_ASSERT(predictedPoses != nullptr);
        const Frame &previousA = *previousFrames.at(0);
        const Frame &previousB = *previousFrames.at(1);
        const Frame &currentA = *currentFrames.at(0);
        const Eigen::Matrix4d bToA = secondToFirstCamera(previousA, previousB);
        // Only the rotation blocks are read; the predicted translations have no influence on the
        // result.
        const Eigen::Matrix3d previousRotation = predictedPoses[0].topLeftCorner<3, 3>();
        const Eigen::Matrix3d currentRotation = predictedPoses[1].topLeftCorner<3, 3>();

        correspondences.clear();
        groupIndices.clear();
        const std::size_t n = previousPoints[0].size();
        for (std::size_t i = 0; i < n; ++i) {
            Eigen::Vector3d point;
            if (!triangulateStereoPixels(previousA, previousB, bToA, previousPoints[0][i], previousPoints[1].at(i),
                    point)) {
                continue;
            }
            Eigen::Vector3d ray;
            if (!cameraOf(currentA).pixelToRay(toVector(currentPoints[0].at(i)), ray)) continue;
            Correspondence correspondence;
            correspondence.rotatedPoint = previousRotation * point;
            correspondence.rotatedRay = currentRotation * ray;
            // Taken from the ray before turning, because squaredError() brings the posed point
            // back into the camera's own axes before dividing by depth.
            correspondence.normalizedPoint = Eigen::Vector2d(ray.x() / ray.z(), ray.y() / ray.z());
            correspondences.push_back(correspondence);
            // Pushed together with the correspondence so that both lists stay aligned although
            // unusable tracks are skipped. If only tracks 0, 2 and 5 are usable, this holds {0, 2,
            // 5}, and inlier 1 sets flag 2.
            groupIndices.push_back(i);
        }
        // A minimal sample takes two correspondences. Leaving here keeps result and inlierFlags
        // untouched.
        if (correspondences.size() < 2) return false;

        // Must outlive the driver, which refers to it; declared first, it is destroyed last.
        const UprightEstimator estimator(currentRotation);
        const auto driver = createUprightEstimator(theia::kSamplingRansac, options, estimator);
        // The framework scores this start when no sample gives a model; the
        // driver then reports failure.
        UprightPose pose;
        theia::RobustEstimationSummary summary;
        if (!driver->estimate(correspondences, pose, summary)) return false;
        result.inlierCount = summary.inliers.size();
        for (std::int32_t inlier : summary.inliers) inlierFlags.at(groupIndices.at(inlier)) = true;
        result.modelKind = RansacPipeline::ModelKind::UPRIGHT_STEREO;
        return true;
    }

private:
    theia::RobustEstimationOptions options;
    // Work lists, cleared with their capacity kept.
    std::vector<Correspondence> correspondences;
    std::vector<std::size_t> groupIndices;
};

} // namespace

StereoUpright2p::UprightEstimator::UprightEstimator(const Eigen::Matrix3d &currentRotation)
    : worldToCurrent(currentRotation.inverse()) {}

bool StereoUpright2p::UprightEstimator::solveMinimal(
    const std::vector<Correspondence> &data, std::vector<UprightPose> &models) const {
    models.clear();
    const Correspondence &d0 = data.at(0);
    const Correspondence &d1 = data.at(1);
    // The two-point problem has at most two solutions. Each becomes a model of its own for RANSAC
    // to score, and a count of zero rejects the sample.
    Eigen::Quaterniond rotations[2];
    Eigen::Vector3d translations[2];
    const int count = theia::solveUprightTwoPointPose(
        axis, d0.rotatedPoint, d1.rotatedPoint, d0.rotatedRay, d1.rotatedRay, rotations, translations);
    for (int k = 0; k < count; ++k) models.push_back({rotations[k], translations[k]});
    return count > 0;
}

double StereoUpright2p::UprightEstimator::squaredError(const Correspondence &datum, const UprightPose &pose) const {
    // With identity rotations and translation (0, 0, 1), the point (1, 2, 4) moves to (1, 2, 5)
    // and projects to (0.2, 0.4); against a normalizedPoint of (0.2, 0.3) the squared error is
    // 0.01.
    const Eigen::Vector3d turned = pose.quaternion.toRotationMatrix() * datum.rotatedPoint + pose.translation;
    const Eigen::Vector3d inCamera = worldToCurrent * turned;
    const Eigen::Vector2d error = inCamera.head<2>() / inCamera.z() - datum.normalizedPoint;
    return error.squaredNorm();
}

std::unique_ptr<StereoUpright2p> StereoUpright2p::create(const odometry::Parameters &parameters) {
    return std::make_unique<StereoUpright2pImplementation>(parameters);
}

std::unique_ptr<theia::SampleConsensusEstimator<StereoUpright2p::UprightEstimator>> createUprightEstimator(
    theia::SamplingMethod method, const theia::RobustEstimationOptions &options,
    const StereoUpright2p::UprightEstimator &estimator) {
    return theia::createSampleConsensusEstimator(method, options, estimator);
}

} // namespace tracker
