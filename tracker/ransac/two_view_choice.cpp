/*
 * Picks the two-view model from inlier counts, running the costlier choice, the relative pose,
 * through a callback only when the rotation alone does not settle the matter.
 */
#include "tracker/ransac/two_view_choice.hpp"

namespace tracker {

TwoViewModel chooseTwoViewModel(std::size_t pairCount, bool rotationRan, std::size_t rotationInliers,
    const std::function<bool(std::size_t &relativeInliers)> &runRelativePose,
    const odometry::TrackerParameters &parameters) {
    // Shares and ratios compare as doubles.
    const double count = static_cast<double>(pairCount);
    const double rotation = static_cast<double>(rotationInliers);
    const bool pureRotation = rotation > parameters.rotationOnlyInlierRatio * count;

    bool relativeAcceptable = false;
    std::size_t relativeInliers = 0;
    if (!pureRotation) {
        const bool succeeded = runRelativePose(relativeInliers);
        relativeAcceptable =
            succeeded && static_cast<double>(relativeInliers) / count >= parameters.ransacMinInlierRatio;
    }
    // With no pairs and no inliers the share is 0/0, a NaN that fails the comparison, so the
    // rotation is not acceptable.
    const bool rotationAcceptable = rotationRan && rotation / count >= parameters.ransacMinInlierRatio;

    if (rotationAcceptable && relativeAcceptable) {
        // With a ratio of 0.9, 80 rotation inliers against 90 relative ones lose, since 80 is not
        // above 81.
        return rotation > parameters.rotationPreferenceRatio * static_cast<double>(relativeInliers)
            ? TwoViewModel::ROTATION
            : TwoViewModel::RELATIVE_POSE;
    }
    if (rotationAcceptable) return TwoViewModel::ROTATION;
    if (relativeAcceptable) return TwoViewModel::RELATIVE_POSE;
    return TwoViewModel::NONE;
}

} // namespace tracker
