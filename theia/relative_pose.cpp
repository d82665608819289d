/*
 * Estimates the relative pose of two views by sample consensus. Five-point samples give essential
 * matrices, each reduced to one of its four poses by counting the sample points in front of both
 * cameras. Every surviving pose is then scored on the full data by the same depth test and, for
 * points that pass it, the Sampson error. The driver chosen by the sampling method keeps the
 * cheapest pose.
 */
#include "theia/relative_pose.hpp"

#include <limits>
#include <memory>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "core/util/eigen_decompositions.hpp"
#include "theia/estimator.hpp"
#include "theia/five_point.hpp"
#include "theia/sample_consensus_estimator.hpp"

namespace theia {

namespace {

// Connects the five-point solver and the error measure to the generic driver, giving at most one
// model for each essential matrix.
class RelativePoseEstimator : public Estimator<FeatureCorrespondence, RelativePose> {
public:
    double minimalSampleSize() const override { return 5; }

    bool solveMinimal(const std::vector<FeatureCorrespondence> &data, std::vector<RelativePose> &models) const override {
        points1_.clear();
        points2_.clear();
        for (const FeatureCorrespondence &datum : data) {
            points1_.push_back(datum.feature1);
            points2_.push_back(datum.feature2);
        }
        essentialMatrices_.clear();
        if (!solveFivePointRelativePose(points1_, points2_, essentialMatrices_)) return false;
        models.reserve(models.size() + 4 * essentialMatrices_.size());
        for (const Eigen::Matrix3d &E : essentialMatrices_) {
            RelativePose pose;
            pose.essentialMatrix = E;
            // Of the five sample points at least four must lie in front.
            if (selectPoseFromEssentialMatrix(E, data, pose.rotation, pose.position) < 4) continue;
            models.push_back(pose);
        }
        // Models are appended and the test covers the whole vector, so the caller must pass it
        // empty, as the sample consensus loop does.
        return !models.empty();
    }

