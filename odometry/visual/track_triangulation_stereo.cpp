// Stereo-point fusion: every window entry whose observations were matched in
// both cameras holds a stereo point (inverse depth, first camera of the pair)
// with its covariance. Each is moved into one reference camera, again in
// inverse-depth form where the stereo uncertainty is nearly Gaussian, and the
// points are averaged with their information matrices as weights.
//
// Derivatives are exact for that computation, with camera centres moving
// with their pose's position and held fixed under its orientation.

#include "odometry/visual/track_triangulation.hpp"

#include "codegen/parameters.hpp"
#include "core/util/logging.hpp"
#include "core/util/rotation.hpp"
#include "odometry/visual/debug_api.hpp"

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

// A window entry's first two observations form its pair (its first- and
// second-camera observations, in the store's listing order). False when no
// entry has a pair.
bool collectStereoPairs(TriangulationWorkspace &workspace, const std::vector<ObservationPair> &observations) {
    const std::size_t n = observations.size();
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
    return !pairs.empty();
}

// The columns of the information derivatives for m pairs, checked against
// their size.
Eigen::Index derivativeColumns(const TriangulationWorkspace &workspace, int m) {
    const Eigen::Index K = 7 * m + 1;
    VELMORA_ASSERT(K <= workspace.informationVectorDerivative.cols());
    return K;
}

// One fusion in the reference camera (the first pair's first camera): the
// summed information Lambda and information vector eta, and their
// derivatives (column 7 a + k: by component k of pair a's pose, position
// then orientation; the last column by the time shift).
struct StereoFusion {
    StereoFusion(TriangulationWorkspace &workspace, const TriangulationInput &input, DebugObserver *debug)
        : records(input.cameraPoses), velocities(input.normalizedVelocities), n(input.observations.size()),
          pairs(workspace.stereoPairs),
          debug(debug), timeShift(workspace.parameters->odometry.estimateTimeShift),
          m(static_cast<int>(pairs.size())), K(derivativeColumns(workspace, m)), timeColumn(7 * m),
          Deta(workspace.informationVectorDerivative.leftCols(K)),
          DLambda(workspace.informationMatrixDerivative.leftCols(3 * K)),
          reference(records[static_cast<std::size_t>(pairs[0].first)]), cR(reference.cameraCentre),
          MR(reference.worldToCamera) {
        Deta.setZero();
        DLambda.setZero();
    }

    void add(int column, const Eigen::Vector3d &etaRate, const Eigen::Matrix3d &informationRate) {
        Deta.col(column) += etaRate;
        DLambda.middleCols<3>(3 * column) += informationRate;
    }

    const std::vector<CameraPoseRecord> &records;
    const std::vector<Eigen::Vector2d> &velocities;
    const std::size_t n;
    const std::vector<std::pair<int, int>> &pairs;
    DebugObserver *debug;
    const bool timeShift;
    const int m;
    const Eigen::Index K;
    const int timeColumn;
    Eigen::MatrixXd::ColsBlockXpr Deta;
    Eigen::MatrixXd::ColsBlockXpr DLambda;
    const CameraPoseRecord &reference;
    const Eigen::Vector3d &cR;
    const Eigen::Matrix3d &MR;
    Eigen::Matrix3d Lambda = Eigen::Matrix3d::Zero();
    Eigen::Vector3d eta = Eigen::Vector3d::Zero();
    PairModel model;
    Eigen::Vector3d dEta;
    Eigen::Matrix3d dW;
};

