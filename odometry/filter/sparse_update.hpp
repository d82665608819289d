#ifndef VELMORA_ODOMETRY_FILTER_SPARSE_UPDATE_HPP
#define VELMORA_ODOMETRY_FILTER_SPARSE_UPDATE_HPP

// The products of a measurement with the filter's covariance, and the update
// from them, at the cost of the state columns the measurement touches: the
// work behind the filter's visual update (odometry/filter/ekf.hpp), kept here
// so that the filter itself is its state, covariance, propagation and one
// generic update.
//
//  - U = P H^T and S0 = H P H^T of H = A + the low-rank groups of a factored
//    Jacobian (odometry/filter/factored_jacobian.hpp): a row of A combines a
//    few covariance columns, a group costs three.
//  - The update from them: with S = S0 + noise factorised as T^T L D L^T T
//    (T the pivoting) and X = U T^T L^-T, the state gains X D^-1 L^-1 T r and
//    the covariance loses X D^-1 X^T, one triangular solve and one symmetric
//    product of the measurement's rank.
//  - Update sequences: while a run of small measurements is applied, the
//    covariance is held as F (P0 - P0_C M P0_C^T) F^T (P0 the covariance at
//    the start, C the columns the Jacobians touched, M small and symmetric, F
//    the orientations' renormalisations) and written out once at the end.
//  - The products of a Jacobian that only selects state entries (or the
//    differences of two), gathered instead of multiplied.
//
// The state and covariance are the filter's, handed to each call. Work
// storage only grows: once it has reached a shape, nothing allocates.

#include "odometry/filter/ekf_linear_algebra.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/filter/factored_jacobian.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <vector>

namespace odometry {

// HP = H P[0..k-1, :] and S = R + HP[:, 0..k-1] H^T for an m x k Jacobian
// whose rows each hold at most two non-zero entries, +1 or -1 (a selection
// of state entries, or the difference of two; fatal otherwise), with
// activeColumns its non-zero columns in increasing order. A row of HP is the
// signed sum of at most two covariance rows and an entry of H P H^T that of
// at most two entries of HP, gathered instead of multiplied. A sum of at
// most two exact terms does not depend on their order, so with a finite
// covariance S and HP are the products' to the bit. selectionColumns and
// selectionValues are work storage.
void formSelectionProducts(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::MatrixXd> &R,
    const Eigen::MatrixXd &covariance, const std::vector<Eigen::Index> &activeColumns,
    std::vector<Eigen::Index> &selectionColumns, std::vector<double> &selectionValues, MatrixMap &HP, MatrixMap &S);

class SparseUpdate {
public:
    // s is the filter's covariance scale (covarianceScale^2): the covariance
    // and S are held multiplied by it, the noise variances are physical.
    SparseUpdate(const EkfStateLayout &layout, double s);

    // ---- One measurement ------------------------------------------------

    // r = observed - predicted (m entries each; fatal otherwise).
    void setResidual(const Eigen::VectorXd &predicted, const Eigen::VectorXd &observed, Eigen::Index m);
    VectorMap residual(Eigen::Index m) { return residualWork.vector(m); }

    // U = P H^T and S0 = H P H^T of H = A + the groups of lowRank (none when
    // null); with writeOutJacobian also H written out (the Joseph form needs
    // it). Inside a sequence, the sequence's own products of A (a factored
    // Jacobian's groups read whole covariance columns, which a sequence does
    // not keep: fatal). A fold of the sequence's columns changes the
    // covariance, hence not const.
    void formProducts(const Eigen::Ref<const Eigen::MatrixXd> &A, const FactoredJacobian *lowRank,
        Eigen::MatrixXd &covariance, bool writeOutJacobian);
    // The products describe the covariance as it is.
    bool formed() const { return products.formed; }
    // Ends the products; the covariance or the shared factorisation changed.
    void forget() { products.formed = false; }
    Eigen::Index rows() const { return products.rows; }
    // H written out, rows() x the Jacobian's width (with writeOutJacobian).
    MatrixMap writtenOutJacobian() { return jacobianWork.view(products.rows, products.width); }

