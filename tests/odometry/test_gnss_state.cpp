// GNSS fusion against references written here: the east-north-up pose as an
// Eigen composition of the odometry pose with the world-to-ENU transform
// the fixes were made with, and the filter update as the dense textbook
// Kalman update of the filter tests.
#include "odometry/filter/gnss_state.hpp"

#include "odometry/filter/ekf_variable.hpp"
#include "support/log_capture.hpp"
#include "test_ekf_support.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace test_gnss_state {

namespace {

using ekf_test::Estimate;
using ekf_test::Filter;
using odometry::EkfVariable;
using odometry::GnssState;
using Fix = odometry::SampleSync::GnssSample;

// The ENU frame the fixes are made in: odometry world turned by kYaw about
// the vertical and shifted.
constexpr double kYaw = 0.7;
const Eigen::Vector3d kShift(120.0, -45.0, 3.0);

Eigen::Matrix3d yawRotation(double yaw) {
    return Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

Eigen::Vector3d worldToEnu(const Eigen::Vector3d &world) {
    return yawRotation(kYaw) * world + kShift;
}

// A covariance whose horizontal uncertainty (square root of the Frobenius
// norm of the 2x2 block) is u: diagonal u^2 / sqrt(2) east and north.
Eigen::Matrix3d covarianceWithUncertainty(double u) {
    const double h = u * u / std::sqrt(2.0);
    return Eigen::Vector3d(h, h, u * u).asDiagonal();
}

Fix fixAt(double time, const Eigen::Vector3d &enu, double u = 1.0) {
    Fix fix;
    fix.time = time;
    fix.position = enu;
    fix.covariance = covarianceWithUncertainty(u);
    return fix;
}

// The IMU-to-world rotation of a filter orientation (w-first, world-to-IMU),
// through Eigen's own quaternion.
Eigen::Matrix3d imuToWorldRotation(const Eigen::Vector4d &q) {
    return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).conjugate().toRotationMatrix();
}

// Puts the filter's current pose where its antenna is at `antenna` (world)
// with orientation q.
void placeAntenna(odometry::EKF &ekf, const Eigen::Vector3d &lever, const Eigen::Vector3d &antenna,
    const Eigen::Vector4d &q) {
    const odometry::EkfStateLayout &layout = ekf.getStateLayout();
    Eigen::VectorXd x = ekf.getState();
    x.segment<4>(layout.index(EkfVariable::ORI)) = q;
    x.segment<3>(layout.index(EkfVariable::POS)) = antenna - imuToWorldRotation(q) * lever;
    ekf.setState(x);
}

struct Rig {
    explicit Rig(const Eigen::Vector3d &lever) : filter([](odometry::VioParameters &p) {
        p.cameraTrailLength = 4;
        p.gnssAlignmentDistance = 4.0;
        p.gnssNoiseScale = 1.5;
    }) {
        filter.parameters.imuToGnss = lever;
        gnss = GnssState::create(filter.parameters);
        // Some position uncertainty, so that every update shows in the
        // covariance.
        std::mt19937 rng(5);
        const double s = std::pow(filter.parameters.odometry.covarianceScale, 2);
        filter->setCovariance(ekf_test::randomCovariance(filter->getStateSize(), rng, s));
    }

    // First fix at the world antenna position start, the aligning one 5.8 m
    // away (4.0 m is the alignment distance), both with orientation q.
    void align(const Eigen::Vector4d &q, const Eigen::Vector3d &start) {
        const Eigen::Vector3d lever = filter.parameters.imuToGnss;
        placeAntenna(*filter, lever, start, q);
        gnss->addSample(fixAt(1.0, worldToEnu(start)), filter.ekf.get());
        ASSERT_FALSE(gnss->getEnuVioOutput(*filter));
        alignedAntenna = start + Eigen::Vector3d(5.0, -2.9, 0.4);
        placeAntenna(*filter, lever, alignedAntenna, q);
        gnss->addSample(fixAt(2.0, worldToEnu(alignedAntenna)), filter.ekf.get());
        ASSERT_TRUE(gnss->getEnuVioOutput(*filter));
    }