// Adds one pair's stereo point to the information sums; false when it
// carries none (no stereo point, too near, or a vanishing covariance), and
// then fusion.model is not that pair's.
bool addPairInformation(StereoFusion &fusion, const CameraPoseRecord &r) {
    PairModel &model = fusion.model;
    const Eigen::Matrix3d &MR = fusion.MR;
    if (!r.hasStereoPoint) return false;
    model.cameraPoint = util::pointToInverseDepth(r.stereoPoint, model.Js, &model.Js2);
    if (model.cameraPoint.squaredNorm() < kMinSquaredStereoDistance) return false;
    model.Mi = r.worldToCamera;
    model.worldPoint = r.cameraCentre + model.Mi.transpose() * model.cameraPoint;
    if (fusion.debug) fusion.debug->publishIntermediatePoint(model.worldPoint.cast<float>());
    model.referencePoint = util::pointToInverseDepth(MR * (model.worldPoint - fusion.cR), model.JR, &model.JR2);
    model.TJs.noalias() = model.Mi.transpose() * model.Js;
    model.TJs = (MR * model.TJs).eval();
    const Eigen::Matrix3d J = model.JR * model.TJs;
    model.SigmaJt.noalias() = r.stereoPointCovariance * J.transpose();
    const Eigen::Matrix3d sigma = J * model.SigmaJt;
    if (sigma.norm() < kMinInformationNorm) return false;
    model.W = sigma.inverse();
    fusion.Lambda += model.W;
    fusion.eta += model.W * model.referencePoint;
    return true;
}

// The derivatives of pair a's information terms (fusion.model): by the
// pair's entry (for pair 0 the reference itself: both effects add in columns
// 0 .. 6), by the reference, and by the time shift; i and j index the
// pair's observations.
void addPairDerivatives(StereoFusion &fusion, int a, std::size_t i, std::size_t j) {
    PairModel &model = fusion.model;
    const CameraPoseRecord &r = fusion.records[i];
    const CameraPoseRecord &reference = fusion.reference;
    const Eigen::Matrix3d &MR = fusion.MR;
    Eigen::Vector3d &dEta = fusion.dEta;
    Eigen::Matrix3d &dW = fusion.dW;
    model.JRT.noalias() = model.JR * MR * model.Mi.transpose();
    const int own = 7 * a;
    // Positions: the pair's centre moves X_i, the reference's centre the
    // other way; for pair 0 both are the same centre and cancel.
    if (a != 0) {
        for (int k = 0; k < 3; ++k) {
            const Eigen::Vector3d dPR = MR.col(k);
            model.tail(dPR, model.dJR(dPR) * model.TJs, dEta, dW);
            fusion.add(own + k, dEta, dW);
            fusion.add(k, -dEta, -dW);
        }
    }
    const Eigen::Vector3d referenceOffset = model.worldPoint - fusion.cR;
    for (int k = 0; k < 4; ++k) {
        // The pair camera's rotation: X_i and T.
        const Eigen::Matrix3d &dMi = r.worldToCameraDerivatives[k];
        Eigen::Vector3d dPR = MR * (dMi.transpose() * model.cameraPoint);
        Eigen::Matrix3d dJ = model.dJR(dPR) * model.TJs;
        dJ.noalias() += model.JR * MR * dMi.transpose() * model.Js;
        model.tail(dPR, dJ, dEta, dW);
        fusion.add(own + 3 + k, dEta, dW);
        // The reference's rotation: P_R and T.
        const Eigen::Matrix3d &dMR = reference.worldToCameraDerivatives[k];
        dPR = dMR * referenceOffset;
        dJ = model.dJR(dPR) * model.TJs;
        dJ.noalias() += model.JR * dMR * model.Mi.transpose() * model.Js;
        model.tail(dPR, dJ, dEta, dW);
        fusion.add(3 + k, dEta, dW);
    }
    if (fusion.timeShift) {
        // The stereo point moves with both observations' coordinates.
        Eigen::Vector4d rates;
        rates << fusion.velocities[i], fusion.velocities[j];
        const Eigen::Vector3d ds = r.stereoPointJacobian * rates;
        const Eigen::Vector3d dPR = MR * (model.Mi.transpose() * (model.Js * ds));
        const Eigen::Matrix3d dJs = model.Js2[0] * ds(0) + model.Js2[1] * ds(1) + model.Js2[2] * ds(2);
        Eigen::Matrix3d dJ = model.dJR(dPR) * model.TJs;
        dJ.noalias() += model.JRT * dJs;
        model.tail(dPR, dJ, dEta, dW);
        fusion.add(fusion.timeColumn, dEta, dW);
    }
}

