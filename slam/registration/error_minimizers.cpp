/*
 * Computes the rigid 4x4 step that best moves matched reading points onto their reference points,
 * together with a 6x6 covariance of that step. Both minimisers first reduce their input to the
 * pairs with positive weight, then solve in closed form without iterating, and finally re-evaluate
 * the residuals at the moved points to scale the covariance. The step is returned, while the
 * covariance is left in the inherited member and overwritten by the next compute call. Rotation
 * comes before translation in the parameter order throughout.
 */
#include "slam/registration/error_minimizers.hpp"

#include "core/util/eigen_decompositions.hpp"
#include "core/util/logging.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <algorithm>
#include <vector>

namespace slam {
namespace registration {

ErrorMinimizer::~ErrorMinimizer() = default;

namespace {

// Relative size below which an eigenvalue of J^T J counts as unconstrained.
constexpr double kDegenerateEigenvalue = 1e-12;

// Parallel lists: index i refers to the same pair in each. referenceNormals stays empty when
// normals were not asked for.
struct MatchedPairs {
    std::vector<Eigen::Vector3d> reading;
    std::vector<Eigen::Vector3d> reference;
    std::vector<Eigen::Vector3d> referenceNormals;
};

// A weight acts only as a switch here: 0.2 and 1.0 both admit a pair with equal influence, and the
// value goes no further.
MatchedPairs gatherPairs(const DataPoints &reading, const DataPoints &reference, const Matches &matches,
    const Weights &weights, bool withNormals) {
    MatchedPairs pairs;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        // Tested before the id is checked, so a reading point without a valid match is accepted as
        // long as its weight is zero.
        if (weights[i] <= 0) continue;
        const int id = matches.ids[i];
        VELMORA_ASSERT(id >= 0 && id < reference.size());
        pairs.reading.push_back(reading.features.col(static_cast<Eigen::Index>(i)).head<3>().cast<double>());
        pairs.reference.push_back(reference.features.col(id).head<3>().cast<double>());
        if (withNormals) pairs.referenceNormals.push_back(reference.normals.col(id).cast<double>());
    }
    // The minimisers divide by the number of pairs, so at least one must remain.
    VELMORA_ASSERT(!pairs.reading.empty());
    return pairs;
}

// Inverse of a symmetric positive semi-definite matrix with unconstrained
// directions clamped (see the header); also the minimum-norm solution of
// A x = b through the same decomposition.
template <int N>
struct ClampedInverse {
    Eigen::Matrix<double, N, N> inverse;
    Eigen::Matrix<double, N, N> pseudoInverse;

    explicit ClampedInverse(const Eigen::Matrix<double, N, N> &a) {
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, N, N>> solver(a);
        const Eigen::Matrix<double, N, 1> values = solver.eigenvalues();
        const double largest = values.cwiseAbs().maxCoeff();
        const double floor = largest * kDegenerateEigenvalue;
        Eigen::Matrix<double, N, 1> inverted, clamped;
        for (int i = 0; i < N; ++i) {
            // Eigenvalues 4, 1 and 0 give a floor of 4e-12. The pseudo-inverse gets 0.25, 1 and 0,
            // so a step does not move along the free direction; the clamped inverse gets 0.25, 1
            // and 2.5e11, so the covariance reports that direction as almost unknown. A slightly
            // negative eigenvalue from rounding counts as free too, and an all-zero matrix yields
            // zeros in both.
            const bool constrained = values(i) > floor;
            inverted(i) = constrained ? 1.0 / values(i) : 0.0;
            clamped(i) = constrained ? 1.0 / values(i) : (floor > 0 ? 1.0 / floor : 0.0);
        }
        const auto &v = solver.eigenvectors();
        pseudoInverse = v * inverted.asDiagonal() * v.transpose();
        inverse = v * clamped.asDiagonal() * v.transpose();
    }
};

// Cross product as a matrix: skew(v) * w equals v x w.
Eigen::Matrix3d skew(const Eigen::Vector3d &v) {
    Eigen::Matrix3d m;
    m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
    return m;
}

// Builds an exact rotation from the rotation vector, so the step stays rigid even when the vector
// came from a linearised solve. A zero vector has no axis to normalise and keeps the identity.
Eigen::Matrix4d transformFrom(const Eigen::Vector3d &rotationVector, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
    const double angle = rotationVector.norm();
    if (angle > 0) out.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, rotationVector / angle).toRotationMatrix();
    out.topRightCorner<3, 1>() = translation;
    return out;
}

double residualVariance(double sumOfSquares, std::size_t residualCount, int dof) {
    // Converted to double before subtracting, since an unsigned difference would wrap. Ten
    // residuals with 6 parameters leave 4; three residuals would leave -3 and are raised to 1.
    const double freedom = std::max<double>(static_cast<double>(residualCount) - dof, 1.0);
    return sumOfSquares / freedom;
}

// Measures error only along the reference normals, so the reference cloud must carry them; the
// reading cloud's normals are not used. With force4Dof the rotation is restricted to the z axis of
// the clouds' coordinates.
class PointToPlaneWithCov : public ErrorMinimizer {
public:
    explicit PointToPlaneWithCov(bool force4Dof) : force4Dof(force4Dof) {}

