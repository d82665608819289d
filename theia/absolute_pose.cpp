/*
 * Recovers camera poses from image points paired with world points: a three-point solver proposes
 * poses and a sample consensus driver scores them by squared reprojection error. The reusable
 * estimator owns the model object and the driver, and forwards estimation to the driver.
 * Three-element samples pass through solveMinimal to solveThreePointAbsolutePose, whose R and t
 * are turned into rotation and camera centre. The solver's work buffers are per thread, but its
 * output lists belong to the estimator object, so concurrent calls need separate estimators.
 */
#include "theia/absolute_pose.hpp"

#include <cmath>
#include <utility>

#include <Eigen/Geometry>

#include "theia/estimator.hpp"
#include "theia/polynomial.hpp"
#include "theia/sample_consensus_estimator.hpp"

namespace theia {

namespace {

// A zero vector comes back unchanged instead of turning into NaN through a division by zero.
Eigen::Vector3d normalized(const Eigen::Vector3d &v) {
    const double squaredNorm = v.squaredNorm();
    return squaredNorm > 0.0 ? Eigen::Vector3d(v / std::sqrt(squaredNorm)) : v;
}

// Unit ray of a point in normalized image coordinates.
Eigen::Vector3d bearing(const Eigen::Vector2d &feature) {
    // The third component is 1, so the length cannot be zero: feature (0.75, 0) has length 1.25
    // and gives (0.6, 0, 0.8).
    return Eigen::Vector3d(feature.x(), feature.y(), 1.0) / std::sqrt(feature.squaredNorm() + 1.0);
}

// Rows f1, e3 x f1, e3 with e3 the unit normal of the plane of f1 and f2.
Eigen::Matrix3d cameraSideFrame(const Eigen::Vector3d &f1, const Eigen::Vector3d &f2) {
    // In this frame f1 becomes (1, 0, 0), and f2 gets a zero third and a non-negative second
    // component. Exchanging the arguments negates e3, which the solver uses to move the third ray
    // to the other side.
    const Eigen::Vector3d e3 = normalized(f1.cross(f2));
    Eigen::Matrix3d t;
    t.row(0) = f1.transpose();
    t.row(1) = e3.cross(f1).transpose();
    t.row(2) = e3.transpose();
    return t;
}

// Per-thread quartic coefficients and roots, kept between calls so that one
// solve per RANSAC sample does not allocate.
struct ThreePointScratch {
    Eigen::VectorXd coefficients = Eigen::VectorXd(5);
    Eigen::VectorXd roots;
};

// The reference is to the calling thread's own instance. The next solve on that thread overwrites
// it, so nothing in it may be kept past the current solve.
ThreePointScratch &scratch() {
    thread_local ThreePointScratch instance;
    return instance;
}

class CalibratedAbsolutePoseEstimator
    : public Estimator<FeatureCorrespondence2D3D, CalibratedAbsolutePose> {
public:
    double minimalSampleSize() const override { return 3; }

    bool solveMinimal(const std::vector<FeatureCorrespondence2D3D> &data,
        std::vector<CalibratedAbsolutePose> &models) const override {
        const Eigen::Vector2d features[3] = {data[0].feature, data[1].feature, data[2].feature};
        const Eigen::Vector3d points[3] = {data[0].worldPoint, data[1].worldPoint, data[2].worldPoint};
        rotations_.clear();
        translations_.clear();
        if (!solveThreePointAbsolutePose(features, points, rotations_, translations_)) return !models.empty();
        for (std::size_t k = 0; k < rotations_.size(); ++k) {
            CalibratedAbsolutePose pose;
            pose.rotation = rotations_[k];
            // The solver's t satisfies camera point = R X + t, while the model stores the camera
            // centre. The centre is the X that maps to zero, hence -R^T t.
            pose.position = -rotations_[k].transpose() * translations_[k];
            models.push_back(pose);
        }
        return !models.empty();
    }

    double squaredError(const FeatureCorrespondence2D3D &datum, const CalibratedAbsolutePose &pose) const override {
        // Points behind the camera are not singled out.
        const Eigen::Vector3d p = pose.rotation * (datum.worldPoint - pose.position);
        // Dividing by depth projects the point: p = (1, 2, 4) lands at (0.25, 0.5), and against a
        // feature at (0.25, 0.4) the error is 0.01.
        const double dx = p.x() / p.z() - datum.feature.x();
        const double dy = p.y() / p.z() - datum.feature.y();
        return dx * dx + dy * dy;
    }

private:
    // Reused solver outputs; an estimator serves one thread at a time.
    mutable std::vector<Eigen::Matrix3d> rotations_;
    mutable std::vector<Eigen::Vector3d> translations_;
};

std::unique_ptr<SampleConsensusEstimator<CalibratedAbsolutePoseEstimator>> createAbsolutePoseEstimator(
    SamplingMethod method, const RobustEstimationOptions &options, const CalibratedAbsolutePoseEstimator &estimator) {
    return createSampleConsensusEstimator(method, options, estimator);
}

class ReusableCalibratedAbsolutePoseEstimatorImpl : public ReusableCalibratedAbsolutePoseEstimator {
public:
    ReusableCalibratedAbsolutePoseEstimatorImpl(const RobustEstimationOptions &options, SamplingMethod method)
        : driver_(createAbsolutePoseEstimator(method, options, estimator_)) {}