    Filter filter;
    std::unique_ptr<GnssState> gnss;
    Eigen::Vector3d alignedAntenna = Eigen::Vector3d::Zero();
};

class GnssAlignmentTest : public testing::TestWithParam<Eigen::Vector3d> {};

// The alignment recovers the turn between the frames and maps the antenna
// onto the fix; afterwards every ENU output is the odometry estimate carried
// through that transform.
TEST_P(GnssAlignmentTest, EnuOutputIsTheOdometryPoseComposedWithTheAlignment) {
    const Eigen::Vector3d lever = GetParam();
    Rig rig(lever);
    std::mt19937 rng(7);
    rig.align(ekf_test::randomUnitQuaternion(rng), Eigen::Vector3d(1.0, 2.0, 0.5));
    odometry::EKF &ekf = *rig.filter;
    const odometry::EkfStateLayout &layout = ekf.getStateLayout();

    // At the aligning fix the antenna, carried into ENU by the output pose,
    // lies on the fix.
    {
        const std::shared_ptr<const odometry::EnuVioOutput> out = rig.gnss->getEnuVioOutput(ekf);
        const Eigen::Vector3d antennaEnu = out->position + imuToWorldRotation(out->orientation) * lever;
        EXPECT_LT((antennaEnu - worldToEnu(rig.alignedAntenna)).norm(), 1e-9);
    }

    // A later estimate, with a full covariance.
    const double s = std::pow(rig.filter.parameters.odometry.covarianceScale, 2);
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE(trial);
        const Eigen::VectorXd x = ekf_test::randomState(layout, rng);
        const Eigen::MatrixXd P = ekf_test::randomCovariance(int(layout.size()), rng, s);
        ekf.setState(x);
        ekf.setCovariance(P);
        const int pos = layout.index(EkfVariable::POS);
        const int vel = layout.index(EkfVariable::VEL);
        const Eigen::Vector4d q = x.segment<4>(layout.index(EkfVariable::ORI));

        Eigen::Isometry3d worldToEnuTransform = Eigen::Isometry3d::Identity();
        worldToEnuTransform.linear() = yawRotation(kYaw);
        worldToEnuTransform.translation() = kShift;
        Eigen::Isometry3d imuToWorld = Eigen::Isometry3d::Identity();
        imuToWorld.linear() = imuToWorldRotation(q);
        imuToWorld.translation() = x.segment<3>(pos);
        const Eigen::Isometry3d imuToEnu = worldToEnuTransform * imuToWorld;
        const Eigen::Matrix3d Rz = yawRotation(kYaw);

        const std::shared_ptr<const odometry::EnuVioOutput> out = rig.gnss->getEnuVioOutput(ekf);
        ASSERT_TRUE(out);
        EXPECT_LT((out->position - imuToEnu.translation()).norm(), 1e-9);
        EXPECT_LT((imuToWorldRotation(out->orientation) - imuToEnu.linear()).norm(), 1e-12);
        EXPECT_NEAR(out->orientation.norm(), 1.0, 1e-12);
        EXPECT_LT((out->velocity - Rz * x.segment<3>(vel)).norm(), 1e-12);
        // In physical units: the filter's divided by its covariance scale.
        const Eigen::Matrix3d positionCovariance = Rz * P.block<3, 3>(pos, pos) * Rz.transpose() / s;
        const Eigen::Matrix3d velocityCovariance = Rz * P.block<3, 3>(vel, vel) * Rz.transpose() / s;
        EXPECT_LT((out->positionCovariance - positionCovariance).norm(), 1e-9 * positionCovariance.norm());
        EXPECT_LT((out->velocityCovariance - velocityCovariance).norm(), 1e-9 * velocityCovariance.norm());
    }
}

INSTANTIATE_TEST_SUITE_P(LeverArms, GnssAlignmentTest,
    testing::Values(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.3, -0.1, 0.2)),
    [](const testing::TestParamInfo<Eigen::Vector3d> &info) {
        return std::string(info.param.isZero() ? "Zero" : "Offset");
    });

