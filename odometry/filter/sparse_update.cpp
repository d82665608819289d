#include "odometry/filter/sparse_update.hpp"

#include "core/util/logging.hpp"
#include "odometry/filter/ekf_variable.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace odometry {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::Vector4d;
using Eigen::VectorXd;

// Most state columns an update sequence keeps its covariance products over
// before it writes the covariance out: a product with c columns costs about
// 2 c / n of a pass over the covariance.
constexpr Index SEQUENCE_MAX_COLUMNS = 32;

} // namespace

void formSelectionProducts(const Eigen::Ref<const MatrixXd> &H, const Eigen::Ref<const MatrixXd> &R,
    const MatrixXd &covariance, const std::vector<Index> &activeColumns, std::vector<Index> &selectionColumns,
    std::vector<double> &selectionValues, MatrixMap &HP, MatrixMap &S) {
    const Index m = H.rows();
    const Index n = covariance.cols();
    // The columns of row i's non-zero entries at 2 i and 2 i + 1 (-1 for
    // none), and the entries.
    selectionColumns.assign(std::size_t(2 * m), -1);
    selectionValues.assign(std::size_t(2 * m), 0.0);
    for (const Index j : activeColumns) {
        for (Index i = 0; i < m; ++i) {
            const double h = H(i, j);
            if (h == 0.0) continue;
            VELMORA_ASSERT(h == 1.0 || h == -1.0);
            std::size_t t = std::size_t(2 * i);
            if (selectionColumns[t] >= 0) ++t;
            VELMORA_ASSERT(selectionColumns[t] < 0);
            selectionColumns[t] = j;
            selectionValues[t] = h;
        }
    }
    // Each sum starts from zero like the products' (a -0 term gives +0).
    for (Index i = 0; i < m; ++i) {
        const std::size_t t = std::size_t(2 * i);
        auto hp = HP.row(i);
        if (selectionColumns[t + 1] >= 0) {
            const auto a = covariance.row(selectionColumns[t]);
            const auto b = covariance.row(selectionColumns[t + 1]);
            const double u = selectionValues[t];
            const double v = selectionValues[t + 1];
            for (Index col = 0; col < n; ++col) hp(col) = (0.0 + u * a(col)) + v * b(col);
        } else if (selectionColumns[t] >= 0) {
            const auto a = covariance.row(selectionColumns[t]);
            const double u = selectionValues[t];
            for (Index col = 0; col < n; ++col) hp(col) = 0.0 + u * a(col);
        } else {
            hp.setZero();
        }
    }
    for (Index j = 0; j < m; ++j) {
        for (Index i = 0; i < m; ++i) {
            double sum = 0.0;
            for (std::size_t t = std::size_t(2 * j); t < std::size_t(2 * j + 2); ++t) {
                if (selectionColumns[t] >= 0) sum += HP(i, selectionColumns[t]) * selectionValues[t];
            }
            S(i, j) = R(i, j) + sum;
        }
    }
}

SparseUpdate::SparseUpdate(const EkfStateLayout &layout, double s)
    : layout(layout), n(Index(layout.size())), s(s), factorization(n) {}

// ---- One measurement ---------------------------------------------------------

void SparseUpdate::setResidual(const VectorXd &predicted, const VectorXd &observed, Index m) {
    VELMORA_ASSERT(predicted.size() == m && observed.size() == m);
    VectorMap r = residualWork.vector(m);
    r = observed - predicted;
}

