// Anchored inverse-depth Gauss-Newton triangulation with derivatives.
//
// The point is x = (alpha, beta, rho) in the camera of observation 0 (the
// anchor): P = (alpha, beta, 1) / rho. For observation i, with R_i = M_i M_0^T
// and b_i = M_i (c_0 - c_i),
//   h_i = R_i (alpha, beta, 1) + rho b_i      (rho times camera-i coordinates)
//   e_i = z_i - (h_x / h_z, h_y / h_z)
//   J_i = de_i/dx = -Pi(h_i) B_i,  B_i = [R_i e1, R_i e2, b_i],
//   Pi(h) = [[1/h_z, 0, -h_x/h_z^2], [0, 1/h_z, -h_y/h_z^2]],
// and each iteration steps x <- x - Delta with H Delta = g, H = sum J^T J,
// g = sum J^T e.
//
// Derivatives. Differentiating the step by a parameter theta gives
//   dx' = dx - H^-1 (dg - dH Delta),
// where dg and dH are total derivatives: through x (dx, the current column of
// the estimate derivative) and directly through the poses of observation i
// and of the anchor and, via z_i, the time shift. For one observation,
// dg - dH Delta is linear in the perturbation (dh, dB, dz) of h_i, B_i, z_i:
//   u = G dh - dB^T lambda + K (dB Delta) + J^T dz
// with lambda = Pi^T w, w = e - J Delta, K = J^T Pi and
//   G = -B^T Q - J^T Pi + J^T Q',
// Q and Q' the matrices of dh -> dPi(dh)^T w and dh -> dPi(dh) B Delta. The
// part through x (dh = B dx) is G B for every column, so it is summed over
// the observations once per iteration instead of once per column. Camera
// centres c = p - M^T t follow both the position and the orientation of
// their pose inside the iterations.

#include "odometry/visual/track_triangulation.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "core/util/rotation.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/visual/two_view_triangulation.hpp"

#include <Eigen/LU>

#include <cmath>

namespace odometry {
namespace {

using Matrix23 = Eigen::Matrix<double, 2, 3>;

// A cost below this has converged whatever its relative change: noise-free
// observations leave only rounding (about 1e-30), where the relative test is
// meaningless, while real residuals of a tenth of a pixel give costs above
// 1e-12.
constexpr double kConvergedCostFloor = 1e-20;

// Slots of one observation's nine rotations and offsets: relative to the
// anchor, then by its own orientation components, then by the anchor's.
constexpr std::size_t kViewSlots = 9;
constexpr std::size_t kOwnSlot = 1;
constexpr std::size_t kAnchorSlot = 5;

// One observation's model at an estimate.
struct ObservationModel {
    Eigen::Matrix3d B; // dh/dx
    Eigen::Vector3d h;
    Matrix23 Pi;       // d(h_x/h_z, h_y/h_z)/dh
    Matrix23 J;        // de/dx
    Eigen::Vector2d e;

    void evaluate(const Eigen::Matrix3d &R, const Eigen::Vector3d &b, const Eigen::Vector3d &x,
        const Eigen::Vector2d &z) {
        B.col(0) = R.col(0);
        B.col(1) = R.col(1);
        B.col(2) = b;
        h = R.col(0) * x(0) + R.col(1) * x(1) + R.col(2) + b * x(2);
        const double iz = 1.0 / h(2);
        const double u = h(0) * iz;
        const double v = h(1) * iz;
        Pi << iz, 0, -u * iz, 0, iz, -v * iz;
        J.noalias() = -Pi * B;
        e = z - Eigen::Vector2d(u, v);
    }
};

// The linear map of one observation's perturbations to dg - dH Delta.
struct StepRate {
    Eigen::Matrix3d G;
    Eigen::Matrix3d K;
    Eigen::Vector3d lambda;
    Eigen::Vector3d Delta;

