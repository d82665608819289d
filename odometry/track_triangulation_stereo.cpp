// Stereo-point fusion: every window entry whose observations were matched in
// both cameras holds a stereo point (inverse depth, first camera of the pair)
// with its covariance. Each is moved into one reference camera, again in
// inverse-depth form where the stereo uncertainty is nearly Gaussian, and the
// points are averaged with their information matrices as weights.
//
// Derivatives are exact for that computation, with camera centres moving
// with their pose's position and held fixed under its orientation.

#include "odometry/track_triangulation.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "core/util/rotation.hpp"
#include "odometry/debug_api.hpp"

#include <Eigen/LU>

#include <algorithm>
#include <array>

namespace odometry {
namespace {

// Stereo points nearer their camera than this (squared metres, about 3 mm)
// carry no usable depth.
constexpr double kMinSquaredStereoDistance = 1e-5;
// Frobenius norms below this count as no information.
constexpr double kMinInformationNorm = 1e-10;

// One pair's fusion terms and the products their derivatives reuse. A change
// of the pair's inputs moves X_i = c_i + M_i^T P_i, P_R = M_R (X_i - c_R),
// the Jacobian J = J_R T J_s (T = M_R M_i^T) and with them
// W = (J Sigma_i J^T)^-1 and W s_R.
struct PairModel {
    Eigen::Vector3d cameraPoint;    // P_i, camera i
    Eigen::Matrix3d Js;             // dP_i/ds_i
    std::array<Eigen::Matrix3d, 3> Js2;
    Eigen::Vector3d worldPoint;     // X_i
    Eigen::Matrix3d Mi;
    Eigen::Vector3d referencePoint; // s_R
    Eigen::Matrix3d JR;             // ds_R/dP_R
    std::array<Eigen::Matrix3d, 3> JR2;
    Eigen::Matrix3d TJs;            // T J_s
    Eigen::Matrix3d JRT;            // J_R T
    Eigen::Matrix3d SigmaJt;        // Sigma_i J^T
    Eigen::Matrix3d W;

    // d(W s_R) and dW for a change dPR of P_R and dJ of J.
    void tail(const Eigen::Vector3d &dPR, const Eigen::Matrix3d &dJ, Eigen::Vector3d &dEta,
        Eigen::Matrix3d &dW) const {
        const Eigen::Matrix3d half = dJ * SigmaJt;
        const Eigen::Matrix3d dSigma = half + half.transpose();
        dW.noalias() = -W * dSigma * W;
        dEta.noalias() = dW * referencePoint + W * (JR * dPR);
    }
    // J_R's change for a change of P_R.
    Eigen::Matrix3d dJR(const Eigen::Vector3d &dPR) const {
        return JR2[0] * dPR(0) + JR2[1] * dPR(1) + JR2[2] * dPR(2);
    }
};

} // namespace

TriangulationStatus triangulateTrackStereo(TriangulationWorkspace &workspace, const TriangulationInput &input,
    TriangulationResult &result, DebugObserver *debug) {
    if (!isTriangulableTrack(input)) return TRIANGULATION_NO_INFORMATION;
    const std::vector<CameraPoseRecord> &records = input.cameraPoses;
    const std::vector<Eigen::Vector2d> &velocities = input.normalizedVelocities;
    const std::vector<ObservationPair> &observations = input.observations;
    const std::size_t n = observations.size();

    // A window entry's first two observations form its pair (its first- and
    // second-camera observations, in the store's listing order).
    auto &pairs = workspace.stereoPairs;
    auto &paired = workspace.pairedFrames;
    pairs.clear();
    paired.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t frame = observations[i].frame;
        if (std::find(paired.begin(), paired.end(), frame) != paired.end()) continue;
        for (std::size_t j = i + 1; j < n; ++j) {
            if (observations[j].frame == frame) {
                pairs.emplace_back(static_cast<int>(i), static_cast<int>(j));
                paired.push_back(frame);
                break;
            }
        }
    }
    if (pairs.empty()) return TRIANGULATION_NO_INFORMATION;

