#include "odometry/ekf_linear_algebra.hpp"

#include "core/util/logging.hpp"

#include <algorithm>

namespace odometry {
namespace {

// Tiles of the transposing loops: two 32 x 32 tiles of doubles stay in the
// first-level cache.
constexpr Eigen::Index TRANSPOSE_TILE = 32;

// Calls visit(m(i, j), m(j, i)) for every i > j, tile by tile so that the
// transposed accesses stay in cache.
template <typename Visit>
void forEachMirroredPair(Eigen::Ref<Eigen::MatrixXd> m, Visit visit) {
    using Eigen::Index;
    const Index n = m.rows();
    VELMORA_ASSERT(m.cols() == n);
    for (Index j0 = 0; j0 < n; j0 += TRANSPOSE_TILE) {
        const Index jEnd = std::min(j0 + TRANSPOSE_TILE, n);
        for (Index i0 = j0; i0 < n; i0 += TRANSPOSE_TILE) {
            const Index iEnd = std::min(i0 + TRANSPOSE_TILE, n);
            for (Index j = j0; j < jEnd; ++j) {
                for (Index i = std::max(i0, j + 1); i < iEnd; ++i) visit(m(i, j), m(j, i));
            }
        }
    }
}

// combineColumns for exactly Count destinations: rows in chunks of four
// (two SSE packets), one sum per destination and chunk.
template <int Count>
void combineFixed(Eigen::Index rows, const double *const *sources, Eigen::Index width, const double *const *weights,
    double *const *destinations) {
    using Chunk = Eigen::Array<double, 4, 1>;
    using Eigen::Index;
    Index i = 0;
    for (; i + 4 <= rows; i += 4) {
        Chunk sums[Count];
        for (int t = 0; t < Count; ++t) sums[t].setZero();
        for (Index q = 0; q < width; ++q) {
            const Chunk source = Eigen::Map<const Chunk>(sources[q] + i);
            for (int t = 0; t < Count; ++t) sums[t] += weights[t][q] * source;
        }
        for (int t = 0; t < Count; ++t) Eigen::Map<Chunk>(destinations[t] + i) = sums[t];
    }
    for (; i < rows; ++i) {
        for (int t = 0; t < Count; ++t) {
            double sum = 0.0;
            for (Index q = 0; q < width; ++q) sum += weights[t][q] * sources[q][i];
            destinations[t][i] = sum;
        }
    }
}

} // namespace

void combineColumns(Eigen::Index rows, const double *const *sources, Eigen::Index width,
    const double *const *weights, double *const *destinations, Eigen::Index count) {
    for (Eigen::Index t = 0; t < count; t += 4) {
        switch (std::min<Eigen::Index>(4, count - t)) {
        case 1: combineFixed<1>(rows, sources, width, weights + t, destinations + t); break;
        case 2: combineFixed<2>(rows, sources, width, weights + t, destinations + t); break;
        case 3: combineFixed<3>(rows, sources, width, weights + t, destinations + t); break;
        default: combineFixed<4>(rows, sources, width, weights + t, destinations + t); break;
        }
    }
}

void mirrorLowerTriangle(Eigen::Ref<Eigen::MatrixXd> m) {
    forEachMirroredPair(m, [](double lower, double &upper) { upper = lower; });
}

void symmetrize(Eigen::MatrixXd &m) {
    // (a + b) / 2 gives the same value for (i, j) and (j, i).
    forEachMirroredPair(m, [](double &lower, double &upper) {
        const double mean = (lower + upper) / 2;
        lower = mean;
        upper = mean;
    });
}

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
