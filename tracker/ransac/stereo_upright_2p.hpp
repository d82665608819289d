#ifndef VELMORA_TRACKER_RANSAC_STEREO_UPRIGHT_2P_HPP
#define VELMORA_TRACKER_RANSAC_STEREO_UPRIGHT_2P_HPP

// Outlier rejection for a stereo group of tracks when odometry predicts the
// camera motion. Each track is triangulated from the previous stereo pair;
// its point and its current viewing ray are turned into the world axes with
// the predicted orientations, which leaves only a turn about the world's
// vertical (z) and a translation unknown: an upright pose, fixed by two
// correspondences and found by RANSAC.

#include <array>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "codegen/parameters.hpp"
#include "theia/estimator.hpp"
#include "theia/robust_estimation.hpp"
#include "theia/sample_consensus_estimator.hpp"
#include "tracker/feature.hpp"
#include "tracker/ransac/ransac_pipeline.hpp"

namespace tracker {

class Frame;

// Index-aligned pixels of a stereo group's tracks: [0] point 0 in camera A,
// [1] point 1 in camera B.
using StereoPointLists = std::array<std::vector<Feature::Point>, 2>;

class StereoUpright2p {
public:
    struct Correspondence {
        // The point triangulated from the previous stereo pair, in previous
        // camera A coordinates turned by the first predicted orientation.
        Eigen::Vector3d rotatedPoint = Eigen::Vector3d::Zero();
        // The current unit viewing ray in camera A turned by the second
        // predicted orientation.
        Eigen::Vector3d rotatedRay = Eigen::Vector3d::Zero();
        // The unturned current ray as (x/z, y/z).
        Eigen::Vector2d normalizedPoint = Eigen::Vector2d::Zero();
    };

    // A turned point P maps to quaternion * P + translation.
    struct UprightPose {
        Eigen::Quaterniond quaternion = Eigen::Quaterniond::Identity();
        Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    };

    // The model family of the RANSAC: minimal samples of two
    // correspondences, errors as squared normalized reprojection errors in
    // the current camera.
    class UprightEstimator : public theia::Estimator<Correspondence, UprightPose> {
    public:
        // currentRotation is the rotation block of the second predicted
        // camera-to-world matrix.
        explicit UprightEstimator(const Eigen::Matrix3d &currentRotation);

        double minimalSampleSize() const override { return 2; }
        bool solveMinimal(const std::vector<Correspondence> &data, std::vector<UprightPose> &models) const override;
        // No check of the sign of the depth: a point behind the camera gets
        // whatever error its projection has.
        double squaredError(const Correspondence &datum, const UprightPose &pose) const override;

    private:
        Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
        // World axes back into the current camera's axes.
        Eigen::Matrix3d worldToCurrent;
    };

    // Options from the upright option set (uprightRansacThreshold ...
    // uprightRansacUseMle) with a random source seeded with ransacSeed,
    // which reseeds the calling thread's estimation generator. The parameters
    // must outlive the object.
    static std::unique_ptr<StereoUpright2p> create(const odometry::Parameters &parameters);
    virtual ~StereoUpright2p() = default;

    // previousFrames and currentFrames are the group's (A, B) frames; the
    // point lists hold n tracks. predictedPoses points to two 4x4
    // camera-to-world matrices of camera A, at the previous and at the
    // current frame set. inlierFlags holds n flags, false on entry; the flag
    // of every accepted track is set. On success the result's modelKind and
    // inlierCount are written (not its mask). False, with nothing written,
    // when fewer than two tracks are usable or no model was found.
    virtual bool estimate(const std::vector<const Frame *> &previousFrames,
        const std::vector<const Frame *> &currentFrames, const StereoPointLists &previousPoints,
        const StereoPointLists &currentPoints, const Eigen::Matrix4d *predictedPoses, RansacPipeline::Result &result,
        std::vector<bool> &inlierFlags) = 0;
};

// The driver for a sampling method (1 PROSAC, 3 exhaustive, otherwise plain
// RANSAC), initialised; a failed initialisation is reported on standard
// output and the driver is still returned. Options and estimator are
// referenced and must outlive it.
std::unique_ptr<theia::SampleConsensusEstimator<StereoUpright2p::UprightEstimator>> createUprightEstimator(
    theia::SamplingMethod method, const theia::RobustEstimationOptions &options,
    const StereoUpright2p::UprightEstimator &estimator);

} // namespace tracker

#endif