    const bool timeShift = workspace.parameters->odometry.estimateTimeShift;
    const int m = static_cast<int>(pairs.size());
    const Eigen::Index K = 7 * m + 1;
    const int timeColumn = 7 * m;
    VELMORA_ASSERT(K <= workspace.informationVectorDerivative.cols());
    auto Deta = workspace.informationVectorDerivative.leftCols(K);
    auto DLambda = workspace.informationMatrixDerivative.leftCols(3 * K);
    Deta.setZero();
    DLambda.setZero();

    const CameraPoseRecord &reference = records[static_cast<std::size_t>(pairs[0].first)];
    const Eigen::Vector3d &cR = reference.cameraCentre;
    const Eigen::Matrix3d &MR = reference.worldToCamera;
    Eigen::Matrix3d Lambda = Eigen::Matrix3d::Zero();
    Eigen::Vector3d eta = Eigen::Vector3d::Zero();
    PairModel model;
    Eigen::Vector3d dEta;
    Eigen::Matrix3d dW;
    const auto add = [&](int column, const Eigen::Vector3d &etaRate, const Eigen::Matrix3d &informationRate) {
        Deta.col(column) += etaRate;
        DLambda.middleCols<3>(3 * column) += informationRate;
    };

    for (int a = 0; a < m; ++a) {
        const std::size_t i = static_cast<std::size_t>(pairs[static_cast<std::size_t>(a)].first);
        const std::size_t j = static_cast<std::size_t>(pairs[static_cast<std::size_t>(a)].second);
        const CameraPoseRecord &r = records[i];
        if (!r.hasStereoPoint) continue;
        model.cameraPoint = util::pointToInverseDepth(r.stereoPoint, model.Js, &model.Js2);
        if (model.cameraPoint.squaredNorm() < kMinSquaredStereoDistance) continue;
        model.Mi = r.worldToCamera;
        model.worldPoint = r.cameraCentre + model.Mi.transpose() * model.cameraPoint;
        if (debug) debug->publishIntermediatePoint(model.worldPoint.cast<float>());
        model.referencePoint = util::pointToInverseDepth(MR * (model.worldPoint - cR), model.JR, &model.JR2);
        model.TJs.noalias() = model.Mi.transpose() * model.Js;
        model.TJs = (MR * model.TJs).eval();
        const Eigen::Matrix3d J = model.JR * model.TJs;
        model.SigmaJt.noalias() = r.stereoPointCovariance * J.transpose();
        const Eigen::Matrix3d sigma = J * model.SigmaJt;
        if (sigma.norm() < kMinInformationNorm) continue;
        model.W = sigma.inverse();
        Lambda += model.W;
        eta += model.W * model.referencePoint;

        // This pair's entry (for pair 0 the reference itself: both effects
        // add in columns 0 .. 6), the reference, and the time shift.
        model.JRT.noalias() = model.JR * MR * model.Mi.transpose();
        const int own = 7 * a;
        // Positions: the pair's centre moves X_i, the reference's centre the
        // other way; for pair 0 both are the same centre and cancel.
        if (a != 0) {
            for (int k = 0; k < 3; ++k) {
                const Eigen::Vector3d dPR = MR.col(k);
                model.tail(dPR, model.dJR(dPR) * model.TJs, dEta, dW);
                add(own + k, dEta, dW);
                add(k, -dEta, -dW);
            }
        }
        const Eigen::Vector3d referenceOffset = model.worldPoint - cR;
        for (int k = 0; k < 4; ++k) {
            // The pair camera's rotation: X_i and T.
            const Eigen::Matrix3d &dMi = r.worldToCameraDerivatives[k];
            Eigen::Vector3d dPR = MR * (dMi.transpose() * model.cameraPoint);
            Eigen::Matrix3d dJ = model.dJR(dPR) * model.TJs;
            dJ.noalias() += model.JR * MR * dMi.transpose() * model.Js;
            model.tail(dPR, dJ, dEta, dW);
            add(own + 3 + k, dEta, dW);
            // The reference's rotation: P_R and T.
            const Eigen::Matrix3d &dMR = reference.worldToCameraDerivatives[k];
            dPR = dMR * referenceOffset;
            dJ = model.dJR(dPR) * model.TJs;
            dJ.noalias() += model.JR * dMR * model.Mi.transpose() * model.Js;
            model.tail(dPR, dJ, dEta, dW);
            add(3 + k, dEta, dW);
        }
        if (timeShift) {
            // The stereo point moves with both observations' coordinates.
            Eigen::Vector4d rates;
            rates << velocities[i], velocities[j];
            const Eigen::Vector3d ds = r.stereoPointJacobian * rates;
            const Eigen::Vector3d dPR = MR * (model.Mi.transpose() * (model.Js * ds));
            const Eigen::Matrix3d dJs = model.Js2[0] * ds(0) + model.Js2[1] * ds(1) + model.Js2[2] * ds(2);
            Eigen::Matrix3d dJ = model.dJR(dPR) * model.TJs;
            dJ.noalias() += model.JRT * dJs;
            model.tail(dPR, dJ, dEta, dW);
            add(timeColumn, dEta, dW);
        }
    }

