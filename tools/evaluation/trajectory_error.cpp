/*
 * Scores an estimated trajectory by turning it into matched point pairs and fitting two
 * closed-form rigid motions to them. trajectoryError sorts a copy of the ground truth, asks
 * interpolatePosition for a true position at each estimate's time and collects the hits in two
 * parallel vectors. Both alignment functions read those same vectors; each finds only a rotation
 * from centred points and leaves translation and residual to finish. No state outlives a call.
 */
#include "evaluation/trajectory_error.hpp"

#include <Eigen/LU>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>

namespace evaluation {

namespace {

Eigen::Vector3d mean(const std::vector<Eigen::Vector3d> &points) {
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d &p : points) sum += p;
    // The explicit Vector3d gives both branches one type, since the quotient alone is an Eigen
    // expression. An empty set yields zero rather than 0/0, so finish then produces a zero
    // translation.
    return points.empty() ? sum : Eigen::Vector3d(sum / double(points.size()));
}

double rmsAfter(const Alignment &alignment, const std::vector<Eigen::Vector3d> &estimate,
    const std::vector<Eigen::Vector3d> &truth) {
    if (estimate.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < estimate.size(); ++i)
        sum += (alignment.rotation * estimate[i] + alignment.translation - truth[i]).squaredNorm();
    return std::sqrt(sum / double(estimate.size()));
}

// The translation that follows a rotation is the one that maps the estimate's
// centroid onto the truth's.
Alignment finish(const Eigen::Matrix3d &rotation, const std::vector<Eigen::Vector3d> &estimate,
    const std::vector<Eigen::Vector3d> &truth) {
    Alignment alignment;
    alignment.rotation = rotation;
    alignment.translation = mean(truth) - rotation * mean(estimate);
    // Must come last: the residual is measured with the rotation and translation set just above.
    alignment.rms = rmsAfter(alignment, estimate, truth);
    return alignment;
}

} // namespace

Alignment alignPositionAndYaw(const std::vector<Eigen::Vector3d> &estimate, const std::vector<Eigen::Vector3d> &truth) {
    // With centred points p (estimate) and q (truth), the yaw t maximises
    // sum q . Rz(t) p = cos t * sum(px qx + py qy) + sin t * sum(px qy - py qx);
    // z does not depend on t.
    const Eigen::Vector3d estimateMean = mean(estimate);
    const Eigen::Vector3d truthMean = mean(truth);
    double cosine = 0;
    double sine = 0;
    for (size_t i = 0; i < estimate.size(); ++i) {
        const Eigen::Vector3d p = estimate[i] - estimateMean;
        const Eigen::Vector3d q = truth[i] - truthMean;
        cosine += p.x() * q.x() + p.y() * q.y();
        sine += p.x() * q.y() - p.y() * q.x();
    }
    // Only the ratio and signs of the sums matter, so they need no normalising. Centred points (1,
    // 0) and (-1, 0) matched to (0, 1) and (0, -1) give cosine 0 and sine 2, a yaw of 90 degrees.
    const double yaw = std::atan2(sine, cosine);
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    rotation(0, 0) = std::cos(yaw);
    rotation(0, 1) = -std::sin(yaw);
    rotation(1, 0) = std::sin(yaw);
    rotation(1, 1) = std::cos(yaw);
    return finish(rotation, estimate, truth);
}

Alignment alignSE3(const std::vector<Eigen::Vector3d> &estimate, const std::vector<Eigen::Vector3d> &truth) {
    // Umeyama: with the cross-covariance sum q p^T = U D V^T of the centred
    // points, R = U S V^T, S = diag(1, 1, det(U V^T)) to exclude reflections.
    const Eigen::Vector3d estimateMean = mean(estimate);
    const Eigen::Vector3d truthMean = mean(truth);
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    for (size_t i = 0; i < estimate.size(); ++i)
        covariance += (truth[i] - truthMean) * (estimate[i] - estimateMean).transpose();
    if (estimate.empty()) return finish(Eigen::Matrix3d::Identity(), estimate, truth);
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(covariance, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d sign = Eigen::Matrix3d::Identity();
    // Eigen sorts singular values in decreasing order, so index 2 is the weakest direction, where
    // a flip costs the least fit.
    if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0) sign(2, 2) = -1;
    return finish(svd.matrixU() * sign * svd.matrixV().transpose(), estimate, truth);
}

bool interpolatePosition(const std::vector<velmora::Pose> &track, double t, Eigen::Vector3d &position) {
    if (track.empty() || t < track.front().time || t > track.back().time) return false;
    // The range check above guarantees a pose at or after t, so the iterator can be dereferenced.
    const auto after = std::lower_bound(track.begin(), track.end(), t,
        [](const velmora::Pose &pose, double time) { return pose.time < time; });
    const auto toVector = [](const velmora::Vector3d &v) { return Eigen::Vector3d(v.x, v.y, v.z); };
    if (after->time == t || after == track.begin()) {
        position = toVector(after->position);
        return true;
    }
    const velmora::Pose &before = *(after - 1);
    // Here before.time < t < after->time, so the divisor is positive even when the track repeats a
    // time. Poses at 10 and 12 with t = 10.5 give 0.25.
    const double fraction = (t - before.time) / (after->time - before.time);
    position = toVector(before.position) + fraction * (toVector(after->position) - toVector(before.position));
    return true;
}

TrajectoryError trajectoryError(const std::vector<TimedPosition> &estimate, const std::vector<velmora::Pose> &groundTruth) {
    std::vector<velmora::Pose> track = groundTruth;
    // interpolatePosition searches by bisection and needs ascending times. Stability keeps poses
    // of equal time in input order, so an exact hit returns the first one given.
    std::stable_sort(track.begin(), track.end(),
        [](const velmora::Pose &a, const velmora::Pose &b) { return a.time < b.time; });
    std::vector<Eigen::Vector3d> estimated;
    std::vector<Eigen::Vector3d> truth;
    for (const TimedPosition &sample : estimate) {
        Eigen::Vector3d position;
        // Skipping before either push keeps the two vectors equal in length and matched by index.
        if (!interpolatePosition(track, sample.time, position)) continue;
        estimated.push_back(sample.position);
        truth.push_back(position);
    }
    TrajectoryError error;
    error.pairs = int(estimated.size());
    error.positionAndYaw = alignPositionAndYaw(estimated, truth);
    error.se3 = alignSE3(estimated, truth);
    return error;
}

} // namespace evaluation