    StepRate(const ObservationModel &m, const Eigen::Vector3d &step) : Delta(step) {
        const double iz = m.Pi(0, 0);
        const double iz2 = iz * iz;
        const double iz3 = iz2 * iz;
        const Eigen::Vector2d w = m.e - m.J * Delta;
        const Eigen::Vector3d BDelta = m.B * Delta;
        Eigen::Matrix3d Q;
        Q << 0, 0, -iz2 * w(0),
            0, 0, -iz2 * w(1),
            -iz2 * w(0), -iz2 * w(1), 2 * iz3 * (m.h(0) * w(0) + m.h(1) * w(1));
        Matrix23 Qp;
        Qp << -iz2 * BDelta(2), 0, -iz2 * BDelta(0) + 2 * m.h(0) * iz3 * BDelta(2),
            0, -iz2 * BDelta(2), -iz2 * BDelta(1) + 2 * m.h(1) * iz3 * BDelta(2);
        K.noalias() = m.J.transpose() * m.Pi;
        G.noalias() = -m.B.transpose() * Q;
        G -= K;
        G.noalias() += m.J.transpose() * Qp;
        lambda.noalias() = m.Pi.transpose() * w;
    }

    // A change dR of the relative rotation and db of the offset (dB =
    // [dR e1, dR e2, db], dh = dR a + rho db).
    Eigen::Vector3d of(const Eigen::Matrix3d &dR, const Eigen::Vector3d &db, const Eigen::Vector3d &a,
        double rho) const {
        const Eigen::Vector3d dh = dR * a + rho * db;
        const Eigen::Vector3d dBDelta = dR.col(0) * Delta(0) + dR.col(1) * Delta(1) + db * Delta(2);
        const Eigen::Vector3d dBtLambda(dR.col(0).dot(lambda), dR.col(1).dot(lambda), db.dot(lambda));
        return G * dh - dBtLambda + K * dBDelta;
    }
};

// The workspace holds two observations per window entry: the columns of the
// estimate's derivative for n observations, checked against its size.
Eigen::Index derivativeColumns(const TriangulationWorkspace &workspace, int n) {
    const Eigen::Index K = 7 * n + 1;
    VELMORA_ASSERT(K <= workspace.estimateDerivative.cols());
    VELMORA_ASSERT(kViewSlots * std::size_t(n) <= workspace.viewRotations.size());
    return K;
}

// One track's triangulation: its input, the estimate x and its derivative
// Dx (column 7 i + k: by component k of observation i's pose, position then
// orientation; the last column by the time shift).
struct GaussNewtonTrack {
    GaussNewtonTrack(TriangulationWorkspace &workspace, const TriangulationInput &input, TriangulationResult &result,
        DebugObserver *debug)
        : workspace(workspace), input(input), result(result), debug(debug),
          parameters(workspace.parameters->odometry), records(input.cameraPoses), z(input.normalizedCoordinates),
          velocities(input.normalizedVelocities), derivatives(input.computeDerivatives),
          timeShift(derivatives && input.computeTimeShiftDerivative), n(static_cast<int>(records.size())),
          K(derivativeColumns(workspace, n)), timeColumn(7 * n), anchor(records[0]),
          Dx(workspace.estimateDerivative.leftCols(K)), direct(workspace.gradientDerivative.leftCols(K)) {}

