#ifndef VELMORA_ODOMETRY_FILTER_EKF_LINEAR_ALGEBRA_HPP
#define VELMORA_ODOMETRY_FILTER_EKF_LINEAR_ALGEBRA_HPP

// Dense kernels of the filter that do not touch the heap once their buffers
// have grown to the largest shape seen.
//
// Eigen packs the operands of a large matrix product into scratch blocks that
// it places on the stack up to EIGEN_STACK_ALLOCATION_LIMIT (128 KiB) and on
// the heap above it. With the default state of 157 entries one packed block of
// the covariance is already about 190 KiB, so a plain `A * P` allocates on
// every update. multiplyInto splits a product into tiles whose packed blocks
// stay well below the limit; the tiles are large enough that the product runs
// at full speed.

#include <Eigen/Core>

#include <algorithm>
#include <vector>

namespace odometry {

using MatrixMap = Eigen::Map<Eigen::MatrixXd>;
using VectorMap = Eigen::Map<Eigen::VectorXd>;

// Storage for a work matrix whose shape changes between calls. It only grows,
// so alternating shapes reuse one allocation. A view's contents are whatever
// the previous user left.
class WorkMatrix {
public:
    MatrixMap view(Eigen::Index rows, Eigen::Index cols) {
        const Eigen::Index size = rows * cols;
        if (storage.size() < size) storage.resize(size);
        return MatrixMap(storage.data(), rows, cols);
    }
    VectorMap vector(Eigen::Index rows) {
        if (storage.size() < rows) storage.resize(rows);
        return VectorMap(storage.data(), rows);
    }

private:
    Eigen::VectorXd storage;
};

enum class ProductMode { ASSIGN, ADD, SUBTRACT };

// Largest packed operand tile, in bytes; half of Eigen's stack limit leaves
// room for the blocking's rounding up to register multiples.
constexpr Eigen::Index PRODUCT_TILE_BYTES = 64 * 1024;

// dst = lhs * rhs, dst += lhs * rhs or dst -= lhs * rhs (by mode) without heap
// allocation. dst must not alias lhs or rhs. The operands must be plain
// matrices, maps, blocks of them or their transposes (expressions Eigen can
// pass to its kernels without evaluating them first).
template <typename Dst, typename Lhs, typename Rhs>
void multiplyInto(Dst &&dst, const Lhs &lhs, const Rhs &rhs, ProductMode mode) {
    using Eigen::Index;
    const Index rows = dst.rows();
    const Index cols = dst.cols();
    const Index depth = lhs.cols();
    if (rows == 0 || cols == 0) return;
    if (depth == 0) {
        if (mode == ProductMode::ASSIGN) dst.setZero();
        return;
    }
    const Index depthTile = std::min<Index>(depth, 256);
    const Index span = std::max<Index>(8, PRODUCT_TILE_BYTES / Index(sizeof(double) * depthTile));
    for (Index k0 = 0; k0 < depth; k0 += depthTile) {
        const Index kc = std::min(depthTile, depth - k0);
        ProductMode m = mode;
        if (k0 > 0 && mode == ProductMode::ASSIGN) m = ProductMode::ADD;
        for (Index j0 = 0; j0 < cols; j0 += span) {
            const Index nc = std::min(span, cols - j0);
            for (Index i0 = 0; i0 < rows; i0 += span) {
                const Index mc = std::min(span, rows - i0);
                auto d = dst.block(i0, j0, mc, nc);
                const auto l = lhs.block(i0, k0, mc, kc);
                const auto r = rhs.block(k0, j0, kc, nc);
                switch (m) {
                case ProductMode::ASSIGN: d.noalias() = l * r; break;
                case ProductMode::ADD: d.noalias() += l * r; break;
                case ProductMode::SUBTRACT: d.noalias() -= l * r; break;
                }
            }
        }
    }
}

// The lower triangle (diagonal included) of dst = lhs * rhs, dst += lhs * rhs
// or dst -= lhs * rhs, for a square dst; the strict upper triangle is not
// touched. About half the work of the full product when the result is known
// to be symmetric. No heap allocation, like multiplyInto.
template <typename Dst, typename Lhs, typename Rhs>
void multiplyIntoLowerTriangle(Dst &&dst, const Lhs &lhs, const Rhs &rhs, ProductMode mode) {
    using Eigen::Index;
    const Index n = dst.rows();
    const Index depth = lhs.cols();
    if (mode == ProductMode::ASSIGN) {
        dst.template triangularView<Eigen::Lower>().setZero();
        mode = ProductMode::ADD;
    }
    if (n == 0 || depth == 0) return;
    const Index depthTile = std::min<Index>(depth, 256);
    const Index span = std::max<Index>(8, PRODUCT_TILE_BYTES / Index(sizeof(double) * depthTile));
    for (Index j0 = 0; j0 < n; j0 += span) {
        const Index w = std::min(span, n - j0);
        for (Index k0 = 0; k0 < depth; k0 += depthTile) {
            const Index kc = std::min(depthTile, depth - k0);
            auto diagonal = dst.block(j0, j0, w, w).template triangularView<Eigen::Lower>();
            if (mode == ProductMode::ADD) {
                diagonal += lhs.block(j0, k0, w, kc) * rhs.block(k0, j0, kc, w);
            } else {
                diagonal -= lhs.block(j0, k0, w, kc) * rhs.block(k0, j0, kc, w);
            }
        }
        const Index below = n - j0 - w;
        if (below > 0) {
            multiplyInto(dst.block(j0 + w, j0, below, w), lhs.block(j0 + w, 0, below, depth),
                rhs.block(0, j0, depth, w), mode);
        }
    }
}

// Deepest product subtractSymmetricLowRank takes.
constexpr Eigen::Index LOW_RANK_MAX_DEPTH = 4;

// dst -= lhs rhs^T for a square dst and n x d factors lhs and rhs whose
// product is symmetric (in exact arithmetic), d at most LOW_RANK_MAX_DEPTH:
// the update of a measurement of a few rows. The lower triangle (diagonal
// included) is formed, each entry once from its d terms, in cache-sized tiles
// that are copied onto the upper triangle while they are in cache: dst is
// exactly symmetric afterwards. A general product spends most of its time
// packing operands this thin. No heap allocation.
void subtractSymmetricLowRank(Eigen::Ref<Eigen::MatrixXd> dst, const Eigen::Ref<const Eigen::MatrixXd> &lhs,
    const Eigen::Ref<const Eigen::MatrixXd> &rhs);

// Columns made of a few weighted source columns, as a row-sparse matrix times
// a dense one needs them: for t < count and i < rows,
//   destinations[t][i] = sum_q weights[t][q] sources[q][i], q < width.
// Destinations that share their sources are formed together, four at a time,
// so each source entry is read once per four destinations and the sums stay
// in registers. Destinations must not overlap the sources.
void combineColumns(Eigen::Index rows, const double *const *sources, Eigen::Index width,
    const double *const *weights, double *const *destinations, Eigen::Index count);

// out = columns J^T for an n x 4 block of columns (column-major with outer
// stride columnStride) and a 4 x 4 J: the product a quaternion's
// renormalisation applies to its covariance columns. out is n x 4,
// column-major without padding, and its storage must start on a 16-byte
// boundary (fatal otherwise). Each entry sums its four products in a fixed
// order that depends on its place in out: two entries of a column that share
// an aligned 16-byte unit are formed together, their products added one
// after the other; an entry without such a partner (first or last of a
// column, when n is odd) adds them pairwise, (a + b) + (c + d). That is the
// order the filter has always rounded these entries in, so its outputs stay
// the same to the bit; the kernel reads each source entry once for the four
// results instead of once per result.
void multiplyColumnsByTransposed4(const double *columns, Eigen::Index n, Eigen::Index columnStride,
    const Eigen::Matrix4d &J, double *out);

// Deepest product addThinProduct takes.
constexpr Eigen::Index THIN_PRODUCT_MAX_DEPTH = 4;

// dst += lhs rhs^T for n x d lhs and c x d rhs, d from 1 to
// THIN_PRODUCT_MAX_DEPTH: a track's point terms, which multiply through its
// three point coordinates. Each entry's d products are summed from zero in
// order and then added to dst, as multiplyInto rounds them, to the bit; a
// general product spends most of its time packing operands this thin. No
// heap allocation.
void addThinProduct(Eigen::Ref<Eigen::MatrixXd> dst, const Eigen::Ref<const Eigen::MatrixXd> &lhs,
    const Eigen::Ref<const Eigen::MatrixXd> &rhs);

// A non-zero entry of a matrix.
struct SparseEntry {
    Eigen::Index row;
    Eigen::Index column;
    double value;
};

// The non-zero entries of a (not-a-number counts as non-zero), column by
// column and in each column by row, into entries (emptied first). Stretches
// of zeros are skipped four entries at a time.
void findNonZeros(const Eigen::Ref<const Eigen::MatrixXd> &a, std::vector<SparseEntry> &entries);

// Copies the strict lower triangle of a square matrix onto the upper one.
void mirrorLowerTriangle(Eigen::Ref<Eigen::MatrixXd> m);

// m <- (m + m^T) / 2, exactly symmetric afterwards.
void symmetrize(Eigen::MatrixXd &m);

// A square 0/1 matrix with at most one 1 in each row, kept as runs of rows
// that copy consecutive source rows: (S x)[destination + t] = x[source + t]
// for t < length. Rows in no run are zero. The trail transitions are of this
// kind, so S x and S P S^T are block copies rather than products.
class SelectionMatrix {
public:
    explicit SelectionMatrix(Eigen::Index size = 0) : n(size) {}

    // Runs must not overlap in their destination rows.
    void addRun(Eigen::Index destination, Eigen::Index source, Eigen::Index length);

    Eigen::Index size() const { return n; }

    // x <- S x and P <- S P S^T; scratch takes the old contents and is swapped
    // with the argument, so both keep their storage between calls.
    void apply(Eigen::VectorXd &x, Eigen::VectorXd &scratch) const;
    void applyCongruence(Eigen::MatrixXd &P, Eigen::MatrixXd &scratch) const;

    Eigen::MatrixXd toDense() const;

private:
    struct Run {
        Eigen::Index destination;
        Eigen::Index source;
        Eigen::Index length;
    };
    Eigen::Index n;
    Eigen::Index coveredRows = 0;
    std::vector<Run> runs;
};

} // namespace odometry

#endif