    bool estimate(const std::vector<FeatureCorrespondence2D3D> &correspondences, CalibratedAbsolutePose &pose,
        RobustEstimationSummary &summary) override {
        return driver_->estimate(correspondences, pose, summary);
    }

private:
    // Must stay declared before driver_: members are initialised in declaration order, and driver_
    // is built from estimator_.
    CalibratedAbsolutePoseEstimator estimator_;
    std::unique_ptr<SampleConsensusEstimator<CalibratedAbsolutePoseEstimator>> driver_;
};

} // namespace

std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator> ReusableCalibratedAbsolutePoseEstimator::create(
    const RobustEstimationOptions &options, SamplingMethod method) {
    return std::make_unique<ReusableCalibratedAbsolutePoseEstimatorImpl>(options, method);
}

bool solveThreePointAbsolutePose(const Eigen::Vector2d features[3], const Eigen::Vector3d worldPoints[3],
    std::vector<Eigen::Matrix3d> &rotations, std::vector<Eigen::Vector3d> &translations) {
    Eigen::Vector3d f1 = bearing(features[0]);
    Eigen::Vector3d f2 = bearing(features[1]);
    const Eigen::Vector3d f3 = bearing(features[2]);
    // The collinearity test below squares twice the triangle's area, so its limit depends on the
    // world unit. Right-angled legs of 0.03 give 0.0009 squared = 8.1e-7 and are refused; legs of
    // 0.04 give 2.56e-6 and pass.
    Eigen::Vector3d P1 = worldPoints[0];
    Eigen::Vector3d P2 = worldPoints[1];
    const Eigen::Vector3d P3 = worldPoints[2];

    // Collinear world points leave the pose about their line undetermined.
    if ((P2 - P1).cross(P3 - P1).squaredNorm() < 1e-6) return false;

    Eigen::Matrix3d T = cameraSideFrame(f1, f2);
    Eigen::Vector3d f3Prime = T * f3;
    // The parametrisation needs the third ray on the negative side of the
    // plane of the first two; exchanging them flips the side.
    if (f3Prime.z() > 0.0) {
        // Ray and world point have to move together, or the correspondences would be mixed up. T
        // and f3Prime depend on the order and are rebuilt; f3 and P3 keep their place.
        std::swap(f1, f2);
        std::swap(P1, P2);
        T = cameraSideFrame(f1, f2);
        f3Prime = T * f3;
    }

    // World-side frame with origin P1, first axis towards P2 and P3 in the plane of the first two
    // axes. P3Prime.z is therefore zero, and P3Prime.y is the positive distance of P3 from the
    // line through P1 and P2.
    const Eigen::Vector3d n1 = normalized(P2 - P1);
    const Eigen::Vector3d n3 = normalized(n1.cross(P3 - P1));
    const Eigen::Vector3d n2 = n3.cross(n1);
    Eigen::Matrix3d N;
    N.row(0) = n1.transpose();
    N.row(1) = n2.transpose();
    N.row(2) = n3.transpose();
    const Eigen::Vector3d P3Prime = N * (P3 - P1);

    const double d12 = (P2 - P1).norm();
    const double phi1 = f3Prime.x() / f3Prime.z();
    const double phi2 = f3Prime.y() / f3Prime.z();
    const double p1 = P3Prime.x();
    const double p2 = P3Prime.y();
    const double cosBeta = f1.dot(f2);
    // Cotangent of the angle between f1 and f2; the root loses the sign, which the next line
    // restores. For cosBeta = 0.6 this is sqrt(1 / 0.64 - 1) = 0.75, that is 0.6 / 0.8.
    double b = std::sqrt(1.0 / (1.0 - cosBeta * cosBeta) - 1.0);
    if (cosBeta < 0.0) b = -b;

    const double phi1Sq = phi1 * phi1;
    const double phi2Sq = phi2 * phi2;
    const double p1Sq = p1 * p1;
    const double p1Cu = p1Sq * p1;
    const double p1Qu = p1Sq * p1Sq;
    const double p2Sq = p2 * p2;
    const double p2Cu = p2Sq * p2;
    const double p2Qu = p2Sq * p2Sq;
    const double d12Sq = d12 * d12;
    const double bSq = b * b;

    ThreePointScratch &work = scratch();
    Eigen::VectorXd &a = work.coefficients;
    a.resize(5);
    // Coefficients run from the fourth power of cos(theta) down to the constant. This one equals
    // -p2^4 (phi1^2 + phi2^2 + 1), so a non-zero p2 keeps the polynomial a true quartic.
    a(0) = -phi2Sq * p2Qu - p2Qu * phi1Sq - p2Qu;
    a(1) = 2.0 * p2Cu * d12 * b + 2.0 * phi2Sq * p2Cu * d12 * b - 2.0 * phi1 * phi2 * p2Cu * d12;
    a(2) = -phi2Sq * p1Sq * p2Sq - phi2Sq * p2Sq * d12Sq * bSq - phi2Sq * p2Sq * d12Sq + phi2Sq * p2Qu +
        phi1Sq * p2Qu + 2.0 * p1 * p2Sq * d12 + 2.0 * phi1 * phi2 * p1 * p2Sq * d12 * b -
        phi1Sq * p1Sq * p2Sq + 2.0 * phi2Sq * p1 * p2Sq * d12 - p2Sq * d12Sq * bSq - 2.0 * p1Sq * p2Sq;
    a(3) = 2.0 * p1Sq * p2 * d12 * b + 2.0 * phi1 * phi2 * p2Cu * d12 - 2.0 * phi2Sq * p2Cu * d12 * b -
        2.0 * p1 * p2 * d12Sq * b;
    a(4) = -2.0 * phi1 * phi2 * p1 * p2Sq * d12 * b + phi2Sq * p2Sq * d12Sq + 2.0 * p1Cu * d12 - p1Sq * d12Sq +
        phi2Sq * p1Sq * p2Sq - p1Qu - 2.0 * phi2Sq * p1 * p2Sq * d12 + phi1Sq * p1Sq * p2Sq +
        phi2Sq * p2Sq * d12Sq * bSq;

    // Only the real parts are used: a complex pair yields two equal
    // candidates, and a real part beyond [-1, 1] a NaN pose.
    if (!FindPolynomialRoots(a, &work.roots, nullptr)) return false;
    const Eigen::VectorXd &roots = work.roots;
    const Eigen::Index numSolutions = roots.size();
    if (numSolutions == 0) return false;

    // The failing exits all lie above this point, which is what leaves the caller's lists
    // unchanged on false. From here on their earlier contents are replaced.
    rotations.resize(numSolutions);
    translations.resize(numSolutions);
    for (Eigen::Index i = 0; i < numSolutions; ++i) {
        const double cosTheta = roots(i);
        const double cotAlpha = (-phi1 * p1 / phi2 - cosTheta * p2 + d12 * b) /
            (-phi1 * cosTheta * p2 / phi2 + p1 - d12);

        // The non-negative root is the matching one: the third ray's z in the T frame has the sign
        // of -sinTheta * p2, p2 is positive, and the exchange above made that z non-positive.
        const double sinTheta = std::sqrt(1.0 - cosTheta * cosTheta);
        // Alpha is the angle at P1 between the directions to P2 and to the camera centre. It lies
        // between 0 and pi, so its sine is not negative and its cosine takes the sign of cotAlpha:
        // -0.75 gives sine 0.8 and cosine -0.6.
        const double sinAlpha = std::sqrt(1.0 / (cotAlpha * cotAlpha + 1.0));
        double cosAlpha = std::sqrt(1.0 - sinAlpha * sinAlpha);
        if (cotAlpha < 0.0) cosAlpha = -cosAlpha;

        // By the law of sines in the triangle of P1, P2 and the centre, d12 * k is the distance
        // from P1 to the centre. With d12 = 2, b = 0 and alpha = 45 degrees it is about 1.414.
        const double k = sinAlpha * b + cosAlpha;
        const Eigen::Vector3d centreInWorldFrame(d12 * cosAlpha * k, cosTheta * d12 * sinAlpha * k,
            sinTheta * d12 * sinAlpha * k);
        const Eigen::Vector3d centre = P1 + N.transpose() * centreInWorldFrame;

        Eigen::Matrix3d Q;
        // Q turns world-side frame coordinates into T-frame coordinates. Its first row is the
        // negated direction from P1 to the centre, the axis along which f1 lies.
        Q << -cosAlpha, -sinAlpha * cosTheta, -sinAlpha * sinTheta,
            sinAlpha, -cosAlpha * cosTheta, -cosAlpha * sinTheta,
            0.0, -sinTheta, cosTheta;
        // Camera-to-reference rotation.
        const Eigen::Matrix3d cameraToWorld = N.transpose() * Q.transpose() * T;
        rotations[i] = cameraToWorld.transpose();
        translations[i] = -rotations[i] * centre;
    }
    return true;
}

} // namespace theia