    Eigen::Matrix4d compute(const DataPoints &reading, const DataPoints &reference, const Matches &matches,
        const Weights &weights) override {
        VELMORA_ASSERT(reference.hasNormals);
        const MatchedPairs pairs = gatherPairs(reading, reference, matches, weights, true);
        return force4Dof ? solve<4>(pairs) : solve<6>(pairs);
    }

private:
    // Row of the residual n . (p - q) linearised in (rotation, translation):
    // d/d(omega) = p x n, d/dt = n. The 4-DoF row keeps the z rotation only.
    template <int N>
    static Eigen::Matrix<double, N, 1> row(const Eigen::Vector3d &p, const Eigen::Vector3d &n) {
        Eigen::Matrix<double, N, 1> a;
        // For p = (1, 0, 0) and n = (0, 1, 0) the moment is (0, 0, 1): turning about z moves the
        // point along the normal by 1 m per radian. The 4-DoF row is then (1, 0, 1, 0).
        const Eigen::Vector3d moment = p.cross(n);
        if constexpr (N == 6) {
            a << moment, n;
        } else {
            a << moment.z(), n;
        }
        return a;
    }

    template <int N>
    Eigen::Matrix4d solve(const MatchedPairs &pairs) {
        Eigen::Matrix<double, N, N> normal = Eigen::Matrix<double, N, N>::Zero();
        Eigen::Matrix<double, N, 1> rhs = Eigen::Matrix<double, N, 1>::Zero();
        const std::size_t m = pairs.reading.size();
        for (std::size_t i = 0; i < m; ++i) {
            const Eigen::Vector3d &n = pairs.referenceNormals[i];
            const Eigen::Matrix<double, N, 1> a = row<N>(pairs.reading[i], n);
            normal.noalias() += a * a.transpose();
            // The right-hand side uses q - p, the negated residual, so that solving gives the
            // motion that cancels it.
            rhs += a * n.dot(pairs.reference[i] - pairs.reading[i]);
        }
        // Directions the normals do not constrain get no motion. If every normal is (0, 0, 1),
        // sliding in x and y and turning about z stay at zero.
        const Eigen::Matrix<double, N, 1> x = ClampedInverse<N>(normal).pseudoInverse * rhs;
        Eigen::Vector3d rotationVector = Eigen::Vector3d::Zero();
        if constexpr (N == 6) {
            rotationVector = x.template head<3>();
        } else {
            rotationVector.z() = x(0);
        }
        const Eigen::Matrix4d step = transformFrom(rotationVector, x.template tail<3>());

        // Covariance at the new estimate, rotating about the moved points'
        // centroid (see the header).
        std::vector<Eigen::Vector3d> moved(m);
        Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
        for (std::size_t i = 0; i < m; ++i) {
            moved[i] = step.topLeftCorner<3, 3>() * pairs.reading[i] + step.topRightCorner<3, 1>();
            centroid += moved[i];
        }
        centroid /= static_cast<double>(m);
        Eigen::Matrix<double, N, N> information = Eigen::Matrix<double, N, N>::Zero();
        double sumOfSquares = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const Eigen::Vector3d &p = moved[i];
            const Eigen::Vector3d &n = pairs.referenceNormals[i];
            // Lever arms are measured from the centroid, so a cloud far from the origin does not
            // inflate the translation variance through its rotation uncertainty.
            const Eigen::Matrix<double, N, 1> a = row<N>(p - centroid, n);
            information.noalias() += a * a.transpose();
            const double r = n.dot(p - pairs.reference[i]);
            sumOfSquares += r * r;
        }
        const Eigen::Matrix<double, N, N> small =
            residualVariance(sumOfSquares, m, N) * ClampedInverse<N>(information).inverse;
        // Clears the previous call's values; in the 4-DoF case the rows and columns of the x and y
        // rotations remain zero.
        covariance.setZero();
        if constexpr (N == 6) {
            covariance = small;
        } else {
            // Parameters (yaw, t): yaw goes to the z-rotation slot.
            const int slot[4] = {2, 3, 4, 5};
            for (int r = 0; r < 4; ++r) {
                for (int c = 0; c < 4; ++c) covariance(slot[r], slot[c]) = small(r, c);
            }
        }
        return step;
    }

