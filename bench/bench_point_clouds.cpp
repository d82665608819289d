// Point clouds of the hand-over to SLAM, once per key frame: a 64,000-point
// Hesai PandarXT-32 scan of the rendered room taken while the device moves,
// motion-compensated at the default stride of 4 without and with normals
// (targets 5 ms and 15 ms), the colouring of a 640 x 480 depth image's
// cloud at the default stride of 5 from a colour picture (target 1 ms; the
// cloud itself is the depth frame's, built once and kept), and a key-frame
// candidate's whole stereo step on a rectified 640 x 400 pair: block
// matching, the cloud built from the disparity and its colouring (target
// 15 ms). Run on one core (taskset -c N); OpenCV's parallel loops are held
// to one thread.
#include "codegen/parameters.hpp"
#include "core/util/bitmap.hpp"
#include "core/util/lidar_model.hpp"
#include "core/util/lidar_sample.hpp"
#include "core/util/point_cloud.hpp"
#include "odometry/session/point_cloud_handler.hpp"
#include "odometry/visual/vio_adapter.hpp"
#include "support/rendered_frame_sets.hpp"
#include "synthetic/imu_simulator.hpp"
#include "synthetic/lidar_scan.hpp"
#include "synthetic/scene_renderer.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image/depth_frame.hpp"
#include "tracker/image/image.hpp"
#include "tracker/undistort/image_factory.hpp"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace {

// The trail as a filter would hold it: poses every 50 ms at the true poses
// of the trajectory, trail index 0 the newest, -1 the current pose.
class TruthTrail : public odometry::VioAdapter {
public:
    TruthTrail(const velmora_test::Trajectory &trajectory, double now, int length) {
        for (int i = -1; i < length; ++i) {
            const double t = now - 0.05 * (i + 1);
            const Eigen::Matrix4d imuToWorld = trajectory.pose(t).imuToWorld;
            times.push_back(t);
            positions.push_back(imuToWorld.block<3, 1>(0, 3));
            orientations.push_back(velmora_test::worldToImuQuaternion(imuToWorld.topLeftCorner<3, 3>()));
        }
    }

    bool isTracking() const override { return true; }
    Eigen::Matrix4d getCurrentCameraMatrix(const Eigen::Matrix4d &) const override { return Eigen::Matrix4d::Identity(); }
    Eigen::Matrix4d getTrailCameraMatrix(const Eigen::Matrix4d &) const override { return Eigen::Matrix4d::Identity(); }
    Eigen::Matrix4d getCurrentCameraPose(const Eigen::Matrix4d &) const override { return Eigen::Matrix4d::Identity(); }
    Eigen::Matrix4d getTrailCameraPose(const Eigen::Matrix4d &) const override { return Eigen::Matrix4d::Identity(); }
    bool getFeaturePoint(int, bool, double, double, double, Eigen::Vector3d &) const override { return false; }
    int getPastFrameCount() const override { return static_cast<int>(times.size()) - 1; }
    Eigen::Vector3d getTrailPosition(int i) const override { return positions.at(std::size_t(i + 1)); }
    Eigen::Vector4d getTrailOrientation(int i) const override { return orientations.at(std::size_t(i + 1)); }
    double getTrailTime(int i) const override { return times.at(std::size_t(i + 1)); }
    int getFrameId(int pastFrame) const override { return pastFrame; }
    int findTrailIndex(double t) const override {
        int best = -1;
        for (int i = 0; i + 1 < static_cast<int>(times.size()); ++i) {
            if (std::abs(times[std::size_t(i + 1)] - t) < std::abs(times[std::size_t(best + 1)] - t)) best = i;
        }
        return best;
    }

private:
    std::vector<double> times;
    std::vector<Eigen::Vector3d> positions;
    std::vector<Eigen::Vector4d> orientations;
};

Eigen::Matrix4d imuToLidar() {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() << 0, 0, 1, -1, 0, 0, 0, -1, 0;
    T.block<3, 1>(0, 3) = Eigen::Vector3d(0.04, -0.12, 0.03);
    return T;
}

