// The odometry below the API on the real EuRoC clip: its first 95 stereo
// frames with the IMU and the sensor.yaml calibration, through odometry
// control. The drone stands on the ground in this part (the ground truth
// moves less than 3 mm), so the estimate must start, track and stay put, and
// its attitude must turn with the ground truth's (rotor vibration shakes the
// IMU while the body stays still).
#include "codegen/parameters.hpp"
#include "odometry/session/control.hpp"
#include "support/euroc_imu.hpp"
#include "support/euroc_rig.hpp"
#include "support/image_euroc.hpp"
#include "support/rendered_frame_sets.hpp"
#include "support/test_data.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame_set.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

namespace test_control_euroc {

namespace {

struct Delivered {
    double time;
    int label;
    Eigen::Vector3d position;
    Eigen::Vector4d orientation; // world-to-IMU, w, x, y, z
};

Eigen::Quaterniond quaternion(const Eigen::Vector4d &wxyz) {
    return Eigen::Quaterniond(wxyz(0), wxyz(1), wxyz(2), wxyz(3)).normalized();
}

// The ground-truth row nearest to a time (ns).
const velmora_test::EurocGroundTruthRow &nearestRow(
    const std::vector<velmora_test::EurocGroundTruthRow> &rows, std::int64_t ns) {
    auto after = std::lower_bound(rows.begin(), rows.end(), ns,
        [](const velmora_test::EurocGroundTruthRow &row, std::int64_t t) { return row.timestampNs < t; });
    if (after == rows.end()) return rows.back();
    if (after != rows.begin() && ns - std::prev(after)->timestampNs < after->timestampNs - ns) return *std::prev(after);
    return *after;
}

TEST(ControlEurocTest, StereoClipAtRestTracksAndStaysAtTheStart) {
    VELMORA_REQUIRE_EUROC(mav0);
    const std::vector<velmora_test::RigCamera> rig = velmora_test::loadEurocRig(mav0);
    ASSERT_EQ(rig.size(), 2u);
    const std::vector<std::string> paths[2] = {
        velmora_test::eurocImagePaths(mav0, 0), velmora_test::eurocImagePaths(mav0, 1)};
    const std::vector<std::int64_t> frameTimes = velmora_test::loadEurocFrameTimestamps(mav0, 0);
    const std::vector<velmora_test::EurocImuRow> imu = velmora_test::loadEurocImu(mav0);
    const std::vector<velmora_test::EurocGroundTruthRow> truth = velmora_test::loadEurocGroundTruth(mav0);
    ASSERT_FALSE(truth.empty());
    ASSERT_EQ(paths[0].size(), 95u);
    ASSERT_EQ(paths[1].size(), 95u);
    ASSERT_EQ(frameTimes.size(), 95u);
    ASSERT_FALSE(imu.empty());

    odometry::Parameters parameters;
    parameters.tracker.useStereo = true;
    parameters.tracker.targetFrameRate = 20.0;
    parameters.odometry.vioThread = false;

    // Seconds from the first IMU row keep the doubles exact enough.
    const std::int64_t origin = imu.front().timestampNs;
    const auto seconds = [origin](std::int64_t ns) { return 1e-9 * double(ns - origin); };
    std::vector<Delivered> delivered;
    {
        velmora_test::RigFrameSets frameSets(rig, parameters);
        std::unique_ptr<odometry::Control> control = odometry::Control::create(
            parameters,
            [&delivered](const odometry::Output &out) {
                delivered.push_back({out.time, out.label, out.position, out.orientation});
            });
        std::size_t next = 0;
        for (std::size_t k = 0; k < frameTimes.size(); ++k) {
            const double t = seconds(frameTimes[k]);
            for (; next < imu.size() && seconds(imu[next].timestampNs) <= t; ++next) {
                control->addGyro(seconds(imu[next].timestampNs), imu[next].gyroscope);
                control->addAcc(seconds(imu[next].timestampNs), imu[next].accelerometer);
            }
            control->addFrameSet(frameSets.make(
                {velmora_test::loadGreyPng(paths[0][k]), velmora_test::loadGreyPng(paths[1][k])}, t,
                static_cast<int>(k)));
        }
        // The IMU of the next 0.1 s lets the last frames through.
        const double end = seconds(frameTimes.back()) + 0.1;
        for (; next < imu.size() && seconds(imu[next].timestampNs) <= end; ++next) {
            control->addGyro(seconds(imu[next].timestampNs), imu[next].gyroscope);
            control->addAcc(seconds(imu[next].timestampNs), imu[next].accelerometer);
        }
    }

    ASSERT_FALSE(delivered.empty());
    EXPECT_TRUE(std::all_of(delivered.begin(), delivered.end(), [](const Delivered &d) { return d.label == 2; }));
    const Eigen::Vector3d start = delivered.front().position;
    double drift = 0;
    for (const Delivered &d : delivered) drift = std::max(drift, (d.position - start).norm());
    std::cout << "EuRoC: " << delivered.size() << " tracking outputs from " << delivered.front().time
              << " s, largest distance from the start " << drift * 100 << " cm" << std::endl;
    RecordProperty("driftCentimetres", std::to_string(drift * 100));

    // Attitude: the body-frame rotation since the first output, estimated
    // against the ground truth's over the same interval.
    const auto nanoseconds = [origin](double t) { return origin + static_cast<std::int64_t>(std::llround(t * 1e9)); };
    const Eigen::Quaterniond estimateStart = quaternion(delivered.front().orientation).conjugate();
    const Eigen::Quaterniond truthStart = quaternion(nearestRow(truth, nanoseconds(delivered.front().time)).orientation);
    double worstDegrees = 0;
    for (const Delivered &d : delivered) {
        const Eigen::Quaterniond estimateTurn = estimateStart.conjugate() * quaternion(d.orientation).conjugate();
        const Eigen::Quaterniond truthTurn =
            truthStart.conjugate() * quaternion(nearestRow(truth, nanoseconds(d.time)).orientation);
        worstDegrees = std::max(worstDegrees, Eigen::AngleAxisd(truthTurn.conjugate() * estimateTurn).angle() * 180 / M_PI);
    }
    std::cout << "EuRoC: largest attitude error against the ground truth " << worstDegrees << " deg" << std::endl;
    RecordProperty("attitudeErrorDegrees", std::to_string(worstDegrees));
    EXPECT_LT(worstDegrees, 0.5);
    EXPECT_GE(delivered.size(), 60u);
    EXPECT_LT(drift, 0.03);
}

} // namespace

} // namespace test_control_euroc
