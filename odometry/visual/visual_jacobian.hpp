#ifndef VELMORA_ODOMETRY_VISUAL_VISUAL_JACOBIAN_HPP
#define VELMORA_ODOMETRY_VISUAL_VISUAL_JACOBIAN_HPP

// The reprojection model of one track over the camera poses of the trail:
// predicted normalized coordinates of a world point in every observation's
// camera, and their Jacobian with respect to the filter state.
//
// Observation k with record (c_k, M_k): P_k = M_k (X - c_k) = (x, y, z),
// predicted (x/z, y/z), J_k = [[1/z, 0, -x/z^2], [0, 1/z, -y/z^2]]. Columns:
//  - the pose of observation k's window entry (trail index entry - 1; the
//    POS and ORI blocks for entry 0), through M_k and the centre
//    c_k = p_k - M_k^T t_k: position -J M, orientation
//    J (dM/dq_j (X - c) + M dM/dq_j^T t);
//  - every observation's pose again through the point's derivatives
//    J M dX/dp_i and J M dX/dq_i (columns of one pose accumulate);
//  - the time shift: J M dX/dtau - v_k, v_k the observation's normalized
//    velocity (the observation moves by v_k per second of shift);
//  - an extra state vector holding the point: J M.
// The visual update forms the residual as observed minus predicted.

#include "odometry/visual/camera_pose.hpp"
#include "odometry/filter/factored_jacobian.hpp"
#include "odometry/visual/track_triangulation.hpp"

#include <Eigen/Core>

#include <vector>

namespace odometry {

class EkfStateLayout;

struct VisualJacobianInput {
    // The world point and its derivatives; empty derivative lists mean a
    // point that does not depend on the trail (a state track, a SLAM point).
    const TriangulationResult &point;
    // Per observation, in pair order; read only with timeShift.
    const std::vector<Eigen::Vector2d> &velocities;
    const std::vector<CameraPoseRecord> &records;
    const std::vector<ObservationPair> &pairs;
    int stateSize = 0;
    // TrackStore::selectTrackFrames' result; carried along.
    int selectionResult = 0;
    // Narrow Jacobian: its width stops at the highest state column the
    // track touches.
    bool compact = false;
    // State index of the track's extra 3-vector, -1 for none.
    int extraVectorIndex = -1;
    // Add the time-shift column (the layout must have the block).
    bool timeShift = false;
};

enum VisualJacobianStatus : int {
    VISUAL_JACOBIAN_SUCCESS = 0,
    VISUAL_JACOBIAN_ZERO_DEPTH = 1,
    VISUAL_JACOBIAN_NEGATIVE_DEPTH = 2,
};

// H becomes (2 x observations) x width and predicted 2 x observations, both
// resized only when their shape changes. Returns a VisualJacobianStatus: a
// point at zero or negative depth in some camera stops the computation
// (callers discard H then). Records, pairs and (non-empty) derivative lists
// of different lengths, or a window entry whose trail index the layout does
// not hold, throw std::out_of_range.
VisualJacobianStatus visualJacobian(const VisualJacobianInput &input, Eigen::MatrixXd &H, Eigen::VectorXd &predicted,
    const EkfStateLayout &layout);

// The same Jacobian in factored form: A holds each observation's own pose
// columns (and its velocity in the time-shift column, the extra vector's
// columns), one group over all rows holds dh/dX = J M and the point's
// derivatives (the chained pose columns, dX/dtau) when there are any.
VisualJacobianStatus visualJacobian(const VisualJacobianInput &input, FactoredJacobian &H, Eigen::VectorXd &predicted,
    const EkfStateLayout &layout);

// Marginalises a triangulated point out of a track's measurement, as the
// null-space projection of multi-state constraint filters does. The point
// was estimated from the very observations the measurement holds, so only
// the part of the residual that no change of the point can explain carries
// information about the poses: with B = dh/dX (group 0's rows of H) and
// Pi = I - B (B^T B)^-1 B^T, the residual becomes Pi r (observed is moved to
// predicted + Pi r) and the point's derivatives become
// D = -(B^T B)^-1 B^T A, so that H = A + B D = Pi A. The update with these
// equals the one with the null-space rows N^T r, N^T A (N an orthonormal
// basis of Pi's range), whatever method triangulated the point and however
// accurately its derivatives were carried: an estimate of the point that is
// not the least-squares one would otherwise leak information the
// observations do not hold. The residual keeps rows - 3 degrees of freedom.
// Returns false, changing nothing, when H has no point group or B^T B is
// singular.
bool marginalizeTrackPoint(FactoredJacobian &H, const Eigen::VectorXd &predicted, Eigen::VectorXd &observed);

} // namespace odometry

#endif