void BM_HesaiScan(benchmark::State &state) {
    const bool normals = state.range(0) != 0;
    odometry::Parameters parameters;
    parameters.odometry.lidarStride = 4;
    parameters.tracker.pointCloudNormalsEnabled = normals;
    parameters.lidars = {{static_cast<int>(util::LidarModel::HESAI_PANDAR_XT_32), imuToLidar()}};
    const velmora_test::Trajectory trajectory;
    const velmora_test::SceneRenderer room;
    const velmora_test::SimulatedLidarScan scan = velmora_test::simulateHesaiScan(
        room, [&](double t) { return trajectory.pose(t).imuToWorld; }, imuToLidar().inverse(), 1.05, 0.1);
    const auto sample = std::make_shared<util::LidarSample>(scan.sample);
    const TruthTrail trail(trajectory, 1.3, 8);
    const Eigen::Matrix4d target = trajectory.pose(1.3).imuToWorld.inverse();
    auto handler = odometry::PointCloudHandler::create(parameters);
    util::PointCloud out;
    odometry::PointCloudHandler::LidarSamples samples;
    for (auto _ : state) {
        samples.assign(1, sample);
        handler->computeLidarPointCloud(trail, samples, out, 0, sample->endTime, target);
        benchmark::DoNotOptimize(out.positions.data());
    }
    state.counters["points"] = static_cast<double>(out.positions.size());
}
BENCHMARK(BM_HesaiScan)->ArgName("normals")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DepthCloudColours(benchmark::State &state) {
    constexpr int kWidth = 640, kHeight = 480;
    odometry::Parameters parameters;
    parameters.tracker.computeStereoPointCloud = true;
    parameters.tracker.stereoPointCloudStride = 5;
    const velmora_test::SceneRenderer room;
    const std::vector<velmora_test::RigCamera> rig = velmora_test::makePinholeRig(kWidth, kHeight, 500.0);
    const Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
    velmora_test::RigFrameSets frameSets(rig, parameters);
    auto set = frameSets.make({room.render(rig[0], imuToWorld)}, 0.0, 0);
    tracker::Frame &frame = *set->frames[0];
    std::shared_ptr<util::Bitmap> colour = util::Bitmap::create(kWidth, kHeight, 3, util::DataType::UINT8);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < 3 * kWidth; ++x) colour->getMat().ptr<std::uint8_t>(y)[x] = static_cast<std::uint8_t>(x + y);
    }
    frame.bitmap = colour;
    std::shared_ptr<util::Bitmap> depth = util::Bitmap::create(kWidth, kHeight, 1, util::DataType::UINT16);
    room.renderDepth(rig[0], imuToWorld, 0.001).copyTo(depth->getMat());
    frame.depthFrame = tracker::DepthFrame::create(parameters);
    const Eigen::Matrix4d pose = rig[0].imuToCamera;
    frame.depthFrame->setDepth(kWidth, kHeight, 0.001, true, rig[0].camera, rig[0].camera, &pose, nullptr);
    frame.depthFrame->setDepthBitmap(depth, nullptr);
    std::vector<tracker::Frame *> frames;
    set->getTrackingFrames(frames);
    auto handler = odometry::PointCloudHandler::create(parameters);
    for (auto _ : state) {
        handler->computeDepthPointCloud(*set, frames);
        benchmark::DoNotOptimize(frame.depthFrame->getPointCloud().colors.size());
    }
    state.counters["points"] = static_cast<double>(frame.depthFrame->getPointCloud().positions.size());
}
BENCHMARK(BM_DepthCloudColours)->Unit(benchmark::kMillisecond);

// What the hand-over does for a key-frame candidate of a rectified stereo
// pair with keyframeStereoDepth and computeStereoPointCloud: stereo depth
// into the first image, then the depth frame's cloud, coloured. The images
// are made outside the timing (rectification is every frame's work, not the
// candidate's): each candidate brings fresh ones without depth.
void BM_StereoDepthCloudPerCandidate(benchmark::State &state) {
    constexpr int kWidth = 640, kHeight = 400;
    cv::setNumThreads(1);
    odometry::Parameters parameters;
    parameters.tracker.useRectification = true;
    parameters.tracker.keyframeStereoDepth = true;
    parameters.tracker.computeStereoPointCloud = true;
    const velmora_test::SceneRenderer room;
    const std::vector<velmora_test::RigCamera> rig = velmora_test::makePinholeRig(kWidth, kHeight, 380.0, 0.11);
    const velmora_test::Trajectory trajectory;
    const Eigen::Matrix4d imuToWorld = trajectory.pose(1.0).imuToWorld;
    cv::Mat pictures[2] = {room.render(rig[0], imuToWorld), room.render(rig[1], imuToWorld)};
    std::unique_ptr<util::Bitmap> bitmaps[2];
    for (int i = 0; i < 2; ++i) {
        bitmaps[i] = util::Bitmap::createReferenceToData(kWidth, kHeight, 1, util::DataType::UINT8, pictures[i].data,
            static_cast<int>(pictures[i].step[0]));
    }
    velmora_test::RigFrameSets frameSets(rig, parameters);
    auto factory = tracker::Image::Factory::create(parameters);
    auto handler = odometry::PointCloudHandler::create(parameters);
    std::vector<tracker::Frame *> frames;
    std::size_t points = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto images = factory->createStereoImages(
            *bitmaps[0], *bitmaps[1], rig[0].camera, rig[1].camera, frameSets.imuToCameras());
        auto set = frameSets.makeFromImages({std::move(images.first), std::move(images.second)}, 1.0, 0);
        set->getTrackingFrames(frames);
        // As the API's frame intake: the frames take the rectified cameras.
        for (std::size_t i = 0; i < frames.size(); ++i) frames[i]->camera = set->images[i]->getFrameCamera();
        state.ResumeTiming();
        handler->computeStereoDepth(*set);
        handler->computeDepthPointCloud(*set, frames);
        points = set->images[0]->getPointCloud().positions.size();
        benchmark::DoNotOptimize(points);
    }
    state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_StereoDepthCloudPerCandidate)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