void SparseUpdate::formProducts(const Eigen::Ref<const MatrixXd> &A, const FactoredJacobian *lowRank,
    MatrixXd &covariance, bool writeOutJacobian) {
    const Index m = A.rows();
    const Index k = A.cols();
    VELMORA_ASSERT(k <= n);
    if (lowRank) VELMORA_ASSERT(lowRank->pointRows.rows() == m && lowRank->pointDerivatives.cols() == k);
    if (sequence.active) {
        VELMORA_ASSERT(!lowRank);
        formSequenceProducts(A, covariance);
    } else {
        MatrixMap U = crossWork.view(n, m);
        MatrixMap S0t = innovationWork.view(m, m);
        crossProduct(A, covariance, U);
        if (lowRank) addGroupCrossProducts(*lowRank, covariance, U);
        // S0^T = U^T H^T: U^T A^T, plus U^T D_g^T B_g^T in the group's
        // columns.
        innovationProduct(A, U, S0t);
        if (lowRank) addGroupInnovationProducts(*lowRank, U, S0t);
        if (writeOutJacobian) writeJacobianOut(A, lowRank);
    }
    products.formed = true;
    products.rows = m;
    products.width = k;
    products.factoredVariance = -1.0;
}

void SparseUpdate::addGroupCrossProducts(const FactoredJacobian &lowRank, const MatrixXd &covariance, MatrixMap &U) {
    const Index k = lowRank.cols();
    for (std::size_t g = 0; g < lowRank.groups.size(); ++g) {
        const FactoredJacobian::Group &group = lowRank.groups[g];
        const auto B = lowRank.pointRows.middleRows(group.firstRow, group.rows);
        const auto D = lowRank.pointDerivatives.middleRows(3 * Index(g), 3);
        // P D_g^T combines the covariance columns where D_g is not zero (a
        // track's poses): the three rows of D_g, transposed, are the weights.
        MatrixMap Dt = groupWeightsWork.view(k, 3);
        combineSources.clear();
        for (Index j = 0; j < k; ++j) {
            // Not-a-number counts as non-zero.
            if (!(D.col(j).array() != 0.0).any()) continue;
            Dt.row(Index(combineSources.size())) = D.col(j).transpose();
            combineSources.push_back(covariance.col(j).data());
        }
        MatrixMap PD = groupWork.view(n, 3);
        combineWeights.assign({Dt.col(0).data(), Dt.col(1).data(), Dt.col(2).data()});
        combineDestinations.assign({PD.col(0).data(), PD.col(1).data(), PD.col(2).data()});
        combineColumns(n, combineSources.data(), Index(combineSources.size()), combineWeights.data(),
            combineDestinations.data(), 3);
        addThinProduct(U.middleCols(group.firstRow, group.rows), PD, B);
    }
}

void SparseUpdate::addGroupInnovationProducts(const FactoredJacobian &lowRank, const MatrixMap &U, MatrixMap &S0t) {
    const Index m = lowRank.rows();
    const Index k = lowRank.cols();
    for (std::size_t g = 0; g < lowRank.groups.size(); ++g) {
        const FactoredJacobian::Group &group = lowRank.groups[g];
        const auto B = lowRank.pointRows.middleRows(group.firstRow, group.rows);
        const auto D = lowRank.pointDerivatives.middleRows(3 * Index(g), 3);
        MatrixMap UD = groupWork.view(m, 3);
        multiplyInto(UD, U.topRows(k).transpose(), D.transpose(), ProductMode::ASSIGN);
        addThinProduct(S0t.middleCols(group.firstRow, group.rows), UD, B);
    }
}

void SparseUpdate::writeJacobianOut(const Eigen::Ref<const MatrixXd> &A, const FactoredJacobian *lowRank) {
    MatrixMap H = jacobianWork.view(A.rows(), A.cols());
    H = A;
    if (!lowRank) return;
    for (std::size_t g = 0; g < lowRank->groups.size(); ++g) {
        const FactoredJacobian::Group &group = lowRank->groups[g];
        multiplyInto(H.middleRows(group.firstRow, group.rows),
            lowRank->pointRows.middleRows(group.firstRow, group.rows),
            lowRank->pointDerivatives.middleRows(3 * Index(g), 3), ProductMode::ADD);
    }
}

