#ifndef VELMORA_THEIA_UPRIGHT_POSE_HPP
#define VELMORA_THEIA_UPRIGHT_POSE_HPP

// Minimal absolute pose of a calibrated camera whose rotation is known up to
// a turn about one known axis (for a camera whose gravity direction is known,
// the vertical). Four unknowns remain, the angle and the translation, and two
// point-to-ray correspondences fix them.
//
// Conventions: a world point X seen at depth l along the unit ray f satisfies
// l f = R X + t, with R the rotation by theta about the unit axis a (the axis
// has the same coordinates in the world and in the camera frame). Rotations
// are unit quaternions (a sin(theta/2), cos(theta/2)).
//
// Nothing here allocates or keeps state; every function may run on any
// number of threads at once.

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace theia {

// Every pose that maps the two points onto their rays with both points in
// front of the camera: writes the first n entries of rotations and
// translations (later entries are left as they were) and returns n, 0 to 2.
// When the first ray is (nearly) perpendicular to the axis the pair is solved
// in swapped order; when both are, there is no solution. Rays parallel or
// antiparallel within a sine of 1e-6 (one line through the camera centre,
// fitted by a whole family of poses) give no solution either.
int solveUprightTwoPointPose(const Eigen::Vector3d &axis, const Eigen::Vector3d &point1,
    const Eigen::Vector3d &point2, const Eigen::Vector3d &ray1, const Eigen::Vector3d &ray2,
    Eigen::Quaterniond rotations[2], Eigen::Vector3d translations[2]);

// The same in the given order; the first ray must have a usable component
// along the axis (not checked). A candidate is kept only when both depths are
// positive and finite.
int solveUprightTwoPointPoseOrdered(const Eigen::Vector3d &axis, const Eigen::Vector3d &point1,
    const Eigen::Vector3d &point2, const Eigen::Vector3d &ray1, const Eigen::Vector3d &ray2,
    Eigen::Quaterniond rotations[2], Eigen::Vector3d translations[2]);

// The pose that carries point1 - point2 onto depth1 ray1 - depth2 ray2 by a
// turn about the axis, with the translation fixed by the first point.
void uprightPoseFromDepths(const Eigen::Vector3d &axis, const Eigen::Vector3d &point1,
    const Eigen::Vector3d &point2, const Eigen::Vector3d &ray1, const Eigen::Vector3d &ray2, double depth1,
    double depth2, Eigen::Quaterniond &rotation, Eigen::Vector3d &translation);

} // namespace theia

#endif
