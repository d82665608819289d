/*
 * Computes three inertial residuals between two key frames, with their derivatives, from the raw
 * parameter blocks a solver passes in. Each evaluation copies the blocks into a TwoKeyFrames,
 * builds the rotation terms, writes the residuals and stops there when no Jacobians are wanted.
 * The two linear models share RotationI and HalfRotationError and multiply column slices of their
 * matrix by the derivatives of a stacked vector, so slice offsets and stacking order must change
 * together. Derivative storage is filled only on request.
 */
#include "slam/optimization/inertial_residuals.hpp"

#include "slam/optimization/jacobian_map.hpp"
#include "slam/optimization/quaternion_math.hpp"

#include <array>

namespace slam {
namespace {

using optimization::JacobianMap;
using optimization::jacobianAt;
using optimization::residualsAt;
using optimization::Matrix34;
using optimization::Quaternion;
using optimization::wantsJacobian;
using Matrix24 = Eigen::Matrix<double, 2, 4>;
using GravityBasis = Eigen::Matrix<double, 2, 3, Eigen::RowMajor>;

// The values of the six blocks.
struct TwoKeyFrames {
    Eigen::Vector3d pI, vI, bgI, baI, pJ, vJ, bgJ, baJ;
    Quaternion qI, qJ;

    // The third and sixth blocks hold nine values: velocity at 0, gyroscope bias at 3,
    // accelerometer bias at 6. The column offsets of the nine-column Jacobians below follow the
    // same layout.
    explicit TwoKeyFrames(const double *const *parameters)
        : pI(parameters[0]), vI(parameters[2]), bgI(parameters[2] + 3), baI(parameters[2] + 6), pJ(parameters[3]),
          vJ(parameters[5]), bgJ(parameters[5] + 3), baJ(parameters[5] + 6), qI(parameters[1]), qJ(parameters[4]) {}
};

// R(q_i) of key frame i, with its derivatives when the Jacobian of q_i is
// asked for.
struct RotationI {
    // Declared first: RT's initialiser fills it.
    std::array<Eigen::Matrix3d, 4> D;
    // Kept transposed because it takes world vectors into key frame i's axes. D stays
    // uninitialised without derivatives, so byQ and tiltByQ need an object built with them.
    Eigen::Matrix3d RT;

    RotationI(const Quaternion &q, bool withDerivatives)
        : RT((withDerivatives ? optimization::rotationMatrixWithDerivatives(q, D)
                              : optimization::rotationMatrix(q))
                 .transpose()) {}

    // The derivative of R(q_i)ᵀ v by q_i.
    Matrix34 byQ(const Eigen::Vector3d &v) const {
        Matrix34 out;
        for (int k = 0; k < 4; ++k) out.col(k) = D[k].transpose() * v;
        return out;
    }
};

// Key frame i's down direction R(q_i)ᵀ (0, 0, -1) against the two basis rows.
Eigen::Vector2d tilt(const GravityBasis &basis, const RotationI &rotation) {
    // Multiplying by (0, 0, -1) picks the negated third column. An identity rotation gives (0, 0,
    // -1), and basis rows along x and y then give a tilt of (0, 0).
    return basis * -rotation.RT.col(2);
}

Matrix24 tiltByQ(const GravityBasis &basis, const RotationI &rotation) {
    return basis * rotation.byQ(Eigen::Vector3d(0, 0, -1));
}

// e_rot = ½ Log(m* ⊗ q_i* ⊗ q_j) with its derivatives by q_i and q_j.
struct HalfRotationError {
    Eigen::Vector3d value;
    // Set only when the constructor is asked for Jacobians; otherwise they hold no usable values.
    Matrix34 byQi, byQj;