void SparseUpdate::crossProduct(const Eigen::Ref<const MatrixXd> &A, const MatrixXd &covariance, MatrixMap &U) {
    const Index m = A.rows();
    // The non-zero entries (not-a-number among them, so that it reaches the
    // result), the columns that hold them and the row counts.
    findNonZeros(A, sparseEntries);
    sparseRowStart.assign(std::size_t(m) + 1, 0);
    activeColumns.clear();
    for (const SparseEntry &entry : sparseEntries) {
        ++sparseRowStart[std::size_t(entry.row) + 1];
        if (activeColumns.empty() || activeColumns.back() != entry.column) activeColumns.push_back(entry.column);
    }
    for (Index r = 0; r < m; ++r) sparseRowStart[std::size_t(r) + 1] += sparseRowStart[std::size_t(r)];
    const Index nonZeros = sparseRowStart[std::size_t(m)];
    const Index c = Index(activeColumns.size());
    if (2 * nonZeros > m * c) {
        // Mostly filled in: U = P[:, active] A[:, active]^T as one product
        // (P is symmetric, so its active columns are the rows H touches).
        MatrixMap Ac = gatheredJacobianWork.view(m, c);
        MatrixMap Pc = gatheredCovarianceWork.view(n, c);
        for (Index j = 0; j < c; ++j) {
            Ac.col(j) = A.col(activeColumns[std::size_t(j)]);
            Pc.col(j) = covariance.col(activeColumns[std::size_t(j)]);
        }
        multiplyInto(U, Pc, Ac.transpose(), ProductMode::ASSIGN);
        products.denseDirect = true;
        return;
    }
    products.denseDirect = false;
    indexSparseRows(m);
    // Column r of U = P A^T is the combination of P's columns that row r of
    // A names.
    combineSparseRows(
        n, [this, &covariance](Index p) { return covariance.col(activeColumns[std::size_t(p)]).data(); }, U);
}

void SparseUpdate::indexSparseRows(Index m) {
    const Index nonZeros = sparseRowStart[std::size_t(m)];
    sparseColumns.resize(std::size_t(nonZeros));
    sparseValues.resize(std::size_t(nonZeros));
    sparseCursor.assign(sparseRowStart.begin(), sparseRowStart.end() - 1);
    // Entries come column by column, so each row's columns come out in order.
    Index p = -1;
    for (const SparseEntry &entry : sparseEntries) {
        if (p < 0 || activeColumns[std::size_t(p)] != entry.column) ++p;
        const std::size_t e = std::size_t(sparseCursor[std::size_t(entry.row)]++);
        sparseColumns[e] = p;
        sparseValues[e] = entry.value;
    }
    sparseBlockStart.clear();
    for (Index r = 0; r < m; ++r) {
        const std::size_t begin = std::size_t(sparseRowStart[std::size_t(r)]);
        const std::size_t end = std::size_t(sparseRowStart[std::size_t(r) + 1]);
        if (r > 0) {
            const std::size_t before = std::size_t(sparseRowStart[std::size_t(r) - 1]);
            const auto columns = sparseColumns.begin();
            if (end - begin == begin - before &&
                std::equal(columns + std::ptrdiff_t(before), columns + std::ptrdiff_t(begin),
                    columns + std::ptrdiff_t(begin))) {
                continue;
            }
        }
        sparseBlockStart.push_back(r);
    }
    sparseBlockStart.push_back(m);
}

template <typename SourceColumn>
void SparseUpdate::combineSparseRows(Index rows, SourceColumn sourceColumn, MatrixMap &destination) {
    for (std::size_t b = 0; b + 1 < sparseBlockStart.size(); ++b) {
        const Index first = sparseBlockStart[b];
        const Index count = sparseBlockStart[b + 1] - first;
        const Index begin = sparseRowStart[std::size_t(first)];
        const Index width = sparseRowStart[std::size_t(first) + 1] - begin;
        combineSources.clear();
        for (Index q = 0; q < width; ++q) combineSources.push_back(sourceColumn(sparseColumns[std::size_t(begin + q)]));
        combineWeights.clear();
        combineDestinations.clear();
        for (Index t = 0; t < count; ++t) {
            // A row without non-zeros (width 0) points one past its values,
            // possibly into an empty list: an address, never read.
            combineWeights.push_back(sparseValues.data() + sparseRowStart[std::size_t(first + t)]);
            combineDestinations.push_back(destination.col(first + t).data());
        }
        combineColumns(rows, combineSources.data(), width, combineWeights.data(), combineDestinations.data(), count);
    }
}