// After the alignment a fix measures the IMU position it implies in the
// odometry world, with its own covariance times gnssNoiseScale^2 turned into
// the odometry world (scaled by the filter's covariance scale like every
// noise it is given).
TEST(GnssUpdate, EqualsTheTextbookKalmanUpdate) {
    const Eigen::Vector3d lever(0.3, -0.1, 0.2);
    Rig rig(lever);
    std::mt19937 rng(11);
    rig.align(ekf_test::randomUnitQuaternion(rng), Eigen::Vector3d(-2.0, 0.5, 0.0));
    odometry::EKF &ekf = *rig.filter;
    const odometry::EkfStateLayout &layout = ekf.getStateLayout();
    const odometry::VioParameters &o = rig.filter.parameters.odometry;
    const double s = o.covarianceScale * o.covarianceScale;

    Estimate prior{ekf_test::randomState(layout, rng), ekf_test::randomCovariance(int(layout.size()), rng, s)};

    Fix fix;
    fix.time = 3.0;
    fix.position = Eigen::Vector3d(121.5, -44.0, 3.3);
    fix.covariance << 1.2, 0.3, 0.1, 0.3, 0.8, -0.2, 0.1, -0.2, 2.5;

    const int pos = layout.index(EkfVariable::POS);
    const Eigen::Vector4d q = prior.x.segment<4>(layout.index(EkfVariable::ORI));
    const Eigen::Vector3d antennaWorld = yawRotation(kYaw).transpose() * (fix.position - kShift);
    const Eigen::Vector3d z = antennaWorld - imuToWorldRotation(q) * lever;
    // An estimate the fix agrees with, so that it passes the innovation test.
    prior.x.segment<3>(pos) = z + Eigen::Vector3d(0.3, -0.2, 0.1);
    ekf.setState(prior.x);
    ekf.setCovariance(prior.P);
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(3, layout.size());
    H.block<3, 3>(0, pos).setIdentity();
    const Eigen::Matrix3d worldFromEnu = yawRotation(kYaw).transpose();
    const Eigen::MatrixXd R =
        s * std::pow(o.gnssNoiseScale, 2) * worldFromEnu * fix.covariance * worldFromEnu.transpose();
    Estimate expected = ekf_test::textbookUpdate(prior, z - H * prior.x, H, R, o.useJosephForm);
    ekf_test::normalizeAt(expected.x, expected.P, layout.index(EkfVariable::ORI));
    expected.P = (0.5 * (expected.P + expected.P.transpose())).eval();

    const int accepted = rig.gnss->getCounts().accepted;
    rig.gnss->addSample(fix, &ekf);
    EXPECT_LT(ekf_test::relativeError(ekf.getState(), expected.x), 1e-9);
    EXPECT_LT(ekf_test::relativeError(ekf.getCovariance(), expected.P), 1e-9);
    EXPECT_EQ(rig.gnss->getCounts().accepted, accepted + 1);
}

// One fix of a scenario: where the antenna is (world, relative to the
// start), the fix's horizontal uncertainty, and what must follow.
struct Step {
    Eigen::Vector3d travel;
    double u;
    bool updates;
    bool enuOutput;
    bool finite = true;
};

struct ScenarioCase {
    const char *name;
    double maxUncertainty;
    bool updateFilter;
    std::vector<Step> steps;
    int stored; // fixes stored at the end
};

