#ifndef VELMORA_THEIA_FIND_POSE_HPP
#define VELMORA_THEIA_FIND_POSE_HPP

// Pose of a calibrated camera from 2-D to 3-D correspondences: a robust
// three-point search gives a first pose and its inliers, then optionally
//  - the candidate stage runs the direct least-squares solver over all inliers
//    and takes the candidate whose camera centre lies nearest a prior one,
//    which replaces the sample-consensus pose only when its object-space cost
//    over the inliers is lower (the stage then still counts as having
//    answered: the sample-consensus pose stands, fromCandidates false), and
//  - the alignment stage, for callers that also know every point in camera
//    coordinates, fits the rigid transform carrying the inliers' world points
//    onto their camera points.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "theia/absolute_pose.hpp"
#include "theia/robust_estimation.hpp"

namespace odometry {
struct Parameters;
}

namespace util {

class FindPose {
public:
    struct Result {
        // World-to-camera [R | t]: a world point X is R X + t in the camera.
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        // Indices into the correspondence list.
        std::vector<std::int32_t> inliers;
        bool fromCandidates = false;
        bool fromAlignment = false;
        // Camera-to-world of the sample-consensus pose and of the aligned pose.
        Eigen::Matrix4f ransacPoseInverse = Eigen::Matrix4f::Identity();
        Eigen::Matrix4f alignedPoseInverse = Eigen::Matrix4f::Identity();
    };

    // Reads the tracker part's absolute-pose RANSAC option set and ransacSeed
    // once, here; the VIO part's stage switches findPoseDlsRefinement and
    // findPoseAlignmentRefinement at every find, so the record must outlive
    // the object. lowMinInlierRatio replaces the configured minimum inlier
    // ratio by 0.01. Reseeds the calling thread's random generator.
    static std::unique_ptr<FindPose> create(
        const odometry::Parameters &parameters, std::uint32_t minInliers, bool lowMinInlierRatio);

    virtual ~FindPose() = default;

    // Returns true when a pose was found. With fewer correspondences than the
    // minimum inlier count the result is not touched; otherwise it is reset
    // first. cameraPoints[i] is correspondence i in camera coordinates, read
    // only by the alignment stage (an index beyond its end throws
    // std::out_of_range). Only the camera centre of the world-to-camera prior
    // is used. The sampling method (1 PROSAC, otherwise RANSAC) takes effect on
    // the first call, which creates the estimator for the object's lifetime.
    virtual bool find(const std::vector<theia::FeatureCorrespondence2D3D> &correspondences,
        const std::vector<Eigen::Vector3d> &cameraPoints, const Eigen::Matrix4d &prior, Result &result,
        theia::SamplingMethod samplingMethod) = 0;
};

// The candidate stage's choice: of the world-to-camera candidate poses that
// see every point in front of the camera or in its plane (camera z >= 0), the
// one whose camera centre lies nearest the camera centre of the
// world-to-camera `prior`; of equally near ones the first. Returns its index
// in `candidates`, or -1 when every candidate sees a point behind it.
int choosePoseCandidate(const std::vector<Eigen::Matrix4d> &candidates, const std::vector<Eigen::Vector3d> &points,
    const Eigen::Matrix4d &prior);

} // namespace util

#endif