    // The factorisation <- S0 + variance s I (variance physical).
    void factorInnovation(double variance);
    // Noise variance of the factorisation; negative for none.
    double factoredVariance() const { return products.factoredVariance; }
    // s r^T S^-1 r with the factorisation: the normalized innovation squared
    // in physical units.
    double normalizedInnovationSquared();

    // The standard-form update from the products and the factorisation; ends
    // the products. Inside a sequence the covariance stays unwritten. The
    // orientations are not renormalised.
    void apply(Eigen::VectorXd &state, Eigen::MatrixXd &covariance);

    // ---- Update sequences -------------------------------------------------

    bool sequenceActive() const { return sequence.active; }
    // Fatal inside a sequence.
    void beginSequence();
    // The covariance written out, exactly symmetric; nothing without a
    // sequence.
    void endSequence(Eigen::MatrixXd &covariance);
    // The renormalisation of the quaternion at state index start (u the
    // quaternion before, divided by its length, q2 its squared length) with
    // Jacobian J = (I - u u^T) / |q|, gathered into F: J F.
    void addNormalization(Eigen::Index start, const Eigen::Vector4d &u, double q2);

private:
    using Index = Eigen::Index;

    // The A part of U, and then of S0^T = U^T H^T from the finished U:
    // column by column over A's non-zero entries, or as dense products when
    // A is mostly filled in over its non-zero columns (a Jacobian written
    // out).
    void crossProduct(const Eigen::Ref<const Eigen::MatrixXd> &A, const Eigen::MatrixXd &covariance, MatrixMap &U);
    void innovationProduct(const Eigen::Ref<const Eigen::MatrixXd> &A, const MatrixMap &U, MatrixMap &S0t);
    // A's non-zero entries row by row, and its runs of rows with equal
    // columns, for crossProduct.
    void indexSparseRows(Index m);
    // U += P D_g^T B_g^T in each group's columns.
    void addGroupCrossProducts(const FactoredJacobian &lowRank, const Eigen::MatrixXd &covariance, MatrixMap &U);
    // S0^T += U^T D_g^T B_g^T in each group's columns, from the finished U.
    void addGroupInnovationProducts(const FactoredJacobian &lowRank, const MatrixMap &U, MatrixMap &S0t);
    // H = A plus every group's B_g D_g into jacobianWork.
    void writeJacobianOut(const Eigen::Ref<const Eigen::MatrixXd> &A, const FactoredJacobian *lowRank);
    // destination.col(r) = sum over row r's entries of A of the entry times
    // sourceColumn(its position in activeColumns) (a pointer to `rows`
    // values), run by run of rows with equal columns.
    template <typename SourceColumn>
    void combineSparseRows(Index rows, SourceColumn sourceColumn, MatrixMap &destination);
    // The low-rank apply outside a sequence.
    void applyWrittenOut(Eigen::VectorXd &state, Eigen::MatrixXd &covariance);

    // The sequence's products of a written-out Jacobian A: V = Q F^T A^T
    // into the cross-product storage (in place of U, which is F V),
    // S0 = A F V, and V's weights g over the columns C (V = P0_C g).
    void formSequenceProducts(const Eigen::Ref<const Eigen::MatrixXd> &A, Eigen::MatrixXd &covariance);
    // The rows I of a = F^T A^T that can be non-zero into activeColumns, C
    // grown by them (folding first when C would pass its cap).
    void addSequenceColumns(const Eigen::Ref<const Eigen::MatrixXd> &A, Eigen::MatrixXd &covariance);
    // a at the rows I, F^T applied (I x m).
    MatrixMap sequenceJacobianRows(const Eigen::Ref<const Eigen::MatrixXd> &A);
    // g = a_C - M P0[C, C] a_C, a_C being a at the places of C.
    void formSequenceWeights(const MatrixMap &a, const Eigen::MatrixXd &covariance);
    // The sequence's apply from those products: x += F V S^-1 r and
    // M += g S^-1 g^T.
    void applySequenceProducts(Eigen::VectorXd &state);
    // v <- F v.
    void applyOrientationFactors(VectorMap &v) const;
    // The covariance <- Q = P0 - P0_C M P0_C^T, exactly symmetric; C empty.
    void foldSequenceColumns(Eigen::MatrixXd &covariance);
    // The covariance <- F P F^T, exactly symmetric; F back to the identity.
    void settleOrientationFactors(Eigen::MatrixXd &covariance);

