// Runs of small visual measurements gated and applied one after the other
// inside an update sequence, against the textbook updates and the
// renormalisations written out densely here.
#include "test_ekf_support.hpp"

#include "core/util/constant_tables.hpp"
#include "core/util/eigen_decompositions.hpp"
#include "odometry/filter/measurement_models.hpp"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace test_ekf_update_sequence {

namespace {

using ekf_test::Estimate;
using ekf_test::Filter;
using odometry::EKF;

constexpr double S = 500.0 * 500.0;
constexpr int kTrail = 6;

struct Measurement {
    // Compact width: the first H.cols() state entries.
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted;
    Eigen::VectorXd observed;
};

// Which state entries a measurement touches, given the layout and its index
// in the run.
using ColumnChoice = std::function<std::vector<int>(const odometry::EkfStateLayout &, int)>;

struct SequenceCase {
    const char *name;
    int count;
    int rows;
    ColumnChoice columns;
    // Every outlierEvery-th measurement is far off (0: none).
    int outlierEvery;
};

std::vector<int> poseColumns(const odometry::EkfStateLayout &layout, int trailIndex) {
    std::vector<int> c;
    for (int t = 0; t < 3; ++t) c.push_back(layout.trailPositionIndex(trailIndex) + t);
    for (int t = 0; t < 4; ++t) c.push_back(layout.trailOrientationIndex(trailIndex) + t);
    return c;
}

std::vector<Measurement> makeRun(const SequenceCase &c, const odometry::EkfStateLayout &layout, std::mt19937 &rng) {
    std::normal_distribution<double> normal;
    std::vector<Measurement> run;
    for (int k = 0; k < c.count; ++k) {
        const std::vector<int> columns = c.columns(layout, k);
        int width = 0;
        for (int j : columns) width = std::max(width, j + 1);
        Measurement m;
        m.H = Eigen::MatrixXd::Zero(c.rows, width);
        for (int j : columns) {
            for (int i = 0; i < c.rows; ++i) m.H(i, j) = 0.3 * normal(rng);
        }
        m.predicted = Eigen::VectorXd(c.rows);
        m.observed = Eigen::VectorXd(c.rows);
        const bool outlier = c.outlierEvery > 0 && k % c.outlierEvery == c.outlierEvery - 1;
        for (int i = 0; i < c.rows; ++i) {
            m.predicted(i) = normal(rng);
            m.observed(i) = m.predicted(i) + (outlier ? 5.0 : 0.01) * normal(rng);
        }
        run.push_back(std::move(m));
    }
    return run;
}

// The chi-square gate, the textbook update and every orientation
// renormalised, measurement after measurement; a rejection widens the gate.
Estimate referenceRun(Estimate x, const std::vector<Measurement> &run, double gateStd, double applyStd,
    double growth, bool joseph, const odometry::EkfStateLayout &layout, std::vector<int> &verdicts) {
    const int n = int(x.x.size());
    for (const Measurement &m : run) {
        const int rows = int(m.H.rows());
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(rows, n);
        H.leftCols(m.H.cols()) = m.H;
        const Eigen::VectorXd r = m.observed - m.predicted;
        // In physical units: the filter holds s times the covariance.
        const Eigen::MatrixXd S1 =
            H * (x.P / S) * H.transpose() + gateStd * gateStd * Eigen::MatrixXd::Identity(rows, rows);
        if (r.dot(S1.inverse() * r) > util::chiSquareQuantile95(rows)) {
            verdicts.push_back(3);
            gateStd *= growth;
            continue;
        }
        verdicts.push_back(0);
        x = ekf_test::textbookUpdate(
            x, r, H, applyStd * applyStd * S * Eigen::MatrixXd::Identity(rows, rows), joseph);
        for (int i = -1; i < int(layout.trailLength()); ++i) {
            ekf_test::normalizeAt(x.x, x.P, layout.trailOrientationIndex(i));
        }
    }
    return x;
}

TEST(EkfUpdateSequenceTest, EqualsTextbookUpdatesInTurn) {
    const SequenceCase cases[] = {
        // A VPS sample: two rows on one trail pose, a few outliers.
        {"one pose", 50, 2, [](const odometry::EkfStateLayout &l, int) { return poseColumns(l, 2); }, 10},
        // The current pose, part of its orientation only, and the velocity:
        // the orientation block is carried whole.
        {"current pose, partial orientation", 20, 3,
            [](const odometry::EkfStateLayout &l, int) {
                const int pos = l.trailPositionIndex(-1);
                const int ori = l.trailOrientationIndex(-1);
                return std::vector<int>{pos, pos + 1, pos + 2, pos + 3, pos + 4, ori + 1, ori + 2};
            },
            7},
        // A different pose each time: more columns than the sequence keeps
        // products over, so it writes the covariance out on the way.
        {"every pose in turn", 24, 2,
            [](const odometry::EkfStateLayout &l, int k) { return poseColumns(l, k % kTrail); }, 0},
        // Two poses at once, four rows.
        {"pose pairs", 12, 4,
            [](const odometry::EkfStateLayout &l, int k) {
                std::vector<int> c = poseColumns(l, k % kTrail);
                for (int j : poseColumns(l, (k + 3) % kTrail)) c.push_back(j);
                return c;
            },
            5},
        // Every column: one measurement wider than that on its own.
        {"dense", 4, 2,
            [](const odometry::EkfStateLayout &l, int) {
                std::vector<int> c;
                for (int j = 0; j < int(l.size()); ++j) c.push_back(j);
                return c;
            },
            0},
        // Compact widths that end inside an orientation block.
        {"width inside a block", 10, 2,
            [](const odometry::EkfStateLayout &l, int k) {
                const int ori = l.trailOrientationIndex(k % 2);
                return std::vector<int>{ori - 1, ori, ori + 1};
            },
            0},
    };
    for (const bool joseph : {false, true}) {
        for (const SequenceCase &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (joseph ? " Joseph" : " standard"));
            Filter f([=](odometry::VioParameters &p) {
                p.cameraTrailLength = kTrail;
                p.useJosephForm = joseph;
            });
            EKF &ekf = *f;
            std::mt19937 rng(17);
            Estimate prior;
            prior.x = ekf_test::randomState(ekf.getStateLayout(), rng);
            prior.P = ekf_test::randomCovariance(ekf.getStateSize(), rng, 1e-4 * S);
            ekf.setState(prior.x);
            ekf.setCovariance(prior.P);
            const std::vector<Measurement> run = makeRun(c, ekf.getStateLayout(), rng);
            const double gateStd = 0.05;
            const double applyStd = 0.02;
            const double growth = 1.03;
            std::vector<int> expectedVerdicts;
            const Estimate expected = referenceRun(
                prior, run, gateStd, applyStd, growth, joseph, ekf.getStateLayout(), expectedVerdicts);

            std::vector<int> verdicts;
            double gate = gateStd;
            ekf.beginUpdateSequence();
            for (const Measurement &m : run) {
                const int verdict = ekf.computeVisualUpdate(m.H, m.predicted, m.observed, gate, -1.0);
                verdicts.push_back(verdict);
                if (verdict == 0) {
                    ekf.applyGatedVisualUpdate(applyStd);
                } else {
                    gate *= growth;
                }
            }
            // The state is renormalised at once, inside the sequence.
            for (int i = -1; i < kTrail; ++i) EXPECT_NEAR(ekf.getTrailOrientation(i).norm(), 1.0, 1e-14);
            ekf.endUpdateSequence();

            EXPECT_EQ(verdicts, expectedVerdicts);
            EXPECT_LT(ekf_test::relativeError(ekf.getState(), expected.x), 1e-9);
            const Eigen::MatrixXd &P = ekf.getCovariance();
            EXPECT_LT(ekf_test::relativeError(P, expected.P), 1e-9);
            EXPECT_EQ(P, Eigen::MatrixXd(P.transpose()));
            // Positive semi-definite up to rounding (the renormalisations
            // leave one zero direction per orientation).
            const Eigen::VectorXd eigenvalues = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(P).eigenvalues();
            EXPECT_GE(eigenvalues.minCoeff(), -1e-12 * eigenvalues.maxCoeff());
        }
    }
}

