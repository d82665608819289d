// The visual gate and the visual update.
#include "test_ekf_support.hpp"

#include "core/util/constant_tables.hpp"
#include "odometry/filter/measurement_models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <utility>

namespace test_ekf_visual {

namespace {

using ekf_test::Estimate;
using ekf_test::Filter;
using odometry::EKF;

constexpr double S = 500.0 * 500.0;

// A filter whose covariance is held unscaled (covarianceScale 1), so that a
// zero Jacobian makes the innovation covariance exactly noiseStd^2 I and the
// gate statistic exactly |r|^2 / noiseStd^2.
struct UnscaledFilter : Filter {
    UnscaledFilter()
        : Filter([](odometry::VioParameters &p) {
              p.cameraTrailLength = 1;
              p.covarianceScale = 1.0;
          }) {}
};

int gate(EKF &ekf, const Eigen::VectorXd &residual, double noiseStd, double rmsThreshold) {
    const Eigen::MatrixXd H = Eigen::MatrixXd::Zero(residual.size(), 3);
    return ekf.computeVisualUpdate(H, Eigen::VectorXd::Zero(residual.size()), residual, noiseStd, rmsThreshold);
}

TEST(EkfVisualGateTest, RmsGateIsStrict) {
    UnscaledFilter f;
    const Eigen::VectorXd r = Eigen::VectorXd::Constant(6, 0.5);
    EXPECT_EQ(gate(*f, r, -1.0, 0.5), 0);
    EXPECT_EQ(gate(*f, r, -1.0, std::nextafter(0.5, 0.0)), 2);
    EXPECT_EQ(gate(*f, -r, -1.0, 0.4), 2);
    // Both gates off: anything passes.
    EXPECT_EQ(gate(*f, 1e6 * r, -1.0, -1.0), 0);
    // The RMS gate comes first.
    EXPECT_EQ(gate(*f, 1e6 * r, 1.0, 0.1), 2);
}

TEST(EkfVisualGateTest, ChiSquareEqualToTheQuantilePasses) {
    UnscaledFilter f;
    // Two components whose squares add up to the quantile exactly.
    const double quantile = util::chiSquareQuantile95(2);
    EXPECT_NEAR(quantile, 5.991464547107981, 1e-14);
    const double r0 = 2.0;
    double r1 = std::sqrt(quantile - r0 * r0);
    for (int i = 0; i < 40 && r0 * r0 + r1 * r1 != quantile; ++i) {
        r1 = r0 * r0 + r1 * r1 < quantile ? std::nextafter(r1, 10.0) : std::nextafter(r1, 0.0);
    }
    ASSERT_EQ(r0 * r0 + r1 * r1, quantile);
    EXPECT_EQ(gate(*f, Eigen::Vector2d(r0, r1), 1.0, -1.0), 0);
    EXPECT_EQ(gate(*f, Eigen::Vector2d(r0, std::nextafter(r1 * (1 + 1e-15), 10.0)), 1.0, -1.0), 3);
    // The noise scales the statistic: twice the residual at twice the noise.
    EXPECT_EQ(gate(*f, Eigen::Vector2d(2 * r0, 2 * r1), 2.0, -1.0), 0);
    EXPECT_EQ(gate(*f, Eigen::Vector2d(2 * r0, 2 * r1), 1.9, -1.0), 3);
    // No rows: nothing to test against, passes.
    EXPECT_EQ(gate(*f, Eigen::VectorXd(0), 1.0, 1.0), 0);
}

TEST(EkfVisualGateTest, QuantileBeyondTheTable) {
    // 95 % quantiles from SciPy 1.10.1 (scipy.stats.chi2.ppf(0.95, m)).
    const std::pair<int, double> reference[] = {
        {200, 233.99426889232492},
        {201, 235.07650964355352},
        {204, 238.3220089866267},
        {250, 287.8815005218308},
        {404, 451.86464723154495},
        {1000, 1074.679448803441},
    };
    UnscaledFilter f;
    for (const auto &[m, quantile] : reference) {
        SCOPED_TRACE(m);
        const Eigen::VectorXd unit = Eigen::VectorXd::Constant(m, 1.0 / std::sqrt(double(m)));
        // |r|^2 0.1 % below and above the reference quantile.
        EXPECT_EQ(gate(*f, std::sqrt(quantile * 0.999) * unit, 1.0, -1.0), 0);
        EXPECT_EQ(gate(*f, std::sqrt(quantile * 1.001) * unit, 1.0, -1.0), 3);
    }
}

// A visual-update fixture: a filter with a full trail of random poses, a
// random covariance and a Jacobian over the first k columns.
struct VisualFixture {
    explicit VisualFixture(bool joseph, unsigned seed)
        : filter([=](odometry::VioParameters &p) {
              p.cameraTrailLength = 6;
              p.useJosephForm = joseph;
          }),
          rng(seed) {
        EKF &ekf = *filter;
        prior.x = ekf_test::randomState(ekf.getStateLayout(), rng);
        prior.P = ekf_test::randomCovariance(ekf.getStateSize(), rng, S);
        ekf.setState(prior.x);
        ekf.setCovariance(prior.P);
    }