void SparseUpdate::innovationProduct(const Eigen::Ref<const MatrixXd> &A, const MatrixMap &U, MatrixMap &S0t) {
    const Index m = A.rows();
    const Index c = Index(activeColumns.size());
    // U's rows at A's non-zero columns, transposed: m x c.
    MatrixMap Ut = rowsWork.view(m, c);
    for (Index p = 0; p < c; ++p) Ut.col(p) = U.row(activeColumns[std::size_t(p)]).transpose();
    if (products.denseDirect) {
        // A's active columns are still gathered.
        const MatrixMap Ac = gatheredJacobianWork.view(m, c);
        multiplyInto(S0t, Ut, Ac.transpose(), ProductMode::ASSIGN);
        return;
    }
    // Column r of U^T A^T combines the columns of Ut that row r of A names.
    combineSparseRows(m, [&Ut](Index p) { return Ut.col(p).data(); }, S0t);
}

void SparseUpdate::factorInnovation(double variance) {
    const Index m = products.rows;
    MatrixMap S = noisyInnovationWork.view(m, m);
    S = innovationWork.view(m, m).transpose();
    S.diagonal().array() += variance * s;
    factorization.compute(S);
    products.factoredVariance = variance;
}

double SparseUpdate::normalizedInnovationSquared() {
    const Index m = products.rows;
    if (m == 0) return 0.0;
    const VectorMap r = residualWork.vector(m);
    VectorMap solved = vectorWork.vector(m);
    solved = factorization.solve(r);
    // S holds s times the physical innovation covariance.
    return s * r.dot(solved);
}

void SparseUpdate::apply(VectorXd &state, MatrixXd &covariance) {
    if (sequence.active) {
        applySequenceProducts(state);
    } else {
        applyWrittenOut(state, covariance);
    }
    products.formed = false;
}

void SparseUpdate::applyWrittenOut(VectorXd &state, MatrixXd &covariance) {
    const Index m = products.rows;
    const VectorMap r = residualWork.vector(m);
    const MatrixMap U = crossWork.view(n, m);
    MatrixMap X = solvedWork.view(n, m);
    MatrixMap Y = scaledWork.view(n, m);
    VectorMap y = vectorWork.vector(m);
    // T applied to the columns of U and to r: the transpositions, in order,
    // turned into one permutation of the copy.
    const auto &transpositions = factorization.transpositionsP();
    pivotOrder.resize(std::size_t(m));
    for (Index i = 0; i < m; ++i) pivotOrder[std::size_t(i)] = i;
    for (Index i = 0; i < m; ++i) {
        std::swap(pivotOrder[std::size_t(i)], pivotOrder[std::size_t(transpositions.coeff(i))]);
    }
    for (Index i = 0; i < m; ++i) {
        X.col(i) = U.col(pivotOrder[std::size_t(i)]);
        y(i) = r(pivotOrder[std::size_t(i)]);
    }
    // X <- X L^-T, in row tiles whose packed blocks stay on the stack.
    const Index span = std::max<Index>(8, PRODUCT_TILE_BYTES / Index(sizeof(double) * std::max<Index>(m, 1)));
    for (Index i0 = 0; i0 < n; i0 += span) {
        factorization.matrixU().solveInPlace<Eigen::OnTheRight>(X.middleRows(i0, std::min<Index>(span, n - i0)));
    }
    factorization.matrixL().solveInPlace(y);
    // D^-1 with zero pivots left out, as the factorisation's own solve does.
    const auto D = factorization.vectorD();
    const double tolerance = std::numeric_limits<double>::min();
    for (Index i = 0; i < m; ++i) {
        if (std::abs(D(i)) > tolerance) {
            // One division per pivot, not per entry.
            Y.col(i) = X.col(i) * (1.0 / D(i));
        } else {
            Y.col(i).setZero();
        }
    }
    state.noalias() += Y * y;
    if (m <= LOW_RANK_MAX_DEPTH) {
        subtractSymmetricLowRank(covariance, Y, X);
    } else {
        multiplyIntoLowerTriangle(covariance, Y, X.transpose(), ProductMode::SUBTRACT);
        mirrorLowerTriangle(covariance);
    }
}

