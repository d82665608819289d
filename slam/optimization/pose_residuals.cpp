#include "slam/optimization/pose_residuals.hpp"

#include "slam/optimization/jacobian_map.hpp"
#include "slam/optimization/quaternion_math.hpp"

#include <array>

namespace slam {
namespace {

using optimization::jacobianAt;
using optimization::residualsAt;
using optimization::Matrix34;
using optimization::Quaternion;
using optimization::wantsJacobian;
using Matrix6 = Eigen::Matrix<double, 6, 6>;
using Vector6 = Eigen::Matrix<double, 6, 1>;

// [D_xᵀ v, D_yᵀ v, D_zᵀ v, D_wᵀ v]: the derivative of R(q)ᵀ v by q.
Matrix34 transposedRotationDerivative(const std::array<Eigen::Matrix3d, 4> &D, const Eigen::Vector3d &v) {
    Matrix34 out;
    for (int k = 0; k < 4; ++k) out.col(k) = D[k].transpose() * v;
    return out;
}

// The first three rows of 2 L(q): the derivative of 2 vec(q ⊗ p) by p.
Matrix34 twiceVectorRows(const Eigen::Matrix4d &productMatrix) {
    return 2.0 * productMatrix.topRows<3>();
}

// The pose-graph residual of the plain and the switchable kind. Jacobians go
// to the first six rows of the caller's buffers: a row-major buffer of more
// rows starts with the same six.
void evaluatePoseGraph(const Eigen::Vector3d &t, const Quaternion &rho, const Eigen::Matrix<float, 6, 6> &weight,
    const double *const *parameters, double *residuals, double **jacobians) {
    const Eigen::Map<const Eigen::Vector3d> pa(parameters[0]);
    const Eigen::Map<const Quaternion> qa(parameters[1]);
    const Eigen::Map<const Eigen::Vector3d> pb(parameters[2]);
    const Eigen::Map<const Quaternion> qb(parameters[3]);
    const Matrix6 W = weight.cast<double>();

    std::array<Eigen::Matrix3d, 4> Db;
    const Eigen::Matrix3d Rb = wantsJacobian(jacobians, 3) ? optimization::rotationMatrixWithDerivatives(qb, Db)
                                                           : optimization::rotationMatrix(qb);
    const Eigen::Matrix3d RrhoT = optimization::rotationMatrix(rho).transpose();
    const Eigen::Vector3d delta = pa - pb;
    const Quaternion rhoConjugate = optimization::conjugate(rho);
    const Eigen::Matrix4d errorByQa = optimization::leftProductMatrix(
        optimization::multiply(rhoConjugate, optimization::conjugate(qb)));

    Vector6 error;
    error.head<3>() = RrhoT * (Rb.transpose() * delta - t);
    error.tail<3>() = 2.0 * (errorByQa * qa.coeffs()).head<3>();
    residualsAt<6>(residuals) = W * error;

    // With M = R(ρ)ᵀ R(q_b)ᵀ and Δ = p_a - p_b:
    //   ∂r/∂p_a = W [M; 0],  ∂r/∂p_b = -W [M; 0],
    //   ∂r/∂q_a = W [0; 2 L(ρ* ⊗ q_b*)₀..₂]  (e_q is linear in q_a),
    //   ∂r/∂q_b,k = W [R(ρ)ᵀ D_kᵀ Δ; 2 (L(ρ*) M(q_a) C)₀..₂,k],
    // D_k = ∂R/∂q_b,k and C = diag(-1, -1, -1, 1) the derivative of q_b*.
    if (!jacobians) return;
    const Eigen::Matrix3d M = RrhoT * Rb.transpose();
    if (jacobians[0]) jacobianAt<6, 3>(jacobians[0]) = W.leftCols<3>() * M;
    if (jacobians[2]) jacobianAt<6, 3>(jacobians[2]) = -W.leftCols<3>() * M;
    if (jacobians[1]) jacobianAt<6, 4>(jacobians[1]) = W.rightCols<3>() * twiceVectorRows(errorByQa);
    if (jacobians[3]) {
        // ρ* ⊗ q_b* ⊗ q_a = L(ρ*) M(q_a) conj(q_b).
        const Eigen::Matrix4d errorByQb = optimization::timesConjugation(
            optimization::leftProductMatrix(rhoConjugate) * optimization::rightProductMatrix(qa));
        jacobianAt<6, 4>(jacobians[3]) =
            W.leftCols<3>() * (RrhoT * transposedRotationDerivative(Db, delta)) +
            W.rightCols<3>() * twiceVectorRows(errorByQb);
    }
}

} // namespace

bool ProblemAdapter::ResidualBlock::AbsolutePositionPrior::evaluate(
    const double *const *parameters, double *residuals, double **jacobians) const {
    const Eigen::Map<const Eigen::Vector3d> p(parameters[0]);
    const Eigen::Map<const Quaternion> q(parameters[1]);
    const Eigen::Matrix3d W = sqrtInformation.cast<double>();
    const Eigen::Vector3d arm = leverArm.cast<double>();
    std::array<Eigen::Matrix3d, 4> D;
    const Eigen::Matrix3d R = wantsJacobian(jacobians, 1) ? optimization::rotationMatrixWithDerivatives(q, D)
                                                          : optimization::rotationMatrix(q);
    residualsAt<3>(residuals) = W * (p + R * arm - position);
    // ∂r/∂p = W; ∂r/∂q_k = W D_k l, D_k = ∂R/∂q_k.
    if (wantsJacobian(jacobians, 0)) jacobianAt<3, 3>(jacobians[0]) = W;
    if (wantsJacobian(jacobians, 1)) {
        Matrix34 byQ;
        for (int k = 0; k < 4; ++k) byQ.col(k) = D[k] * arm;
        jacobianAt<3, 4>(jacobians[1]) = W * byQ;
    }
    return true;
}

bool ProblemAdapter::ResidualBlock::GravityPrior::evaluate(
    const double *const *parameters, double *residuals, double **jacobians) const {
    const Eigen::Map<const Quaternion> q(parameters[0]);
    const Eigen::Matrix2d W = sqrtInformation.cast<double>();
    const Eigen::Matrix<double, 2, 3> basisT = tangentBasis.cast<double>().transpose();
    const Eigen::Vector3d v = direction.cast<double>();
    std::array<Eigen::Matrix3d, 4> D;
    const Eigen::Matrix3d R = wantsJacobian(jacobians, 0) ? optimization::rotationMatrixWithDerivatives(q, D)
                                                          : optimization::rotationMatrix(q);
    residualsAt<2>(residuals) = W * (basisT * (R.transpose() * v));
    // ∂r/∂q_k = W Bᵀ D_kᵀ v.
    if (wantsJacobian(jacobians, 0)) {
        jacobianAt<2, 4>(jacobians[0]) = W * basisT * transposedRotationDerivative(D, v);
    }
    return true;
}

bool ProblemAdapter::ResidualBlock::GaugeFixConstraint::evaluate(const NoiseParameters &noise,
    const double *const *parameters, double *residuals, double **jacobians) const {
    const Eigen::Map<const Quaternion> q(parameters[0]);
    const double m = noise.orientationWeight;
    const double x0 = referenceOrientation.x(), y0 = referenceOrientation.y();
    const double z0 = referenceOrientation.z(), w0 = referenceOrientation.w();
    residuals[0] = m * (w0 * q.z() - z0 * q.w() + x0 * q.y() - y0 * q.x());
    // Linear in q: ∂r/∂(x, y, z, w) = m (-y₀, x₀, w₀, -z₀).
    if (wantsJacobian(jacobians, 0)) {
        jacobians[0][0] = -m * y0;
        jacobians[0][1] = m * x0;
        jacobians[0][2] = m * w0;
        jacobians[0][3] = -m * z0;
    }
    return true;
}

bool ProblemAdapter::ResidualBlock::PosePrior::evaluate(
    const double *const *parameters, double *residuals, double **jacobians) const {
    const Eigen::Map<const Eigen::Vector3d> p(parameters[0]);
    const Eigen::Map<const Quaternion> q(parameters[1]);
    const Matrix6 W = sqrtInformation.cast<double>();
    const Eigen::Matrix3d R0T = optimization::rotationMatrix(orientation).transpose();
    const Matrix34 errorByQ = twiceVectorRows(optimization::leftProductMatrix(optimization::conjugate(orientation)));

    Vector6 error;
    error.head<3>() = R0T * (p - position);
    error.tail<3>() = errorByQ * q.coeffs();
    residualsAt<6>(residuals) = W * error;
    // ∂r/∂p = W [R(q₀)ᵀ; 0]; e_q is linear in q: ∂r/∂q = W [0; 2 L(q₀*)₀..₂].
    if (wantsJacobian(jacobians, 0)) jacobianAt<6, 3>(jacobians[0]) = W.leftCols<3>() * R0T;
    if (wantsJacobian(jacobians, 1)) jacobianAt<6, 4>(jacobians[1]) = W.rightCols<3>() * errorByQ;
    return true;
}

bool ProblemAdapter::ResidualBlock::PoseGraphConstraint::evaluate(
    const double *const *parameters, double *residuals, double **jacobians) const {
    evaluatePoseGraph(relativePosition, relativeOrientation, sqrtInformation, parameters, residuals, jacobians);
    return true;
}

bool ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint::evaluate(
    const double *const *parameters, double *residuals, double **jacobians) const {
    Vector6 unscaled;
    evaluatePoseGraph(relativePosition, relativeOrientation, sqrtInformation, parameters, unscaled.data(), jacobians);
    const double s = parameters[4][0];
    const double a = switchPriorWeight;
    Eigen::Map<Eigen::Matrix<double, 7, 1>> r(residuals);
    r.head<6>() = s * unscaled;
    r(6) = (1 - s) * a;
    // ∂r/∂(pose blocks) = [s J; 0] with J the link's Jacobian; ∂r/∂s =
    // (r₀, ..., r₅, -a) with rᵢ the unscaled link residuals.
    if (!jacobians) return true;
    const int sizes[4] = {3, 4, 3, 4};
    for (int k = 0; k < 4; ++k) {
        if (!jacobians[k]) continue;
        // Rows 0-5 hold the pose-graph Jacobian; row 6 does not depend on
        // the pose.
        Eigen::Map<Eigen::VectorXd> rows(jacobians[k], 7 * sizes[k]);
        rows.head(6 * sizes[k]) *= s;
        rows.tail(sizes[k]).setZero();
    }
    if (jacobians[4]) {
        Eigen::Map<Eigen::Matrix<double, 7, 1>> byS(jacobians[4]);
        byS.head<6>() = unscaled;
        byS(6) = -a;
    }
    return true;
}

} // namespace slam