    bool force4Dof;
};

// Needs no normals: the best rotation comes from a singular value decomposition of the centred
// pairs, and the translation then follows from the two centroids.
class PointToPointWithCov : public ErrorMinimizer {
public:
    Eigen::Matrix4d compute(const DataPoints &reading, const DataPoints &reference, const Matches &matches,
        const Weights &weights) override {
        const MatchedPairs pairs = gatherPairs(reading, reference, matches, weights, false);
        const std::size_t m = pairs.reading.size();
        Eigen::Vector3d readingMean = Eigen::Vector3d::Zero();
        Eigen::Vector3d referenceMean = Eigen::Vector3d::Zero();
        for (std::size_t i = 0; i < m; ++i) {
            readingMean += pairs.reading[i];
            referenceMean += pairs.reference[i];
        }
        readingMean /= static_cast<double>(m);
        referenceMean /= static_cast<double>(m);
        Eigen::Matrix3d crossCovariance = Eigen::Matrix3d::Zero();
        for (std::size_t i = 0; i < m; ++i) {
            crossCovariance.noalias() += (pairs.reference[i] - referenceMean) * (pairs.reading[i] - readingMean).transpose();
        }
        // R = U diag(1, 1, det(U V^T)) V^T maximises tr(R^T H) among rotations.
        Eigen::JacobiSVD<Eigen::Matrix3d> svd(crossCovariance, Eigen::ComputeFullU | Eigen::ComputeFullV);
        Eigen::Vector3d signs(1.0, 1.0, 1.0);
        // A negative determinant means a reflection. Flipping the last axis, which has the
        // smallest singular value, restores a proper rotation at the least cost in fit.
        if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0) signs.z() = -1.0;
        const Eigen::Matrix3d rotation = svd.matrixU() * signs.asDiagonal() * svd.matrixV().transpose();
        Eigen::Matrix4d step = Eigen::Matrix4d::Identity();
        step.topLeftCorner<3, 3>() = rotation;
        // Sends the reading centroid exactly onto the reference centroid, which is why
        // referenceMean can serve as the moved points' centre below.
        step.topRightCorner<3, 1>() = referenceMean - rotation * readingMean;

        // Residual R p + t - q, Jacobian [-[p' - c]x, I] at the moved point
        // p', rotating about the moved points' centroid c = the reference
        // centroid.
        Covariance6d information = Covariance6d::Zero();
        double sumOfSquares = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const Eigen::Vector3d p = rotation * pairs.reading[i] + step.topRightCorner<3, 1>();
            Eigen::Matrix<double, 3, 6> jacobian;
            jacobian << -skew(p - referenceMean), Eigen::Matrix3d::Identity();
            information.noalias() += jacobian.transpose() * jacobian;
            sumOfSquares += (p - pairs.reference[i]).squaredNorm();
        }
        // Each pair contributes three residuals, so 10 pairs leave 30 - 6 = 24 degrees of freedom.
        // If all points lie on one line, the turn about it is unconstrained and gets a very large
        // variance through the clamped inverse.
        covariance = residualVariance(sumOfSquares, 3 * m, 6) * ClampedInverse<6>(information).inverse;
        return step;
    }
};

} // namespace

std::unique_ptr<ErrorMinimizer> createPointToPlaneWithCovErrorMinimizer(bool force4Dof) {
    return std::make_unique<PointToPlaneWithCov>(force4Dof);
}

std::unique_ptr<ErrorMinimizer> createPointToPointWithCovErrorMinimizer() {
    return std::make_unique<PointToPointWithCov>();
}

} // namespace registration
} // namespace slam
