// Lidar scans given to odometry control reach the back end's hand-over,
// which (without SLAM) turns the newest one into a cloud in the current
// camera's frame for a connected debug observer; a scan of a lidar that the
// calibration does not know comes back to the caller as an exception.
#include "codegen/parameters.hpp"
#include "core/util/lidar_model.hpp"
#include "core/util/lidar_sample.hpp"
#include "core/util/point_cloud.hpp"
#include "odometry/session/control.hpp"
#include "odometry/visual/debug_api.hpp"
#include "support/cloud_recorder.hpp"
#include "support/synthetic_control_run.hpp"

#include <Eigen/LU>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_lidar_hand_over {

namespace {

constexpr int kLivox = static_cast<int>(util::LidarModel::LIVOX_MID_70);

Eigen::Matrix4d imuToLidar() {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() << 0, 0, 1, -1, 0, 0, 0, -1, 0;
    T.block<3, 1>(0, 3) = Eigen::Vector3d(0.04, -0.12, 0.03);
    return T;
}

// A scan of 100 points 2 to 6 m away, spread over the 20 ms after `start`.
util::LidarSample scanAt(int kind, double start) {
    util::LidarSample scan;
    scan.kind = kind;
    scan.time = start;
    for (int i = 0; i < 100; ++i) {
        util::LidarPoint p;
        p.x = 2.0f + 0.04f * static_cast<float>(i);
        p.y = 0.5f * std::sin(0.3f * static_cast<float>(i));
        p.z = -0.3f + 0.006f * static_cast<float>(i);
        p.time = start + 0.0002 * i;
        p.valid = 1;
        scan.points.push_back(p);
    }
    scan.endTime = scan.points.back().time;
    return scan;
}

// A still stereo clip (the device at rest throughout) with a scan given
// 30 ms before each frame from frame 5 on; `badFrame` gets a scan of kind 3
// instead.
struct StillClipWithScans {
    explicit StillClipWithScans(bool vioThread, int badFrame = -1) : badFrame(badFrame) {
        velmora_test::SyntheticClipOptions options;
        options.duration = 1.5;
        options.restDuration = 10.0;
        options.width = 320;
        options.height = 200;
        options.focalLength = 190;
        clip = std::make_unique<velmora_test::SyntheticClip>(options);
        clip->renderAll(2);
        clip->configure(parameters);
        parameters.odometry.vioThread = vioThread;
        parameters.odometry.useLidar = true;
        parameters.odometry.lidarStride = 1;
        parameters.lidars = {{kLivox, imuToLidar()}};
    }

    void run() {
        odometry::DebugAPI debugAPI;
        debugAPI.observer = &log;
        std::size_t imuIndex = 0;
        int nextFrame = 5;
        velmora_test::ControlRunHooks hooks;
        hooks.afterImuSample = [&](odometry::Control &control) {
            if (imuIndex == 0) control.connectDebugAPI(debugAPI);
            const double t = clip->imu()[imuIndex++].time;
            if (nextFrame >= clip->frameCount()) return;
            const double start = clip->frameTime(nextFrame) - 0.03;
            if (t < start + 0.02) return;
            const int kind = nextFrame == badFrame ? static_cast<int>(util::LidarModel::ROBOSENSE_M1) : kLivox;
            control.addLidar(std::make_shared<util::LidarSample>(scanAt(kind, start)));
            ++scans;
            ++nextFrame;
        };
        velmora_test::runThroughControl(*clip, parameters, hooks);
    }

    int badFrame;
    std::unique_ptr<velmora_test::SyntheticClip> clip;
    odometry::Parameters parameters;
    velmora_test::CloudRecorder log;
    int scans = 0;
};

TEST(LidarHandOver, ScansBecomeCloudsInTheCurrentCameraFrame) {
    StillClipWithScans run(false);
    run.run();
    // Each scan: its cloud, then the raw scan.
    std::vector<const util::PointCloud *> clouds;
    std::vector<int> frameNumbers;
    for (std::size_t i = 0; i < run.log.clouds.size(); ++i) {
        if (run.log.kinds[i] != 0) continue;
        clouds.push_back(&run.log.clouds[i]);
        frameNumbers.push_back(run.log.frameNumbers[i]);
    }
    // One cloud per scan, at the frame the scan was given before (the last
    // frames of the clip wait for IMU samples that never come).
    ASSERT_GE(clouds.size(), 20u);
    ASSERT_LE(clouds.size(), static_cast<std::size_t>(run.scans));
    // A still device: every point at imuToCamera * lidarToImu * point.
    const Eigen::Matrix4d M = run.clip->rig()[0].imuToCamera * imuToLidar().inverse();
    const util::LidarSample reference = scanAt(kLivox, 0);
    double worst = 0;
    for (std::size_t c = 0; c < clouds.size(); ++c) {
        const util::PointCloud *cloud = clouds[c];
        EXPECT_EQ(frameNumbers[c], 5 + static_cast<int>(c));
        ASSERT_EQ(cloud->positions.size(), reference.points.size());
        for (std::size_t i = 0; i < reference.points.size(); ++i) {
            const util::LidarPoint &p = reference.points[i];
            const Eigen::Vector3d expected = (M * Eigen::Vector4d(p.x, p.y, p.z, 1)).head<3>();
            worst = std::max(worst, (cloud->positions[i].cast<double>() - expected).norm());
        }
    }
    EXPECT_LT(worst, 0.002);
}

// Without the "vio" thread the input call that ran the step throws (with it
// the synchroniser keeps the exception for the next input call).
TEST(LidarHandOver, AScanOfAnUncalibratedLidarIsRaisedToTheCaller) {
    StillClipWithScans run(false, 8);
    try {
        run.run();
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Missing `imuToLidar` matrix (kind 3). Include it in `calibration.json`.");
    }
    // The scans before it were turned into clouds.
    int clouds = 0;
    for (int kind : run.log.kinds) clouds += kind == 0;
    EXPECT_EQ(clouds, 3);
}

} // namespace

} // namespace test_lidar_hand_over
