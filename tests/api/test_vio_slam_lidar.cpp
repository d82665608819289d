// Lidar scans through the engine with SLAM on: a simulated Hesai scan taken
// while the device moves through the rendered room goes into the engine's
// lidar input, and every key frame SLAM makes carries that scan compensated
// for the device's motion, in the key frame's own camera frame.
#include "api/internal_api.hpp"
#include "core/util/lidar_sample.hpp"
#include "core/util/point_cloud.hpp"
#include "odometry/visual/debug_api.hpp"
#include "odometry/slam_records.hpp"
#include "odometry/support/cloud_recorder.hpp"
#include "support/lidar_scan.hpp"
#include "support/vio_clip_run.hpp"

#include <velmora/vio.hpp>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace test_vio_slam_lidar {

namespace {

using Eigen::Matrix4d;
using Eigen::Vector3d;
using velmora_test::SimulatedLidarScan;

// The lidar on the device: its x axis along the IMU's z (forward), its z axis
// up (the IMU's -y), a few centimetres off the IMU.
Matrix4d imuToLidar() {
    Matrix4d T = Matrix4d::Identity();
    T.topLeftCorner<3, 3>() << 0, 0, 1, -1, 0, 0, 0, -1, 0;
    T.block<3, 1>(0, 3) = Vector3d(0.04, -0.12, 0.03);
    return T;
}

std::string calibrationWithLidar(const velmora_test::SyntheticClip &clip) {
    nlohmann::json calibration = nlohmann::json::parse(clip.calibrationJson());
    nlohmann::json rows = nlohmann::json::array();
    const Matrix4d T = imuToLidar();
    for (int r = 0; r < 4; ++r) rows.push_back({T(r, 0), T(r, 1), T(r, 2), T(r, 3)});
    calibration["lidars"] = nlohmann::json::array({{{"model", "Hesai PandarXT-32"}, {"imuToLidar", rows}}});
    return calibration.dump();
}

// Keeps each key frame's time and point cloud as the SLAM pipeline shows
// them; everything else it is told is ignored. Called from the SLAM worker.
class KeyFrameClouds : public slam::DebugPublisher {
public:
    struct KeyFrame {
        double time = -1;
        std::shared_ptr<const util::PointCloud> cloud;
    };

    std::map<int, KeyFrame> keyFrames() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }

    bool isImageEnabled(int) override { return false; }
    void beginMap() override {}
    void publishMapPoint(int, const Eigen::Vector3d &, int &) override {}
    void publishKeyFrame(int id, double time, const Eigen::Matrix4d &, KeyFrameFlags &) override {
        // Negative ids are the current pose's other estimates.
        if (id < 0) return;
        std::lock_guard<std::mutex> lock(mutex);
        frames[id].time = time;
    }
    void publishKeyFrameLink(int, int, int) override {}
    void publishPointCloud(int keyFrameId, std::shared_ptr<const util::PointCloud> pointCloud) override {
        std::lock_guard<std::mutex> lock(mutex);
        frames[keyFrameId].cloud = std::move(pointCloud);
    }
    void publishReserved() override {}
    void publishOdometryIcp(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
        std::shared_ptr<const util::PointCloud>, std::shared_ptr<const util::PointCloud>) override {}
    void publishLoopClosureIcp(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
        std::shared_ptr<const util::PointCloud>, std::shared_ptr<const util::PointCloud>) override {}
    void publishProximityIcp(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
        std::shared_ptr<const util::PointCloud>, std::shared_ptr<const util::PointCloud>) override {}
    void publishLoopClosureStatsEntry(
        const LoopClosureStatsEntry &, const Eigen::Vector3d &, const Eigen::Vector3d &, float, int, bool) override {}
    void publishLoopClosureLink(const Eigen::Vector3d &, const Eigen::Vector3d &, double) override {}
    void publishReRecognition(const std::vector<VerificationMatch> &) override {}
    void setLoopClosureStatus(int) override {}
    void publishKeyFramePrior(const Eigen::Vector3d &, bool, const Eigen::Quaterniond &, const Eigen::Matrix4f &,
        const Eigen::Matrix4d &) override {}
    void publishLandmark(const Eigen::Matrix4d &) override {}
    void publishLandmarkObservation(const Eigen::Matrix4d &, const Eigen::Matrix4d &) override {}
    void publishImage(int, const cv::Mat &) override {}
    void endMap() override {}

private:
    std::mutex mutex;
    std::map<int, KeyFrame> frames;
};

// What a cloud keeps of a Hesai scan with the default filters: every fourth
// column, valid points between 0.2 and 20 m; in capture order, which is index
// order in the simulated scan.
std::vector<std::size_t> keptPoints(const util::LidarSample &scan) {
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < scan.points.size(); ++i) {
        const util::LidarPoint &p = scan.points[i];
        const double d = Vector3d(p.x, p.y, p.z).norm();
        if ((i / 32) % 4 == 0 && p.valid && d >= 0.2 && d <= 20.0) kept.push_back(i);
    }
    return kept;
}

double worstDistance(const util::PointCloud &cloud, const std::vector<std::size_t> &kept,
    const std::vector<Vector3d> &expected) {
    double worst = 0;
    for (std::size_t n = 0; n < kept.size(); ++n) {
        worst = std::max(worst, (cloud.positions[n].cast<double>() - expected[kept[n]]).norm());
    }
    return worst;
}

