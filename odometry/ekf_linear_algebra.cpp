#include "odometry/ekf_linear_algebra.hpp"

#include "core/util/logging.hpp"

namespace odometry {

void SelectionMatrix::addRun(Eigen::Index destination, Eigen::Index source, Eigen::Index length) {
    if (length <= 0) return;
    VELMORA_ASSERT(destination >= 0 && source >= 0 && destination + length <= n && source + length <= n);
    runs.push_back({destination, source, length});
    coveredRows += length;
}

void SelectionMatrix::apply(Eigen::VectorXd &x, Eigen::VectorXd &scratch) const {
    VELMORA_ASSERT(x.size() == n);
    scratch.resize(n);
    if (coveredRows < n) scratch.setZero();
    for (const Run &r : runs) scratch.segment(r.destination, r.length) = x.segment(r.source, r.length);
    x.swap(scratch);
}

void SelectionMatrix::applyCongruence(Eigen::MatrixXd &P, Eigen::MatrixXd &scratch) const {
    VELMORA_ASSERT(P.rows() == n && P.cols() == n);
    scratch.resize(n, n);
    if (coveredRows < n) scratch.setZero();
    // Column runs outside, row runs inside: each copy reads and writes
    // contiguous column segments.
    for (const Run &c : runs) {
        for (const Run &r : runs) {
            scratch.block(r.destination, c.destination, r.length, c.length) =
                P.block(r.source, c.source, r.length, c.length);
        }
    }
    P.swap(scratch);
}

Eigen::MatrixXd SelectionMatrix::toDense() const {
    Eigen::MatrixXd S = Eigen::MatrixXd::Zero(n, n);
    for (const Run &r : runs) {
        for (Eigen::Index t = 0; t < r.length; ++t) S(r.destination + t, r.source + t) = 1.0;
    }
    return S;
}

} // namespace odometry