    HalfRotationError(const Quaternion &reference, const Quaternion &qI, const Quaternion &qJ, bool withJacobians) {
        const Quaternion referenceConjugate = optimization::conjugate(reference);
        const Eigen::Matrix4d byQjProduct =
            optimization::leftProductMatrix(optimization::multiply(referenceConjugate, optimization::conjugate(qI)));
        Matrix34 logJacobian;
        // A relative rotation 0.2 rad off the reference gives a value of length 0.1. Both
        // Jacobians below must carry the same factor 0.5.
        value = 0.5 * optimization::logarithm(
            optimization::fromCoefficients(byQjProduct * qJ.coeffs()), withJacobians ? &logJacobian : nullptr);
        if (!withJacobians) return;
        byQj = 0.5 * logJacobian * byQjProduct;
        // m* ⊗ q_i* ⊗ q_j = L(m*) M(q_j) conj(q_i).
        byQi = 0.5 * logJacobian *
               optimization::timesConjugation(
                   optimization::leftProductMatrix(referenceConjugate) * optimization::rightProductMatrix(qJ));
    }
};

} // namespace

// Unlike the two linear models, this one keeps position and velocity errors in world axes. Rows 0
// to 8 divide by dt, so a dt of zero gives no finite result there.
bool ProblemAdapter::ResidualBlock::ImuFactor::evaluate(const NoiseParameters &noise,
    const double *const *parameters, double *residuals, double **jacobians) const {
    const TwoKeyFrames s(parameters);
    const double dt = deltaTime;
    const double positionWeight = noise.positionWeight;
    const double accelerometerWeight = noise.accelerometerWeight;
    const double gyroscopeWeight = noise.gyroscopeWeight;
    const double accelerometerBiasNoise = noise.accelerometerBiasNoise;
    const double gyroscopeBiasNoise = noise.gyroscopeBiasNoise;
    const Eigen::Vector3d f = accelerometer.cast<double>();
    const Eigen::Vector3d omega = gyroscope.cast<double>();

    std::array<Eigen::Matrix3d, 4> Dj;
    const Eigen::Matrix3d Rj = wantsJacobian(jacobians, 4)
                                   ? optimization::rotationMatrixWithDerivatives(s.qJ, Dj)
                                   : optimization::rotationMatrix(s.qJ);
    // The bias is key frame i's although q_j rotates the result, so its derivative goes to block 2
    // and block 5 has no part in it.
    const Eigen::Vector3d specificForce = f - s.baI;
    // An upright key frame at rest reads f = (0, 0, g) with zero bias, and subtracting gravity
    // leaves zero acceleration.
    const Eigen::Vector3d worldAcceleration = Rj * specificForce - Eigen::Vector3d(0, 0, noise.gravity);
    const Quaternion qIConjugate = optimization::conjugate(s.qI);
    const Eigen::Matrix4d relativeByQj = optimization::leftProductMatrix(qIConjugate);
    Matrix34 logJacobian;
    // Both orientation blocks go through the same logarithm, so wanting either one requires its
    // Jacobian.
    const bool rotationJacobians = wantsJacobian(jacobians, 1) || wantsJacobian(jacobians, 4);
    const Eigen::Vector3d rotation =
        optimization::logarithm(optimization::fromCoefficients(relativeByQj * s.qJ.coeffs()),
            rotationJacobians ? &logJacobian : nullptr);

    Eigen::Map<Eigen::Matrix<double, 15, 1>> r(residuals);
    // Dividing by dt turns the position gap into a mean velocity error: with dt 0.5, v_i 2 and a
    // displacement of 1.1, the gap is 0.1 and the row is 0.2 times the weight.
    r.segment<3>(0) = (positionWeight / dt) * (s.pJ - s.pI - dt * s.vI);
    r.segment<3>(3) = accelerometerWeight * ((s.vJ - s.vI) / dt - worldAcceleration);
    r.segment<3>(6) = (gyroscopeWeight / dt) * (rotation - dt * (omega - s.bgI));
    r.segment<3>(9) = (s.baJ - s.baI) / accelerometerBiasNoise;
    r.segment<3>(12) = (s.bgJ - s.bgI) / gyroscopeBiasNoise;
    if (!jacobians) return true;

    // Non-zero blocks, rows by residual group (Λ = ∂Log/∂q at q_i* ⊗ q_j):
    //   p_i:  position -c_p/dt I
    //   q_i:  rotation (c_r/dt) Λ M(q_j) C, C = diag(-1, -1, -1, 1)
    //   vb_i: position -c_p I (v); velocity -c_v/dt I (v), c_v R(q_j) (b_a);
    //         rotation c_r I (b_g); biases -I/σ_ba (b_a), -I/σ_bg (b_g)
    //   p_j:  position c_p/dt I
    //   q_j:  velocity -c_v D_j,k (f - b_a,i); rotation (c_r/dt) Λ L(q_i*)
    //   vb_j: velocity c_v/dt I (v); biases I/σ_ba (b_a), I/σ_bg (b_g)
    const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
    // Each pointer may be null on its own, as Ceres passes for a constant block. Only the non-zero
    // parts are assigned below, so each buffer is cleared first.
    if (jacobians[0]) {
        JacobianMap<15, 3> J(jacobians[0]);
        J.setZero();
        J.topRows<3>() = -(positionWeight / dt) * I;
    }
    if (jacobians[1]) {
        JacobianMap<15, 4> J(jacobians[1]);
        J.setZero();
        // q_i* ⊗ q_j = M(q_j) conj(q_i).
        J.middleRows<3>(6) = (gyroscopeWeight / dt) * logJacobian *
                             optimization::timesConjugation(optimization::rightProductMatrix(s.qJ));
    }
    if (jacobians[2]) {
        JacobianMap<15, 9> J(jacobians[2]);
        J.setZero();
        J.block<3, 3>(0, 0) = -positionWeight * I;
        J.block<3, 3>(3, 0) = -(accelerometerWeight / dt) * I;
        // Two minus signs cancel: the bias is subtracted from f, and the acceleration from the
        // velocity term. The gyroscope bias below turns positive in the same way.
        J.block<3, 3>(3, 6) = accelerometerWeight * Rj;
        J.block<3, 3>(6, 3) = gyroscopeWeight * I;
        // Residual rows put the accelerometer bias first while the block puts the gyroscope bias
        // first, so rows 9 to 11 pair with columns 6 to 8 and rows 12 to 14 with columns 3 to 5.
        J.block<3, 3>(9, 6) = -I / accelerometerBiasNoise;
        J.block<3, 3>(12, 3) = -I / gyroscopeBiasNoise;
    }
    if (jacobians[3]) {
        JacobianMap<15, 3> J(jacobians[3]);
        J.setZero();
        J.topRows<3>() = (positionWeight / dt) * I;
    }
    if (jacobians[4]) {
        JacobianMap<15, 4> J(jacobians[4]);
        J.setZero();
        for (int k = 0; k < 4; ++k) J.block<3, 1>(3, k) = -accelerometerWeight * (Dj[k] * specificForce);
        J.middleRows<3>(6) = (gyroscopeWeight / dt) * logJacobian * relativeByQj;
    }
    if (jacobians[5]) {
        JacobianMap<15, 9> J(jacobians[5]);
        J.setZero();
        J.block<3, 3>(3, 0) = (accelerometerWeight / dt) * I;
        J.block<3, 3>(9, 6) = I / accelerometerBiasNoise;
        J.block<3, 3>(12, 3) = I / gyroscopeBiasNoise;
    }
    return true;
}

bool ProblemAdapter::ResidualBlock::VioFactor::evaluate(
    const double *const *parameters, double *residuals, double **jacobians) const {
    const TwoKeyFrames s(parameters);
    const RotationI rotationI(s.qI, wantsJacobian(jacobians, 1));
    const HalfRotationError rotationError(
        referenceRotation, s.qI, s.qJ, wantsJacobian(jacobians, 1) || wantsJacobian(jacobians, 4));
    // The displacement is not reduced by the motion from v_i; that velocity enters x as an entry
    // of its own, leaving its effect to the matrix.
    const Eigen::Vector3d dp = s.pJ - s.pI;
    const Eigen::Vector3d dv = s.vJ - s.vI;
    const Eigen::Matrix3d &RT = rotationI.RT;

    Eigen::Matrix<double, 26, 1> x;
    x << tilt(gravityBasis, rotationI), RT * dp, RT * dv, RT * s.vI, rotationError.value, s.bgI, s.baI, s.bgJ, s.baJ;
    residualsAt<26>(residuals) = sqrtInformation * x + offset;
    if (!jacobians) return true;

    // ∂r/∂block = L ∂x/∂block; L's columns by entry of x: tilt 0-1, R(q_i)ᵀ
    // Δp 2-4, R(q_i)ᵀ Δv 5-7, R(q_i)ᵀ v_i 8-10, e_rot 11-13, b_g,i 14-16,
    // b_a,i 17-19, b_g,j 20-22, b_a,j 23-25. q_i enters every rotated entry
    // through D_kᵀ (the derivative of R(q_i)ᵀ) and e_rot; q_j only e_rot.
    const auto &L = sqrtInformation;
    if (jacobians[0]) jacobianAt<26, 3>(jacobians[0]) = -L.middleCols<3>(2) * RT;
    if (jacobians[1]) {
        jacobianAt<26, 4>(jacobians[1]) =
            L.middleCols<2>(0) * tiltByQ(gravityBasis, rotationI) + L.middleCols<3>(2) * rotationI.byQ(dp) +
            L.middleCols<3>(5) * rotationI.byQ(dv) + L.middleCols<3>(8) * rotationI.byQ(s.vI) +
            L.middleCols<3>(11) * rotationError.byQi;
    }
    if (jacobians[2]) {
        // The three column groups cover all nine columns and each product fills all 26 rows, so no
        // clearing is needed.
        JacobianMap<26, 9> J(jacobians[2]);
        J.leftCols<3>() = (L.middleCols<3>(8) - L.middleCols<3>(5)) * RT;
        J.middleCols<3>(3) = L.middleCols<3>(14);
        J.rightCols<3>() = L.middleCols<3>(17);
    }
    if (jacobians[3]) jacobianAt<26, 3>(jacobians[3]) = L.middleCols<3>(2) * RT;
    if (jacobians[4]) jacobianAt<26, 4>(jacobians[4]) = L.middleCols<3>(11) * rotationError.byQj;
    if (jacobians[5]) {
        JacobianMap<26, 9> J(jacobians[5]);
        J.leftCols<3>() = L.middleCols<3>(5) * RT;
        J.middleCols<3>(3) = L.middleCols<3>(20);
        J.rightCols<3>() = L.middleCols<3>(23);
    }
    return true;
}

namespace optimization {

template <class Factor>
bool ImuBlock<Factor>::evaluate(const double *const *parameters, double *residuals, double **jacobians) const {
    // Unqualified names are not looked up in a base class that depends on a template parameter, so
    // the fields are read through this reference.
    const Factor &factor = *this;
    const TwoKeyFrames s(parameters);
    const double dt = factor.deltaTime;
    const RotationI rotationI(s.qI, wantsJacobian(jacobians, 1));
    const HalfRotationError rotationError(
        factor.referenceRotation, s.qI, s.qJ, wantsJacobian(jacobians, 1) || wantsJacobian(jacobians, 4));
    const Eigen::Vector3d dp = s.pJ - s.pI - dt * s.vI;
    const Eigen::Vector3d dv = s.vJ - s.vI;
    const Eigen::Matrix3d &RT = rotationI.RT;

    Eigen::Matrix<double, 23, 1> y;
    // The order differs from VioFactor's: the rotation error comes straight after the tilt and v_i
    // has no entry of its own, so column offsets cannot be copied between the two.
    y << tilt(factor.gravityBasis, rotationI), rotationError.value, RT * dp, RT * dv, s.bgI, s.baI, s.bgJ, s.baJ;
    residualsAt<15>(residuals) = factor.sqrtInformation * y + factor.offset;
    if (!jacobians) return true;

    // ∂r/∂block = A ∂y/∂block; A's columns by entry of y: tilt 0-1, e_rot
    // 2-4, R(q_i)ᵀ (Δp - dt v_i) 5-7, R(q_i)ᵀ Δv 8-10, b_g,i 11-13, b_a,i
    // 14-16, b_g,j 17-19, b_a,j 20-22.
    const auto &A = factor.sqrtInformation;
    if (jacobians[0]) jacobianAt<15, 3>(jacobians[0]) = -A.template middleCols<3>(5) * RT;
    if (jacobians[1]) {
        jacobianAt<15, 4>(jacobians[1]) =
            A.template middleCols<2>(0) * tiltByQ(factor.gravityBasis, rotationI) +
            A.template middleCols<3>(2) * rotationError.byQi + A.template middleCols<3>(5) * rotationI.byQ(dp) +
            A.template middleCols<3>(8) * rotationI.byQ(dv);
    }
    if (jacobians[2]) {
        JacobianMap<15, 9> J(jacobians[2]);
        // v_i acts through dp, scaled by dt, and through dv, both with a minus sign; with dt 0.1
        // the dp columns count for a tenth.
        J.template leftCols<3>() = -(dt * A.template middleCols<3>(5) + A.template middleCols<3>(8)) * RT;
        J.template middleCols<3>(3) = A.template middleCols<3>(11);
        J.template rightCols<3>() = A.template middleCols<3>(14);
    }
    if (jacobians[3]) jacobianAt<15, 3>(jacobians[3]) = A.template middleCols<3>(5) * RT;
    if (jacobians[4]) jacobianAt<15, 4>(jacobians[4]) = A.template middleCols<3>(2) * rotationError.byQj;
    if (jacobians[5]) {
        JacobianMap<15, 9> J(jacobians[5]);
        J.template leftCols<3>() = A.template middleCols<3>(8) * RT;
        J.template middleCols<3>(3) = A.template middleCols<3>(17);
        J.template rightCols<3>() = A.template middleCols<3>(20);
    }
    return true;
}

// The template's body is visible only in this file, so another Factor needs its own instantiation
// here or its users fail to link.
template struct ImuBlock<nextGen::NonLinearRecoveredImuFactor>;

} // namespace optimization
} // namespace slam