    // m x k with non-zero entries only in the given columns.
    Eigen::MatrixXd jacobian(int m, int k, const std::vector<int> &columns) {
        std::normal_distribution<double> normal;
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(m, k);
        for (int c : columns) {
            for (int i = 0; i < m; ++i) H(i, c) = normal(rng);
        }
        return H;
    }

    Filter filter;
    std::mt19937 rng;
    Estimate prior;
};

std::vector<int> range(int begin, int end) {
    std::vector<int> v;
    for (int i = begin; i < end; ++i) v.push_back(i);
    return v;
}

TEST(EkfVisualGateTest, ChiSquareInPhysicalUnits) {
    // Columns 17 .. 39 of a width of 40 (the zero columns skipped), and every
    // column of the width.
    for (int firstColumn : {17, 0}) {
        SCOPED_TRACE(firstColumn);
        VisualFixture fx(false, 3);
        EKF &ekf = *fx.filter;
        const int n = ekf.getStateSize();
        const Eigen::MatrixXd H = fx.jacobian(8, 40, range(firstColumn, 40));
        const double noiseStd = 0.7;
        Eigen::MatrixXd full = Eigen::MatrixXd::Zero(8, n);
        full.leftCols(40) = H;
        // The statistic in physical units: the held covariance is s times it.
        const Eigen::MatrixXd S1 =
            full * (fx.prior.P / S) * full.transpose() + noiseStd * noiseStd * Eigen::MatrixXd::Identity(8, 8);
        std::normal_distribution<double> normal;
        Eigen::VectorXd r(8);
        for (int i = 0; i < 8; ++i) r(i) = normal(fx.rng);
        const double chi2 = r.dot(S1.inverse() * r);
        const double quantile = util::chiSquareQuantile95(8);
        const Eigen::VectorXd predicted = Eigen::VectorXd::Constant(8, 0.25);
        const Eigen::VectorXd below = predicted + std::sqrt(0.999 * quantile / chi2) * r;
        const Eigen::VectorXd above = predicted + std::sqrt(1.001 * quantile / chi2) * r;
        const Eigen::VectorXd x = ekf.getState();
        const Eigen::MatrixXd P = ekf.getCovariance();
        EXPECT_EQ(ekf.computeVisualUpdate(H, predicted, below, noiseStd, -1.0), 0);
        EXPECT_EQ(ekf.computeVisualUpdate(H, predicted, above, noiseStd, -1.0), 3);
        EXPECT_EQ(ekf.computeVisualUpdate(H, predicted, above, noiseStd, 1e-9), 2);
        // The gate changes nothing, whatever its verdict.
        EXPECT_EQ(ekf.getState(), x);
        EXPECT_EQ(ekf.getCovariance(), P);
    }
}

struct ApplyCase {
    const char *name;
    int rows;
    int width;
    std::vector<int> columns;
};

TEST(EkfVisualUpdateTest, EqualsTheTextbookUpdate) {
    const ApplyCase cases[] = {
        // A stereo track over the current pose and trail poses 0 and 1 with
        // the time shift: compact width.
        {"compact", 12, 17 + 14, [] {
             std::vector<int> c = range(0, 3);
             for (int i = 6; i < 10; ++i) c.push_back(i);
             c.push_back(16);
             for (int i = 17; i < 31; ++i) c.push_back(i);
             return c;
         }()},
        // Poses 1 and 5 of the trail only: most columns within the width are
        // zero.
        {"sparse", 8, 17 + 42, [] {
             std::vector<int> c = range(24, 31);
             for (int i = 52; i < 59; ++i) c.push_back(i);
             return c;
         }()},
        // Every column of the full width.
        {"dense", 16, 59, range(0, 59)},
        // A single scalar row.
        {"scalar", 1, 20, range(17, 20)},
    };
    for (bool joseph : {false, true}) {
        for (const ApplyCase &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (joseph ? " Joseph" : " standard"));
            VisualFixture fx(joseph, 17);
            EKF &ekf = *fx.filter;
            const int n = ekf.getStateSize();
            const Eigen::MatrixXd H = fx.jacobian(c.rows, c.width, c.columns);
            std::normal_distribution<double> normal;
            Eigen::VectorXd predicted(c.rows), observed(c.rows);
            for (int i = 0; i < c.rows; ++i) {
                predicted(i) = normal(fx.rng);
                observed(i) = predicted(i) + 0.01 * normal(fx.rng);
            }
            const double noiseStd = 0.05;
            Eigen::MatrixXd full = Eigen::MatrixXd::Zero(c.rows, n);
            full.leftCols(c.width) = H;
            Estimate expected = ekf_test::textbookUpdate(fx.prior, observed - predicted, full,
                noiseStd * noiseStd * S * Eigen::MatrixXd::Identity(c.rows, c.rows), joseph);
            double lastNorm = 0.0;
            for (int i = -1; i < 6; ++i) {
                const int start = ekf.getStateLayout().trailOrientationIndex(i);
                lastNorm = expected.x.segment<4>(start).squaredNorm();
                ekf_test::normalizeAt(expected.x, expected.P, start);
            }

            // The gate first, as the visual update does; apply recomputes.
            ekf.computeVisualUpdate(H, predicted, observed, noiseStd, -1.0);
            const double result = ekf.applyVisualUpdate(H, predicted, observed, noiseStd);
            EXPECT_NEAR(result, lastNorm, 1e-12);
            EXPECT_LT(ekf_test::relativeError(ekf.getState(), expected.x), 1e-9);
            EXPECT_LT(ekf_test::relativeError(ekf.getCovariance(), expected.P), 1e-9);
            for (int i = -1; i < 6; ++i) EXPECT_NEAR(ekf.getTrailOrientation(i).norm(), 1.0, 1e-14);
            // Both covariance forms keep the covariance exactly symmetric.
            EXPECT_EQ(ekf.getCovariance(), Eigen::MatrixXd(ekf.getCovariance().transpose()));
        }
    }
}

TEST(EkfVisualUpdateTest, NotANumberInTheJacobianReachesTheState) {
    // A broken measurement must show, not vanish into a skipped column.
    VisualFixture fx(false, 23);
    EKF &ekf = *fx.filter;
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(2, 20);
    H(0, 19) = std::nan("");
    ekf.applyVisualUpdate(H, Eigen::Vector2d::Zero(), Eigen::Vector2d(0.1, 0.1), 0.05);
    EXPECT_FALSE(ekf.getCovariance().allFinite());
}

// A visual-kind Jacobian: groups of rows, each group's rows in blocks of four
// (two cameras, two coordinates) over the seven columns of one pose, plus
// the time shift; a group with a point term has B over its rows and D over
// its poses' columns and the time shift. Written out by the test itself.
struct FactoredCase {
    const char *name;
    // Per group: the poses (trail index, -1 current) of its row blocks and
    // whether it has a point term.
    std::vector<std::pair<std::vector<int>, bool>> groups;
    bool compact;
};

struct BuiltJacobian {
    odometry::FactoredJacobian factored;
    Eigen::MatrixXd dense;
};

BuiltJacobian buildJacobian(const FactoredCase &c, const odometry::EkfStateLayout &layout, std::mt19937 &rng) {
    std::normal_distribution<double> normal;
    const int sft = layout.index(odometry::EkfVariable::SFT);
    int rows = 0;
    int width = sft + 1;
    for (const auto &[poses, point] : c.groups) {
        rows += 4 * int(poses.size());
        for (int pose : poses) width = std::max(width, layout.trailOrientationIndex(pose) + 4);
    }
    if (!c.compact) width = int(layout.size());
    BuiltJacobian built;
    odometry::FactoredJacobian &J = built.factored;
    J.reset(rows, width);
    built.dense = Eigen::MatrixXd::Zero(rows, width);
    int row = 0;
    for (const auto &[poses, point] : c.groups) {
        const int first = row;
        std::vector<int> columns = {sft};
        for (int pose : poses) {
            for (int j = 0; j < 3; ++j) columns.push_back(layout.trailPositionIndex(pose) + j);
            for (int j = 0; j < 4; ++j) columns.push_back(layout.trailOrientationIndex(pose) + j);
            for (int r = row; r < row + 4; ++r) {
                for (int j = 1; j < 8; ++j) J.direct(r, columns[columns.size() - 8 + j]) = normal(rng);
                J.direct(r, sft) = normal(rng);
            }
            row += 4;
        }
        built.dense.middleRows(first, row - first) = J.direct.middleRows(first, row - first);
        if (!point) continue;
        const int g = J.addGroup(first, row - first);
        for (int r = first; r < row; ++r) {
            for (int j = 0; j < 3; ++j) J.pointRows(r, j) = normal(rng);
        }
        for (int column : columns) {
            for (int j = 0; j < 3; ++j) J.pointDerivatives(3 * g + j, column) = normal(rng);
        }
        // H = A + B D in the group's rows, by plain products.
        built.dense.middleRows(first, row - first) += J.pointRows.middleRows(first, row - first) *
            Eigen::MatrixXd(J.pointDerivatives.middleRows(3 * g, 3));
    }
    return built;
}

// The ways to apply a factored measurement: on its own, or right after its
// gate, at the gate's noise or another one. A large innovation makes the gate
// factorise its innovation covariance (which the apply at the same noise
// uses again); a small one passes on the gate's bound alone.
struct Route {
    const char *name;
    bool gated;
    double gateNoiseFactor;
    double innovationScale;
};

TEST(EkfVisualUpdateTest, FactoredJacobianEqualsTheTextbookUpdate) {
    const FactoredCase cases[] = {
        {"track", {{{-1, 0, 1}, true}}, true},
        {"track over far poses", {{{0, 3, 5}, true}}, false},
        // Two tracks stacked, then rows without a point term.
        {"stacked", {{{-1, 2}, true}, {{1, 4, 5}, true}, {{3}, false}}, false},
        {"direct only", {{{0, 2}, false}}, true},
    };
    const Route routes[] = {
        {"direct", false, 1.0, 0.01},
        {"gated", true, 1.0, 1.0},
        {"gated at another noise", true, 3.0, 1.0},
        {"gated on the bound", true, 1.0, 0.01},
        {"gated on the bound at another noise", true, 3.0, 0.01},
    };
    for (bool joseph : {false, true}) {
        for (const FactoredCase &c : cases) {
            for (const Route &route : routes) {
                SCOPED_TRACE(testing::Message() << c.name << (joseph ? " Joseph" : " standard") << ", "
                                                << route.name);
                VisualFixture fx(joseph, 29);
                EKF &ekf = *fx.filter;
                const int n = ekf.getStateSize();
                const BuiltJacobian built = buildJacobian(c, ekf.getStateLayout(), fx.rng);
                const Eigen::Index m = built.dense.rows();
                std::normal_distribution<double> normal;
                Eigen::VectorXd predicted(m), observed(m);
                for (int i = 0; i < m; ++i) {
                    predicted(i) = normal(fx.rng);
                    observed(i) = predicted(i) + route.innovationScale * normal(fx.rng);
                }
                const double noiseStd = 0.05;
                Eigen::MatrixXd full = Eigen::MatrixXd::Zero(m, n);
                full.leftCols(built.dense.cols()) = built.dense;
                Estimate expected = ekf_test::textbookUpdate(fx.prior, observed - predicted, full,
                    noiseStd * noiseStd * S * Eigen::MatrixXd::Identity(m, m), joseph);
                for (int i = -1; i < 6; ++i) {
                    ekf_test::normalizeAt(expected.x, expected.P, ekf.getStateLayout().trailOrientationIndex(i));
                }

                if (!route.gated) {
                    ekf.applyVisualUpdate(built.factored, predicted, observed, noiseStd);
                } else {
                    // The gate's verdict does not matter for what is applied.
                    ekf.computeVisualUpdate(
                        built.factored, predicted, observed, route.gateNoiseFactor * noiseStd, -1.0, true);
                    ekf.applyGatedVisualUpdate(noiseStd);
                }
                EXPECT_LT(ekf_test::relativeError(ekf.getState(), expected.x), 1e-9);
                EXPECT_LT(ekf_test::relativeError(ekf.getCovariance(), expected.P), 1e-9);
                EXPECT_EQ(ekf.getCovariance(), Eigen::MatrixXd(ekf.getCovariance().transpose()));
            }
        }
    }
}

TEST(EkfVisualGateTest, FactoredJacobianGivesTheVerdictsOfTheWrittenOutOne) {
    VisualFixture fx(false, 31);
    EKF &ekf = *fx.filter;
    const FactoredCase c{"stacked", {{{-1, 2}, true}, {{1, 4, 5}, true}}, false};
    const BuiltJacobian built = buildJacobian(c, ekf.getStateLayout(), fx.rng);
    const Eigen::Index m = built.dense.rows();
    const double noiseStd = 0.3;
    const Eigen::MatrixXd S1 = built.dense * (fx.prior.P / S) * built.dense.transpose() +
        noiseStd * noiseStd * Eigen::MatrixXd::Identity(m, m);
    std::normal_distribution<double> normal;
    Eigen::VectorXd r(m);
    for (int i = 0; i < m; ++i) r(i) = normal(fx.rng);
    const double chi2 = r.dot(S1.inverse() * r);
    const double quantile = util::chiSquareQuantile95(int(m));
    const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(m);
    const Eigen::VectorXd below = std::sqrt(0.999 * quantile / chi2) * r;
    const Eigen::VectorXd above = std::sqrt(1.001 * quantile / chi2) * r;
    // |r|^2 / noiseStd^2, an upper bound of the statistic, at 0.499 of the
    // quantile.
    const Eigen::VectorXd small = std::sqrt(0.499 * quantile) * noiseStd * r.normalized();
    EXPECT_LT(small.dot(S1.inverse() * small), quantile);
    for (const Eigen::VectorXd *observed : {&below, &above, &small}) {
        const int expected = observed == &above ? 3 : 0;
        for (bool keep : {false, true}) {
            EXPECT_EQ(ekf.computeVisualUpdate(built.factored, predicted, *observed, noiseStd, -1.0, keep), expected);
        }
        EXPECT_EQ(ekf.computeVisualUpdate(built.dense, predicted, *observed, noiseStd, -1.0), expected);
    }
    EXPECT_EQ(ekf.getCovariance(), fx.prior.P);
}

// The gate's products describe the covariance it saw: whatever changes the
// covariance ends them, and applying them then is fatal, as is applying
// them twice or after a gate that stopped at the RMS test.
TEST(EkfVisualUpdateDeathTest, GatedUpdateNeedsTheGatesCovariance) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::pair<const char *, std::function<void(EKF &)>> changes[] = {
        {"another update", [](EKF &ekf) { odometry::updateVelocity(ekf, Eigen::Vector3d(0.1, 0, 0), 1e-2); }},
        {"setCovariance", [](EKF &ekf) { ekf.setCovariance(ekf.getCovariance()); }},
        {"symmetrizeCovariance", [](EKF &ekf) { ekf.symmetrizeCovariance(); }},
        {"trail move", [](EKF &ekf) { ekf.removeTrailPose(2); }},
        {"newest trail pose dropped", [](EKF &ekf) { ekf.removeNewestTrailPose(); }},
        {"conditioning", [](EKF &ekf) { ekf.conditionOnLastPose(); }},
        {"propagation", [](EKF &ekf) {
             ekf.predict(7.0, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.81));
             ekf.predict(7.01, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.81));
         }},
        {"pose reset", [](EKF &ekf) { ekf.resetPose(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), -1); }},
        {"biases locked", [](EKF &ekf) { ekf.lockBiases(); }},
        {"applied once", [](EKF &ekf) { ekf.applyGatedVisualUpdate(0.05); }},
    };
    const FactoredCase c{"track", {{{-1, 0, 1}, true}}, true};
    for (const auto &[name, change] : changes) {
        SCOPED_TRACE(name);
        VisualFixture fx(false, 37);
        EKF &ekf = *fx.filter;
        ekf_test::fillTrail(ekf);
        ekf.setCovariance(fx.prior.P);
        const BuiltJacobian built = buildJacobian(c, ekf.getStateLayout(), fx.rng);
        const Eigen::VectorXd zero = Eigen::VectorXd::Zero(built.dense.rows());
        const Eigen::VectorXd observed = Eigen::VectorXd::Constant(built.dense.rows(), 1e-3);
        ekf.computeVisualUpdate(built.factored, zero, observed, 0.05, -1.0, true);
        change(ekf);
        EXPECT_DEATH(ekf.applyGatedVisualUpdate(0.05), "Velmora ERROR: x:[0-9]+\n$");
    }
    VisualFixture fx(false, 41);
    EKF &ekf = *fx.filter;
    const BuiltJacobian built = buildJacobian(c, ekf.getStateLayout(), fx.rng);
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(built.dense.rows());
    const Eigen::VectorXd observed = Eigen::VectorXd::Constant(built.dense.rows(), 1.0);
    ASSERT_EQ(ekf.computeVisualUpdate(built.factored, zero, observed, 0.05, 0.5, true), 2);
    EXPECT_DEATH(ekf.applyGatedVisualUpdate(0.05), "Velmora ERROR: x:[0-9]+\n$");
    // A gate not asked to keep its products, whose bound decided.
    ASSERT_EQ(ekf.computeVisualUpdate(built.factored, zero, 1e-3 * observed, 0.05, -1.0, false), 0);
    EXPECT_DEATH(ekf.applyGatedVisualUpdate(0.05), "Velmora ERROR: x:[0-9]+\n$");
    // Without the chi-square test the gate still keeps its products.
    ASSERT_EQ(ekf.computeVisualUpdate(built.factored, zero, observed, -1.0, -1.0, true), 0);
    ekf.applyGatedVisualUpdate(0.05);
    EXPECT_NE(ekf.getCovariance(), fx.prior.P);
}

} // namespace

} // namespace test_ekf_visual
