// Linear least-squares triangulation: the point nearest (in summed squared
// perpendicular distance) to every observation's viewing ray,
//   A X = b,  A = sum P_g,  b = sum P_g c_g,  P_g = I - d_g d_g^T,
// d_g the unit world ray. Derivatives by differentiating A X = b:
//   dX = A^-1 (dP_g (c_g - X) + P_g dc_g),
// with camera centres following their pose's position only.

#include "odometry/visual/track_triangulation.hpp"

#include <Eigen/LU>

#include <cmath>

namespace odometry {
namespace {

// Rays closer to parallel than this (reciprocal condition number of A in the
// 1-norm) meet beyond a million baselines, where rounding decides the point.
constexpr double kMinLinearRcond = 1e-12;

double oneNorm(const Eigen::Matrix3d &A) {
    return A.cwiseAbs().colwise().sum().maxCoeff();
}

struct Ray {
    Eigen::Vector3d direction; // unit
    double length = 1;         // of M^T (x, y, 1)
    Eigen::Matrix3d projector; // I - d d^T
};

Ray viewingRay(const CameraPoseRecord &record, const Eigen::Vector2d &normalized) {
    Ray ray;
    ray.direction = record.worldToCamera.transpose() * Eigen::Vector3d(normalized.x(), normalized.y(), 1.0);
    const double squared = ray.direction.squaredNorm();
    if (squared > 0) {
        ray.length = std::sqrt(squared);
        ray.direction /= ray.length;
    }
    ray.projector = Eigen::Matrix3d::Identity() - ray.direction * ray.direction.transpose();
    return ray;
}

// d(projector)(c - X) for a change dd of the unnormalised ray.
Eigen::Vector3d projectorRate(const Ray &ray, const Eigen::Vector3d &dd, const Eigen::Vector3d &offset) {
    const Eigen::Vector3d dUnit = ray.projector * dd / ray.length;
    return -(dUnit * ray.direction.dot(offset) + ray.direction * dUnit.dot(offset));
}

} // namespace

TriangulationStatus triangulateTrackLinear(const TriangulationInput &input, TriangulationResult &result) {
    if (!isTriangulableTrack(input)) return TRIANGULATION_NO_INFORMATION;
    const std::vector<CameraPoseRecord> &records = input.cameraPoses;
    const std::vector<Eigen::Vector2d> &z = input.normalizedCoordinates;
    const std::size_t n = records.size();

    Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
    Eigen::Vector3d b = Eigen::Vector3d::Zero();
    for (std::size_t g = 0; g < n; ++g) {
        const Ray ray = viewingRay(records[g], z[g]);
        A += ray.projector;
        b += ray.projector * records[g].cameraCentre;
    }
    const Eigen::Matrix3d Ainv = A.inverse();
    const Eigen::Vector3d X = Ainv * b;
    result.point = X;
    const double rcond = 1.0 / (oneNorm(A) * oneNorm(Ainv));
    // Parallel rays: singular A.
    if (!X.allFinite() || !(rcond >= kMinLinearRcond)) return TRIANGULATION_NO_INFORMATION;

    if (input.computeDerivatives) {
        result.positionDerivatives.resize(n);
        result.orientationDerivatives.resize(n);
        result.timeShiftDerivative.setZero();
        bool finite = true;
        for (std::size_t g = 0; g < n; ++g) {
            const CameraPoseRecord &record = records[g];
            const Ray ray = viewingRay(record, z[g]);
            const Eigen::Vector3d offset = record.cameraCentre - X;
            result.positionDerivatives[g].noalias() = Ainv * ray.projector;
            const Eigen::Vector3d homogeneous(z[g].x(), z[g].y(), 1.0);
            for (int k = 0; k < 4; ++k) {
                const Eigen::Vector3d dd = record.worldToCameraDerivatives[k].transpose() * homogeneous;
                result.orientationDerivatives[g].col(k) = Ainv * projectorRate(ray, dd, offset);
            }
            if (input.computeTimeShiftDerivative) {
                const Eigen::Vector2d &v = input.normalizedVelocities[g];
                const Eigen::Vector3d dd = record.worldToCamera.transpose() * Eigen::Vector3d(v.x(), v.y(), 0.0);
                result.timeShiftDerivative += Ainv * projectorRate(ray, dd, offset);
            }
            finite = finite && result.positionDerivatives[g].allFinite() &&
                result.orientationDerivatives[g].allFinite();
        }
        if (!finite || !result.timeShiftDerivative.allFinite()) return TRIANGULATION_NO_INFORMATION;
    }
    return isBehindAnyCamera(X, records) ? TRIANGULATION_BEHIND_CAMERA : TRIANGULATION_SUCCESS;
}

} // namespace odometry