TEST(GnssState, AlignsOnceFarEnoughThenUpdatesAndDropsUnusableFixes) {
    const Eigen::Vector3d far(4.5, 0.0, 0.0);
    const Eigen::Vector3d farther(4.6, 0.1, 0.0);
    const std::vector<ScenarioCase> cases = {
        {"no ENU output and no update before the travel", 6.0, true,
            {{{0, 0, 0}, 1, false, false}, {{2, 1, 0}, 1, false, false}, {{3, 2, 1}, 1, false, false},
                {far, 1, false, true}},
            4},
        {"the aligning fix does not update, the next one does", 6.0, true,
            {{{0, 0, 0}, 1, false, false}, {far, 1, false, true}, {farther, 1, true, true},
                {farther, 1, true, true}},
            4},
        {"an uncertain fix is neither stored, counted nor applied", 6.0, true,
            {{{0, 0, 0}, 8, false, false}, {{2, 0, 0}, 1, false, false}, {{6.6, 0, 0}, 8, false, false},
                {{6.4, 0, 0}, 1, false, true}, {{6.5, 0, 0}, 8, false, true}, {{6.5, 0, 0}, 2, true, true}},
            3},
        {"gnssMaxUncertainty at 0 accepts every fix", 0.0, true,
            {{{0, 0, 0}, 50, false, false}, {far, 50, false, true}, {farther, 50, true, true}}, 3},
        {"gnssMaxUncertainty below 0 accepts every fix", -1.0, true,
            {{{0, 0, 0}, 50, false, false}, {far, 50, false, true}, {farther, 50, true, true}}, 3},
        {"without gnssUpdateFilter the outputs come but the filter is left alone", 6.0, false,
            {{{0, 0, 0}, 1, false, false}, {far, 1, false, true}, {farther, 1, false, true}}, 3},
        {"a fix with a number that is not finite is dropped", 6.0, true,
            {{{0, 0, 0}, 1, false, false, false}, {{0, 0, 0}, 1, false, false}, {far, 1, false, false, false},
                {far, 1, false, true}, {farther, 1, false, true, false}, {farther, 1, true, true}},
            3},
    };
    std::mt19937 rng(3);
    const Eigen::Vector4d q = ekf_test::randomUnitQuaternion(rng);
    const Eigen::Vector3d start(1.0, -1.0, 0.2);
    for (const ScenarioCase &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(Eigen::Vector3d(0.3, 0.0, 0.0));
        rig.filter.parameters.odometry.gnssMaxUncertainty = c.maxUncertainty;
        rig.filter.parameters.odometry.gnssUpdateFilter = c.updateFilter;
        odometry::EKF &ekf = *rig.filter;
        double time = 0;
        for (std::size_t k = 0; k < c.steps.size(); ++k) {
            SCOPED_TRACE(k);
            const Step &step = c.steps[k];
            placeAntenna(ekf, rig.filter.parameters.imuToGnss, start + step.travel, q);
            // A measurement that agrees with the estimate still moves its
            // covariance, which tells whether an update was made; so does
            // the alignment, which adds its own uncertainty to the estimate
            // but leaves the state as it is.
            const Eigen::VectorXd stateBefore = ekf.getState();
            const Eigen::MatrixXd before = ekf.getCovariance();
            const bool alignedBefore = static_cast<bool>(rig.gnss->getEnuVioOutput(ekf));
            const int acceptedBefore = rig.gnss->getCounts().accepted;
            Fix fix = fixAt(time += 0.2, worldToEnu(start + step.travel), step.u);
            if (!step.finite) fix.position.y() = std::numeric_limits<double>::quiet_NaN();
            velmora_test::captureOutput([&] { rig.gnss->addSample(fix, &ekf); });
            const bool aligns = !alignedBefore && step.enuOutput;
            EXPECT_EQ(ekf.getCovariance() != before, step.updates || aligns);
            EXPECT_EQ(rig.gnss->getCounts().accepted - acceptedBefore, step.updates ? 1 : 0);
            if (aligns) {
                EXPECT_EQ(ekf.getState(), stateBefore);
            }
            EXPECT_EQ(static_cast<bool>(rig.gnss->getEnuVioOutput(ekf)), step.enuOutput);
        }
        // Each call takes the oldest stored fix (the nearest to a time
        // before all of them).
        int stored = 0;
        while (rig.gnss->takeNearestSample(-1.0)) ++stored;
        EXPECT_EQ(stored, c.stored);
    }
}

