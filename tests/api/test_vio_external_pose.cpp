// Absolute poses from an outside positioning system, fed through the public
// interface beside the rendered stereo clip and its simulated IMU: the first
// aligns the estimate with the outside world frame, later ones hold it there.

#include "support/vio_clip_run.hpp"

#include <velmora/types.hpp>
#include <velmora/vio.hpp>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace test_vio_external_pose {

namespace {

using velmora_test::SyntheticClip;
using velmora_test::SyntheticClipOptions;
using velmora_test::VioRunOptions;
using velmora_test::VioRunResult;

constexpr double kFirstPoseTime = 4.0; // seconds, tracking by then
constexpr double kNoise = 0.02;        // metres per axis
constexpr double kDegree = M_PI / 180;
// The outside system's world: the clip's turned by 30 degrees about the
// vertical and moved, so that only an alignment brings the estimate there.
const Eigen::Isometry3d kOutsideFromClip = [] {
    Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
    T.linear() = Eigen::AngleAxisd(30 * M_PI / 180, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    T.translation() = Eigen::Vector3d(5.0, -3.0, 1.0);
    return T;
}();
// A pose's outputs show its effect from the frame after the next: it is
// applied at the step of the frame at or after its time, after that frame's
// output.
constexpr double kEffectDelay = 0.075;

double yawOf(const Eigen::Matrix3d &M) {
    return std::atan2(M(1, 0) - M(0, 1), M(0, 0) + M(1, 1));
}

Eigen::Matrix3d rotationOf(const velmora::Quaternion &q) {
    return Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized().toRotationMatrix();
}

struct PoseFeed {
    // Added to the yaw of every pose from this time on (radians).
    double yawBiasFrom = 1e9;
    double yawBias = 0;
    // Before each pose from yawBiasFrom on, a VPS sample at its time whose
    // only match (a backward ray) cannot be applied.
    bool vps = false;
};

// True IMU poses with kNoise of position noise at every second frame (10 Hz)
// from kFirstPoseTime on; returns the times of the poses fed.
VioRunOptions withPoses(const SyntheticClip &clip, const PoseFeed &feed, std::vector<double> &poseTimes) {
    VioRunOptions options;
    auto rng = std::make_shared<std::mt19937>(5);
    options.afterFrame = [&clip, feed, rng, &poseTimes](velmora::Vio &vio, int frame) {
        const double t = clip.frameTime(frame);
        if (frame % 2 != 0 || t < kFirstPoseTime) return;
        std::normal_distribution<double> normal(0.0, kNoise);
        const velmora_test::TrajectoryState truth = clip.truth(t);
        Eigen::Matrix3d imuToWorld = kOutsideFromClip.linear() * truth.imuToWorld;
        if (t >= feed.yawBiasFrom) imuToWorld = Eigen::AngleAxisd(feed.yawBias, Eigen::Vector3d::UnitZ()) * imuToWorld;
        const Eigen::Quaterniond q(imuToWorld);
        const Eigen::Vector3d position = kOutsideFromClip * truth.position;
        velmora::Pose pose;
        pose.time = t;
        pose.position = {position.x() + normal(*rng), position.y() + normal(*rng), position.z() + normal(*rng)};
        pose.orientation = {q.x(), q.y(), q.z(), q.w()};
        const velmora::Matrix3d covariance = {{{kNoise * kNoise, 0, 0}, {0, kNoise * kNoise, 0}, {0, 0, kNoise * kNoise}}};
        if (feed.vps && t >= feed.yawBiasFrom) vio.addVps(t, {{{0.0, 0.0, -1.0}, {0.0, 0.0, 0.0}}});
        vio.addAbsolutePose(pose, covariance, 1e-4);
        poseTimes.push_back(t);
    };
    return options;
}

struct Errors {
    double position = 0; // metres
    double yaw = 0;      // radians, signed
    double tilt = 0;     // radians: angle between the estimated and true up
};

// Against the truth in the outside world.
Errors errorsAt(const SyntheticClip &clip, const velmora::Pose &pose) {
    const velmora_test::TrajectoryState truth = clip.truth(pose.time);
    const Eigen::Matrix3d trueImuToWorld = kOutsideFromClip.linear() * truth.imuToWorld;
    const Eigen::Matrix3d estimate = rotationOf(pose.orientation);
    Errors e;
    e.position =
        (Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z) - kOutsideFromClip * truth.position).norm();
    e.yaw = yawOf(estimate * trueImuToWorld.transpose());
    const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
    e.tilt = std::acos(std::min(1.0, (estimate.transpose() * up).dot(trueImuToWorld.transpose() * up)));
    return e;
}

class VioExternalPoseTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        SyntheticClipOptions options;
        options.duration = 12.0;
        clip = new SyntheticClip(options);
        clip->renderAll(2);
    }
    static void TearDownTestSuite() {
        delete clip;
        clip = nullptr;
    }
    static SyntheticClip *clip;
};

SyntheticClip *VioExternalPoseTest::clip = nullptr;