// ---- Update sequences --------------------------------------------------------

void SparseUpdate::beginSequence() {
    VELMORA_ASSERT(!sequence.active);
    if (sequence.starts.empty()) {
        sequence.starts.push_back(layout.index(EkfVariable::ORI));
        for (int i = 0; i < int(layout.trailLength()); ++i) sequence.starts.push_back(layout.trailOrientationIndex(i));
        sequence.blockOf.assign(std::size_t(n), -1);
        for (std::size_t b = 0; b < sequence.starts.size(); ++b) {
            for (Index t = 0; t < 4; ++t) sequence.blockOf[std::size_t(sequence.starts[b] + t)] = int(b);
        }
        sequence.factors.assign(sequence.starts.size(), Eigen::Matrix4d::Identity());
        sequence.changed.assign(sequence.starts.size(), false);
        sequence.placeOf.assign(std::size_t(n), -1);
        sequence.columns.reserve(std::size_t(SEQUENCE_MAX_COLUMNS));
        sequence.weights = MatrixXd::Zero(SEQUENCE_MAX_COLUMNS, SEQUENCE_MAX_COLUMNS);
    }
    products.formed = false;
    sequence.active = true;
}

void SparseUpdate::endSequence(MatrixXd &covariance) {
    if (!sequence.active) return;
    foldSequenceColumns(covariance);
    settleOrientationFactors(covariance);
    sequence.active = false;
    products.formed = false;
}

void SparseUpdate::addNormalization(Index start, const Vector4d &u, double q2) {
    // J F, written as (F - u (u^T F)) / |q|.
    const std::size_t b = std::size_t(sequence.blockOf[std::size_t(start)]);
    Eigen::Matrix4d &F = sequence.factors[b];
    const Eigen::RowVector4d uF = u.transpose() * F;
    F = (F - u * uF) / std::sqrt(q2);
    sequence.changed[b] = true;
}

void SparseUpdate::formSequenceProducts(const Eigen::Ref<const MatrixXd> &A, MatrixXd &covariance) {
    const Index m = A.rows();
    addSequenceColumns(A, covariance);
    const Index touched = Index(activeColumns.size());
    const Index c = Index(sequence.columns.size());
    const MatrixMap a = sequenceJacobianRows(A);
    formSequenceWeights(a, covariance);
    const MatrixMap g = sequenceGainWork.view(c, m);
    MatrixMap V = crossWork.view(n, m);
    combineSources.clear();
    for (Index p = 0; p < c; ++p) combineSources.push_back(covariance.col(sequence.columns[std::size_t(p)]).data());
    combineWeights.clear();
    combineDestinations.clear();
    for (Index r = 0; r < m; ++r) {
        combineWeights.push_back(g.col(r).data());
        combineDestinations.push_back(V.col(r).data());
    }
    combineColumns(n, combineSources.data(), c, combineWeights.data(), combineDestinations.data(), m);
    // S0^T = V^T a over the rows I.
    MatrixMap Vt = rowsWork.view(m, touched);
    for (Index p = 0; p < touched; ++p) Vt.col(p) = V.row(activeColumns[std::size_t(p)]).transpose();
    MatrixMap S0t = innovationWork.view(m, m);
    multiplyInto(S0t, Vt, a, ProductMode::ASSIGN);
}

