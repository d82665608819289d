/*
 * Widens a filter's covariance by the error of a four-parameter shift of its world: three of
 * translation, one of turn about the vertical. A Jacobian with one row per state element, taken at
 * the current state, spreads the 4 by 4 covariance over the state, and the sum is written back
 * through the filter; the state itself is not changed.
 */
#include "odometry/filter/world_frame_uncertainty.hpp"

#include "codegen/parameters.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_state_layout.hpp"

#include <Eigen/Dense>

namespace odometry {

void addWorldFrameUncertainty(EKF &filter, const Parameters &parameters, const Eigen::Vector3d &pivot,
    const Eigen::Matrix3d &translationCovariance, double yawVariance) {
    const EkfStateLayout &layout = filter.getStateLayout();
    const Eigen::VectorXd &x = filter.getState();
    const Eigen::Index n = x.size();
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(n, 4);
    const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
    // The current pose (-1) and the filled trail slots.
    const int filledTrail = filter.getPoseCount() - 1;
    for (int i = -1; i < filledTrail; ++i) {
        const int p = layout.trailPositionIndex(i);
        const int q = layout.trailOrientationIndex(i);
        J.block<3, 3>(p, 0).setIdentity();
        // With the pivot at the origin, a pose at (2, 0, 0) gets the column (0, 2, 0): 2 m
        // sideways per radian.
        J.block<3, 1>(p, 3) = up.cross(x.segment<3>(p) - pivot);
        const double w = x(q), qx = x(q + 1), qy = x(q + 2), qz = x(q + 3);
        // d/dpsi of q (x) (cos(psi/2), 0, 0, -sin(psi/2)) at psi = 0.
        J.block<4, 1>(q, 3) = 0.5 * Eigen::Vector4d(qz, -qy, qx, -w);
    }
    const int v = layout.index(EkfVariable::VEL);
    J.block<3, 1>(v, 3) = up.cross(x.segment<3>(v));

    Eigen::Matrix4d C = Eigen::Matrix4d::Zero();
    // Averaging with the transpose keeps the added term symmetric when the input is not quite.
    C.topLeftCorner<3, 3>() = 0.5 * (translationCovariance + translationCovariance.transpose());
    C(3, 3) = yawVariance;
    // Variances scale with the square: a covarianceScale of 10 gives s = 100.
    const double s = parameters.odometry.covarianceScale * parameters.odometry.covarianceScale;
    Eigen::MatrixXd P = filter.getCovariance();
    P.noalias() += s * (J * C * J.transpose());
    filter.setCovariance(P);
}

} // namespace odometry
