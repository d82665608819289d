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
// and of the anchor and, via z_i, the time shift. Both parts are linear in
// the perturbation (dh, dB, dz) of h_i, B_i and z_i, so one routine gives
// dg - dH Delta for either; the part through x is the same 3x3 matrix for
// every column, so it is summed over the observations once per iteration
// instead of once per column. Camera centres c = p - M^T t follow both the
// position and the orientation of their pose inside the iterations.

#include "odometry/track_triangulation.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "core/util/rotation.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/two_view_triangulation.hpp"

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

// One observation's model at the current estimate.
struct ObservationModel {
    Eigen::Matrix3d B;  // dh/dx
    Eigen::Vector3d h;
    Matrix23 Pi;        // d(h_x/h_z, h_y/h_z)/dh
    Matrix23 J;         // de/dx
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

    // dg - dH Delta for a perturbation (dh, dB, dz) of this observation,
    // with JDelta = J Delta.
    Eigen::Vector3d stepRate(const Eigen::Vector3d &dh, const Eigen::Matrix3d &dB, const Eigen::Vector2d &dz,
        const Eigen::Vector3d &Delta, const Eigen::Vector2d &JDelta) const {
        const double iz = Pi(0, 0);
        const double dz2 = dh(2) * iz * iz;
        Matrix23 dPi;
        dPi << -dz2, 0, -dh(0) * iz * iz + 2 * h(0) * iz * dz2,
            0, -dz2, -dh(1) * iz * iz + 2 * h(1) * iz * dz2;
        Matrix23 dJ;
        dJ.noalias() = -dPi * B;
        dJ.noalias() -= Pi * dB;
        const Eigen::Vector2d de = dz - Pi * dh;
        return dJ.transpose() * (e - JDelta) + J.transpose() * (de - dJ * Delta);
    }

    // Same with dB = 0 and dz = 0 (a change of x itself: dh = B dx).
    Eigen::Vector3d stepRateThroughEstimate(const Eigen::Vector3d &dh, const Eigen::Vector3d &Delta,
        const Eigen::Vector2d &JDelta) const {
        const double iz = Pi(0, 0);
        const double dz2 = dh(2) * iz * iz;
        Matrix23 dPi;
        dPi << -dz2, 0, -dh(0) * iz * iz + 2 * h(0) * iz * dz2,
            0, -dz2, -dh(1) * iz * iz + 2 * h(1) * iz * dz2;
        Matrix23 dJ;
        dJ.noalias() = -dPi * B;
        const Eigen::Vector2d de = -Pi * dh;
        return dJ.transpose() * (e - JDelta) + J.transpose() * (de - dJ * Delta);
    }
};

Eigen::Matrix3d withThirdColumn(const Eigen::Matrix3d &dR, const Eigen::Vector3d &db) {
    Eigen::Matrix3d dB;
    dB.col(0) = dR.col(0);
    dB.col(1) = dR.col(1);
    dB.col(2) = db;
    return dB;
}

} // namespace