    double squaredError(const FeatureCorrespondence &datum, const RelativePose &model) const override {
        // The depth test comes first because the Sampson error uses only the essential matrix and
        // cannot tell its four poses apart. The huge value makes the datum an outlier under any
        // finite threshold.
        if (!isInFrontOfBothCameras(datum, model.rotation, model.position)) return std::numeric_limits<double>::max();
        return sampsonError(model.essentialMatrix, datum);
    }

private:
    // Reused between samples; an estimator serves one thread at a time.
    mutable std::vector<Eigen::Vector2d> points1_;
    mutable std::vector<Eigen::Vector2d> points2_;
    mutable std::vector<Eigen::Matrix3d> essentialMatrices_;
};

std::unique_ptr<SampleConsensusEstimator<RelativePoseEstimator>> createRelativePoseEstimator(
    SamplingMethod method, const RobustEstimationOptions &options, const RelativePoseEstimator &estimator) {
    return createSampleConsensusEstimator(method, options, estimator);
}

} // namespace

bool estimateRelativePoseRobust(const RobustEstimationOptions &options, SamplingMethod method,
    const std::vector<FeatureCorrespondence> &correspondences, RelativePose &relativePose,
    RobustEstimationSummary &summary) {
    // The driver keeps references to the options and this estimator. Declaring the estimator first
    // means it is destroyed after the driver.
    const RelativePoseEstimator estimator;
    const auto driver = createRelativePoseEstimator(method, options, estimator);
    return driver->estimate(correspondences, relativePose, summary);
}

void decomposeEssentialMatrix(const Eigen::Matrix3d &essentialMatrix, Eigen::Matrix3d &rotation1,
    Eigen::Matrix3d &rotation2, Eigen::Vector3d &translation) {
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(essentialMatrix, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d U = svd.matrixU();
    Eigen::Matrix3d V = svd.matrixV();
    // W has determinant 1, so with both factors proper the products below are rotations and not
    // reflections.
    if (U.determinant() < 0.0) U.col(2) = -U.col(2);
    if (V.determinant() < 0.0) V.col(2) = -V.col(2);
    Eigen::Matrix3d W;
    W << 0, 1, 0, -1, 0, 0, 0, 0, 1;
    rotation1 = U * W * V.transpose();
    rotation2 = U * W.transpose() * V.transpose();
    // Singular values are sorted in decreasing order, so this column belongs to the smallest one,
    // which is zero for an exact essential matrix. Its sign is arbitrary, hence the caller tries
    // both.
    translation = U.col(2);
    const double squaredNorm = translation.squaredNorm();
    if (squaredNorm > 0.0) translation /= std::sqrt(squaredNorm);
}

int selectPoseFromEssentialMatrix(const Eigen::Matrix3d &essentialMatrix,
    const std::vector<FeatureCorrespondence> &correspondences, Eigen::Matrix3d &rotation, Eigen::Vector3d &position) {
    Eigen::Matrix3d rotation1, rotation2;
    Eigen::Vector3d t;
    decomposeEssentialMatrix(essentialMatrix, rotation1, rotation2, t);
    const Eigen::Matrix3d rotations[4] = {rotation1, rotation1, rotation2, rotation2};
    // From R X + t = R (X - c) the camera centre is c = -R^T t; each rotation is paired with t and
    // then with -t.
    const Eigen::Vector3d positions[4] = {
        -rotation1.transpose() * t, rotation1.transpose() * t, -rotation2.transpose() * t, rotation2.transpose() * t};
    // Starting below zero lets the first candidate win even with a count of 0, so the outputs are
    // written for empty input too.
    int bestCount = -1;
    for (int k = 0; k < 4; ++k) {
        int count = 0;
        for (const FeatureCorrespondence &c : correspondences) {
            if (isInFrontOfBothCameras(c, rotations[k], positions[k])) ++count;
        }
        // Ties keep the earlier candidate.
        if (count > bestCount) {
            bestCount = count;
            rotation = rotations[k];
            position = positions[k];
        }
    }
    return bestCount;
}

bool isInFrontOfBothCameras(const FeatureCorrespondence &correspondence, const Eigen::Matrix3d &rotation,
    const Eigen::Vector3d &position) {
    const Eigen::Vector3d ray1(correspondence.feature1.x(), correspondence.feature1.y(), 1.0);
    // The transpose turns the second ray into the first-view frame, where the position is also
    // expressed, so the dot products below are meaningful.
    const Eigen::Vector3d ray2 =
        rotation.transpose() * Eigen::Vector3d(correspondence.feature2.x(), correspondence.feature2.y(), 1.0);
    // For identity rotation, position (1, 0, 0) and features (0, 0) and (-0.5, 0), e = 0, f = -0.5
    // and g = 1. Both expressions below give 0.5, and dividing by the factor 1.25 - 1 gives depth
    // 2 on each ray. Parallel rays give zero in exact arithmetic and fail the strict test.
    const double e = ray1.dot(position);
    const double f = ray2.dot(position);
    const double g = ray1.dot(ray2);
    // Both are the depths of the rays' closest points times the positive
    // factor |r1|^2 |r2|^2 - g^2.
    return ray2.squaredNorm() * e - f * g > 0.0 && e * g - ray1.squaredNorm() * f > 0.0;
}

double sampsonError(const Eigen::Matrix3d &essentialMatrix, const FeatureCorrespondence &correspondence) {
    const Eigen::Vector3d x1(correspondence.feature1.x(), correspondence.feature1.y(), 1.0);
    const Eigen::Vector3d x2(correspondence.feature2.x(), correspondence.feature2.y(), 1.0);
    const Eigen::Vector3d a = essentialMatrix * x1;
    const Eigen::Vector3d b = essentialMatrix.transpose() * x2;
    const double d = x2.dot(a);
    // Dividing by the squared gradient of d over the four image coordinates turns the algebraic
    // residual into a squared distance. With d = -0.1 and a and b each having x, y parts of
    // squared length 1, the error is 0.01 / 2 = 0.005. A zero denominator gives infinity or NaN,
    // neither of which is below a finite threshold.
    return d * d / (a.x() * a.x() + a.y() * a.y() + b.x() * b.x() + b.y() * b.y());
}

} // namespace theia
