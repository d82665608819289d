// The estimate that absolute inputs make, against the truth they were drawn
// from: its covariance must cover its error (the normalized estimation error
// squared e^T P^-1 e averages the dimension, 3, over many noise draws), one
// wild input must not move it, a moved input frame must be followed, and
// inputs whose numbers are unusable must be refused, not applied. The
// filter is held still between inputs (no propagation), so that only the
// inputs' noise makes its error.
#include "odometry/filter/gnss_state.hpp"
#include "odometry/session/external_pose_state.hpp"
#include "odometry/visual/track_store.hpp"

#include "odometry/filter/ekf_variable.hpp"
#include "support/log_capture.hpp"
#include "test_ekf_support.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace test_absolute_input_consistency {

namespace {

using odometry::EkfVariable;
using Fix = odometry::SampleSync::GnssSample;
using PoseSample = odometry::SampleSync::PoseSample;

double nees(const Eigen::Vector3d &error, const Eigen::Matrix3d &covariance) {
    return error.dot(covariance.inverse() * error);
}

// A filter whose current pose sits at `position`, level and facing along
// world x, at rest, and knows that well (1 mm, 1 mm/s).
struct StillFilter {
    explicit StillFilter(const std::function<void(odometry::VioParameters &)> &configure)
        : filter([&](odometry::VioParameters &p) {
              p.cameraTrailLength = 4;
              if (configure) configure(p);
          }) {
        const odometry::EkfStateLayout &layout = filter->getStateLayout();
        const double s = std::pow(filter.parameters.odometry.covarianceScale, 2);
        Eigen::VectorXd x = filter->getState();
        x.segment<3>(layout.index(EkfVariable::VEL)).setZero();
        x.segment<4>(layout.index(EkfVariable::ORI)) = Eigen::Vector4d(1, 0, 0, 0);
        filter->setState(x);
        filter->setCovariance(1e-6 * s * Eigen::MatrixXd::Identity(layout.size(), layout.size()));
    }

    void place(const Eigen::Vector3d &position) {
        Eigen::VectorXd x = filter->getState();
        x.segment<3>(filter->getStateLayout().index(EkfVariable::POS)) = position;
        filter->setState(x);
    }

    double scale() const { return std::pow(filter.parameters.odometry.covarianceScale, 2); }

    ekf_test::Filter filter;
};

// The ENU frame of the fixes: the filter's world turned by 0.7 rad about the
// vertical and moved.
const Eigen::Matrix3d kWorldToEnu = Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()).toRotationMatrix();
const Eigen::Vector3d kEnuShift(120.0, -45.0, 3.0);

Eigen::Vector3d toEnu(const Eigen::Vector3d &world) {
    return kWorldToEnu * world + kEnuShift;
}

constexpr double kFixStd = 0.5; // metres per axis

Fix fixAt(double time, const Eigen::Vector3d &enu) {
    Fix fix;
    fix.time = time;
    fix.position = enu;
    fix.covariance = kFixStd * kFixStd * Eigen::Matrix3d::Identity();
    return fix;
}

// One GNSS run: the antenna drives 1 m per fix along a line until the
// alignment is made, then stands still for `stillFixes` fixes. Returns the
// NEES of the ENU output when the alignment is made and at the end, and the
// ENU output's error at the end.
struct GnssRun {
    double neesAtAlignment = -1;
    double neesAtEnd = -1;
    Eigen::Vector3d errorAtEnd = Eigen::Vector3d::Zero();
    int fixesToAlign = 0;
};

