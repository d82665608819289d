// GNSS fixes through the public interface: the rendered loop walked with
// the simulated IMU, and fixes of the antenna made from the truth in an
// east-north-up frame turned and shifted against the room, converted to
// latitude, longitude and altitude here. The global poses of the outputs must
// start once a fix lies the alignment distance from the first, recover the
// turn, and follow the truth; the filter updates must not make them worse
// than the odometry alone.

#include "support/absolute_inputs.hpp"
#include "support/vio_clip_run.hpp"

#include <velmora/vio_output.hpp>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace test_vio_gnss {

namespace {

using velmora_test::GnssFixInput;
using velmora_test::SyntheticClip;
using velmora_test::SyntheticClipOptions;
using velmora_test::VioRunOptions;
using velmora_test::VioRunResult;

// The test's ENU frame: the z-up world of the truth turned by 35 degrees
// about the vertical, then shifted.
const velmora_test::EnuFrame kEnu;
const Eigen::Vector3d kLever(0.3, 0.0, 0.0); // IMU frame: outward on the loop
constexpr double kFixStd = 0.05;            // metres, per axis
constexpr double kAlignmentDistance = 4.0;

double wrapAngle(double a) {
    return std::atan2(std::sin(a), std::cos(a));
}

double yawOf(const Eigen::Matrix3d &R) {
    return std::atan2(R(1, 0), R(0, 0));
}

Eigen::Matrix3d rotationOf(const velmora::Quaternion &q) {
    return Eigen::Quaterniond(q.w, q.x, q.y, q.z).toRotationMatrix();
}

struct EnuErrors {
    double rms = 0;
    double largest = 0;
    int count = 0;
};

EnuErrors enuErrors(const SyntheticClip &clip, const VioRunResult &run) {
    EnuErrors errors;
    double sum = 0;
    for (std::size_t i = 0; i < run.poses.size(); ++i) {
        if (!run.globalPoses[i]) continue;
        const double t = run.poses[i].time;
        const double e = (kEnu.toEnu(run.globalPoses[i]->coordinates) - kEnu.truth(clip, t, Eigen::Vector3d::Zero())).norm();
        sum += e * e;
        errors.largest = std::max(errors.largest, e);
        ++errors.count;
    }
    if (errors.count > 0) errors.rms = std::sqrt(sum / errors.count);
    return errors;
}

TEST(VioGnss, GlobalPosesAlignAfterTheTravelAndFollowTheTruthOnTheLoop) {
    SyntheticClipOptions clipOptions;
    clipOptions.trajectory = velmora_test::TrajectoryKind::LOOP;
    SyntheticClip clip(clipOptions);
    clip.renderAll(2);

    // 5 Hz fixes at frame times, so that each rides the frame of its time.
    velmora_test::GnssFeed feed;
    feed.std = kFixStd;
    feed.lever = kLever;
    const std::vector<GnssFixInput> fixes = velmora_test::gnssFixesFromTruth(clip, kEnu, feed);
    std::vector<Eigen::Vector3d> fixEnu;
    for (const GnssFixInput &fix : fixes) fixEnu.push_back(kEnu.toEnu(fix.coordinates));
    double alignmentTime = -1;
    for (std::size_t i = 1; i < fixEnu.size() && alignmentTime < 0; ++i) {
        if ((fixEnu[i] - fixEnu[0]).norm() > kAlignmentDistance) alignmentTime = fixes[i].time;
    }
    ASSERT_GT(alignmentTime, 0) << "the loop never takes the antenna far enough from its start";

    nlohmann::json calibration = nlohmann::json::parse(clip.calibrationJson());
    calibration["imuToGnss"] = {kLever.x(), kLever.y(), kLever.z()};
    VioRunOptions options;
    options.gnssFixes = fixes;
    options.calibrationJson = calibration.dump();
    options.extraConfiguration = "gnssAlignmentDistance: " + std::to_string(kAlignmentDistance) + "\n";
    const VioRunResult fused = velmora_test::runThroughVio(clip, options);
    options.extraConfiguration += "gnssUpdateFilter: false\n";
    const VioRunResult alone = velmora_test::runThroughVio(clip, options);

    // The turn from the odometry world to the truth's, from the odometry's
    // positions before the alignment (no fix has moved the filter by then).
    std::vector<Eigen::Vector3d> estimate, truth;
    for (const velmora_test::DeliveredPose &pose : alone.poses) {
        if (pose.label != 2 || pose.time > alignmentTime) continue;
        estimate.push_back(pose.position);
        truth.push_back(clip.truth(pose.time).position);
    }
    ASSERT_GT(estimate.size(), 50u);
    double odometryToTruthYaw = 0;
    Eigen::Vector3d translation;
    velmora_test::alignPositionAndYaw(estimate, truth, odometryToTruthYaw, translation);
    const double expectedYaw = kEnu.yaw + odometryToTruthYaw;

    for (const VioRunResult *run : {&fused, &alone}) {
        SCOPED_TRACE(run == &fused ? "with updates" : "without updates");
        ASSERT_EQ(run->globalPoses.size(), run->poses.size());
        std::size_t first = run->poses.size();
        for (std::size_t i = 0; i < run->poses.size(); ++i) {
            if (run->globalPoses[i]) {
                first = i;
                break;
            }
        }
        ASSERT_LT(first, run->poses.size()) << "no output carries a global pose";
        // Not before the fix 4 m from the first; from the frame of that fix
        // on, on every output.
        EXPECT_GE(run->poses[first].time, alignmentTime - 1e-9);
        EXPECT_LT(run->poses[first].time, alignmentTime + 0.01);
        for (std::size_t i = first; i < run->poses.size(); ++i) ASSERT_TRUE(run->globalPoses[i]) << i;

        // The turn between the odometry world and ENU, as each global
        // orientation and its output's orientation show it.
        const Eigen::Matrix3d turn =
            rotationOf(run->globalPoses[first]->orientation) * rotationOf(run->outputPoses[first].orientation).transpose();
        const double yawError = wrapAngle(yawOf(turn) - expectedYaw);
        std::cout << (run == &fused ? "with updates" : "without updates") << ": alignment yaw error "
                  << yawError * 180 / M_PI << " degrees" << std::endl;
        EXPECT_LT(std::abs(yawError), 2.0 * M_PI / 180);
        // The turn is a turn about the vertical only.
        EXPECT_NEAR(turn(2, 2), 1.0, 1e-9);
    }

    const EnuErrors withUpdates = enuErrors(clip, fused);
    const EnuErrors withoutUpdates = enuErrors(clip, alone);
    std::cout << "ENU position error over " << withUpdates.count << " outputs with updates: rms "
              << withUpdates.rms * 100 << " cm, largest " << withUpdates.largest * 100 << " cm; without updates ("
              << withoutUpdates.count << " outputs): rms " << withoutUpdates.rms * 100 << " cm, largest "
              << withoutUpdates.largest * 100 << " cm" << std::endl;
    RecordProperty("enuRmsWithUpdatesCentimetres", std::to_string(withUpdates.rms * 100));
    RecordProperty("enuRmsWithoutUpdatesCentimetres", std::to_string(withoutUpdates.rms * 100));
    EXPECT_LT(withUpdates.largest, 0.10);
    EXPECT_LE(withUpdates.rms, withoutUpdates.rms);
}

} // namespace

} // namespace test_vio_gnss
