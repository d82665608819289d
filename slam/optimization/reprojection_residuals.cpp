#include "slam/optimization/reprojection_residuals.hpp"

#include "slam/optimization/jacobian_map.hpp"
#include "slam/optimization/quaternion_math.hpp"

#include <array>
#include <cmath>

namespace slam {
namespace {

using optimization::jacobianAt;
using optimization::residualsAt;
using optimization::Matrix34;
using optimization::Quaternion;
using optimization::wantsJacobian;
using Matrix23 = Eigen::Matrix<double, 2, 3>;

// The depth residual's floor for the ray-frame depth: the single-precision
// 0.001 widened to double.
constexpr double MIN_RAY_DEPTH = static_cast<double>(0.001f);

// Up to four intrinsics, without heap storage.
using IntrinsicJacobian = Eigen::Matrix<double, 2, Eigen::Dynamic, Eigen::ColMajor, 2, 4>;

// The shared evaluation of the two two-residual kinds; `projection` null
// means the identity (normalized coordinates are the measurement's).
bool evaluateReprojection(const Eigen::Vector2f &measurement, const Eigen::Matrix2f &weight,
    const optimization::ProjectionFunction *projection, int intrinsicCount, const double *const *parameters,
    double *residuals, double **jacobians) {
    const Eigen::Map<const Eigen::Vector3d> t(parameters[0]);
    const Eigen::Map<const Quaternion> q(parameters[1]);
    const Eigen::Map<const Eigen::Vector3d> X(parameters[2]);
    const Eigen::Map<const Eigen::Vector3d> tc(parameters[3]);
    const Eigen::Map<const Quaternion> qc(parameters[4]);

    std::array<Eigen::Matrix3d, 4> D, Dc;
    const Eigen::Matrix3d R = wantsJacobian(jacobians, 1) ? optimization::rotationMatrixWithDerivatives(q, D)
                                                          : optimization::rotationMatrix(q);
    const Eigen::Matrix3d Rc = wantsJacobian(jacobians, 4) ? optimization::rotationMatrixWithDerivatives(qc, Dc)
                                                           : optimization::rotationMatrix(qc);
    const Eigen::Vector3d d = X - t;
    const Eigen::Vector3d u = R.transpose() * d;
    const Eigen::Vector3d p = Rc * u + tc;
    const double inverseZ = 1 / p.z();
    const Eigen::Vector2d n = p.head<2>() * inverseZ;

    const bool anyJacobian = jacobians != nullptr;
    Eigen::Vector2d pixel = n;
    Eigen::Matrix2d pixelByNormalized = Eigen::Matrix2d::Identity();
    IntrinsicJacobian pixelByIntrinsics(2, intrinsicCount);
    if (projection) {
        const bool intrinsicsWanted = wantsJacobian(jacobians, 5);
        if (!(*projection)(n, parameters[5], pixel, anyJacobian ? &pixelByNormalized : nullptr,
                intrinsicsWanted ? pixelByIntrinsics.data() : nullptr)) {
            return false;
        }
    }
    const Eigen::Matrix2d W = weight.cast<double>();
    residualsAt<2>(residuals) = W * (pixel - measurement.cast<double>());
    if (!anyJacobian) return true;

    // With D = J_π (1/p_z) [[1, 0, -n_x], [0, 1, -n_y]] (J_π = ∂pixel/∂n, the
    // identity for the plain kind) and M = R(q_c) R(q)ᵀ:
    //   ∂r/∂t = -W D M,  ∂r/∂q_k = W D R(q_c) D_kᵀ d,  ∂r/∂X = W D M,
    //   ∂r/∂t_c = W D,   ∂r/∂q_c,k = W D D_c,k u,     ∂r/∂k = W ∂pixel/∂k,
    // D_k and D_c,k the derivatives of R at q and at q_c.
    Matrix23 byCameraPoint;
    byCameraPoint << inverseZ, 0, -n.x() * inverseZ,
        0, inverseZ, -n.y() * inverseZ;
    const Matrix23 WD = W * pixelByNormalized * byCameraPoint;
    const Matrix23 WDM = WD * Rc * R.transpose();
    if (jacobians[0]) jacobianAt<2, 3>(jacobians[0]) = -WDM;
    if (jacobians[1]) {
        Matrix34 byQ;
        for (int k = 0; k < 4; ++k) byQ.col(k) = D[k].transpose() * d;
        jacobianAt<2, 4>(jacobians[1]) = WD * Rc * byQ;
    }
    if (jacobians[2]) jacobianAt<2, 3>(jacobians[2]) = WDM;
    if (jacobians[3]) jacobianAt<2, 3>(jacobians[3]) = WD;
    if (jacobians[4]) {
        Matrix34 byQc;
        for (int k = 0; k < 4; ++k) byQc.col(k) = Dc[k] * u;
        jacobianAt<2, 4>(jacobians[4]) = WD * byQc;
    }
    if (projection && jacobians[5]) {
        Eigen::Map<Eigen::Matrix<double, 2, Eigen::Dynamic, Eigen::RowMajor>> byIntrinsics(
            jacobians[5], 2, intrinsicCount);
        byIntrinsics.noalias() = W * pixelByIntrinsics;
    }
    return true;
}

} // namespace

bool ProblemAdapter::ResidualBlock::ReprojectionError::evaluate(
    const double *const *parameters, double *residuals, double **jacobians) const {
    // The shared evaluation above with the identity projection folded in:
    // this kind is evaluated for every key point of every solver iteration.
    const Eigen::Map<const Eigen::Vector3d> t(parameters[0]);
    const Eigen::Map<const Quaternion> q(parameters[1]);
    const Eigen::Map<const Eigen::Vector3d> X(parameters[2]);
    const Eigen::Map<const Eigen::Vector3d> tc(parameters[3]);
    const Eigen::Map<const Quaternion> qc(parameters[4]);

    const Eigen::Matrix3d R = optimization::rotationMatrix(q);
    const Eigen::Matrix3d Rc = optimization::rotationMatrix(qc);
    const Eigen::Vector3d d = X - t;
    const Eigen::Vector3d u = R.transpose() * d;
    const Eigen::Vector3d p = Rc * u + tc;
    const double inverseZ = 1 / p.z();
    const Eigen::Vector2d n = p.head<2>() * inverseZ;
    const Eigen::Matrix2d W = weight.cast<double>();
    residualsAt<2>(residuals) = W * (n - measurement.cast<double>());
    if (jacobians == nullptr) return true;

    // W D with D = (1/p_z) [[1, 0, -n_x], [0, 1, -n_y]].
    Matrix23 WD;
    WD.leftCols<2>() = W * inverseZ;
    WD.col(2) = -(W * n) * inverseZ;
    const Matrix23 WDRc = WD * Rc;
    const Matrix23 WDM = WDRc * R.transpose();
    if (jacobians[0]) jacobianAt<2, 3>(jacobians[0]) = -WDM;
    if (jacobians[1]) {
        // Column k: W D R(q_c) D_kᵀ d, D_k = ∂R/∂q_k.
        const double x2 = 2 * q.x(), y2 = 2 * q.y(), z2 = 2 * q.z(), w2 = 2 * q.w();
        Matrix34 byQ;
        byQ.col(0) << x2 * d.x() + y2 * d.y() + z2 * d.z(), y2 * d.x() - x2 * d.y() + w2 * d.z(),
            z2 * d.x() - w2 * d.y() - x2 * d.z();
        byQ.col(1) << -y2 * d.x() + x2 * d.y() - w2 * d.z(), x2 * d.x() + y2 * d.y() + z2 * d.z(),
            w2 * d.x() + z2 * d.y() - y2 * d.z();
        byQ.col(2) << -z2 * d.x() + w2 * d.y() + x2 * d.z(), -w2 * d.x() - z2 * d.y() + y2 * d.z(),
            x2 * d.x() + y2 * d.y() + z2 * d.z();
        byQ.col(3) << w2 * d.x() + z2 * d.y() - y2 * d.z(), -z2 * d.x() + w2 * d.y() + x2 * d.z(),
            y2 * d.x() - x2 * d.y() + w2 * d.z();
        jacobianAt<2, 4>(jacobians[1]) = WDRc * byQ;
    }
    if (jacobians[2]) jacobianAt<2, 3>(jacobians[2]) = WDM;
    if (jacobians[3]) jacobianAt<2, 3>(jacobians[3]) = WD;
    if (jacobians[4]) {
        std::array<Eigen::Matrix3d, 4> Dc;
        optimization::rotationMatrixWithDerivatives(qc, Dc);
        Matrix34 byQc;
        for (int k = 0; k < 4; ++k) byQc.col(k) = Dc[k] * u;
        jacobianAt<2, 4>(jacobians[4]) = WD * byQc;
    }
    return true;
}

bool ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera::evaluate(
    const double *const *parameters, double *residuals, double **jacobians) const {
    return evaluateReprojection(measurement, weight, projection, intrinsicCount, parameters, residuals, jacobians);
}

bool ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth::evaluate(
    const double *const *parameters, double *residuals, double **jacobians) const {
    const Eigen::Map<const Eigen::Vector3d> t(parameters[0]);
    const Eigen::Map<const Quaternion> q(parameters[1]);
    const Eigen::Map<const Eigen::Vector3d> X(parameters[2]);

    std::array<Eigen::Matrix3d, 4> D;
    const Eigen::Matrix3d R = wantsJacobian(jacobians, 1) ? optimization::rotationMatrixWithDerivatives(q, D)
                                                          : optimization::rotationMatrix(q);
    const Eigen::Matrix3d Rc = optimization::rotationMatrix(keyFrameToCamera.q);
    const Eigen::Matrix3d rayRc = rayRotation.cast<double>() * Rc;
    const Eigen::Vector3d d = X - t;
    const Eigen::Vector3d u = R.transpose() * d;
    const Eigen::Vector3d pr = rayRc * u + rayRotation.cast<double>() * keyFrameToCamera.t;

    const double z = pr.z();
    // Also replaces a NaN depth.
    const double clampedZ = z > MIN_RAY_DEPTH ? z : MIN_RAY_DEPTH;
    const Eigen::Vector3d error(pr.x() / clampedZ, pr.y() / clampedZ, 1 / clampedZ - inverseDepth);
    const Eigen::Matrix3d W = weight.cast<double>();
    residualsAt<3>(residuals) = W * error;
    if (!jacobians) return true;

    // With P = [[1/z, 0, -x/z²], [0, 1/z, -y/z²], [0, 0, -1/z²]] at the
    // unclamped ray-frame point (x, y, z) and M = R(q_c) R(q)ᵀ:
    //   ∂r/∂t = -W P rayRotation M,  ∂r/∂q_k = W P rayRotation R(q_c) D_kᵀ d,
    //   ∂r/∂X = W P rayRotation M.
    const double inverseZ = 1 / z;
    const double inverseZ2 = inverseZ * inverseZ;
    Eigen::Matrix3d byRayPoint;
    byRayPoint << inverseZ, 0, -pr.x() * inverseZ2,
        0, inverseZ, -pr.y() * inverseZ2,
        0, 0, -inverseZ2;
    const Eigen::Matrix3d WPray = W * byRayPoint * rayRc;
    const Eigen::Matrix3d WPM = WPray * R.transpose();
    if (jacobians[0]) jacobianAt<3, 3>(jacobians[0]) = -WPM;
    if (jacobians[1]) {
        Matrix34 byQ;
        for (int k = 0; k < 4; ++k) byQ.col(k) = D[k].transpose() * d;
        jacobianAt<3, 4>(jacobians[1]) = WPray * byQ;
    }
    if (jacobians[2]) jacobianAt<3, 3>(jacobians[2]) = WPM;
    return true;
}

} // namespace slam
