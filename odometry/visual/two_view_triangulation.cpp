#include "odometry/visual/two_view_triangulation.hpp"

#include "core/util/logging.hpp"

#include <Eigen/QR>

namespace odometry {
namespace {

using Matrix32 = Eigen::Matrix<double, 3, 2>;
using Matrix23 = Eigen::Matrix<double, 2, 3>;

Eigen::Vector3d unitRay(const Eigen::Vector2d &normalized) {
    return Eigen::Vector3d(normalized.x(), normalized.y(), 1.0).normalized();
}

// d(unit ray)/d(time shift): the ray (nx, ny, 1) moves by (vx, vy, 0).
Eigen::Vector3d unitRayRate(const Eigen::Vector2d &normalized, const Eigen::Vector2d &velocity) {
    const Eigen::Vector3d ray(normalized.x(), normalized.y(), 1.0);
    const double length = ray.norm();
    const Eigen::Vector3d u = ray / length;
    const Eigen::Vector3d rate(velocity.x(), velocity.y(), 0.0);
    return (rate - u * u.dot(rate)) / length;
}

// Derivative of the Moore-Penrose pseudo-inverse for a derivative dA of A
// (valid while the rank does not change):
//   dA+ = -A+ dA A+ + A+ A+^T dA^T (I - A A+) + (I - A+ A) dA^T A+^T A+.
Matrix23 pseudoInverseDerivative(const Matrix32 &A, const Matrix23 &Ap, const Matrix32 &dA) {
    const Eigen::Matrix3d leftNull = Eigen::Matrix3d::Identity() - A * Ap;
    const Eigen::Matrix2d rightNull = Eigen::Matrix2d::Identity() - Ap * A;
    return -Ap * dA * Ap + Ap * Ap.transpose() * dA.transpose() * leftNull +
        rightNull * dA.transpose() * Ap.transpose() * Ap;
}

} // namespace

Eigen::Vector3d triangulateTwoView(const TwoViewInput &input, Eigen::Matrix<double, 3, 15> *jacobian) {
    const CameraPoseRecord &a = *input.first;
    const CameraPoseRecord &b = *input.second;
    const Eigen::Matrix3d &Ma = a.worldToCamera;
    const Eigen::Matrix3d &Mb = b.worldToCamera;
    const Eigen::Vector3d centreOffset = b.cameraCentre - a.cameraCentre;
    const Eigen::Matrix3d R = Ma * Mb.transpose();
    const Eigen::Vector3d t = Ma * centreOffset;
    const Eigen::Vector3d ua = unitRay(*input.firstNormalized);
    const Eigen::Vector3d ub = unitRay(*input.secondNormalized);
    const Eigen::Vector3d Rub = R * ub;

    Matrix32 A;
    A.col(0) = ua;
    A.col(1) = -Rub;
    // The pseudo-inverse of the 3x2 matrix from the padded square one: a
    // rank-revealing decomposition handles parallel rays (rank 1) with the
    // minimum-norm solution.
    Eigen::Matrix3d padded = Eigen::Matrix3d::Zero();
    padded.leftCols<2>() = A;
    const Matrix23 Ap = Eigen::CompleteOrthogonalDecomposition<Eigen::Matrix3d>(padded).pseudoInverse().topRows<2>();
    const Eigen::Vector2d lambda = Ap * t;
    const Eigen::Vector3d point = lambda(0) * ua;

    if (!input.computeDerivatives) return point;
    VELMORA_ASSERT(jacobian != nullptr);
    jacobian->setZero();

    // Positions move t only (dt/dpa = -Ma, dt/dpb = Ma; A is unchanged).
    const Eigen::Matrix<double, 2, 3> dLambdaDt = Ap;
    const Eigen::RowVector3d dLaDt = dLambdaDt.row(0);
    for (int j = 0; j < 3; ++j) {
        const double dLa = dLaDt.dot(Ma.col(j));
        jacobian->col(j) = -dLa * ua;
        jacobian->col(7 + j) = dLa * ua;
    }
    // Orientations: the first moves t and A's second column, the second only
    // A's second column.
    const Eigen::Vector3d MbTub = Mb.transpose() * ub;
    for (int k = 0; k < 4; ++k) {
        Matrix32 dA = Matrix32::Zero();
        dA.col(1) = -a.worldToCameraDerivatives[k] * MbTub;
        const Eigen::Vector3d dt = a.worldToCameraDerivatives[k] * centreOffset;
        const double dLa = (pseudoInverseDerivative(A, Ap, dA) * t + Ap * dt)(0);
        jacobian->col(3 + k) = dLa * ua;

        dA.col(1) = -Ma * (b.worldToCameraDerivatives[k].transpose() * ub);
        jacobian->col(10 + k) = (pseudoInverseDerivative(A, Ap, dA) * t)(0) * ua;
    }
    if (input.computeTimeShiftDerivative) {
        const Eigen::Vector3d dua = unitRayRate(*input.firstNormalized, *input.firstVelocity);
        const Eigen::Vector3d dub = unitRayRate(*input.secondNormalized, *input.secondVelocity);
        Matrix32 dA;
        dA.col(0) = dua;
        dA.col(1) = -R * dub;
        const double dLa = (pseudoInverseDerivative(A, Ap, dA) * t)(0);
        jacobian->col(14) = dLa * ua + lambda(0) * dua;
    }
    return point;
}

} // namespace odometry