// Without a filter a fix is only stored: it neither starts nor completes the
// alignment.
TEST(GnssState, FixesWithoutAFilterAreOnlyStored) {
    Rig rig(Eigen::Vector3d::Zero());
    odometry::EKF &ekf = *rig.filter;
    const Eigen::Vector4d q(1, 0, 0, 0);
    rig.gnss->addSample(fixAt(0.2, worldToEnu(Eigen::Vector3d::Zero())), nullptr);
    placeAntenna(ekf, Eigen::Vector3d::Zero(), Eigen::Vector3d(9, 0, 0), q);
    rig.gnss->addSample(fixAt(0.4, worldToEnu(Eigen::Vector3d(9, 0, 0))), nullptr);
    EXPECT_FALSE(rig.gnss->getEnuVioOutput(ekf));
    // The first fix with a filter is the first fix of the alignment.
    rig.gnss->addSample(fixAt(0.6, worldToEnu(Eigen::Vector3d(9, 0, 0))), &ekf);
    EXPECT_FALSE(rig.gnss->getEnuVioOutput(ekf));
    placeAntenna(ekf, Eigen::Vector3d::Zero(), Eigen::Vector3d(9, 3, 0), q);
    rig.gnss->addSample(fixAt(0.8, worldToEnu(Eigen::Vector3d(9, 3, 0))), &ekf);
    EXPECT_FALSE(rig.gnss->getEnuVioOutput(ekf));
    placeAntenna(ekf, Eigen::Vector3d::Zero(), Eigen::Vector3d(9, 4.5, 0), q);
    rig.gnss->addSample(fixAt(1.0, worldToEnu(Eigen::Vector3d(9, 4.5, 0))), &ekf);
    EXPECT_TRUE(rig.gnss->getEnuVioOutput(ekf));
    ASSERT_TRUE(rig.gnss->takeNearestSample(10.0));
    EXPECT_FALSE(rig.gnss->takeNearestSample(10.0));
}

TEST(GnssState, NearestFixTakesTiesToTheNewerAndKeepsTheNewestTen) {
    struct NearestCase {
        const char *name;
        std::vector<double> times; // arrival order
        double t;
        double expected;
        std::vector<double> left;
    };
    const std::vector<NearestCase> cases = {
        {"between two, nearer the older", {1.0, 2.0, 3.0}, 2.4, 2.0, {3.0}},
        {"a tie goes to the newer", {1.0, 2.0, 3.0}, 2.5, 3.0, {}},
        {"the eleventh and twelfth push the oldest out", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0.0, 3.0,
            {4, 5, 6, 7, 8, 9, 10, 11, 12}},
    };
    for (const NearestCase &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(Eigen::Vector3d::Zero());
        for (double time : c.times) rig.gnss->addSample(fixAt(time, Eigen::Vector3d(time, 0, 0)), nullptr);
        const std::optional<Fix> nearest = rig.gnss->takeNearestSample(c.t);
        ASSERT_TRUE(nearest);
        EXPECT_EQ(nearest->time, c.expected);
        EXPECT_EQ(nearest->position.x(), c.expected);
        std::vector<double> left;
        while (const std::optional<Fix> next = rig.gnss->takeNearestSample(-1.0)) left.push_back(next->time);
        EXPECT_EQ(left, c.left);
    }
}

// Outputs go to callers, who may keep them: the pool grows past its cap
// with one warning instead of ending the process, and a record goes back to
// the pool only when nobody holds it.
TEST(GnssState, CallersKeepingAThousandOutputsNeverEndTheProcess) {
    Rig rig(Eigen::Vector3d::Zero());
    rig.align(Eigen::Vector4d(1, 0, 0, 0), Eigen::Vector3d::Zero());
    std::vector<std::shared_ptr<const odometry::EnuVioOutput>> kept;
    const velmora_test::CapturedOutput captured = velmora_test::captureOutput([&] {
        for (int i = 0; i < 1000; ++i) kept.push_back(rig.gnss->getEnuVioOutput(*rig.filter));
    });
    for (std::size_t i = 1; i < kept.size(); ++i) ASSERT_NE(kept[i].get(), kept[i - 1].get());
    std::size_t warnings = 0;
    for (std::size_t at = captured.err.find("GNSS output"); at != std::string::npos;
         at = captured.err.find("GNSS output", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << captured.err;
    // A released record is handed out again.
    const odometry::EnuVioOutput *released = kept[500].get();
    kept.clear();
    bool reused = false;
    for (int i = 0; i < 1000 && !reused; ++i) reused = rig.gnss->getEnuVioOutput(*rig.filter).get() == released;
    EXPECT_TRUE(reused);
}

} // namespace

} // namespace test_gnss_state
