#ifndef VELMORA_TRACKER_RANSAC_TWO_VIEW_CHOICE_HPP
#define VELMORA_TRACKER_RANSAC_TWO_VIEW_CHOICE_HPP

// Which model of the two-view stage verifies a group of track pairs: the
// rotation-only model or the relative pose. A rotation that explains more than
// pureRotationInlierRatio of the pairs is taken as pure rotation and the
// relative pose is not estimated at all. A model is acceptable when it
// explains at least ransacMinInlierRatio of the pairs; when both are, the
// rotation wins only with more than rotationPreferenceRatio times the
// relative pose's inliers, since a relative pose also fits a rotation.

#include <cstddef>
#include <functional>

#include "codegen/parameters.hpp"

namespace tracker {

enum class TwoViewModel { NONE, ROTATION, RELATIVE_POSE };

// `rotationRan`: the rotation RANSAC ran (it needs two pairs) and found
// `rotationInliers` of `pairCount`. `runRelativePose` runs the relative-pose
// estimate, returns whether it succeeded and sets its inlier count; it is
// called only when the rotation is not pure.
TwoViewModel chooseTwoViewModel(std::size_t pairCount, bool rotationRan, std::size_t rotationInliers,
    const std::function<bool(std::size_t &relativeInliers)> &runRelativePose,
    const odometry::TrackerParameters &parameters);

} // namespace tracker

#endif
