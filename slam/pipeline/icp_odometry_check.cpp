#include "slam/pipeline/icp_odometry_check.hpp"

#include "core/util/constant_tables.hpp"

#include <Eigen/Cholesky>

#include <algorithm>
#include <cmath>

namespace slam {

namespace {

// Share of alignments that disagree when ICP is as accurate as the odometry:
// the chi-square test's own level.
constexpr double kDisagreementRate = 0.05;
// Below this tail probability the disagreements refute the premise.
constexpr double kRefutationLevel = 0.01;

} // namespace

double IcpOdometryCheck::disagreement(const util::SE3 &refined, const KeyFrame &previous, const KeyFrameLink &link) {
    // Both translations place the new key frame in the previous one's
    // coordinates; the link maps the previous key frame into the new one.
    const Eigen::Vector3d difference = previous.pose.q * (refined.t - link.pose.inverse().t);
    // The right 3x3 block of the column-major 3x6 uncertainty.
    Eigen::Matrix3d covariance;
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) covariance(r, c) = double(link.uncertainty[std::size_t(9 + 3 * c + r)]);
    }
    // The difference of two independent estimates, each at most as
    // uncertain as the odometry.
    const Eigen::LDLT<Eigen::Matrix3d> decomposition(2.0 * covariance);
    if (decomposition.info() != Eigen::Success || !(decomposition.vectorD().minCoeff() > 0)) return -1.0;
    return difference.dot(decomposition.solve(difference));
}

double IcpOdometryCheck::disagreementTail(std::size_t alignments, std::size_t disagreements) {
    if (disagreements == 0) return 1.0;
    if (disagreements > alignments) return 0.0;
    // Binomial terms walked up from k = 0 by their ratio, in logarithms
    // (long runs underflow the first terms; lgamma would write a global).
    const double n = static_cast<double>(alignments);
    const double logRate = std::log(kDisagreementRate) - std::log1p(-kDisagreementRate);
    double logTerm = n * std::log1p(-kDisagreementRate);
    const auto next = [&](std::size_t k) {
        const double kd = static_cast<double>(k);
        logTerm += std::log((n - kd) / (kd + 1.0)) + logRate;
    };
    for (std::size_t k = 0; k < disagreements; ++k) next(k);
    double tail = 0.0;
    for (std::size_t k = disagreements; k <= alignments; ++k) {
        const double term = std::exp(logTerm);
        tail += term;
        // Past the mode the terms only shrink; the rest cannot matter.
        if (static_cast<double>(k) > n * kDisagreementRate && term < tail * 1e-17) break;
        if (k < alignments) next(k);
    }
    return std::min(tail, 1.0);
}

bool IcpOdometryCheck::trusted(std::size_t alignments, std::size_t disagreements) {
    return !(disagreementTail(alignments, disagreements) < kRefutationLevel);
}

bool IcpOdometryCheck::accept(const util::SE3 &refined, const KeyFrame &previous, const KeyFrameLink &link) {
    const double statistic = disagreement(refined, previous, link);
    if (statistic < 0) return trusted(alignmentCount, disagreementCount);
    ++alignmentCount;
    // Written so that a NaN difference disagrees.
    const bool agrees = statistic <= util::chiSquareQuantile95(3);
    if (!agrees) ++disagreementCount;
    return agrees && trusted(alignmentCount, disagreementCount);
}

} // namespace slam