GnssRun runGnss(unsigned seed, int stillFixes) {
    StillFilter still([](odometry::VioParameters &p) { p.gnssAlignmentDistance = 10.0; });
    const std::unique_ptr<odometry::GnssState> gnss = odometry::GnssState::create(still.filter.parameters);
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, kFixStd);
    auto noisy = [&](const Eigen::Vector3d &enu) -> Eigen::Vector3d {
        return enu + Eigen::Vector3d(normal(rng), normal(rng), normal(rng));
    };
    auto outputError = [&](const Eigen::Vector3d &world, double &value) -> Eigen::Vector3d {
        const std::shared_ptr<const odometry::EnuVioOutput> out = gnss->getEnuVioOutput(*still.filter);
        const Eigen::Vector3d error = out->position - toEnu(world);
        value = nees(error, out->positionCovariance);
        return error;
    };

    GnssRun run;
    const Eigen::Vector3d direction = Eigen::Vector3d(1.0, 0.4, 0.05).normalized();
    Eigen::Vector3d world = Eigen::Vector3d::Zero();
    double time = 0;
    for (int i = 0; i < 100 && !gnss->getEnuVioOutput(*still.filter); ++i) {
        world = double(i) * direction;
        still.place(world);
        gnss->addSample(fixAt(time += 0.2, noisy(toEnu(world))), still.filter.ekf.get());
        run.fixesToAlign = i + 1;
    }
    if (!gnss->getEnuVioOutput(*still.filter)) return run;
    outputError(world, run.neesAtAlignment);
    for (int i = 0; i < stillFixes; ++i) {
        gnss->addSample(fixAt(time += 0.2, noisy(toEnu(world))), still.filter.ekf.get());
    }
    run.errorAtEnd = outputError(world, run.neesAtEnd);
    return run;
}

// Over many noise draws the ENU position's covariance matches its error,
// when the alignment is made and after the fixes that follow it have
// updated the estimate. The alignment waits for a fix more than 10 m from
// the first: on a straight line of fixes 1 m apart (with 0.5 m of noise) the
// twelfth or so.
TEST(GnssConsistency, TheEnuCovarianceCoversTheError) {
    constexpr int kRuns = 150;
    double atAlignment = 0, atEnd = 0;
    velmora_test::captureOutput([&] {
        for (int seed = 0; seed < kRuns; ++seed) {
            const GnssRun run = runGnss(1000u + seed, 20);
            ASSERT_GT(run.neesAtAlignment, 0) << seed;
            EXPECT_GE(run.fixesToAlign, 10) << seed;
            EXPECT_LE(run.fixesToAlign, 14) << seed;
            atAlignment += run.neesAtAlignment / kRuns;
            atEnd += run.neesAtEnd / kRuns;
        }
    });
    std::cout << "mean NEES of the ENU position over " << kRuns << " runs: " << atAlignment
              << " at the alignment, " << atEnd << " after 20 more fixes" << std::endl;
    // chi-square with 3 degrees of freedom: mean 3, and the mean of 150
    // draws has a deviation of 0.2.
    EXPECT_GT(atAlignment, 2.2);
    EXPECT_LT(atAlignment, 3.8);
    EXPECT_GT(atEnd, 2.2);
    EXPECT_LT(atEnd, 3.8);
}