    const EkfStateLayout layout;
    const Index n;
    const double s;

    WorkMatrix residualWork;       // observed - predicted
    WorkMatrix crossWork;          // U = P H^T, n x m
    WorkMatrix innovationWork;     // S0 = H P H^T, m x m, without noise, formed as U^T H^T
    WorkMatrix noisyInnovationWork; // S0 + noise, factorised
    WorkMatrix rowsWork;           // rows of U at A's non-zero columns, transposed
    WorkMatrix solvedWork;         // X = U T^T L^-T, n x m
    WorkMatrix scaledWork;         // X D^-1
    WorkMatrix groupWork;          // P D_g^T (n x 3), then U^T D_g^T (m x 3)
    WorkMatrix groupWeightsWork;   // D_g's non-zero columns, transposed
    WorkMatrix jacobianWork;       // H written out, for the Joseph form
    WorkMatrix vectorWork;         // L^-1 T r; S^-1 r
    WorkMatrix gatheredJacobianWork;   // A's non-zero columns; a at the rows I
    WorkMatrix gatheredCovarianceWork; // P at A's non-zero columns; P0_C
    WorkMatrix normalizationWork;  // columns of P through the orientation factors
    // A's non-zero entries as found, column by column; then row by row in
    // sparseColumns and sparseValues: row r holds entries sparseRowStart[r]
    // .. sparseRowStart[r + 1] - 1, their columns as positions in
    // activeColumns.
    std::vector<SparseEntry> sparseEntries;
    std::vector<Index> sparseRowStart;
    std::vector<Index> sparseCursor;
    std::vector<Index> sparseColumns;
    std::vector<double> sparseValues;
    // Runs of consecutive rows of A with the same non-zero columns (the rows
    // of one observation, of one pose seen by two cameras): row
    // sparseBlockStart[b] starts run b.
    std::vector<Index> sparseBlockStart;
    // A's non-zero columns; in a sequence, the rows I.
    std::vector<Index> activeColumns;
    // Column and weight pointers handed to combineColumns.
    std::vector<const double *> combineSources;
    std::vector<const double *> combineWeights;
    std::vector<double *> combineDestinations;
    // The factorisation's pivoting as one permutation.
    std::vector<Index> pivotOrder;
    // Factorisation of S0 + noise.
    Eigen::LDLT<Eigen::MatrixXd> factorization;
    struct {
        // U, S0 and the residual describe the current covariance.
        bool formed = false;
        Index rows = 0;
        Index width = 0;
        // Noise variance (unscaled) whose S0 + variance s I factorization
        // holds; negative for none.
        double factoredVariance = -1.0;
        // A's products were formed densely (crossProduct).
        bool denseDirect = false;
    } products;
    // An update sequence: the covariance is F Q F^T with
    //   Q = P0 - P0_C M P0_C^T,
    // P0 the covariance at the start (or at the last fold), held unchanged
    // in the filter's covariance; P0_C its columns C, those the sequence's
    // Jacobians have touched; M symmetric c x c; F block-diagonal, the
    // identity but for a 4 x 4 block at each orientation. Every Kalman update
    // whose Jacobian touches only columns C keeps this form (its gain lies in
    // the span of P0_C), so an update costs products with c columns, not a
    // pass over the covariance.
    struct {
        bool active = false;
        // Block b starts at state index starts[b]: ORI, then the trail's.
        std::vector<Index> starts;
        // Block of each state entry, -1 outside orientations.
        std::vector<int> blockOf;
        std::vector<Eigen::Matrix4d> factors;
        // factors[b] differs from the identity.
        std::vector<bool> changed;
        // C in the order the columns came, and each state entry's place in
        // it (-1 for none).
        std::vector<Index> columns;
        std::vector<Index> placeOf;
        // M in its top-left c x c corner.
        Eigen::MatrixXd weights;
    } sequence;
    WorkMatrix sequenceStepWork;   // F V S^-1 r, the state's step
    WorkMatrix sequenceGainWork;   // g, c x m: V = P0_C g
    WorkMatrix sequenceSolvedWork; // S^-1 g^T, m x c
    WorkMatrix sequenceCornerWork; // P0 at C x C, then P0_C M
};

} // namespace odometry

#endif