// The first pose moves the estimate into the outside frame: heading and
// position from the pose, roll and pitch the filter's own. Later poses keep
// the position near the truth.
TEST_F(VioExternalPoseTest, AlignsToTheFirstPoseAndFollowsTheRest) {
    std::vector<double> poseTimes;
    // At the defaults: the filter weighs the poses by the covariance they
    // state.
    const VioRunOptions options = withPoses(*clip, PoseFeed(), poseTimes);
    const VioRunResult run = velmora_test::runThroughVio(*clip, options);
    ASSERT_FALSE(poseTimes.empty());

    double squared = 0;
    double worst = 0;
    double nees = 0;
    int count = 0;
    bool first = true;
    ASSERT_EQ(run.positionCovariances.size(), run.outputPoses.size());
    for (std::size_t i = 0; i < run.outputPoses.size(); ++i) {
        const velmora::Pose &pose = run.outputPoses[i];
        const Errors e = errorsAt(*clip, pose);
        if (pose.time < poseTimes.front()) {
            // Not aligned yet: the estimate is in a world of its own.
            EXPECT_GT(e.position, 1.0) << pose.time;
            continue;
        }
        if (pose.time <= poseTimes.front() + kEffectDelay) continue;
        if (first) {
            std::cout << "first aligned output at " << pose.time << " s: position " << e.position * 100
                      << " cm, yaw " << e.yaw / kDegree << " deg, tilt " << e.tilt / kDegree << " deg" << std::endl;
            EXPECT_LT(std::abs(e.yaw), 0.1 * kDegree);
            EXPECT_LT(e.position, 3 * kNoise * std::sqrt(3.0));
            first = false;
        }
        // The filter's own roll and pitch, as accurate as the odometry's.
        EXPECT_LT(e.tilt, 1.0 * kDegree) << pose.time;
        EXPECT_LT(std::abs(e.yaw), 0.5 * kDegree) << pose.time;
        squared += e.position * e.position;
        worst = std::max(worst, e.position);
        // The published covariance, in square metres, against the error.
        const Eigen::Vector3d error = Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z) -
            kOutsideFromClip * clip->truth(pose.time).position;
        Eigen::Matrix3d covariance;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) covariance(r, c) = run.positionCovariances[i][r][c];
        }
        nees += error.dot(covariance.inverse() * error);
        ++count;
    }
    ASSERT_GT(count, 100);
    const double rms = std::sqrt(squared / count);
    nees /= count;
    std::cout << "after alignment: position RMS " << rms * 100 << " cm, worst " << worst * 100 << " cm, mean NEES "
              << nees << " over " << count << " outputs" << std::endl;
    EXPECT_LT(rms, 0.03);
    // e^T C^-1 e averages 3 for a consistent 3-D estimate; a covariance in
    // the filter's scaled units would make it 250,000 times smaller, one that
    // left out the first pose's uncertainty many times larger. The outputs of
    // one run are strongly correlated, so their mean is a single draw of a
    // wide distribution: the bounds allow a factor of about 1.7 on the
    // deviation either way (this run gives 1.35: a little cautious).
    EXPECT_GT(nees, 1.0);
    EXPECT_LT(nees, 9.0);
}

struct HeadingCase {
    const char *name;
    std::string configuration;
    bool vps;            // a VPS sample that applies nothing before each pose
    bool followsHeading; // the estimate takes the poses' turned heading
};

// Poses whose heading turns by 5 degrees midway: with
// externalPoseAlwaysReset every pose resets the estimate, heading included;
// plain position updates keep the first pose's heading. With
// resetExternalPoseOnVps poses after the first are ignored, unless a VPS
// sample applied nothing: then the next pose aligns afresh.
TEST_F(VioExternalPoseTest, WhichPosesResetTheHeading) {
    const double biasFrom = 8.0;
    const double bias = 5 * kDegree;
    const HeadingCase cases[] = {
        {"every pose resets", "externalPoseAlwaysReset: true\n", false, true},
        {"position updates only", "", false, false},
        {"reset on VPS, no VPS", "useVps: true\nresetExternalPoseOnVps: true\n", false, false},
        {"reset on VPS, VPS applying nothing", "useVps: true\nresetExternalPoseOnVps: true\n", true, true},
    };
    for (const HeadingCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> poseTimes;
        PoseFeed feed;
        feed.yawBiasFrom = biasFrom;
        feed.yawBias = bias;
        feed.vps = c.vps;
        VioRunOptions options = withPoses(*clip, feed, poseTimes);
        options.extraConfiguration = c.configuration;
        const VioRunResult run = velmora_test::runThroughVio(*clip, options);
        int checked = 0;
        for (const velmora::Pose &pose : run.outputPoses) {
            // From the output after the first turned pose was applied.
            if (pose.time <= biasFrom + kEffectDelay) continue;
            const Errors e = errorsAt(*clip, pose);
            if (c.followsHeading) {
                EXPECT_LT(std::abs(e.yaw - bias), 0.1 * kDegree) << pose.time;
            } else {
                // The first pose's heading, with the odometry's drift and
                // what position updates pull.
                EXPECT_LT(std::abs(e.yaw), 2.5 * kDegree) << pose.time;
            }
            ++checked;
        }
        EXPECT_GT(checked, 50);
    }
}

} // namespace

} // namespace test_vio_external_pose
