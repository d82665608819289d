// The real EuRoC clip through the public interface: calibration.json made
// from its sensor.yaml files, its first 95 stereo frames and IMU rows. The
// drone stands on the ground in this part (the ground truth moves less than
// 3 mm), so the estimate must start, track and stay put.

#include "support/euroc_imu.hpp"
#include "support/euroc_rig.hpp"
#include "support/image_euroc.hpp"
#include "support/test_data.hpp"
#include "support/vio_clip_run.hpp"
#include "synthetic/rig_calibration.hpp"

#include <velmora/vio.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

namespace test_vio_euroc {

namespace {

// Frames and IMU rows go in strictly by time: before each stereo pair, the rows up to its
// timestamp are sent. After the last pair come a few more rows, a wait for the end mark and a copy
// of the results, which are judged once the engine is gone.
TEST(VioEurocTest, StereoClipAtRestInitialisesTracksAndStaysAtTheStart) {
    VELMORA_REQUIRE_EUROC(mav0);
    const std::vector<velmora_test::RigCamera> rig = velmora_test::loadEurocRig(mav0);
    ASSERT_EQ(rig.size(), 2u);
    const std::vector<std::string> paths[2] = {
        velmora_test::eurocImagePaths(mav0, 0), velmora_test::eurocImagePaths(mav0, 1)};
    const std::vector<std::int64_t> frameTimes = velmora_test::loadEurocFrameTimestamps(mav0, 0);
    const std::vector<velmora_test::EurocImuRow> imu = velmora_test::loadEurocImu(mav0);
    ASSERT_EQ(paths[0].size(), 95u);
    ASSERT_EQ(frameTimes.size(), 95u);
    ASSERT_FALSE(imu.empty());

    std::unique_ptr<velmora::Vio> vio = velmora::Vio::builder()
                                            .setCalibrationJSON(velmora_test::rigCalibrationJson(rig))
                                            .setConfigurationYAML("useStereo: true\ntargetFrameRate: 20\n"
                                                                  "vioThread: false\ndropOldestOutputs: false\n")
                                            .build();
    velmora_test::OutputsUntilEndMark outputs(*vio);

    // Seconds from the first IMU row keep the doubles exact enough.
    const std::int64_t origin = imu.front().timestampNs;
    // The subtraction happens on the 64-bit integers, before the conversion: a double holds whole
    // nanoseconds exactly only up to 2^53, about 104 days.
    const auto seconds = [origin](std::int64_t ns) { return 1e-9 * double(ns - origin); };
    std::size_t next = 0;
    // `next` is captured by reference, so each call resumes where the last one stopped and no row
    // is sent twice. A row stamped exactly t still goes in before the frame of time t.
    const auto feedImuUpTo = [&](double t) {
        for (; next < imu.size() && seconds(imu[next].timestampNs) <= t; ++next) {
            const velmora_test::EurocImuRow &row = imu[next];
            const double time = seconds(row.timestampNs);
            vio->addGyro(time, {row.gyroscope.x(), row.gyroscope.y(), row.gyroscope.z()});
            vio->addAcc(time, {row.accelerometer.x(), row.accelerometer.y(), row.accelerometer.z()});
        }
    };
    for (std::size_t k = 0; k < frameTimes.size(); ++k) {
        const double t = seconds(frameTimes[k]);
        // Set before the last frame goes in. Frames at 20 Hz are 50 ms apart, so a mark 10 ms
        // early falls between the last two.
        if (k + 1 == frameTimes.size()) outputs.markEnd(t - 0.01);
        feedImuUpTo(t);
        const cv::Mat left = velmora_test::loadGreyPng(paths[0][k]);
        const cv::Mat right = velmora_test::loadGreyPng(paths[1][k]);
        vio->addStereoFrames(t, left.cols, left.rows, left.data, right.data, velmora::ColorFormat::GRAY,
            static_cast<int>(k));
    }
    // Carries the IMU 0.1 s past the last frame, continuing from `next`.
    feedImuUpTo(seconds(frameTimes.back()) + 0.1);
    ASSERT_TRUE(outputs.wait(60));
    struct Delivered {
        double time;
        velmora::TrackingStatus status;
        Eigen::Vector3d position;
    };
    std::vector<Delivered> delivered;
    for (const std::shared_ptr<const velmora::VioOutput> &output : outputs.outputs()) {
        const velmora::Vector3d &p = output->pose.position;
        // Plain copies, so the checks below need nothing from the engine after its reset.
        delivered.push_back({output->pose.time, output->status, Eigen::Vector3d(p.x, p.y, p.z)});
    }
    vio.reset();

    // Must stop the test here: `all_of` is true for an empty range, and `front()` needs an
    // element.
    ASSERT_FALSE(delivered.empty());
    EXPECT_TRUE(std::all_of(delivered.begin(), delivered.end(),
        [](const Delivered &d) { return d.status == velmora::TrackingStatus::TRACKING; }));
    const Eigen::Vector3d start = delivered.front().position;
    double drift = 0;
    // The largest distance counts, not the final one: an estimate that strays 4 cm and returns
    // still fails the 3 cm bound.
    for (const Delivered &d : delivered) drift = std::max(drift, (d.position - start).norm());
    std::cout << "EuRoC through the public interface: " << delivered.size() << " tracking outputs from "
              << delivered.front().time << " s, largest distance from the start " << drift * 100 << " cm"
              << std::endl;
    RecordProperty("driftCentimetres", std::to_string(drift * 100));
    EXPECT_GE(delivered.size(), 60u);
    // Ten times the 3 mm that the ground truth itself moves.
    EXPECT_LT(drift, 0.03);
}

} // namespace

} // namespace test_vio_euroc
