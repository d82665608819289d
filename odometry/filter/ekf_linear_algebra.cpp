/*
 * Dense kernels over column-major doubles: thin products added to or subtracted from a matrix,
 * weighted column sums, mirroring, a scan for non-zeros, and row selection by block copies. The
 * thin products and column sums switch on depth or group size to a template compiled for 1 to 4
 * terms, whose inner loops handle two doubles at a time and finish leftover rows singly. Work that
 * pairs (i, j) with (j, i) runs in square tiles from the diagonal downwards. A selection matrix is
 * filled through addRun first, then applied through a scratch buffer that it swaps with its
 * argument. The free functions keep no state between calls.
 */
#include "odometry/filter/ekf_linear_algebra.hpp"

#include "core/util/logging.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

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
    // The Ref is taken by value, but it is a view: writes made by visit land in the caller's
    // matrix.
    const Index n = m.rows();
    VELMORA_ASSERT(m.cols() == n);
    for (Index j0 = 0; j0 < n; j0 += TRANSPOSE_TILE) {
        const Index jEnd = std::min(j0 + TRANSPOSE_TILE, n);
        // Starting at j0 skips the tiles above the diagonal, whose entries are reached as the
        // mirrored partners. With n = 40 the tiles visited start at (0, 0), (32, 0) and (32, 32).
        for (Index i0 = j0; i0 < n; i0 += TRANSPOSE_TILE) {
            const Index iEnd = std::min(i0 + TRANSPOSE_TILE, n);
            for (Index j = j0; j < jEnd; ++j) {
                // In a diagonal tile j + 1 skips the diagonal and what lies above it, so each pair
                // is visited once; in the tiles below, i0 is already past every j of the tile.
                for (Index i = std::max(i0, j + 1); i < iEnd; ++i) visit(m(i, j), m(j, i));
            }
        }
    }
}

// Two doubles in one SSE register; the compiler's vector extension keeps the
// sums of combineFixed in registers, where arrays of Eigen objects end up on
// the stack.
typedef double DoublePair __attribute__((vector_size(16)));

