/*
 * Linearises the reprojection of one track over the camera trail and can then remove the track's
 * point from the result. The Jacobian is kept factored: a direct part for what each observation
 * depends on itself, and a product of point rows and point derivatives for what reaches it through
 * the point. Marginalisation works on that same product, replacing the point derivatives and
 * adjusting the observations to match.
 */
#include "odometry/visual/visual_jacobian.hpp"

#include "core/util/logging.hpp"
#include "odometry/filter/ekf_state_layout.hpp"

#include <Eigen/Cholesky>

#include <algorithm>

namespace odometry {
namespace {

using Matrix23 = Eigen::Matrix<double, 2, 3>;

// Window entry 0 is the current pose and gives -1; entry 3 gives trail index 2. The range is
// checked on the 64-bit value, before the narrowing cast.
int trailIndexOf(const EkfStateLayout &layout, std::int64_t entry) {
    if (entry < 0 || entry > layout.trailLength()) util::throwInvalidSubscript();
    return static_cast<int>(entry) - 1;
}

} // namespace

// Fills two rows per observation. On a depth status the loop stops early, leaving H and predicted
// partly filled, so callers must use them only on success.
VisualJacobianStatus visualJacobian(const VisualJacobianInput &input, FactoredJacobian &H, Eigen::VectorXd &predicted,
    const EkfStateLayout &layout) {
    const std::vector<CameraPoseRecord> &records = input.records;
    const std::vector<ObservationPair> &pairs = input.pairs;
    const TriangulationResult &point = input.point;
    const std::size_t n = records.size();
    // Empty derivatives mean that the point does not depend on the trail poses through
    // triangulation.
    const bool chained = !point.positionDerivatives.empty();
    if (pairs.size() != n) util::throwInvalidSubscript();
    if (chained && (point.positionDerivatives.size() != n || point.orientationDerivatives.size() != n)) {
        util::throwInvalidSubscript();
    }
    if (input.timeShift && input.velocities.size() < n) util::throwInvalidSubscript();
    const int timeShiftColumn = layout.index(EkfVariable::SFT);
    VELMORA_ASSERT(!input.timeShift || timeShiftColumn >= 0);

    Eigen::Index width = input.stateSize;
    // Compact width ends at the last column in use. A pose with its position at column 20 and its
    // orientation at 23 needs max(23, 27) = 27 columns.
    if (input.compact) {
        width = 0;
        for (const ObservationPair &pair : pairs) {
            const int trail = trailIndexOf(layout, pair.frame);
            width = std::max<Eigen::Index>(
                width, std::max(layout.trailPositionIndex(trail) + 3, layout.trailOrientationIndex(trail) + 4));
        }
        if (input.extraVectorIndex >= 1) width = std::max<Eigen::Index>(width, input.extraVectorIndex + 3);
        if (input.timeShift) width = std::max<Eigen::Index>(width, timeShiftColumn + 1);
    }
    const Eigen::Index rows = 2 * static_cast<Eigen::Index>(n);
    H.reset(rows, width);
    predicted.resize(rows);
    predicted.setZero();
    // The point's own derivatives (the trail poses it was triangulated from,
    // the time shift) reach every row through dh/dX: one low-rank group.
    const bool throughPoint = chained || input.timeShift;
    if (throughPoint) H.addGroup(0, rows);

    const Eigen::Vector3d &X = point.point;
    for (std::size_t k = 0; k < n; ++k) {
        const CameraPoseRecord &record = records[k];
        const Eigen::Matrix3d &M = record.worldToCamera;
        const Eigen::Vector3d d = X - record.cameraCentre;
        const Eigen::Vector3d P = M * d;
        // Tested before the division below; a point at or behind the camera plane has no usable
        // projection.
        if (P.z() == 0) return VISUAL_JACOBIAN_ZERO_DEPTH;
        if (P.z() < 0) return VISUAL_JACOBIAN_NEGATIVE_DEPTH;
        const double iz = 1.0 / P.z();
        const Eigen::Index row = 2 * static_cast<Eigen::Index>(k);
        predicted.segment<2>(row) << P.x() * iz, P.y() * iz;
        Matrix23 J;
        // Derivative of (x/z, y/z). For P = (1, 2, 4) the prediction is (0.25, 0.5) and the rows
        // are (0.25, 0, -0.0625) and (0, 0.25, -0.125).
        J << iz, 0, -P.x() * iz * iz, 0, iz, -P.y() * iz * iz;
        const Matrix23 JM = J * M;

        const int trail = trailIndexOf(layout, pairs[k].frame);
        const int positionColumn = layout.trailPositionIndex(trail);
        const int orientationColumn = layout.trailOrientationIndex(trail);
        // Negative because moving the camera centre shifts the point the opposite way in d.
        H.direct.block<2, 3>(row, positionColumn) -= JM;
        for (int j = 0; j < 4; ++j) {
            const Eigen::Matrix3d &dM = record.worldToCameraDerivatives[j];
            // The first term turns the view direction. The second arises because the camera sits
            // off the IMU: its centre is p - M^T t, with t the IMU-to-camera translation, so it
            // moves when the orientation changes.
            H.direct.block<2, 1>(row, orientationColumn + j) +=
                J * (dM * d + M * (dM.transpose() * record.imuToCameraTranslation));
        }
        if (throughPoint) H.pointRows.middleRows<2>(row) = JM;
        if (chained) {
            // Observation k's pose moves the point of every row.
            H.pointDerivatives.block<3, 3>(0, positionColumn) += point.positionDerivatives[k];
            H.pointDerivatives.block<3, 4>(0, orientationColumn) += point.orientationDerivatives[k];
        }
        // A time shift moves the observed coordinates rather than the projection, so their rate
        // enters with the opposite sign.
        if (input.timeShift) H.direct.block<2, 1>(row, timeShiftColumn) = -input.velocities[k];
        if (input.extraVectorIndex >= 1) H.direct.block<2, 3>(row, input.extraVectorIndex) += JM;
    }
    if (input.timeShift) H.pointDerivatives.block<3, 1>(0, timeShiftColumn) = point.timeShiftDerivative;
    return VISUAL_JACOBIAN_SUCCESS;
}

// Projects out whatever a change of the point could explain, by least squares on the point rows B.
// With B picking the first three of four rows and r = (1, 2, 3, 4), the step is (1, 2, 3) and the
// remaining residual (0, 0, 0, 4).
bool marginalizeTrackPoint(FactoredJacobian &H, const Eigen::VectorXd &predicted, Eigen::VectorXd &observed) {
    if (H.groups.size() != 1) return false;
    const FactoredJacobian::Group group = H.groups.front();
    const Eigen::Index rows = group.rows;
    // The point has three unknowns, so two observations (four rows) are the fewest that leave
    // anything over.
    if (rows < 4 || predicted.size() != H.rows() || observed.size() != H.rows()) return false;
    const auto B = H.pointRows.middleRows(group.firstRow, rows);
    const Eigen::Matrix3d BtB = B.transpose() * B;
    const Eigen::LLT<Eigen::Matrix3d> llt(BtB);
    if (llt.info() != Eigen::Success) return false;
    // B^T A over the columns A fills: its rows have a few entries each.
    const auto A = H.direct.middleRows(group.firstRow, rows);
    Eigen::Matrix<double, 3, Eigen::Dynamic> BtA = B.transpose() * A;
    const Eigen::Matrix<double, 3, Eigen::Dynamic> D = -llt.solve(BtA);
    // Nothing has been written up to here, so a false return leaves H and observed as they were.
    if (!D.allFinite()) return false;
    // Overwrites the triangulation's derivatives: A + B D is now the direct part with its
    // component along B removed.
    H.pointDerivatives.topRows<3>() = D;
    const Eigen::VectorXd r = observed.segment(group.firstRow, rows) - predicted.segment(group.firstRow, rows);
    const Eigen::Vector3d pointStep = llt.solve(B.transpose() * r);
    observed.segment(group.firstRow, rows) = predicted.segment(group.firstRow, rows) + r - B * pointStep;
    return true;
}

VisualJacobianStatus visualJacobian(const VisualJacobianInput &input, Eigen::MatrixXd &H, Eigen::VectorXd &predicted,
    const EkfStateLayout &layout) {
    FactoredJacobian factored;
    const VisualJacobianStatus status = visualJacobian(input, factored, predicted, layout);
    // The dense matrix is written only on success, whereas predicted may already have changed on
    // failure.
    if (status == VISUAL_JACOBIAN_SUCCESS) factored.toDense(H);
    return status;
}

} // namespace odometry