    if (Lambda.norm() < kMinInformationNorm) return TRIANGULATION_NO_INFORMATION;
    const Eigen::Matrix3d LambdaInverse = Lambda.inverse();
    const Eigen::Vector3d s = LambdaInverse * eta;
    Eigen::Matrix3d JP;
    const Eigen::Vector3d P = util::pointToInverseDepth(s, JP);
    const Eigen::Vector3d X = cR + MR.transpose() * P;
    result.point = X;
    // A singular covariance or information matrix.
    if (!X.allFinite() || !LambdaInverse.allFinite()) return TRIANGULATION_NO_INFORMATION;
    if (isBehindAnyCamera(X, records)) return TRIANGULATION_BEHIND_CAMERA;

    result.positionDerivatives.assign(n, Eigen::Matrix3d::Zero());
    result.orientationDerivatives.assign(n, Eigen::Matrix<double, 3, 4>::Zero());
    const Eigen::Matrix3d toWorld = MR.transpose() * JP * LambdaInverse;
    const auto pointDerivative = [&](int column) -> Eigen::Vector3d {
        return toWorld * (Deta.col(column) - DLambda.middleCols<3>(3 * column) * s);
    };
    bool finite = true;
    for (int a = 0; a < m; ++a) {
        const std::size_t i = static_cast<std::size_t>(pairs[static_cast<std::size_t>(a)].first);
        Eigen::Matrix3d &dp = result.positionDerivatives[i];
        Eigen::Matrix<double, 3, 4> &dq = result.orientationDerivatives[i];
        for (int k = 0; k < 3; ++k) dp.col(k) = pointDerivative(7 * a + k);
        for (int k = 0; k < 4; ++k) dq.col(k) = pointDerivative(7 * a + 3 + k);
        if (a == 0) {
            // X = c_R + M_R^T P directly.
            dp += Eigen::Matrix3d::Identity();
            for (int k = 0; k < 4; ++k) dq.col(k) += reference.worldToCameraDerivatives[k].transpose() * P;
        }
        finite = finite && dp.allFinite() && dq.allFinite();
    }
    result.timeShiftDerivative = pointDerivative(timeColumn);
    if (!finite || !result.timeShiftDerivative.allFinite()) return TRIANGULATION_NO_INFORMATION;
    if (debug) debug->publishTriangulatedPoint(X.cast<float>());
    return TRIANGULATION_SUCCESS;
}

} // namespace odometry