inline DoublePair loadPair(const double *p) {
    DoublePair v;
    // Copying the bytes asks for no 16-byte alignment, which a column of a block or a row offset
    // such as i = 1 need not have.
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void storePair(double *p, DoublePair v) {
    std::memcpy(p, &v, sizeof v);
}

// combineColumns for exactly Count (1 to 4) destinations: rows in chunks of
// four, eight sums at most, all in registers.
template <int Count>
void combineFixed(Eigen::Index rows, const double *const *sources, Eigen::Index width, const double *const *weights,
    double *const *destinations) {
    using Eigen::Index;
    const double *w0 = weights[0];
    // The caller's array may hold just Count pointers from here on, so the unused names repeat
    // entry 0 instead of reading past its end.
    const double *w1 = weights[Count > 1 ? 1 : 0];
    const double *w2 = weights[Count > 2 ? 2 : 0];
    const double *w3 = weights[Count > 3 ? 3 : 0];
    Index i = 0;
    for (; i + 4 <= rows; i += 4) {
        DoublePair a0 = {0, 0}, b0 = {0, 0}, a1 = {0, 0}, b1 = {0, 0};
        DoublePair a2 = {0, 0}, b2 = {0, 0}, a3 = {0, 0}, b3 = {0, 0};
        // The sums start at zero and overwrite the destinations afterwards, so a width of 0 yields
        // columns of zeros rather than old contents.
        for (Index q = 0; q < width; ++q) {
            const DoublePair x = loadPair(sources[q] + i);
            const DoublePair y = loadPair(sources[q] + i + 2);
            a0 += w0[q] * x;
            b0 += w0[q] * y;
            if constexpr (Count > 1) {
                a1 += w1[q] * x;
                b1 += w1[q] * y;
            }
            if constexpr (Count > 2) {
                a2 += w2[q] * x;
                b2 += w2[q] * y;
            }
            if constexpr (Count > 3) {
                a3 += w3[q] * x;
                b3 += w3[q] * y;
            }
        }
        storePair(destinations[0] + i, a0);
        storePair(destinations[0] + i + 2, b0);
        if constexpr (Count > 1) {
            storePair(destinations[1] + i, a1);
            storePair(destinations[1] + i + 2, b1);
        }
        if constexpr (Count > 2) {
            storePair(destinations[2] + i, a2);
            storePair(destinations[2] + i + 2, b2);
        }
        if constexpr (Count > 3) {
            storePair(destinations[3] + i, a3);
            storePair(destinations[3] + i + 2, b3);
        }
    }
    // The last rows % 4 rows, with the products added in the same order of q as above.
    for (; i < rows; ++i) {
        for (int t = 0; t < Count; ++t) {
            double sum = 0.0;
            for (Index q = 0; q < width; ++q) sum += weights[t][q] * sources[q][i];
            destinations[t][i] = sum;
        }
    }
}

// Rows [i0, iEnd) of columns [j0, jEnd) of subtractSymmetricLowRank,
// those on or below the diagonal, for exactly Depth (1 to 4) terms.
template <int Depth>
void subtractLowRankTile(double *dst, Eigen::Index stride, const double *lhs, const double *rhs, Eigen::Index n,
    Eigen::Index i0, Eigen::Index iEnd, Eigen::Index j0, Eigen::Index jEnd) {
    using Eigen::Index;
    const double *l0 = lhs;
    // Factor columns lie n apart. Terms beyond Depth point back at the first column, so no pointer
    // is formed outside the factor; the constexpr branches below never read through them.
    const double *l1 = lhs + (Depth > 1 ? n : 0);
    const double *l2 = lhs + (Depth > 2 ? 2 * n : 0);
    const double *l3 = lhs + (Depth > 3 ? 3 * n : 0);
    for (Index j = j0; j < jEnd; ++j) {
        const double r0 = rhs[j];
        const double r1 = Depth > 1 ? rhs[n + j] : 0.0;
        const double r2 = Depth > 2 ? rhs[2 * n + j] : 0.0;
        const double r3 = Depth > 3 ? rhs[3 * n + j] : 0.0;
        double *column = dst + j * stride;
        // In a diagonal tile the first row follows the column, so the strict upper triangle is
        // neither read nor written here. With i0 = 0, iEnd = 32 and j = 5, rows 5 to 31 are
        // updated: 13 pairs, then row 31 alone.
        Index i = std::max(i0, j);
        for (; i + 2 <= iEnd; i += 2) {
            DoublePair sum = r0 * loadPair(l0 + i);
            if constexpr (Depth > 1) sum += r1 * loadPair(l1 + i);
            if constexpr (Depth > 2) sum += r2 * loadPair(l2 + i);
            if constexpr (Depth > 3) sum += r3 * loadPair(l3 + i);
            // The terms are summed before dst is touched, so an entry is rounded into dst once,
            // whatever the depth.
            storePair(column + i, loadPair(column + i) - sum);
        }
        for (; i < iEnd; ++i) {
            double sum = r0 * l0[i];
            if constexpr (Depth > 1) sum += r1 * l1[i];
            if constexpr (Depth > 2) sum += r2 * l2[i];
            if constexpr (Depth > 3) sum += r3 * l3[i];
            column[i] -= sum;
        }
    }
}

// addThinProduct for exactly Depth terms.
template <int Depth>
void addThinProductFixed(double *dst, Eigen::Index dstStride, const double *lhs, Eigen::Index lhsStride,
    const double *rhs, Eigen::Index rhsStride, Eigen::Index rows, Eigen::Index cols) {
    using Eigen::Index;
    const double *l0 = lhs;
    const double *l1 = lhs + (Depth > 1 ? lhsStride : 0);
    const double *l2 = lhs + (Depth > 2 ? 2 * lhsStride : 0);
    const double *l3 = lhs + (Depth > 3 ? 3 * lhsStride : 0);
    for (Index j = 0; j < cols; ++j) {
        const double r0 = rhs[j];
        const double r1 = Depth > 1 ? rhs[rhsStride + j] : 0.0;
        const double r2 = Depth > 2 ? rhs[2 * rhsStride + j] : 0.0;
        const double r3 = Depth > 3 ? rhs[3 * rhsStride + j] : 0.0;
        double *column = dst + j * dstStride;
        Index i = 0;
        for (; i + 2 <= rows; i += 2) {
            // Starting from zero rather than from the first product matters for signed zeros: a
            // product of -0.0 becomes +0.0 here, and the scalar loop below does the same, so a
            // row's result does not depend on which loop forms it.
            DoublePair sum = {0, 0};
            sum += loadPair(l0 + i) * r0;
            if constexpr (Depth > 1) sum += loadPair(l1 + i) * r1;
            if constexpr (Depth > 2) sum += loadPair(l2 + i) * r2;
            if constexpr (Depth > 3) sum += loadPair(l3 + i) * r3;
            storePair(column + i, loadPair(column + i) + sum);
        }
        for (; i < rows; ++i) {
            double sum = 0.0;
            sum += l0[i] * r0;
            if constexpr (Depth > 1) sum += l1[i] * r1;
            if constexpr (Depth > 2) sum += l2[i] * r2;
            if constexpr (Depth > 3) sum += l3[i] * r3;
            column[i] += sum;
        }
    }
}

} // namespace