int triangulateTrackGaussNewton(TriangulationWorkspace &workspace, const TriangulationInput &input,
    TriangulationResult &result, DebugObserver *debug) {
    const bool derivatives = input.computeDerivatives;
    const bool timeShift = derivatives && input.computeTimeShiftDerivative;
    if (derivatives) {
        result.positionDerivatives.clear();
        result.orientationDerivatives.clear();
    }
    if (!isTriangulableTrack(input)) return TRIANGULATION_NO_INFORMATION;

    const VioParameters &parameters = workspace.parameters->odometry;
    const std::vector<CameraPoseRecord> &records = input.cameraPoses;
    const std::vector<Eigen::Vector2d> &z = input.normalizedCoordinates;
    const std::vector<Eigen::Vector2d> &velocities = input.normalizedVelocities;
    const int n = static_cast<int>(records.size());
    const Eigen::Index K = 7 * n + 1;
    const int timeColumn = 7 * n;
    // The workspace holds two observations per window entry.
    VELMORA_ASSERT(K <= workspace.estimateDerivative.cols());

    // Initial guess: the anchor and, with a stereo listing (all first-camera
    // observations, then all second-camera ones), the last first-camera
    // observation; otherwise the last observation.
    const int second = input.selectionResult == 1 ? n / 2 - 1 : n - 1;
    const CameraPoseRecord &anchor = records[0];
    TwoViewInput twoView;
    twoView.first = &anchor;
    twoView.second = &records[static_cast<std::size_t>(second)];
    twoView.firstNormalized = &z[0];
    twoView.secondNormalized = &z[static_cast<std::size_t>(second)];
    twoView.firstVelocity = &velocities[0];
    twoView.secondVelocity = &velocities[static_cast<std::size_t>(second)];
    twoView.computeDerivatives = derivatives;
    twoView.computeTimeShiftDerivative = timeShift;
    Eigen::Matrix<double, 3, 15> twoViewJacobian;
    const Eigen::Vector3d initial = triangulateTwoView(twoView, derivatives ? &twoViewJacobian : nullptr);
    result.point = initial;
    Eigen::Matrix3d initialJacobian;
    Eigen::Vector3d x = util::pointToInverseDepth(initial, initialJacobian);
    if (debug) debug->publishIntermediatePoint(inverseDepthToWorld(x, anchor).cast<float>());

    auto Dx = workspace.estimateDerivative.leftCols(K);
    auto direct = workspace.gradientDerivative.leftCols(K);
    if (derivatives) {
        Dx.setZero();
        Dx.leftCols<7>() = initialJacobian * twoViewJacobian.leftCols<7>();
        // Added, not set: with a degenerate choice the second view is the
        // anchor and both blocks belong to the same columns.
        Dx.middleCols<7>(7 * second) += initialJacobian * twoViewJacobian.middleCols<7>(7);
        Dx.col(timeColumn) = initialJacobian * twoViewJacobian.col(14);
    }

    const Eigen::Matrix3d M0T = anchor.worldToCamera.transpose();
    const double costScale2 = parameters.triangulationCostScale * parameters.triangulationCostScale;
    double previousCost = 1e10;
    ObservationModel model;
    for (unsigned iteration = 0; iteration < parameters.triangulationMaxIterations; ++iteration) {
        Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
        Eigen::Vector3d g = Eigen::Vector3d::Zero();
        double S = 0;
        for (int i = 0; i < n; ++i) {
            const CameraPoseRecord &r = records[static_cast<std::size_t>(i)];
            const Eigen::Matrix3d R = r.worldToCamera * M0T;
            const Eigen::Vector3d b = r.worldToCamera * (anchor.cameraCentre - r.cameraCentre);
            model.evaluate(R, b, x, z[static_cast<std::size_t>(i)]);
            H.noalias() += model.J.transpose() * model.J;
            g.noalias() += model.J.transpose() * model.e;
            S += model.e.squaredNorm();
        }
        const Eigen::PartialPivLU<Eigen::Matrix3d> lu(H);
        const Eigen::Vector3d Delta = lu.solve(g);
        const Eigen::Vector3d previous = x;
        x -= Delta;
        if (debug) debug->publishIntermediatePoint(inverseDepthToWorld(x, anchor).cast<float>());

        if (derivatives) {
            direct.setZero();
            Eigen::Matrix3d throughEstimate = Eigen::Matrix3d::Zero();
            const Eigen::Vector3d a(previous(0), previous(1), 1.0);
            const double rho = previous(2);
            const Eigen::Vector3d &t0 = anchor.imuToCameraTranslation;
            for (int i = 0; i < n; ++i) {
                const CameraPoseRecord &r = records[static_cast<std::size_t>(i)];
                const Eigen::Matrix3d &M = r.worldToCamera;
                const Eigen::Vector3d offset = anchor.cameraCentre - r.cameraCentre;
                const Eigen::Matrix3d R = M * M0T;
                const Eigen::Vector3d b = M * offset;
                model.evaluate(R, b, previous, z[static_cast<std::size_t>(i)]);
                const Eigen::Vector2d JDelta = model.J * Delta;
                for (int m = 0; m < 3; ++m) {
                    throughEstimate.col(m) += model.stepRateThroughEstimate(model.B.col(m), Delta, JDelta);
                }
                const int own = 7 * i;
                // Positions move only the centre offset; the anchor's with the
                // opposite sign of observation i's, so for the anchor itself
                // the two cancel.
                if (i != 0) {
                    for (int j = 0; j < 3; ++j) {
                        Eigen::Matrix3d dB = Eigen::Matrix3d::Zero();
                        dB.col(2) = M.col(j);
                        const Eigen::Vector3d rate =
                            model.stepRate(rho * M.col(j), dB, Eigen::Vector2d::Zero(), Delta, JDelta);
                        direct.col(j) += rate;
                        direct.col(own + j) -= rate;
                    }
                }
                for (int k = 0; k < 4; ++k) {
                    // Observation i's orientation: M_i and, through c_i, the
                    // centre offset (d offset = dM^T t_i).
                    const Eigen::Matrix3d &dM = r.worldToCameraDerivatives[k];
                    const Eigen::Matrix3d dR = dM * M0T;
                    const Eigen::Vector3d db = dM * offset + M * (dM.transpose() * r.imuToCameraTranslation);
                    direct.col(own + 3 + k) += model.stepRate(dR * a + rho * db, withThirdColumn(dR, db),
                        Eigen::Vector2d::Zero(), Delta, JDelta);
                    // The anchor's orientation: M_0 and, through c_0, the
                    // centre offset (d offset = -dM_0^T t_0).
                    const Eigen::Matrix3d &dM0 = anchor.worldToCameraDerivatives[k];
                    const Eigen::Matrix3d dRa = M * dM0.transpose();
                    const Eigen::Vector3d dba = -(M * (dM0.transpose() * t0));
                    direct.col(3 + k) += model.stepRate(dRa * a + rho * dba, withThirdColumn(dRa, dba),
                        Eigen::Vector2d::Zero(), Delta, JDelta);
                }
                if (timeShift) {
                    // Only z_i moves: dg = J^T v, dH = 0.
                    direct.col(timeColumn) += model.J.transpose() * velocities[static_cast<std::size_t>(i)];
                }
            }
            // dx' = dx - H^-1 (C dx + direct), C the part through x.
            direct.noalias() += throughEstimate * Dx;
            const Eigen::Matrix3d Hinv = lu.inverse();
            Dx.noalias() -= Hinv * direct;
        }

        const double rcond = lu.rcond();
        const double cost = 0.5 * S / costScale2;
        if (cost < kConvergedCostFloor ||
            parameters.triangulationConvergenceThreshold > std::abs((cost - previousCost) / cost)) {
            // Converged: finish.
            if (rcond < parameters.triangulationMinRcond) return TRIANGULATION_NO_INFORMATION;
            Eigen::Matrix3d JP;
            const Eigen::Vector3d P = util::pointToInverseDepth(x, JP);
            const Eigen::Vector3d X = anchor.cameraCentre + M0T * P;
            result.point = X;
            // rho = 0 (a point at infinity) or a diverged estimate.
            if (!X.allFinite()) return TRIANGULATION_NO_INFORMATION;
            if (X == anchor.cameraCentre) return TRIANGULATION_AT_ANCHOR;
            if (derivatives) {
                // X = c_0 + M_0^T P: through x, and directly through the
                // anchor's position and orientation (its centre held fixed
                // under the orientation here).
                const Eigen::Matrix3d toWorld = M0T * JP;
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
                        for (int k = 0; k < 4; ++k) dq.col(k) += anchor.worldToCameraDerivatives[k].transpose() * P;
                    }
                    finite = finite && dp.allFinite() && dq.allFinite();
                }
                result.timeShiftDerivative.noalias() = toWorld * Dx.col(timeColumn);
                if (!finite || !result.timeShiftDerivative.allFinite()) return TRIANGULATION_NO_INFORMATION;
            }
            if (isBehindAnyCamera(X, records)) return TRIANGULATION_BEHIND_CAMERA;
            if (debug) debug->publishTriangulatedPoint(X.cast<float>());
            return TRIANGULATION_SUCCESS;
        }
        previousCost = cost;
    }
    return TRIANGULATION_NOT_CONVERGED;
}

} // namespace odometry
