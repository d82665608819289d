// Moving poses into, through and out of the trail; re-anchoring the state.
#include "test_ekf_support.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <stdexcept>

namespace test_ekf_trail {

namespace {

using ekf_test::Filter;
using odometry::EKF;
using odometry::EkfStateLayout;
using odometry::EkfVariable;

// Scale of the stored covariance, as a factor on variances. The expected values below contain it
// wherever the filter sets or adds a variance itself.
constexpr double S = 500.0 * 500.0;

// The transition of removeTrailPose(j), built entry by entry: the inertial
// part and everything behind slot j stay, the current pose goes to slot 0 and
// slots 0 .. j-1 move one older.
Eigen::MatrixXd augmentTransition(const EkfStateLayout &layout, int j) {
    const int n = int(layout.size());
    const int N = layout.index(EkfVariable::CAM);
    Eigen::MatrixXd F = Eigen::MatrixXd::Zero(n, n);
    for (int r = 0; r < N; ++r) F(r, r) = 1;
    // The current pose is not contiguous: its position comes from columns 0 to 2 and its
    // quaternion from columns 6 to 9, but in slot 0 they are adjacent.
    for (int c = 0; c < 3; ++c) F(N + c, c) = 1;
    for (int c = 0; c < 4; ++c) F(N + 3 + c, 6 + c) = 1;
    // With N = 17 and j = 2, columns 17 to 30 move to rows 24 to 37. Columns 31 to 37, the old
    // slot 2, feed no row, which is how that pose is dropped. For j = 0 the loop is empty.
    for (int r = N; r < N + 7 * j; ++r) F(r + 7, r) = 1;
    for (int r = N + 7 * j + 7; r < n; ++r) F(r, r) = 1;
    return F;
}

// A filter with a random state and a full random covariance, so that a misplaced or forgotten
// block shows up in the comparisons. The seed makes each test repeatable.
struct RandomFilter {
    RandomFilter(int trailLength, int extraVectors, unsigned seed) : filter(ekf_test::trailAndExtras(trailLength, extraVectors)), rng(seed) {
        randomize();
    }
    // Replaces the numbers but not the recorded trail times. Tests that need a full trail
    // therefore call fillTrail first and this afterwards, since pushing one pose repeatedly leaves
    // equal slots.
    void randomize() {
        filter->setState(ekf_test::randomState(filter->getStateLayout(), rng));
        filter->setCovariance(ekf_test::randomCovariance(filter->getStateSize(), rng, S));
    }
    Filter filter;
    std::mt19937 rng;
};

TEST(EkfTrailTest, RemovalSequenceAndTimes) {
    Filter f(ekf_test::trailAndExtras(3, 0));
    EKF &ekf = *f;
    std::mt19937 rng(1);
    std::vector<Eigen::VectorXd> poses;
    // Gives the current pose a position that encodes t and a random orientation, remembers it, and
    // moves it into the trail while dropping slot i.
    auto push = [&](double t, int i) {
        Eigen::VectorXd x = ekf.getState();
        x.segment<3>(0) = Eigen::Vector3d(t, 2 * t, 3 * t);
        x.segment<4>(6) = ekf_test::randomUnitQuaternion(rng);
        ekf.setState(x);
        // These seven entries are position, velocity and the first quaternion entry; the next line
        // overwrites the last four, leaving position and quaternion.
        poses.push_back(x.segment<7>(0));
        poses.back().segment<4>(3) = x.segment<4>(6);
        // The clock has to be set first, because removeTrailPose records its time for the new slot
        // 0.
        ekf.setTime(t);
        ekf.removeTrailPose(i);
    };
    // While the trail fills up, the index equals the number of poses already stored, so an empty
    // slot is dropped and no pose is lost.
    push(1, 0);
    push(2, 1);
    push(3, 2);
    ASSERT_EQ(ekf.getPoseCount(), 4);
    EXPECT_EQ(ekf.getTrailTime(0), 3.0);
    EXPECT_EQ(ekf.getTrailTime(1), 2.0);
    EXPECT_EQ(ekf.getTrailTime(2), 1.0);
    for (int slot = 0; slot < 3; ++slot) {
        // The newest pose is in slot 0, so slot 2 holds the first push.
        EXPECT_EQ(ekf.getTrailPosition(slot), poses[std::size_t(2 - slot)].head<3>());
        EXPECT_EQ(ekf.getTrailOrientation(slot), poses[std::size_t(2 - slot)].tail<4>());
    }
    // -1 drops the oldest pose and its time.
    push(4, -1);
    EXPECT_EQ(ekf.getPoseCount(), 4);
    // The times are now 4, 3, 2, and the count stays at three slots plus the current pose.
    EXPECT_EQ(ekf.getTrailTime(0), 4.0);
    EXPECT_EQ(ekf.getTrailTime(2), 2.0);
    EXPECT_EQ(ekf.getTrailPosition(2), poses[1].head<3>());
    // An index in the middle drops that pose.
    push(5, 1);
    // Dropping slot 1 removed time 3: the pose of time 4 moved one older and the pose of time 2
    // stayed where it was.
    EXPECT_EQ(ekf.getTrailTime(0), 5.0);
    EXPECT_EQ(ekf.getTrailTime(1), 4.0);
    EXPECT_EQ(ekf.getTrailTime(2), 2.0);
    EXPECT_EQ(ekf.getTrailPosition(1), poses[3].head<3>());
    EXPECT_EQ(ekf.getTrailPosition(2), poses[1].head<3>());

    // The trail has three slots, so 3 is just past the end; of the negative indices tried here,
    // only -1 is accepted.
    EXPECT_THROW(ekf.removeTrailPose(3), std::out_of_range);
    EXPECT_THROW(ekf.removeTrailPose(-2), std::out_of_range);
}

// Compares the removal with a dense transition matrix for the newest, a middle and the oldest of
// five slots.
TEST(EkfTrailTest, RemoveTrailPoseIsTheAugmentTransition) {
    for (int j : {0, 2, 4}) {
        SCOPED_TRACE(j);
        RandomFilter rf(5, 1, 7 + unsigned(j));
        EKF &ekf = *rf.filter;
        const EkfStateLayout &layout = ekf.getStateLayout();
        const int N = layout.index(EkfVariable::CAM);
        const Eigen::VectorXd x = ekf.getState();
        const Eigen::MatrixXd P = ekf.getCovariance();
        const Eigen::MatrixXd F = augmentTransition(layout, j);
        if (j == 4) {
            // Before the first removal the filter already holds the transition that drops the
            // oldest slot.
            EXPECT_EQ(ekf.copyLastSparseMatrix(), F);
        }
        ekf.setTime(1.0);
        ekf.removeTrailPose(j);
        Eigen::MatrixXd expected = F * P * F.transpose();
        // The filter adds 1e-12 * S = 2.5e-7 to the seven variances of the new slot. Without it
        // slot 0 would be an exact copy of the current pose, and the covariance would be singular.
        expected.diagonal().segment<7>(N).array() += 1e-12 * S;
        // Exact equality is possible because the state entries are only moved, with no arithmetic.
        EXPECT_EQ(ekf.getState(), F * x);
        EXPECT_TRUE(ekf.getCovariance().isApprox(expected, 1e-15));
        // Slot 0 is the current pose: its covariance the current pose's plus
        // the small added variance, its cross-covariance with the current pose
        // the current pose's own.
        Eigen::MatrixXd current(7, 7);
        // Indices of the current pose in the state; 3 to 5 are the velocity and are left out.
        const int rows[] = {0, 1, 2, 6, 7, 8, 9};
        for (int a = 0; a < 7; ++a) {
            for (int b = 0; b < 7; ++b) current(a, b) = P(rows[a], rows[b]);
        }
        Eigen::MatrixXd cross(7, 7);
        for (int a = 0; a < 7; ++a) {
            for (int b = 0; b < 7; ++b) cross(a, b) = ekf.getCovariance()(N + a, rows[b]);
        }
        // The added variance touches only the diagonal inside slot 0, so the cross-covariance has
        // to match exactly.
        EXPECT_EQ(cross, current);
        const Eigen::MatrixXd slot = ekf.getCovariance().block(N, N, 7, 7);
        EXPECT_TRUE(slot.isApprox(current + 1e-12 * S * Eigen::MatrixXd::Identity(7, 7), 1e-15));
    }
}

TEST(EkfTrailTest, RemoveNewestTrailPose) {
    RandomFilter rf(4, 1, 31);
    EKF &ekf = *rf.filter;
    // Removing the newest pose needs a recorded time to take back, so the trail is filled before
    // the numbers are randomised.
    ekf_test::fillTrail(ekf);
    rf.randomize();
    const EkfStateLayout &layout = ekf.getStateLayout();
    const int n = ekf.getStateSize();
    const int N = layout.index(EkfVariable::CAM);
    const int trailEnd = n - 3;
    Eigen::MatrixXd G = Eigen::MatrixXd::Zero(n, n);
    for (int r = 0; r < N; ++r) G(r, r) = 1;
    // With n = 48 the trail covers 17 to 44. Rows 17 to 37 take their values from 24 to 44, and
    // rows 38 to 44 stay zero, which empties the oldest slot. The extra vector from 45 on does not
    // move.
    for (int r = N; r < trailEnd - 7; ++r) G(r, r + 7) = 1;
    for (int r = trailEnd; r < n; ++r) G(r, r) = 1;
    const Eigen::VectorXd x = ekf.getState();
    const Eigen::MatrixXd P = ekf.getCovariance();
    ekf.removeNewestTrailPose();
    EXPECT_EQ(ekf.getState(), G * x);
    EXPECT_EQ(ekf.getCovariance(), G * P * G.transpose());
    // The oldest slot is empty in state and covariance.
    EXPECT_TRUE(ekf.getState().segment<7>(trailEnd - 7).isZero(0.0));
    EXPECT_TRUE(ekf.getCovariance().middleRows<7>(trailEnd - 7).isZero(0.0));
    EXPECT_TRUE(ekf.getCovariance().middleCols<7>(trailEnd - 7).isZero(0.0));
    // The newest time left the trail.
    EXPECT_EQ(ekf.getPoseCount(), 4);
    // fillTrail stored the times 1 to 4; the newest, 4, is gone and the others moved one slot
    // newer.
    EXPECT_EQ(ekf.getTrailTime(0), 3.0);
    EXPECT_EQ(ekf.getTrailTime(2), 1.0);
    // Renormalisation skips the emptied slot.
    EXPECT_EQ(ekf.normalizeOrientations(false), 0.0);
    // A zero quaternion has no direction, and dividing it by its length would give NaN.
    EXPECT_TRUE(ekf.getTrailOrientation(3).isZero(0.0));
}

// Both checks can share one filter, since each death statement runs in a child process and leaves
// this one unchanged.
TEST(EkfTrailDeathTest, TrailMovesNeedTheirPreconditions) {
    Filter f(ekf_test::trailAndExtras(2, 0));
    // No time yet.
    EXPECT_DEATH(f->removeTrailPose(0), "^Velmora ERROR: x:[0-9]+\n$");
    // Nothing to undo.
    EXPECT_DEATH(f->removeNewestTrailPose(), "^Velmora ERROR: x:[0-9]+\n$");
}

TEST(EkfTrailTest, ConditionOnLastPose) {
    RandomFilter rf(4, 1, 41);
    EKF &ekf = *rf.filter;
    const int n = ekf.getStateSize();
    // Start of the oldest slot: the last three entries are the extra vector and the seven before
    // them the slot, so b = 48 - 10 = 38.
    const int b = n - 3 - 7;

    // Not a full trail: a warning and nothing else.
    ekf.setTime(1.0);
    // One stored pose makes the pose count 2, while a full trail of four gives 5.
    ekf.removeTrailPose(0);
    const Eigen::MatrixXd partial = ekf.getCovariance();
    testing::internal::CaptureStderr();
    ekf.conditionOnLastPose();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Velmora WARN: trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose\n");
    EXPECT_EQ(ekf.getCovariance(), partial);
    EXPECT_EQ(ekf.getPoseCount(), 2);

    // The first push drops slot 0, which replaces the pose stored above, so the trail ends with
    // exactly four times.
    ekf_test::fillTrail(ekf);
    rf.randomize();
    const Eigen::VectorXd x = ekf.getState();
    const Eigen::MatrixXd P = ekf.getCovariance();
    ekf.conditionOnLastPose();
    const Eigen::MatrixXd &C = ekf.getCovariance();
    // Conditioning treats the oldest pose as known at its present estimate. The mean therefore
    // stays and only the covariance shrinks, while the pose's time leaves the trail.
    EXPECT_EQ(ekf.getState(), x);
    EXPECT_EQ(ekf.getPoseCount(), 4);
    // Everything but the slot (the extra vector included) given the slot:
    // P_aa - P_ab P_bb^-1 P_ba over the rows and columns a outside the slot.
    std::vector<int> rest;
    for (int i = 0; i < n; ++i) {
        // Collects 0 to 37 and 45 to 47, that is, everything around the slot.
        if (i < b || i >= b + 7) rest.push_back(i);
    }
    const Eigen::MatrixXd Paa = P(rest, rest);
    const Eigen::MatrixXd Pab = P(rest, Eigen::seqN(b, 7));
    const Eigen::MatrixXd schur = Paa - Pab * P.block<7, 7>(b, b).inverse() * Pab.transpose();
    EXPECT_LT(ekf_test::relativeError(Eigen::MatrixXd(C(rest, rest)), schur), 1e-12);
    // The symmetry must be exact, not just up to rounding.
    EXPECT_EQ(C, Eigen::MatrixXd(C.transpose()));
    EXPECT_TRUE(Eigen::MatrixXd(C(rest, Eigen::seqN(b, 7))).isZero(0.0));
    // The emptied slot gets the same large variance, 2.5e9, for position and quaternion, and no
    // correlation with the rest.
    EXPECT_EQ(Eigen::MatrixXd(C.block<7, 7>(b, b)), 10000.0 * S * Eigen::MatrixXd::Identity(7, 7));
    EXPECT_TRUE(ekf.isPositiveSemiDefinite());
}

// Resets the frame so that the reference pose, current (-1), newest or oldest slot, becomes (p,
// q). All other poses and the velocity must move along with it.
TEST(EkfTrailTest, ResetPoseChangesTheWorldFrame) {
    for (int reference : {-1, 0, 2}) {
        SCOPED_TRACE(reference);
        RandomFilter rf(3, 1, 51 + unsigned(reference + 1));
        EKF &ekf = *rf.filter;
        const EkfStateLayout &layout = ekf.getStateLayout();
        const int n = ekf.getStateSize();
        const Eigen::VectorXd x = ekf.getState();
        const Eigen::MatrixXd P = ekf.getCovariance();
        const Eigen::Vector3d p(4.0, -2.0, 1.5);
        const Eigen::Vector4d q = ekf_test::randomUnitQuaternion(rf.rng);
        ekf.resetPose(p, q, reference);
        const Eigen::VectorXd &y = ekf.getState();

        EXPECT_TRUE(ekf.getTrailPosition(reference).isApprox(p, 1e-12));
        EXPECT_TRUE(ekf.getTrailOrientation(reference).isApprox(q, 1e-12));
        // Relative poses and the body-frame velocity are those of before.
        for (int a = -1; a < 3; ++a) {
            for (int c = -1; c < 3; ++c) {
                // Expresses the position of pose c in the body frame of pose a, together with the
                // rotation between them; neither depends on the choice of world frame. For a equal
                // to c the offset is exactly zero on both sides, which isApprox accepts.
                const auto relative = [&](const Eigen::VectorXd &s) {
                    const Eigen::Vector4d qa = s.segment<4>(layout.trailOrientationIndex(a));
                    const Eigen::Vector4d qc = s.segment<4>(layout.trailOrientationIndex(c));
                    const Eigen::Vector3d d = s.segment<3>(layout.trailPositionIndex(c)) - s.segment<3>(layout.trailPositionIndex(a));
                    return std::make_pair(Eigen::Vector3d(ekf_test::rotation(qa) * d),
                        Eigen::Matrix3d(ekf_test::rotation(qa) * ekf_test::rotation(qc).transpose()));
                };
                EXPECT_TRUE(relative(y).first.isApprox(relative(x).first, 1e-10));
                EXPECT_TRUE(relative(y).second.isApprox(relative(x).second, 1e-10));
            }
        }
        // R(q) maps world to body, so this product is the velocity as the device sees it.
        EXPECT_TRUE((ekf_test::rotation(y.segment<4>(6)) * y.segment<3>(3))
                        .isApprox(ekf_test::rotation(x.segment<4>(6)) * x.segment<3>(3), 1e-10));
        // Biases, time shift and extra vector unchanged.
        EXPECT_EQ(Eigen::VectorXd(y.segment(10, 7)), Eigen::VectorXd(x.segment(10, 7)));
        EXPECT_EQ(ekf.getExtraVector(0), Eigen::Vector3d(x.segment<3>(n - 3)));

        // The covariance follows the linear map with the same rotation.
        const Eigen::Vector4d qr = x.segment<4>(layout.trailOrientationIndex(reference));
        // Solves qr * d = q. Each orientation is multiplied by this d from the right, and world
        // vectors by R(d)^T, so R(q) v keeps its value: R(qr) R(d) R(d)^T v = R(qr) v.
        const Eigen::Vector4d d = ekf_test::hamilton(ekf_test::conjugate(qr), q);
        const Eigen::Matrix3d M = ekf_test::rotation(d).transpose();
        Eigen::Matrix4d right;
        // The product with d is linear in the left factor, so its 4x4 matrix has the images of the
        // unit quaternions as columns.
        for (int c = 0; c < 4; ++c) right.col(c) = ekf_test::hamilton(Eigen::Vector4d::Unit(c), d);
        // Starting from the identity leaves biases, time shift and extra vector alone. The
        // translation has no part in T, because adding a constant does not change a covariance.
        Eigen::MatrixXd T = Eigen::MatrixXd::Identity(n, n);
        T.block<3, 3>(0, 0) = M;
        T.block<3, 3>(3, 3) = M;
        T.block<4, 4>(6, 6) = right;
        for (int i = 0; i < 3; ++i) {
            T.block<3, 3>(layout.trailPositionIndex(i), layout.trailPositionIndex(i)) = M;
            T.block<4, 4>(layout.trailOrientationIndex(i), layout.trailOrientationIndex(i)) = right;
        }
        EXPECT_LT(ekf_test::relativeError(ekf.getCovariance(), T * P * T.transpose()), 1e-13);
    }
}

TEST(EkfTrailTest, ResetToTheSamePoseAndShiftToTheSamePositionChangeNothing) {
    RandomFilter rf(3, 0, 61);
    EKF &ekf = *rf.filter;
    const Eigen::VectorXd x = ekf.getState();
    const Eigen::MatrixXd P = ekf.getCovariance();
    ekf.shiftToPosition(ekf.getPosition());
    // A shift by zero must be exact, while the reset below multiplies quaternions and may round.
    EXPECT_EQ(ekf.getState(), x);
    ekf.resetPose(ekf.getPosition(), ekf.getOrientation(), -1);
    EXPECT_TRUE(ekf.getState().isApprox(x, 1e-14));
    EXPECT_TRUE(ekf.getCovariance().isApprox(P, 1e-14));

    const Eigen::Vector3d target(10, 20, 30);
    // The offset has to be taken before the shift, which changes the current position.
    const Eigen::Vector3d d = target - ekf.getPosition();
    ekf.shiftToPosition(target);
    EXPECT_TRUE(ekf.getPosition().isApprox(target, 1e-15));
    // Each trail position moves by the same d, so distances between poses are kept.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ekf.getTrailPosition(i).isApprox(x.segment<3>(17 + 7 * i) + d, 1e-15));
    EXPECT_EQ(ekf.getVelocity(), Eigen::Vector3d(x.segment<3>(3)));
    EXPECT_TRUE(ekf.getCovariance().isApprox(P, 1e-14));
}

// The two filters differ in trail length and extra vectors but share the same 17 inertial entries,
// and only those are copied.
TEST(EkfTrailTest, InertialStateCopies) {
    RandomFilter source(2, 0, 71);
    RandomFilter target(3, 1, 72);
    Eigen::VectorXd x;
    Eigen::MatrixXd P;
    source.filter->copyState(x, P);
    ASSERT_EQ(x.size(), 17);
    ASSERT_EQ(P.rows(), 17);
    EXPECT_EQ(x, source.filter->getState().head(17));
    EXPECT_EQ(P, source.filter->getCovariance().topLeftCorner(17, 17));

    EKF &ekf = *target.filter;
    // Stores some times first, so that the pose count of 1 at the end shows that they were
    // cleared.
    ekf_test::fillTrail(ekf);
    const Eigen::MatrixXd before = ekf.getCovariance();
    ekf.setTrailState(x, P);
    EXPECT_EQ(ekf.getState().head(17), x);
    // The 17x17 corner is replaced as a whole. The 24 columns checked next are the three trail
    // slots and the extra vector, 21 + 3.
    EXPECT_EQ(ekf.getCovariance().topLeftCorner(17, 17), P);
    // Cross-covariances with the trail stay; the trail's times are gone.
    EXPECT_EQ(ekf.getCovariance().block(0, 17, 17, 24), before.block(0, 17, 17, 24));
    EXPECT_EQ(ekf.getPoseCount(), 1);
}

// With two slots and three extra vectors n is 17 + 14 + 9 = 40, so the vectors start at 31, 34 and
// 37.
TEST(EkfTrailTest, ExtraVectors) {
    RandomFilter rf(2, 3, 81);
    EKF &ekf = *rf.filter;
    const int n = ekf.getStateSize();
    EXPECT_EQ(ekf.getExtraVectorIndex(0), n - 9);
    EXPECT_EQ(ekf.getExtraVectorIndex(2), n - 3);
    ekf.setExtraVector(1, Eigen::Vector3d(1, 2, 3));
    const int k = n - 6;
    EXPECT_EQ(ekf.getExtraVector(1), Eigen::Vector3d(1, 2, 3));
    const Eigen::MatrixXd &P = ekf.getCovariance();
    Eigen::MatrixXd expectedBlock = Eigen::MatrixXd::Zero(n, 3);
    // Setting a vector also resets its uncertainty: a variance of 100 * 100 * S = 2.5e9 on its own
    // diagonal and zero covariance with everything else, in columns and rows alike.
    expectedBlock.middleRows<3>(k) = 100.0 * 100.0 * S * Eigen::Matrix3d::Identity();
    EXPECT_EQ(Eigen::MatrixXd(P.middleCols<3>(k)), expectedBlock);
    EXPECT_EQ(Eigen::MatrixXd(P.middleRows<3>(k)), Eigen::MatrixXd(expectedBlock.transpose()));
}

} // namespace

} // namespace test_ekf_trail