TEST(VioSlamLidar, KeyFramesCarryTheCompensatedScanInTheirCameraFrame) {
    velmora_test::SyntheticClip clip(velmora_test::smallClipOptions(6.0, 1.5));
    clip.renderAll(2);

    // Back-to-back 0.1 s scans from 1 s on, each given to the engine with the
    // first frame after its end.
    const Matrix4d lidarToImu = imuToLidar().inverse();
    const auto imuToWorld = [&](double t) { return clip.trajectory().pose(t).imuToWorld; };
    std::vector<SimulatedLidarScan> scans;
    for (double start = 1.0; start + 0.1 < clip.frameTime(clip.frameCount() - 1); start += 0.1) {
        scans.push_back(velmora_test::simulateHesaiScan(clip.scene(), imuToWorld, lidarToImu, start, 0.1));
    }

    odometry::DebugAPI debugAPI;
    velmora_test::CloudRecorder handlerClouds;
    KeyFrameClouds slamClouds;
    debugAPI.observer = &handlerClouds;
    debugAPI.slamDebugPublisher = &slamClouds;
    std::size_t nextScan = 0;
    velmora_test::VioRunOptions run;
    run.calibrationJson = calibrationWithLidar(clip);
    run.extraConfiguration = "useSlam: true\nblockingSlamResults: true\nuseLidar: true\n";
    run.afterFrame = [&](velmora::Vio &vio, int frame) {
        api::InternalAPI &engine = dynamic_cast<api::InternalAPI &>(vio);
        if (frame == 0) engine.connectDebugAPI(debugAPI);
        for (; nextScan < scans.size() && scans[nextScan].sample.endTime <= clip.frameTime(frame); ++nextScan) {
            engine.addLidar(scans[nextScan].sample);
        }
    };
    const velmora_test::VioRunResult result = velmora_test::runThroughVio(clip, run);
    ASSERT_GT(result.poses.size(), 80u);

    const Matrix4d imuToCamera = clip.rig()[0].imuToCamera;
    int checked = 0;
    double worst = 0;
    double worstUncompensated = 0;
    for (const auto &[id, keyFrame] : slamClouds.keyFrames()) {
        SCOPED_TRACE(id);
        ASSERT_GE(keyFrame.time, 0.0);
        ASSERT_TRUE(keyFrame.cloud) << "a key frame without a cloud at " << keyFrame.time;
        const int frameNumber = static_cast<int>(std::lround(keyFrame.time * clip.options().frameRate));
        ASSERT_NEAR(clip.frameTime(frameNumber), keyFrame.time, 1e-6);
        // The scan running at the key frame's time.
        const auto scan = std::find_if(scans.begin(), scans.end(),
            [&](const SimulatedLidarScan &s) { return s.sample.endTime >= keyFrame.time; });
        ASSERT_NE(scan, scans.end());
        // The true room points in the key frame's true camera frame.
        const Matrix4d worldToCamera = imuToCamera * imuToWorld(keyFrame.time).inverse();
        std::vector<Vector3d> expected(scan->world.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            expected[i] = (worldToCamera * scan->world[i].homogeneous()).head<3>();
        }
        const std::vector<std::size_t> kept = keptPoints(scan->sample);
        ASSERT_GT(kept.size(), 5000u);
        const util::PointCloud &cloud = *keyFrame.cloud;
        ASSERT_EQ(cloud.positions.size(), kept.size());
        worst = std::max(worst, worstDistance(cloud, kept, expected));

        // The hand-off gave SLAM the very cloud the point-cloud handler
        // published for that frame just before the raw scan, and the raw
        // scan, placed with the key frame's pose alone, is the uncompensated
        // reference.
        std::size_t rawAt = 0;
        while (rawAt < handlerClouds.clouds.size() &&
               !(handlerClouds.kinds[rawAt] == 1 && handlerClouds.frameNumbers[rawAt] == frameNumber)) {
            ++rawAt;
        }
        ASSERT_LT(rawAt, handlerClouds.clouds.size());
        ASSERT_GT(rawAt, 0u);
        EXPECT_EQ(handlerClouds.kinds[rawAt - 1], 0);
        EXPECT_EQ(handlerClouds.frameNumbers[rawAt - 1], frameNumber);
        EXPECT_EQ(handlerClouds.clouds[rawAt - 1].positions, cloud.positions);
        const util::PointCloud *raw = &handlerClouds.clouds[rawAt];
        ASSERT_EQ(raw->positions.size(), scan->sample.points.size());
        util::PointCloud rawKept;
        for (std::size_t i : kept) rawKept.positions.push_back(raw->positions[i]);
        worstUncompensated = std::max(worstUncompensated, worstDistance(rawKept, kept, expected));
        ++checked;
    }
    EXPECT_GE(checked, 4);
    EXPECT_LT(worst, 0.01);
    EXPECT_GT(worstUncompensated, 0.03);
    RecordProperty("worstKeyFrameCloudErrorMetres", std::to_string(worst));
    RecordProperty("worstUncompensatedErrorMetres", std::to_string(worstUncompensated));
}

} // namespace

} // namespace test_vio_slam_lidar
