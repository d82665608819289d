// Typed measurement updates against the dense textbook Kalman update.
#include "test_ekf_support.hpp"

#include "odometry/filter/measurement_models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace test_ekf_updates {

namespace {

using ekf_test::Estimate;
using ekf_test::Filter;
using odometry::EKF;
using odometry::EkfStateLayout;
using odometry::EkfVariable;
using odometry::TrailPoseMeasurement;

// The factor between physical units and the covariance held by the filter. The update functions
// take their noise in physical units, so the references multiply it by S before combining it with
// P: a velocity variance of 0.02 enters as 5000. Scaling P and R together leaves the gain, and so
// the state, unchanged.
constexpr double S = 500.0 * 500.0;
constexpr double GRAVITY = 9.819;

// What the textbook update needs: full-width H, R and the innovation.
struct Measurement {
    // As wide as the whole state, unlike the compact Jacobians a caller may hand to the filter.
    Eigen::MatrixXd H;
    // Already multiplied by S, to match the covariance that the textbook update works on.
    Eigen::MatrixXd R;
    Eigen::VectorXd innovation;
};

// Builds a measurement whose prediction is H x, with R already scaled by S. The gravity and speed
// cases fill in Measurement themselves because their prediction comes from a model evaluated at
// the estimate.
Measurement linear(const Estimate &e, const Eigen::MatrixXd &H, const Eigen::VectorXd &z, const Eigen::MatrixXd &R) {
    return {H, R, z - H * e.x};
}

// Jacobian that reads consecutive state entries directly: selector(3, n, 3) picks entries 3 to 5,
// the velocity. It needs column + rows <= n for the identity block to fit.
Eigen::MatrixXd selector(int rows, int n, int column) {
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(rows, n);
    H.block(0, column, rows, rows).setIdentity();
    return H;
}

// One update told twice: apply runs it on the filter, measurement describes it to the textbook
// formula. Both receive the same prior, so a measurement placed relative to the estimate comes out
// identical on both sides. The flags follow in aggregate order, so a trailing true, true, false,
// true sets joseph, renormalizeCurrent, normalizeAll and symmetrize in turn.
struct UpdateCase {
    std::string name;
    std::function<void(EKF &, const Estimate &)> apply;
    std::function<Measurement(const Estimate &, const EkfStateLayout &)> measurement;
    // Whether the Joseph setting applies (some updates always use the
    // standard form), whether ORI is renormalised after the step, and the
    // upkeep the update does after it.
    bool joseph = true;
    // Concerns the quaternion at entries 6 to 9; its covariance is adjusted along with the state.
    bool renormalizeCurrent = true;
    // Extends the renormalisation to the quaternions of the trail poses, which start at index 0;
    // the current pose is covered by the flag above.
    bool normalizeAll = false;
    // Averages the reference covariance with its transpose, and also demands that the filter's own
    // covariance be symmetric to the last bit.
    bool symmetrize = false;
};

// The lambdas that use the vectors and matrices declared here capture them by value, since the
// returned cases outlive this function and a reference capture would dangle.
std::vector<UpdateCase> updateCases() {
    std::vector<UpdateCase> cases;
    const Eigen::Vector3d v(0.3, -1.2, 0.4);
    cases.push_back({"velocity", [=](EKF &ekf, const Estimate &) { odometry::updateVelocity(ekf, v, 0.02); },
        [=](const Estimate &e, const EkfStateLayout &l) {
            return linear(e, selector(3, int(l.size()), 3), v, 0.02 * S * Eigen::Matrix3d::Identity());
        }});
    cases.push_back({"zero velocity", [](EKF &ekf, const Estimate &) { odometry::updateZeroVelocity(ekf, 1e-3); },
        [](const Estimate &e, const EkfStateLayout &l) {
            return linear(e, selector(3, int(l.size()), 3), Eigen::Vector3d::Zero(), 1e-3 * S * Eigen::Matrix3d::Identity());
        }});
    // Relies on a filter that has run neither this prior nor a zero velocity update, because
    // either one makes a later call at the same time do nothing. The test below builds a new
    // filter for each case.
    cases.push_back({"start-up prior at time 0", [](EKF &ekf, const Estimate &) { ekf.applyStartupVelocityPrior(); },
        [](const Estimate &e, const EkfStateLayout &l) {
            return linear(e, selector(3, int(l.size()), 3), Eigen::Vector3d::Zero(), 1e-4 * S * Eigen::Matrix3d::Identity());
        }});
    const Eigen::Vector3d bias(0.01, -0.02, 0.005);
    cases.push_back({"gyroscope bias",
        [=](EKF &ekf, const Estimate &) { odometry::updateGyroscopeBias(ekf, bias, 1e-4); },
        [=](const Estimate &e, const EkfStateLayout &l) {
            return linear(e, selector(3, int(l.size()), 10), bias, 1e-4 * S * Eigen::Matrix3d::Identity());
        }});
    Eigen::Matrix3d positionCovariance;
    // The off-diagonal entries are there so that an update using just the diagonal of the given
    // covariance would miss the reference.
    positionCovariance << 0.5, 0.1, -0.05, 0.1, 0.4, 0.02, -0.05, 0.02, 0.3;
    const Eigen::Vector3d p(1.0, 2.0, -0.5);
    cases.push_back({"position of the current pose",
        [=](EKF &ekf, const Estimate &) { odometry::updatePosition(ekf, p, positionCovariance, -1); },
        [=](const Estimate &e, const EkfStateLayout &l) {
            return linear(e, selector(3, int(l.size()), 0), p, S * positionCovariance);
        },
        true, true, false, true});
    cases.push_back({"position of trail pose 2",
        [=](EKF &ekf, const Estimate &) { odometry::updatePosition(ekf, p, positionCovariance, 2); },
        [=](const Estimate &e, const EkfStateLayout &l) {
            return linear(e, selector(3, int(l.size()), l.trailPositionIndex(2)), p, S * positionCovariance);
        },
        true, true, false, true});
    // The argument is a variance: 4 means 4 I, not 16 I.
    cases.push_back({"position with a variance",
        [=](EKF &ekf, const Estimate &) { odometry::updatePositionWithStd(ekf, p, 4.0, 1); },
        [=](const Estimate &e, const EkfStateLayout &l) {
            return linear(e, selector(3, int(l.size()), l.trailPositionIndex(1)), p, 4.0 * S * Eigen::Matrix3d::Identity());
        },
        true, true, false, true});
    // Here the argument is a standard deviation, so 0.3 becomes the variance 0.09. The height is
    // the third position entry, hence the + 2. The value 12.25 has an exact float representation,
    // so passing it as a float adds no rounding against the double in the reference.
    cases.push_back({"altitude", [](EKF &ekf, const Estimate &) { odometry::updateAltitude(ekf, 12.25f, 0.3, 0); },
        [](const Estimate &e, const EkfStateLayout &l) {
            return linear(e, selector(1, int(l.size()), l.trailPositionIndex(0) + 2), Eigen::VectorXd::Constant(1, 12.25),
                Eigen::MatrixXd::Constant(1, 1, 0.09 * S));
        },
        true, true, false, true});
    // Near the estimate, and its negation, which must be flipped back.
    for (double sign : {1.0, -1.0}) {
        cases.push_back({sign > 0 ? "orientation" : "negated orientation",
            [=](EKF &ekf, const Estimate &e) {
                // The offset has a norm of about 0.039, small against a unit quaternion, so q
                // stays on the estimate's side. The reference below takes q without the sign for
                // both cases: the negated one matches only if the filter turns it back.
                const Eigen::Vector4d q = (e.x.segment<4>(6) + Eigen::Vector4d(0.02, -0.01, 0.03, 0.01)).normalized();
                odometry::updateOrientation(ekf, sign * q, 0.01);
            },
            [](const Estimate &e, const EkfStateLayout &l) {
                const Eigen::Vector4d q = (e.x.segment<4>(6) + Eigen::Vector4d(0.02, -0.01, 0.03, 0.01)).normalized();
                return linear(e, selector(4, int(l.size()), 6), q, 0.01 * S * Eigen::Matrix4d::Identity());
            },
            true, true, true, true});
    }
    // Trail poses: the current pose, trail pose 1 and (negated) trail pose 2.
    auto trailPoses = [](const Estimate &e, const EkfStateLayout &l) {
        // Derived from the prior alone, so the filter call and the reference, which each call this
        // lambda, get the same list.
        std::vector<TrailPoseMeasurement> poses;
        const double signs[] = {1.0, 1.0, -1.0};
        const int indices[] = {-1, 1, 2};
        for (int h = 0; h < 3; ++h) {
            const int i = indices[h];
            TrailPoseMeasurement pose;
            pose.trailIndex = i;
            // The 0.1 * h term differs from pose to pose so that the relative updates have
            // something to correct. The constant part (0, -0.2, 0.05) cancels between two poses,
            // leaving an innovation of 0.1 in x for each position difference.
            pose.position = e.x.segment<3>(l.trailPositionIndex(i)) + Eigen::Vector3d(0.1 * h, -0.2, 0.05);
            pose.orientation =
                signs[h] * (e.x.segment<4>(l.trailOrientationIndex(i)) + Eigen::Vector4d(0.01, 0.02, -0.01, 0.0)).normalized();
            poses.push_back(pose);
        }
        return poses;
    };
    for (bool useOrientation : {true, false}) {
        cases.push_back({useOrientation ? "trail poses" : "trail positions",
            [=](EKF &ekf, const Estimate &e) {
                odometry::updateTrailPose(ekf, trailPoses(e, ekf.getStateLayout()), 0.05, useOrientation);
            },
            [=](const Estimate &e, const EkfStateLayout &l) {
                const auto poses = trailPoses(e, l);
                // Seven rows for each of the three poses: three for position, then four for
                // orientation.
                const int m = 21;
                Eigen::MatrixXd H = Eigen::MatrixXd::Zero(m, l.size());
                Eigen::VectorXd z = Eigen::VectorXd::Zero(m);
                for (int h = 0; h < 3; ++h) {
                    H.block<3, 3>(7 * h, l.trailPositionIndex(poses[h].trailIndex)).setIdentity();
                    z.segment<3>(7 * h) = poses[h].position;
                    // With positions alone, the four orientation rows stay zero in both H and z.
                    // Their innovation and their gain columns are then zero, and with diagonal
                    // noise they do not touch the other rows, so keeping them has no effect on the
                    // result.
                    if (useOrientation) {
                        H.block<4, 4>(7 * h + 3, l.trailOrientationIndex(poses[h].trailIndex)).setIdentity();
                        // All three lie on the estimate's side once signed.
                        z.segment<4>(7 * h + 3) = (h == 2 ? -1.0 : 1.0) * poses[h].orientation;
                    }
                }
                return linear(e, H, z, 0.05 * S * Eigen::MatrixXd::Identity(m, m));
            },
            true, true, true, true});
        cases.push_back({useOrientation ? "relative trail poses" : "relative trail positions",
            [=](EKF &ekf, const Estimate &e) {
                odometry::updateTrailPoseWithCovariance(ekf, trailPoses(e, ekf.getStateLayout()), 0.05, useOrientation);
            },
            [=](const Estimate &e, const EkfStateLayout &l) {
                const auto poses = trailPoses(e, l);
                // Three poses give two differences of seven rows each: k = 1 fills rows 0 to 6 and
                // k = 2 fills rows 7 to 13.
                const int m = 14;
                Eigen::MatrixXd H = Eigen::MatrixXd::Zero(m, l.size());
                Eigen::VectorXd z = Eigen::VectorXd::Zero(m);
                for (int k = 1; k < 3; ++k) {
                    const int row = 7 * (k - 1);
                    const auto &a = poses[k - 1];
                    const auto &b = poses[k];
                    H.block<3, 3>(row, l.trailPositionIndex(a.trailIndex)) = -Eigen::Matrix3d::Identity();
                    H.block<3, 3>(row, l.trailPositionIndex(b.trailIndex)) = Eigen::Matrix3d::Identity();
                    z.segment<3>(row) = b.position - a.position;
                    if (useOrientation) {
                        H.block<4, 4>(row + 3, l.trailOrientationIndex(a.trailIndex)) = -Eigen::Matrix4d::Identity();
                        H.block<4, 4>(row + 3, l.trailOrientationIndex(b.trailIndex)) = Eigen::Matrix4d::Identity();
                        const double sa = k - 1 == 2 ? -1.0 : 1.0;
                        const double sb = k == 2 ? -1.0 : 1.0;
                        // The pose at k = 2 is stored negated, so its sign is undone before
                        // subtracting. Otherwise the difference of two nearby quaternions would
                        // turn into something close to their sum.
                        z.segment<4>(row + 3) = sb * b.orientation - sa * a.orientation;
                    }
                }
                return linear(e, H, z, 0.05 * S * Eigen::MatrixXd::Identity(m, m));
            },
            true, true, true, true});
    }
    // Non-linear: |(vx, vy)| against 1.4 m/s, always the standard form.
    cases.push_back({"horizontal speed",
        [](EKF &ekf, const Estimate &) { odometry::updateHorizontalSpeed(ekf, 1.4, 1e-4); },
        [](const Estimate &e, const EkfStateLayout &l) {
            const double vx = e.x(3), vy = e.x(4);
            // The gradient of the speed c is (vx, vy) / c: a velocity of (0.3, 0.4) has c = 0.5
            // and the row (0.6, 0.8). It is undefined at c = 0, a case with a test of its own
            // further down.
            const double c = std::hypot(vx, vy);
            Eigen::MatrixXd H = Eigen::MatrixXd::Zero(1, l.size());
            H(0, 3) = vx / c;
            H(0, 4) = vy / c;
            return Measurement{H, Eigen::MatrixXd::Constant(1, 1, 1e-4 * S), Eigen::VectorXd::Constant(1, 1.4 - c)};
        },
        false, true, false, false});
    // Gravity alignment: zero measured against
    // h = BAA - BAT o a + g R(q) (0, 0, 1), with dR(q)(0, 0, 1)/dq written out.
    const Eigen::Vector3d meanAcc(0.4, -0.3, 9.7);
    cases.push_back({"gravity alignment",
        [=](EKF &ekf, const Estimate &) { odometry::gravityAlignmentUpdate(ekf, meanAcc, GRAVITY, 1e-3); },
        [=](const Estimate &e, const EkfStateLayout &l) {
            // Negative when the state has no BAT block, which is how the runs with a transform
            // deviation of 0 come out. The reading is then used as it is, as if the block held
            // ones.
            const int bat = l.index(EkfVariable::BAT);
            const Eigen::Vector4d q = e.x.segment<4>(6);
            const double w = q(0), x = q(1), y = q(2), z = q(3);
            // R(q) (0, 0, 1) written as a polynomial in the four components, without assuming a
            // unit quaternion. For q = (1, 0, 0, 0) it gives (0, 0, 1).
            const Eigen::Vector3d up(2 * x * z + 2 * w * y, 2 * y * z - 2 * w * x, w * w - x * x - y * y + z * z);
            const Eigen::Vector3d a = bat >= 0 ? Eigen::Vector3d(meanAcc.cwiseProduct(e.x.segment<3>(bat))) : meanAcc;
            const Eigen::Vector3d h = e.x.segment<3>(13) - a + GRAVITY * up;
            Eigen::MatrixXd H = Eigen::MatrixXd::Zero(3, l.size());
            H.block<3, 3>(0, 13).setIdentity();
            if (bat >= 0) H.block<3, 3>(0, bat) = -Eigen::Matrix3d(meanAcc.asDiagonal());
            // Columns 6 to 9 are the derivatives by w, x, y and z of the vector up. At q = (1, 0,
            // 0, 0) column 7 is g (0, -2, 0): a small rotation about x shows up in the y reading.
            H.col(6) = GRAVITY * Eigen::Vector3d(2 * y, -2 * x, 2 * w);
            H.col(7) = GRAVITY * Eigen::Vector3d(2 * z, -2 * w, -2 * x);
            H.col(8) = GRAVITY * Eigen::Vector3d(2 * w, 2 * z, -2 * y);
            H.col(9) = GRAVITY * Eigen::Vector3d(2 * x, 2 * y, 2 * z);
            // The innovation is 0 - h, taken from the model itself. Using -H x would be wrong
            // here, because h is quadratic in q and the product of its derivative with q counts
            // the gravity term twice.
            return Measurement{H, 1e-3 * S * Eigen::Matrix3d::Identity(), -h};
        },
        false, false, false, false});
    // The generic step with a caller's rows: a Jacobian over the first 24
    // columns with zero columns among them (gathered), a full noise matrix.
    Eigen::MatrixXd rows = Eigen::MatrixXd::Zero(2, 24);
    // Row 0 has entries in columns 0, 3, 6, 17 and 23, row 1 in columns 1, 7, 19 and 22. That
    // leaves 15 of the 24 columns zero, and the two rows have no column in common, so they are
    // tied together through the covariance and the off-diagonal noise.
    rows.row(0) << 0.5, 0, 0, -1.0, 0, 0, 0.3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2.0, 0, 0, 0, 0, 0, 0.7;
    rows.row(1) << 0, 1.5, 0, 0, 0, 0, 0, -0.2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.4, 0, 0, -1.0, 0;
    Eigen::Matrix2d rowsNoise;
    rowsNoise << 0.2, 0.05, 0.05, 0.1;
    const Eigen::Vector2d rowsValue(0.3, -0.4);
    // Widens the compact rows with zeros to the full state for the reference; the state must have
    // at least 24 entries.
    const auto padded = [rows](const EkfStateLayout &l) {
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(2, l.size());
        H.leftCols(rows.cols()) = rows;
        return H;
    };
    // With the default form, rowsValue is a measurement and the filter subtracts H x itself. The
    // noise is passed in physical units, hence the S on the reference side.
    cases.push_back({"generic update",
        [=](EKF &ekf, const Estimate &) { ekf.kalmanUpdate(rowsValue, rows, rowsNoise, odometry::KalmanUpdateForm()); },
        [=](const Estimate &e, const EkfStateLayout &l) { return linear(e, padded(l), rowsValue, S * rowsNoise); }});
    cases.push_back({"generic update of a given innovation",
        [=](EKF &ekf, const Estimate &) {
            // The same numbers now serve as the innovation itself, so the reference uses rowsValue
            // without subtracting H x. The other two switches correspond to the false flags for
            // joseph and renormalizeCurrent at the end of this case.
            odometry::KalmanUpdateForm form;
            form.innovationGiven = true;
            form.standardForm = true;
            form.renormalize = false;
            ekf.kalmanUpdate(rowsValue, rows, rowsNoise, form);
        },
        [=](const Estimate &, const EkfStateLayout &l) {
            return Measurement{padded(l), S * rowsNoise, rowsValue};
        },
        false, false, false, false});
    return cases;
}

// Both covariance forms, with and without the accelerometer transform block.
class TypedUpdateTest : public testing::TestWithParam<std::tuple<bool, double>> {};

// Every case starts from a new filter and its own random prior, so no case depends on the one
// before it. The reference is computed from the prior first, then the filter runs the update, and
// state and covariance are compared by relative error.
TEST_P(TypedUpdateTest, EqualsTheTextbookUpdate) {
    const bool joseph = std::get<0>(GetParam());
    const double transformStd = std::get<1>(GetParam());
    int seed = 1;
    for (const UpdateCase &c : updateCases()) {
        SCOPED_TRACE(c.name);
        Filter f([&](odometry::VioParameters &p) {
            p.cameraTrailLength = 4;
            p.extraStateVectorCount = 1;
            p.useJosephForm = joseph;
            p.initialAccelerometerTransformStd = transformStd;
        });
        EKF &ekf = *f;
        const EkfStateLayout &layout = ekf.getStateLayout();
        std::mt19937 rng(seed++);
        Estimate prior{ekf_test::randomState(layout, rng), ekf_test::randomCovariance(int(layout.size()), rng, S)};
        ekf.setState(prior.x);
        ekf.setCovariance(prior.P);

        const Measurement m = c.measurement(prior, layout);
        // The Joseph form is expected only if the filter is set to it and the case honours that
        // setting. For the optimal gain both forms agree up to rounding.
        Estimate expected = ekf_test::textbookUpdate(prior, m.innovation, m.H, m.R, joseph && c.joseph);
        // The upkeep is replayed in a fixed order: the current orientation, the trail
        // orientations, then symmetrising. Each renormalisation changes the covariance as well as
        // the state, so leaving one out shows in both comparisons.
        if (c.renormalizeCurrent) ekf_test::normalizeAt(expected.x, expected.P, 6);
        if (c.normalizeAll) {
            // The bound 4 is the cameraTrailLength set above; the two must change together.
            for (int i = 0; i < 4; ++i) ekf_test::normalizeAt(expected.x, expected.P, layout.trailOrientationIndex(i));
        }
        // The eval is needed because P stands on both sides: written in place, the transpose would
        // read entries that had already been overwritten.
        if (c.symmetrize) expected.P = (0.5 * (expected.P + expected.P.transpose())).eval();

        c.apply(ekf, prior);
        EXPECT_LT(ekf_test::relativeError(ekf.getState(), expected.x), 1e-9);
        EXPECT_LT(ekf_test::relativeError(ekf.getCovariance(), expected.P), 1e-9);
        if (c.symmetrize) {
            // Compared without a tolerance, since averaging with the transpose gives both halves
            // the same bits.
            EXPECT_EQ(ekf.getCovariance(), ekf.getCovariance().transpose());
        }
    }
}

// Two forms times two deviations make four runs, named Standard, StandardWithTransform, Joseph and
// JosephWithTransform. The names have to stay distinct and free of punctuation for GoogleTest to
// accept them.
INSTANTIATE_TEST_SUITE_P(Forms, TypedUpdateTest,
    testing::Combine(testing::Bool(), testing::Values(0.0, 0.01)),
    [](const testing::TestParamInfo<std::tuple<bool, double>> &info) {
        return std::string(std::get<0>(info.param) ? "Joseph" : "Standard") +
            (std::get<1>(info.param) > 0 ? "WithTransform" : "");
    });

TEST(EkfUpdateTest, NegatedOrientationActsAsTheOrientation) {
    std::mt19937 rng(11);
    Filter a(ekf_test::trailAndExtras(2, 0));
    Filter b(ekf_test::trailAndExtras(2, 0));
    const Eigen::VectorXd x = ekf_test::randomState(a->getStateLayout(), rng);
    const Eigen::MatrixXd P = ekf_test::randomCovariance(a->getStateSize(), rng, S);
    for (Filter *f : {&a, &b}) {
        (*f)->setState(x);
        (*f)->setCovariance(P);
    }
    // Drawn independently of the prior, so it may lie on either side of the estimate. Negating a
    // double is exact, which is why the two filters can be required to agree bit for bit.
    const Eigen::Vector4d q = ekf_test::randomUnitQuaternion(rng);
    odometry::updateOrientation(*a, q, 0.1);
    odometry::updateOrientation(*b, -q, 0.1);
    EXPECT_EQ(a->getState(), b->getState());
    EXPECT_EQ(a->getCovariance(), b->getCovariance());
}

TEST(EkfUpdateTest, PositionWithStdTakesAVariance) {
    Filter withStd(ekf_test::trailAndExtras(1, 0));
    Filter four(ekf_test::trailAndExtras(1, 0));
    // The control: if the noise made no difference to the result, the two equalities below would
    // hold whatever the argument meant.
    Filter sixteen(ekf_test::trailAndExtras(1, 0));
    const Eigen::Vector3d p(1, 2, 3);
    odometry::updatePositionWithStd(*withStd, p, 4.0, -1);
    odometry::updatePosition(*four, p, 4.0 * Eigen::Matrix3d::Identity(), -1);
    odometry::updatePosition(*sixteen, p, 16.0 * Eigen::Matrix3d::Identity(), -1);
    EXPECT_EQ(withStd->getState(), four->getState());
    EXPECT_EQ(withStd->getCovariance(), four->getCovariance());
    EXPECT_NE(withStd->getCovariance(), sixteen->getCovariance());
}

TEST(EkfUpdateTest, StartupPriorRunsOnceAtATimeAndStopsAfterZeroVelocity) {
    Filter f(ekf_test::trailAndExtras(1, 0));
    f->setTime(3.0);
    const Eigen::MatrixXd initial = f->getCovariance();
    f->applyStartupVelocityPrior();
    // In the held scale the velocity variance starts at 0.01 * 250000 = 2500 and the prior's noise
    // is 1e-4 * 250000 = 25. The scalar update P R / (P + R) then leaves about 24.75.
    const Eigen::MatrixXd once = f->getCovariance();
    // Variance 1e-4 s against 0.01 s: 2500 * 0.0025 / (2500 + 25) on the
    // diagonal.
    EXPECT_NEAR(once(3, 3), 2500.0 * 25.0 / 2525.0, 1e-9);
    // Elapsed time 0 again: within the interval of the first application.
    f->applyStartupVelocityPrior();
    // A second application would have cut the variance roughly in half again, to about 12.4.
    EXPECT_EQ(f->getCovariance(), once);

    // This filter has not run the prior before, so it is the zero velocity update alone that turns
    // it off. The comparison with initial, taken from the identically configured f, shows that
    // this update did change the covariance.
    Filter g(ekf_test::trailAndExtras(1, 0));
    odometry::updateZeroVelocity(*g, 1e-2);
    const Eigen::MatrixXd afterZero = g->getCovariance();
    EXPECT_NE(afterZero, initial);
    g->applyStartupVelocityPrior();
    EXPECT_EQ(g->getCovariance(), afterZero);
}

TEST(EkfUpdateTest, HorizontalSpeedNeedsAHorizontalVelocity) {
    Filter f(ekf_test::trailAndExtras(1, 0));
    Eigen::VectorXd x = f->getState();
    // Moving straight up at 3 m/s: the horizontal speed is 0 and its gradient would be 0 / 0. The
    // update has to leave state and covariance exactly as they were instead of spreading NaN
    // through them.
    x.segment<3>(3) = Eigen::Vector3d(0, 0, 3);
    f->setState(x);
    const Eigen::MatrixXd P = f->getCovariance();
    odometry::updateHorizontalSpeed(*f, 1.0, 1e-4);
    EXPECT_EQ(f->getState(), x);
    EXPECT_EQ(f->getCovariance(), P);
}

TEST(EkfUpdateTest, EmptyAndSingleTrailPoseListsDoNothing) {
    Filter f(ekf_test::trailAndExtras(2, 0));
    const Eigen::VectorXd x = f->getState();
    const Eigen::MatrixXd P = f->getCovariance();
    odometry::updateTrailPose(*f, {}, 0.1, true);
    odometry::updateTrailPoseWithCovariance(*f, {}, 0.1, true);
    // One pose yields no difference, so the relative update has no rows. The absolute update would
    // use a single pose, which is why it is called with the empty list alone.
    odometry::updateTrailPoseWithCovariance(*f, {TrailPoseMeasurement()}, 0.1, true);
    EXPECT_EQ(f->getState(), x);
    EXPECT_EQ(f->getCovariance(), P);
}

// The trail-pose updates form H P and H P H^T by gathering covariance rows:
// each row of their Jacobian selects one state entry or the difference of
// two. Against the dense textbook update over a random covariance, close to
// rounding, for chains whose differences share poses, poses out of order,
// the same pose listed twice (the later entry's blocks win) and positions
// alone; the covariance comes out exactly symmetric without a symmetrising
// pass.
TEST(EkfUpdateTest, TrailPoseUpdatesAreTheDenseUpdateOfTheirSelections) {
    struct TrailCase {
        std::string name;
        std::vector<int> indices;
        bool relative;
        bool useOrientation;
    };
    // The indices are trail poses, with -1 for the current one, and must lie below the
    // cameraTrailLength of 6 set in the loop.
    const TrailCase cases[] = {
        {"absolute, current pose and trail poses", {-1, 0, 3, 5}, false, true},
        {"absolute positions", {4, 1}, false, false},
        {"differences along a chain", {5, 3, 2, 0, -1}, true, true},
        {"differences of positions", {0, 4, 2}, true, false},
        {"difference of a pose with itself", {2, 2, 4}, true, true},
    };
    int seed = 40;
    for (const TrailCase &c : cases) {
        for (bool joseph : {false, true}) {
            SCOPED_TRACE(c.name + (joseph ? ", Joseph form" : ", standard form"));
            Filter f([&](odometry::VioParameters &p) {
                p.cameraTrailLength = 6;
                p.extraStateVectorCount = 2;
                p.useJosephForm = joseph;
            });
            const EkfStateLayout &l = f->getStateLayout();
            const int n = f->getStateSize();
            std::mt19937 rng(seed++);
            const Estimate prior{ekf_test::randomState(l, rng), ekf_test::randomCovariance(n, rng, S)};
            f->setState(prior.x);
            f->setCovariance(prior.P);
            std::normal_distribution<double> normal;
            std::vector<TrailPoseMeasurement> poses;
            for (int i : c.indices) {
                TrailPoseMeasurement pose;
                pose.trailIndex = i;
                pose.position =
                    prior.x.segment<3>(l.trailPositionIndex(i)) + 0.1 * Eigen::Vector3d(normal(rng), normal(rng), normal(rng));
                // The perturbation is small, so the quaternion is expected to stay on the
                // estimate's side and the reference can use it without a sign correction.
                pose.orientation = (prior.x.segment<4>(l.trailOrientationIndex(i)) +
                    0.05 * Eigen::Vector4d(normal(rng), normal(rng), normal(rng), normal(rng)))
                                       .normalized();
                poses.push_back(pose);
            }
            // Relative updates have one entry fewer than poses: the chain of five gives four
            // differences and m = 28.
            const int entries = int(poses.size()) - (c.relative ? 1 : 0);
            const int m = 7 * entries;
            Eigen::MatrixXd H = Eigen::MatrixXd::Zero(m, n);
            Eigen::VectorXd z = Eigen::VectorXd::Zero(m);
            for (int e = 0; e < entries; ++e) {
                const TrailPoseMeasurement &b = poses[std::size_t(c.relative ? e + 1 : e)];
                if (c.relative) {
                    const TrailPoseMeasurement &a = poses[std::size_t(e)];
                    H.block<3, 3>(7 * e, l.trailPositionIndex(a.trailIndex)) = -Eigen::Matrix3d::Identity();
                    z.segment<3>(7 * e) -= a.position;
                    if (c.useOrientation) {
                        H.block<4, 4>(7 * e + 3, l.trailOrientationIndex(a.trailIndex)) = -Eigen::Matrix4d::Identity();
                        z.segment<4>(7 * e + 3) -= a.orientation;
                    }
                }
                H.block<3, 3>(7 * e, l.trailPositionIndex(b.trailIndex)) = Eigen::Matrix3d::Identity();
                z.segment<3>(7 * e) += b.position;
                if (c.useOrientation) {
                    H.block<4, 4>(7 * e + 3, l.trailOrientationIndex(b.trailIndex)) = Eigen::Matrix4d::Identity();
                    z.segment<4>(7 * e + 3) += b.orientation;
                }
            }
            Estimate expected = ekf_test::textbookUpdate(
                prior, z - H * prior.x, H, 0.05 * S * Eigen::MatrixXd::Identity(m, m), joseph);
            // Covers the current pose at -1 and the six trail poses. The reference is not
            // symmetrised, unlike in the typed cases, yet the filter's covariance must still equal
            // its transpose exactly.
            for (int i = -1; i < 6; ++i) ekf_test::normalizeAt(expected.x, expected.P, l.trailOrientationIndex(i));

            if (c.relative) {
                odometry::updateTrailPoseWithCovariance(*f, poses, 0.05, c.useOrientation);
            } else {
                odometry::updateTrailPose(*f, poses, 0.05, c.useOrientation);
            }
            EXPECT_LT(ekf_test::relativeError(f->getState(), expected.x), 1e-12);
            EXPECT_LT(ekf_test::relativeError(f->getCovariance(), expected.P), 1e-12);
            EXPECT_EQ(f->getCovariance(), f->getCovariance().transpose());
        }
    }
}

TEST(EkfUpdateTest, AltitudeMovesTheHeightMost) {
    Filter f(ekf_test::trailAndExtras(1, 0));
    std::mt19937 rng(5);
    f->setCovariance(ekf_test::randomCovariance(f->getStateSize(), rng, S));
    // Horizontal position can move only through its covariance with the height. With a deviation
    // of 0.01 against a much larger prior spread, the height itself lands close to the measured
    // 2.5, hence the bound of 2.0.
    odometry::updateAltitude(*f, 2.5f, 0.01, -1);
    const Eigen::Vector3d p = f->getPosition();
    EXPECT_GT(std::abs(p.z()), std::abs(p.x()));
    EXPECT_GT(std::abs(p.z()), std::abs(p.y()));
    EXPECT_GT(p.z(), 2.0);
}

TEST(EkfUpdateTest, JosephAndStandardFormsAgreeOnAScalarMeasurement) {
    Filter standard(ekf_test::trailAndExtras(3, 0));
    // Must give the same state size as the standard filter, because both receive the same P.
    Filter joseph([](odometry::VioParameters &p) {
        p.cameraTrailLength = 3;
        p.useJosephForm = true;
    });
    std::mt19937 rng(9);
    const Eigen::MatrixXd P = ekf_test::randomCovariance(standard->getStateSize(), rng, S);
    standard->setCovariance(P);
    joseph->setCovariance(P);
    odometry::updateAltitude(*standard, 1.0f, 0.2, 1);
    odometry::updateAltitude(*joseph, 1.0f, 0.2, 1);
    // For a gain computed from the same P and R, (I - K H) P (I - K H)^T + K R K^T reduces to (I -
    // K H) P, so just rounding may separate the two.
    EXPECT_LT(ekf_test::relativeError(joseph->getCovariance(), standard->getCovariance()), 1e-12);
    EXPECT_EQ(joseph->getCovariance(), joseph->getCovariance().transpose());
}

// ---- Gravity alignment ----------------------------------------------------------

TEST(EkfGravityAlignmentTest, JacobianMatchesCentralDifferences) {
    for (double transformStd : {0.0, 0.01}) {
        Filter f([&](odometry::VioParameters &p) {
            p.cameraTrailLength = 1;
            p.initialAccelerometerTransformStd = transformStd;
        });
        const EkfStateLayout &layout = f->getStateLayout();
        std::mt19937 rng(21);
        Eigen::VectorXd x = ekf_test::randomState(layout, rng);
        // Not exactly unit: the model is a function of all four components.
        x.segment<4>(6) *= 1.1;
        const Eigen::Vector3d meanAcc(0.5, -0.7, 9.6);
        // The model touches the state up to the end of the accelerometer bias, entries 13 to 15,
        // or up to the end of the transform block, entries 16 to 18, if there is one. That makes
        // 16 or 19 columns.
        const int k = odometry::gravityAlignmentColumns(layout);
        EXPECT_EQ(k, transformStd > 0 ? 19 : 16);
        Eigen::MatrixXd H(3, k);
        odometry::gravityAlignmentModel(x, layout, meanAcc, GRAVITY, H);
        // Each model call also writes its Jacobian into the last argument. The perturbed calls get
        // a matrix of their own so that H keeps the derivative at x.
        Eigen::MatrixXd scratch(3, k);
        // The model is at most quadratic in any single entry, so central differences have no
        // truncation error and only rounding, magnified by dividing by the step, counts against
        // the 1e-7 bound.
        const double step = 1e-6;
        for (int j = 0; j < k; ++j) {
            Eigen::VectorXd plus = x, minus = x;
            plus(j) += step;
            minus(j) -= step;
            const Eigen::Vector3d numeric = (odometry::gravityAlignmentModel(plus, layout, meanAcc, GRAVITY, scratch) -
                                                odometry::gravityAlignmentModel(minus, layout, meanAcc, GRAVITY, scratch)) /
                (2 * step);
            EXPECT_LT((H.col(j) - numeric).norm(), 1e-7) << "column " << j;
        }
        // h itself: zero for a level, unbiased filter reading exactly gravity.
        Eigen::VectorXd level = Eigen::VectorXd::Zero(layout.size());
        // The identity quaternion gives g (0, 0, 1), which cancels the reading. The transform
        // entries must be ones for this, since zeros would wipe out the reading and leave h = (0,
        // 0, g).
        level(6) = 1.0;
        if (transformStd > 0) level.segment<3>(16).setOnes();
        EXPECT_TRUE(odometry::gravityAlignmentModel(level, layout, Eigen::Vector3d(0, 0, GRAVITY), GRAVITY, H).isZero(1e-15));
    }
}

TEST(EkfGravityAlignmentTest, RepeatedUpdatesAtRestMatchATiltedReading) {
    // At rest a tilt and an accelerometer bias read alike; with the bias held
    // tightly the orientation must take up the whole tilt.
    Filter f([](odometry::VioParameters &p) {
        // Applies the shared settings first, then tightens the bias on top of them.
        ekf_test::trailAndExtras(2, 0)(p);
        p.initialAccelerometerBiasStd = 1e-6;
    });
    // Starts the filter level, so the full 8 degrees remain for the updates to correct.
    f->initializeOrientation(Eigen::Vector3d(0, 0, GRAVITY));
    // The device is tilted by 8 degrees about an oblique axis; its
    // accelerometer reads R(q) (0, 0, g).
    const Eigen::Vector3d axis = Eigen::Vector3d(1, 2, 0).normalized();
    const double angle = 8.0 * M_PI / 180.0;
    const Eigen::Vector4d tilted(std::cos(angle / 2), std::sin(angle / 2) * axis.x(), std::sin(angle / 2) * axis.y(),
        std::sin(angle / 2) * axis.z());
    const Eigen::Vector3d reading = ekf_test::rotation(tilted) * Eigen::Vector3d(0, 0, GRAVITY);
    // Reads the filter's current orientation at each call. Before the updates it is about 2 g
    // sin(4 degrees) = 1.37, since the tilt axis is horizontal, which is above the 1.0 required
    // next.
    const auto specificForceError = [&] {
        return (GRAVITY * ekf_test::rotation(f->getOrientation()) * Eigen::Vector3d(0, 0, 1) - reading).norm();
    };
    EXPECT_GT(specificForceError(), 1.0);
    for (int i = 0; i < 10; ++i) {
        // The gravity update does not renormalise the quaternion itself, so this is done after
        // each step; the next one is then linearised at a unit quaternion.
        odometry::gravityAlignmentUpdate(*f, reading, GRAVITY, 1e-7);
        f->normalizeOrientations(true);
    }
    // Each update is linearised at the current estimate and, once the
    // covariance has shrunk, moves it by its share only: the tenth leaves a
    // small remainder of the first one's linearisation error.
    EXPECT_LT(specificForceError(), 1e-3);
    // The tilt is taken up by the orientation, not by the (tightly held)
    // accelerometer bias.
    EXPECT_LT(f->getAccelerometerBias().norm(), 1e-6);
    // Checked after ten updates with very small noise, where rounding in the standard covariance
    // form could push an eigenvalue below zero.
    EXPECT_TRUE(f->isPositiveSemiDefinite());
}

} // namespace

} // namespace test_ekf_updates