void SparseUpdate::addSequenceColumns(const Eigen::Ref<const MatrixXd> &A, MatrixXd &covariance) {
    const Index k = A.cols();
    // The rows I of a = F^T A^T that can be non-zero: A's non-zero columns
    // (not-a-number counts as non-zero), each orientation block whole, since
    // F mixes within a block. They stay in increasing order.
    activeColumns.clear();
    Index added = 0;
    for (Index j = 0; j < k; ++j) {
        if (!(A.col(j).array() != 0.0).any()) continue;
        const int b = sequence.blockOf[std::size_t(j)];
        const Index first = b < 0 ? j : sequence.starts[std::size_t(b)];
        const Index last = b < 0 ? j : first + 3;
        for (Index t = first; t <= last; ++t) {
            activeColumns.push_back(t);
            if (sequence.placeOf[std::size_t(t)] < 0) ++added;
        }
        j = last;
    }
    // Past the cap the products with P0_C would cost more than a pass over
    // the covariance: Q is written out and becomes the new P0. A single
    // measurement wider than the cap gets room of its own.
    if (Index(sequence.columns.size()) + added > SEQUENCE_MAX_COLUMNS) {
        foldSequenceColumns(covariance);
        const Index wide = Index(activeColumns.size());
        if (wide > sequence.weights.rows()) sequence.weights.resize(wide, wide);
    }
    for (Index t : activeColumns) {
        if (sequence.placeOf[std::size_t(t)] >= 0) continue;
        const Index place = Index(sequence.columns.size());
        sequence.placeOf[std::size_t(t)] = place;
        sequence.columns.push_back(t);
        sequence.weights.row(place).head(place + 1).setZero();
        sequence.weights.col(place).head(place + 1).setZero();
    }
}

MatrixMap SparseUpdate::sequenceJacobianRows(const Eigen::Ref<const MatrixXd> &A) {
    const Index m = A.rows();
    const Index k = A.cols();
    const Index touched = Index(activeColumns.size());
    // a at the rows I (I x m); a block's columns past A's width are zero.
    MatrixMap a = gatheredJacobianWork.view(touched, m);
    for (Index p = 0; p < touched; ++p) {
        const Index j = activeColumns[std::size_t(p)];
        if (j < k) {
            a.row(p) = A.col(j).transpose();
        } else {
            a.row(p).setZero();
        }
    }
    for (Index p = 0; p < touched;) {
        const int b = sequence.blockOf[std::size_t(activeColumns[std::size_t(p)])];
        if (b < 0) {
            ++p;
            continue;
        }
        if (sequence.changed[std::size_t(b)]) {
            const Eigen::Matrix4d Ft = sequence.factors[std::size_t(b)].transpose();
            for (Index r = 0; r < m; ++r) {
                const Vector4d v = a.block<4, 1>(p, r);
                a.block<4, 1>(p, r) = Ft * v;
            }
        }
        p += 4;
    }
    return a;
}

void SparseUpdate::formSequenceWeights(const MatrixMap &a, const MatrixXd &covariance) {
    const Index m = a.cols();
    const Index touched = a.rows();
    const Index c = Index(sequence.columns.size());
    // V = Q a = P0_C (a_C - M P0[C, C] a_C) = P0_C g, a_C being a at the
    // places of C (zero outside I).
    MatrixMap g = sequenceGainWork.view(c, m);
    g.setZero();
    for (Index p = 0; p < touched; ++p) {
        g.row(sequence.placeOf[std::size_t(activeColumns[std::size_t(p)])]) = a.row(p);
    }
    if (c > 0) {
        MatrixMap corner = sequenceCornerWork.view(c, c);
        for (Index q = 0; q < c; ++q) {
            for (Index p = 0; p < c; ++p) {
                corner(p, q) = covariance(sequence.columns[std::size_t(p)], sequence.columns[std::size_t(q)]);
            }
        }
        MatrixMap t = sequenceSolvedWork.view(c, m);
        t.noalias() = corner * g;
        g.noalias() -= sequence.weights.topLeftCorner(c, c) * t;
    }
}