    TriangulationWorkspace &workspace;
    const TriangulationInput &input;
    TriangulationResult &result;
    DebugObserver *debug;
    const VioParameters &parameters;
    const std::vector<CameraPoseRecord> &records;
    const std::vector<Eigen::Vector2d> &z;
    const std::vector<Eigen::Vector2d> &velocities;
    const bool derivatives;
    const bool timeShift;
    const int n;
    const Eigen::Index K;
    const int timeColumn;
    const CameraPoseRecord &anchor;
    Eigen::Matrix3d M0T;
    Eigen::Vector3d x;
    Eigen::MatrixXd::ColsBlockXpr Dx;
    // Per iteration: the step's right-hand side's derivative through the
    // parameters directly.
    Eigen::MatrixXd::ColsBlockXpr direct;
};

// Initial guess: the anchor and, with a stereo listing (all first-camera
// observations, then all second-camera ones), the last first-camera
// observation; otherwise the last observation.
void initialEstimate(GaussNewtonTrack &track) {
    const int n = track.n;
    const std::vector<Eigen::Vector2d> &z = track.z;
    const std::vector<Eigen::Vector2d> &velocities = track.velocities;
    const int second = track.input.selectionResult == 1 ? n / 2 - 1 : n - 1;
    TwoViewInput twoView;
    twoView.first = &track.anchor;
    twoView.second = &track.records[static_cast<std::size_t>(second)];
    twoView.firstNormalized = &z[0];
    twoView.secondNormalized = &z[static_cast<std::size_t>(second)];
    twoView.firstVelocity = &velocities[0];
    twoView.secondVelocity = &velocities[static_cast<std::size_t>(second)];
    twoView.computeDerivatives = track.derivatives;
    twoView.computeTimeShiftDerivative = track.timeShift;
    Eigen::Matrix<double, 3, 15> twoViewJacobian;
    const Eigen::Vector3d initial = triangulateTwoView(twoView, track.derivatives ? &twoViewJacobian : nullptr);
    track.result.point = initial;
    Eigen::Matrix3d initialJacobian;
    track.x = util::pointToInverseDepth(initial, initialJacobian);
    if (track.debug) track.debug->publishIntermediatePoint(inverseDepthToWorld(track.x, track.anchor).cast<float>());

    if (track.derivatives) {
        auto &Dx = track.Dx;
        Dx.setZero();
        Dx.leftCols<7>() = initialJacobian * twoViewJacobian.leftCols<7>();
        // Added, not set: with a degenerate choice the second view is the
        // anchor and both blocks belong to the same columns.
        Dx.middleCols<7>(7 * second) += initialJacobian * twoViewJacobian.middleCols<7>(7);
        Dx.col(track.timeColumn) = initialJacobian * twoViewJacobian.col(14);
    }
}

// Each observation's geometry relative to the anchor, and with derivatives
// its changes by its own orientation (M_i, and c_i through the offset:
// d offset = dM_i^T t_i) and by the anchor's (M_0, and c_0: d offset =
// -dM_0^T t_0).
void computeViewGeometry(GaussNewtonTrack &track) {
    const CameraPoseRecord &anchor = track.anchor;
    track.M0T = anchor.worldToCamera.transpose();
    const Eigen::Matrix3d &M0T = track.M0T;
    std::vector<Eigen::Matrix3d> &rotations = track.workspace.viewRotations;
    std::vector<Eigen::Vector3d> &offsets = track.workspace.viewOffsets;
    for (int i = 0; i < track.n; ++i) {
        const CameraPoseRecord &r = track.records[static_cast<std::size_t>(i)];
        const Eigen::Matrix3d &M = r.worldToCamera;
        const Eigen::Vector3d offset = anchor.cameraCentre - r.cameraCentre;
        const std::size_t slot = kViewSlots * std::size_t(i);
        rotations[slot].noalias() = M * M0T;
        offsets[slot].noalias() = M * offset;
        if (!track.derivatives) continue;
        for (std::size_t k = 0; k < 4; ++k) {
            const Eigen::Matrix3d &dM = r.worldToCameraDerivatives[k];
            rotations[slot + kOwnSlot + k].noalias() = dM * M0T;
            offsets[slot + kOwnSlot + k] = dM * offset + M * (dM.transpose() * r.imuToCameraTranslation);
            const Eigen::Matrix3d &dM0 = anchor.worldToCameraDerivatives[k];
            rotations[slot + kAnchorSlot + k].noalias() = M * dM0.transpose();
            offsets[slot + kAnchorSlot + k] = -(M * (dM0.transpose() * anchor.imuToCameraTranslation));
        }
    }
}

// The normal equations H = sum J^T J, g = sum J^T e and the sum of squared
// residuals S at the current estimate.
void accumulateNormalEquations(
    GaussNewtonTrack &track, ObservationModel &model, Eigen::Matrix3d &H, Eigen::Vector3d &g, double &S) {
    const std::vector<Eigen::Matrix3d> &rotations = track.workspace.viewRotations;
    const std::vector<Eigen::Vector3d> &offsets = track.workspace.viewOffsets;
    for (int i = 0; i < track.n; ++i) {
        const std::size_t slot = kViewSlots * std::size_t(i);
        model.evaluate(rotations[slot], offsets[slot], track.x, track.z[static_cast<std::size_t>(i)]);
        H.noalias() += model.J.transpose() * model.J;
        g.noalias() += model.J.transpose() * model.e;
        S += model.e.squaredNorm();
    }
}

// Carries the estimate's derivative through the step x' = previous - Delta.
void propagateDerivatives(GaussNewtonTrack &track, ObservationModel &model,
    const Eigen::PartialPivLU<Eigen::Matrix3d> &lu, const Eigen::Vector3d &previous, const Eigen::Vector3d &Delta) {
    const std::vector<Eigen::Matrix3d> &rotations = track.workspace.viewRotations;
    const std::vector<Eigen::Vector3d> &offsets = track.workspace.viewOffsets;
    auto &direct = track.direct;
    direct.setZero();
    Eigen::Matrix3d throughEstimate = Eigen::Matrix3d::Zero();
    const Eigen::Vector3d a(previous(0), previous(1), 1.0);
    const double rho = previous(2);
    for (int i = 0; i < track.n; ++i) {
        const std::size_t slot = kViewSlots * std::size_t(i);
        const Eigen::Matrix3d &M = track.records[static_cast<std::size_t>(i)].worldToCamera;
        model.evaluate(rotations[slot], offsets[slot], previous, track.z[static_cast<std::size_t>(i)]);
        const StepRate rate(model, Delta);
        throughEstimate.noalias() += rate.G * model.B;
        const int own = 7 * i;
        // Positions move only the offset (d offset = -e_j for the
        // observation's own, +e_j for the anchor's), so for the anchor
        // itself the two cancel.
        if (i != 0) {
            Eigen::Matrix3d positionRate;
            positionRate.noalias() = -rho * rate.G * M;
            positionRate.row(2) += rate.lambda.transpose() * M;
            positionRate.noalias() -= Delta(2) * rate.K * M;
            direct.middleCols<3>(own) += positionRate;
            direct.leftCols<3>() -= positionRate;
        }
        for (std::size_t k = 0; k < 4; ++k) {
            direct.col(own + 3 + int(k)) +=
                rate.of(rotations[slot + kOwnSlot + k], offsets[slot + kOwnSlot + k], a, rho);
            direct.col(3 + int(k)) +=
                rate.of(rotations[slot + kAnchorSlot + k], offsets[slot + kAnchorSlot + k], a, rho);
        }
        // The time shift moves only z_i.
        if (track.timeShift) {
            direct.col(track.timeColumn) += model.J.transpose() * track.velocities[static_cast<std::size_t>(i)];
        }
    }
    // dx' = dx - H^-1 (C dx + direct), C the part through x.
    direct.noalias() += throughEstimate * track.Dx;
    const Eigen::Matrix3d Hinv = lu.inverse();
    track.Dx.noalias() -= Hinv * direct;
}

// X = c_0 + M_0^T P: through x, and directly through the anchor's position
// and orientation (its centre held fixed under the orientation here).
// False when a derivative is not finite.
bool worldPointDerivatives(GaussNewtonTrack &track, const Eigen::Matrix3d &JP, const Eigen::Vector3d &P) {
    TriangulationResult &result = track.result;
    const auto &Dx = track.Dx;
    const int n = track.n;
    const Eigen::Matrix3d toWorld = track.M0T * JP;
    result.positionDerivatives.resize(static_cast<std::size_t>(n));
    result.orientationDerivatives.resize(static_cast<std::size_t>(n));
    bool finite = true;
    for (int i = 0; i < n; ++i) {
        Eigen::Matrix3d &dp = result.positionDerivatives[static_cast<std::size_t>(i)];
        Eigen::Matrix<double, 3, 4> &dq = result.orientationDerivatives[static_cast<std::size_t>(i)];
        dp.noalias() = toWorld * Dx.middleCols<3>(7 * i);
        dq.noalias() = toWorld * Dx.middleCols<4>(7 * i + 3);
        if (i == 0) {
            dp += Eigen::Matrix3d::Identity();
            for (int k = 0; k < 4; ++k) dq.col(k) += track.anchor.worldToCameraDerivatives[k].transpose() * P;
        }
        finite = finite && dp.allFinite() && dq.allFinite();
    }
    result.timeShiftDerivative.noalias() = toWorld * Dx.col(track.timeColumn);
    return finite && result.timeShiftDerivative.allFinite();
}

// The converged estimate as a world point, with its derivatives.
TriangulationStatus finishConverged(GaussNewtonTrack &track, double rcond) {
    if (rcond < track.parameters.triangulationMinRcond) return TRIANGULATION_NO_INFORMATION;
    const CameraPoseRecord &anchor = track.anchor;
    Eigen::Matrix3d JP;
    const Eigen::Vector3d P = util::pointToInverseDepth(track.x, JP);
    const Eigen::Vector3d X = anchor.cameraCentre + track.M0T * P;
    track.result.point = X;
    // rho = 0 (a point at infinity) or a diverged estimate.
    if (!X.allFinite()) return TRIANGULATION_NO_INFORMATION;
    if (X == anchor.cameraCentre) return TRIANGULATION_AT_ANCHOR;
    if (track.derivatives && !worldPointDerivatives(track, JP, P)) return TRIANGULATION_NO_INFORMATION;
    if (isBehindAnyCamera(X, track.records)) return TRIANGULATION_BEHIND_CAMERA;
    if (track.debug) track.debug->publishTriangulatedPoint(X.cast<float>());
    return TRIANGULATION_SUCCESS;
}

} // namespace

TriangulationStatus triangulateTrackGaussNewton(TriangulationWorkspace &workspace, const TriangulationInput &input,
    TriangulationResult &result, DebugObserver *debug) {
    if (input.computeDerivatives) {
        result.positionDerivatives.clear();
        result.orientationDerivatives.clear();
    }
    if (!isTriangulableTrack(input)) return TRIANGULATION_NO_INFORMATION;

    GaussNewtonTrack track(workspace, input, result, debug);
    initialEstimate(track);
    computeViewGeometry(track);

    const VioParameters &parameters = track.parameters;
    const double costScale2 = parameters.triangulationCostScale * parameters.triangulationCostScale;
    double previousCost = 1e10;
    ObservationModel model;
    for (unsigned iteration = 0; iteration < parameters.triangulationMaxIterations; ++iteration) {
        Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
        Eigen::Vector3d g = Eigen::Vector3d::Zero();
        double S = 0;
        accumulateNormalEquations(track, model, H, g, S);
        const Eigen::PartialPivLU<Eigen::Matrix3d> lu(H);
        const Eigen::Vector3d Delta = lu.solve(g);
        const Eigen::Vector3d previous = track.x;
        track.x -= Delta;
        if (debug) debug->publishIntermediatePoint(inverseDepthToWorld(track.x, track.anchor).cast<float>());
        if (track.derivatives) propagateDerivatives(track, model, lu, previous, Delta);

        const double rcond = lu.rcond();
        const double cost = 0.5 * S / costScale2;
        if (cost < kConvergedCostFloor ||
            parameters.triangulationConvergenceThreshold > std::abs((cost - previousCost) / cost)) {
            return finishConverged(track, rcond);
        }
        previousCost = cost;
    }
    return TRIANGULATION_NOT_CONVERGED;
}

} // namespace odometry