void addThinProduct(Eigen::Ref<Eigen::MatrixXd> dst, const Eigen::Ref<const Eigen::MatrixXd> &lhs,
    const Eigen::Ref<const Eigen::MatrixXd> &rhs) {
    using Eigen::Index;
    const Index depth = lhs.cols();
    // The switch below relies on this range: its default case reads four columns of both factors.
    // Unlike subtractSymmetricLowRank, a depth of 0 is not accepted.
    VELMORA_ASSERT(depth >= 1 && depth <= THIN_PRODUCT_MAX_DEPTH && rhs.cols() == depth);
    VELMORA_ASSERT(dst.rows() == lhs.rows() && dst.cols() == rhs.rows());
    const Index rows = dst.rows();
    const Index cols = dst.cols();
    if (rows == 0 || cols == 0) return;
    double *d = dst.data();
    // All three strides are passed on, so blocks of larger matrices work as destination and as
    // factors without being copied.
    const Index ds = dst.outerStride();
    const double *l = lhs.data();
    const Index ls = lhs.outerStride();
    const double *r = rhs.data();
    const Index rs = rhs.outerStride();
    switch (depth) {
    case 1: addThinProductFixed<1>(d, ds, l, ls, r, rs, rows, cols); break;
    case 2: addThinProductFixed<2>(d, ds, l, ls, r, rs, rows, cols); break;
    case 3: addThinProductFixed<3>(d, ds, l, ls, r, rs, rows, cols); break;
    default: addThinProductFixed<4>(d, ds, l, ls, r, rs, rows, cols); break;
    }
}

void subtractSymmetricLowRank(Eigen::Ref<Eigen::MatrixXd> dst, const Eigen::Ref<const Eigen::MatrixXd> &lhs,
    const Eigen::Ref<const Eigen::MatrixXd> &rhs) {
    using Eigen::Index;
    const Index n = dst.rows();
    const Index depth = lhs.cols();
    // Only shapes are checked. The symmetry of lhs rhs^T is the caller's promise: the lower
    // triangle's values win, and whatever the upper one held is overwritten. dst must not share
    // storage with the factors, which later tiles still read.
    VELMORA_ASSERT(dst.cols() == n && lhs.rows() == n && rhs.rows() == n && rhs.cols() == depth);
    VELMORA_ASSERT(depth <= LOW_RANK_MAX_DEPTH);
    // The factors' columns are read as plain arrays.
    VELMORA_ASSERT(lhs.outerStride() == n && rhs.outerStride() == n);
    double *data = dst.data();
    const Index stride = dst.outerStride();
    for (Index j0 = 0; j0 < n; j0 += TRANSPOSE_TILE) {
        const Index jEnd = std::min(j0 + TRANSPOSE_TILE, n);
        for (Index i0 = j0; i0 < n; i0 += TRANSPOSE_TILE) {
            const Index iEnd = std::min(i0 + TRANSPOSE_TILE, n);
            switch (depth) {
            // Nothing is subtracted, but the copy below still runs, so dst leaves symmetric for a
            // depth of 0 as well.
            case 0: break;
            case 1: subtractLowRankTile<1>(data, stride, lhs.data(), rhs.data(), n, i0, iEnd, j0, jEnd); break;
            case 2: subtractLowRankTile<2>(data, stride, lhs.data(), rhs.data(), n, i0, iEnd, j0, jEnd); break;
            case 3: subtractLowRankTile<3>(data, stride, lhs.data(), rhs.data(), n, i0, iEnd, j0, jEnd); break;
            default: subtractLowRankTile<4>(data, stride, lhs.data(), rhs.data(), n, i0, iEnd, j0, jEnd); break;
            }
            // This must follow the subtraction for the same tile, since it copies the finished
            // values. The upper entries it writes are not read by later tiles, which work on and
            // below the diagonal.
            for (Index j = j0; j < jEnd; ++j) {
                for (Index i = std::max(i0, j + 1); i < iEnd; ++i) data[i * stride + j] = data[j * stride + i];
            }
        }
    }
}