// After the alignment: one fix 100 m off is refused and does not move the
// estimate; a second of them (five fixes) is refused as well; a datum that
// moved for good is followed once the refusals have lasted three seconds,
// without dragging the estimate (its world-frame position stays put).
TEST(GnssConsistency, OutliersAreRefusedAndAMovedDatumIsFollowed) {
    struct Case {
        const char *name;
        int offFixes;  // consecutive fixes 100 m east
        bool realigns; // the datum is taken anew
    };
    const Case cases[] = {
        {"one fix", 1, false},
        {"one second of fixes", 5, false},
        {"a datum moved for good", 40, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StillFilter still([](odometry::VioParameters &p) { p.gnssAlignmentDistance = 10.0; });
        odometry::EKF &ekf = *still.filter;
        const std::unique_ptr<odometry::GnssState> gnss = odometry::GnssState::create(still.filter.parameters);
        std::mt19937 rng(9);
        std::normal_distribution<double> normal(0.0, kFixStd);
        auto noisy = [&](const Eigen::Vector3d &enu) -> Eigen::Vector3d {
            return enu + Eigen::Vector3d(normal(rng), normal(rng), normal(rng));
        };
        double time = 0;
        Eigen::Vector3d world = Eigen::Vector3d::Zero();
        for (int i = 0; i < 100 && !gnss->getEnuVioOutput(ekf); ++i) {
            world = Eigen::Vector3d(double(i), 0.0, 0.0);
            still.place(world);
            gnss->addSample(fixAt(time += 0.2, noisy(toEnu(world))), &ekf);
        }
        ASSERT_TRUE(gnss->getEnuVioOutput(ekf));
        for (int i = 0; i < 10; ++i) gnss->addSample(fixAt(time += 0.2, noisy(toEnu(world))), &ekf);
        const odometry::AbsoluteInputCount before = gnss->getCounts();
        const Eigen::Vector3d positionBefore = ekf.getPosition();

        const Eigen::Vector3d jump(100.0, 0.0, 0.0);
        const velmora_test::CapturedOutput captured = velmora_test::captureOutput([&] {
            for (int i = 0; i < c.offFixes; ++i) {
                gnss->addSample(fixAt(time += 0.2, noisy(toEnu(world)) + jump), &ekf);
            }
        });
        const odometry::AbsoluteInputCount after = gnss->getCounts();
        EXPECT_EQ(after.realigned - before.realigned, c.realigns ? 1 : 0);
        EXPECT_GE(after.rejected - before.rejected, c.realigns ? 15 : c.offFixes);
        EXPECT_NE(captured.err.find("GNSS fix"), std::string::npos) << captured.err;
        // The estimate is not dragged towards the outliers.
        EXPECT_LT((ekf.getPosition() - positionBefore).norm(), 3 * kFixStd);

        // Then fixes again as they were, or in the moved datum.
        const Eigen::Vector3d shift = c.realigns ? jump : Eigen::Vector3d::Zero();
        velmora_test::captureOutput([&] {
            for (int i = 0; i < 10; ++i) gnss->addSample(fixAt(time += 0.2, noisy(toEnu(world)) + shift), &ekf);
        });
        EXPECT_GE(gnss->getCounts().accepted - after.accepted, 8);
        const std::shared_ptr<const odometry::EnuVioOutput> out = gnss->getEnuVioOutput(ekf);
        EXPECT_LT((out->position - (toEnu(world) + shift)).norm(), 3 * kFixStd);
    }
}

// External poses of a device at rest: the first aligns the estimate, the
// rest update it. Its covariance covers its error when only the first has
// been applied (which holds only if the alignment added that pose's own
// uncertainty) and after ten.
TEST(ExternalPoseConsistency, TheCovarianceCoversTheErrorFromTheFirstPoseOn) {
    constexpr int kRuns = 150;
    constexpr double kStd = 0.02;
    const Eigen::Vector3d truth(3.0, -2.0, 1.5);
    double afterFirst = 0, afterTen = 0;
    for (int seed = 0; seed < kRuns; ++seed) {
        StillFilter still({});
        odometry::EKF &ekf = *still.filter;
        odometry::TrackStore store(still.filter.parameters);
        store.addFrame(0, 0.0);
        const std::unique_ptr<odometry::ExternalPoseState> external =
            odometry::ExternalPoseState::create(still.filter.parameters);
        std::mt19937 rng(2000u + seed);
        std::normal_distribution<double> normal(0.0, kStd);
        for (int i = 0; i < 10; ++i) {
            PoseSample sample;
            sample.time = 0.0;
            sample.position = truth + Eigen::Vector3d(normal(rng), normal(rng), normal(rng));
            sample.orientation = Eigen::Vector4d(1, 0, 0, 0);
            sample.positionCovariance = kStd * kStd * Eigen::Matrix3d::Identity();
            sample.orientationVariance = 1e-4;
            external->addSample(sample, &ekf, store);
            const double value = nees(ekf.getPosition() - truth, ekf.getPositionCovariance() / still.scale());
            if (i == 0) afterFirst += value / kRuns;
            if (i == 9) afterTen += value / kRuns;
        }
        ASSERT_TRUE(external->isAligned());
    }
    std::cout << "mean NEES of the position over " << kRuns << " runs: " << afterFirst << " after the first pose, "
              << afterTen << " after ten" << std::endl;
    EXPECT_GT(afterFirst, 2.2);
    EXPECT_LT(afterFirst, 3.8);
    EXPECT_GT(afterTen, 2.2);
    EXPECT_LT(afterTen, 3.8);
}

// A pose or a fix with numbers that are not finite, or a covariance that is
// not one, is refused: counted, warned about once, and the filter is left
// exactly as it was (before the alignment as after it).
TEST(AbsoluteInputs, UnusableNumbersAreRefusedNotApplied) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *name;
        std::function<void(Eigen::Vector3d &, Eigen::Matrix3d &)> spoil;
    };
    const std::vector<Case> cases = {
        {"a position that is not a number", [&](Eigen::Vector3d &p, Eigen::Matrix3d &) { p.y() = nan; }},
        {"an infinite variance", [&](Eigen::Vector3d &, Eigen::Matrix3d &c) { c(2, 2) = inf; }},
        {"a negative variance", [](Eigen::Vector3d &, Eigen::Matrix3d &c) { c(0, 0) = -0.01; }},
        {"an asymmetric covariance", [](Eigen::Vector3d &, Eigen::Matrix3d &c) { c(0, 1) = 0.001; }},
        {"a correlation above one", [](Eigen::Vector3d &, Eigen::Matrix3d &c) { c(0, 1) = c(1, 0) = 0.02; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool aligned : {false, true}) {
            SCOPED_TRACE(aligned ? "after the alignment" : "before the alignment");
            StillFilter still({});
            odometry::EKF &ekf = *still.filter;
            odometry::TrackStore store(still.filter.parameters);
            store.addFrame(0, 0.0);
            const std::unique_ptr<odometry::ExternalPoseState> external =
                odometry::ExternalPoseState::create(still.filter.parameters);
            const std::unique_ptr<odometry::GnssState> gnss = odometry::GnssState::create(still.filter.parameters);
            PoseSample pose;
            pose.time = 0.0;
            pose.position = Eigen::Vector3d(1, 2, 3);
            pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
            pose.positionCovariance = 0.01 * Eigen::Matrix3d::Identity();
            pose.orientationVariance = 1e-4;
            if (aligned) external->addSample(pose, &ekf, store);
            ASSERT_EQ(external->isAligned(), aligned);

            const Eigen::VectorXd x = ekf.getState();
            const Eigen::MatrixXd P = ekf.getCovariance();
            Fix fix = fixAt(1.0, Eigen::Vector3d(1, 2, 3));
            fix.covariance = 0.01 * Eigen::Matrix3d::Identity();
            c.spoil(pose.position, pose.positionCovariance);
            c.spoil(fix.position, fix.covariance);
            const velmora_test::CapturedOutput captured = velmora_test::captureOutput([&] {
                external->addSample(pose, &ekf, store);
                external->addSample(pose, &ekf, store);
                gnss->addSample(fix, &ekf);
                gnss->addSample(fix, &ekf);
            });
            EXPECT_EQ(ekf.getState(), x);
            EXPECT_EQ(ekf.getCovariance(), P);
            EXPECT_EQ(external->isAligned(), aligned);
            EXPECT_EQ(external->getCounts().rejected, 2);
            EXPECT_EQ(gnss->getCounts().rejected, 2);
            // Nothing of it is stored for SLAM either.
            EXPECT_EQ(bool(external->takeNearestSample(0.0)), aligned);
            EXPECT_FALSE(gnss->takeNearestSample(1.0));
            for (const std::string kind : {"External pose at", "GNSS fix at"}) {
                const std::size_t first = captured.err.find(kind);
                EXPECT_NE(first, std::string::npos) << captured.err;
                EXPECT_EQ(first, captured.err.rfind(kind)) << captured.err;
            }
        }
    }
}

} // namespace

} // namespace test_absolute_input_consistency