void SparseUpdate::applySequenceProducts(VectorXd &state) {
    const Index m = products.rows;
    const Index c = Index(sequence.columns.size());
    const MatrixMap V = crossWork.view(n, m);
    const VectorMap r = residualWork.vector(m);
    // The factorisation's solve leaves zero pivots out, as the written-out
    // apply does.
    VectorMap solved = vectorWork.vector(m);
    solved = factorization.solve(r);
    VectorMap step = sequenceStepWork.vector(n);
    step.noalias() = V * solved;
    applyOrientationFactors(step);
    state += step;
    // Q - V S^-1 V^T = P0 - P0_C (M + g S^-1 g^T) P0_C^T.
    const MatrixMap g = sequenceGainWork.view(c, m);
    MatrixMap h = sequenceSolvedWork.view(m, c);
    h = factorization.solve(g.transpose());
    sequence.weights.topLeftCorner(c, c).noalias() += g * h;
}

void SparseUpdate::applyOrientationFactors(VectorMap &v) const {
    for (std::size_t b = 0; b < sequence.starts.size(); ++b) {
        if (!sequence.changed[b]) continue;
        const Vector4d part = v.segment<4>(sequence.starts[b]);
        v.segment<4>(sequence.starts[b]) = sequence.factors[b] * part;
    }
}

void SparseUpdate::foldSequenceColumns(MatrixXd &covariance) {
    const Index c = Index(sequence.columns.size());
    if (c == 0) return;
    // P0_C copied out (the product writes the covariance), and P0_C M.
    MatrixMap B = gatheredCovarianceWork.view(n, c);
    for (Index p = 0; p < c; ++p) B.col(p) = covariance.col(sequence.columns[std::size_t(p)]);
    MatrixMap BM = sequenceCornerWork.view(n, c);
    multiplyInto(BM, B, sequence.weights.topLeftCorner(c, c), ProductMode::ASSIGN);
    if (c <= LOW_RANK_MAX_DEPTH) {
        subtractSymmetricLowRank(covariance, BM, B);
    } else {
        multiplyIntoLowerTriangle(covariance, BM, B.transpose(), ProductMode::SUBTRACT);
        mirrorLowerTriangle(covariance);
    }
    for (Index t : sequence.columns) sequence.placeOf[std::size_t(t)] = -1;
    sequence.columns.clear();
}

void SparseUpdate::settleOrientationFactors(MatrixXd &covariance) {
    // P F^T: each changed block's columns combined by F's rows.
    bool any = false;
    MatrixMap C = normalizationWork.view(n, 4);
    for (std::size_t b = 0; b < sequence.starts.size(); ++b) {
        if (!sequence.changed[b]) continue;
        any = true;
        const Index start = sequence.starts[b];
        // Column t of F^T is row t of F: the weights of result column t.
        const Eigen::Matrix4d Ft = sequence.factors[b].transpose();
        combineSources.clear();
        combineWeights.clear();
        combineDestinations.clear();
        for (Index t = 0; t < 4; ++t) {
            combineSources.push_back(covariance.col(start + t).data());
            combineWeights.push_back(Ft.col(t).data());
            combineDestinations.push_back(C.col(t).data());
        }
        combineColumns(n, combineSources.data(), 4, combineWeights.data(), combineDestinations.data(), 4);
        covariance.middleCols<4>(start) = C;
    }
    if (any) {
        // F (P F^T), in the lower triangle: per column, the blocks that
        // reach the diagonal or below; then mirrored for exact symmetry.
        for (Index j = 0; j < n; ++j) {
            for (std::size_t b = 0; b < sequence.starts.size(); ++b) {
                const Index start = sequence.starts[b];
                if (!sequence.changed[b] || start + 3 < j) continue;
                const Vector4d part = covariance.block<4, 1>(start, j);
                covariance.block<4, 1>(start, j) = sequence.factors[b] * part;
            }
        }
        mirrorLowerTriangle(covariance);
    }
    std::fill(sequence.factors.begin(), sequence.factors.end(), Eigen::Matrix4d::Identity());
    std::fill(sequence.changed.begin(), sequence.changed.end(), false);
}

} // namespace odometry
