#ifndef VELMORA_ODOMETRY_FILTER_INNOVATION_GATE_HPP
#define VELMORA_ODOMETRY_FILTER_INNOVATION_GATE_HPP

// The innovation test of one kind of absolute input (external poses, GNSS
// fixes, VPS samples), with its counts.
//
// An input whose innovation r (measured minus predicted, physical units)
// lies beyond what its covariance S (the filter's uncertainty of the
// prediction plus the input's own noise) allows is refused, as the visual
// update refuses a track: the normalized innovation squared r^T S^-1 r is
// compared with the 95 % quantile of the chi-square distribution with
// dim(r) degrees of freedom. One wild fix or pose then cannot drag an
// estimate that is metres closer to the truth; for a consistent filter one
// good input in twenty is refused, which costs a little of its information.
// The first refusal of a kind is warned about; every one is counted.
//
// A run of refusals is another matter: inputs that keep disagreeing while
// the estimate keeps its confidence mean that the input's frame has moved
// (a VPS map or a GNSS datum that jumped, a positioning system that
// restarted) or that the estimate has gone astray. Once a run has lasted
// REALIGN_MINIMUM_RUN inputs and REALIGN_MINIMUM_SECONDS, realignDue says so
// and the owner aligns afresh to the input; a burst of outliers shorter than
// that is refused and forgotten.

#include "odometry/absolute_input_counts.hpp"

#include <Eigen/Core>

#include <string>

namespace odometry {

class InnovationGate {
public:
    static constexpr int REALIGN_MINIMUM_RUN = 5;
    static constexpr double REALIGN_MINIMUM_SECONDS = 3.0;

    // `kind` names the input in messages ("External pose", "GNSS fix", ...).
    explicit InnovationGate(std::string kind);

    // r^T S^-1 r; +inf when S is not positive definite or a number is not
    // finite.
    static double statistic(const Eigen::VectorXd &innovation, const Eigen::MatrixXd &covariance);

    // Tests the input of time `time` (seconds). A pass ends the current run
    // of refusals and counts the input as accepted (the caller applies it);
    // a refusal is counted, warned about when it is the first of this kind,
    // and extends the run.
    bool test(double time, const Eigen::VectorXd &innovation, const Eigen::MatrixXd &covariance);

    // Refuses an input that could not be tested at all (its own data did
    // not hold together), as test does with a failed test.
    void refuse(double time);
    // Refuses an input whose numbers are unusable (not finite, a covariance
    // that is not one): counted and warned about once, but no part of a run,
    // since it says nothing about the input's frame.
    void refuseMalformed(double time);

    // The current run of refusals is long enough to align afresh.
    bool realignDue() const;
    // The owner aligned afresh: counted (with a warning naming the run) and
    // the run ends.
    void realigned(double time);
    // An input applied without the test (one that aligns the estimate).
    void countAccepted() { ++counts.accepted; }
    // Forget the run (after an alignment made for another reason).
    void endRun() { runLength = 0; }

    // A covariance an input may state: finite, symmetric and positive
    // semi-definite (zero is an exact input).
    static bool isCovariance(const Eigen::Matrix3d &covariance);

    const AbsoluteInputCount &count() const { return counts; }
    int currentRun() const { return runLength; }

private:
    std::string kind;
    AbsoluteInputCount counts;
    bool warned = false;
    bool warnedMalformed = false;
    int runLength = 0;
    double runStart = 0;
    double runEnd = 0;
};

} // namespace odometry

#endif
