/*
 * Decides whether a measurement agrees with the estimate by holding its normalized innovation
 * against a 95 % chi-square bound, and counts the outcome. An accepted one ends the current run of
 * refusals; a refused one extends it through refuse. realignDue judges that run by length and
 * duration, and realigned closes it once the caller has aligned afresh. Malformed input is counted
 * but stays out of the run.
 */
#include "odometry/filter/innovation_gate.hpp"

#include "core/util/constant_tables.hpp"
#include "core/util/logging.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include <cmath>
#include <limits>
#include <utility>

namespace odometry {

InnovationGate::InnovationGate(std::string kind) : kind(std::move(kind)) {}

double InnovationGate::statistic(const Eigen::VectorXd &innovation, const Eigen::MatrixXd &covariance) {
    constexpr double infinite = std::numeric_limits<double>::infinity();
    // Infinity stands for "cannot be judged": it exceeds any finite bound, so test refuses. A
    // covariance that is not positive definite ends the same way below.
    if (!innovation.allFinite() || !covariance.allFinite()) return infinite;
    // The factorization reads one triangle only, so both halves are averaged first.
    const Eigen::LLT<Eigen::MatrixXd> factor(0.5 * (covariance + covariance.transpose()));
    if (factor.info() != Eigen::Success) return infinite;
    // With unit variances in three dimensions, an innovation of (2, 0, 0) gives 4 and passes the
    // bound of about 7.81; (3, 0, 0) gives 9 and is refused.
    const double value = innovation.dot(factor.solve(innovation));
    return std::isfinite(value) && value >= 0 ? value : infinite;
}

bool InnovationGate::test(double time, const Eigen::VectorXd &innovation, const Eigen::MatrixXd &covariance) {
    const int degrees = static_cast<int>(innovation.size());
    const double value = statistic(innovation, covariance);
    const double bound = util::chiSquareQuantile95(degrees);
    if (value <= bound) {
        ++counts.accepted;
        runLength = 0;
        return true;
    }
    if (!warned) {
        // Set before refuse is called, which would otherwise log a second, less detailed warning.
        warned = true;
        util::logWarn("%s at %.3f s refused: it disagrees with the estimate beyond both their uncertainties "
                      "(normalized innovation %.3g, 95 %% bound %.3g); refusals are counted in the output "
                      "(warned once)",
            kind.c_str(), time, value, bound);
    }
    refuse(time);
    return false;
}

void InnovationGate::refuse(double time) {
    ++counts.rejected;
    if (!warned) {
        warned = true;
        util::logWarn("%s at %.3f s refused: it does not agree with the estimate; refusals are counted in the "
                      "output (warned once)",
            kind.c_str(), time);
    }
    if (runLength == 0) runStart = time;
    runEnd = time;
    ++runLength;
}

void InnovationGate::refuseMalformed(double time) {
    ++counts.rejected;
    // A separate flag, so an earlier disagreement warning does not silence this one.
    if (warnedMalformed) return;
    warnedMalformed = true;
    util::logWarn("%s at %.3f s refused: a number is not finite or its covariance is not a covariance "
                  "(symmetric, no negative variance); refusals are counted in the output (warned once)",
        kind.c_str(), time);
}

bool InnovationGate::isCovariance(const Eigen::Matrix3d &covariance) {
    if (!covariance.allFinite()) return false;
    // The tolerances scale with the largest entry, so the units do not matter; an all-zero matrix
    // passes.
    const double size = covariance.cwiseAbs().maxCoeff();
    if (!((covariance - covariance.transpose()).cwiseAbs().maxCoeff() <= 1e-9 * size)) return false;
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance, Eigen::EigenvaluesOnly);
    return solver.info() == Eigen::Success && solver.eigenvalues().minCoeff() >= -1e-12 * size;
}

bool InnovationGate::realignDue() const {
    return runLength >= REALIGN_MINIMUM_RUN && runEnd - runStart >= REALIGN_MINIMUM_SECONDS;
}

void InnovationGate::realigned(double time) {
    ++counts.realigned;
    util::logWarn("%s: %d refused in a row over %.1f s; aligned afresh to the input at %.3f s", kind.c_str(),
        runLength, runEnd - runStart, time);
    // Cleared after the message has printed the run; left standing, it would keep realignDue true.
    runLength = 0;
}

} // namespace odometry