// The fused point X = c_R + M_R^T P(s), s = Lambda^-1 eta, and its
// derivatives.
TriangulationStatus finishFusion(StereoFusion &fusion, TriangulationResult &result) {
    if (fusion.Lambda.norm() < kMinInformationNorm) return TRIANGULATION_NO_INFORMATION;
    const std::vector<CameraPoseRecord> &records = fusion.records;
    const Eigen::Matrix3d &MR = fusion.MR;
    const Eigen::Matrix3d LambdaInverse = fusion.Lambda.inverse();
    const Eigen::Vector3d s = LambdaInverse * fusion.eta;
    Eigen::Matrix3d JP;
    const Eigen::Vector3d P = util::pointToInverseDepth(s, JP);
    const Eigen::Vector3d X = fusion.cR + MR.transpose() * P;
    result.point = X;
    // A singular covariance or information matrix.
    if (!X.allFinite() || !LambdaInverse.allFinite()) return TRIANGULATION_NO_INFORMATION;
    if (isBehindAnyCamera(X, records)) return TRIANGULATION_BEHIND_CAMERA;

    const std::size_t n = fusion.n;
    result.positionDerivatives.assign(n, Eigen::Matrix3d::Zero());
    result.orientationDerivatives.assign(n, Eigen::Matrix<double, 3, 4>::Zero());
    const Eigen::Matrix3d toWorld = MR.transpose() * JP * LambdaInverse;
    const auto pointDerivative = [&](int column) -> Eigen::Vector3d {
        return toWorld * (fusion.Deta.col(column) - fusion.DLambda.middleCols<3>(3 * column) * s);
    };
    bool finite = true;
    for (int a = 0; a < fusion.m; ++a) {
        const std::size_t i = static_cast<std::size_t>(fusion.pairs[static_cast<std::size_t>(a)].first);
        Eigen::Matrix3d &dp = result.positionDerivatives[i];
        Eigen::Matrix<double, 3, 4> &dq = result.orientationDerivatives[i];
        for (int k = 0; k < 3; ++k) dp.col(k) = pointDerivative(7 * a + k);
        for (int k = 0; k < 4; ++k) dq.col(k) = pointDerivative(7 * a + 3 + k);
        if (a == 0) {
            // X = c_R + M_R^T P directly.
            dp += Eigen::Matrix3d::Identity();
            for (int k = 0; k < 4; ++k) dq.col(k) += fusion.reference.worldToCameraDerivatives[k].transpose() * P;
        }
        finite = finite && dp.allFinite() && dq.allFinite();
    }
    result.timeShiftDerivative = pointDerivative(fusion.timeColumn);
    if (!finite || !result.timeShiftDerivative.allFinite()) return TRIANGULATION_NO_INFORMATION;
    if (fusion.debug) fusion.debug->publishTriangulatedPoint(X.cast<float>());
    return TRIANGULATION_SUCCESS;
}

} // namespace

TriangulationStatus triangulateTrackStereo(TriangulationWorkspace &workspace, const TriangulationInput &input,
    TriangulationResult &result, DebugObserver *debug) {
    if (!isTriangulableTrack(input)) return TRIANGULATION_NO_INFORMATION;
    if (!collectStereoPairs(workspace, input.observations)) return TRIANGULATION_NO_INFORMATION;

    StereoFusion fusion(workspace, input, debug);
    for (int a = 0; a < fusion.m; ++a) {
        const std::size_t i = static_cast<std::size_t>(fusion.pairs[static_cast<std::size_t>(a)].first);
        const std::size_t j = static_cast<std::size_t>(fusion.pairs[static_cast<std::size_t>(a)].second);
        if (addPairInformation(fusion, fusion.records[i])) addPairDerivatives(fusion, a, i, j);
    }
    return finishFusion(fusion, result);
}

} // namespace odometry
