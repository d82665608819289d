#ifndef VELMORA_THEIA_ABSOLUTE_POSE_HPP
#define VELMORA_THEIA_ABSOLUTE_POSE_HPP

// Robust pose of a calibrated camera from 2-D to 3-D correspondences, with a
// perspective-three-point minimal solver.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "theia/robust_estimation.hpp"

namespace theia {

struct FeatureCorrespondence2D3D {
    // Normalized image coordinates (x/z, y/z of the camera-frame ray).
    Eigen::Vector2d feature = Eigen::Vector2d::Zero();
    // The point in the reference ("world") frame.
    Eigen::Vector3d worldPoint = Eigen::Vector3d::Zero();
};

// A reference point X has camera coordinates rotation * (X - position).
struct CalibratedAbsolutePose {
    // Reference frame to camera frame.
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    // Camera centre in the reference frame.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// Keeps one sample consensus driver alive so that estimation can run frame
// after frame without rebuilding its sampler and work lists. The error of a
// correspondence is its squared reprojection error in normalized image
// coordinates.
class ReusableCalibratedAbsolutePoseEstimator {
public:
    // The options are referenced, not copied: keep them alive as long as the
    // estimator.
    static std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator> create(
        const RobustEstimationOptions &options, SamplingMethod method);

    virtual ~ReusableCalibratedAbsolutePoseEstimator() = default;
    // False when the data cannot be sampled (fewer than three) or when no
    // sample produced a pose; the pose is then left as it was.
    virtual bool estimate(const std::vector<FeatureCorrespondence2D3D> &correspondences,
        CalibratedAbsolutePose &pose, RobustEstimationSummary &summary) = 0;
};

// Perspective-three-point solver (two-angle parametrisation through an
// intermediate camera frame and world frame, quartic in cos(theta)). Writes up
// to four solutions, solution k mapping a world point X to R_k X + t_k in the
// camera frame, and returns true when it wrote any. Complex roots of the
// quartic contribute their real parts: a complex pair yields two equal
// candidates and |cos(theta)| > 1 yields a NaN pose, which callers' error
// checks reject. Nearly collinear world points give false with the lists left
// unchanged.
bool solveThreePointAbsolutePose(const Eigen::Vector2d features[3], const Eigen::Vector3d worldPoints[3],
    std::vector<Eigen::Matrix3d> &rotations, std::vector<Eigen::Vector3d> &translations);

} // namespace theia

#endif
