// The check that decides whether an ICP alignment takes the odometry link's
// place: one alignment against twice the odometry's position covariance in
// map coordinates, and the run's record against the 5 % of disagreements
// that an ICP as accurate as the odometry gives. The binomial tails are
// exact values (rational arithmetic).

#include "slam/pipeline/icp_odometry_check.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace test_icp_odometry_check {

namespace {

using slam::IcpOdometryCheck;

// The previous key frame turned by 90 degrees of yaw: its x axis is the
// map's y axis.
slam::KeyFrame turnedKeyFrame() {
    slam::KeyFrame keyFrame;
    keyFrame.pose = util::SE3(Eigen::Vector3d(1.0, 2.0, 0.5),
        Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ())));
    return keyFrame;
}

// An odometry link that puts the new key frame 0.2 m ahead (along the
// previous key frame's z) with the given position variances in map
// coordinates (x, y, z).
slam::KeyFrameLink odometryLink(const Eigen::Vector3d &variances) {
    slam::KeyFrameLink link;
    link.type = slam::RELATIVE_POSE_LINK;
    link.pose = util::SE3(Eigen::Vector3d(0.0, 0.0, 0.2), Eigen::Quaterniond::Identity()).inverse();
    for (int k = 0; k < 3; ++k) link.uncertainty[std::size_t(9 + 4 * k)] = float(variances[k]);
    for (int k = 0; k < 3; ++k) link.uncertainty[std::size_t(4 * k)] = 1e-8f;
    return link;
}

// ICP's relative pose: the odometry's moved by `offset` in the previous key
// frame's coordinates.
util::SE3 refined(const Eigen::Vector3d &offset) {
    return util::SE3(Eigen::Vector3d(0.0, 0.0, 0.2) + offset, Eigen::Quaterniond::Identity());
}

TEST(IcpOdometryCheck, DisagreementIsTakenInMapCoordinatesOnTwiceTheOdometryCovariance) {
    // 1 mm along map x and z, 10 mm along map y (the key frame's x).
    const slam::KeyFrameLink link = odometryLink(Eigen::Vector3d(1e-6, 1e-4, 1e-6));
    const slam::KeyFrame previous = turnedKeyFrame();
    struct Case {
        Eigen::Vector3d offset;  // key-frame coordinates
        double statistic;        // offset^2 / (2 variance) along the map axis
    };
    const std::vector<Case> cases = {
        {Eigen::Vector3d(0.005, 0.0, 0.0), 0.125},  // key-frame x is map y: 10 mm
        {Eigen::Vector3d(0.0, 0.005, 0.0), 12.5},   // key-frame y is map -x: 1 mm
        {Eigen::Vector3d(0.0, 0.0, 0.002), 2.0},    // along z: 1 mm
        {Eigen::Vector3d::Zero(), 0.0},
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(IcpOdometryCheck::disagreement(refined(c.offset), previous, link), c.statistic, 1e-6 * c.statistic + 1e-9)
            << c.offset.transpose();
    }
    // No usable position uncertainty: nothing to compare with.
    EXPECT_LT(IcpOdometryCheck::disagreement(refined(Eigen::Vector3d::Zero()), previous,
                  odometryLink(Eigen::Vector3d(1e-6, 0.0, 1e-6))),
        0.0);
}

TEST(IcpOdometryCheck, DisagreementTailIsTheBinomialTailAtFivePercent) {
    struct Case {
        std::size_t alignments, disagreements;
        double tail;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {0, 0, 1.0, true},
        {1, 0, 1.0, true},
        {1, 1, 0.05, true},
        {2, 1, 0.0975, true},
        {2, 2, 0.0025, false},
        {3, 2, 0.00725, false},
        {4, 2, 0.01401875, true},
        {20, 1, 0.6415140775914577, true},
        {20, 4, 0.01590152601976356, true},
        {20, 5, 0.0025739403346522814, false},
        {100, 11, 0.0114724100674847, true},
        {100, 12, 0.004274182466365913, false},
        {1000, 66, 0.01493040620628748, true},
        {1000, 70, 0.0034743586988460746, false},
        {1000, 1000, 0.0, false},
        // Past where 0.95^n underflows.
        {20000, 1050, 0.05496376947584891, true},
    };
    for (const Case &c : cases) {
        const std::string name = std::to_string(c.disagreements) + " of " + std::to_string(c.alignments);
        EXPECT_NEAR(IcpOdometryCheck::disagreementTail(c.alignments, c.disagreements), c.tail, 1e-12 + 1e-9 * c.tail)
            << name;
        EXPECT_EQ(IcpOdometryCheck::trusted(c.alignments, c.disagreements), c.trusted) << name;
    }
}

// Alignments in sequence: one that disagrees is never used, one that agrees
// only while the record leaves ICP trusted; the record counts every
// alignment, used or not.
TEST(IcpOdometryCheck, AnAgreeingAlignmentIsUsedOnlyWhileTheRecordTrustsIcp) {
    const slam::KeyFrameLink link = odometryLink(Eigen::Vector3d(1e-6, 1e-6, 1e-6));
    const slam::KeyFrame previous = turnedKeyFrame();
    // sqrt(2 * chi2_3(0.95)) = 3.953 standard deviations of the odometry.
    const util::SE3 agrees = refined(Eigen::Vector3d(0.0039, 0.0, 0.0));
    const util::SE3 disagrees = refined(Eigen::Vector3d(0.0040, 0.0, 0.0));
    struct Step {
        bool agrees;
        bool used;
    };
    const std::vector<Step> steps = {
        {false, false},  // 1 of 1 disagrees: still trusted
        {true, true},    // 1 of 2
        {false, false},  // 2 of 3: refuted
        {true, true},    // 2 of 4: tail 0.014, trusted again
        {false, false},  // 3 of 5
        {true, false},   // 3 of 6: tail 0.0022, refuted
    };
    IcpOdometryCheck check;
    std::size_t disagreements = 0;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const Step &step = steps[k];
        disagreements += !step.agrees;
        EXPECT_EQ(check.accept(step.agrees ? agrees : disagrees, previous, link), step.used) << "alignment " << k;
        EXPECT_EQ(check.alignments(), k + 1);
        EXPECT_EQ(check.disagreements(), disagreements);
    }
    // An odometry without a usable uncertainty enters no record: used while
    // trusted.
    const slam::KeyFrameLink unusable = odometryLink(Eigen::Vector3d::Zero());
    EXPECT_FALSE(check.accept(agrees, previous, unusable));
    EXPECT_EQ(check.alignments(), steps.size());
    IcpOdometryCheck fresh;
    EXPECT_TRUE(fresh.accept(disagrees, previous, unusable));
    EXPECT_EQ(fresh.alignments(), 0u);
}

TEST(IcpOdometryCheck, NonFiniteAlignmentDisagrees) {
    IcpOdometryCheck check;
    const util::SE3 broken(Eigen::Vector3d(std::nan(""), 0.0, 0.2), Eigen::Quaterniond::Identity());
    EXPECT_FALSE(check.accept(broken, turnedKeyFrame(), odometryLink(Eigen::Vector3d(1e-6, 1e-6, 1e-6))));
    EXPECT_EQ(check.disagreements(), 1u);
}

} // namespace

} // namespace test_icp_odometry_check