// A sequence gathers what it owes the covariance and pays it at the end:
// in between, nothing else may read or change the covariance.
TEST(EkfUpdateSequenceDeathTest, OnlyVisualUpdatesRunInside) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::pair<const char *, std::function<void(EKF &)>> calls[] = {
        {"getCovariance", [](EKF &ekf) { (void)ekf.getCovariance(); }},
        {"getPositionCovariance", [](EKF &ekf) { (void)ekf.getPositionCovariance(); }},
        {"typed update",
            [](EKF &ekf) { odometry::updatePosition(ekf, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), -1); }},
        {"trail move", [](EKF &ekf) { ekf.removeTrailPose(1); }},
        {"setCovariance",
            [](EKF &ekf) {
                const int n = ekf.getStateSize();
                ekf.setCovariance(Eigen::MatrixXd::Identity(n, n));
            }},
        {"factored gate", [](EKF &ekf) {
             odometry::FactoredJacobian H;
             H.reset(2, 10);
             ekf.computeVisualUpdate(H, Eigen::VectorXd::Zero(2), Eigen::VectorXd::Ones(2), 0.1, -1.0, true);
         }},
        {"nested sequence", [](EKF &ekf) { ekf.beginUpdateSequence(); }},
    };
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        Filter f(ekf_test::trailAndExtras(3, 0));
        EKF &ekf = *f;
        ekf_test::fillTrail(ekf);
        ekf.beginUpdateSequence();
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(2, 10);
        H(0, 0) = 1.0;
        H(1, 7) = 1.0;
        const Eigen::VectorXd observed = Eigen::VectorXd::Constant(2, 1e-3);
        ASSERT_EQ(ekf.computeVisualUpdate(H, Eigen::VectorXd::Zero(2), observed, 1.0, -1.0), 0);
        ekf.applyGatedVisualUpdate(1.0);
        EXPECT_DEATH(call(ekf), "Velmora ERROR: x:[0-9]+\n$");
    }
}

} // namespace

} // namespace test_ekf_update_sequence
