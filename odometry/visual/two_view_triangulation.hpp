#ifndef VELMORA_ODOMETRY_VISUAL_TWO_VIEW_TRIANGULATION_HPP
#define VELMORA_ODOMETRY_VISUAL_TWO_VIEW_TRIANGULATION_HPP

// The point seen from two camera poses of the trail: the least-squares
// solution of  la u_a - lb R u_b = t  (u the unit rays, R and t the second
// camera in the first's frame), returned as la u_a in the first camera's
// frame. Never fails: parallel rays give the minimum-norm depths, coinciding
// centres the point (0, 0, 0), and a point behind the first camera comes out
// with la < 0; callers judge the point.

#include "odometry/visual/camera_pose.hpp"

#include <Eigen/Core>

namespace odometry {

struct TwoViewInput {
    // Records of the two views; only cameraCentre, worldToCamera and (for
    // derivatives) worldToCameraDerivatives are read.
    const CameraPoseRecord *first = nullptr;
    const CameraPoseRecord *second = nullptr;
    const Eigen::Vector2d *firstNormalized = nullptr;
    const Eigen::Vector2d *secondNormalized = nullptr;
    // Normalized-coordinate rates per second of time shift; read only for the
    // time-shift derivative, null otherwise.
    const Eigen::Vector2d *firstVelocity = nullptr;
    const Eigen::Vector2d *secondVelocity = nullptr;
    bool computeDerivatives = false;
    bool computeTimeShiftDerivative = false;
};

// With computeDerivatives, jacobian (required then) receives dX/dtheta,
// columns: 0-2 first position, 3-6 first orientation (w, x, y, z), 7-9 second
// position, 10-13 second orientation, 14 time shift (zero unless
// computeTimeShiftDerivative). Camera centres follow the positions only: an
// orientation change turns the camera about its centre.
Eigen::Vector3d triangulateTwoView(const TwoViewInput &input, Eigen::Matrix<double, 3, 15> *jacobian = nullptr);

} // namespace odometry

#endif
