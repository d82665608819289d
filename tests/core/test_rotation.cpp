/*
 * Verifies the rotation, pose and SE3 mathematics and the timestamp ring buffer. Closed-form
 * results are compared with Eigen, with hand-computed matrices or with central finite differences.
 * Two quaternion layouts meet here: the free functions use a Vector4d ordered w, x, y, z, while
 * SE3 holds an Eigen quaternion whose coeffs() are ordered x, y, z, w. Non-unit quaternions appear
 * on purpose, since the conversions differ in whether they scale, normalise or use them as given.
 * The fixed samples near the top feed several of the tests.
 */
#include "core/util/ring_buffer.hpp"
#include "core/util/rotation.hpp"
#include "core/util/se3.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <random>
#include <vector>

namespace test_rotation {

namespace {

constexpr double kPi = 3.141592653589793;

Eigen::Matrix3d axisAngle(double angle, const Eigen::Vector3d &axis) {
    return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

// Deterministic quaternions, some far from unit length.
std::vector<Eigen::Vector4d> sampleQuaternions() {
    std::mt19937 rng(7);
    std::vector<Eigen::Vector4d> out;
    for (int i = 0; i < 20; ++i) {
        Eigen::Vector4d q;
        // Raw engine output is used because the standard fixes the mt19937 sequence but not the
        // algorithms of its distributions. The remainder 0 to 2000 maps to -1 to 1 in steps of
        // 0.001; 1500 becomes 0.5.
        for (int k = 0; k < 4; ++k) q(k) = double(rng() % 2001) / 1000.0 - 1.0;
        out.push_back(q);
    }
    out.push_back(Eigen::Vector4d(0, 0, 0, 2));
    out.push_back(Eigen::Vector4d(-1, 0, 0, 0));
    return out;
}

// Rotations covering the positive-trace branch and each largest-diagonal
// branch of the matrix-to-quaternion conversion (trace <= 0).
std::vector<Eigen::Matrix3d> sampleRotations() {
    return {
        Eigen::Matrix3d::Identity(),
        axisAngle(0.3, {1, 2, 3}),
        axisAngle(kPi, {1, 0, 0}),                 // diag(1, -1, -1), branch x
        axisAngle(kPi, {0, 1, 0}),                 // branch y
        axisAngle(kPi, {0, 0, 1}),                 // branch z
        axisAngle(2 * kPi / 3, {1, 1, 1}),         // trace exactly 0
        axisAngle(2.9, {0.2, 1, 0.1}),             // trace < 0, y largest
        axisAngle(-2.7, {0.1, 0.3, 1}),            // trace < 0, z largest
        axisAngle(3.0, {1, -0.2, 0.3}),            // trace < 0, x largest
    };
}

} // namespace

TEST(Rotation, QuaternionToMatrixMatchesEigenAndScalesWithSquaredNorm) {
    for (const Eigen::Vector4d &q : sampleQuaternions()) {
        const double s = q.squaredNorm();
        const Eigen::Quaterniond unit = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).normalized();
        const Eigen::Matrix3d R = util::quaternionToRotationMatrix(q);
        // The matrix entries are quadratic in q, so a quaternion of length n gives the rotation
        // multiplied by n squared.
        EXPECT_TRUE(R.isApprox(s * unit.toRotationMatrix(), 1e-12)) << q.transpose();
    }
    // Only z is set, a half turn about z: diag(-1, -1, 1) times the squared norm 4.
    const Eigen::Matrix3d R = util::quaternionToRotationMatrix(Eigen::Vector4d(0, 0, 0, 2));
    EXPECT_EQ(R, Eigen::Vector3d(-4, -4, 4).asDiagonal().toDenseMatrix());
}

TEST(Rotation, RotationDerivativesMatchFiniteDifferences) {
    // For a quadratic function the central difference has no truncation error. What remains is
    // rounding divided by h, roughly 1e-10, well below the 1e-8 bound.
    const double h = 1e-6;
    for (const Eigen::Vector4d &q : sampleQuaternions()) {
        std::array<Eigen::Matrix3d, 4> d;
        const Eigen::Matrix3d R = util::quaternionToRotationMatrixWithJacobian(q, d);
        // Exact equality: asking for the derivatives must not change the matrix at all.
        EXPECT_EQ(R, util::quaternionToRotationMatrix(q));
        for (int k = 0; k < 4; ++k) {
            Eigen::Vector4d plus = q, minus = q;
            plus(k) += h;
            minus(k) -= h;
            const Eigen::Matrix3d numeric =
                (util::quaternionToRotationMatrix(plus) - util::quaternionToRotationMatrix(minus)) / (2 * h);
            EXPECT_LT((numeric - d[k]).cwiseAbs().maxCoeff(), 1e-8) << "component " << k;
        }
    }
}

// Expected quaternions come from the rotations' angles and axes, q = (cos
// a/2, sin a/2 n), with the sign the conversion gives: w positive when the
// trace is, otherwise the component of the largest diagonal element.
TEST(Rotation, MatrixToQuaternionCoversEveryBranch) {
    struct Case {
        double angle;
        Eigen::Vector3d axis;
        int positive; // 0 w, 1 x, 2 y, 3 z
    };
    const Case cases[] = {
        {0.0, {1, 0, 0}, 0},
        {0.3, {1, 2, 3}, 0},
        {kPi / 2, {0, 0, 1}, 0},
        {kPi, {1, 0, 0}, 1},           // diag(1, -1, -1)
        {kPi, {0, 1, 0}, 2},
        {kPi, {0, 0, 1}, 3},
        {2 * kPi / 3, {1, 1, 1}, 1},   // trace exactly 0: the x branch
        {2.9, {0.2, 1, 0.1}, 2},       // trace < 0, y largest
        {-2.7, {0.1, 0.3, 1}, 3},      // trace < 0, z largest
        {3.0, {1, -0.2, 0.3}, 1},      // trace < 0, x largest
    };
    for (const Case &c : cases) {
        const Eigen::Vector3d n = c.axis.normalized();
        Eigen::Vector4d expected(std::cos(c.angle / 2), std::sin(c.angle / 2) * n.x(), std::sin(c.angle / 2) * n.y(),
            std::sin(c.angle / 2) * n.z());
        // q and -q are the same rotation, so the reference takes on the sign of the chosen
        // component. For -2.7 radians, sin(-1.35) makes z negative; after the flip z is about 0.93
        // and w about -0.22. In the 120-degree case all four components are 0.5, so the branch
        // picked after rounding does not affect the sign.
        if (expected(c.positive) < 0) expected = -expected;
        const Eigen::Vector4d q = util::rotationMatrixToQuaternion(axisAngle(c.angle, c.axis));
        EXPECT_LT((q - expected).cwiseAbs().maxCoeff(), 1e-12) << c.angle << " about " << n.transpose();
    }
    // Exact matrices.
    EXPECT_EQ(util::rotationMatrixToQuaternion(Eigen::Vector3d(1, -1, -1).asDiagonal().toDenseMatrix()),
        Eigen::Vector4d(0, 1, 0, 0));
    Eigen::Matrix3d cycle;
    cycle << 0, 0, 1, 1, 0, 0, 0, 1, 0; // x -> y -> z -> x
    // The trace and all diagonal elements are exactly 0 here, so the tie is tested without
    // rounding, and 0.5 is representable exactly.
    EXPECT_EQ(util::rotationMatrixToQuaternion(cycle), Eigen::Vector4d(0.5, 0.5, 0.5, 0.5));
    Eigen::Matrix3d quarterZ;
    quarterZ << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    const Eigen::Vector4d q = util::rotationMatrixToQuaternion(quarterZ);
    EXPECT_NEAR(q(0), std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(q(3), std::sqrt(0.5), 1e-15);
    // The x and y parts come from matrix entries that are all zero, so they are compared exactly,
    // unlike the irrational square root of 0.5.
    EXPECT_EQ(q(1), 0.0);
    EXPECT_EQ(q(2), 0.0);
}

TEST(Rotation, AngularVelocityFromQuaternions) {
    const Eigen::Vector4d identity(1, 0, 0, 0);
    // The half angle is 0.05, so this is a turn of 0.1 radians. Over 0.01 seconds that gives 10
    // radians per second about z, positive when the first argument is ahead of the second.
    const Eigen::Vector4d aboutZ(std::cos(0.05), 0, 0, std::sin(0.05));
    EXPECT_TRUE(util::angularVelocityFromQuaternions(aboutZ, identity, 0.01).isApprox(Eigen::Vector3d(0, 0, 10), 1e-9));
    EXPECT_EQ(util::angularVelocityFromQuaternions(aboutZ, aboutZ, 0.01), Eigen::Vector3d::Zero());
    // A zero or negative time step yields zero velocity instead of an infinite or reversed one.
    EXPECT_EQ(util::angularVelocityFromQuaternions(aboutZ, identity, 0), Eigen::Vector3d::Zero());
    EXPECT_EQ(util::angularVelocityFromQuaternions(aboutZ, identity, -1), Eigen::Vector3d::Zero());
    // r = (-1, 0, 0, 0) is the identity rotation, not a full turn.
    EXPECT_EQ(util::angularVelocityFromQuaternions(Eigen::Vector4d(-1, 0, 0, 0), identity, 0.1),
        Eigen::Vector3d::Zero());
    // The shorter way round: a and -a give the same result.
    EXPECT_TRUE(util::angularVelocityFromQuaternions(-aboutZ, identity, 0.01).isApprox(Eigen::Vector3d(0, 0, 10), 1e-9));
}

TEST(Rotation, InverseDepthDerivativesMatchFiniteDifferences) {
    const Eigen::Vector3d P(0.4, -1.3, 2.5);
    Eigen::Matrix3d J;
    std::array<Eigen::Matrix3d, 3> second;
    // The function maps (x, y, z) to (x/z, y/z, 1/z). J receives the first derivatives, and
    // second[j] the derivative of J with respect to coordinate j; the loop below leaves out that
    // last argument.
    const Eigen::Vector3d f = util::pointToInverseDepth(P, J, &second);
    EXPECT_TRUE(f.isApprox(Eigen::Vector3d(0.4 / 2.5, -1.3 / 2.5, 1 / 2.5)));
    const double h = 1e-6;
    for (int j = 0; j < 3; ++j) {
        Eigen::Vector3d plus = P, minus = P;
        plus(j) += h;
        minus(j) -= h;
        Eigen::Matrix3d Jp, Jm;
        const Eigen::Vector3d numeric = (util::pointToInverseDepth(plus, Jp) - util::pointToInverseDepth(minus, Jm)) / (2 * h);
        EXPECT_LT((numeric - J.col(j)).cwiseAbs().maxCoeff(), 1e-8);
        // Differences the analytic Jacobians rather than the function twice, which would divide
        // rounding errors by h squared, 1e-12. Jp and Jm were filled by the two calls above.
        EXPECT_LT(((Jp - Jm) / (2 * h) - second[j]).cwiseAbs().maxCoeff(), 1e-7) << "dJ/d" << j;
    }
}

TEST(Rotation, TransformHelpers) {
    const Eigen::Vector3d p(1, -2, 0.5);
    const Eigen::Vector4d q = util::rotationMatrixToQuaternion(axisAngle(0.7, {0.3, -1, 2}));
    const Eigen::Matrix4d T = util::poseToTransform(p, q);
    // The rotation block is the transpose of the matrix for q, while the translation is p as
    // given, not rotated.
    EXPECT_TRUE((T.topLeftCorner<3, 3>()).isApprox(util::quaternionToRotationMatrix(q).transpose()));
    EXPECT_EQ(T.col(3), Eigen::Vector4d(1, -2, 0.5, 1));
    EXPECT_EQ(T.row(3), Eigen::RowVector4d(0, 0, 0, 1));

    Eigen::Vector3d pOut;
    Eigen::Vector4d qOut;
    // Relative to the identity, the result must be the pose that T was built from, up to the
    // quaternion sign.
    util::relativePoseFromTransforms(Eigen::Matrix4d::Identity(), T, pOut, qOut);
    EXPECT_TRUE(pOut.isApprox(p, 1e-12));
    EXPECT_TRUE(qOut.isApprox(q, 1e-12) || qOut.isApprox(-q, 1e-12));

    Eigen::Matrix4d M = util::poseToTransform(Eigen::Vector3d(3, 1, 2),
        util::rotationMatrixToQuaternion(axisAngle(2.5, {1, 1, 0})));
    M(0, 1) += 0.2; // not rigid: the general inverse matters
    // The two helpers differ in operand order: this one yields T times the inverse of M, the next
    // one M times the inverse of T.
    EXPECT_TRUE(util::poseMatrixTimesInverse(p, q, M).isApprox(T * M.inverse(), 1e-12));
    EXPECT_TRUE(util::inversePoseMatrixTimes(p, q, M).isApprox(M * T.inverse(), 1e-12));
    // A zero quaternion has a zero rotation block, so the transform cannot be inverted; the result
    // is then the identity, not M.
    EXPECT_EQ(util::inversePoseMatrixTimes(p, Eigen::Vector4d::Zero(), M), Eigen::Matrix4d::Identity());

    Eigen::Matrix4d garbageBottom = T;
    garbageBottom.row(3) << 5, 6, 7, 8;
    // The bottom row of the input is ignored and a proper one is written, so the inverse is that
    // of T itself.
    const Eigen::Matrix4d inverse = util::invertRigidTransform(garbageBottom);
    EXPECT_TRUE((inverse * T).isApprox(Eigen::Matrix4d::Identity(), 1e-12));
    EXPECT_EQ(inverse.row(3), Eigen::RowVector4d(0, 0, 0, 1));
}

TEST(Rotation, YawHelpers) {
    const Eigen::Matrix3d yaw30 = axisAngle(kPi / 6, {0, 0, 1});
    // A pure yaw passes through unchanged, and on the next line a pure roll leaves no yaw.
    EXPECT_TRUE(util::yawRotation(yaw30).isApprox(yaw30, 1e-12));
    EXPECT_TRUE(util::yawRotation(axisAngle(0.4, {1, 0, 0})).isApprox(Eigen::Matrix3d::Identity(), 1e-12));

    // a = b turned by 40 degrees of yaw plus some roll: alignment keeps only
    // the yaw.
    const Eigen::Matrix3d Rb = axisAngle(0.8, {0.2, 1, -0.4});
    const Eigen::Matrix3d yaw40 = axisAngle(40 * kPi / 180, {0, 0, 1});
    // Relative to b, a is yaw40 followed on the right by a roll about x. The helper must drop the
    // roll in that relative rotation, not in world axes, which is why Rb is tilted.
    const Eigen::Vector4d a = util::rotationMatrixToQuaternion(Rb * yaw40 * axisAngle(0.17, {1, 0, 0}));
    const Eigen::Vector4d b = util::rotationMatrixToQuaternion(Rb);
    const Eigen::Matrix3d aligned = util::quaternionToRotationMatrix(util::alignYaw(a, b));
    EXPECT_TRUE(aligned.isApprox(Rb * yaw40, 1e-12));
}

TEST(RingBuffer, EstimatesRateOverKeptTimestamps) {
    util::RingBuffer ring(4);
    // A rate needs two timestamps, so an empty buffer and a single entry both give 0.
    EXPECT_EQ(ring.estimateRate(), 0.0f);
    ring.push(1.0);
    EXPECT_EQ(ring.estimateRate(), 0.0f);
    ring.push(1.1);
    ring.push(1.2);
    // Three timestamps span two intervals: 2 / (1.2 - 1.0) = 10.
    EXPECT_FLOAT_EQ(ring.estimateRate(), 10.0f);
    ring.push(1.3);
    ring.push(1.4);
    ring.push(1.5);
    EXPECT_EQ(ring.count, 4u);
    // After six pushes into four slots the storage is 1.4, 1.5, 1.2, 1.3 and the write position is
    // 6 mod 4 = 2. Once the buffer is full, the next slot to overwrite is also the oldest entry,
    // and the rate is 3 / (1.5 - 1.2) = 10.
    EXPECT_EQ(ring.storage[ring.writePosition], 1.2); // oldest kept
    EXPECT_FLOAT_EQ(ring.estimateRate(), 10.0f);

    util::RingBuffer same(3);
    same.push(2.0);
    same.push(2.0);
    // Equal timestamps span no time, so the rate is 0 rather than a division by zero.
    EXPECT_EQ(same.estimateRate(), 0.0f);

    // A capacity of 0 is allowed: the push has no slot to go to and the rate stays 0.
    util::RingBuffer none(0);
    none.push(1.0);
    EXPECT_EQ(none.estimateRate(), 0.0f);
}

TEST(SE3, CompositionAndInverseMatchEigenTransforms) {
    const util::SE3 a(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(axisAngle(0.9, {1, -1, 0.5})));
    const util::SE3 b(Eigen::Vector3d(-0.5, 4, 1), Eigen::Quaterniond(axisAngle(kPi, {0, 1, 0})));
    // Builds the same transform with Eigen's own types, as a reference that does not use the SE3
    // operators.
    auto iso = [](const util::SE3 &x) {
        Eigen::Isometry3d m = Eigen::Isometry3d::Identity();
        m.linear() = x.q.toRotationMatrix();
        m.translation() = x.t;
        return m;
    };
    const util::SE3 ab = a * b;
    EXPECT_TRUE(iso(ab).matrix().isApprox((iso(a) * iso(b)).matrix(), 1e-12));
    const Eigen::Vector3d point(0.3, -0.7, 2);
    // The right-hand operand acts first: ab moves a point by b and then by a.
    EXPECT_TRUE(ab.transformPoint(point).isApprox(a.transformPoint(b.transformPoint(point)), 1e-12));
    // The float point is widened, not the result narrowed. The reference point takes the same trip
    // through float, since 0.3f differs from 0.3 by about 1e-8, far more than the tolerance.
    EXPECT_TRUE(ab.transformPoint(Eigen::Vector3f(0.3f, -0.7f, 2.f))
                    .isApprox(ab.transformPoint(Eigen::Vector3d(point.cast<float>().cast<double>())), 1e-12));

    const util::SE3 identity = a * a.inverse();
    EXPECT_LT(identity.t.norm(), 1e-12);
    // The product may come out as the identity with w = -1, which is the same rotation.
    EXPECT_NEAR(std::abs(identity.q.w()), 1.0, 1e-12);
    EXPECT_TRUE(iso(a.inverse()).matrix().isApprox(iso(a).inverse().matrix(), 1e-12));
    // Only the rotation is undone; the translation of a plays no part.
    EXPECT_TRUE(a.inverseRotate(Eigen::Vector3f(1, 0, 0)).isApprox(
        (a.q.conjugate() * Eigen::Vector3d(1, 0, 0)).cast<float>(), 1e-6f));

    const util::SE3f bf(b.t.cast<float>(), b.q.cast<float>());
    const util::SE3 abf = a.composeFloat(bf);
    // Narrowing b loses digits, so the reference starts from the narrowed values. The tight 1e-15
    // then shows that composeFloat itself works in double precision.
    const util::SE3 widened(bf.t.cast<double>(), bf.q.cast<double>());
    EXPECT_TRUE(abf.t.isApprox((a * widened).t, 1e-15));
    EXPECT_TRUE(abf.q.coeffs().isApprox((a * widened).q.coeffs(), 1e-15));
}

TEST(SE3, NonUnitQuaternionsAreUsedAsGivenExceptInMatrixConversions) {
    // Composition uses v + w u' + u x u' with u' = 2 u x v, not R v.
    const Eigen::Quaterniond q(2, 0.5, -1, 0.25); // w, x, y, z; not unit
    const util::SE3 a(Eigen::Vector3d(1, 1, 1), q);
    const util::SE3 b(Eigen::Vector3d(0.5, -2, 3), Eigen::Quaterniond::Identity());
    const Eigen::Vector3d u = q.vec();
    const Eigen::Vector3d uPrime = 2 * u.cross(b.t);
    const Eigen::Vector3d expected = a.t + b.t + q.w() * uPrime + u.cross(uPrime);
    EXPECT_TRUE((a * b).t.isApprox(expected, 1e-12));
    // b has the identity rotation, so the product must return q with its length intact;
    // composition does not normalise.
    EXPECT_TRUE((a * b).q.coeffs().isApprox(q.coeffs()));

    const util::SE3 flip(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(0, 0, 0, 2)); // (x, y, z, w) = (0, 0, 2, 0)
    // The unit-quaternion formula is applied to z = 2 as it stands: 1 - 2 * 4 = -7 for x and y,
    // and 1 for z. The free function quaternionToRotationMatrix would give diag(-4, -4, 4)
    // instead.
    EXPECT_TRUE(flip.rotationMatrix().isApprox(Eigen::Vector3d(-7, -7, 1).asDiagonal().toDenseMatrix()));
    const Eigen::Matrix4d m = flip.toMatrix();
    // toMatrix normalises first, so the same quaternion becomes a plain half turn about z.
    EXPECT_TRUE((m.topLeftCorner<3, 3>()).isApprox(Eigen::Vector3d(-1, -1, 1).asDiagonal().toDenseMatrix()));
    EXPECT_EQ(m.col(3), Eigen::Vector4d(1, 2, 3, 1));
    EXPECT_EQ(flip.q.norm(), 2.0); // toMatrix does not change the transform

    const util::SE3 zero(Eigen::Vector3d::Zero(), Eigen::Quaterniond(0, 0, 0, 0));
    // A zero quaternion has no direction to keep; it stays zero instead of turning into NaN.
    EXPECT_EQ(zero.normalized().q.coeffs(), Eigen::Vector4d::Zero());
    EXPECT_NEAR(a.normalized().q.norm(), 1.0, 1e-15);
}

TEST(SE3, MatrixRoundTripOverEveryConversionBranch) {
    for (const Eigen::Matrix3d &R : sampleRotations()) {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() = R;
        m.topRightCorner<3, 1>() = Eigen::Vector3d(-1, 0.5, 7);
        m.row(3) << 9, 9, 9, 9; // not read
        const util::SE3 x = util::SE3::fromMatrix(m);
        EXPECT_NEAR(x.q.norm(), 1.0, 1e-12);
        EXPECT_EQ(x.t, Eigen::Vector3d(-1, 0.5, 7));
        const Eigen::Matrix4d back = x.toMatrix();
        // Matrices are compared rather than quaternions, so the sign chosen by each branch does
        // not matter.
        EXPECT_TRUE((back.topLeftCorner<3, 3>()).isApprox(R, 1e-12)) << R;
        EXPECT_EQ(back.row(3), Eigen::RowVector4d(0, 0, 0, 1));
    }
    // A scaled rotation block still gives a unit quaternion.
    Eigen::Matrix4d scaled = Eigen::Matrix4d::Identity();
    // The factor 3 scales the trace and the diagonal alike, so fromMatrix has to normalise its
    // result to reach length 1.
    scaled.topLeftCorner<3, 3>() = 3 * axisAngle(0.5, {0, 0, 1});
    EXPECT_NEAR(util::SE3::fromMatrix(scaled).q.norm(), 1.0, 1e-12);
}

} // namespace test_rotation