void multiplyColumnsByTransposed4(const double *columns, Eigen::Index n, Eigen::Index columnStride,
    const Eigen::Matrix4d &J, double *out) {
    using Eigen::Index;
    // With out on a 16-byte boundary, the parity of an entry's index in out tells whether it
    // starts an aligned unit; the choice between paired and single entries below depends on that.
    VELMORA_ASSERT(reinterpret_cast<std::uintptr_t>(out) % 16 == 0);
    const double *c0 = columns;
    const double *c1 = columns + columnStride;
    const double *c2 = columns + 2 * columnStride;
    const double *c3 = columns + 3 * columnStride;
    for (Index j = 0; j < 4; ++j) {
        // Column j of the result takes its weights from row j of J, because the product is with
        // J^T: out(i, j) = sum over k of columns(i, k) J(j, k).
        const double w0 = J(j, 0);
        const double w1 = J(j, 1);
        const double w2 = J(j, 2);
        const double w3 = J(j, 3);
        double *o = out + j * n;
        const auto single = [&](Index i) {
            const double a = c0[i] * w0;
            const double b = c1[i] * w1;
            const double c = c2[i] * w2;
            const double d = c3[i] * w3;
            // The grouping is deliberate: floating-point addition is not associative, so summing
            // left to right as the paired loop does could change the last bit.
            o[i] = (a + b) + (c + d);
        };
        Index i = 0;
        // A column that starts in the middle of a 16-byte unit.
        if ((j * n) % 2 != 0 && n > 0) {
            single(0);
            i = 1;
        }
        for (; i + 2 <= n; i += 2) {
            DoublePair sum = loadPair(c0 + i) * w0;
            sum += loadPair(c1 + i) * w1;
            sum += loadPair(c2 + i) * w2;
            sum += loadPair(c3 + i) * w3;
            storePair(o + i, sum);
        }
        if (i < n) single(i);
    }
}

void combineColumns(Eigen::Index rows, const double *const *sources, Eigen::Index width,
    const double *const *weights, double *const *destinations, Eigen::Index count) {
    // Six destinations become a group of four and a group of two; a count of 0 does nothing. Each
    // group rereads the same sources, which is why no destination may overlap them.
    for (Eigen::Index t = 0; t < count; t += 4) {
        switch (std::min<Eigen::Index>(4, count - t)) {
        case 1: combineFixed<1>(rows, sources, width, weights + t, destinations + t); break;
        case 2: combineFixed<2>(rows, sources, width, weights + t, destinations + t); break;
        case 3: combineFixed<3>(rows, sources, width, weights + t, destinations + t); break;
        default: combineFixed<4>(rows, sources, width, weights + t, destinations + t); break;
        }
    }
}

void findNonZeros(const Eigen::Ref<const Eigen::MatrixXd> &a, std::vector<SparseEntry> &entries) {
    using Eigen::Index;
    entries.clear();
    const Index rows = a.rows();
    const DoublePair zero = {0, 0};
    for (Index j = 0; j < a.cols(); ++j) {
        const double *column = a.col(j).data();
        Index i = 0;
        for (; i + 4 <= rows; i += 4) {
            // A lane compares unequal for a non-zero entry and for not-a-number.
            const auto first = loadPair(column + i) != zero;
            const auto second = loadPair(column + i + 2) != zero;
            // A lane that compares true has all its bits set and a false one is 0, so the OR is 0
            // exactly when all four entries are zero. Negative zero compares equal to zero and is
            // skipped too.
            if (!(first[0] | first[1] | second[0] | second[1])) continue;
            for (Index t = i; t < i + 4; ++t) {
                if (column[t] != 0.0) entries.push_back({t, j, column[t]});
            }
        }
        for (; i < rows; ++i) {
            if (column[i] != 0.0) entries.push_back({i, j, column[i]});
        }
    }
}

void mirrorLowerTriangle(Eigen::Ref<Eigen::MatrixXd> m) {
    // The lower entry is passed by value, so the source triangle cannot be changed.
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
    // Empty runs are dropped before the range check, so a caller can pass a computed length that
    // came out as zero or less without a special case.
    if (length <= 0) return;
    VELMORA_ASSERT(destination >= 0 && source >= 0 && destination + length <= n && source + length <= n);
    runs.push_back({destination, source, length});
    // This count equals the number of distinct rows written only while runs do not overlap. With
    // an overlap it could reach n although a row is in no run, and that row would then keep stale
    // scratch values.
    coveredRows += length;
}

void SelectionMatrix::apply(Eigen::VectorXd &x, Eigen::VectorXd &scratch) const {
    VELMORA_ASSERT(x.size() == n);
    scratch.resize(n);
    // The scratch buffer holds what an earlier swap left in it, so rows in no run need clearing.
    // When the runs cover all n rows, each entry is overwritten and the clearing is skipped.
    if (coveredRows < n) scratch.setZero();
    // Reading from x and writing elsewhere lets a run move values onto rows that another run still
    // has to read.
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
        // Every pair of runs is needed, because the cross blocks move as well. With n = 4 and runs
        // (0, 0, 2) and (2, 1, 1), the new P(2, 0) is the old P(1, 0), the new P(2, 2) is the old
        // P(1, 1), and row and column 3 are zero.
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
        // One 1 per covered row, at the column it copies from; uncovered rows stay zero, matching
        // what apply yields for them.
        for (Eigen::Index t = 0; t < r.length; ++t) S(r.destination + t, r.source + t) = 1.0;
    }
    return S;
}

} // namespace odometry
