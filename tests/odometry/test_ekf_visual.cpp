// The visual gate and the visual update.
#include "test_ekf_support.hpp"

#include "core/util/constant_tables.hpp"

#include <gtest/gtest.h>

#include <cmath>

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
                ekf_test::normalizeAt(expected.x, start);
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

} // namespace
